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
#include <cstdint>
#include <cstdio>
#include <functional>
#include "indexes/node_cache.h"
#include "platform/file_system.h"
#include "records/fixed_records.h"
#include "tests/support/fault_file_system.h"

namespace {

using platform::get_le16;
using platform::get_le32;
using platform::put_le16;
using platform::put_le32;
using test_support::EngineTest;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

// The header getters read unsigned bytes, while std::string holds char. The cast gives a view into
// the string, so the pointer is good only while that string lives and is not resized.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class FilesTest : public EngineTest {
 protected:
  // A sound fixed file on disk, closed, to be damaged and opened by a test.
  std::string make_fixed_file(const char* name, uint16_t record_length = 26) {
    // Number 9 is used and given back here, so a test can open the damaged copy under a number of
    // its own. EXPECT is used because an ASSERT cannot return from a function that yields a
    // string.
    EXPECT_EQ(CREATE_DATA_FILE(9, name, record_length, 0, mode_permanent), 0);
    EXPECT_EQ(CLOSE_FILE(9), 0);
    return read_file(name);
  }
};

// Closing before reading the file means the bytes compared are those a finished file has on disk.
// The file is exactly as long as its header area, 414 bytes, with no slot in it yet.
TEST_F(FilesTest, NewFixedFileHeaderBytes) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "USERS.TMP", 414, 4096, 2), 0);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string file = read_file("USERS.TMP");
  ASSERT_EQ(file.size(), 414u);

  // Starting from zeros makes the comparison cover the bytes not named below as well: a stray
  // value in a reserved byte or in the padding after the 64-byte header fails the test.
  uint8_t expected[414] = {};
  put_le16(expected + 0, 97);
  put_le16(expected + 4, 414);
  put_le16(expected + 6, 4096);
  put_le16(expected + 8, 2);
  expected[18] = 1;
  // The ends are the offset of the last byte, not a length, so an empty file of 414 bytes holds
  // 413 in both.
  put_le32(expected + 28, 413);
  put_le32(expected + 32, 413);
  EXPECT_EQ(std::memcmp(file.data(), expected, sizeof expected), 0);
}

// The first slot lies at the first multiple of the record length that is at least 128. For 100
// that is 200, so logical_end is 199; for 64 and 128 it is 128, giving 127; for 129 the first
// multiple already does, giving 128; for 5 it is 130, giving 129.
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
      // Each round creates the same name, and create refuses a file that exists, so the file has
      // to go before the next record length is tried.
      std::remove("SLOTS.DAT");
    } else {
      // The record length is judged before the disk is touched, so a refused create leaves no
      // empty file behind.
      EXPECT_FALSE(file_exists("SLOTS.DAT"));
    }
  }
}

TEST_F(FilesTest, NewVariableFileHeader) {
  // The mode passed is 2 + 4 + 1 + 8 = 15. Create drops bits 1 and 8, so 6 is what the header must
  // hold.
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
  // These limits hang together for a 256-byte node: 242 is 256 less 14, 24 is 242 / 10 rounded
  // down, 40 is 242 / 6 rounded down, and 234 is 39 times 6, where 6 is the key length at offset
  // 58.
  EXPECT_EQ(get_le16(h + 50), 234);
  EXPECT_EQ(get_le16(h + 52), 242);
  EXPECT_EQ(get_le16(h + 54), 40);
  EXPECT_EQ(get_le16(h + 56), 24);
  EXPECT_EQ(get_le16(h + 58), 6);
}

TEST_F(FilesTest, VariableFileWithOneSectorHasSmallNodes) {
  // The fixture has already started the engine with other buffer sizes, so it is stopped before it
  // is started again with 3 buffers of one 128-byte sector. The node size of a new variable file
  // follows from that.
  STOP_ENGINE();
  ASSERT_EQ(START_ENGINE(3, 4, 1), 0);
  ASSERT_EQ(CREATE_DATA_FILE(0, "SMALL.DAT", 50, 0, 2 | 4), 0);
  const FileHeader& h = file_table[0].header;
  EXPECT_EQ(h.node_size, 128);
  // The arithmetic of the 256-byte case holds here too: 128 - 14 = 114, 114 / 10 gives 11, 114 / 6
  // gives 19, and 18 * 6 = 108.
  EXPECT_EQ(h.node_byte_limit, 114);
  EXPECT_EQ(h.node_max_entries, 11);
  EXPECT_EQ(h.leaf_max_entries, 19);
  EXPECT_EQ(h.leaf_byte_limit, 108);
  EXPECT_EQ(h.logical_end, 127);
  EXPECT_EQ(CLOSE_FILE(0), 0);
}

// Two kinds of refusal are told apart: a name that is taken on disk, which must leave the old
// content and the block untouched, and a number that is busy or outside 0 to 63, which must be
// found before a file is made.
TEST_F(FilesTest, CreateRefusesExistingFileAndBusyNumbers) {
  write_file("OLD.DAT", "precious");
  EXPECT_EQ(CREATE_DATA_FILE(0, "OLD.DAT", 26, 0, 2), err_file_exists);
  EXPECT_EQ(read_file("OLD.DAT"), "precious");
  EXPECT_EQ(file_table[0].state, 'n');

  ASSERT_EQ(CREATE_DATA_FILE(0, "NEW.DAT", 26, 0, 2), 0);
  EXPECT_EQ(CREATE_DATA_FILE(0, "OTHER.DAT", 26, 0, 2), err_file_in_use);
  EXPECT_EQ(CREATE_DATA_FILE(64, "OTHER.DAT", 26, 0, 2), err_bad_file_number);
  EXPECT_EQ(CREATE_DATA_FILE(-1, "OTHER.DAT", 26, 0, 2), err_bad_file_number);
  // OLD.DAT does exist, so the error can come only from the busy number; its content, which is no
  // valid header, is not reached.
  EXPECT_EQ(OPEN_FILE(0, "OLD.DAT", 2), err_file_in_use);
  EXPECT_FALSE(file_exists("OTHER.DAT"));
}

TEST_F(FilesTest, OverlongNamesAreRefused) {
  // Create and open each report an overlong name with their general failure code, not with one for
  // names. Create must not fall back on a shortened name.
  const std::string name(64, 'A');
  EXPECT_EQ(CREATE_DATA_FILE(0, name.c_str(), 26, 0, 2), err_create_failed);
  EXPECT_FALSE(file_exists(name));
  EXPECT_EQ(OPEN_FILE(0, name.c_str(), 2), err_open_failed);
}

// Each case changes one field of a sound header, so the code returned belongs to that field alone.
// After each refusal the error is also in engine_error, the block is free again and the file on
// disk is byte for byte what it was. 0x6100 is the signature 97 with its two bytes swapped, and
// 0xFFFF is read as -1 in the signed fields.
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
    // One-byte fields must be written as one byte: a 16-bit write at offset 16 or 17 would also
    // change the field after it and damage two things at once.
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
  // 50 differs from both modes used below, so a write of the mode on open shows in the file. The
  // value is planted on disk because the open replaces it in memory.
  put_le16(reinterpret_cast<uint8_t*>(file.data()) + 8, 50);
  write_file("MODE.DAT", file);

  ASSERT_EQ(OPEN_FILE(0, "MODE.DAT", 10), 0);
  EXPECT_EQ(file_table[0].header.open_mode, 10);
  // Read-only open takes mode 10 into memory only; the file must still hold 50.
  EXPECT_EQ(read_file("MODE.DAT"), file);
  ASSERT_EQ(CLOSE_FILE(0), 0);

  ASSERT_EQ(OPEN_FILE(0, "MODE.DAT", 2), 0);
  EXPECT_EQ(file_table[0].header.open_mode, 2);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  std::string expected = file;
  put_le16(reinterpret_cast<uint8_t*>(expected.data()) + 8, 2);
  // Only the two bytes at offset 8 may change when the mode is written back, so the expected file
  // is the old one with that single edit.
  EXPECT_EQ(read_file("MODE.DAT"), expected);

  ASSERT_EQ(CREATE_DATA_FILE(1, "VAR.DAT", 100, 0, 2 | 4), 0);
  ASSERT_EQ(CLOSE_FILE(1), 0);
  // The variable bit comes from the file, not from the caller: asking for 2 gives 2 + 4 = 6.
  // Without it the area calls would take the file for a fixed one.
  ASSERT_EQ(OPEN_FILE(1, "VAR.DAT", 2), 0);
  EXPECT_EQ(file_table[1].header.open_mode, 6);
}

TEST_F(FilesTest, ReadOnlyOpenRefusesChanges) {
  make_fixed_file("RO.DAT");
  // Mode 2 + 8 + 1 is 11, and the open stores 10: the plain bit 1 is dropped when the read-only
  // bit 8 is set.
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
    // Only the base header carries the count of members; each member's header carries its own
    // place, 1 or 2, in the field after it.
    put_le16(h + 60, j == 0 ? 2 : 0);
    put_le16(h + 62, static_cast<uint16_t>(j));
  }
  write_file("KEYS.IDX", file);

  // Opening at 10 needs numbers 10, 11 and 12, so a busy 12 refuses the whole file. Opening at 62
  // would need 64, one past the last number.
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
      // A member has no handle of its own. The base block holds the one handle for the file, and
      // input and output for a member go through it.
      EXPECT_EQ(b.os_handle, -1);
    }
  }
  // Closing goes through the base number only. A member is refused, and closing 20 then frees all
  // three blocks.
  EXPECT_EQ(CLOSE_FILE(21), err_bad_member);
  EXPECT_EQ(CLOSE_FILE(20), 0);
  for (int j = 0; j <= 2; ++j) EXPECT_EQ(file_table[20 + j].state, 'n');
}

TEST_F(FilesTest, CloseWritesBackAFlaggedHeaderAndChangedNodes) {
  ASSERT_EQ(CREATE_DATA_FILE(3, "FLAG.DAT", 100, 0, 2 | 4), 0);
  // The flag value 99 marks the header as pending, so close has to write it. It must also be set
  // before a changed node is met, since a changed node of an unflagged file is fatal.
  file_table[3].header.update_flag = 99;
  // A node of the file left changed in the cache is written at close.
  NodeBuffer& buffer = node_buffers[4];
  buffer.owner_file = 3;
  // The new file ends at 255, so a node at 256 is appended directly behind the header area and the
  // file grows to 512 bytes.
  buffer.node_position = 256;
  buffer.changed = 'y';
  buffer.entry_count = 0;
  buffer.node_member = 0;
  buffer.leaf_flag = 1;
  // Four different bytes show both the place and the byte order of the link: it is expected at
  // offset 0 of the node, lowest byte first, with the leaf flag at offset 12.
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

// A changed buffer whose file has no update flag means the engine's own state contradicts itself,
// so close does not return an error code but takes the fatal path. Under test that path throws
// FatalError, which is why the call sits in a try block and a plain return counts as a failure.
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
  // The buffer is detached by hand, because the fatal path did not release it and a later close of
  // file 3 would meet the same changed node.
  node_buffers[0].owner_file = -1;
}

TEST_F(FilesTest, CloseErrors) {
  EXPECT_EQ(CLOSE_FILE(64), err_bad_file_number);
  EXPECT_EQ(CLOSE_FILE(7), err_not_open);
}

TEST_F(FilesTest, AreaHeaders) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "AREA.DAT", 100, 0, 2 | 4), 0);
  FileControlBlock* block = &file_table[0];
  // A position names the first data byte of an area; its 6-byte header lies just before it. For
  // 262 the header fills 256 to 261, the first bytes after the 256-byte header area.
  EXPECT_EQ(WRITE_AREA_HEADER(block, 262, {mark_active, 100, 64}), 0);
  AreaHeader header{};
  EXPECT_EQ(READ_AREA_HEADER(block, 262, &header), 0);
  EXPECT_EQ(header.mark, mark_active);
  EXPECT_EQ(header.capacity, 100);
  EXPECT_EQ(header.used, 64);
  EXPECT_EQ(CHECK_AREA_MARK(header), 0);
  EXPECT_EQ(CHECK_AREA_MARK({0xFFFF, 0, 0}), err_bad_mark);
  // Position 0 has no room for a header before it, so reading and writing both refuse it with a
  // code of their own.
  EXPECT_EQ(READ_AREA_HEADER(block, 0, &header), err_zero_area_position);
  EXPECT_EQ(WRITE_AREA_HEADER(block, 0, header), err_zero_area_position);
  const std::string file = read_file("AREA.DAT");
  // The bytes are the mark, then capacity 100 as 64 00, then used 64 as 40 00. The length 6 is
  // given explicitly because the literal contains zero bytes, at which the string would otherwise
  // end.
  EXPECT_EQ(file.substr(256, 6), std::string("\xFA\xFA\x64\x00\x40\x00", 6));

  ASSERT_EQ(CREATE_DATA_FILE(1, "FIXED.DAT", 100, 0, 2), 0);
  // The position is the same one that worked above, so the refusal comes from the kind of file: a
  // fixed file has no areas.
  EXPECT_EQ(READ_AREA_HEADER(&file_table[1], 262, &header), err_wrong_kind);
}

}  // namespace

// The header codec field by field; create, open and close meeting a file
// that is wrong in two ways, the limits of the open checks, member blocks
// working through their base block, and the choice of the file to close
// virtually.
namespace open_checks {
namespace {

using platform::get_le16;
using platform::get_le32;
using platform::put_le16;
using platform::put_le32;
using test_support::CallKind;
using test_support::EngineTest;
using test_support::FaultFileSystem;
using test_support::read_file;
using test_support::ScopedFileSystem;
using test_support::write_file;

// Unlike the function of the same name above, this one gives writable bytes, so tests can damage a
// file image in place before it is written to disk.
uint8_t* bytes_of(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// An index file of `members` members after the base, node size 256, made by
// hand: every header sound, member j's header numbered j.
std::string index_file_bytes(int16_t members) {
  // Headers of 64 bytes each come first, then one zero node of 256 bytes. With 2 members that is 3
  // * 64 + 256 = 448 bytes, and both ends below are 447.
  std::string file(64 * (members + 1) + 256, '\0');
  for (int j = 0; j <= members; ++j) {
    uint8_t* h = bytes_of(file) + 64 * j;
    put_le16(h + 0, 97);
    put_le16(h + 2, 256);
    put_le16(h + 10, 1);
    put_le32(h + 28, static_cast<uint32_t>(file.size() - 1));
    put_le32(h + 32, static_cast<uint32_t>(file.size() - 1));
    put_le16(h + 58, 8);
    put_le16(h + 60, static_cast<uint16_t>(j == 0 ? members : 0));
    put_le16(h + 62, static_cast<uint16_t>(j));
  }
  return file;
}


// ---- the 64-byte header codec ----

TEST(HeaderCodec, EveryFieldAtItsOffset) {
  // Distinct bytes everywhere, so that a field read from a wrong offset or
  // with a wrong width shows.
  uint8_t bytes[header_size];
  // The values run from 0x80 to 0xBF, so each byte has its top bit set. That makes every signed
  // field come out negative, which tells signed decoding from unsigned.
  for (int i = 0; i < header_size; ++i) bytes[i] = static_cast<uint8_t>(0x80 + i);
  FileHeader h{};
  DECODE_HEADER(bytes, &h);

  struct Field {
    const char* name;
    int offset;
    int width;
    int64_t decoded;
  } fields[] = {
      {"signature", 0, 2, h.signature},
      {"node_size", 2, 2, h.node_size},
      {"record_length", 4, 2, h.record_length},
      {"extension_size", 6, 2, h.extension_size},
      {"open_mode", 8, 2, h.open_mode},
      {"file_kind", 10, -2, h.file_kind},
      {"update_flag", 16, 1, h.update_flag},
      {"key_type", 17, 1, h.key_type},
      {"allow_duplicates", 18, 1, h.allow_duplicates},
      {"active_count", 20, -4, h.active_count},
      {"free_chain", 24, 4, h.free_chain},
      {"logical_end", 28, -4, h.logical_end},
      {"physical_end", 32, -4, h.physical_end},
      {"serial_number", 36, 4, h.serial_number},
      {"root_node", 40, 4, h.root_node},
      {"leaf_byte_limit", 50, 2, h.leaf_byte_limit},
      {"node_byte_limit", 52, 2, h.node_byte_limit},
      {"leaf_max_entries", 54, -2, h.leaf_max_entries},
      {"node_max_entries", 56, -2, h.node_max_entries},
      {"key_length", 58, 2, h.key_length},
      {"member_count", 60, -2, h.member_count},
      {"member_number", 62, -2, h.member_number},
  };
  // A negative width is a signed field: the high bit of these bytes is set,
  // so a signed field decodes negative.
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const uint8_t* p = bytes + f.offset;
    int64_t expected = 0;
    // The expected value is put together here from the raw bytes, not by the codec, so an error in
    // DECODE_HEADER cannot cancel itself out.
    switch (f.width) {
      case 1: expected = p[0]; break;
      case 2: expected = get_le16(p); break;
      case -2: expected = static_cast<int16_t>(get_le16(p)); break;
      case 4: expected = get_le32(p); break;
      case -4: expected = static_cast<int32_t>(get_le32(p)); break;
    }
    EXPECT_EQ(f.decoded, expected);
    if (f.width < 0) {
      EXPECT_LT(f.decoded, 0);
    }
  }

  // Written back, the header gives the same 64 bytes, reserved ones included.
  uint8_t again[header_size] = {};
  // The target starts as zeros and no source byte is zero, so a byte the encoder skips shows up.
  // Bytes 12 to 15, 19 and 44 to 49 are in no field of the table, and they too must survive a
  // decode and encode.
  ENCODE_HEADER(h, again);
  for (int i = 0; i < header_size; ++i) EXPECT_EQ(again[i], bytes[i]) << "byte " << i;
}

// ---- create ----

class CreateFile : public EngineTest {};

TEST_F(CreateFile, HeaderAreaIsNoLargerThanTheNodePool) {
  // 3 buffers of 1 sector: at most 384 bytes of header area are written,
  // though the first slot of a 414-byte record lies at 414.
  STOP_ENGINE();
  ASSERT_EQ(START_ENGINE(3, 4, 1), 0);
  ASSERT_EQ(CREATE_DATA_FILE(0, "BIG.DAT", 414, 0, mode_permanent), 0);
  // In memory the end already stands at 413, just before the first slot at 414, while the file on
  // disk has only 3 * 128 = 384 bytes. The end is therefore not a measure of the file's size here.
  EXPECT_EQ(file_table[0].header.logical_end, 413);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  std::string file = read_file("BIG.DAT");
  ASSERT_EQ(file.size(), 384u);
  EXPECT_EQ(get_le16(bytes_of(file) + 4), 414);
  // Everything after the 64-byte header must be zero, so that old contents of the node pool, from
  // which the area is written, do not reach the disk.
  EXPECT_EQ(file.substr(64), std::string(384 - 64, '\0'));
}

TEST_F(CreateFile, ReadOnlyBitIsDroppedSoTheNewFileIsWritable) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "RW.DAT", 26, 0, mode_read_only | mode_plain | mode_permanent), 0);
  EXPECT_EQ(file_table[0].header.open_mode, mode_permanent);
  // Adding a record proves the file can be changed, not just that the bit is gone. 130 is the
  // first slot: 5 * 26 is the first multiple of 26 that is at least 128.
  EXPECT_EQ(NEW_FIXED_RECORD(0), 130u);
}

TEST_F(CreateFile, ExistingPlainFileLeavesNoHandleCounted) {
  write_file("OLD.DAT", "old");
  // Mode 0 matters: files without the permanent bit are the ones open_count counts, so a handle
  // left over by the refusal would show in the count.
  EXPECT_EQ(CREATE_DATA_FILE(0, "OLD.DAT", 26, 0, 0), err_file_exists);
  EXPECT_EQ(open_count, 0);
  EXPECT_EQ(read_file("OLD.DAT"), "old");
}

TEST_F(CreateFile, FailedHeaderAreaWriteLeavesTheFileOpenForTheCaller) {
  FaultFileSystem faults;
  ScopedFileSystem scoped(faults);
  // Only the first write fails. The later close therefore succeeds, which shows that after this
  // error the number still belongs to the caller and must be closed by him before it can be used
  // again.
  faults.fail_call(CallKind::write, 1, platform::dos_write_fault);
  EXPECT_EQ(CREATE_DATA_FILE(0, "HALF.DAT", 26, 0, mode_permanent), err_write_failed);
  EXPECT_EQ(engine_error, err_write_failed);
  EXPECT_EQ(file_table[0].state, 'y');
  EXPECT_EQ(CLOSE_FILE(0), 0);
  EXPECT_EQ(file_table[0].state, 'n');
}

// ---- open ----

class OpenChecks : public EngineTest {
 protected:
  // A sound, closed fixed file of 26-byte records saved with mode 2.
  std::string make_fixed(const char* name) {
    EXPECT_EQ(CREATE_DATA_FILE(9, name, 26, 0, mode_permanent), 0);
    EXPECT_EQ(CLOSE_FILE(9), 0);
    return read_file(name);
  }
};

// Each case damages two fields at once, and the code returned must be that of the earlier check.
// Taken together the pairs fix the order: kind, node size, signature, key length, rebuild mark,
// members, other flags, key type. A check moved to another place changes which error callers see
// for a file with several faults.
TEST_F(OpenChecks, FirstFailingCheckWins) {
  const std::string sound = make_fixed("SOUND.DAT");
  struct Damage {
    int offset;
    int width;
    uint16_t value;
  };
  struct Case {
    const char* what;
    Damage first, second;
    int16_t expected;
  } cases[] = {
      {"kind before node size", {10, 2, 7}, {2, 2, 2048}, err_bad_kind},
      {"node size before signature", {2, 2, 2048}, {0, 2, 96}, err_node_size},
      {"signature before key length", {0, 2, 96}, {58, 2, 65}, err_bad_signature},
      {"key length before rebuild mark", {58, 2, 65}, {16, 1, 99}, err_key_too_long},
      {"rebuild mark before member count", {16, 1, 99}, {60, 2, 40}, err_needs_rebuild},
      {"member count before other flags", {60, 2, 40}, {16, 1, 1}, err_bad_member},
      {"member header before other flags", {62, 2, 3}, {16, 1, 1}, err_bad_member},
      {"other flag before key type", {16, 1, 1}, {17, 1, 2}, err_bad_update_flag},
      {"members of a data file before key type", {60, 2, 1}, {17, 1, 3}, err_bad_update_flag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = sound;
    for (const Damage& d : {c.first, c.second}) {
      uint8_t* p = bytes_of(damaged) + d.offset;
      if (d.width == 2) put_le16(p, d.value);
      else *p = static_cast<uint8_t>(d.value);
    }
    write_file("DAMAGED.DAT", damaged);
    // Opened plain, though the header holds a permanent mode: the refused
    // open must give its handle back and leave no handle counted.
    EXPECT_EQ(OPEN_FILE(2, "DAMAGED.DAT", 0), c.expected);
    EXPECT_EQ(file_table[2].state, 'n');
    EXPECT_EQ(open_count, 0);
  }
}

// These are the last values that pass: 1024 is 8 sectors of 128 bytes, while 1025 is refused
// elsewhere, and so is key length 65. Key types are not one range up to a maximum, since 1 and 12
// pass and 2 and 3 do not.
TEST_F(OpenChecks, LimitsThemselvesAreAccepted) {
  const std::string sound = make_fixed("SOUND.DAT");
  struct Case {
    const char* what;
    int offset;
    uint16_t value;
  } cases[] = {
      {"node size of 8 sectors", 2, 1024},
      {"key length 64", 58, 64},
      {"key type 1", 17, 1},
      {"key type 12", 17, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = sound;
    // The key type is one byte at offset 17. A 16-bit write would also clear the byte at 18, which
    // says whether duplicates are allowed.
    if (c.offset == 17) bytes_of(file)[17] = static_cast<uint8_t>(c.value);
    else put_le16(bytes_of(file) + c.offset, c.value);
    write_file("EDGE.DAT", file);
    EXPECT_EQ(OPEN_FILE(2, "EDGE.DAT", mode_permanent), 0);
    EXPECT_EQ(CLOSE_FILE(2), 0);
  }
}

// The ends and the count of a data file must fit together: logical_end at
// least the last byte of the header area (what a new empty file holds),
// physical_end at least logical_end, and in a fixed file no more active
// records than slots begin up to logical_end.
TEST_F(OpenChecks, ADataFileWhoseEndsOrCountDoNotFitIsRefused) {
  // Slots of 26 bytes begin at 130 and 156. A logical_end of 181 thus closes two full slots, and
  // 180 still counts two because the second begins before it, while 129 counts none. The two huge
  // counts check that comparing them with the slots neither takes them as negative and small nor
  // overflows.
  const std::string fixed = make_fixed("FIXED.DAT");  // 26-byte records, first slot at 130
  ASSERT_EQ(CREATE_DATA_FILE(9, "VAR.DAT", 100, 0, mode_permanent | mode_variable), 0);
  ASSERT_EQ(CLOSE_FILE(9), 0);
  const std::string variable = read_file("VAR.DAT");  // node size 256
  struct Case {
    const char* what;
    bool fixed;
    uint32_t logical_end, physical_end, active_count;
    int16_t expected;
  } cases[] = {
      {"a new empty fixed file", true, 129, 129, 0, 0},
      {"logical_end -1", true, 0xFFFFFFFFu, 129, 0, err_bad_update_flag},
      {"logical_end 0", true, 0, 129, 0, err_bad_update_flag},
      {"logical_end inside the header area", true, 128, 129, 0, err_bad_update_flag},
      {"physical_end below logical_end", true, 181, 180, 0, err_bad_update_flag},
      {"physical_end -1", true, 129, 0xFFFFFFFFu, 0, err_bad_update_flag},
      {"two slots, both active", true, 181, 4095, 2, 0},
      {"two slots, three active", true, 181, 181, 3, err_bad_update_flag},
      {"a slot that begins before logical_end counts", true, 180, 180, 2, 0},
      {"one active in a file without slots", true, 129, 129, 1, err_bad_update_flag},
      {"a count with the top bit set", true, 181, 181, 0x80000000u, err_bad_update_flag},
      {"a count of 0x7FFFFFFF", true, 181, 181, 0x7FFFFFFFu, err_bad_update_flag},
      {"a new empty variable file", false, 255, 255, 0, 0},
      {"variable: logical_end below the first area", false, 254, 255, 0, err_bad_update_flag},
      {"variable: physical_end below logical_end", false, 300, 299, 0, err_bad_update_flag},
      {"variable: the count is not kept", false, 255, 255, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = c.fixed ? fixed : variable;
    // All three fields are set in each case, so nothing is left over from the file the image was
    // copied from. Ends with the top bit set are read as negative numbers, so 0xFFFFFFFF is -1 and
    // lies below the header area.
    put_le32(bytes_of(file) + 28, c.logical_end);
    put_le32(bytes_of(file) + 32, c.physical_end);
    put_le32(bytes_of(file) + 20, c.active_count);
    write_file("ENDS.DAT", file);
    EXPECT_EQ(OPEN_FILE(2, "ENDS.DAT", mode_permanent), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(CLOSE_FILE(2), 0);
    } else {
      EXPECT_EQ(file_table[2].state, 'n');
      EXPECT_EQ(read_file("ENDS.DAT"), file) << "a refused file is left as it was";
    }
  }
}

TEST_F(OpenChecks, ThirtyOneMembersFitUpToTheLastNumber) {
  // The base and 31 members take 32 numbers. From 32 they end at 63, the last valid number; from
  // 33 they would need 64. The pair opened at 61 also ends at 63, so it is the last number used
  // that counts, not the first.
  write_file("WIDE.IDX", index_file_bytes(31));
  ASSERT_EQ(OPEN_FILE(32, "WIDE.IDX", mode_permanent), 0);
  EXPECT_EQ(file_table[63].state, 'y');
  EXPECT_EQ(file_table[63].header.member_number, 31);
  EXPECT_EQ(CLOSE_FILE(32), 0);
  EXPECT_EQ(OPEN_FILE(33, "WIDE.IDX", mode_permanent), err_bad_file_number);

  write_file("PAIR.IDX", index_file_bytes(2));
  EXPECT_EQ(OPEN_FILE(61, "PAIR.IDX", mode_permanent), 0);
  EXPECT_EQ(CLOSE_FILE(61), 0);
}

TEST_F(OpenChecks, KeyTypeOfAMemberIsChecked) {
  std::string file = index_file_bytes(2);
  // This is byte 17 of the header at 128, that of member 2. The base and member 1 are sound, so
  // the open has to look at each member's header and then free all three blocks again.
  bytes_of(file)[64 * 2 + 17] = 2;
  write_file("KT.IDX", file);
  EXPECT_EQ(OPEN_FILE(20, "KT.IDX", mode_permanent), err_bad_key_type);
  for (int j = 0; j <= 2; ++j) EXPECT_EQ(file_table[20 + j].state, 'n');
  // A member block in use is found before any member header is read.
  ASSERT_EQ(CREATE_DATA_FILE(22, "BUSY.DAT", 26, 0, mode_permanent), 0);
  EXPECT_EQ(OPEN_FILE(20, "KT.IDX", mode_permanent), err_file_in_use);
}

// The mode stored is the caller's, with the variable bit taken from the file and the plain bit
// dropped when read-only is set. The header is written back only if that differs from the saved
// mode and the file is not read-only. So 0x12 on a variable file becomes 0x16 and is written,
// while 2 on it becomes the saved 6 and is not.
TEST_F(OpenChecks, ModeStoredAndWhenTheHeaderIsWrittenBack) {
  const std::string fixed = make_fixed("FIX.DAT");  // saved with mode 2
  ASSERT_EQ(CREATE_DATA_FILE(9, "VAR.DAT", 100, 0, mode_permanent | mode_variable), 0);
  ASSERT_EQ(CLOSE_FILE(9), 0);
  const std::string variable = read_file("VAR.DAT");  // saved with mode 6

  struct Case {
    const char* name;
    uint16_t mode;
    uint16_t stored;
    bool written;
  } cases[] = {
      {"FIX.DAT", 2, 2, false},     {"FIX.DAT", 3, 3, true},
      {"FIX.DAT", 2 | 8 | 1, 10, false}, {"FIX.DAT", 0x22, 0x22, true},
      {"VAR.DAT", 2, 6, false},     {"VAR.DAT", 6, 6, false},
      {"VAR.DAT", 0x12, 0x16, true}, {"VAR.DAT", 2 | 8, 14, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " mode " << c.mode);
    // The name is turned into a std::string so that the text is compared; comparing the two char
    // pointers would compare addresses.
    const std::string before = std::string(c.name) == "FIX.DAT" ? fixed : variable;
    write_file(c.name, before);
    FaultFileSystem faults;
    {
      ScopedFileSystem scoped(faults);
      ASSERT_EQ(OPEN_FILE(3, c.name, c.mode), 0);
      EXPECT_EQ(file_table[3].header.open_mode, c.stored);
      // The writes are counted before the close, so the one write belongs to the open. The
      // comparison with the disk afterwards covers the close.
      EXPECT_EQ(faults.calls(CallKind::write), c.written ? 1u : 0u);
      ASSERT_EQ(CLOSE_FILE(3), 0);
    }
    std::string expected = before;
    if (c.written) put_le16(bytes_of(expected) + 8, c.stored);
    // Closing a file without a flag writes nothing either.
    EXPECT_EQ(read_file(c.name), expected);
  }
}

// ---- close ----

class CloseFile : public EngineTest {};

// File 20 with two members owns the buffers of 20, 21 and 22. Buffers of 19 and 23, the numbers
// just outside that range, must stay, and so must one without an owner.
TEST_F(CloseFile, ReleasesTheBuffersOfTheFileAndItsMembersOnly) {
  write_file("KEYS.IDX", index_file_bytes(2));
  ASSERT_EQ(OPEN_FILE(20, "KEYS.IDX", mode_permanent), 0);
  const int16_t owners[] = {19, 20, 21, 22, 23, -1};
  for (int i = 0; i < 6; ++i) node_buffers[i].owner_file = owners[i];
  ASSERT_EQ(CLOSE_FILE(20), 0);
  const int16_t after[] = {19, -1, -1, -1, 23, -1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(node_buffers[i].owner_file, after[i]) << i;
  // No file is open under 19 or 23, so these two invented owners are taken out of the pool again
  // by hand.
  node_buffers[0].owner_file = node_buffers[4].owner_file = -1;
}

TEST_F(CloseFile, FailedNodeWriteKeepsTheFileOpen) {
  ASSERT_EQ(CREATE_DATA_FILE(3, "NODE.DAT", 100, 0, mode_permanent | mode_variable), 0);
  // The flag has to be set for the changed node below to be legal; without it the close would be
  // fatal before it reached the write that is to fail.
  file_table[3].header.update_flag = 99;
  NodeBuffer& buffer = node_buffers[2];
  buffer.owner_file = 3;
  buffer.node_position = 256;
  buffer.node_member = 0;
  buffer.changed = 'y';
  FaultFileSystem faults;
  ScopedFileSystem scoped(faults);
  // The first write of a close is that of the changed node, before the header. If the header went
  // first with its flag cleared, the file on disk would look complete although the node was lost.
  faults.fail_call(CallKind::write, 1, platform::dos_write_fault);
  EXPECT_EQ(CLOSE_FILE(3), err_write_failed);
  // After the failure everything still says that work is pending: block open, flag 99, buffer
  // owned and changed. That is what lets the same call be repeated.
  EXPECT_EQ(file_table[3].state, 'y');
  EXPECT_EQ(file_table[3].header.update_flag, 99);
  EXPECT_EQ(buffer.owner_file, 3);
  EXPECT_EQ(buffer.changed, 'y');
  // Once the disk takes the write, the close goes through.
  EXPECT_EQ(CLOSE_FILE(3), 0);
  EXPECT_EQ(buffer.owner_file, -1);
  EXPECT_EQ(read_file("NODE.DAT")[16], 0);
}

// ---- member blocks act through their base block ----

TEST_F(CloseFile, MemberBlocksUseTheFileFieldsOfTheirBase) {
  std::string file = index_file_bytes(2);
  // Member 2's own copy of the file fields says otherwise.
  put_le16(bytes_of(file) + 128 + 8, 0);
  // Header 2 begins at 128. Its own mode 0 would allow writing and its own end of 100 would refuse
  // position 447, so either check gives a wrong answer if it reads the member's copy and not the
  // base's.
  put_le32(bytes_of(file) + 128 + 28, 100);
  write_file("KEYS.IDX", file);
  ASSERT_EQ(OPEN_FILE(20, "KEYS.IDX", mode_permanent | mode_read_only), 0);
  FileControlBlock* member = &file_table[22];
  EXPECT_EQ(CHECK_WRITABLE(member), err_read_only);
  const RecordPosition last = static_cast<RecordPosition>(file.size() - 1);
  EXPECT_EQ(CHECK_POSITION(member, last), 0);
  EXPECT_EQ(CHECK_POSITION(member, last + 1), err_past_end);
}

TEST_F(CloseFile, HeadersOfAllMembersGoToTheirOffsets) {
  write_file("KEYS.IDX", index_file_bytes(2));
  ASSERT_EQ(OPEN_FILE(20, "KEYS.IDX", mode_permanent), 0);
  file_table[20].header.free_chain = 0x11111111;
  file_table[21].header.root_node = 0x22222222;
  file_table[22].header.root_node = 0x33333333;
  // The call is given member 2 on purpose: from any block of the file all three headers are
  // written, each at 64 times its member number. Values set only in memory before the call must
  // all be on disk after it.
  ASSERT_EQ(WRITE_HEADERS(&file_table[22]), 0);
  std::string disk = read_file("KEYS.IDX");
  EXPECT_EQ(get_le32(bytes_of(disk) + 24), 0x11111111u);
  EXPECT_EQ(get_le32(bytes_of(disk) + 64 + 40), 0x22222222u);
  EXPECT_EQ(get_le32(bytes_of(disk) + 128 + 40), 0x33333333u);

  // And back: the file's headers replace what memory holds.
  put_le32(bytes_of(disk) + 128 + 40, 0x44444444);
  put_le32(bytes_of(disk) + 24, 0x55555555);
  write_file("KEYS.IDX", disk);
  // The file was changed behind the engine's back, so this works only if the headers are really
  // read again from disk. Changes in memory that were not written would be lost by such a call.
  ASSERT_EQ(READ_HEADERS(&file_table[20]), 0);
  EXPECT_EQ(file_table[20].header.free_chain, 0x55555555u);
  EXPECT_EQ(file_table[22].header.root_node, 0x44444444u);
}

// ---- handle recycling ----

class VirtualClose : public EngineTest {
 protected:
  static std::string name(int i) {
    std::string text = "R0.DAT";
    // Only the digit is replaced, so the names hold for 0 to 9.
    text[1] = static_cast<char>('0' + i);
    return text;
  }
  // Plain files R0..R2 and a permanent PERM.DAT, all closed.
  void SetUp() override {
    // The base class goes first, because the creates below need a running engine.
    EngineTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(CREATE_DATA_FILE(0, name(i).c_str(), 26, 0, 0), 0);
      ASSERT_EQ(CLOSE_FILE(0), 0);
    }
    ASSERT_EQ(CREATE_DATA_FILE(0, "PERM.DAT", 26, 0, mode_permanent), 0);
    ASSERT_EQ(CLOSE_FILE(0), 0);
  }
};

// The file to give up its handle is the plain, unpinned, open one with the smallest stamp other
// than 0. On a tie the higher number goes. Each case opens files 0 and 1, makes one of them the
// right choice and checks that the other keeps its handle.
TEST_F(VirtualClose, ChoiceOfTheFileToCloseVirtually) {
  struct Case {
    const char* what;
    uint16_t stamp0, stamp1;
    uint16_t pin0;
    bool permanent0;
    int closed;  // file number that goes virtual
  } cases[] = {
      {"oldest stamp", 3, 7, 0, false, 0},
      {"equal stamps: the higher number", 7, 7, 0, false, 1},
      {"stamps compare unsigned", 0x8000, 0x7FFF, 0, false, 1},
      {"no stamp: never closed", 0, 7, 0, false, 1},
      {"pinned: never closed", 3, 7, 1, false, 1},
      {"permanent: never closed", 3, 7, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(OPEN_FILE(0, name(0).c_str(), 0), 0);
    ASSERT_EQ(OPEN_FILE(1, name(1).c_str(), 0), 0);
    // The stamps are set by hand after both opens, since opening and using files changes them.
    file_table[0].use_stamp = c.stamp0;
    file_table[1].use_stamp = c.stamp1;
    // A closed number keeps the stamp of its last use; it is passed over.
    file_table[2].use_stamp = 1;
    file_table[2].file_number = 2;
    file_table[0].pin_count = c.pin0;
    if (c.permanent0) file_table[0].header.open_mode |= mode_permanent;
    EXPECT_EQ(CLOSE_LEAST_RECENT(), 1);
    EXPECT_EQ(file_table[c.closed].state, 'v');
    EXPECT_EQ(file_table[1 - c.closed].state, 'y');
    file_table[0].pin_count = 0;
    if (c.permanent0) {
      // The bit was set only in memory on a file opened as plain. It is removed before the close
      // so that the file leaves open_count in the same way as it entered it.
      file_table[0].header.open_mode &= static_cast<uint16_t>(~mode_permanent);
    }
    // One of the two files is virtual at this point. Closing it must work without a handle and
    // must not lower the count a second time.
    ASSERT_EQ(CLOSE_FILE(0), 0);
    ASSERT_EQ(CLOSE_FILE(1), 0);
    EXPECT_EQ(open_count, 0);
  }
}

TEST_F(VirtualClose, RefusedOpenIsTriedAgainOnlyAfterAVirtualClose) {
  FaultFileSystem faults;
  ScopedFileSystem scoped(faults);
  // Nothing can be closed virtually: one attempt, and the open fails.
  faults.fail_call(CallKind::open, 1, platform::dos_too_many_open_files);
  EXPECT_EQ(OPEN_FILE(5, "PERM.DAT", mode_permanent), err_open_failed);
  // One call shows that a refused open is not repeated blindly: with no file to close virtually, a
  // second attempt could not end differently.
  EXPECT_EQ(faults.calls(CallKind::open), 1u);

  // With a plain file open, it is closed virtually and the open tried again.
  ASSERT_EQ(OPEN_FILE(0, name(0).c_str(), 0), 0);
  // Calls are counted from the last reset, so the open of R0.DAT above does not take the place of
  // the first call, which is the one meant to fail.
  faults.reset();
  faults.fail_call(CallKind::open, 1, platform::dos_too_many_open_files);
  EXPECT_EQ(OPEN_FILE(5, "PERM.DAT", mode_permanent), 0);
  EXPECT_EQ(faults.calls(CallKind::open), 2u);
  EXPECT_EQ(file_table[0].state, 'v');
  // R0.DAT gave up its handle and PERM.DAT is open, yet the count is 0, because files opened
  // permanent are not counted.
  EXPECT_EQ(open_count, 0);
}

// The file being reopened (after growth) holds the oldest stamp, but while
// its handle is closed it is not the one to close virtually.
TEST_F(VirtualClose, AReopenNeverClosesTheFileItReopens) {
  struct Case {
    const char* what;
    bool other_open;
    int16_t expected;
  } cases[] = {
      {"another plain file makes room", true, 0},
      {"nothing else can be closed", false, err_reopen_after_extend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(OPEN_FILE(0, name(0).c_str(), 0), 0);
    if (c.other_open) {
      ASSERT_EQ(OPEN_FILE(1, name(1).c_str(), 0), 0);
      file_table[1].use_stamp = 7;
    }
    // File 0 gets the older stamp, 3 against 7, and would be the first choice if the search did
    // not pass over the file being reopened. Choosing it would free no handle, as its own is
    // already closed.
    file_table[0].use_stamp = 3;
    FaultFileSystem faults;
    int16_t rc;
    {
      // The inner block ends the faulty file system before the closes below, so they run on the
      // ordinary one.
      ScopedFileSystem scoped(faults);
      faults.fail_call(CallKind::open, 1, platform::dos_too_many_open_files);
      rc = OS_REOPEN(&file_table[0]);
    }
    EXPECT_EQ(rc, c.expected);
    // A second attempt is made only if file 1 gave up its handle in between; alone, file 0 gets
    // one attempt and err_reopen_after_extend.
    EXPECT_EQ(faults.calls(CallKind::open), c.other_open ? 2u : 1u);
    EXPECT_EQ(file_table[0].state, 'y');
    if (c.other_open) {
      EXPECT_EQ(file_table[1].state, 'v');
      EXPECT_EQ(open_count, 1);
      uint8_t header[64];
      EXPECT_EQ(BLOCK_IO(io_read, &file_table[0], 0, header, 64), 0) << "the reopened handle works";
      ASSERT_EQ(CLOSE_FILE(0), 0);
      ASSERT_EQ(CLOSE_FILE(1), 0);
    } else {
      EXPECT_EQ(open_count, 0);
      // No handle is left to close: the number is simply given up.
      file_table[0].state = 'n';
    }
    EXPECT_EQ(open_count, 0);
  }
}

TEST_F(VirtualClose, FailedReopenLeavesTheFileVirtualForTheNextLookup) {
  ASSERT_EQ(OPEN_FILE(0, name(0).c_str(), 0), 0);
  // The virtual close is what makes LOCATE_FILE open the file again; on a file in state 'y' the
  // planned fault would not be met.
  ASSERT_EQ(CLOSE_LEAST_RECENT(), 1);
  ASSERT_EQ(file_table[0].state, 'v');
  FaultFileSystem faults;
  ScopedFileSystem scoped(faults);
  faults.fail_call(CallKind::open, 1, platform::dos_access_denied);
  EXPECT_EQ(LOCATE_FILE(0), nullptr);
  EXPECT_EQ(engine_error, err_reopen_failed);
  EXPECT_EQ(file_table[0].state, 'v');
  // Stamp 0 keeps a file out of the choice for a virtual close, which suits a file that holds no
  // handle. A failed lookup must not count as a use.
  EXPECT_EQ(file_table[0].use_stamp, 0);
  EXPECT_EQ(open_count, 0);

  // Only the first open was to fail, so the same lookup now succeeds. The reopened handle stands
  // at the start of the file, and cached_position must say 0 or the next transfer would trust a
  // place the new handle is not at.
  EXPECT_EQ(LOCATE_FILE(0), &file_table[0]);
  EXPECT_EQ(file_table[0].state, 'y');
  EXPECT_EQ(open_count, 1);
  EXPECT_EQ(file_table[0].cached_position, 0u);
}

TEST_F(VirtualClose, VirtualIndexFileReopensThroughAMember) {
  write_file("KEYS.IDX", index_file_bytes(2));
  // Mode 0 leaves out the permanent bit, so the index file may be closed virtually. Its three
  // blocks share one handle and so must change state together.
  ASSERT_EQ(OPEN_FILE(20, "KEYS.IDX", 0), 0);
  ASSERT_EQ(CLOSE_LEAST_RECENT(), 1);
  for (int j = 0; j <= 2; ++j) ASSERT_EQ(file_table[20 + j].state, 'v') << j;
  // Being virtual does not change the rule that a file is closed through its base number.
  EXPECT_EQ(CLOSE_FILE(22), err_bad_member);

  // Looking up a member has to reopen the handle in the base block and return the member's own
  // block. Base and member get the same stamp, so the file counts as used whichever number was
  // asked for, and open_count rises by one for the file, not by three.
  EXPECT_EQ(LOCATE_FILE(22), &file_table[22]);
  for (int j = 0; j <= 2; ++j) EXPECT_EQ(file_table[20 + j].state, 'y') << j;
  EXPECT_NE(file_table[20].use_stamp, 0);
  EXPECT_EQ(file_table[20].use_stamp, file_table[22].use_stamp);
  EXPECT_GE(file_table[20].os_handle, 0);
  EXPECT_EQ(open_count, 1);
}

// A damaged member number opened, and every later lookup
// went from the block to a "base block" outside the file table.
class MemberNumberTest : public EngineTest {};

TEST_F(MemberNumberTest, BaseHeaderWithANegativeMemberNumberIsRefused) {
  ASSERT_EQ(CREATE_DATA_FILE(9, "NEG.DAT", 26, 0, mode_permanent), 0);
  ASSERT_EQ(CLOSE_FILE(9), 0);
  std::string file = read_file("NEG.DAT");
  // 0xFFFF is -1 in this signed field. For a file under number 63, stepping back by -1 leads to
  // 64, one past the end of the table, so both the first and the last number are tried.
  put_le16(reinterpret_cast<uint8_t*>(file.data()) + 62, 0xFFFF);
  write_file("NEG.DAT", file);
  for (int16_t number : {0, 63}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(OPEN_FILE(number, "NEG.DAT", mode_permanent), err_bad_member);
    EXPECT_EQ(file_table[number].state, 'n');
  }
}

TEST_F(MemberNumberTest, MemberHeaderNumberedOtherThanItsPlaceIsRefused) {
  for (uint16_t number : {0, 2, 5, 0xFFFF}) {
    SCOPED_TRACE(number);
    std::string file = index_file_bytes(2);
    // This is the member number of the header at 64, where only 1 is right. 0 would make it a
    // second base, 2 its neighbour, 5 a member the file does not have, and 0xFFFF is -1.
    put_le16(reinterpret_cast<uint8_t*>(file.data()) + 64 + 62, number);
    write_file("BAD.IDX", file);
    const int16_t rc = OPEN_FILE(0, "BAD.IDX", mode_permanent);
    EXPECT_EQ(rc, err_bad_member);
    // If a wrong header were accepted, the file is closed here so that the next round finds number
    // 0 free and reports its own result, not err_file_in_use.
    if (rc == 0) CLOSE_FILE(0);
    for (int j = 0; j <= 2; ++j) EXPECT_EQ(file_table[j].state, 'n');
  }
  EXPECT_EQ(open_count, 0);
}

}  // namespace
}  // namespace open_checks
