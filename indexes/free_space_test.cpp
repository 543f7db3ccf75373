// Free-space index: the key's bytes, best fit by capacity then position
// (also when the lookup must go on into later leaves), what the tree
// operations give the record side, and the check of areas against entries.

#include "indexes/free_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/index_test_support.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "records/variable_records.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string key_bytes(const uint8_t* key) { return std::string(reinterpret_cast<const char*>(key), space_key_length); }

TEST(SpaceKeyTest, CapacityThenPositionMostSignificantByteFirst) {
  struct Case {
    uint16_t length;
    uint32_t position;
    const char* bytes;
  } cases[] = {
      {100, 262, "\x00\x64\x00\x00\x01\x06"},
      {100, 0, "\x00\x64\x00\x00\x00\x00"},
      {0x1234, 0x89ABCDEFu, "\x12\x34\x89\xAB\xCD\xEF"},
      {0xFFFF, 0xFFFFFFFFu, "\xFF\xFF\xFF\xFF\xFF\xFF"},
  };
  for (const Case& c : cases) {
    uint8_t key[space_key_length] = {};
    EXPECT_EQ(SPACE_KEY(key, c.length, c.position), 6);
    EXPECT_EQ(key_bytes(key), std::string(c.bytes, 6)) << c.length << ", " << c.position;
  }
}

class FreeSpaceIndexTest : public test_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(CREATE_DATA_FILE(0, "V.DAT", 126, 0, mode_variable | mode_permanent), 0);
  }
  void enter(uint16_t capacity, RecordPosition position) {
    SPACE_KEY(space_work_key, capacity, 0);
    ASSERT_EQ(ADD_KEY(0, space_work_key, position, 0), 0);
  }
  // The best fit for n: the entry's position, its full key in space_found_key.
  RecordPosition best_fit(uint16_t n) {
    SPACE_KEY(space_work_key, n, 0);
    return FIND_GREATER_EQUAL(0, space_work_key, space_found_key);
  }
};

TEST_F(FreeSpaceIndexTest, BestFitIsTheSmallestSufficientCapacity) {
  enter(100, 1000);
  enter(40, 2000);
  enter(60, 3000);
  EXPECT_EQ(best_fit(50), 3000u);
  EXPECT_EQ(key_bytes(space_found_key), std::string("\x00\x3c\x00\x00\x0b\xb8", 6));
  ASSERT_EQ(DELETE_KEY(0, space_found_key, 3000), 0);
  EXPECT_EQ(best_fit(40), 2000u);
  EXPECT_EQ(best_fit(61), 1000u);
  EXPECT_EQ(best_fit(120), 0u);
  EXPECT_EQ(engine_error, 0);
}

TEST_F(FreeSpaceIndexTest, EqualCapacitiesGiveTheLowestPosition) {
  enter(80, 5000);
  enter(80, 1200);
  enter(80, 3000);
  EXPECT_EQ(best_fit(80), 1200u);
  EXPECT_EQ(best_fit(1), 1200u);
}

// What the record side relies on when it takes an area out or puts one in.
TEST_F(FreeSpaceIndexTest, RemovingAnAbsentEntryGives4AndAddingAPresentOneGives2) {
  enter(80, 1200);
  SPACE_KEY(space_work_key, 80, 0);
  EXPECT_EQ(DELETE_KEY(0, space_work_key, 1300), err_key_not_found);
  EXPECT_EQ(ADD_KEY(0, space_work_key, 1200, 0), err_key_exists);
  SPACE_KEY(space_work_key, 81, 0);
  EXPECT_EQ(DELETE_KEY(0, space_work_key, 1200), err_key_not_found);
  EXPECT_EQ(best_fit(80), 1200u);
  EXPECT_EQ(index_test::check_of(0).keys, 1);
}

// Enough entries for several leaves and two levels, in a random order; every
// lookup from 0 past the largest capacity must give the model's best fit.
TEST_F(FreeSpaceIndexTest, BestFitHoldsAcrossLeaves) {
  std::mt19937 random(4511);
  std::set<std::pair<uint16_t, RecordPosition>> model;
  while (model.size() < 300) {
    const auto capacity = static_cast<uint16_t>(random() % 700);
    const RecordPosition position = 262 + 6 * (random() % 50000);
    if (model.emplace(capacity, position).second) enter(capacity, position);
  }
  const auto leaves = index_test::level(0, index_test::check_of(0).levels - 1);
  ASSERT_GE(leaves.size(), 4u);
  ASSERT_TRUE(index_test::IndexSound(0));

  auto expect_all_lookups = [&] {
    for (uint32_t n = 0; n <= 701; ++n) {
      const auto fit = model.lower_bound({static_cast<uint16_t>(n), 0});
      const RecordPosition expected = fit == model.end() ? 0 : fit->second;
      ASSERT_EQ(best_fit(static_cast<uint16_t>(n)), expected) << "lookup for " << n;
      if (expected != 0) {
        ASSERT_EQ(platform::get_be16(space_found_key), fit->first);
      }
    }
  };
  expect_all_lookups();

  // Just above the first leaf's largest capacity: the answer lies in a later leaf.
  const std::string& last = leaves[0].keys.back();
  const uint16_t above = static_cast<uint16_t>(platform::get_be16(index_test::bytes(last)) + 1);
  const RecordPosition found = best_fit(above);
  ASSERT_NE(found, 0u);
  EXPECT_NE(found_leaf, leaves[0].position);

  // Empty the first two leaves: the lookups start further on.
  for (int l = 0; l < 2; ++l) {
    for (const std::string& stored : leaves[l].keys) {
      const uint8_t* key = index_test::bytes(stored);
      ASSERT_EQ(DELETE_KEY(0, key, platform::get_be32(key + 2)), 0);
      model.erase({platform::get_be16(key), platform::get_be32(key + 2)});
    }
  }
  expect_all_lookups();
  EXPECT_TRUE(index_test::IndexSound(0));
}

// The check of areas against entries, on a file made by the record routines:
// records at 262, 368 and 474 (capacity 100 each), the middle one freed.
class FreeSpaceCheckTest : public test_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(CREATE_DATA_FILE(0, "V.DAT", 126, 0, mode_variable | mode_permanent), 0);
    const std::string record(100, 'r');
    for (RecordPosition expected : {262u, 368u, 474u}) {
      ASSERT_EQ(NEW_VARIABLE_RECORD(0, 100), expected);
      ASSERT_EQ(WRITE_VARIABLE_RECORD(0, expected, record.data(), 100), 0);
    }
    ASSERT_EQ(FREE_VARIABLE_SPACE(0, 368), 0);
  }
  FreeSpaceCheck check() {
    FreeSpaceCheck result;
    CHECK_FREE_SPACE(0, &result);
    return result;
  }
  // Closes the file, changes bytes at offset, opens it again.
  void patch(size_t offset, const std::string& bytes) {
    ASSERT_EQ(CLOSE_FILE(0), 0);
    std::string file = test_support::read_file("V.DAT");
    file.replace(offset, bytes.size(), bytes);
    test_support::write_file("V.DAT", file);
    ASSERT_EQ(OPEN_FILE(0, "V.DAT", mode_permanent), 0);
  }
};

TEST_F(FreeSpaceCheckTest, ASoundFileIsCountedAreaByArea) {
  const FreeSpaceCheck result = check();
  EXPECT_EQ(result.broken, 0) << result.detail;
  EXPECT_EQ(result.records, 2);
  EXPECT_EQ(result.free_areas, 1);
  EXPECT_EQ(result.node_areas, 1);
  EXPECT_EQ(result.entries, 1);
  EXPECT_EQ(result.free_bytes, 100u);
}

TEST_F(FreeSpaceCheckTest, EachKindOfDamageIsReportedWithItsInvariant) {
  // Areas: record 262 (header at 256), free 368 (362), record 474 (468),
  // the index's root node 580 (574).
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    int16_t broken;
    RecordPosition area;
  } cases[] = {
      {"a header with no mark", 468, std::string("\xFA\xFB", 2), space_marks, 474},
      {"a record running past logical_end", 470, std::string("\x00\x02", 2), space_extent, 474},
      {"a record using more than its capacity", 260, std::string("\x65\x00", 2), space_extent, 262},
      {"a free area with a used length", 366, std::string("\x01\x00", 2), space_extent, 368},
      {"a node area of another size", 576, std::string("\x00\x02", 2), space_extent, 580},
      {"a free area without an entry", 468, std::string("\xFD\xFD\x64\x00\x00\x00", 6), space_unindexed, 474},
      {"an entry naming a record", 362, std::string("\xFA\xFA\x64\x00\x64\x00", 6), space_stray_entry, 368},
      {"a broken tree", 580 + 12, std::string("\x07", 1), space_index, 580},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = test_support::read_file("V.DAT");
    patch(c.offset, c.bytes);
    const FreeSpaceCheck result = check();
    EXPECT_EQ(result.broken, c.broken) << result.detail;
    EXPECT_EQ(result.area, c.area) << result.detail;
    ASSERT_EQ(CLOSE_FILE(0), 0);
    test_support::write_file("V.DAT", before);
    ASSERT_EQ(OPEN_FILE(0, "V.DAT", mode_permanent), 0);
  }
  EXPECT_EQ(check().broken, 0);
}

// A file of over 100 KiB, its area headers read a span at a time: every
// area is counted, and a mark damaged far into the file (in a later span,
// and in a header that straddles the end of the first span) is found at its
// own area.
TEST_F(FreeSpaceCheckTest, AreasBeyondTheFirstSpanAreCountedAndTheirDamageFound) {
  ASSERT_EQ(CREATE_DATA_FILE(1, "W.DAT", 126, 0, mode_variable | mode_permanent), 0);
  const std::string record(121, 'w');  // areas of 127 bytes: one header straddles 32 KiB past the first
  std::vector<RecordPosition> positions;
  for (int i = 0; i < 1000; ++i) {
    positions.push_back(NEW_VARIABLE_RECORD(1, 121));
    ASSERT_EQ(WRITE_VARIABLE_RECORD(1, positions.back(), record.data(), 121), 0);
  }
  FreeSpaceCheck result;
  ASSERT_EQ(CHECK_FREE_SPACE(1, &result), 0) << result.detail;
  EXPECT_EQ(result.records, 1000);
  ASSERT_EQ(CLOSE_FILE(1), 0);
  const std::string sound = test_support::read_file("W.DAT");
  // The header that begins within the last five bytes of the first span.
  RecordPosition straddling = 0;
  for (RecordPosition p : positions)
    if (p - 6 < 32768 + 256 && p > 32768 + 256) straddling = p;
  ASSERT_NE(straddling, 0u);
  for (RecordPosition damaged : {positions[700], straddling}) {
    SCOPED_TRACE(damaged);
    std::string file = sound;
    file[damaged - 6] = 'x';
    test_support::write_file("W.DAT", file);
    ASSERT_EQ(OPEN_FILE(1, "W.DAT", mode_permanent), 0);
    EXPECT_EQ(CHECK_FREE_SPACE(1, &result), space_marks) << result.detail;
    EXPECT_EQ(result.area, damaged) << result.detail;
    ASSERT_EQ(CLOSE_FILE(1), 0);
  }
}

TEST_F(FreeSpaceCheckTest, AFileWithoutAFreeSpaceIndexIsRefused) {
  ASSERT_EQ(CREATE_DATA_FILE(1, "F.DAT", 20, 0, mode_permanent), 0);
  FreeSpaceCheck result;
  EXPECT_EQ(CHECK_FREE_SPACE(1, &result), space_read_failed);
  EXPECT_EQ(engine_error, err_wrong_kind);
  EXPECT_EQ(CHECK_FREE_SPACE(7, &result), space_read_failed);
  EXPECT_EQ(engine_error, err_not_open);
}

}  // namespace
