// The bulk load: a tree built from sorted keys equals, key for key, the
// tree that ADD_KEY builds one key at a time, passes the structural check,
// and takes further additions and deletions; the sorter orders keys the
// index's way with and without runs on disk.

#include "indexes/bulk_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/index_test_support.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "engine/files.h"
#include "tests/support/engine_fixture.h"

namespace {

using index_test::IndexSound;

// One load to try: an index layout, its node size, the number of keys and the sorter's memory. The
// test loop runs its whole course once per entry, so a new case needs only a new row in the table
// below.
struct Shape {
  const char* name;
  IndexSpec layout;
  uint16_t node_size;
  int keys;
  uint32_t budget;  // small budgets force sorted runs on disk
};

// An entry in the sorter is the key plus 4 bytes of position. The 4000 keys of length 10 thus need
// 4000 * 14 = 56000 bytes against a budget of 4096, which forces runs, while 3000 keys of length
// 22 need 78000 bytes and stay within the default of 1048576.
const Shape shapes[] = {
    {"plain unique, one leaf", {8, 0, false}, 512, 20, default_sort_budget},
    {"plain unique, three levels", {8, 0, false}, 128, 3000, default_sort_budget},
    {"duplicates, runs on disk", {10, 0, true}, 256, 4000, 4096},
    {"lead and pad compression", {20, 12, false}, 256, 2500, 8192},
    {"compressed with duplicates", {22, 12, true}, 512, 3000, default_sort_budget},
    {"backward comparison", {6, 1, false}, 128, 1500, 2048},
    {"empty", {8, 0, false}, 512, 0, default_sort_budget},
};

// Keys with shared prefixes and trailing blanks (so that compression has
// work), in a shuffled order, with distinct record positions.
std::vector<std::pair<std::string, RecordPosition>> make_keys(const Shape& shape) {
  std::vector<std::pair<std::string, RecordPosition>> keys;
  // The fixed seed repeats the same order on each run with the same library, so a failure can be
  // reproduced.
  std::mt19937 random(7);
  // With duplicates the last 4 bytes of the key are left for the position that full_key appends.
  const uint16_t text_length = shape.layout.allow_duplicates ? shape.layout.key_length - 4 : shape.layout.key_length;
  for (int i = 0; i < shape.keys; ++i) {
    // With duplicates only 97 texts occur, so 4000 keys share each text about 41 times and differ
    // by position alone. Otherwise the number is i itself and the texts are distinct, as a unique
    // index requires.
    std::string text = "K" + std::to_string(i % (shape.layout.allow_duplicates ? 97 : 1 << 30));
    // 7919 and 100003 have no common factor, so different i give different numbers here. The text
    // is at most 12 + 6 = 18 characters, which just fits a key of 22 less the 4 position bytes, so
    // resize cuts nothing off.
    if (shape.layout.key_type == 12) text = "SAME-PREFIX-" + std::to_string(i * 7919 % 100003);
    text.resize(text_length, ' ');
    keys.emplace_back(text, static_cast<RecordPosition>(1000 + 17 * i));
  }
  std::shuffle(keys.begin(), keys.end(), random);
  return keys;
}

// The whole key as the index stores it (with the position suffix when the
// index takes duplicates).
std::string full_key(const Shape& shape, const std::string& text, RecordPosition position) {
  std::string key = text;
  if (shape.layout.allow_duplicates) {
    uint8_t suffix[4];
    // Most significant byte first, so that comparing the suffix bytes from the first gives the
    // order of the positions as numbers.
    platform::put_be32(suffix, position);
    key.append(reinterpret_cast<const char*>(suffix), 4);
  }
  return key;
}

// Lists the index in its own order by walking from FIRST_KEY through NEXT_KEY until a position of
// 0. The same key buffer goes into each call. Strings take an explicit length because a position
// suffix can contain zero bytes.
std::vector<std::pair<std::string, RecordPosition>> all_keys(int16_t n) {
  std::vector<std::pair<std::string, RecordPosition>> out;
  uint8_t key[max_key_length];
  const uint16_t length = file_table[n].header.key_length;
  for (RecordPosition p = FIRST_KEY(n, key); p != 0; p = NEXT_KEY(n, key))
    out.emplace_back(std::string(reinterpret_cast<const char*>(key), length), p);
  return out;
}

class BulkLoadTest : public test_support::EngineTest {};

// Builds `name` by bulk load of the keys; leaves it open as file number n.
void bulk_build(const Shape& shape, const std::vector<std::pair<std::string, RecordPosition>>& keys,
                const char* name, int16_t n, int* runs) {
  ASSERT_EQ(CREATE_INDEX_FILE(n, name, shape.node_size, 0, 0, 1, &shape.layout), 0);
  // Copied while the file is open: the builder needs the layout and limits after the slot in
  // file_table has been given up.
  FileHeader header = file_table[n].header;
  ASSERT_EQ(CLOSE_FILE(n), 0);

  KeySorter sorter(shape.layout.key_length, shape.layout.key_type, "SORT.RUN", shape.budget);
  for (const auto& [text, position] : keys) {
    const std::string key = full_key(shape, text, position);
    ASSERT_TRUE(sorter.add(reinterpret_cast<const uint8_t*>(key.data()), position)) << sorter.failure();
  }
  // Must come before the first next(), and before runs() is read, since finish() can still write
  // the last run.
  ASSERT_TRUE(sorter.finish()) << sorter.failure();
  *runs = sorter.runs();

  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name, platform::access_read_write);
  ASSERT_GE(handle, 0);
  // The first node goes directly behind the last byte the new file uses, so logical_end 511 would
  // put it at 512.
  IndexFilePlaces places(handle, shape.node_size, static_cast<RecordPosition>(header.logical_end + 1));
  TreeBuilder tree(header, shape.node_size, places);
  uint8_t key[max_key_length];
  RecordPosition position = 0;
  while (sorter.next(key, &position)) ASSERT_EQ(tree.add(key, position), 0);
  // next() returns false both at the end and after a read failure, so only failure() shows that
  // the loop saw all the entries.
  ASSERT_TRUE(sorter.failure().empty()) << sorter.failure();
  ASSERT_EQ(tree.finish(), 0);
  // Places gather neighbouring nodes in a buffer, so the last ones reach the file only here, after
  // finish() has handed them over and before the handle is closed.
  ASSERT_TRUE(places.flush());
  EXPECT_EQ(tree.keys(), keys.size());
  fs.close(handle);

  // The engine writes the header fields the tree gives.
  ASSERT_EQ(OPEN_FILE(n, name, 0), 0);
  // An empty load leaves the root at 0, which is how the engine then meets an index without nodes.
  file_table[n].header.root_node = tree.root();
  file_table[n].header.logical_end = static_cast<int32_t>(places.last_byte());
  file_table[n].header.physical_end = static_cast<int32_t>(places.last_byte());
  ASSERT_EQ(WRITE_HEADERS(&file_table[n]), 0);
  // Closing and opening again makes the tests that follow work from the header as it was written
  // to the file.
  ASSERT_EQ(CLOSE_FILE(n), 0);
  ASSERT_EQ(OPEN_FILE(n, name, 0), 0);
}

TEST_F(BulkLoadTest, EqualsTheTreeBuiltKeyByKeyAndTakesChanges) {
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto keys = make_keys(shape);

    ASSERT_EQ(CREATE_INDEX_FILE(0, "ONE.IDX", shape.node_size, 0, 0, 1, &shape.layout), 0);
    for (const auto& [text, position] : keys) {
      const std::string key = full_key(shape, text, position);
      ASSERT_EQ(ADD_KEY(0, reinterpret_cast<const uint8_t*>(key.data()), position, 0), 0);
    }
    const auto expected = all_keys(0);
    // Guards the reference itself: if the tree built by ADD_KEY had lost keys, agreeing with it
    // would prove nothing.
    ASSERT_EQ(expected.size(), keys.size());

    int runs = 0;
    bulk_build(shape, keys, "BULK.IDX", 2, &runs);
    // This picks the rows with budgets 4096, 8192 and 2048. More than one run is required so that
    // next() really has to merge.
    if (shape.budget < 10000 && shape.keys > 0) {
      EXPECT_GT(runs, 1) << "the small budget should spill runs";
    }
    EXPECT_TRUE(IndexSound(2));
    EXPECT_EQ(all_keys(2), expected);
    // The sorter went out of scope when bulk_build returned, so a remove that succeeds would mean
    // that its file was still there.
    EXPECT_FALSE(platform::fs().remove("SORT.RUN") == 0) << "the run file outlives its sorter";

    // The engine goes on with the loaded tree: every key can be found,
    // added keys land in order, deleted ones go.
    for (size_t i = 0; i < keys.size(); i += 1 + keys.size() / 50) {
      // The step spreads about 50 probes over the keys: 3000 keys give a step of 61 and 50
      // lookups, 20 keys give a step of 1 and are all looked up.
      const std::string key = full_key(shape, keys[i].first, keys[i].second);
      EXPECT_EQ(FIND_EQUAL(2, reinterpret_cast<const uint8_t*>(key.data())), keys[i].second) << i;
    }
    for (int i = 0; i < 300; ++i) {
      // 31 and 1000 have no common factor, so the 300 texts are distinct and a unique index
      // accepts them. Compared from the first byte, they fall behind the loaded K keys but ahead
      // of the SAME-PREFIX ones.
      std::string text = "N" + std::to_string(i * 31 % 1000);
      text.resize(shape.layout.allow_duplicates ? shape.layout.key_length - 4 : shape.layout.key_length, ' ');
      // Loaded positions end at 1000 + 17 * 3999 = 68983, so none of these repeats one.
      const auto position = static_cast<RecordPosition>(900000 + i);
      const std::string key = full_key(shape, text, position);
      // Both trees get the same changes in the same order, which keeps the tree in file 0 valid as
      // the reference for the comparison at the end.
      ASSERT_EQ(ADD_KEY(0, reinterpret_cast<const uint8_t*>(key.data()), position, 0), 0);
      ASSERT_EQ(ADD_KEY(2, reinterpret_cast<const uint8_t*>(key.data()), position, 0), 0);
    }
    for (size_t i = 0; i < keys.size(); i += 2) {
      // The list is shuffled, so taking every second element removes keys scattered over the
      // leaves rather than one stretch of them.
      const std::string key = full_key(shape, keys[i].first, keys[i].second);
      ASSERT_EQ(DELETE_KEY(0, reinterpret_cast<const uint8_t*>(key.data()), keys[i].second), 0);
      ASSERT_EQ(DELETE_KEY(2, reinterpret_cast<const uint8_t*>(key.data()), keys[i].second), 0);
    }
    EXPECT_TRUE(IndexSound(2));
    EXPECT_EQ(all_keys(2), all_keys(0));
    // Both files are closed before they are removed, because the next shape creates them again
    // under the same names.
    ASSERT_EQ(CLOSE_FILE(0), 0);
    ASSERT_EQ(CLOSE_FILE(2), 0);
    platform::fs().remove("ONE.IDX");
    platform::fs().remove("BULK.IDX");
  }
}

// A repeated key and a smaller one both give 2, and a larger key is still accepted afterwards, so
// a refusal does not end the build. Only the return values matter here; the tree is never finished
// or read.
TEST_F(BulkLoadTest, RefusesAKeyThatDoesNotAscend) {
  const Shape& shape = shapes[0];
  ASSERT_EQ(CREATE_INDEX_FILE(0, "ONE.IDX", shape.node_size, 0, 0, 1, &shape.layout), 0);
  FileHeader header = file_table[0].header;
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const platform::Handle handle = platform::fs().open("ONE.IDX", platform::access_read_write);
  IndexFilePlaces places(handle, shape.node_size, static_cast<RecordPosition>(header.logical_end + 1));
  TreeBuilder tree(header, shape.node_size, places);
  EXPECT_EQ(tree.add(index_test::bytes("BBBBBBBB"), 100), 0);
  EXPECT_EQ(tree.add(index_test::bytes("BBBBBBBB"), 200), 2);
  EXPECT_EQ(tree.add(index_test::bytes("AAAAAAAA"), 300), 2);
  EXPECT_EQ(tree.add(index_test::bytes("CCCCCCCC"), 400), 0);
  platform::fs().close(handle);
}

// The header's logical_end is signed: the last node place ends at 2 GiB,
// and a node past it is refused rather than written with an end that reads
// as negative (the places went on to the 4 GiB wrap).
TEST(IndexFilePlacesLimit, NoPlaceEndsPastTwoGiB) {
  const uint16_t node_size = 512;
  IndexFilePlaces places(-1, node_size, largest_file_end + 1 - 2 * node_size);
  EXPECT_EQ(places.take(), largest_file_end + 1 - 2 * node_size);
  EXPECT_EQ(places.take(), largest_file_end + 1 - node_size);
  EXPECT_EQ(places.last_byte(), largest_file_end);
  EXPECT_EQ(places.take(), 0u);
  EXPECT_NE(places.failure().find("past 2 GiB"), std::string::npos) << places.failure();
  EXPECT_EQ(places.last_byte(), largest_file_end);
}

// Sorts filled at once hold the keys of every index until their shared
// budget is full; at no number of keys may that be more than the margin
// above what the largest of them held alone within its own budget, and the
// budget is no larger than a lone sort's.
TEST(SharedSortBudget, SortsFilledAtOnceNeverHoldMoreThanTheMarginAboveALoneSort) {
  const std::vector<std::vector<uint16_t>> cases = {
      {32, 22, 15, 4},  // the user file
      {6, 6},           // the member file
      {8},              // a lone sort
      {10, 10, 10, 10, 10, 10},
      {60, 4},
  };
  for (const auto& lengths : cases) {
    const uint32_t budget = KeySorter::SHARED_BUDGET(lengths.data(), static_cast<int>(lengths.size()));
    SCOPED_TRACE("first key length " + std::to_string(lengths[0]) + ", " + std::to_string(lengths.size()) +
                 " sorts, budget " + std::to_string(budget));
    EXPECT_LE(budget, default_sort_budget);
    EXPECT_GE(budget, shared_sort_margin);
    uint64_t all = 0, largest = 0;
    for (uint16_t length : lengths) {
      all += KeySorter::ENTRY_COST(length);
      largest = std::max<uint64_t>(largest, KeySorter::ENTRY_COST(length));
    }
    for (uint64_t keys = 0; keys <= 200000; keys += 97) {
      const uint64_t together = std::min<uint64_t>(keys * all, budget);
      const uint64_t alone = std::min<uint64_t>(keys * largest, default_sort_budget);
      ASSERT_LE(together, alone + shared_sort_margin) << keys << " keys";
    }
  }
}

}  // namespace
