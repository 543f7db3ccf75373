// Deletion: emptied leaves kept or given up, the repair of the levels
// above (parent entry, root collapse, separator replacement), the successor
// of a removed compressed entry, and the error codes.

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/index_test_support.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using index_test::bytes;
using index_test::level_keys;
using index_test::ones;
using Keys = std::vector<std::vector<std::string>>;

// Gives exactly four bytes for 0 to 999. The leading zeros make byte order agree with numeric
// order.
std::string key4(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%03d", i);
  return text;
}

// The node size of 46 leaves 32 bytes: four non-leaf entries of 4 + 4 bytes. The leaf limit is 28,
// so a fourth leaf entry, at 32 bytes, forces the split. Each key is stored under its own number
// as position, which remove relies on.
class KeyDeleteTest : public test_support::EngineTest {
 protected:
  // 4-byte keys k010, k020, ... in 46-byte nodes: leaves hold 3 entries and
  // split into 2 and 2; non-leaf nodes hold 4 and split into 2 and 3.
  void make_index(int keys, uint8_t key_type = 0, uint16_t node_size = 46) {
    const IndexSpec shape{4, key_type, false};
    ASSERT_EQ(CREATE_INDEX_FILE(0, "X.IDX", node_size, 0, 2, 1, &shape), 0);
    for (int i = 1; i <= keys; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key4(10 * i)), static_cast<RecordPosition>(10 * i), 0), 0);
  }
  int16_t remove(int n) { return DELETE_KEY(0, bytes(key4(n)), static_cast<RecordPosition>(n)); }
  const FileHeader& header() const { return file_table[0].header; }
};

TEST_F(KeyDeleteTest, TheRightmostLeafStaysWhenEmptiedAndTakesNewKeys) {
  make_index(6);  // [10 20] [30 40] [50 60]
  const RecordPosition last = index_test::level(0, 1)[2].position;
  ASSERT_EQ(remove(50), 0);
  ASSERT_EQ(remove(60), 0);
  EXPECT_EQ(level_keys(0, 1), (Keys{{"k010", "k020"}, {"k030", "k040"}, {}}));
  // The leaf has no right neighbour to inherit its range, so it is kept empty and nothing reaches
  // the free chain.
  EXPECT_EQ(header().free_chain, 0u);
  ASSERT_EQ(ADD_KEY(0, bytes("k070"), 70, 0), 0);
  EXPECT_EQ(index_test::level(0, 1)[2].position, last);
  EXPECT_EQ(level_keys(0, 1)[2], (std::vector<std::string>{"k070"}));
  EXPECT_TRUE(index_test::IndexSound(0));
}

TEST_F(KeyDeleteTest, AnEmptiedMiddleLeafIsGivenUpAndItsRangePassesRight) {
  make_index(6);
  const auto before = index_test::level(0, 1);
  ASSERT_EQ(remove(30), 0);
  ASSERT_EQ(remove(40), 0);
  const auto after = index_test::level(0, 1);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(header().free_chain, before[1].position);
  EXPECT_EQ(after[0].right, before[2].position);
  EXPECT_EQ(after[1].left, before[0].position);
  // The entry k040 left the root, so the keys above k020 now lead to the leaf that holds k050.
  // That is why k035 finds 50 and is then added to that leaf.
  EXPECT_EQ(index_test::view(0, header().root_node).keys, (std::vector<std::string>{"k020", ones(4)}));
  uint8_t out[4];
  EXPECT_EQ(FIND_GREATER_EQUAL(0, bytes("k035"), out), 50u);
  ASSERT_EQ(ADD_KEY(0, bytes("k035"), 35, 0), 0);
  EXPECT_EQ(level_keys(0, 1), (Keys{{"k010", "k020"}, {"k035", "k050", "k060"}}));
  EXPECT_TRUE(index_test::IndexSound(0));
}

TEST_F(KeyDeleteTest, ARootLeftWithOneChildIsReplacedByIt) {
  make_index(4);  // root (k020 -> [10 20], FF -> [30 40])
  const RecordPosition old_root = header().root_node;
  const RecordPosition second = index_test::level(0, 1)[1].position;
  // Emptying the first leaf would leave the two-entry root with a single child. REMOVE_FROM_PARENT
  // then makes that child the root and gives up the old one, so two nodes are freed.
  ASSERT_EQ(remove(10), 0);
  ASSERT_EQ(remove(20), 0);
  EXPECT_EQ(header().root_node, second);
  EXPECT_TRUE(index_test::view(0, second).leaf);
  // The new root was the right neighbour of the leaf given up, so its left link has to be cleared.
  EXPECT_EQ(index_test::view(0, second).left, 0u);
  // The old root heads the free chain, the given-up leaf follows it.
  EXPECT_EQ(header().free_chain, old_root);
  EXPECT_TRUE(index_test::IndexSound(0));
  EXPECT_EQ(index_test::check_of(0).levels, 1);
  EXPECT_EQ(index_test::check_of(0).free_nodes, 2);
}

TEST_F(KeyDeleteTest, ANodeThatLosesItsLastEntryGetsItsSeparatorReplaced) {
  make_index(30);
  const int levels = index_test::check_of(0).levels;
  // The separator checked below lies two levels above the leaves, so the tree needs at least three
  // levels.
  ASSERT_GE(levels, 3);
  // The first node above the leaves; its last child is a leaf of its own.
  const index_test::NodeView parent = index_test::level(0, levels - 2)[0];
  ASSERT_GE(parent.keys.size(), 2u);
  const auto child = index_test::view(0, parent.pointers.back());
  ASSERT_TRUE(child.leaf);
  // Iterates over the keys copied into the view, so the deletions do not disturb the loop. The
  // digits of each key give the position it was stored under.
  for (const std::string& key : child.keys) {
    ASSERT_EQ(DELETE_KEY(0, bytes(key), static_cast<RecordPosition>(std::stoi(key.substr(1)))), 0);
  }
  const auto now = index_test::view(0, parent.position);
  EXPECT_EQ(now.keys.size(), parent.keys.size() - 1);
  const auto grand = index_test::level(0, levels - 3)[0];
  ASSERT_EQ(grand.pointers[0], parent.position);
  // With k020 and k040 in the node, giving up the leaf under k040 must turn the separator above
  // from k040 into k020. Otherwise a search for k035 would still be sent into this node.
  EXPECT_EQ(grand.keys[0], now.keys.back()) << "the separator carries the node's new last key";
  EXPECT_TRUE(index_test::IndexSound(0));
}

TEST_F(KeyDeleteTest, LeadCompressionKeepsTheSuccessorOfARemovedEntryDecodable) {
  const IndexSpec shape{8, 4, false};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "L.IDX", 200, 0, 2, 1, &shape), 0);
  for (const char* k : {"aaaaaaaa", "abcdaaaa", "abcdzzzz"}) ASSERT_EQ(ADD_KEY(0, bytes(k), 5, 0), 0);
  ASSERT_EQ(DELETE_KEY(0, bytes("abcdaaaa"), 5), 0);
  EXPECT_EQ(index_test::view(0, header().root_node).keys, (std::vector<std::string>{"aaaaaaaa", "abcdzzzz"}));
  // The entries took 13, 12 and 9 bytes. The successor's lead count falls from 4 to 1, so it
  // stores three more bytes and grows from 9 to 12.
  EXPECT_EQ(GET_NODE(&file_table[0], header().root_node)->bytes_used, 13 + 12);
  EXPECT_TRUE(index_test::IndexSound(0));
}

// Under compression an emptied leaf stays when an ancestor that the repair
// would change holds more than byte_limit - key_length bytes. Pad
// compression, 4-byte keys: entries of 9 bytes, non-leaf nodes of 36 bytes.
TEST_F(KeyDeleteTest, AnEmptiedLeafStaysWhenTheRepairCouldOverfillAnAncestor) {
  struct Case {
    const char* name;
    int keys;  // ascending; the first leaf is then emptied
    bool kept;
  };
  // Six keys make three leaves and a root of 27 bytes, below the threshold of 36 - 4 = 32. Eight
  // keys make four leaves and a root of 36 bytes, above it, so the emptied leaf stays.
  const Case cases[] = {
      {"a root of three entries is repaired", 6, false},
      {"a root of four entries (36 bytes) is too full", 8, true},
  };
  for (const Case& c : cases) {
    const IndexSpec shape{4, 8, false};
    // Each case needs its own name, since CREATE_INDEX_FILE refuses a file that exists.
    const std::string name = "P" + std::to_string(&c - cases) + ".IDX";
    ASSERT_EQ(CREATE_INDEX_FILE(0, name.c_str(), 50, 0, 2, 1, &shape), 0);
    for (int i = 1; i <= c.keys; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key4(10 * i)), 10 * i, 0), 0);
    const auto before = index_test::level(0, 1);
    ASSERT_EQ(index_test::check_of(0).levels, 2) << c.name;
    for (const std::string& key : before[0].keys) {
      ASSERT_EQ(DELETE_KEY(0, bytes(key), static_cast<RecordPosition>(std::stoi(key.substr(1)))), 0) << c.name;
    }
    const auto after = index_test::level(0, 1);
    EXPECT_EQ(after.size(), c.kept ? before.size() : before.size() - 1) << c.name;
    // If the leaf was given up, its right neighbour is now first, so the position differs.
    EXPECT_EQ(after[0].position == before[0].position, c.kept) << c.name;
    EXPECT_EQ(header().free_chain != 0, !c.kept) << c.name;
    EXPECT_TRUE(index_test::IndexSound(0)) << c.name;
    ASSERT_EQ(CLOSE_FILE(0), 0);
  }
}

TEST_F(KeyDeleteTest, RefusedDeletionsLeaveTheFileAsItWas) {
  make_index(6);
  // Closed before reading, so that the bytes compared are those of the finished file. Each case
  // below closes it again for the same reason.
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string before = test_support::read_file("X.IDX");
  struct Case {
    const char* name;
    uint16_t mode;
    const char* key;
    RecordPosition position;
    int16_t code;
  };
  // The three refusals come from different stages of REMOVE_KEY: the search finds no equal key,
  // the key found has position 30 and not 31, or the check for writing fails before any search.
  const Case cases[] = {
      {"a key that is absent", 2, "k035", 35, err_key_not_found},
      {"a key under another position", 2, "k030", 31, err_key_mismatch},
      {"a file opened read-only", 10, "k030", 30, err_read_only},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(OPEN_FILE(0, "X.IDX", c.mode), 0) << c.name;
    EXPECT_EQ(DELETE_KEY(0, bytes(c.key), c.position), c.code) << c.name;
    EXPECT_EQ(engine_error, c.code) << c.name;
    ASSERT_EQ(CLOSE_FILE(0), 0);
    EXPECT_EQ(test_support::read_file("X.IDX"), before) << c.name;
  }
  // With duplicates the last four bytes of the key are the position. In a 4-byte key that is the
  // whole key, so the text k030 is overwritten and the stored key is the position alone.
  const IndexSpec shape{4, 0, true};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "E.IDX", 46, 0, 2, 1, &shape), 0);
  // The root is still 0, so the deletion is refused before any descent.
  EXPECT_EQ(DELETE_KEY(0, bytes("k030"), 30), err_key_not_found) << "an empty index";
  ASSERT_EQ(ADD_KEY(0, bytes("k030"), 30, 0), 0);
  // Position 31 makes a different stored key, so the search itself fails. An index without
  // duplicates would find the key and report err_key_mismatch.
  EXPECT_EQ(DELETE_KEY(0, bytes("k030"), 31), err_key_not_found) << "duplicates: the value under another position";
}

}  // namespace
