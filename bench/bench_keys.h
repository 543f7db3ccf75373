// The keys of the index benchmarks, the same for the engine and for sqlite3:
// 12-byte keys, the first four bytes a scramble of the key's number (most
// significant byte first) and the next four the number itself, in the
// order of their numbers, so that neighbouring operations land all over
// the index and every one descends from the root.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/byte_order.h"

namespace bench {

constexpr uint16_t key_length = 12;

// How many keys a benchmark enters: ZUVEDEZ_BENCH_KEYS, or a million.
inline int32_t KEY_COUNT() {
  const char* text = std::getenv("ZUVEDEZ_BENCH_KEYS");
  const long count = text && *text ? std::strtol(text, nullptr, 10) : 0;
  return count > 0 && count <= 100000000 ? static_cast<int32_t>(count) : 1000000;
}

// The n-th key of the run: a bijection of 0..2^32-1, so keys are distinct.
inline void MAKE_KEY(uint32_t n, uint8_t* key) {
  uint32_t x = n * 2654435761u;
  x ^= x >> 16;
  std::fill(key, key + key_length, ' ');
  platform::put_be32(key, x);
  platform::put_be32(key + 4, n);
}

}  // namespace bench
