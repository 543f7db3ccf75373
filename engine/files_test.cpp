// Create, open and close of record-manager files, byte by byte where the
// header's bytes are fixed.

#include "engine/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/node_buffer.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::get_le16;
using platform::get_le32;
using platform::put_le16;
using platform::put_le32;
using test_support::EngineTest;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class FilesTest : public EngineTest {
 protected:
  // A sound fixed file on disk, closed, to be damaged and opened by a test.
  std::string make_fixed_file(const char* name, uint16_t record_length = 26) {
    EXPECT_EQ(CREATE_DATA_FILE(9, name, record_length, 0, mode_permanent), 0);
    EXPECT_EQ(CLOSE_FILE(9), 0);
    return read_file(name);
  }
};

TEST_F(FilesTest, NewFixedFileHeaderBytes) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "USERS.TMP", 414, 4096, 2), 0);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string file = read_file("USERS.TMP");
  ASSERT_EQ(file.size(), 414u);

  uint8_t expected[414] = {};
  put_le16(expected + 0, 97);
  put_le16(expected + 4, 414);
  put_le16(expected + 6, 4096);
  put_le16(expected + 8, 2);
  expected[18] = 1;
  put_le32(expected + 28, 413);
  put_le32(expected + 32, 413);
  EXPECT_EQ(std::memcmp(file.data(), expected, sizeof expected), 0);
}

TEST_F(FilesTest, FixedFileFirstSlotFollowsRecordLength) {
  struct Case {
    uint16_t record_length;
    int16_t result;
    int32_t logical_end;
  } cases[] = {{414, 0, 413}, {100, 0, 199}, {64, 0, 127}, {128, 0, 127},
               {129, 0, 128}, {5, 0, 129},   {4, err_record_too_short, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record_length);
    EXPECT_EQ(CREATE_DATA_FILE(1, "SLOTS.DAT", c.record_length, 0, 2), c.result);
    if (c.result == 0) {
      EXPECT_EQ(file_table[1].header.logical_end, c.logical_end);
      EXPECT_EQ(file_table[1].header.physical_end, c.logical_end);
      EXPECT_EQ(CLOSE_FILE(1), 0);
      EXPECT_EQ(read_file("SLOTS.DAT").size(), static_cast<size_t>(c.logical_end + 1));
      std::remove("SLOTS.DAT");
    } else {
      EXPECT_FALSE(file_exists("SLOTS.DAT"));
    }
  }
}

TEST_F(FilesTest, NewVariableFileHeader) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "MSGS.DAT", 126, 4096, mode_permanent | mode_variable | 1 | 8),
            0);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string file = read_file("MSGS.DAT");
  ASSERT_EQ(file.size(), 256u);
  const uint8_t* h = bytes_of(file);
  EXPECT_EQ(get_le16(h + 0), 97);
  EXPECT_EQ(get_le16(h + 2), 256);
  EXPECT_EQ(get_le16(h + 4), 126);
  EXPECT_EQ(get_le16(h + 8), 6);  // bits 1 and 8 removed at create
  EXPECT_EQ(get_le16(h + 10), 2);
  EXPECT_EQ(h[18], 1);
  EXPECT_EQ(get_le32(h + 28), 255u);
  EXPECT_EQ(get_le32(h + 32), 255u);
  EXPECT_EQ(get_le16(h + 50), 234);
  EXPECT_EQ(get_le16(h + 52), 242);
  EXPECT_EQ(get_le16(h + 54), 40);
  EXPECT_EQ(get_le16(h + 56), 24);
  EXPECT_EQ(get_le16(h + 58), 6);
}

TEST_F(FilesTest, VariableFileWithOneSectorHasSmallNodes) {
  STOP_ENGINE();
  ASSERT_EQ(START_ENGINE(3, 4, 1), 0);
  ASSERT_EQ(CREATE_DATA_FILE(0, "SMALL.DAT", 50, 0, 2 | 4), 0);
  const FileHeader& h = file_table[0].header;
  EXPECT_EQ(h.node_size, 128);
  EXPECT_EQ(h.node_byte_limit, 114);
  EXPECT_EQ(h.node_max_entries, 11);
  EXPECT_EQ(h.leaf_max_entries, 19);
  EXPECT_EQ(h.leaf_byte_limit, 108);
  EXPECT_EQ(h.logical_end, 127);
  EXPECT_EQ(CLOSE_FILE(0), 0);
}

TEST_F(FilesTest, CreateRefusesExistingFileAndBusyNumbers) {
  write_file("OLD.DAT", "precious");
  EXPECT_EQ(CREATE_DATA_FILE(0, "OLD.DAT", 26, 0, 2), err_file_exists);
  EXPECT_EQ(read_file("OLD.DAT"), "precious");
  EXPECT_EQ(file_table[0].state, 'n');

  ASSERT_EQ(CREATE_DATA_FILE(0, "NEW.DAT", 26, 0, 2), 0);
  EXPECT_EQ(CREATE_DATA_FILE(0, "OTHER.DAT", 26, 0, 2), err_file_in_use);
  EXPECT_EQ(CREATE_DATA_FILE(64, "OTHER.DAT", 26, 0, 2), err_bad_file_number);
  EXPECT_EQ(CREATE_DATA_FILE(-1, "OTHER.DAT", 26, 0, 2), err_bad_file_number);
  EXPECT_EQ(OPEN_FILE(0, "OLD.DAT", 2), err_file_in_use);
  EXPECT_FALSE(file_exists("OTHER.DAT"));
}

TEST_F(FilesTest, OverlongNamesAreRefused) {
  const std::string name(64, 'A');
  EXPECT_EQ(CREATE_DATA_FILE(0, name.c_str(), 26, 0, 2), err_create_failed);
  EXPECT_FALSE(file_exists(name));
  EXPECT_EQ(OPEN_FILE(0, name.c_str(), 2), err_open_failed);
}

TEST_F(FilesTest, OpenRefusesForeignAndFlaggedFiles) {
  const std::string sound = make_fixed_file("SOUND.DAT");
  struct Case {
    const char* what;
    int offset;
    int width;  // 1 or 2 bytes
    uint16_t value;
    int16_t expected;
  } cases[] = {
      {"signature", 0, 2, 0x6100, err_bad_signature},
      {"kind 3", 10, 2, 3, err_bad_kind},
      {"kind -1", 10, 2, 0xFFFF, err_bad_kind},
      {"node size", 2, 2, 1025, err_node_size},
      {"key length", 58, 2, 65, err_key_too_long},
      {"rebuild mark", 16, 1, 99, err_needs_rebuild},
      {"other flag", 16, 1, 1, err_bad_update_flag},
      {"32 members", 60, 2, 32, err_bad_member},
      {"negative members", 60, 2, 0xFFFF, err_bad_member},
      {"member header", 62, 2, 1, err_bad_member},
      {"data file with members", 60, 2, 1, err_bad_update_flag},
      {"key type 2", 17, 1, 2, err_bad_key_type},
      {"key type 3", 17, 1, 3, err_bad_key_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = sound;
    auto* p = reinterpret_cast<uint8_t*>(damaged.data()) + c.offset;
    if (c.width == 2) put_le16(p, c.value);
    else *p = static_cast<uint8_t>(c.value);
    write_file("DAMAGED.DAT", damaged);
    EXPECT_EQ(OPEN_FILE(2, "DAMAGED.DAT", 2), c.expected);
    EXPECT_EQ(engine_error, c.expected);
    EXPECT_EQ(file_table[2].state, 'n');
    EXPECT_EQ(read_file("DAMAGED.DAT"), damaged);
  }
  EXPECT_EQ(OPEN_FILE(2, "MISSING.DAT", 2), err_open_failed);
  EXPECT_EQ(open_count, 0);
}

TEST_F(FilesTest, OpenWritesTheModeBackUnlessReadOnly) {
  std::string file = make_fixed_file("MODE.DAT");
  put_le16(reinterpret_cast<uint8_t*>(file.data()) + 8, 50);
  write_file("MODE.DAT", file);

  ASSERT_EQ(OPEN_FILE(0, "MODE.DAT", 10), 0);
  EXPECT_EQ(file_table[0].header.open_mode, 10);
  EXPECT_EQ(read_file("MODE.DAT"), file);
  ASSERT_EQ(CLOSE_FILE(0), 0);

  ASSERT_EQ(OPEN_FILE(0, "MODE.DAT", 2), 0);
  EXPECT_EQ(file_table[0].header.open_mode, 2);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  std::string expected = file;
  put_le16(reinterpret_cast<uint8_t*>(expected.data()) + 8, 2);
  EXPECT_EQ(read_file("MODE.DAT"), expected);

  ASSERT_EQ(CREATE_DATA_FILE(1, "VAR.DAT", 100, 0, 2 | 4), 0);
  ASSERT_EQ(CLOSE_FILE(1), 0);
  ASSERT_EQ(OPEN_FILE(1, "VAR.DAT", 2), 0);
  EXPECT_EQ(file_table[1].header.open_mode, 6);
}

TEST_F(FilesTest, ReadOnlyOpenRefusesChanges) {
  make_fixed_file("RO.DAT");
  ASSERT_EQ(OPEN_FILE(0, "RO.DAT", 2 | 8 | 1), 0);
  EXPECT_EQ(file_table[0].header.open_mode, 10);
  EXPECT_EQ(CHECK_WRITABLE(&file_table[0]), err_read_only);
}

TEST_F(FilesTest, IndexFileMembersTakeTheFollowingNumbers) {
  // An index file with two members after the base, built by hand.
  std::string file(64 * 3 + 256, '\0');
  for (int j = 0; j <= 2; ++j) {
    uint8_t* h = reinterpret_cast<uint8_t*>(file.data()) + 64 * j;
    put_le16(h + 0, 97);
    put_le16(h + 2, 256);
    put_le16(h + 10, 1);
    put_le16(h + 58, static_cast<uint16_t>(4 + j));
    put_le16(h + 60, j == 0 ? 2 : 0);
    put_le16(h + 62, static_cast<uint16_t>(j));
  }
  write_file("KEYS.IDX", file);

  ASSERT_EQ(CREATE_DATA_FILE(12, "BUSY.DAT", 26, 0, 2), 0);
  EXPECT_EQ(OPEN_FILE(10, "KEYS.IDX", 2), err_file_in_use);
  EXPECT_EQ(OPEN_FILE(62, "KEYS.IDX", 2), err_bad_file_number);
  ASSERT_EQ(OPEN_FILE(20, "KEYS.IDX", 2), 0);
  for (int j = 0; j <= 2; ++j) {
    const FileControlBlock& b = file_table[20 + j];
    EXPECT_EQ(b.state, 'y');
    EXPECT_EQ(b.file_number, 20 + j);
    EXPECT_EQ(b.header.member_number, j);
    EXPECT_EQ(b.header.key_length, 4 + j);
    if (j > 0) {
      EXPECT_EQ(b.os_handle, -1);
    }
  }
  EXPECT_EQ(CLOSE_FILE(21), err_bad_member);
  EXPECT_EQ(CLOSE_FILE(20), 0);
  for (int j = 0; j <= 2; ++j) EXPECT_EQ(file_table[20 + j].state, 'n');
}

TEST_F(FilesTest, CloseWritesBackAFlaggedHeaderAndChangedNodes) {
  ASSERT_EQ(CREATE_DATA_FILE(3, "FLAG.DAT", 100, 0, 2 | 4), 0);
  file_table[3].header.update_flag = 99;
  // A node of the file left changed in the cache is written at close.
  NodeBuffer& buffer = node_buffers[4];
  buffer.owner_file = 3;
  buffer.node_position = 256;
  buffer.changed = 'y';
  buffer.entry_count = 0;
  buffer.node_member = 0;
  buffer.leaf_flag = 1;
  buffer.right_link = 0x01020304;
  ASSERT_EQ(CLOSE_FILE(3), 0);
  EXPECT_EQ(buffer.owner_file, -1);
  EXPECT_EQ(buffer.changed, 'n');
  const std::string file = read_file("FLAG.DAT");
  ASSERT_EQ(file.size(), 512u);
  EXPECT_EQ(bytes_of(file)[16], 0);  // the flag is cleared on the way out
  EXPECT_EQ(get_le32(bytes_of(file) + 256), 0x01020304u);
  EXPECT_EQ(bytes_of(file)[256 + 12], 1);
}

TEST_F(FilesTest, ChangedNodeOfAnUnflaggedFileIsFatal) {
  ASSERT_EQ(CREATE_DATA_FILE(3, "NOFLAG.DAT", 100, 0, 2 | 4), 0);
  node_buffers[0].owner_file = 3;
  node_buffers[0].changed = 'y';
  try {
    CLOSE_FILE(3);
    ADD_FAILURE() << "closing must be fatal";
  } catch (const test_support::FatalError& fatal) {
    EXPECT_EQ(fatal.code, fatal_unflagged_change);
  }
  node_buffers[0].owner_file = -1;
}

TEST_F(FilesTest, CloseErrors) {
  EXPECT_EQ(CLOSE_FILE(64), err_bad_file_number);
  EXPECT_EQ(CLOSE_FILE(7), err_not_open);
}

TEST_F(FilesTest, AreaHeaders) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "AREA.DAT", 100, 0, 2 | 4), 0);
  FileControlBlock* block = &file_table[0];
  EXPECT_EQ(WRITE_AREA_HEADER(block, 262, {mark_active, 100, 64}), 0);
  AreaHeader header{};
  EXPECT_EQ(READ_AREA_HEADER(block, 262, &header), 0);
  EXPECT_EQ(header.mark, mark_active);
  EXPECT_EQ(header.capacity, 100);
  EXPECT_EQ(header.used, 64);
  EXPECT_EQ(CHECK_AREA_MARK(header), 0);
  EXPECT_EQ(CHECK_AREA_MARK({0xFFFF, 0, 0}), err_bad_mark);
  EXPECT_EQ(READ_AREA_HEADER(block, 0, &header), err_zero_area_position);
  EXPECT_EQ(WRITE_AREA_HEADER(block, 0, header), err_zero_area_position);
  const std::string file = read_file("AREA.DAT");
  EXPECT_EQ(file.substr(256, 6), std::string("\xFA\xFA\x64\x00\x40\x00", 6));

  ASSERT_EQ(CREATE_DATA_FILE(1, "FIXED.DAT", 100, 0, 2), 0);
  EXPECT_EQ(READ_AREA_HEADER(&file_table[1], 262, &header), err_wrong_kind);
}

}  // namespace
