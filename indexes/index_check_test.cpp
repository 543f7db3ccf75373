// The structural check finds each kind of damage it names, in a small
// sound index with one damage written into it.

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/index_test_support.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using index_test::bytes;

// Builds a small index and hands out its nodes, so that a test can damage one, store it and let
// the check read it back from the file. The helpers are public because the damage functions reach
// them through an IndexCheckTest pointer, which protected access would not allow.
class IndexCheckTest : public test_support::EngineTest {
 public:
  // Leaves [k010 k020] [k050 k060] [k070 k080] under one root; the leaf that
  // held k030 and k040 is on the free chain.
  void make_index(const std::string& name) {
    // Nodes of 46 bytes leave 32 for entries. An entry takes 8 (position 4, key 4) and a leaf may
    // fill 28, so it holds 3 and the fourth key splits it into leaves of two.
    const IndexSpec shape{4, 0, false};
    ASSERT_EQ(CREATE_INDEX_FILE(0, name.c_str(), 46, 0, 2, 1, &shape), 0);
    for (int i = 10; i <= 80; i += 10) {
      char key[16];
      std::snprintf(key, sizeof key, "k%03d", i);
      ASSERT_EQ(ADD_KEY(0, bytes(key), static_cast<RecordPosition>(i), 0), 0);
    }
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
  EXPECT_EQ(check.levels, 2);
  // Eight keys less the two deleted leave 6. The 4 nodes are three leaves and the root; the freed
  // leaf counts only in free_nodes.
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
         // Swaps the position before each key along with the key, 8 bytes in all, so both entries
         // stay well formed and only their order is wrong.
         std::swap_ranges(ENTRY_AT(b, 1) - 4, ENTRY_AT(b, 1) + 4, ENTRY_AT(b, 2) - 4);
         STORE_NODE(b, b->entry_count);
       }},
      {"a high key below the leaf's last key", check_key_order,
       [](IndexCheckTest* t) {
         NodeBuffer* b = t->leaf(1);
         std::memcpy(HIGH_KEY_SLOT(b), "k055", 4);
         STORE_NODE(b, b->entry_count);
       }},
      {"a separator below its child's high key", check_separator,
       [](IndexCheckTest* t) {
         NodeBuffer* b = t->root();
         // The first leaf ends in k020 and its high key cannot be lower, so k015 is below that
         // high key whatever its exact value.
         std::memcpy(ENTRY_AT(b, 1), "k015", 4);
         STORE_NODE(b, b->entry_count);
       }},
      {"a child entry that skips a node of the level", check_children,
       [](IndexCheckTest* t) {
         NodeBuffer* b = t->root();
         const RecordPosition third = index_test::level(0, 1)[2].position;
         // The child position sits in the 4 bytes before the key. Entries 2 and 3 now both lead to
         // the third leaf, while the second is still on its level's chain.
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
         // The tree walk has already reached the root when the chain leads to it. The root is not
         // marked free either, yet the second visit is what must be reported, so that test has to
         // come first.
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
         // Two entries of 8 bytes use 16. The value 20 is still within the leaf limit of 28, so
         // only decoding the entries shows the mismatch.
         b->bytes_used = 20;
         STORE_NODE(b, b->entry_count);
       }},
  };
  for (const Case& c : cases) {
    char name[16];
    // Each case needs a new name, since CREATE_INDEX_FILE refuses a file that exists.
    std::snprintf(name, sizeof name, "C%d.IDX", static_cast<int>(&c - cases));
    make_index(name);
    ASSERT_TRUE(index_test::IndexSound(0)) << c.name;
    c.damage(this);
    const IndexCheck check = index_test::check_of(0);
    EXPECT_EQ(check.broken, c.invariant) << c.name << ": " << check.detail;
    ASSERT_EQ(CLOSE_FILE(0), 0);
  }
}

// A file of more node places than a bitmap of 64 KiB tracks: an empty tree
// and every place on the free chain, with the chain cut short or bent back
// past that many places.
TEST_F(IndexCheckTest, EveryPlaceOfALargeFileIsTracked) {
  // A bitmap of 64 KiB ends after 524288 places; the bent links below use 549999 and 530000, both
  // past that.
  constexpr uint32_t places = 600000;  // 75,000 bytes of bits
  constexpr uint32_t node_size = 46;
  const IndexSpec shape{4, 0, false};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "BIG.IDX", node_size, 0, 2, 1, &shape), 0);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string made = test_support::read_file("BIG.IDX");
  FileHeader h;
  DECODE_HEADER(reinterpret_cast<const uint8_t*>(made.data()), &h);
  const uint32_t first = (header_size + node_size - 1) / node_size * node_size;
  auto place = [&](uint32_t i) { return first + i * node_size; };
  struct Case {
    const char* name;
    uint32_t last_link_from;  // the place whose link is bent
    uint32_t link_to;         // where it leads instead (0 = the chain ends)
    int16_t invariant;
    RecordPosition node;
  };
  // Every place links to the next one except the place named here. Cut after 549999, the chain
  // leaves 550000 as the first place not reached; bent back to 530000, it meets that place a
  // second time.
  const Case cases[] = {
      {"every place on the chain", places - 1, 0, 0, 0},
      {"the chain ends early", 549999, 0, check_unreached, place(550000)},
      {"the last link leads back", places - 1, place(530000), check_reached_twice, place(530000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(place(places), '\0');
    std::memcpy(bytes.data(), made.data(), first);
    for (uint32_t i = 0; i < places; ++i) {
      auto* node = reinterpret_cast<uint8_t*>(bytes.data()) + place(i);
      const uint32_t next = i == c.last_link_from ? c.link_to : (i + 1 < places ? place(i + 1) : 0);
      platform::put_le32(node, next);
      // The zero fill already gives entry_count 0 and node_member 0, so this mark completes a free
      // node.
      platform::put_le32(node + 4, free_node_mark);
    }
    FileHeader big = h;
    // With no root the tree claims no place, and the chain alone must account for all of them.
    big.root_node = 0;
    big.free_chain = place(0);
    // The offset of the last byte: 92 + 600000 * 46 - 1 = 27600091.
    big.logical_end = static_cast<int32_t>(place(places) - 1);
    big.physical_end = big.logical_end;
    ENCODE_HEADER(big, reinterpret_cast<uint8_t*>(bytes.data()));
    test_support::write_file("BIG.IDX", bytes);
    ASSERT_EQ(OPEN_FILE(0, "BIG.IDX", mode_read_only), 0);
    const IndexCheck check = index_test::check_of(0);
    EXPECT_EQ(check.broken, c.invariant) << check.detail;
    EXPECT_EQ(check.node, c.node) << check.detail;
    if (c.invariant == 0) {
      EXPECT_EQ(check.free_nodes, static_cast<int32_t>(places));
    }
    ASSERT_EQ(CLOSE_FILE(0), 0);
  }
}

// Told to the hook: each problem once, under the index whose tree holds it;
// a broken tree leaves the other indexes walked.
TEST_F(IndexCheckTest, ABrokenTreeIsToldOnceAndTheOthersAreWalked) {
  const IndexSpec shapes[] = {{4, 0, false}, {4, 0, false}, {4, 0, false}};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "M.IDX", 46, 0, 2, 3, shapes), 0);
  for (int16_t member = 0; member < 3; ++member) {
    for (int i = 10; i <= 80; i += 10) {
      char key[16];
      std::snprintf(key, sizeof key, "k%03d", i);
      ASSERT_EQ(ADD_KEY(member, bytes(key), static_cast<RecordPosition>(i), 0), 0);
    }
  }
  ASSERT_TRUE(index_test::IndexSound(0));
  NodeBuffer* b = GET_NODE(&file_table[1], index_test::level(1, 1)[1].position);
  b->bytes_used = 20;
  STORE_NODE(b, b->entry_count);
  struct Told {
    int16_t member;
    int16_t invariant;
  };
  std::vector<Told> told;
  IndexCheck check{};
  // Asked through file number 2, so `keys` counts the third index while the damage is in the
  // second. The hook returns true to let the check go on after the problem.
  CHECK_INDEX(
      2, &check,
      [](void* context, int16_t member, int16_t invariant, RecordPosition, const char*) {
        static_cast<std::vector<Told>*>(context)->push_back({member, invariant});
        return true;
      },
      &told);
  // One problem only: the nodes behind the broken leaf are not told as unreached, because that
  // test is left out once a walk has failed.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].member, 1);
  EXPECT_EQ(told[0].invariant, check_node_shape);
  EXPECT_EQ(check.broken, check_node_shape);
  EXPECT_EQ(check.broken_members, 1u << 1);
  EXPECT_EQ(check.keys, 8) << "the tree of the index asked for was walked";
}

TEST_F(IndexCheckTest, AFileWithoutIndexesIsNotChecked) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "F.DAT", 100, 0, 2), 0);
  EXPECT_EQ(index_test::check_of(0).broken, check_read_failed);
  EXPECT_EQ(engine_error, err_wrong_kind);
  // Number 9 was never opened. engine_error is read right after each check, before the next call
  // can replace it.
  EXPECT_EQ(index_test::check_of(9).broken, check_read_failed);
  EXPECT_EQ(engine_error, err_not_open);
}

}  // namespace
