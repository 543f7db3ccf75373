// REMOVE_MEMBERS: the memberships of a removed user.
//
// The member file's usernum_idx key is usernum (4 bytes as stored) then
// forum, so the records of one user are the set whose keys begin with the
// 4 bytes of the user's sequence. Each one found is deleted through the
// ISAM layer, which takes its entries out of usernum_idx and forum_idx;
// NEXT_IN_SET goes on from the key of the record read last, so the set
// continues correctly after its current record was deleted.

#include "packers/remove_members.h"

#include "isam/isam_definitions.h"
#include "isam/keyed_records.h"

namespace {

constexpr int user_sequence_offset = 104;
constexpr int16_t sequence_bytes = 4;
constexpr int member_record_size = 26;

// The member record just read. It stays the member file's current image
// while its record is deleted, so it lives beyond one call.
uint8_t member_buffer[member_record_size];

}  // namespace

bool member_def_open = false;

void REMOVE_MEMBERS(const uint8_t* user) {
  if (!member_def_open) return;
  const int16_t member_file = member_def.assigned_number;
  const auto usernum_idx = static_cast<int16_t>(member_file + 1 + usernum_idx_k);
  if (FIRST_IN_SET(usernum_idx, user + user_sequence_offset, member_buffer, sequence_bytes) != 0) return;
  do {
    DELETE_RECORD(member_file);
  } while (NEXT_IN_SET(usernum_idx, member_buffer) == 0);
}
