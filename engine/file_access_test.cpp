// Operating-system file access: handle recycling by virtual close, reopening
// on lookup, and transfers of a record's length.

#include "engine/file_access.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/engine.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::EngineTest;
using test_support::read_file;

class FileAccessTest : public EngineTest {
 protected:
  static std::string name(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "F%d.DAT", i);
    return text;
  }
  // Makes files F0..F5 (26-byte records) and a permanent PERM.DAT, all closed.
  void SetUp() override {
    EngineTest::SetUp();
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(CREATE_DATA_FILE(0, name(i).c_str(), 26, 0, 0), 0) << i;
      ASSERT_EQ(CLOSE_FILE(0), 0);
    }
    ASSERT_EQ(CREATE_DATA_FILE(0, "PERM.DAT", 26, 0, mode_permanent), 0);
    ASSERT_EQ(CLOSE_FILE(0), 0);
    ASSERT_EQ(open_count, 0);
  }
  // Opens F0..F(count-1) under their numbers, not permanent.
  void open_plain(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(OPEN_FILE(static_cast<int16_t>(i), name(i).c_str(), 0), 0) << i;
    }
  }
};

TEST_F(FileAccessTest, SixthPlainFileClosesTheLeastRecentlyUsed) {
  open_plain(5);
  EXPECT_EQ(open_count, 5);
  ASSERT_NE(LOCATE_FILE(0), nullptr);  // file 1 is now the least recently used

  // A permanent file does not count and closes nothing.
  ASSERT_EQ(OPEN_FILE(10, "PERM.DAT", mode_permanent), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(file_table[i].state, 'y') << i;
  EXPECT_EQ(open_count, 5);

  ASSERT_EQ(OPEN_FILE(5, name(5).c_str(), 0), 0);
  EXPECT_EQ(file_table[1].state, 'v');
  EXPECT_EQ(file_table[1].use_stamp, 0);
  EXPECT_EQ(open_count, 5);
  for (int i : {0, 2, 3, 4, 5}) EXPECT_EQ(file_table[i].state, 'y') << i;
}

TEST_F(FileAccessTest, VirtuallyClosedFileReopensOnLookup) {
  open_plain(6);  // file 0 went virtual when file 5 was opened
  ASSERT_EQ(file_table[0].state, 'v');
  const RecordPosition slot = NEW_FIXED_RECORD(0);
  ASSERT_EQ(slot, 130u);
  EXPECT_EQ(file_table[0].state, 'y');
  EXPECT_NE(file_table[0].use_stamp, 0);
  EXPECT_EQ(file_table[1].state, 'v');  // the next oldest made room
  const uint8_t record[26] = {'V', 'I', 'R', 'T'};
  ASSERT_EQ(WRITE_FIXED_RECORD(0, slot, record), 0);
  EXPECT_EQ(open_count, 5);

  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string file = read_file(name(0));
  ASSERT_EQ(file.size(), 156u);
  EXPECT_EQ(file.substr(130), std::string(reinterpret_cast<const char*>(record), 26));
  EXPECT_EQ(file[28], char(155));  // logical_end in the header on disk

  // Closing a virtually closed file releases its number without the disk.
  const std::string before = read_file(name(1));
  ASSERT_EQ(CLOSE_FILE(1), 0);
  EXPECT_EQ(file_table[1].state, 'n');
  EXPECT_EQ(read_file(name(1)), before);
}

TEST_F(FileAccessTest, FilesWithoutStampsAreNeverClosed) {
  open_plain(5);
  for (int i = 0; i < 5; ++i) file_table[i].use_stamp = 0;
  ASSERT_EQ(OPEN_FILE(5, name(5).c_str(), 0), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(file_table[i].state, 'y') << i;
  EXPECT_EQ(open_count, 6);
  EXPECT_EQ(CLOSE_LEAST_RECENT(), 1);  // file 5 carries a stamp
  EXPECT_EQ(file_table[5].state, 'v');
  EXPECT_EQ(CLOSE_LEAST_RECENT(), 0);
}

TEST_F(FileAccessTest, LengthZeroMovesARecord) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "LONG.DAT", 414, 0, 2), 0);
  uint8_t out[414];
  for (int i = 0; i < 414; ++i) out[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(BLOCK_IO(io_write, &file_table[0], 414, out, 0), 0);
  EXPECT_EQ(file_table[0].cached_position, 828u);
  uint8_t in[414] = {};
  ASSERT_EQ(BLOCK_IO(io_read, &file_table[0], 414, in, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 414),
            std::string(reinterpret_cast<char*>(out), 414));
  EXPECT_EQ(read_file("LONG.DAT").size(), 828u);
}

TEST_F(FileAccessTest, LockOperationsAlwaysSucceed) {
  EXPECT_EQ(LOCK_NODE(256, nullptr), 0);
  EXPECT_EQ(UNLOCK_NODE(256, nullptr), 0);
  EXPECT_EQ(CHECK_LOCK(nullptr), 0);
}

}  // namespace
