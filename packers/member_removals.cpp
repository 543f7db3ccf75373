// The gathering of the users whose memberships go: one bit a sequence in a
// fixed map, so that the memory of the walk stays the same however many
// users go below max_member_usernum (the greatest usernum that the member
// pack keeps); the few above it are listed (run/side_effect_journal.h).

#include "packers/member_removals.h"

#include <utility>

#include "platform/byte_order.h"

namespace {

constexpr int user_sequence_offset = 104;
UserMap gathered;

}  // namespace

void CLEAR_MEMBER_REMOVALS() { gathered.clear(); }

void GATHER_MEMBER_REMOVAL(const uint8_t* user) {
  gathered.add(platform::get_le32(user + user_sequence_offset));
}

UserMap GATHERED_MEMBER_REMOVALS() {
  UserMap taken = std::move(gathered);
  gathered.clear();
  return taken;
}
