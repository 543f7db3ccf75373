// Helpers shared by the tests of the ISAM layer: record images of the user
// and member files, data and index files made to a definition's shape,
// records added the way the record manager's callers add them (a slot, the
// image, a key in every index), and the check that a definition's files
// agree with each other.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "isam/isam_definitions.h"
#include "isam/isam_open.h"
#include "engine/file_control_block.h"
#include "tests/support/engine_fixture.h"

namespace isam_test {

inline const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline uint8_t* bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// A 414-byte user record: first and last padded with spaces to 15 and a
// zero, the handle padded to 15, level, sequence and message_count.
std::string user_record(const std::string& first, const std::string& last, const std::string& handle,
                        int16_t level, uint32_t sequence, int16_t messages = 0);
// A 26-byte member record: seq 1, usernum, forum, forum_messages.
std::string member_record(uint32_t usernum, uint16_t forum, int16_t messages = 0);

// The usernum_idx key of a member: usernum, then forum, as stored.
std::string usernum_key(uint32_t usernum, uint16_t forum);
// The user_index key: last, then first, each padded to 15 and a zero.
std::string name_key(const std::string& first, const std::string& last);

// Creates (and closes) base.DAT with the record length and base.IDX with
// one index per IndexDef of the definition: key length key_bytes, key type
// key_kind, duplicates as defined. Uses the last file numbers of the table.
void make_files(const IsamFileDef& def, const std::string& base, uint16_t record_length,
                uint16_t node_size = 256);

// Adds a record to the open definition: NEW_FIXED_RECORD, the image
// written, then ADD_KEY of its key in every index that has one. The
// position, or 0 when a step failed (the steps before it stay done).
RecordPosition add_record(const IsamFileDef& def, const std::string& image);

// The active records of the open definition's data file, by position.
std::map<RecordPosition, std::string> active_records(const IsamFileDef& def);

// The files of an open definition agree: every index passes CHECK_INDEX
// and holds exactly the keys of the active records (walked through the
// cache, and no node of it is left unwritten); the chain of deleted
// records holds exactly the deleted slots; active_count counts the others.
::testing::AssertionResult LayerSound(const IsamFileDef& def);

// A started engine in a temporary directory, with user_path "USERS" and
// member_path "MEMBER" and their empty files made.
class IsamTest : public test_support::EngineTest {
 protected:
  void SetUp() override;
  // Opens member_def, then user_def.
  void open_both();
  // Stops the engine, empties the directory and sets everything up again
  // with a new engine of `files` file numbers.
  void restart(int16_t files = 64);
  // user_path "USERS", member_path "MEMBER", and their empty files.
  void make_definition_files();

  int16_t member() const { return member_def.assigned_number; }
  int16_t user() const { return user_def.assigned_number; }
  int16_t usernum_idx() const { return static_cast<int16_t>(member() + 1 + usernum_idx_k); }
  int16_t forum_idx() const { return static_cast<int16_t>(member() + 1 + forum_idx_k); }
  int16_t user_index() const { return static_cast<int16_t>(user() + 1 + user_index_k); }
  int16_t level_index() const { return static_cast<int16_t>(user() + 1 + level_index_k); }
  int16_t handle_index() const { return static_cast<int16_t>(user() + 1 + handle_index_k); }
  int16_t sequence_idx() const { return static_cast<int16_t>(user() + 1 + sequence_idx_k); }
};

}  // namespace isam_test
