// Makes the indexed files of a board for the end-to-end tests: the user
// file and the forum member file, each a data file (base.DAT) with its
// index file (base.IDX) in the shapes of the system's definitions
// (user_def, member_def), every record entered in every index as the
// board's own programs enter it. Every file is written through
// platform::fs().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "make_board/board.h"

inline constexpr uint16_t user_record_length = 414;
inline constexpr uint16_t user_extension_size = 4096;

// One record of the user file (414 bytes).
struct UserSample {
  std::string first = "";   // blank-padded to 15 characters, byte 15 zero
  std::string last = "";    // the same, bytes 16-31
  std::string handle = "";  // blank-padded to 15 characters at 32
  int16_t level = 10;
  uint32_t sequence = 0;
  std::string last_call = "01/01/95";  // zero-terminated at 112
  uint8_t purge_mark = 0;              // at 191
  int16_t message_count = 0;           // at 387
  bool deleted = false;  // deleted through the record manager after writing, without index entries
  // Bytes set after the fields above, to make damaged records: offset, value.
  std::vector<std::pair<uint16_t, uint8_t>> patches = {};
};

// The 414 bytes of a user record as written.
std::vector<uint8_t> USER_RECORD_BYTES(const UserSample& user);

// Creates base.DAT and base.IDX (refusing existing files) with the
// definition's record length and indexes (nodes of node_size bytes), then
// writes the records in order through the definition: each gets a new slot
// and its key in every index that takes it. Records marked deleted get no
// keys and are deleted afterwards, last first, so that the chain of deleted
// records runs in file order. Returns an empty string, or what failed.
// Starts and stops the record manager unless it is already started.
std::string MAKE_INDEXED_USER_FILE(const std::string& base, const std::vector<UserSample>& users,
                                   uint16_t node_size = 512);
std::string MAKE_INDEXED_MEMBER_FILE(const std::string& base, const std::vector<MemberSample>& members,
                                     uint16_t node_size = 512);
