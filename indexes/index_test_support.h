// Helpers shared by the tests of the key indexes: index files made with
// CREATE_INDEX_FILE, keys built from text, and the structural check as a
// gtest assertion.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "indexes/index_check.h"
#include "indexes/index_file.h"

namespace index_test {

// A key of `length` bytes: the text, then spaces.
inline std::string key_text(const std::string& text, size_t length) {
  std::string key = text.substr(0, length);
  key.resize(length, ' ');
  return key;
}

inline const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// CHECK_INDEX of the file number as an assertion result, with the detail.
inline ::testing::AssertionResult IndexSound(int16_t file_number) {
  IndexCheck check;
  if (CHECK_INDEX(file_number, &check) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "invariant " << check.broken << " at node " << check.node << ": "
                                       << check.detail;
}

inline IndexCheck check_of(int16_t file_number) {
  IndexCheck check;
  CHECK_INDEX(file_number, &check);
  return check;
}

}  // namespace index_test
