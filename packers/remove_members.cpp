// REMOVE_MEMBERS: the memberships of removed users.
//
// The member file's usernum_idx key is usernum (4 bytes as stored) then
// forum, so the records of one user are the set whose keys begin with the
// 4 bytes of the user's sequence. Each one found is deleted through the
// ISAM layer, which takes its entries out of usernum_idx and forum_idx;
// NEXT_IN_SET goes on from the key of the record read last, so the set
// continues correctly after its current record was deleted.
//
// The member file carries the in-place mark (MARK_IN_PLACE) from before the
// first deletion until every deletion is synced: a run cut off in between
// leaves a marked file for the rebuild tool, never an index that disagrees
// with its records unnoticed.
//
// The users go in ascending order of their sequence: the order of the
// user file's own walk, since the system numbers its users as it adds them,
// and the order that suits the member file best, which lists each user's
// memberships as they were added: the member records and the entries of
// forum_idx (a forum's entries by record position) are then met from the
// front of the files to the back, usernum_idx a few places at a time. A
// sequence below 2^20 (as the system numbers its users) is one bit of a
// fixed map, so that the memory of the clean-up stays the same however many
// users go; a larger one is kept in a list.

#include "packers/remove_members.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "isam/isam_definitions.h"
#include "isam/isam_open.h"
#include "isam/keyed_records.h"
#include "packers/in_place_mark.h"
#include "platform/byte_order.h"

namespace {

constexpr int user_sequence_offset = 104;
constexpr int16_t sequence_bytes = 4;
constexpr int member_record_size = 26;

// The member record just read. It stays the member file's current image
// while its record is deleted, so it lives beyond one call.
uint8_t member_buffer[member_record_size];

// Sequences below mapped_limit, one bit each, by sequence; the others as
// key-order numbers.
constexpr uint32_t mapped_limit = 1u << 20;
uint64_t mapped[mapped_limit / 64];
bool any_mapped = false;
std::vector<uint32_t> gathered;

// The first failure of two, "no (more) record" counting as none.
int16_t FIRST_FAILURE(int16_t so_far, int16_t code) {
  if (so_far != 0 || code == 0 || code == err_no_more_records) return so_far;
  return code;
}

}  // namespace

bool member_def_open = false;

void CLEAR_MEMBER_REMOVALS() {
  if (any_mapped) std::memset(mapped, 0, sizeof mapped);
  any_mapped = false;
  gathered.clear();
}

void GATHER_MEMBER_REMOVAL(const uint8_t* user) {
  const uint8_t* bytes = user + user_sequence_offset;
  const uint32_t sequence = platform::get_le32(bytes);
  if (sequence < mapped_limit) {
    mapped[sequence / 64] |= uint64_t{1} << (sequence % 64);
    any_mapped = true;
  } else {
    gathered.push_back(sequence);
  }
}

namespace {

// Calls remove(sequence) for every gathered user once, in ascending order:
// the map, then the sorted others (all of them above the map's range).
template <typename Remove>
void EACH_GATHERED(Remove remove) {
  if (any_mapped) {
    for (uint32_t word = 0; word < mapped_limit / 64; ++word) {
      for (uint64_t bits = mapped[word]; bits != 0; bits &= bits - 1)
        remove(word * 64 + static_cast<uint32_t>(std::countr_zero(bits)));
    }
  }
  std::sort(gathered.begin(), gathered.end());
  gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
  for (const uint32_t sequence : gathered) remove(sequence);
}

}  // namespace

int16_t REMOVE_GATHERED_MEMBERS() {
  int16_t failure = 0;
  const bool any = any_mapped || !gathered.empty();
  if (member_def_open && any) failure = MARK_IN_PLACE(&member_def);
  if (member_def_open && any && failure == 0) {
    EACH_GATHERED([&failure](uint32_t sequence) {
      uint8_t usernum[sequence_bytes];
      platform::put_le32(usernum, sequence);
      failure = FIRST_FAILURE(failure, REMOVE_MEMBERS(usernum));
    });
    failure = FIRST_FAILURE(failure, CLEAR_IN_PLACE_MARK(&member_def));
  }
  CLEAR_MEMBER_REMOVALS();
  return failure;
}

int16_t REMOVE_MEMBERS(const uint8_t* usernum) {
  if (!member_def_open) return 0;
  const int16_t member_file = member_def.assigned_number;
  const auto usernum_idx = static_cast<int16_t>(member_file + 1 + usernum_idx_k);
  const int16_t first = FIRST_IN_SET(usernum_idx, usernum, member_buffer, sequence_bytes);
  if (first != 0) return FIRST_FAILURE(0, first);
  int16_t failure = 0;
  int16_t next;
  do {
    failure = FIRST_FAILURE(failure, DELETE_RECORD(member_file));
  } while ((next = NEXT_IN_SET(usernum_idx, member_buffer)) == 0);
  return FIRST_FAILURE(failure, next);
}
