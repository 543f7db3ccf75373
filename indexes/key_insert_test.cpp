// Insertion: the first key, split points, the root split, separators, the
// re-compression of a successor, node allocation from the free chain and
// from the end of index and variable-length files, and the error codes.

#include <algorithm>
#include <cstdlib>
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
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using index_test::bytes;
using index_test::key_text;
using index_test::level_keys;
using index_test::ones;
using test_support::FatalError;
using Keys = std::vector<std::vector<std::string>>;

std::string key4(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%03d", i);
  return text;
}

class KeyInsertTest : public test_support::EngineTest {
 protected:
  // 4-byte keys in 46-byte nodes: leaves split at 4 entries, non-leaf nodes at 5.
  void make_index(int keys, int step = 1) {
    const IndexSpec shape{4, 0, false};
    ASSERT_EQ(CREATE_INDEX_FILE(0, "I.IDX", 46, 0, 2, 1, &shape), 0);
    for (int i = 1; i <= keys; ++i) {
      ASSERT_EQ(ADD_KEY(0, bytes(key4(i * step)), static_cast<RecordPosition>(i * step), 0), 0);
    }
  }
  const FileHeader& header() const { return file_table[0].header; }
};

// A split that needs a node place past 2 GiB is refused with 39, the
// file's end where it was.
TEST_F(KeyInsertTest, ANodePastTwoGiBIsRefused) {
  make_index(4);
  file_table[0].header.logical_end = 0x7FFFFFF0;
  file_table[0].header.physical_end = 0x7FFFFFF0;
  int16_t rc = 0;
  for (int i = 5; rc == 0 && i < 50; ++i) rc = ADD_KEY(0, bytes(key4(i)), static_cast<RecordPosition>(i), 0);
  EXPECT_EQ(rc, err_file_full) << "the keys filled the root until it had to split";
  EXPECT_EQ(header().logical_end, 0x7FFFFFF0);
}

TEST_F(KeyInsertTest, TheFirstKeyMakesALeafRootWithAnAllOnesHighKey) {
  make_index(1);
  EXPECT_EQ(header().root_node, 92u);
  EXPECT_EQ(header().logical_end, 92 + 46 - 1);
  const index_test::NodeView root = index_test::view(0, 92);
  EXPECT_TRUE(root.leaf);
  EXPECT_EQ(root.keys, (std::vector<std::string>{key4(1)}));
  EXPECT_EQ(root.high, ones(4));
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string file = test_support::read_file("I.IDX");
  EXPECT_EQ(platform::get_le32(reinterpret_cast<const uint8_t*>(file.data()) + 40), 92u);  // root_node
  EXPECT_EQ(file.substr(92 + 14, 8), std::string("\x01\x00\x00\x00k001", 8));
  EXPECT_EQ(file.substr(92 + 14 + 28, 4), ones(4));  // high key at leaf_byte_limit 28
}

TEST_F(KeyInsertTest, AFullLeafSplitsInHalfAndTheRootGrows) {
  // Duplicates, 8-byte keys in 70-byte nodes: a leaf holds 6 entries (48
  // bytes, exactly its byte limit) and splits at the seventh.
  const IndexSpec shape{8, 0, true};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "D.IDX", 70, 0, 2, 1, &shape), 0);
  ASSERT_EQ(header().leaf_byte_limit, 48);
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key4(i) + "...."), 10, 0), 0);
  const RecordPosition leaf = header().root_node;
  ASSERT_EQ(GET_NODE(&file_table[0], leaf)->bytes_used, 48);
  EXPECT_TRUE(index_test::view(0, leaf).leaf) << "a leaf filled to its byte limit splits";
  ASSERT_EQ(ADD_KEY(0, bytes(key4(7) + "...."), 10, 0), 0);
  const auto root = index_test::view(0, header().root_node);
  ASSERT_FALSE(root.leaf);
  const auto leaves = index_test::level(0, 1);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].keys.size(), 3u);
  EXPECT_EQ(leaves[1].keys.size(), 4u);
  EXPECT_EQ(leaves[0].high, leaves[0].keys.back()) << "the left leaf's high key is its new last key";
  EXPECT_EQ(leaves[1].high, ones(8)) << "the right leaf inherits the old high key";
  EXPECT_EQ(root.keys, (std::vector<std::string>{leaves[0].keys.back(), ones(8)}));
  EXPECT_EQ(root.pointers, (std::vector<RecordPosition>{leaves[0].position, leaves[1].position}));
  EXPECT_EQ(leaves[1].left, leaves[0].position);
  EXPECT_TRUE(index_test::IndexSound(0));
}

TEST_F(KeyInsertTest, AKeyBeyondALeafsEntriesButNotItsHighKeyStaysInThatLeaf) {
  make_index(6, 10);  // leaves [k010 k020] [k030 k040] [k050 k060]
  ASSERT_EQ(DELETE_KEY(0, bytes("k020"), 20), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("k020"), 22, 0), 0);
  EXPECT_EQ(level_keys(0, 1), (Keys{{"k010", "k020"}, {"k030", "k040"}, {"k050", "k060"}}));
}

TEST_F(KeyInsertTest, ASplitInTheMiddleOfTheChainLinksTheNewLeafBothWays) {
  make_index(6, 10);
  ASSERT_EQ(ADD_KEY(0, bytes("k031"), 31, 0), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("k032"), 32, 0), 0);
  EXPECT_EQ(level_keys(0, 1), (Keys{{"k010", "k020"}, {"k030", "k031"}, {"k032", "k040"}, {"k050", "k060"}}));
  const auto leaves = index_test::level(0, 1);
  EXPECT_EQ(leaves[1].high, "k031");
  EXPECT_EQ(leaves[2].high, "k040");
  EXPECT_EQ(leaves[2].left, leaves[1].position);
  EXPECT_EQ(leaves[3].left, leaves[2].position);
  EXPECT_EQ(index_test::view(0, header().root_node).keys,
            (std::vector<std::string>{"k020", "k031", "k040", ones(4)}));
  EXPECT_TRUE(index_test::IndexSound(0));
}

TEST_F(KeyInsertTest, LeadCompressionShortensASuccessorThatNowSharesMore) {
  const IndexSpec shape{8, 4, false};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "L.IDX", 200, 0, 2, 1, &shape), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("aaaaaaaa"), 1, 0), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("abcdzzzz"), 2, 0), 0);
  NodeBuffer* leaf = GET_NODE(&file_table[0], header().root_node);
  EXPECT_EQ(leaf->bytes_used, 13 + 12);  // position, lead, body of 8 and of 7
  ASSERT_EQ(ADD_KEY(0, bytes("abcdaaaa"), 3, 0), 0);
  leaf = GET_NODE(&file_table[0], header().root_node);
  EXPECT_EQ(leaf->bytes_used, 13 + 12 + 9) << "the successor dropped the 3 bytes it now shares";
  EXPECT_EQ(index_test::view(0, header().root_node).keys,
            (std::vector<std::string>{"aaaaaaaa", "abcdaaaa", "abcdzzzz"}));
}

// The successor shared 2 bytes with its old predecessor, but the new key
// keeps its second byte only as a pad count. Keeping the successor's lead
// made a later removal of the new key hand it a wrong byte.
TEST_F(KeyInsertTest, Regression_SuccessorSharingPadBytesOfTheNewKeyIsReexpanded) {
  const IndexSpec shape{12, 12, false};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "P.IDX", 300, 0, 2, 1, &shape), 0);
  const std::string a = key_text(std::string("X \x01", 3), 12);
  const std::string s = key_text("X  a", 12);
  const std::string k = key_text("X", 12);
  ASSERT_EQ(ADD_KEY(0, bytes(a), 1, 0), 0);
  ASSERT_EQ(ADD_KEY(0, bytes(s), 3, 0), 0);
  ASSERT_EQ(ADD_KEY(0, bytes(k), 2, 0), 0);
  EXPECT_EQ(index_test::view(0, header().root_node).keys, (std::vector<std::string>{a, k, s}));
  EXPECT_TRUE(index_test::IndexSound(0));
  ASSERT_EQ(DELETE_KEY(0, bytes(k), 2), 0);
  EXPECT_EQ(index_test::view(0, header().root_node).keys, (std::vector<std::string>{a, s}));
  EXPECT_EQ(FIND_EQUAL(0, bytes(s)), 3u);
  EXPECT_TRUE(index_test::IndexSound(0));
}

// A new root stores its all-0xFF entry with lead count 0. Separators that
// begin with many 0xFF bytes then share more with that entry than it
// stores, by more than a separator's own stored size: the entry is kept as
// stored and moved up.
TEST_F(KeyInsertTest, SeparatorsWithManyLeading0xFFGoBeforeTheAllOnesEntry) {
  struct Case {
    const char* what;
    bool duplicates;
    int ones;  // leading 0xFF bytes of every key
  } cases[] = {{"without duplicates", false, 14}, {"with duplicates", true, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IndexSpec shape{16, 4, c.duplicates};
    const std::string name = std::string(c.duplicates ? "D" : "U") + "FF.IDX";
    ASSERT_EQ(CREATE_INDEX_FILE(0, name.c_str(), 100, 0, 2, 1, &shape), 0);
    auto key = [&c](int i) {
      std::string k = ones(static_cast<size_t>(c.ones)) + std::string(2, '\0');
      platform::put_be16(reinterpret_cast<uint8_t*>(k.data()) + c.ones, static_cast<uint16_t>(i));
      k.resize(16, 'x');
      return k;
    };
    const int count = 60;  // several leaf splits below one root
    for (int i = 1; i <= count; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key(i)), static_cast<RecordPosition>(i), 0), 0) << i;
    ASSERT_FALSE(index_test::view(0, header().root_node).leaf);
    for (int i = 1; i <= count; ++i) {
      // With duplicates the stored key ends in its record position.
      std::string lookup = key(i);
      if (c.duplicates) platform::put_be32(reinterpret_cast<uint8_t*>(lookup.data()) + 12, static_cast<uint32_t>(i));
      EXPECT_EQ(FIND_EQUAL(0, bytes(lookup)), RecordPosition(i)) << i;
    }
    EXPECT_TRUE(index_test::IndexSound(0));
    ASSERT_EQ(CLOSE_FILE(0), 0);
  }
}

// A successor that stores fewer leading bytes than it shares with the key
// before it (as a removal may leave it) keeps its stored form when a key
// that shares even more goes in before it.
TEST_F(KeyInsertTest, ASuccessorStoringLessThanItSharesIsKeptAsStored) {
  const IndexSpec shape{10, 4, false};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "S.IDX", 200, 0, 2, 1, &shape), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("AAAAAAAAA0"), 1, 0), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("AAAAAAAAA9"), 2, 0), 0);
  // Store the second entry with lead count 0 and its whole key.
  NodeBuffer* leaf = GET_NODE(&file_table[0], header().root_node);
  ASSERT_EQ(leaf->bytes_used, 15 + 6);
  uint8_t* second = leaf->entries + 15;
  platform::put_le32(second, 2);
  second[4] = 0;
  std::memcpy(second + 5, "AAAAAAAAA9", 10);
  leaf->bytes_used = 30;
  leaf->cursor_number = 0;
  leaf->cursor_offset = 0;
  leaf->cursor_length = 0;
  ASSERT_EQ(STORE_NODE(leaf, 2), 0);
  ASSERT_EQ(index_test::view(0, header().root_node).keys, (std::vector<std::string>{"AAAAAAAAA0", "AAAAAAAAA9"}));

  ASSERT_EQ(ADD_KEY(0, bytes("AAAAAAAAA5"), 3, 0), 0);
  EXPECT_EQ(index_test::view(0, header().root_node).keys,
            (std::vector<std::string>{"AAAAAAAAA0", "AAAAAAAAA5", "AAAAAAAAA9"}));
  EXPECT_EQ(FIND_EQUAL(0, bytes("AAAAAAAAA9")), 2u);
  EXPECT_TRUE(index_test::IndexSound(0));
}

TEST_F(KeyInsertTest, RefusedInsertionsLeaveTheFileAsItWas) {
  make_index(6);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string before = test_support::read_file("I.IDX");
  struct Case {
    const char* name;
    uint16_t mode;
    const char* key;
    RecordPosition position;
    int16_t code;
  };
  const Case cases[] = {
      {"a key already present", 2, "k003", 77, err_key_exists},
      {"position 0", 2, "k100", 0, err_zero_key_position},
      {"a file opened read-only", 10, "k100", 5, err_read_only},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(OPEN_FILE(0, "I.IDX", c.mode), 0) << c.name;
    EXPECT_EQ(ADD_KEY(0, bytes(c.key), c.position, 0), c.code) << c.name;
    EXPECT_EQ(engine_error, c.code) << c.name;
    ASSERT_EQ(CLOSE_FILE(0), 0);
    EXPECT_EQ(test_support::read_file("I.IDX"), before) << c.name;
  }
  EXPECT_EQ(ADD_KEY(7, bytes("k100"), 5, 0), err_not_open);
}

TEST_F(KeyInsertTest, AFreedNodeIsReusedBeforeTheFileGrows) {
  make_index(8);  // leaves [1 2] [3 4] [5 6] [7 8]
  ASSERT_EQ(DELETE_KEY(0, bytes(key4(3)), 3), 0);
  ASSERT_EQ(DELETE_KEY(0, bytes(key4(4)), 4), 0);
  const RecordPosition freed = header().free_chain;
  ASSERT_NE(freed, 0u);
  const int32_t end = header().logical_end;
  ASSERT_EQ(ADD_KEY(0, bytes("k009"), 9, 0), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("k010"), 10, 0), 0);  // the last leaf splits
  EXPECT_EQ(header().free_chain, 0u);
  EXPECT_EQ(header().logical_end, end);
  EXPECT_EQ(index_test::level(0, 1).back().position, freed);
  EXPECT_TRUE(index_test::IndexSound(0));
}

TEST_F(KeyInsertTest, AFreeChainHeadNotMarkedFreeIsError301) {
  make_index(8);
  ASSERT_EQ(DELETE_KEY(0, bytes(key4(3)), 3), 0);
  ASSERT_EQ(DELETE_KEY(0, bytes(key4(4)), 4), 0);
  const RecordPosition freed = header().free_chain;
  ASSERT_EQ(CLOSE_FILE(0), 0);
  std::string file = test_support::read_file("I.IDX");
  file.replace(freed + 4, 4, std::string(4, '\0'));
  test_support::write_file("I.IDX", file);
  ASSERT_EQ(OPEN_FILE(0, "I.IDX", 2), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("k009"), 9, 0), 0);
  EXPECT_EQ(ADD_KEY(0, bytes("k010"), 10, 0), err_free_node_mark);
  EXPECT_EQ(header().free_chain, freed);
}

TEST_F(KeyInsertTest, NodesOfAVariableFileAreAreasMarkedFBFB) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "V.DAT", 100, 0, mode_variable | mode_permanent), 0);
  ASSERT_EQ(header().node_size, 256);
  uint8_t key[6] = {0, 100, 0, 0, 0, 0};
  int added = 0;
  auto add = [&](RecordPosition position) {
    platform::put_be16(key, static_cast<uint16_t>(100 + added % 7));
    ++added;
    return ADD_KEY(0, key, position, 0);
  };
  ASSERT_EQ(add(1000), 0);
  EXPECT_EQ(header().root_node, 262u);
  EXPECT_EQ(header().logical_end, 517);
  for (RecordPosition p = 1001; p < 1040; ++p) ASSERT_EQ(add(p), 0);  // 40 entries: the leaf splits
  const auto leaves = index_test::level(0, 1);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].position, 262u);
  EXPECT_EQ(leaves[1].position, 524u);
  EXPECT_EQ(header().root_node, 786u);
  EXPECT_EQ(header().logical_end, 256 + 3 * 262 - 1);
  EXPECT_TRUE(index_test::IndexSound(0));
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string file = test_support::read_file("V.DAT");
  for (size_t area : {256u, 518u, 780u}) {
    EXPECT_EQ(file.substr(area, 6), std::string("\xfb\xfb\x00\x01\x00\x01", 6)) << "area at " << area;
  }
}

TEST_F(KeyInsertTest, AVariableFileReusesAFreedNodeInItsArea) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "V.DAT", 100, 0, mode_variable | mode_permanent), 0);
  uint8_t key[6] = {};
  auto key_of = [&](int i) {
    platform::put_be16(key, static_cast<uint16_t>(i));
    return key;
  };
  for (int i = 1; i <= 80; ++i) ASSERT_EQ(ADD_KEY(0, key_of(i), 1000 + i, 0), 0);
  const auto leaves = index_test::level(0, 1);
  ASSERT_GE(leaves.size(), 3u);
  for (const std::string& stored : leaves[0].keys) {
    const RecordPosition position = platform::get_be32(reinterpret_cast<const uint8_t*>(stored.data()) + 2);
    ASSERT_EQ(DELETE_KEY(0, reinterpret_cast<const uint8_t*>(stored.data()), position), 0);
  }
  ASSERT_EQ(header().free_chain, leaves[0].position);
  const int32_t end = header().logical_end;
  for (int i = 81; header().free_chain != 0; ++i) {
    ASSERT_EQ(ADD_KEY(0, key_of(i), 1000 + i, 0), 0);
    ASSERT_LE(i, 200) << "the freed node was never reused";
  }
  EXPECT_EQ(header().logical_end, end) << "the split took the freed node, not new space";
  EXPECT_TRUE(index_test::IndexSound(0));
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string file = test_support::read_file("V.DAT");
  EXPECT_EQ(file.substr(leaves[0].position - 6, 6), std::string("\xfb\xfb\x00\x01\x00\x01", 6));
}

// A damaged upper level ends the descent of an insertion or a deletion.
TEST_F(KeyInsertTest, AnImpossibleDescentIsFatal) {
  struct Case {
    const char* name;
    int damage;  // 0: the root's first child becomes the root; 1: 0; 2: an empty root
    bool deleting;
    int16_t code;
  };
  const Case cases[] = {
      {"a tenth level, adding", 0, false, fatal_tree_depth},
      {"a tenth level, deleting", 0, true, fatal_tree_depth},
      {"a child of 0, adding", 1, false, fatal_add_descent},
      {"a child of 0, deleting", 1, true, fatal_delete_descent},
      {"an empty non-leaf node, adding", 2, false, fatal_add_state},
      {"an empty non-leaf node, deleting", 2, true, fatal_delete_state},
  };
  for (const Case& c : cases) {
    const std::string name = "F" + std::to_string(&c - cases) + ".IDX";
    const IndexSpec shape{4, 0, false};
    ASSERT_EQ(CREATE_INDEX_FILE(0, name.c_str(), 46, 0, 2, 1, &shape), 0);
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key4(i)), static_cast<RecordPosition>(i), 0), 0);
    NodeBuffer* root = GET_NODE(&file_table[0], header().root_node);
    if (c.damage == 2) {
      root->bytes_used = 0;
      ASSERT_EQ(STORE_NODE(root, 0), 0);
    } else {
      platform::put_le32(ENTRY_AT(root, 1) - 4, c.damage == 0 ? root->node_position : 0);
      ASSERT_EQ(STORE_NODE(root, root->entry_count), 0);
    }
    try {
      if (c.deleting) {
        DELETE_KEY(0, bytes(key4(1)), 1);
      } else {
        ADD_KEY(0, bytes("k000"), 9, 0);
      }
      ADD_FAILURE() << c.name << ": no fatal error";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code, c.code) << c.name;
    }
    ASSERT_EQ(CLOSE_FILE(0), 0);
  }
}

}  // namespace

namespace {

// Found by fuzzing: the pad count of the entry passed before the insertion
// point was kept from an earlier search when the new key went before every
// entry of a freshly read node. A search in an index of longer keys could
// leave a count that the shorter index's lead rule turned into a negative
// lead, and the new entry was copied from bytes before the key.
TEST_F(KeyInsertTest, Regression_PadCountOfAnEarlierSearchDoesNotReachAnInsertion) {
  const IndexSpec shapes[] = {{32, 12, false}, {6, 12, false}};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "TWO.IDX", 256, 0, 2, 2, shapes), 0);
  const std::string long_a = key_text("A", 32), long_b = key_text("B", 32);
  ASSERT_EQ(ADD_KEY(0, bytes(long_a), 10, 0), 0);
  ASSERT_EQ(ADD_KEY(0, bytes(long_b), 11, 0), 0);
  ASSERT_EQ(ADD_KEY(1, bytes(key_text("MMMM", 6)), 20, 0), 0);
  // Read the nodes afresh, then pass an entry of 31 pad bytes.
  ASSERT_EQ(CLOSE_FILE(0), 0);
  ASSERT_EQ(OPEN_FILE(0, "TWO.IDX", 2), 0);
  ASSERT_EQ(FIND_EQUAL(0, bytes(long_b)), 11u);

  const std::string first = key_text("AB", 6);
  ASSERT_EQ(ADD_KEY(1, bytes(first), 21, 0), 0);
  uint8_t out[64];
  EXPECT_EQ(FIRST_KEY(1, out), 21u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), first);
  EXPECT_EQ(FIND_EQUAL(1, bytes(key_text("MMMM", 6))), 20u);
  EXPECT_TRUE(index_test::IndexSound(0));
}

}  // namespace

namespace {

// An insertion that splits, failed at each of its writes in turn: found in
// review, a leaf whose split could not be completed stayed in the cache
// holding more than a node may, and the next change stored it damaged.
// Whatever write fails, the undo and a further insertion work, every key
// that was in the index is still found, in order, and no node on disk is
// damaged or reached twice. (A half linked in
// by its left neighbour but not yet by the parent is allowed: the move-right
// rule finds its keys.)
TEST_F(KeyInsertTest, Regression_SplitFailedAtEachWriteLeavesEveryKeyFound) {
  using test_support::CallKind;
  using test_support::FaultFileSystem;
  using test_support::ScopedFileSystem;
  const int old_keys = 16;  // two levels, full leaves
  for (uint32_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    const std::string name = "F" + std::to_string(nth) + ".IDX";
    const IndexSpec shape{4, 0, false};
    ASSERT_EQ(CREATE_INDEX_FILE(0, name.c_str(), 46, 0, 2, 1, &shape), 0);
    // Splits at six sevenths leave full leaves behind.
    for (int i = 1; i <= old_keys; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key4(2 * i)), 2 * i, 1), 0);
    const std::vector<index_test::NodeView> leaves = index_test::level(0, 1);
    const auto full = std::find_if(leaves.begin(), leaves.end(),
                                   [](const index_test::NodeView& leaf) { return leaf.keys.size() == 4; });
    ASSERT_NE(full, leaves.end()) << "no full leaf to split";
    // An odd key between the full leaf's first two keys.
    const int inserted = std::atoi(full->keys[0].c_str() + 1) + 1;
    FaultFileSystem faults;
    int16_t rc;
    {
      ScopedFileSystem scoped(faults);
      faults.fail_call(CallKind::write, nth, platform::dos_write_fault);
      rc = ADD_KEY(0, bytes(key4(inserted)), inserted, 0);
    }
    // What the ISAM layer's undo does next, then a further change.
    const int16_t undone = DELETE_KEY(0, bytes(key4(inserted)), inserted);
    EXPECT_TRUE(undone == 0 || undone == err_key_not_found) << undone;
    EXPECT_EQ(ADD_KEY(0, bytes(key4(inserted)), inserted, 0), 0);
    EXPECT_EQ(FIND_EQUAL(0, bytes(key4(inserted))), RecordPosition(inserted));
    for (int i = 1; i <= old_keys; ++i) EXPECT_EQ(FIND_EQUAL(0, bytes(key4(2 * i))), RecordPosition(2 * i)) << i;
    uint8_t out[4];
    std::vector<std::string> walked;
    for (RecordPosition p = FIRST_KEY(0, out); p != 0; p = NEXT_KEY(0, out))
      walked.emplace_back(reinterpret_cast<char*>(out), 4);
    EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
    EXPECT_GE(walked.size(), size_t(old_keys));
    const IndexCheck check = index_test::check_of(0);
    for (int16_t broken : {check_node_shape, check_key_order, check_separator, check_free_chain,
                           check_reached_twice})
      EXPECT_NE(check.broken, broken) << check.detail;
    if (faults.faults() == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(index_test::IndexSound(0));
      break;
    }
    EXPECT_NE(rc, 0);
    platform::fs().close(file_table[0].os_handle);
    for (int16_t b = 0; b < buffer_count; ++b) {
      node_buffers[b].owner_file = -1;
      node_buffers[b].changed = 'n';
    }
    file_table[0].state = 'n';
    ASSERT_LT(nth, 40u) << "the insertion never ran without a fault";
  }
}

}  // namespace
