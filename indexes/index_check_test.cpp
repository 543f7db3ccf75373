// The structural check finds each kind of damage it names, in a small
// sound index with one damage written into it.

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "indexes/index_test_support.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "platform/byte_order.h"
#include "records/engine.h"
#include "records/files.h"
#include "tests/support/engine_fixture.h"

namespace {

using index_test::bytes;

// Runs the structural check on a tree whose keys and nodes are known exactly, first sound, then
// with one fault per case. make_index builds the tree, leaf and root give access to its node
// buffers, and each damage function edits a buffer or the file header and stores it before the
// check runs. The members are public because the damage functions are plain function pointers that
// reach the fixture through an IndexCheckTest pointer.
class IndexCheckTest : public test_support::EngineTest {
 public:
  // Leaves [k010 k020] [k050 k060] [k070 k080] under one root; the leaf that
  // held k030 and k040 is on the free chain.
  void make_index(const std::string& name) {
    // Entries in this shape take 8 bytes, a 4-byte position and a 4-byte key; the edits at
    // ENTRY_AT - 4 below count on that.
    const IndexSpec shape{4, 0, false};
    ASSERT_EQ(CREATE_INDEX_FILE(0, name.c_str(), 46, 0, 2, 1, &shape), 0);
    for (int i = 10; i <= 80; i += 10) {
      char key[16];
      std::snprintf(key, sizeof key, "k%03d", i);
      ASSERT_EQ(ADD_KEY(0, bytes(key), static_cast<RecordPosition>(i), 0), 0);
    }
    // Removing both keys of the second leaf frees it. The free-chain and lost-node cases need that
    // one free node.
    ASSERT_EQ(DELETE_KEY(0, bytes("k030"), 30), 0);
    ASSERT_EQ(DELETE_KEY(0, bytes("k040"), 40), 0);
  }
  NodeBuffer* leaf(int n) { return GET_NODE(&file_table[0], index_test::level(0, 1)[n].position); }
  NodeBuffer* root() { return GET_NODE(&file_table[0], file_table[0].header.root_node); }
};

TEST_F(IndexCheckTest, ASoundIndexIsCountedAndPasses) {
  make_index("A.IDX");
  const IndexCheck check = index_test::check_of(0);
  EXPECT_EQ(check.broken, 0) << check.detail;
  // Six of eight keys remain; the four nodes are three leaves and the root, and the freed leaf
  // counts only in free_nodes.
  EXPECT_EQ(check.levels, 2);
  EXPECT_EQ(check.keys, 6);
  EXPECT_EQ(check.nodes, 4);
  EXPECT_EQ(check.free_nodes, 1);
}

TEST_F(IndexCheckTest, EachDamageIsReportedWithItsInvariant) {
  struct Case {
    const char* name;
    int16_t invariant;
    void (*damage)(IndexCheckTest*);
  };
  const Case cases[] = {
      {"two keys of a leaf swapped", check_key_order,
       [](IndexCheckTest* t) {
         NodeBuffer* b = t->leaf(0);
         // ENTRY_AT points at the key, with the position 4 bytes before it, so whole entries
         // change places and k010 follows k020.
         std::swap_ranges(ENTRY_AT(b, 1) - 4, ENTRY_AT(b, 1) + 4, ENTRY_AT(b, 2) - 4);
         STORE_NODE(b, b->entry_count);
       }},
      {"a high key below the leaf's last key", check_key_order,
       [](IndexCheckTest* t) {
         NodeBuffer* b = t->leaf(1);
         // Lowering the high key leaves the separator above it valid, so the fault shows only in
         // the leaf, where k060 exceeds k055.
         std::memcpy(HIGH_KEY_SLOT(b), "k055", 4);
         STORE_NODE(b, b->entry_count);
       }},
      {"a separator below its child's high key", check_separator,
       [](IndexCheckTest* t) {
         NodeBuffer* b = t->root();
         // The first child still holds k020, so its high key cannot be below that, while the
         // root's own keys stay in order.
         std::memcpy(ENTRY_AT(b, 1), "k015", 4);
         STORE_NODE(b, b->entry_count);
       }},
      {"a child entry that skips a node of the level", check_children,
       [](IndexCheckTest* t) {
         NodeBuffer* b = t->root();
         const RecordPosition third = index_test::level(0, 1)[2].position;
         // After the first child the chain goes on at the second leaf, so a pointer to the third
         // does not match.
         platform::put_le32(ENTRY_AT(b, 2) - 4, third);
         STORE_NODE(b, b->entry_count);
       }},
      {"a left link that does not lead back", check_links,
       [](IndexCheckTest* t) {
         NodeBuffer* b = t->leaf(2);
         b->left_link = index_test::level(0, 1)[0].position;
         STORE_NODE(b, b->entry_count);
       }},
      {"a node on the free chain not marked free", check_free_chain,
       [](IndexCheckTest*) {
         NodeBuffer* b = GET_NODE(&file_table[0], file_table[0].header.free_chain);
         b->left_link = 0;
         STORE_NODE(b, 0);
       }},
      {"a tree node on the free chain", check_reached_twice,
       [](IndexCheckTest*) {
         // The root's bit is already set when the chain is walked, so this fault comes before the
         // missing free mark.
         file_table[0].header.free_chain = file_table[0].header.root_node;
         WRITE_HEADERS(&file_table[0]);
       }},
      {"a freed node lost from the chain", check_unreached,
       [](IndexCheckTest*) {
         file_table[0].header.free_chain = 0;
         WRITE_HEADERS(&file_table[0]);
       }},
      {"bytes_used beyond the entries", check_node_shape,
       [](IndexCheckTest* t) {
         NodeBuffer* b = t->leaf(0);
         // The two entries end at 16 bytes, so 20 cannot match.
         b->bytes_used = 20;
         STORE_NODE(b, b->entry_count);
       }},
  };
  for (const Case& c : cases) {
    char name[16];
    std::snprintf(name, sizeof name, "C%d.IDX", static_cast<int>(&c - cases));
    make_index(name);
    // Shows the index sound before the edit, so that the fault reported afterwards comes from this
    // case alone.
    ASSERT_TRUE(index_test::IndexSound(0)) << c.name;
    c.damage(this);
    const IndexCheck check = index_test::check_of(0);
    EXPECT_EQ(check.broken, c.invariant) << c.name << ": " << check.detail;
    // Frees file number 0 for the next case, which builds its own file.
    ASSERT_EQ(CLOSE_FILE(0), 0);
  }
}

// Both refusals give the same code in broken; only engine_error tells a file of the wrong kind
// from one that is not open.
TEST_F(IndexCheckTest, AFileWithoutIndexesIsNotChecked) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "F.DAT", 100, 0, 2), 0);
  EXPECT_EQ(index_test::check_of(0).broken, check_read_failed);
  EXPECT_EQ(engine_error, err_wrong_kind);
  EXPECT_EQ(index_test::check_of(9).broken, check_read_failed);
  EXPECT_EQ(engine_error, err_not_open);
}

}  // namespace
