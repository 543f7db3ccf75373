// Opening and closing definitions: the numbers they take, the tables they
// load, the refusals with their codes (each leaving nothing open), and the
// engine shutdown closing what the layer opened.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "run/configuration.h"
#include "tests/support/isam_test_support.h"
#include "isam/keyed_records.h"
#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using isam_test::IsamTest;
using isam_test::make_files;
using test_support::CallKind;
using test_support::FaultFileSystem;
using test_support::ScopedFileSystem;

// The numbers in use in the engine's file table, whether opened through the layer or directly.
// Comparing them before and after a call shows a file left open or closed by mistake.
std::vector<int16_t> open_numbers() {
  std::vector<int16_t> numbers;
  for (int16_t i = 0; i < file_count; ++i) {
    if (file_table[i].state != 'n') numbers.push_back(i);
  }
  return numbers;
}

// Looks at isam_state alone. A close leaves the old contents of isam_keys in place; IS_ISAM_KEY
// ignores them because the data file's state is no longer 3.
bool layer_tables_empty() {
  for (const IsamFileEntry& e : isam_files) {
    if (e.isam_state != 0) return false;
  }
  return true;
}

// Occupies file numbers with data files opened directly.
void occupy(int16_t from, int16_t to) {
  // With to = -1 the loop does not run and all numbers stay free.
  for (int16_t i = from; i <= to; ++i) {
    std::string name = "F";
    name += std::to_string(i);
    name += ".DAT";
    ASSERT_EQ(CREATE_DATA_FILE(i, name.c_str(), 26, 0, 2), 0);
  }
}

class IsamOpenTest : public IsamTest {};

// A definition takes one number more than it has indexes. With 0 and 1 taken, the member file gets
// 2 to 4 and the user file 5 to 9.
TEST_F(IsamOpenTest, MemberThenUserTakeTheNumbersAfterThePackedAndTemporaryFiles) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "PACKED.DAT", 414, 4096, 2), 0);
  ASSERT_EQ(CREATE_DATA_FILE(1, "TEMP.DAT", 414, 4096, 2), 0);
  ASSERT_EQ(ISAM_OPEN(&member_def), 0);
  ASSERT_EQ(ISAM_OPEN(&user_def), 0);
  EXPECT_EQ(member_def.assigned_number, 2);
  EXPECT_EQ(user_def.assigned_number, 5);
  EXPECT_EQ(open_numbers(), (std::vector<int16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // One entry more than the number of indexes is copied, to include the -1 that ends the list.
  const std::vector<int16_t> member_keys(isam_files[2].key_numbers, isam_files[2].key_numbers + 3);
  EXPECT_EQ(member_keys, (std::vector<int16_t>{3, 4, -1}));
  const std::vector<int16_t> user_keys(isam_files[5].key_numbers, isam_files[5].key_numbers + 5);
  EXPECT_EQ(user_keys, (std::vector<int16_t>{6, 7, 8, 9, -1}));
  for (int16_t n : {3, 4}) EXPECT_EQ(isam_keys[n].data_number, 2);
  for (int16_t n : {6, 7, 8, 9}) EXPECT_EQ(isam_keys[n].data_number, 5);
  // Only the data file and the index file's base number carry the state. Number 4, the member
  // file's second index, is a member of the index file and stays 0.
  for (int16_t f : {2, 3, 5, 6}) EXPECT_EQ(isam_files[f].isam_state, 3) << f;
  EXPECT_EQ(isam_files[4].isam_state, 0);

  // The key tables: level_index (7) as defined, ended by -1; the sequence
  // segment (type 3 at 104) names the serial field of the user file.
  const IsamKeyEntry& level = isam_keys[7];
  EXPECT_EQ(level.pad_byte, 0x20);
  EXPECT_EQ(level.null_suppress, 1);
  EXPECT_EQ(level.segments[0].offset, 102);
  // 0x10 inverts the segment, so that higher levels sort first; the low four bits are its type.
  EXPECT_EQ(level.segments[0].mode, 0x18);
  EXPECT_EQ(level.segments[1].offset, 16);
  EXPECT_EQ(level.segments[2].offset, -1);
  EXPECT_EQ(isam_keys[9].null_suppress, 0);
  // SETUP_INDEX stores the segment's offset plus 1, here 104 + 1. The member file has no segment
  // of type 3, so its value stays 0.
  EXPECT_EQ(file_table[5].serial_offset, 105);
  EXPECT_EQ(file_table[2].serial_offset, 0);

  EXPECT_EQ(ISAM_CLOSE(&user_def), 0);
  EXPECT_EQ(ISAM_CLOSE(&member_def), 0);
  EXPECT_EQ(user_def.assigned_number, -1);
  EXPECT_EQ(member_def.assigned_number, -1);
  EXPECT_EQ(open_numbers(), (std::vector<int16_t>{0, 1}));
  EXPECT_TRUE(layer_tables_empty());
}

// Each case needs a block of three numbers, as member_def has two indexes. In a table of 8 the
// search stops at 8 - 2 - 3 = 3, giving the block 3 to 5 and leaving 6 and 7 free. In a table of
// 64 the limit is number 25: a block from 23 just fits, one from 24 would need 26.
TEST_F(IsamOpenTest, NumberAssignment) {
  struct Case {
    const char* what;
    int16_t files;          // file_count of the engine
    int16_t busy_to;        // numbers 0..busy_to are in use (-1 = none)
    int16_t wanted;
    int16_t expected;
  } cases[] = {
      {"all free: the lowest", 64, -1, -1, 0},
      {"after the busy numbers", 64, 2, -1, 3},
      {"the last two numbers of the table are never chosen", 8, 2, -1, 3},
      {"a block would reach the last two numbers", 8, 3, -1, -46},
      {"no block may pass number 25", 64, 23, -1, -46},
      {"the block that ends at 25", 64, 22, -1, 23},
      {"the wanted number when free", 64, 2, 10, 10},
      {"the wanted number in use", 64, 2, 1, -46},
      {"the wanted block passing 25", 64, -1, 24, -46},
      {"the wanted block passing the table", 8, -1, 6, -46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart(c.files);
    occupy(0, c.busy_to);
    IsamFileDef def = member_def;
    def.wanted_number = c.wanted;
    // A value other than -1, so that the reset is seen even when no block is found.
    def.assigned_number = 7;
    // ASSIGN_NUMBERS sets isam_error only when it fails, so the code of an earlier case would
    // otherwise remain after a success.
    isam_error = 0;
    EXPECT_EQ(ASSIGN_NUMBERS(&def), c.expected);
    EXPECT_EQ(def.assigned_number, -1);
    EXPECT_EQ(isam_error, c.expected < 0 ? 46 : 0);
  }
}

TEST_F(IsamOpenTest, RefusedOpensLeaveEverythingClosed) {
  static const KeySegment six_segments[] = {{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 0}, {6, 1, 0}};
  static const KeySegment forum_segment[] = {{5, 2, 0}};
  static const KeySegment wide_segments[] = {{0, 20, 0}, {0, 20, 0}, {0, 20, 0}, {0, 6, 0}};
  // Static, because the lambdas capture nothing and because def holds only a pointer to its
  // indexes, which must still be valid when ISAM_OPEN runs after prepare has returned.
  static IndexDef bad_index[2];
  static IsamFileDef def;

  struct Case {
    const char* what;
    std::function<void()> prepare;  // sets `def` and the files
    int16_t expected;
  } cases[] = {
      {"the index file holds three indexes for two",
       [] {
         static const IndexDef three[] = {member_def.indexes[0], member_def.indexes[1], member_def.indexes[1]};
         // shape describes the files that are made, def the definition that opens them; the
         // refusal comes from the difference.
         IsamFileDef shape = member_def;
         shape.index_count = 3;
         shape.indexes = three;
         std::remove("MEMBER.IDX");
         std::remove("MEMBER.DAT");
         make_files(shape, "MEMBER", 26);
         def = member_def;
       },
       err_index_count},
      {"an index of another key length than its definition",
       [] {
         IsamFileDef shape = member_def;
         bad_index[0] = member_def.indexes[0];
         bad_index[1] = member_def.indexes[1];
         // The number of indexes still matches, so the open gets as far as SETUP_INDEX, which
         // finds a key length of 2 in the file where the definition has 6. The first index is
         // already loaded then and has to be taken back.
         bad_index[1].key_bytes = 2;
         bad_index[1].duplicates = 0;
         bad_index[1].segments = forum_segment;
         shape.indexes = bad_index;
         std::remove("MEMBER.IDX");
         std::remove("MEMBER.DAT");
         make_files(shape, "MEMBER", 26);
         def = member_def;
       },
       err_index_count},
      {"more than six indexes",
       [] {
         def = member_def;
         // Refused after the numbers are chosen but before a file is opened.
         def.index_count = 7;
       },
       err_too_many_indexes},
      {"more than five segments",
       [] {
         def = member_def;
         bad_index[0] = member_def.indexes[0];
         bad_index[1] = member_def.indexes[1];
         // The count is checked before the segments are copied, since the key table has room for
         // five.
         bad_index[1].segment_count = 6;
         bad_index[1].segments = six_segments;
         def.indexes = bad_index;
       },
       err_too_many_segments},
      {"key_bytes one more than the segments",
       [] {
         def = member_def;
         bad_index[0] = member_def.indexes[0];
         // The segments take 4 + 2 bytes, which leaves 1 of the 7; a unique index must leave 0.
         bad_index[0].key_bytes = 7;
         bad_index[1] = member_def.indexes[1];
         def.indexes = bad_index;
       },
       err_key_bytes},
      {"duplicates without room for the position",
       [] {
         def = member_def;
         bad_index[0] = member_def.indexes[0];
         bad_index[1] = member_def.indexes[1];
         // The 2 bytes are used up by the forum, but with duplicates 4 must remain for the record
         // position.
         bad_index[1].key_bytes = 2;
         def.indexes = bad_index;
       },
       err_key_bytes},
      {"a key longer than 64 bytes",
       [] {
         def = member_def;
         bad_index[0] = member_def.indexes[0];
         bad_index[1] = member_def.indexes[1];
         // 20 + 20 + 20 + 6 + 4 is 70, so the sum is right and only the limit of 64 bytes refuses
         // the key.
         bad_index[1].key_bytes = 70;
         bad_index[1].segment_count = 4;
         bad_index[1].segments = wide_segments;
         def.indexes = bad_index;
       },
       err_key_bytes},
      {"no data file",
       [] {
         def = member_def;
         std::remove("MEMBER.DAT");
       },
       err_open_failed},
      {"no index file",
       [] {
         def = member_def;
         // The data file is already open when the index file is missed, so this case shows that
         // ISAM_OPEN closes it again.
         std::remove("MEMBER.IDX");
       },
       err_open_failed},
      {"an index file marked for rebuilding",
       [] {
         def = member_def;
         std::string idx = test_support::read_file("MEMBER.IDX");
         idx[16] = 99;
         test_support::write_file("MEMBER.IDX", idx);
       },
       err_needs_rebuild},
      {"a data file of another record length",
       [] {
         std::remove("MEMBER.DAT");
         // Made under number 40 and closed at once, so it takes no number from the open. Its
         // records of 100 bytes would not fit the callers' 26-byte buffers.
         ASSERT_EQ(CREATE_DATA_FILE(40, "MEMBER.DAT", 100, 4096, 50), 0);
         ASSERT_EQ(CLOSE_FILE(40), 0);
         def = member_def;
       },
       err_wrong_kind},
      {"the wanted number in use",
       [] {
         def = member_def;
         // Unlike a search with -1, a wanted number has no alternative: the open fails although
         // higher numbers are free.
         def.wanted_number = 0;
         ASSERT_EQ(CREATE_DATA_FILE(0, "OTHER.DAT", 26, 0, 2), 0);
       },
       err_file_in_use},
      {"a base name cut to 64 characters leaves a name too long for the file table",
       [] {
         def = member_def;
         // Static, since def keeps the pointer into it. Cut to 64 characters and with its
         // extension, the name has 68.
         static std::string long_name(70, 'M');
         def.base_name = long_name.c_str();
       },
       err_open_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    c.prepare();
    // Taken after prepare, because a case may itself leave a file open, as the one with the wanted
    // number does.
    const std::vector<int16_t> before = open_numbers();
    // Starts from a valid number, so that the -1 expected below must come from the failed open.
    def.assigned_number = 0;
    EXPECT_EQ(ISAM_OPEN(&def), c.expected);
    EXPECT_EQ(isam_error, c.expected);
    EXPECT_EQ(def.assigned_number, -1);
    EXPECT_EQ(open_numbers(), before);
    EXPECT_TRUE(layer_tables_empty());
  }
}

TEST_F(IsamOpenTest, DefinitionWithoutIndexesOpensOnlyItsDataFile) {
  IsamFileDef plain = member_def;
  plain.index_count = 0;
  plain.indexes = nullptr;
  // With no indexes the block is number 0 alone. A close that took number 1 for an index file
  // would close this file.
  ASSERT_EQ(CREATE_DATA_FILE(1, "NEXT.DAT", 26, 0, 2), 0);  // the number after the block
  ASSERT_EQ(ISAM_OPEN(&plain), 0);
  EXPECT_EQ(plain.assigned_number, 0);
  EXPECT_EQ(open_numbers(), (std::vector<int16_t>{0, 1}));
  EXPECT_EQ(isam_files[0].key_numbers[0], -1);
  EXPECT_EQ(ISAM_CLOSE(&plain), 0);
  // The close leaves the file after the block alone.
  EXPECT_EQ(open_numbers(), (std::vector<int16_t>{1}));
}

TEST_F(IsamOpenTest, CloseOfADefinitionThatIsNotOpenClosesNothing) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "PACKED.DAT", 26, 0, 2), 0);
  IsamFileDef never_opened = member_def;
  never_opened.assigned_number = 0;  // as in the static data
  // Number 0 is in range and in use, but not through the layer. The check of isam_state comes
  // before CLOSE_FILE and protects the directly opened file.
  EXPECT_EQ(ISAM_CLOSE(&never_opened), err_not_open);
  EXPECT_EQ(open_numbers(), (std::vector<int16_t>{0}));

  ASSERT_EQ(ISAM_OPEN(&member_def), 0);
  ASSERT_EQ(ISAM_CLOSE(&member_def), 0);
  // The first close set assigned_number to -1, so the second is refused for its number and not for
  // the state.
  EXPECT_EQ(ISAM_CLOSE(&member_def), err_bad_file_number);
  EXPECT_EQ(isam_error, err_bad_file_number);
}

TEST_F(IsamOpenTest, CloseEndsTheOpenSetOfItsIndexes) {
  open_both();
  const std::string image = isam_test::member_record(7, 1);
  ASSERT_NE(isam_test::add_record(member_def, image), 0u);
  uint8_t buffer[26];
  // The image from byte 1 on is the key itself: usernum (4 bytes) and forum (2). The length of 4
  // makes the set all memberships of user 7.
  ASSERT_EQ(FIRST_IN_SET(usernum_idx(), isam_test::bytes(image) + 1, buffer, 4), 0);
  ASSERT_EQ(set_index, usernum_idx());
  ASSERT_EQ(ISAM_CLOSE(&user_def), 0);
  EXPECT_EQ(set_index, usernum_idx());  // another definition's close
  ASSERT_EQ(ISAM_CLOSE(&member_def), 0);
  EXPECT_EQ(set_index, -1);
}

class StopEngineTest : public IsamTest {};

TEST_F(StopEngineTest, ClosesWhatTheLayerOpenedAndNothingElse) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "PACKED.DAT", 26, 0, 2), 0);
  // Kept because the test closes this file through its handle once the engine has stopped.
  const platform::Handle direct = file_table[0].os_handle;
  open_both();
  FaultFileSystem faults;
  {
    // The counting file system is in place only around STOP_ENGINE, so other closes are not
    // counted.
    ScopedFileSystem scoped(faults);
    EXPECT_EQ(STOP_ENGINE(), 0);
  }
  EXPECT_EQ(faults.calls(CallKind::close), 4u);  // two data files, two index files
  EXPECT_EQ(isam_error, 0);
  EXPECT_TRUE(layer_tables_empty());
  EXPECT_EQ(set_index, -1);
  // The file opened by number is still open: its opener closes it.
  EXPECT_EQ(platform::fs().close(direct), 0);

  // Closed for good: both definitions open again in a new engine.
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  open_both();
  // Number 0 is free again in the new engine, so the member file takes 0 to 2 and the user file
  // starts at 3.
  EXPECT_EQ(member(), 0);
  EXPECT_EQ(user(), 3);
}

TEST_F(StopEngineTest, AFailedCloseIsReportedAndTheOthersAreStillClosed) {
  open_both();
  FaultFileSystem faults;
  faults.fail_call(CallKind::close, 1, platform::dos_invalid_function);
  {
    ScopedFileSystem scoped(faults);
    EXPECT_EQ(STOP_ENGINE(), err_close_failed);
  }
  // ISAM_SHUTDOWN keeps the first failure; the closes that succeed after it do not clear the code.
  EXPECT_EQ(isam_error, err_close_failed);
  // The failing call counts too: the loop goes on after it and clears the file's entry all the
  // same.
  EXPECT_EQ(faults.calls(CallKind::close), 4u);
  EXPECT_TRUE(layer_tables_empty());
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  open_both();
}

}  // namespace
