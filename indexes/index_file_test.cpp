// Index files made by CREATE_INDEX_FILE: their layout and limits, that
// OPEN_FILE takes them, that their members are independent indexes sharing
// one file, and the shapes that are refused.

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/index_test_support.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using index_test::bytes;

// Decodes a header straight from the bytes on disk, not from the engine's file table. There is no
// bounds check, so a whole header must follow the offset; the layout test asserts the file size
// before it calls this.
FileHeader header_at(const std::string& file, size_t offset) {
  FileHeader h;
  DECODE_HEADER(reinterpret_cast<const uint8_t*>(file.data()) + offset, &h);
  return h;
}

using IndexFileTest = test_support::EngineTest;

TEST_F(IndexFileTest, LimitsFollowTheHeaderFormulas) {
  struct Case {
    uint16_t node_size;
    IndexSpec shape;
    uint16_t node_byte_limit;
    int16_t node_max;
    int16_t leaf_max;
    uint16_t leaf_byte_limit;
  };
  // In the first row, 256 - 14 leaves 242 bytes for entries. A non-leaf entry takes 6 key bytes
  // and a 4-byte pointer, so 24 fit. A leaf entry with duplicates carries its position inside the
  // key, so 40 entries of 6 bytes fit, and the leaf limit is 40 * 6 - 6 = 234. Each of the two
  // compression bits adds one count byte to k'.
  const Case cases[] = {
      {256, {6, 0, true}, 242, 24, 40, 234},    // the free-space index of a variable file
      {512, {30, 0, false}, 498, 14, 14, 446},  // 14 * 34 - 30
      {512, {30, 12, false}, 498, 13, 13, 436}, // k' 32: 13 * 36 - 32
      {1024, {64, 4, true}, 1010, 14, 15, 910}, // k' 65
      {46, {4, 0, false}, 32, 4, 4, 28},
  };
  for (const Case& c : cases) {
    // Zeroed for each row, so that a limit left over from the row before cannot satisfy a check.
    FileHeader h{};
    ASSERT_EQ(INDEX_LIMITS(c.node_size, c.shape, &h), 0);
    EXPECT_EQ(h.node_byte_limit, c.node_byte_limit) << c.node_size << "/" << c.shape.key_length;
    EXPECT_EQ(h.node_max_entries, c.node_max) << c.node_size << "/" << c.shape.key_length;
    EXPECT_EQ(h.leaf_max_entries, c.leaf_max) << c.node_size << "/" << c.shape.key_length;
    EXPECT_EQ(h.leaf_byte_limit, c.leaf_byte_limit) << c.node_size << "/" << c.shape.key_length;
  }
}

TEST_F(IndexFileTest, AFileOfThreeIndexesHasItsHeadersAndFirstNodeInPlace) {
  const IndexSpec shapes[3] = {{30, 12, false}, {8, 0, true}, {4, 1, false}};
  // The first member takes the given number and the others the numbers after it, here 3, 4 and 5.
  ASSERT_EQ(CREATE_INDEX_FILE(3, "THREE.IDX", 128, 1024, 2 | 1 | 8 | 16, 3, shapes), 0);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(file_table[3 + j].state, 'y');
    EXPECT_EQ(file_table[3 + j].file_number, 3 + j);
  }
  ASSERT_EQ(CLOSE_FILE(3), 0);
  const std::string file = test_support::read_file("THREE.IDX");
  ASSERT_EQ(file.size(), 256u);  // headers at 0, 64 and 128, nodes from 256
  for (int j = 0; j < 3; ++j) {
    const FileHeader h = header_at(file, 64 * j);
    EXPECT_EQ(h.signature, 97);
    EXPECT_EQ(h.file_kind, kind_index);
    EXPECT_EQ(h.node_size, 128);
    EXPECT_EQ(h.extension_size, 1024);
    // Of the mode bits 2, 1, 8 and 16 passed at creation, the stored header keeps 2 and 16.
    EXPECT_EQ(h.open_mode, 2 | 16);
    // Both ends are offsets of the last byte, hence 255 for a file of 256 bytes. No key has been
    // added, so there is no node and the root is 0.
    EXPECT_EQ(h.logical_end, 255);
    EXPECT_EQ(h.physical_end, 255);
    EXPECT_EQ(h.root_node, 0u);
    EXPECT_EQ(h.free_chain, 0u);
    EXPECT_EQ(h.member_number, j);
    EXPECT_EQ(h.key_length, shapes[j].key_length);
    EXPECT_EQ(h.key_type, shapes[j].key_type);
    EXPECT_EQ(h.allow_duplicates, shapes[j].allow_duplicates ? 1 : 0);
  }
  // Counts the members after the first, so three indexes give 2.
  EXPECT_EQ(header_at(file, 0).member_count, 2);
  // The three 64-byte headers end at 192, and the gap up to the first node is filled with zeros.
  EXPECT_EQ(std::string(file.data() + 192, 64), std::string(64, '\0'));
}

TEST_F(IndexFileTest, MembersAreSeparateIndexesInOneFileAfterReopening) {
  const IndexSpec shapes[2] = {{8, 12, false}, {8, 0, true}};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "TWO.IDX", 80, 0, 2, 2, shapes), 0);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  ASSERT_EQ(OPEN_FILE(0, "TWO.IDX", 2), 0);
  EXPECT_EQ(file_table[1].header.member_number, 1);
  for (int i = 0; i < 60; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "m%07d", i);
    // Both members get the same key under different positions, so a lookup that strayed into the
    // other tree would return a number from the wrong range.
    ASSERT_EQ(ADD_KEY(0, bytes(key), static_cast<RecordPosition>(i + 1), 0), 0);
    ASSERT_EQ(ADD_KEY(1, bytes(key), static_cast<RecordPosition>(i + 100), 0), 0);
  }
  // Removes the even keys from member 0. That leaves 30 keys, the first being i = 1 under position
  // 2, while member 1 keeps all 60, starting at position 100.
  for (int i = 0; i < 60; i += 2) {
    char key[16];
    std::snprintf(key, sizeof key, "m%07d", i);
    ASSERT_EQ(DELETE_KEY(0, bytes(key), static_cast<RecordPosition>(i + 1)), 0);
  }
  EXPECT_TRUE(index_test::IndexSound(0));
  ASSERT_EQ(CLOSE_FILE(0), 0);
  ASSERT_EQ(OPEN_FILE(0, "TWO.IDX", 2), 0);
  EXPECT_EQ(index_test::check_of(0).keys, 30);
  EXPECT_EQ(index_test::check_of(1).keys, 60);
  uint8_t out[8];
  EXPECT_EQ(FIRST_KEY(0, out), 2u);
  EXPECT_EQ(FIRST_KEY(1, out), 100u);
  EXPECT_EQ(FIND_EQUAL(0, bytes("m0000002")), 0u);
  EXPECT_TRUE(index_test::IndexSound(1));
}

TEST_F(IndexFileTest, ShapesThatCannotBeOpenedOrSearchedAreRefused) {
  struct Case {
    const char* name;
    int16_t file_number;
    uint16_t node_size;
    int16_t count;
    IndexSpec shape;
    int16_t code;
  };
  // Node size 49 leaves 35 bytes, room for two entries of 8 + 4 and so one short of three. Number
  // 62 with 3 members would need blocks 62 to 64. A 3-byte key cannot contain the 4-byte position.
  const Case cases[] = {
      {"a key longer than 64 bytes", 0, 1024, 1, {65, 0, false}, err_key_too_long},
      {"no room for a position suffix", 0, 256, 1, {3, 0, true}, err_key_too_long},
      {"key type 2", 0, 256, 1, {8, 2, false}, err_bad_key_type},
      {"key type 3", 0, 256, 1, {8, 3, false}, err_bad_key_type},
      {"reverse order with compression", 0, 256, 1, {8, 5, false}, err_bad_key_type},
      {"33 indexes", 0, 256, 33, {8, 0, false}, err_bad_member},
      {"no index", 0, 256, 0, {8, 0, false}, err_bad_member},
      {"a node beyond the node images", 0, 1025, 1, {8, 0, false}, err_node_size},
      {"fewer than 3 entries per non-leaf node", 0, 49, 1, {8, 0, false}, err_node_too_small},
      {"member blocks past the file table", 62, 256, 3, {8, 0, false}, err_bad_file_number},
      {"a negative number", -1, 256, 1, {8, 0, false}, err_bad_file_number},
  };
  for (const Case& c : cases) {
    // Sized for the largest count in the table, so that the row with 33 indexes still passes a
    // shape for each of them.
    IndexSpec shapes[33];
    for (IndexSpec& s : shapes) s = c.shape;
    EXPECT_EQ(CREATE_INDEX_FILE(c.file_number, "R.IDX", c.node_size, 0, 2, c.count, shapes), c.code) << c.name;
    EXPECT_EQ(engine_error, c.code) << c.name;
    // The refusal has to come before the file is made; a leftover R.IDX would also disturb the
    // rows that follow.
    EXPECT_FALSE(test_support::file_exists("R.IDX")) << c.name;
  }
  const IndexSpec shape{8, 0, false};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "R.IDX", 256, 0, 2, 1, &shape), 0);
  EXPECT_EQ(CREATE_INDEX_FILE(0, "S.IDX", 256, 0, 2, 1, &shape), err_file_in_use);
  const IndexSpec two[2] = {shape, shape};
  EXPECT_EQ(CREATE_INDEX_FILE(5, "T.IDX", 256, 0, 2, 2, two), 0);
  // Number 4 itself is free, but the second member would need block 5, which T.IDX holds.
  EXPECT_EQ(CREATE_INDEX_FILE(4, "U.IDX", 256, 0, 2, 2, two), err_file_in_use) << "a member block in use";
  ASSERT_EQ(CLOSE_FILE(0), 0);
  // Number 0 is free again after the close, so it is the name on disk that is refused here.
  EXPECT_EQ(CREATE_INDEX_FILE(0, "R.IDX", 256, 0, 2, 1, &shape), err_file_exists);
  EXPECT_EQ(test_support::read_file("R.IDX").size(), 256u);
}

}  // namespace
