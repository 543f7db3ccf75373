// The gathering of the users whose memberships go.
//
// A sequence below 2^20 (as the system numbers its users) is one bit of a
// fixed map, so that the memory of the walk stays the same however many
// users go; a larger one is kept in a list. They come out in ascending
// order, the order of the user file's own walk.

#include "packers/member_removals.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"

namespace {

constexpr int user_sequence_offset = 104;
// Sequences below mapped_limit, one bit each, by sequence; the others as
// key-order numbers.
constexpr uint32_t mapped_limit = 1u << 20;
uint64_t mapped[mapped_limit / 64];
bool any_mapped = false;
std::vector<uint32_t> gathered;

}  // namespace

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

std::vector<uint32_t> GATHERED_MEMBER_REMOVALS() {
  std::vector<uint32_t> sequences;
  EACH_GATHERED([&sequences](uint32_t sequence) { sequences.push_back(sequence); });
  CLEAR_MEMBER_REMOVALS();
  return sequences;
}
