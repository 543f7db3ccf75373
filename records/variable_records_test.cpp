// Variable-length records: the bytes of allocation, writing, freeing and
// reuse; cutting off remainders and joining free successors; the read
// checks and refused changes; a copy that walks a file area by area into a
// fresh file as the packers do; a model-based randomized test; and failures
// injected into each write and read of a change.
//
// The randomized test takes ZUVEDEZ_VARREC_OPS (operations per
// configuration, default 2500), ZUVEDEZ_VARREC_BATCH (operations between
// full checks, default 125) and ZUVEDEZ_VARREC_SEED (shifts the fixed
// seeds). A failure names its configuration, seed and step.

#include "records/variable_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "indexes/free_space.h"
#include "indexes/index_check.h"
#include "indexes/key_search.h"
#include "indexes/node_cache.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::read_file;
using test_support::write_file;

std::string bytes6(const char* text) { return std::string(text, 6); }
uint32_t le32_at(const std::string& file, size_t offset) {
  return platform::get_le32(reinterpret_cast<const uint8_t*>(file.data()) + offset);
}

// One area as the file on disk holds it.
struct Area {
  RecordPosition position;
  uint16_t mark;
  uint16_t capacity;
  uint16_t used;
  bool operator==(const Area&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Area& a) {
  return out << "{" << a.position << " " << std::hex << a.mark << std::dec << " " << a.capacity << " " << a.used
             << "}";
}

// The areas of a variable file's image from node_size to the logical_end
// in its header, read independently of the record routines. A header that
// does not fit or carries no mark, or an area that runs past logical_end,
// ends the list with an area of mark 0.
std::vector<Area> areas_of(const std::string& file) {
  std::vector<Area> areas;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  const uint64_t end = static_cast<uint64_t>(le32_at(file, 28)) + 1;
  uint64_t start = platform::get_le16(bytes + 2);
  while (start < end) {
    if (start + 6 > end || start + 6 > file.size()) {
      areas.push_back({static_cast<RecordPosition>(start + 6), 0, 0, 0});
      break;
    }
    Area a{static_cast<RecordPosition>(start + 6), platform::get_le16(bytes + start),
           platform::get_le16(bytes + start + 2), platform::get_le16(bytes + start + 4)};
    if (a.mark != mark_active && a.mark != mark_free && a.mark != mark_node) a.mark = 0;
    areas.push_back(a);
    if (a.mark == 0) break;
    start += 6u + a.capacity;
  }
  if (start != end && (areas.empty() || areas.back().mark != 0)) {
    areas.push_back({static_cast<RecordPosition>(start + 6), 0, 0, 0});
  }
  return areas;
}

// The entries of a file's free-space index, in key order.
struct Entry {
  uint16_t capacity;
  RecordPosition position;
  bool operator==(const Entry&) const = default;
  bool operator<(const Entry& b) const {
    return capacity != b.capacity ? capacity < b.capacity : position < b.position;
  }
};
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "(" << e.capacity << ", " << e.position << ")";
}
std::vector<Entry> entries_of(int16_t number) {
  std::vector<Entry> entries;
  uint8_t key[max_key_length];
  for (RecordPosition p = FIRST_KEY(number, key); p != 0; p = NEXT_KEY(number, key)) {
    entries.push_back({platform::get_be16(key), p});
  }
  return entries;
}

// Forgets the file's node buffers and handle without writing anything, as
// a run that stops at a failure leaves the file.
void abandon(int16_t number) {
  for (int16_t i = 0; i < buffer_count; ++i) {
    if (node_buffers[i].owner_file == number) {
      node_buffers[i].owner_file = -1;
      node_buffers[i].changed = 'n';
    }
  }
  FileControlBlock& block = file_table[number];
  if (block.state == 'y') platform::fs().close(block.os_handle);
  block.state = 'n';
}

FreeSpaceCheck check_of(int16_t number) {
  FreeSpaceCheck result;
  CHECK_FREE_SPACE(number, &result);
  return result;
}

::testing::AssertionResult SpaceSound(int16_t number) {
  const FreeSpaceCheck result = check_of(number);
  if (result.broken == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "invariant " << result.broken << " at " << result.area << ": "
                                       << result.detail;
}

class VariableRecordsTest : public test_support::EngineTest {
 protected:
  void create(uint16_t record_length = 126, int16_t number = 0, const char* name = "V.DAT") {
    ASSERT_EQ(CREATE_DATA_FILE(number, name, record_length, 0, mode_variable | mode_permanent), 0);
  }
  FileHeader& header(int16_t number = 0) { return file_table[number].header; }
  std::string disk(size_t offset, size_t length) { return read_file("V.DAT").substr(offset, length); }
  // A new record holding data; 0 when taking or writing it fails.
  RecordPosition add(const std::string& data, int16_t number = 0) {
    const auto length = static_cast<uint16_t>(data.size());
    const RecordPosition position = NEW_VARIABLE_RECORD(number, length);
    if (position == 0 || WRITE_VARIABLE_RECORD(number, position, data.data(), length) != 0) return 0;
    return position;
  }
  // The record at position, or "<code>" when reading it fails.
  std::string read(RecordPosition position, int16_t number = 0) {
    std::string buffer(65535, '\0');
    if (READ_VARIABLE_RECORD(number, position, buffer.data(), 65535) != 0) {
      std::string code = "<";
      code += std::to_string(engine_error);
      return code += ">";
    }
    return buffer.substr(0, VARIABLE_RECORD_LENGTH(number, position, buffer.data(), 65535));
  }
  // Closes the file, changes bytes at offset, opens it again.
  void patch(size_t offset, const std::string& bytes) {
    ASSERT_EQ(CLOSE_FILE(0), 0);
    std::string file = read_file("V.DAT");
    file.replace(offset, bytes.size(), bytes);
    write_file("V.DAT", file);
    ASSERT_EQ(OPEN_FILE(0, "V.DAT", mode_permanent), 0);
  }
};

TEST_F(VariableRecordsTest, TheFirstAreaOfANewFileFromAllocationToReuse) {
  create();
  ASSERT_EQ(NEW_VARIABLE_RECORD(0, 100), 262u);
  EXPECT_EQ(disk(256, 6), bytes6("\xFA\xFA\x64\x00\x00\x00"));
  EXPECT_EQ(header().logical_end, 361);
  EXPECT_EQ(le32_at(read_file("V.DAT"), 28), 361u) << "the header on disk";
  EXPECT_EQ(header().serial_number, 1u);
  EXPECT_EQ(last_serial, 1u);

  const std::string record(100, 'm');
  ASSERT_EQ(WRITE_VARIABLE_RECORD(0, 262, record.data(), 100), 0);
  EXPECT_EQ(disk(256, 6), bytes6("\xFA\xFA\x64\x00\x64\x00"));
  EXPECT_EQ(disk(262, 100), record);
  EXPECT_EQ(read(262), record);

  ASSERT_EQ(FREE_VARIABLE_SPACE(0, 262), 0);
  EXPECT_EQ(disk(256, 6), bytes6("\xFD\xFD\x64\x00\x00\x00"));
  // The index's first node is the area after the record (header at 362,
  // node at 368); its one entry starts 14 bytes into the node.
  EXPECT_EQ(header().root_node, 368u);
  EXPECT_EQ(disk(362, 6), bytes6("\xFB\xFB\x00\x01\x00\x01"));
  EXPECT_EQ(disk(382, 6), bytes6("\x00\x64\x00\x00\x01\x06"));
  EXPECT_EQ(entries_of(0), (std::vector<Entry>{{100, 262}}));

  ASSERT_EQ(NEW_VARIABLE_RECORD(0, 80), 262u);
  EXPECT_EQ(disk(256, 6), bytes6("\xFD\xFD\x64\x00\x00\x00")) << "a reused area keeps its free header";
  EXPECT_EQ(entries_of(0), std::vector<Entry>{});
  EXPECT_EQ(header().serial_number, 2u);
  EXPECT_EQ(header().logical_end, 361 + 262) << "no new space";
  const std::string shorter(80, 's');
  ASSERT_EQ(WRITE_VARIABLE_RECORD(0, 262, shorter.data(), 80), 0);
  EXPECT_EQ(disk(256, 6), bytes6("\xFA\xFA\x64\x00\x50\x00")) << "a rest of 20 is not cut off";
  EXPECT_EQ(read(262), shorter);
  EXPECT_TRUE(SpaceSound(0));
}

TEST_F(VariableRecordsTest, AFreeAreaOf500TakenFor100IsCutAtPositionPlus106) {
  create(126);
  ASSERT_EQ(add(std::string(500, 'a')), 262u);
  ASSERT_EQ(add(std::string(50, 'b')), 768u);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, 262), 0);
  ASSERT_EQ(NEW_VARIABLE_RECORD(0, 100), 262u);
  const std::string record(100, 'c');
  ASSERT_EQ(WRITE_VARIABLE_RECORD(0, 262, record.data(), 100), 0);
  EXPECT_EQ(disk(256, 6), bytes6("\xFA\xFA\x64\x00\x64\x00"));
  EXPECT_EQ(disk(362, 6), bytes6("\xFD\xFD\x8A\x01\x00\x00")) << "394 bytes free at 368";
  EXPECT_EQ(entries_of(0), (std::vector<Entry>{{394, 368}}));
  EXPECT_EQ(read(262), record);
  EXPECT_EQ(read(768), std::string(50, 'b'));
  EXPECT_TRUE(SpaceSound(0));
}

// A remainder is cut off when it exceeds both 64 and record_length + 6.
TEST_F(VariableRecordsTest, ARemainderIsCutOnlyPastBothLimits) {
  struct Case {
    uint16_t record_length;
    uint16_t capacity;
    uint16_t length;
    bool cut;
  } cases[] = {
      {10, 200, 136, false},   // rest 64
      {10, 200, 135, true},    // rest 65
      {126, 300, 168, false},  // rest 132 = 126 + 6
      {126, 300, 167, true},   // rest 133
      {10, 200, 0, true},      // an empty record keeps a data part of 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "record_length " << c.record_length << ": " << c.length << " into "
                                    << c.capacity);
    create(c.record_length);
    ASSERT_EQ(NEW_VARIABLE_RECORD(0, c.capacity), 262u);
    const std::string record(c.length, 'x');
    ASSERT_EQ(WRITE_VARIABLE_RECORD(0, 262, record.data(), c.length), 0);
    const std::vector<Area> areas = areas_of(read_file("V.DAT"));
    if (c.cut) {
      const auto rest = static_cast<uint16_t>(c.capacity - c.length - 6);
      ASSERT_EQ(areas.size(), 3u) << "the record, the remainder, the index's node";
      EXPECT_EQ(areas[0], (Area{262, mark_active, c.length, c.length}));
      EXPECT_EQ(areas[1], (Area{262u + c.length + 6u, mark_free, rest, 0}));
      EXPECT_EQ(entries_of(0), (std::vector<Entry>{{rest, 262u + c.length + 6u}}));
    } else {
      ASSERT_EQ(areas.size(), 1u);
      EXPECT_EQ(areas[0], (Area{262, mark_active, c.capacity, c.length}));
    }
    EXPECT_TRUE(SpaceSound(0));
    ASSERT_EQ(CLOSE_FILE(0), 0);
    ASSERT_EQ(platform::fs().remove("V.DAT"), 0);
  }
}

// Regression: a transfer of length 0 moves record_length bytes, so an empty
// record written through it overwrote the bytes after its area.
TEST_F(VariableRecordsTest, AnEmptyRecordWritesNoData) {
  create(126);
  ASSERT_EQ(add(std::string(100, 'a')), 262u);
  ASSERT_EQ(add(std::string(100, 'b')), 368u);
  ASSERT_EQ(WRITE_VARIABLE_RECORD(0, 262, "", 0), 0);
  EXPECT_EQ(disk(256, 6), bytes6("\xFA\xFA\x64\x00\x00\x00"));
  EXPECT_EQ(disk(262, 112), std::string(100, 'a') + bytes6("\xFA\xFA\x64\x00\x64\x00") + "bbbbbb");
  EXPECT_EQ(read(262), "<154>");
}

TEST_F(VariableRecordsTest, FreeingJoinsAFreeSuccessorAndNothingBefore) {
  create(126);
  const RecordPosition a = add(std::string(100, 'a'));
  const RecordPosition b = add(std::string(200, 'b'));
  const RecordPosition c = add(std::string(150, 'c'));
  ASSERT_EQ(b, a + 106);
  ASSERT_EQ(c, b + 206);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, b), 0);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, a), 0);
  EXPECT_EQ(disk(a - 6, 6), bytes6("\xFD\xFD\x32\x01\x00\x00")) << "100 + 200 + 6 = 306";
  EXPECT_EQ(entries_of(0), (std::vector<Entry>{{306, a}}));

  ASSERT_EQ(FREE_VARIABLE_SPACE(0, c), 0);
  EXPECT_EQ(entries_of(0), (std::vector<Entry>{{150, c}, {306, a}})) << "the free area before c stays apart";
  EXPECT_TRUE(SpaceSound(0));
}

TEST_F(VariableRecordsTest, SuccessorsThatAreNotJoined) {
  create(126);
  const RecordPosition a = add(std::string(100, 'a'));
  const RecordPosition b = add(std::string(100, 'b'));
  const RecordPosition c = add(std::string(100, 'c'));
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, b), 0);
  const RecordPosition node = header().root_node;
  ASSERT_EQ(node, c + 106) << "the index's first node follows c";

  // A record after the freed area.
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, c), 0);
  EXPECT_EQ(entries_of(0), (std::vector<Entry>{{100, b}, {100, c}})) << "an index node after c";

  // An area taken for a record not yet written keeps its free mark but no
  // entry: it belongs to the caller holding its position. (Taking its entry
  // out would fail and refuse the free; joining it would hand its space
  // out twice.)
  ASSERT_EQ(NEW_VARIABLE_RECORD(0, 100), b);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, a), 0);
  EXPECT_EQ(entries_of(0), (std::vector<Entry>{{100, a}, {100, c}}));
  const std::string record(100, 'B');
  ASSERT_EQ(WRITE_VARIABLE_RECORD(0, b, record.data(), 100), 0);
  EXPECT_EQ(read(b), record);
  EXPECT_TRUE(SpaceSound(0));
}

TEST_F(VariableRecordsTest, AJoinLargerThan65535BytesIsNotMade) {
  create(126);
  const RecordPosition a = add(std::string(40000, 'a'));
  const RecordPosition b = add(std::string(25529, 'b'));  // 40000 + 25529 + 6 = 65535
  const RecordPosition c = add(std::string(40000, 'c'));
  const RecordPosition d = add(std::string(25530, 'd'));
  ASSERT_NE(d, 0u);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, b), 0);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, a), 0);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, d), 0);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, c), 0);
  EXPECT_EQ(entries_of(0), (std::vector<Entry>{{25530, d}, {40000, c}, {65535, a}}));
  EXPECT_EQ(NEW_VARIABLE_RECORD(0, 65535), a) << "the largest free area serves the largest request";
  const std::string record(65535, 'z');
  ASSERT_EQ(WRITE_VARIABLE_RECORD(0, a, record.data(), 65535), 0);
  EXPECT_EQ(read(a), record);
  EXPECT_TRUE(SpaceSound(0));
}

TEST_F(VariableRecordsTest, ReadChecks) {
  create(126);
  ASSERT_EQ(add(std::string(300, 'r')), 262u);
  const RecordPosition freed = add(std::string(100, 'f'));
  const RecordPosition unwritten = NEW_VARIABLE_RECORD(0, 100);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, freed), 0);
  const RecordPosition node = header().root_node;
  ASSERT_EQ(node, unwritten + 106);
  ASSERT_EQ(CREATE_DATA_FILE(1, "F.DAT", 300, 0, mode_permanent), 0);
  ASSERT_NE(NEW_FIXED_RECORD(1), 0u);

  struct Case {
    const char* what;
    int16_t file;
    RecordPosition position;
    uint16_t buffer_size;
    bool buffer;
    int16_t code;
  } cases[] = {
      {"the whole record", 0, 262, 300, true, 0},
      {"a record longer than the buffer", 0, 262, 299, true, err_buffer_too_small},
      {"a freed area", 0, freed, 300, true, err_not_active},
      {"an index node", 0, node, 300, true, err_not_active},
      {"an area never written", 0, unwritten, 300, true, err_empty_record},
      {"position 0", 0, 0, 300, true, err_zero_position},
      {"no buffer", 0, 262, 300, false, err_no_buffer},
      {"a fixed file", 1, 300, 300, true, err_wrong_kind},
  };
  std::string buffer(300, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* target = c.buffer ? buffer.data() : nullptr;
    EXPECT_EQ(VARIABLE_RECORD_LENGTH(c.file, c.position, target, c.buffer_size), c.code == 0 ? 300 : 0);
    EXPECT_EQ(engine_error, c.code);
    EXPECT_EQ(READ_VARIABLE_RECORD(c.file, c.position, target, c.buffer_size), c.code);
    // A walk that has read the area header gets the same answer from it.
    AreaHeader area{};
    if (c.position != 0 && c.file == 0) {
      ASSERT_EQ(READ_AREA_HEADER(&file_table[0], c.position, &area), 0);
    }
    EXPECT_EQ(READ_AREA_RECORD(c.file, c.position, area, target, c.buffer_size), c.code);
  }
  EXPECT_EQ(buffer, std::string(300, 'r'));
}

// Area headers that a damaged file may hold are refused before their
// lengths are used.
TEST_F(VariableRecordsTest, DamagedAreaHeadersAreRefused) {
  create(126);
  ASSERT_EQ(add(std::string(100, 'a')), 262u);
  ASSERT_EQ(add(std::string(100, 'b')), 368u);
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    int16_t code;
  } cases[] = {
      {"no mark", 362, std::string("\xFA\xFC", 2), err_bad_mark},
      {"a capacity past logical_end", 364, std::string("\x65\x00", 2), err_past_end},
      {"a length past the capacity", 366, std::string("\x65\x00", 2), err_record_too_big},
  };
  const std::string sound = read_file("V.DAT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    patch(c.offset, c.bytes);
    std::string buffer(200, '\0');
    EXPECT_EQ(READ_VARIABLE_RECORD(0, 368, buffer.data(), 200), c.code);
    AreaHeader area{};
    ASSERT_EQ(READ_AREA_HEADER(&file_table[0], 368, &area), 0);
    EXPECT_EQ(READ_AREA_RECORD(0, 368, area, buffer.data(), 200), c.code);
    if (c.code != err_record_too_big) {
      EXPECT_EQ(WRITE_VARIABLE_RECORD(0, 368, buffer.data(), 10), c.code);
      EXPECT_EQ(FREE_VARIABLE_SPACE(0, 368), c.code);
    }
    ASSERT_EQ(CLOSE_FILE(0), 0);
    write_file("V.DAT", sound);
    ASSERT_EQ(OPEN_FILE(0, "V.DAT", mode_permanent), 0);
  }
}

// Changes that are refused leave the file as it was.
TEST_F(VariableRecordsTest, RefusedChangesLeaveTheFileAlone) {
  create(126);
  const RecordPosition a = add(std::string(100, 'a'));
  const RecordPosition b = add(std::string(100, 'b'));
  const RecordPosition c = add(std::string(100, 'c'));
  add(std::string(100, 'd'));
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, b), 0);
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, a), 0);  // a: 206 bytes free, then c
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, c), 0);  // c: free, after a
  const RecordPosition node = header().root_node;
  ASSERT_EQ(CREATE_DATA_FILE(1, "F.DAT", 300, 0, mode_permanent), 0);
  const RecordPosition slot = NEW_FIXED_RECORD(1);
  const std::string record(300, 'x');

  struct Case {
    const char* what;
    std::function<int16_t()> change;
    int16_t code;
  } cases[] = {
      {"a record of 65530 bytes", [] { return NEW_VARIABLE_RECORD(0, 65530) == 0 ? engine_error : int16_t{-1}; },
       err_record_too_long},
      {"a record longer than its area",
       [&] {
         const RecordPosition p = NEW_VARIABLE_RECORD(0, 100);
         return WRITE_VARIABLE_RECORD(0, p, record.data(), 300);
       },
       err_record_too_big},
      {"writing at 0", [&] { return WRITE_VARIABLE_RECORD(0, 0, record.data(), 10); }, err_zero_area_position},
      {"freeing at 0", [] { return FREE_VARIABLE_SPACE(0, 0); }, err_zero_area_position},
      {"writing with no buffer", [&] { return WRITE_VARIABLE_RECORD(0, a, nullptr, 10); }, err_no_buffer},
      {"writing over an index node", [&] { return WRITE_VARIABLE_RECORD(0, node, record.data(), 10); },
       err_not_active},
      {"freeing an index node", [&] { return FREE_VARIABLE_SPACE(0, node); }, err_not_active},
      {"freeing a free area again", [&] { return FREE_VARIABLE_SPACE(0, c); }, err_key_exists},
      // Joining c would leave a second entry for a: (206, a) and (312, a).
      {"freeing again a free area whose successor is free", [&] { return FREE_VARIABLE_SPACE(0, a); },
       err_key_exists},
      {"a fixed file: new", [] { return NEW_VARIABLE_RECORD(1, 10) == 0 ? engine_error : int16_t{-1}; },
       err_wrong_kind},
      {"a fixed file: write", [&] { return WRITE_VARIABLE_RECORD(1, slot, record.data(), 10); }, err_wrong_kind},
      {"a fixed file: free", [&] { return FREE_VARIABLE_SPACE(1, slot); }, err_wrong_kind},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string before = read_file("V.DAT");
    const std::vector<Entry> entries = entries_of(0);
    const FileHeader saved = header();
    EXPECT_EQ(k.change(), k.code);
    EXPECT_EQ(engine_error, k.code);
    if (k.code == err_record_too_big) {
      // The area taken for the record is held by the caller; give it back.
      ASSERT_EQ(FREE_VARIABLE_SPACE(0, entries.front().position), 0);
      EXPECT_EQ(entries_of(0), entries);
      continue;
    }
    EXPECT_EQ(read_file("V.DAT"), before);
    EXPECT_EQ(entries_of(0), entries);
    EXPECT_EQ(header().logical_end, saved.logical_end);
  }
  EXPECT_TRUE(SpaceSound(0));

  ASSERT_EQ(CLOSE_FILE(0), 0);
  ASSERT_EQ(OPEN_FILE(0, "V.DAT", mode_permanent | mode_read_only), 0);
  EXPECT_EQ(NEW_VARIABLE_RECORD(0, 10), 0u);
  EXPECT_EQ(engine_error, err_read_only);
  EXPECT_EQ(WRITE_VARIABLE_RECORD(0, 262, record.data(), 10), err_read_only);
  EXPECT_EQ(FREE_VARIABLE_SPACE(0, 262), err_read_only);
  EXPECT_EQ(read(262), "<158>") << "reading stays allowed";
  EXPECT_EQ(read(c + 106), std::string(100, 'd'));
}

// A file whose end is near 2 GiB: new space that would pass it is refused
// with 39 and the ends stay, so a header written later does not carry an
// end that reads as negative.
TEST_F(VariableRecordsTest, GrowthPastTwoGiBIsRefused) {
  create();
  header().logical_end = 0x7FFFFFF0;
  header().physical_end = 0x7FFFFFF0;
  bool write_failed = false;
  const std::string data(100, 'x');
  EXPECT_EQ(NEW_VARIABLE_RECORD(0, 100), 0u);
  EXPECT_EQ(engine_error, err_file_full);
  EXPECT_EQ(ADD_VARIABLE_RECORD(0, data.data(), 100, &write_failed), 0u);
  EXPECT_EQ(engine_error, err_file_full);
  EXPECT_FALSE(write_failed);
  EXPECT_EQ(header().logical_end, 0x7FFFFFF0);
  EXPECT_EQ(header().physical_end, 0x7FFFFFF0);
}

TEST_F(VariableRecordsTest, TheLargestRecordFillsOneArea) {
  create(126);
  ASSERT_EQ(NEW_VARIABLE_RECORD(0, 65529), 262u);
  EXPECT_EQ(disk(256, 6), bytes6("\xFA\xFA\xF9\xFF\x00\x00"));
  EXPECT_EQ(header().logical_end, 255 + 65535);
  EXPECT_EQ(NEW_VARIABLE_RECORD(0, 65530), 0u);
  EXPECT_EQ(engine_error, err_record_too_long);
  EXPECT_EQ(last_serial, 0u);
}

TEST_F(VariableRecordsTest, AWrappedSerialNumberTakesNoSpace) {
  create(126);
  const RecordPosition a = add(std::string(100, 'a'));
  add(std::string(100, 'b'));
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, a), 0);
  const int32_t end = header().logical_end;

  header().serial_number = 0xFFFFFFFFu;
  EXPECT_EQ(NEW_VARIABLE_RECORD(0, 200), 0u) << "new space";
  EXPECT_EQ(engine_error, err_serial_overflow);
  EXPECT_EQ(last_serial, 0u);
  EXPECT_EQ(header().logical_end, end);

  header().serial_number = 0xFFFFFFFFu;
  EXPECT_EQ(NEW_VARIABLE_RECORD(0, 100), 0u) << "reuse";
  EXPECT_EQ(engine_error, err_serial_overflow);
  EXPECT_EQ(last_serial, 0u);
  EXPECT_EQ(entries_of(0), (std::vector<Entry>{{100, a}})) << "the area stays in the index";
  EXPECT_EQ(le32_at(read_file("V.DAT"), 36), 0u) << "the wrapped serial number is written";
  EXPECT_TRUE(SpaceSound(0));
}

TEST_F(VariableRecordsTest, AnEntryForAnAreaThatIsNotFreeGives147) {
  create(126);
  const RecordPosition a = add(std::string(100, 'a'));
  add(std::string(100, 'b'));
  ASSERT_EQ(FREE_VARIABLE_SPACE(0, a), 0);
  struct Case {
    const char* what;
    std::string header;
  } cases[] = {
      {"a record", bytes6("\xFA\xFA\x64\x00\x64\x00")},
      {"free space of another capacity", bytes6("\xFD\xFD\x63\x00\x00\x00")},
  };
  const std::string sound = read_file("V.DAT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    patch(a - 6, c.header);
    const uint32_t serial = header().serial_number;
    EXPECT_EQ(NEW_VARIABLE_RECORD(0, 50), 0u);
    EXPECT_EQ(engine_error, err_space_not_free);
    EXPECT_EQ(header().serial_number, serial + 1) << "the serial number is counted";
    EXPECT_EQ(last_serial, serial + 1);
    EXPECT_EQ(le32_at(read_file("V.DAT"), 36), serial + 1) << "and written";
    EXPECT_EQ(entries_of(0), (std::vector<Entry>{{100, a}}));
    ASSERT_EQ(CLOSE_FILE(0), 0);
    write_file("V.DAT", sound);
    ASSERT_EQ(OPEN_FILE(0, "V.DAT", mode_permanent), 0);
  }
}

// The message and file-base packers walk the old file area by area from
// node_size + 6 and copy each record into new space of a fresh file.
// ADD_VARIABLE_RECORD leaves the bytes of NEW_VARIABLE_RECORD followed by
// WRITE_VARIABLE_RECORD: the same changes made both ways, on files grown in
// steps of 4096 bytes, give the same files, whether a record goes to new
// space, reuses a free area whole or has a remainder cut off.
TEST_F(VariableRecordsTest, AddingARecordLeavesTheBytesOfTakingAndWritingIt) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "TWO.DAT", 126, 4096, mode_variable | mode_permanent), 0);
  ASSERT_EQ(CREATE_DATA_FILE(1, "ONE.DAT", 126, 4096, mode_variable | mode_permanent), 0);
  std::mt19937 random(5);
  std::vector<RecordPosition> positions;
  auto both = [&](const std::string& data) {
    const auto length = static_cast<uint16_t>(data.size());
    const RecordPosition taken = add(data, 0);
    const uint32_t serial = last_serial;
    bool write_failed = true;
    const RecordPosition added = ADD_VARIABLE_RECORD(1, data.data(), length, &write_failed);
    EXPECT_EQ(added, taken);
    EXPECT_FALSE(write_failed);
    EXPECT_EQ(last_serial, serial);
    positions.push_back(added);
  };
  for (int i = 0; i < 60; ++i) both(std::string(1 + random() % 900, static_cast<char>('a' + i % 26)));
  for (size_t i = 0; i < positions.size(); i += 4) {
    ASSERT_EQ(FREE_VARIABLE_SPACE(0, positions[i]), 0);
    ASSERT_EQ(FREE_VARIABLE_SPACE(1, positions[i]), 0);
  }
  const size_t before_reuse = positions.size();
  for (int i = 0; i < 40; ++i) both(std::string(1 + random() % 400, 'n'));
  std::set<RecordPosition> reused;
  for (size_t i = before_reuse; i < positions.size(); ++i) {
    if (positions[i] < positions[before_reuse - 1]) reused.insert(positions[i]);
  }
  EXPECT_GT(reused.size(), 3u) << "freed areas were taken again";
  EXPECT_TRUE(SpaceSound(1));
  ASSERT_EQ(CLOSE_FILE(0), 0);
  ASSERT_EQ(CLOSE_FILE(1), 0);
  const std::string taken_and_written = read_file("TWO.DAT");
  EXPECT_GT(taken_and_written.size(), 8192u) << "the files grew in more than one step";
  EXPECT_TRUE(read_file("ONE.DAT") == taken_and_written);
}

// A failed transfer of ADD_VARIABLE_RECORD in new space gives no position,
// counts none of the new bytes in the header, and tells whether the record
// or the file header failed; the next record takes the same space.
TEST_F(VariableRecordsTest, AFailedAddTellsWhichStepFailedAndTakesNoSpace) {
  struct Case {
    const char* what;
    uint32_t nth_write;
    bool write_failed;
  } cases[] = {
      {"the area", 1, true},
      {"the file header", 2, false},
  };
  const std::string data(200, 'd');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    create(126);
    ASSERT_EQ(add(std::string(100, 'k')), 262u);
    const FileHeader before = header();
    test_support::FaultFileSystem faults;
    bool write_failed = !c.write_failed;
    {
      test_support::ScopedFileSystem scoped(faults);
      faults.fail_call(test_support::CallKind::write, c.nth_write, platform::dos_write_fault);
      EXPECT_EQ(ADD_VARIABLE_RECORD(0, data.data(), 200, &write_failed), 0u);
    }
    EXPECT_EQ(faults.faults(), 1u);
    EXPECT_EQ(write_failed, c.write_failed);
    EXPECT_NE(engine_error, 0);
    EXPECT_EQ(last_serial, 0u);
    EXPECT_EQ(header().logical_end, before.logical_end);
    EXPECT_EQ(le32_at(read_file("V.DAT"), 28), static_cast<uint32_t>(before.logical_end)) << "the header on disk";
    EXPECT_EQ(ADD_VARIABLE_RECORD(0, data.data(), 200, &write_failed), 368u);
    EXPECT_EQ(read(368), data);
    EXPECT_TRUE(SpaceSound(0));
    ASSERT_EQ(CLOSE_FILE(0), 0);
    platform::fs().remove("V.DAT");
  }
}

// Records gathered and added together (ADD_VARIABLE_RECORDS) leave the
// bytes that ADD_VARIABLE_RECORD of each in turn leaves: in a fresh file
// whatever its extension (grown with fill, grown without, an extension
// below an area's length), and in a file whose index holds free areas,
// which some of the records take.
TEST_F(VariableRecordsTest, RecordsAddedTogetherLeaveTheBytesOfAddingEachInTurn) {
  struct Case {
    uint16_t extension;
    bool free_areas;
  } cases[] = {{4096, false}, {0, false}, {30, false}, {700, false}, {4096, true}};
  auto gathered = std::make_unique<NewRecords>();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "extension " << c.extension << (c.free_areas ? " with free areas" : ""));
    std::string files[2];
    for (int together = 0; together < 2; ++together) {
      ASSERT_EQ(CREATE_DATA_FILE(0, "V.DAT", 126, c.extension, mode_variable | mode_permanent), 0);
      bool write_failed = true;
      if (c.free_areas) {
        std::vector<RecordPosition> first;
        for (int i = 0; i < 30; ++i) {
          const std::string data(40 + 30 * i, 'f');
          first.push_back(ADD_VARIABLE_RECORD(0, data.data(), static_cast<uint16_t>(data.size()), &write_failed));
          ASSERT_NE(first.back(), 0u);
        }
        for (size_t i = 0; i < first.size(); i += 3) ASSERT_EQ(FREE_VARIABLE_SPACE(0, first[i]), 0);
      }
      std::mt19937 random(7);
      uint16_t added = 0;
      for (int i = 0; i < 300; ++i) {
        const std::string data(1 + random() % 900, static_cast<char>('a' + i % 26));
        const auto length = static_cast<uint16_t>(data.size());
        if (together == 0) {
          ASSERT_NE(ADD_VARIABLE_RECORD(0, data.data(), length, &write_failed), 0u);
          continue;
        }
        if (GATHER_RECORD(gathered.get(), data.data(), length)) continue;
        const uint16_t count = gathered->count;
        ASSERT_EQ(ADD_VARIABLE_RECORDS(0, gathered.get(), &added, &write_failed), 0);
        EXPECT_EQ(added, count);
        ASSERT_TRUE(GATHER_RECORD(gathered.get(), data.data(), length));
      }
      if (together == 1) {
        ASSERT_EQ(ADD_VARIABLE_RECORDS(0, gathered.get(), &added, &write_failed), 0);
      }
      EXPECT_FALSE(write_failed);
      EXPECT_TRUE(SpaceSound(0));
      files[together] = "serial " + std::to_string(last_serial) + "/";
      ASSERT_EQ(CLOSE_FILE(0), 0);
      files[together] += read_file("V.DAT");
      platform::fs().remove("V.DAT");
    }
    EXPECT_GT(files[0].size(), 100000u);
    EXPECT_TRUE(files[1] == files[0]) << files[0].substr(0, files[0].find('/')) << " against "
                                      << files[1].substr(0, files[1].find('/'));
  }
}

// A failed transfer of ADD_VARIABLE_RECORDS in new space counts none of its
// records (the header as it was, in memory and on disk) and tells whether
// the areas' write failed, else the fill past them or the header; the same
// records added again leave the file of a run without the failure.
TEST_F(VariableRecordsTest, AFailedAddOfGatheredRecordsCountsNoneOfThem) {
  struct Case {
    const char* what;
    uint32_t nth_write;
    bool write_failed;
  } cases[] = {{"the areas", 1, true}, {"the fill past them", 2, false}, {"the header", 3, false}};
  auto gathered = std::make_unique<NewRecords>();
  auto gather = [&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(GATHER_RECORD(gathered.get(), std::string(100 + i, 'g').data(), 100 + i));
  };
  uint16_t added = 0;
  bool write_failed = true;
  ASSERT_EQ(CREATE_DATA_FILE(0, "V.DAT", 126, 4096, mode_variable | mode_permanent), 0);
  gather();
  ASSERT_EQ(ADD_VARIABLE_RECORDS(0, gathered.get(), &added, &write_failed), 0);
  EXPECT_EQ(added, 5);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string clean = read_file("V.DAT");
  platform::fs().remove("V.DAT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(CREATE_DATA_FILE(0, "V.DAT", 126, 4096, mode_variable | mode_permanent), 0);
    const FileHeader before = header();
    gather();
    test_support::FaultFileSystem faults;
    {
      test_support::ScopedFileSystem scoped(faults);
      faults.fail_call(test_support::CallKind::write, c.nth_write, platform::dos_write_fault);
      write_failed = !c.write_failed;
      EXPECT_NE(ADD_VARIABLE_RECORDS(0, gathered.get(), &added, &write_failed), 0);
    }
    EXPECT_EQ(faults.faults(), 1u);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(write_failed, c.write_failed);
    EXPECT_EQ(gathered->count, 0) << "the run is emptied";
    EXPECT_EQ(last_serial, 0u);
    EXPECT_EQ(header().logical_end, before.logical_end);
    EXPECT_EQ(header().physical_end, before.physical_end);
    EXPECT_EQ(header().serial_number, before.serial_number);
    EXPECT_EQ(le32_at(read_file("V.DAT"), 28), static_cast<uint32_t>(before.logical_end)) << "the header on disk";
    gather();
    ASSERT_EQ(ADD_VARIABLE_RECORDS(0, gathered.get(), &added, &write_failed), 0);
    ASSERT_EQ(CLOSE_FILE(0), 0);
    EXPECT_TRUE(read_file("V.DAT") == clean);
    platform::fs().remove("V.DAT");
  }
}

TEST_F(VariableRecordsTest, AWalkAreaByAreaCopiesEveryRecordIntoAFreshFile) {
  create(126);
  std::mt19937 random(77);
  std::vector<RecordPosition> positions;
  for (int i = 0; i < 120; ++i) {
    positions.push_back(add(std::string(1 + random() % 700, static_cast<char>('A' + i % 26))));
    ASSERT_NE(positions.back(), 0u);
  }
  for (int i = 0; i < 120; i += 3) ASSERT_EQ(FREE_VARIABLE_SPACE(0, positions[i]), 0);
  for (int i = 1; i < 120; i += 9) {
    const std::string shorter(5, 's');
    ASSERT_EQ(WRITE_VARIABLE_RECORD(0, positions[i], shorter.data(), 5), 0);
  }
  for (int i = 0; i < 30; ++i) ASSERT_NE(add(std::string(1 + random() % 300, 'n')), 0u);
  ASSERT_TRUE(SpaceSound(0));
  const FreeSpaceCheck before = check_of(0);
  ASSERT_GT(before.free_areas, 10);
  ASSERT_GT(before.node_areas, 1);

  std::vector<std::string> expected;
  for (const Area& a : areas_of(read_file("V.DAT"))) {
    if (a.mark == mark_active) expected.push_back(read(a.position));
  }

  create(126, 1, "T.DAT");
  FileControlBlock* old = &file_table[0];
  std::string buffer(126, '\0');
  RecordPosition p = old->header.node_size + 6u;
  int copied = 0;
  while (CHECK_POSITION(old, p) == 0) {
    AreaHeader area;
    if (READ_AREA_HEADER(old, p, &area) != 0) break;
    if (area.mark == mark_active) {
      if (area.used > buffer.size()) buffer.resize(area.used);
      ASSERT_EQ(READ_VARIABLE_RECORD(0, p, buffer.data(), static_cast<uint16_t>(buffer.size())), 0);
      const RecordPosition q = NEW_VARIABLE_RECORD(1, area.used);
      ASSERT_NE(q, 0u);
      ASSERT_EQ(WRITE_VARIABLE_RECORD(1, q, buffer.data(), area.used), 0);
      RELEASE_RECORD(1, 0, q);
      ++copied;
    }
    p += area.capacity + 6u;
  }
  EXPECT_EQ(copied, static_cast<int>(expected.size()));

  // The new file: the records one after another, nothing else.
  const FreeSpaceCheck after = check_of(1);
  EXPECT_EQ(after.broken, 0) << after.detail;
  EXPECT_EQ(after.records, copied);
  EXPECT_EQ(after.free_areas + after.node_areas, 0);
  EXPECT_EQ(header(1).root_node, 0u);
  ASSERT_EQ(CLOSE_FILE(1), 0);
  RecordPosition next = 262;
  size_t i = 0;
  ASSERT_EQ(OPEN_FILE(1, "T.DAT", mode_permanent), 0);
  for (const Area& a : areas_of(read_file("T.DAT"))) {
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(a, (Area{next, mark_active, static_cast<uint16_t>(expected[i].size()),
                       static_cast<uint16_t>(expected[i].size())}));
    EXPECT_EQ(read(a.position, 1), expected[i]);
    next += a.capacity + 6u;
    ++i;
  }
  EXPECT_EQ(i, expected.size());
  EXPECT_EQ(header(1).logical_end, static_cast<int32_t>(next - 6 - 1));
}

// ---- model-based randomized test ----

int64_t env_number(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

struct ModelConfig {
  const char* name;
  int16_t sectors;         // 8: 256-byte nodes, 1: 128-byte nodes
  uint16_t record_length;  // the cut-off threshold is record_length + 6
  uint16_t extension;      // growth ahead of need
  uint32_t seed;
};

void PrintTo(const ModelConfig& c, std::ostream* out) { *out << c.name; }

class VariableModelTest : public test_support::EngineTest, public ::testing::WithParamInterface<ModelConfig> {
 protected:
  struct Live {
    uint16_t capacity;
    std::string data;
    bool held;    // taken by NEW_VARIABLE_RECORD, not written yet
    bool reused;  // held and still marked free
  };

  void SetUp() override {
    EngineTest::SetUp();
    config_ = GetParam();
    if (config_.sectors != 8) {
      ASSERT_EQ(STOP_ENGINE(), 0);
      ASSERT_EQ(START_ENGINE(15, 64, config_.sectors), 0);
    }
    ASSERT_EQ(CREATE_DATA_FILE(0, "MODEL.DAT", config_.record_length, config_.extension,
                               mode_variable | mode_permanent),
              0);
  }

  FileHeader& header() { return file_table[0].header; }

  std::string content(std::mt19937& random, size_t length) {
    std::string data(length, '\0');
    const char base = static_cast<char>(random());
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(base + i * 7 + (i >> 5));
    return data;
  }
  uint16_t length_for(std::mt19937& random) {
    const uint32_t r = random() % 100;
    if (r < 4) return static_cast<uint16_t>(random() % 3);
    if (r < 70) return static_cast<uint16_t>(1 + random() % 200);
    if (r < 96) return static_cast<uint16_t>(200 + random() % 1800);
    return static_cast<uint16_t>(2000 + random() % 7000);
  }

  // The area at position with that capacity becomes free, joined with a
  // free successor while the join fits 16 bits.
  void release(RecordPosition position, uint32_t capacity) {
    const auto next = free_.find(position + capacity + 6);
    if (next != free_.end() && capacity + next->second + 6 <= 65535u) {
      capacity += next->second + 6u;
      free_.erase(next);
    }
    free_[position] = static_cast<uint16_t>(capacity);
  }
  std::set<Entry> model_entries() const {
    std::set<Entry> entries;
    for (const auto& [position, capacity] : free_) entries.insert({capacity, position});
    return entries;
  }

  // NEW_VARIABLE_RECORD against the model: best fit, else new space. The
  // position goes to taken_.
  void take(uint16_t length, const std::string& where) {
    const std::set<Entry> entries = model_entries();
    const auto fit = entries.lower_bound({length, 0});
    const uint32_t serial = header().serial_number;
    const int32_t end = header().logical_end;
    const RecordPosition position = NEW_VARIABLE_RECORD(0, length);
    taken_ = position;
    ASSERT_EQ(engine_error, 0) << where;
    ASSERT_EQ(header().serial_number, serial + 1) << where;
    ASSERT_EQ(last_serial, serial + 1) << where;
    if (fit != entries.end()) {
      ASSERT_EQ(position, fit->position) << where << ": best fit for " << length;
      free_.erase(fit->position);
      live_[position] = {fit->capacity, "", true, true};
    } else {
      ASSERT_EQ(position, static_cast<RecordPosition>(end) + 7) << where << ": new space for " << length;
      ASSERT_EQ(header().logical_end, end + 6 + length) << where;
      live_[position] = {length, "", true, false};
    }
  }
  // WRITE_VARIABLE_RECORD of data at position against the model.
  void put(RecordPosition position, const std::string& data, const std::string& where) {
    Live& record = live_.at(position);
    const auto length = static_cast<uint16_t>(data.size());
    if (length > record.capacity) {
      ASSERT_EQ(WRITE_VARIABLE_RECORD(0, position, data.data(), length), err_record_too_big) << where;
      return;
    }
    ASSERT_EQ(WRITE_VARIABLE_RECORD(0, position, data.data(), length), 0) << where << ": write " << length;
    const int rest = record.capacity - length;
    if (rest > config_.record_length + 6 && rest > 64) {
      release(position + length + 6, static_cast<uint32_t>(rest - 6));
      record.capacity = length;
    }
    record.data = data;
    record.held = record.reused = false;
  }

  // Every area of the file on disk against the model, every record read,
  // the index's entries against the free areas, and the check.
  void compare(const std::string& where) {
    std::map<RecordPosition, Live> records = live_;
    std::map<RecordPosition, uint16_t> free = free_;
    const std::string file = read_file("MODEL.DAT");
    ASSERT_EQ(static_cast<int32_t>(le32_at(file, 28)), header().logical_end) << where;
    int nodes = 0;
    for (const Area& a : areas_of(file)) {
      if (a.mark == mark_node) {
        ASSERT_EQ(a.capacity, header().node_size) << where << " " << a;
        ++nodes;
      } else if (a.mark == mark_active) {
        const auto it = records.find(a.position);
        ASSERT_NE(it, records.end()) << where << ": a record the model does not hold " << a;
        ASSERT_EQ(a.capacity, it->second.capacity) << where << " " << a;
        ASSERT_EQ(a.used, it->second.data.size()) << where << " " << a;
        ASSERT_EQ(file.substr(a.position, a.used), it->second.data) << where << " " << a;
        records.erase(it);
      } else if (a.mark == mark_free) {
        const auto it = free.find(a.position);
        ASSERT_NE(it, free.end()) << where << ": free space the model does not hold " << a;
        ASSERT_EQ(a.capacity, it->second) << where << " " << a;
        ASSERT_EQ(a.used, 0) << where << " " << a;
        free.erase(it);
      } else {
        FAIL() << where << ": the areas end in " << a << ", logical_end " << header().logical_end;
      }
    }
    ASSERT_TRUE(records.empty()) << where << ": " << records.size() << " records missing, first at "
                                 << records.begin()->first;
    ASSERT_TRUE(free.empty()) << where << ": " << free.size() << " free areas missing, first at "
                              << free.begin()->first;
    ASSERT_GT(nodes, 0) << where;

    const std::vector<Entry> entries = entries_of(0);
    const std::set<Entry> expected = model_entries();
    ASSERT_EQ(std::set<Entry>(entries.begin(), entries.end()), expected) << where;
    ASSERT_EQ(entries.size(), expected.size()) << where;
    const FreeSpaceCheck check = check_of(0);
    ASSERT_EQ(check.broken, 0) << where << ": invariant " << check.broken << " at " << check.area << ": "
                               << check.detail;
    ASSERT_EQ(check.records, static_cast<int32_t>(live_.size())) << where;
    ASSERT_EQ(check.node_areas, nodes) << where;

    std::string buffer(65535, '\0');
    for (const auto& [position, record] : live_) {
      ASSERT_EQ(READ_VARIABLE_RECORD(0, position, buffer.data(), 65535), record.data.empty() ? err_empty_record : 0)
          << where << " read " << position;
      ASSERT_EQ(buffer.substr(0, record.data.size()), record.data) << where << " read " << position;
    }
  }

  ModelConfig config_;
  RecordPosition taken_ = 0;
  std::map<RecordPosition, Live> live_;
  std::map<RecordPosition, uint16_t> free_;
};

TEST_P(VariableModelTest, RandomChangesAgreeWithAModelOfRecordsAndFreeAreas) {
  const int64_t operations = env_number("ZUVEDEZ_VARREC_OPS", 2500);
  const int64_t batch = env_number("ZUVEDEZ_VARREC_BATCH", 125);
  const uint32_t seed = config_.seed + static_cast<uint32_t>(env_number("ZUVEDEZ_VARREC_SEED", 0));
  std::mt19937 random(seed);
  int cuts = 0, joins = 0, reuses = 0, refusals = 0, double_frees = 0;
  size_t max_free = 0;
  int16_t max_levels = 0;
  size_t target = 250;

  auto pick = [&](auto& map) {
    auto it = map.begin();
    std::advance(it, random() % map.size());
    return it;
  };

  for (int64_t step = 1; step <= operations; ++step) {
    const std::string where = std::string(config_.name) + " seed " + std::to_string(seed) + " step " +
                              std::to_string(step);
    if (step % 500 == 0) target = 50 + random() % 400;
    const uint32_t r = random() % 100;
    const bool grow = live_.size() < target;
    if (live_.empty() || (grow ? r < 55 : r < 25)) {
      const uint16_t length = length_for(random);
      const size_t free_before = free_.size();
      take(length, where);
      if (HasFatalFailure()) return;
      if (free_.size() < free_before) ++reuses;
      if (random() % 12 != 0) {
        const size_t before = free_.size();
        put(taken_, content(random, length), where);
        if (free_.size() > before) ++cuts;
      }
    } else if (r < 62) {
      // Rewrite a record in place, shorter, longer or too long.
      auto it = pick(live_);
      const uint16_t length = random() % 3 == 0 ? length_for(random)
                                                : static_cast<uint16_t>(random() % (it->second.capacity + 1));
      if (length > it->second.capacity) ++refusals;
      const size_t before = free_.size();
      put(it->first, content(random, length), where);
      if (free_.size() > before) ++cuts;
    } else if (r < 95) {
      auto it = pick(live_);
      const size_t before = free_.size();
      ASSERT_EQ(FREE_VARIABLE_SPACE(0, it->first), 0) << where << ": free " << it->first;
      release(it->first, it->second.capacity);
      if (free_.size() == before) ++joins;
      live_.erase(it);
    } else if (!free_.empty()) {
      auto it = pick(free_);
      ASSERT_EQ(FREE_VARIABLE_SPACE(0, it->first), err_key_exists) << where << ": free again " << it->first;
      ++double_frees;
    }
    if (HasFatalFailure()) return;
    max_free = std::max(max_free, free_.size());

    if (step % batch == 0 || step == operations) {
      // Areas still held are written first: the check wants none outstanding.
      for (auto& [position, record] : live_) {
        if (record.held) put(position, content(random, random() % (record.capacity + 1)), where + " held");
      }
      compare(where);
      if (HasFatalFailure()) return;
      ASSERT_EQ(CLOSE_FILE(0), 0) << where;
      ASSERT_EQ(OPEN_FILE(0, "MODEL.DAT", mode_permanent), 0) << where;
      compare(where + " after reopening");
      if (HasFatalFailure()) return;
      IndexCheck tree;
      CHECK_INDEX(0, &tree);
      max_levels = std::max(max_levels, tree.levels);
    }
  }
  // The run must have met what it is there to test.
  EXPECT_GT(cuts, 20);
  EXPECT_GT(joins, 20);
  EXPECT_GT(reuses, 50);
  EXPECT_GT(refusals, 5);
  EXPECT_GT(double_frees, 5);
  EXPECT_GE(max_levels, 2) << "the free-space index never grew past one leaf (" << max_free << " free areas)";
}

INSTANTIATE_TEST_SUITE_P(Configurations, VariableModelTest,
                         ::testing::Values(ModelConfig{"nodes256_rl126", 8, 126, 0, 9001},
                                           ModelConfig{"nodes128_rl20_grown", 1, 20, 4096, 9002},
                                           ModelConfig{"nodes256_rl5_grown", 8, 5, 1024, 9003}),
                         [](const ::testing::TestParamInfo<ModelConfig>& info) { return info.param.name; });


// ---- failures injected into the writes and reads of a change ----

// One change on a prepared file: the records it must not touch, the area
// that its caller holds when it fails (taken, not yet written: free mark, no
// entry), and whether it splits a node of the index.
struct FaultScenario {
  const char* name;
  std::function<void()> prepare;
  std::function<int16_t()> change;
  bool splits_index;
};

class VariableFaultTest : public VariableRecordsTest {
 protected:
  // The file as the disk holds it right after the failure, as a run that
  // stops there leaves it: a copy, opened under another number.
  FreeSpaceCheck check_disk() {
    write_file("AT.DAT", read_file("V.DAT"));
    EXPECT_EQ(OPEN_FILE(2, "AT.DAT", mode_permanent), 0);
    const FreeSpaceCheck result = check_of(2);
    EXPECT_EQ(CLOSE_FILE(2), 0);
    platform::fs().remove("AT.DAT");
    return result;
  }
  // The file as the engine sees it, as a run that goes on will write it:
  // the nodes of the cache and the header in memory written out first.
  FreeSpaceCheck check_memory() {
    for (int16_t i = 0; i < buffer_count; ++i) {
      if (node_buffers[i].owner_file == 0 && node_buffers[i].changed == 'y') {
        EXPECT_EQ(WRITE_NODE(&node_buffers[i]), 0);
      }
    }
    EXPECT_EQ(WRITE_HEADERS(&file_table[0]), 0);
    return check_of(0);
  }
  // A record kept by the prepared file, to be found unchanged.
  RecordPosition keep(const std::string& data) {
    const RecordPosition position = add(data);
    untouched_.emplace_back(position, data);
    return position;
  }

  // Runs the change with its kth call of kind failing, k = 1, 2, ..., on a
  // freshly prepared file each time, until a run meets no fault.
  void run(const FaultScenario& s, test_support::CallKind kind, const char* what) {
    for (uint32_t k = 1;; ++k) {
      SCOPED_TRACE(testing::Message() << s.name << ", " << what << " " << k << " fails");
      abandon(0);
      platform::fs().remove("V.DAT");
      untouched_.clear();
      held_ = 0;
      create(126);
      s.prepare();
      if (HasFatalFailure()) return;
      // Failing reads need nodes that are not in the cache.
      for (int16_t i = 0; kind == test_support::CallKind::read && i < buffer_count; ++i) {
        if (node_buffers[i].owner_file == 0) node_buffers[i].owner_file = -1;
      }
      test_support::FaultFileSystem faults;
      int16_t rc;
      {
        test_support::ScopedFileSystem scoped(faults);
        faults.fail_call(kind, k, kind == test_support::CallKind::read ? platform::dos_read_fault
                                                                       : platform::dos_write_fault);
        rc = s.change();
      }
      const FreeSpaceCheck disk = check_disk();
      const FreeSpaceCheck memory = check_memory();
      const bool held = held_ != 0 && memory.broken == space_unindexed && memory.area == held_;
      if (faults.faults() == 0) {
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(memory.broken == 0 || held) << memory.detail;
        if (kind == test_support::CallKind::write) {
          EXPECT_GT(k, 1u) << "the change wrote nothing";
        }
        return;
      }
      if (rc == 0) {
        // Only a successor that cannot be read fails without an error: it
        // is not joined, and nothing is lost.
        EXPECT_EQ(kind, test_support::CallKind::read);
        EXPECT_EQ(disk.broken, 0) << disk.detail;
        EXPECT_EQ(memory.broken, 0) << memory.detail;
      }
      if (s.splits_index) {
        // A split that fails part way is the index's to repair; the areas
        // on disk stay walkable.
        EXPECT_TRUE(disk.broken == 0 || disk.broken == space_index) << disk.detail;
        continue;
      }
      // What the engine goes on with: sound, but for the area its caller holds.
      EXPECT_TRUE(memory.broken == 0 || held) << memory.detail;
      // What the disk holds: at worst free space without an entry, when the
      // last node write failed and only the cache holds the entry.
      EXPECT_TRUE(disk.broken == 0 || disk.broken == space_unindexed) << disk.detail;
      for (const auto& [position, data] : untouched_) EXPECT_EQ(read(position), data) << position;
    }
  }

  std::vector<std::pair<RecordPosition, std::string>> untouched_;
  RecordPosition held_ = 0;
  RecordPosition a_ = 0, b_ = 0;
  std::vector<RecordPosition> freed_;
};

TEST_F(VariableFaultTest, AFailedTransferLeavesAtWorstFreeSpaceWithoutAnEntry) {
  const std::string r100(100, 'r'), r500(500, 'R');
  const FaultScenario scenarios[] = {
      {"new space",
       [&] {
         keep(r100);
         keep(r100);
       },
       [] { return NEW_VARIABLE_RECORD(0, 300) == 0 ? engine_error : int16_t{0}; }, false},
      {"reuse",
       [&] {
         keep(r100);
         a_ = add(r100);
         keep(r100);
         ASSERT_EQ(FREE_VARIABLE_SPACE(0, a_), 0);
       },
       [&] {
         if (NEW_VARIABLE_RECORD(0, 100) != a_) return engine_error;
         held_ = a_;
         return int16_t{0};
       },
       false},
      {"writing a taken area with a cut",
       [&] {
         a_ = add(r500);
         keep(r100);
         ASSERT_EQ(FREE_VARIABLE_SPACE(0, a_), 0);
         ASSERT_EQ(NEW_VARIABLE_RECORD(0, 100), a_);
         held_ = a_;
       },
       [&] { return WRITE_VARIABLE_RECORD(0, a_, r100.data(), 100); }, false},
      {"rewriting with a cut that joins a free successor",
       [&] {
         a_ = add(r500);
         b_ = add(r100);
         keep(r100);
         ASSERT_EQ(FREE_VARIABLE_SPACE(0, b_), 0);
       },
       [&] { return WRITE_VARIABLE_RECORD(0, a_, r100.data(), 100); }, false},
      {"freeing with a free successor",
       [&] {
         a_ = add(r100);
         b_ = add(r100);
         keep(r100);
         ASSERT_EQ(FREE_VARIABLE_SPACE(0, b_), 0);
       },
       [&] { return FREE_VARIABLE_SPACE(0, a_); }, false},
      {"adding in new space",
       [&] {
         keep(r100);
         keep(r100);
       },
       [&] {
         bool write_failed;
         return ADD_VARIABLE_RECORD(0, r500.data(), 500, &write_failed) == 0 ? engine_error : int16_t{0};
       },
       false},
      {"adding into a freed area with a cut",
       [&] {
         a_ = add(r500);
         keep(r100);
         ASSERT_EQ(FREE_VARIABLE_SPACE(0, a_), 0);
         // A failure after the area left the index leaves it free without
         // an entry, its space lost until the next pack.
         held_ = a_;
       },
       [&] {
         bool write_failed;
         return ADD_VARIABLE_RECORD(0, r100.data(), 100, &write_failed) == a_ ? int16_t{0} : engine_error;
       },
       false},
      {"freeing into a full leaf",
       [&] {
         freed_.clear();
         for (int i = 0; i < 40; ++i) {
           freed_.push_back(add(r100));
           keep(r100);
         }
         for (int i = 0; i < 39; ++i) ASSERT_EQ(FREE_VARIABLE_SPACE(0, freed_[i]), 0);
         IndexCheck tree;
         ASSERT_EQ(CHECK_INDEX(0, &tree), 0);
         ASSERT_EQ(tree.levels, 1) << "the leaf is full but not split";
       },
       [&] { return FREE_VARIABLE_SPACE(0, freed_[39]); }, true},
  };
  for (const FaultScenario& s : scenarios) {
    run(s, test_support::CallKind::write, "write");
    run(s, test_support::CallKind::read, "read");
  }
}

}  // namespace
