// The node buffer cache: replacement, write-back, stamps and their wrap,
// entry decoding, the release on close, and the refusal of damaged nodes.

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/index_test_support.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "indexes/node_cache.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using index_test::bytes;
using test_support::FatalError;

// Zero padding makes text order equal number order: 2 gives k002, which sorts before k010. From 0
// to 999 the text is exactly 4 bytes, the key length of the test indexes; 1000 would give five.
std::string key4(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%03d", i);
  return text;
}

class NodeCacheTest : public test_support::EngineTest {
 protected:
  // An index of 4-byte keys without duplicates in 46-byte nodes: leaves hold
  // 3 entries, non-leaf nodes 4.
  void make_index(int keys, uint8_t key_type = 0, int16_t indexes = 1) {
    // At most two indexes can be asked for, since shapes has two elements. Of the 46 bytes of a
    // node the header takes 14, which leaves 32. Four uncompressed entries of 8 bytes fill a
    // non-leaf node; a leaf gives up 4 bytes to its high key and so holds three.
    const IndexSpec shapes[2] = {{4, key_type, false}, {4, key_type, false}};
    ASSERT_EQ(CREATE_INDEX_FILE(0, "T.IDX", 46, 0, 2, indexes, shapes), 0);
    // Keys go into file 0 only, even when a second index is made. Each key's record position is
    // its own number, so a lookup of k002 must answer 2.
    for (int i = 1; i <= keys; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key4(i)), static_cast<RecordPosition>(i), 0), 0);
  }

  // Fills every buffer with a distinct node of file 0.
  void fill_pool() {
    // Needs an index with at least buffer_count nodes from first_node_ on, all of member 0,
    // because READ_NODE ends fatally on a node of another member. That is why the callers build 60
    // keys.
    int next = 0;
    RecordPosition position = first_node_;
    for (; next < buffer_count; position += 46) {
      ASSERT_NE(GET_NODE(&file_table[0], position), nullptr);
      ++next;
    }
  }

  // Answers from the pool alone, so that looking neither stamps a buffer nor reads a node as
  // GET_NODE would. The owner is compared too, because another index may have a node cached under
  // the same position; -1 means not cached.
  int buffer_holding(RecordPosition position) const {
    for (int i = 0; i < buffer_count; ++i) {
      if (node_buffers[i].owner_file == 0 && node_buffers[i].node_position == position) return i;
    }
    return -1;
  }

  static constexpr RecordPosition first_node_ = 92;  // first multiple of 46 at or after 64
};

TEST_F(NodeCacheTest, AMissReusesTheLeastRecentlyUsedBuffer) {
  // Sixty keys at three to a leaf need at least 20 leaves and a non-leaf node above them. The node
  // 20 places after the first, at 92 + 920 = 1012, therefore exists in the file.
  make_index(60);
  struct Case {
    const char* name;
    uint16_t stamps[4];  // of buffers 0..3; the others carry 900
    int chosen;
  };
  const Case cases[] = {
      {"a never-used buffer goes first", {5, 3, 0, 3}, 2},
      {"the smallest stamp, the earliest on ties", {5, 3, 4, 3}, 1},
      {"the first buffer when it is oldest", {1, 3, 4, 3}, 0},
  };
  for (const Case& c : cases) {
    fill_pool();
    // The stamps are overwritten only after the pool is full, since each GET_NODE in fill_pool
    // sets its own. With 900 in the other buffers, the choice falls among buffers 0 to 3. In 5, 3,
    // 4, 3 buffer 1 wins over buffer 3 because the scan replaces its candidate only on a strictly
    // smaller stamp.
    for (int i = 0; i < buffer_count; ++i) node_buffers[i].lru_stamp = i < 4 ? c.stamps[i] : 900;
    const RecordPosition fresh = first_node_ + 46 * 20;
    // The node must be a miss, or GET_NODE would return the buffer that holds it without choosing
    // one to replace.
    ASSERT_EQ(buffer_holding(fresh), -1) << c.name;
    NodeBuffer* got = GET_NODE(&file_table[0], fresh);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got - node_buffers, c.chosen) << c.name;
    // READ_NODE stamps the buffer it fills, so the buffer just chosen as oldest becomes the most
    // recent.
    EXPECT_EQ(got->lru_stamp, lru_clock) << c.name;
  }
}

TEST_F(NodeCacheTest, AChangedBufferIsWrittenBeforeReuseAndKeptWhenThatFails) {
  make_index(60);
  fill_pool();
  // Rising stamps make buffer 0 the oldest and therefore the one the next miss picks.
  for (int i = 0; i < buffer_count; ++i) node_buffers[i].lru_stamp = static_cast<uint16_t>(100 + i);
  NodeBuffer& victim = node_buffers[0];
  const RecordPosition held = victim.node_position;
  victim.right_link = 0x01020304;  // a change not yet written
  victim.changed = 'y';

  test_support::FaultFileSystem faults;
  {
    test_support::ScopedFileSystem scope(faults);
    faults.fail_call(test_support::CallKind::write, 1, 29);
    // REUSE_BUFFER returns nullptr before READ_NODE can overwrite the buffer. The position, owner
    // and change mark checked below must survive, or the unwritten change would be lost.
    EXPECT_EQ(GET_NODE(&file_table[0], first_node_ + 46 * 20), nullptr);
    EXPECT_EQ(engine_error, err_write_failed);
    EXPECT_EQ(victim.node_position, held);
    EXPECT_EQ(victim.owner_file, 0);
    EXPECT_EQ(victim.changed, 'y');

    faults.reset();
    // The failed attempt gave out no new stamp, so buffer 0 is still the oldest and is picked
    // again. This time its image is written first, the one write counted here, and then replaced
    // by the new node.
    NodeBuffer* got = GET_NODE(&file_table[0], first_node_ + 46 * 20);
    EXPECT_EQ(got, &victim);
    EXPECT_EQ(faults.calls(test_support::CallKind::write), 1u);
  }
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string file = test_support::read_file("T.IDX");
  // right_link is the first field of the node, stored low byte first, so 0x01020304 appears as 04
  // 03 02 01 at the node's position.
  EXPECT_EQ(file.substr(held, 4), std::string("\x04\x03\x02\x01", 4));
}

// A change whose node store fails leaves the cache holding what the file
// holds, returns the write's code, and the file closes cleanly afterwards
// (its update_flag is 0, so a changed buffer left behind would be fatal).
TEST_F(NodeCacheTest, AFailedNodeStoreLeavesTheCacheAgreeingWithTheFile) {
  struct Case {
    const char* name;
    bool adding;  // ADD_KEY of k099, else DELETE_KEY of k002
  } cases[] = {{"an added key", true}, {"a deleted key", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With only two of three places taken, adding k099 splits nothing and deleting k002 still
    // leaves k001. The one leaf is the node whose store is made to fail.
    make_index(2);  // one leaf root with room for one more entry
    ASSERT_EQ(file_table[0].header.update_flag, 0);
    test_support::FaultFileSystem faults;
    int16_t rc;
    {
      test_support::ScopedFileSystem scope(faults);
      faults.fail_call(test_support::CallKind::write, 1, 29);
      rc = c.adding ? ADD_KEY(0, bytes("k099"), 99, 0) : DELETE_KEY(0, bytes(key4(2)), 2);
    }
    // Shows that the planned failure was really met; otherwise the checks below would be judging
    // an ordinary change.
    ASSERT_EQ(faults.faults(), 1u);
    EXPECT_EQ(rc, err_write_failed);
    // STORE_NODE marks the buffer changed before it writes, and DROP_BUFFER clears the mark when
    // the write fails. The lookups below must then fetch the leaf from the file again.
    for (int i = 0; i < buffer_count; ++i) EXPECT_NE(node_buffers[i].changed, 'y') << "buffer " << i;
    // Lookups answer as the file does: the change did not happen.
    EXPECT_EQ(FIND_EQUAL(0, bytes("k099")), 0u);
    EXPECT_EQ(FIND_EQUAL(0, bytes(key4(2))), 2u);
    EXPECT_TRUE(index_test::IndexSound(0));
    EXPECT_EQ(CLOSE_FILE(0), 0);
    // Both cases create an index under this name, so the second must not find the first one's
    // file.
    std::remove("T.IDX");
  }
}

TEST_F(NodeCacheTest, TheStampClockWrapKeepsTheOrderOfStamps) {
  make_index(60);
  fill_pool();
  struct Case {
    const char* name;
    uint16_t stamps[4];  // buffers 0..3; the others carry 0
    uint16_t after[4];   // buffer 3 is the one touched
    uint16_t clock;
  };
  const Case cases[] = {
      {"the oldest is 10: all drop by 9", {10, 65535, 0, 40}, {1, 65526, 0, 65527}, 65527},
      {"the oldest is already 1: stamps are ranked", {1, 65535, 0, 40}, {1, 3, 0, 4}, 4},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < buffer_count; ++i) node_buffers[i].lru_stamp = i < 4 ? c.stamps[i] : 0;
    // The next increment brings the clock to 0, which is reserved for buffers never used, so
    // TOUCH_BUFFER must renumber the pool.
    lru_clock = 0xFFFF;
    TOUCH_BUFFER(&node_buffers[3]);
    // In the first case 9 is dropped from each nonzero stamp: 10 becomes 1, 65535 becomes 65526,
    // and the clock restarts at 65535 - 9 + 1 = 65527. In the second nothing can be dropped, so 1,
    // 40 and 65535 take ranks 1, 2 and 3 and the clock becomes 4. Buffer 3 then gets the new clock
    // value in place of its reduced stamp or rank, and buffer 2 stays at 0.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(node_buffers[i].lru_stamp, c.after[i]) << c.name << " buffer " << i;
    EXPECT_EQ(lru_clock, c.clock) << c.name;
  }
}

TEST_F(NodeCacheTest, CompressedEntriesDecodeTheSameForwardAndAfterARestart) {
  const IndexSpec shape{8, 12, false};
  // Key type 12 turns on both lead and pad compression. The 200-byte node holds all five short
  // keys in the root, so the root is itself the leaf.
  ASSERT_EQ(CREATE_INDEX_FILE(0, "C.IDX", 200, 0, 2, 1, &shape), 0);
  const char* keys[] = {"abc", "abcd", "abd", "b", "bcdefgh"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(ADD_KEY(0, bytes(index_test::key_text(keys[i], 8)), static_cast<RecordPosition>(i + 1), 0), 0);
  }
  NodeBuffer* leaf = GET_NODE(&file_table[0], file_table[0].header.root_node);
  ASSERT_NE(leaf, nullptr);
  std::string forward[5];
  for (int16_t n = 1; n <= 5; ++n) {
    // The bytes are copied out because ENTRY_AT answers from a decoded copy in the buffer, which
    // decoding another entry overwrites.
    forward[n - 1].assign(reinterpret_cast<char*>(ENTRY_AT(leaf, n)), 8);
    EXPECT_EQ(forward[n - 1], index_test::key_text(keys[n - 1], 8));
    EXPECT_EQ(POSITION_AT(leaf, n), static_cast<RecordPosition>(n));
  }
  // A lead-compressed entry stores only what differs from the key before it: abd after abcd keeps
  // a lead count of 2 and the byte d. Going down, the key before is not at hand, so decoding has
  // to start again from an earlier entry and must give the same bytes.
  for (int16_t n = 5; n >= 1; --n) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ENTRY_AT(leaf, n)), 8), forward[n - 1]) << "entry " << n;
  }
  // Asked for the cursor entry, it answers from the decoded copy.
  ENTRY_AT(leaf, 3);
  // The 4-byte position and two count bytes come before the body, so offset 6 is the stored d of
  // abd. Decoding the entry again would show the flipped byte; an unchanged answer proves the copy
  // was used.
  leaf->entries[leaf->cursor_offset + 6] ^= 0xFF;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ENTRY_AT(leaf, 3)), 8), forward[2]);
}

TEST_F(NodeCacheTest, ANodeIsCachedPerMemberAndReleasedOnClose) {
  make_index(0, 0, 2);
  ASSERT_EQ(ADD_KEY(0, bytes(key4(1)), 1, 0), 0);
  ASSERT_EQ(ADD_KEY(1, bytes(key4(2)), 2, 0), 0);
  const RecordPosition root0 = file_table[0].header.root_node;
  EXPECT_NE(buffer_holding(root0), -1);
  // The same position asked through member 1 is a miss, and the node read
  // names member 0.
  try {
    // The lookup compares the owning file number as well as the position, so the node cached for
    // file 0 does not match file 1. READ_NODE then finds member 0 in the node where the header of
    // file 1 says 1.
    GET_NODE(&file_table[1], root0);
    ADD_FAILURE() << "a node of member 0 was taken for member 1";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code, fatal_read_member);
  }
  ASSERT_EQ(CLOSE_FILE(0), 0);
  // Closing file 0 must release the buffers of both members, files 0 and 1, including the one the
  // refused read left marked for file 1.
  for (int i = 0; i < buffer_count; ++i) EXPECT_TRUE(node_buffers[i].owner_file < 0 || node_buffers[i].owner_file > 1);
}

TEST_F(NodeCacheTest, BrokenInvariantsOfTheCallersAreFatal) {
  make_index(3);
  NodeBuffer* leaf = GET_NODE(&file_table[0], file_table[0].header.root_node);
  ASSERT_NE(leaf, nullptr);
  struct Case {
    const char* name;
    int16_t code;
    void (*run)(NodeBuffer*);
  };
  const Case cases[] = {
      {"node position 0", fatal_zero_node, [](NodeBuffer*) { GET_NODE(&file_table[0], 0); }},
      {"a negative count to store", fatal_negative_count, [](NodeBuffer* b) { STORE_NODE(b, -1); }},
      {"a node naming another member", fatal_write_member,
       [](NodeBuffer* b) {
         b->node_member = 1;
         WRITE_NODE(b);
       }},
  };
  // All cases share one leaf, so their order matters. The first two end before they alter it,
  // while the last changes node_member and has to come last.
  for (const Case& c : cases) {
    try {
      c.run(leaf);
      ADD_FAILURE() << c.name << ": no fatal error";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code, c.code) << c.name;
    }
  }
  // Puts back the member number that the last case changed, so that the buffer matches its index
  // again when the fixture ends.
  leaf->node_member = 0;
}

TEST_F(NodeCacheTest, AChildPositionOfALeafWithDuplicatesIsFatal) {
  const IndexSpec shape{8, 0, true};
  ASSERT_EQ(CREATE_INDEX_FILE(0, "D.IDX", 128, 0, 2, 1, &shape), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("abcd    "), 7, 0), 0);
  NodeBuffer* leaf = GET_NODE(&file_table[0], file_table[0].header.root_node);
  // In a leaf with duplicates the last 4 of the 8 key bytes hold the record position, high byte
  // first, in place of the blanks given. There is no separate pointer before the key, which is why
  // CHILD_AT has nothing to read.
  EXPECT_EQ(POSITION_AT(leaf, 1), 7u);
  try {
    CHILD_AT(leaf, 1);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code, fatal_no_position_stored);
  }
}

// A node of a damaged file must end the run through ENGINE_FATAL, never lead
// the engine outside its buffer. The root leaf of each index lies at 92.
TEST_F(NodeCacheTest, ADamagedNodeIsFatalBeforeItIsUsed) {
  // The first four cases are refused by READ_NODE itself: for instance 0x21 is 33 bytes where 32
  // fit, and 4 entries of 8 bytes need 32 where 24 are used. The last three pass its rough check,
  // which counts only 5 bytes for a lead-compressed entry: 3 x 5 = 15 is within 20, and 4 x 5 = 20
  // is within 21. Only decoding the entries can refuse those.
  struct Case {
    const char* name;
    uint8_t key_type;
    // For the lead count, 14 + 9 + 4 passes the node header, the 9-byte first entry and the
    // position of the second; the count of 5 written there exceeds the 4-byte key.
    int offset;  // in the node
    std::string bytes;
    int16_t code;
  };
  // Uncompressed: 3 entries of 8 bytes (24 used). Lead compression, keys
  // k001 k002 k003: entries of 9, 6 and 6 bytes (21 used).
  const Case cases[] = {
      {"negative entry count", 0, 8, std::string("\xff\xff", 2), fatal_negative_count},
      {"bytes_used beyond the node size", 0, 10, std::string("\x21\x00", 2), fatal_entry_overrun},
      {"more entries than bytes_used holds", 0, 8, std::string("\x04\x00", 2), fatal_entry_overrun},
      {"another member's node", 0, 13, std::string("\x01", 1), fatal_read_member},
      {"lead count beyond the key", 4, 14 + 9 + 4, std::string("\x05", 1), fatal_entry_overrun},
      {"last entry past bytes_used", 4, 10, std::string("\x14\x00", 2), fatal_entry_overrun},
      {"an entry count that runs past the entries", 4, 8, std::string("\x04\x00", 2), fatal_entry_overrun},
  };
  for (const Case& c : cases) {
    // The case's index in the array makes the name, D0.IDX onward. This works only while c is a
    // reference into cases, not a copy.
    const std::string name = std::string("D") + std::to_string(&c - cases) + ".IDX";
    const IndexSpec shape{4, c.key_type, false};
    ASSERT_EQ(CREATE_INDEX_FILE(0, name.c_str(), 46, 0, 2, 1, &shape), 0) << c.name;
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key4(i)), static_cast<RecordPosition>(i), 0), 0);
    // Closing releases the cached nodes; a buffer still holding the root would hide the damage
    // written to the file below.
    ASSERT_EQ(CLOSE_FILE(0), 0);
    std::string file = test_support::read_file(name);
    file.replace(92 + c.offset, c.bytes.size(), c.bytes);
    test_support::write_file(name, file);
    ASSERT_EQ(OPEN_FILE(0, name.c_str(), 2), 0) << c.name;
    try {
      // A key above all three, so that every entry is decoded.
      FIND_EQUAL(0, bytes(key4(999)));
      ADD_FAILURE() << c.name << ": the damaged node was used";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code, c.code) << c.name;
    }
    // The fatal error cut the run short with file 0 still open, so its slot, handle and buffers
    // are released by hand. Without emptying the buffers, the next case, again file 0 with its
    // root at 92, would be answered from this case's node.
    file_table[0].state = 'n';
    platform::fs().close(file_table[0].os_handle);
    for (int i = 0; i < buffer_count; ++i) node_buffers[i].owner_file = -1;
  }
}

TEST_F(NodeCacheTest, HeaderLimitsThatReachPastTheNodeAreFatal) {
  make_index(3);
  ASSERT_EQ(CLOSE_FILE(0), 0);
  std::string file = test_support::read_file("T.IDX");
  file[50] = '\x00';  // leaf_byte_limit 0x0100: past a 46-byte node
  file[51] = '\x01';
  test_support::write_file("T.IDX", file);
  // Opening accepts the header. The limit is checked on the first node read, where 256 exceeds the
  // 32 bytes of room, and CHECK_NODE_SHAPE stops before anything is transferred into the image.
  ASSERT_EQ(OPEN_FILE(0, "T.IDX", 2), 0);
  try {
    FIND_EQUAL(0, bytes(key4(1)));
    ADD_FAILURE() << "limits beyond the node were used";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code, fatal_entry_overrun);
  }
}

}  // namespace

namespace {

// The stored form of an entry, as INSERT_ENTRY and the bulk loader write it:
// each case stores a predecessor and then the key, checks the key's bytes
// against the layout table of node_buffer.h, and decodes both again.
TEST(EntryEncoding, StoredBytesFollowTheLayoutAndDecodeBack) {
  struct Case {
    const char* name;
    uint8_t layout;
    uint16_t compression;
    std::string before;  // key_length bytes each
    std::string key;
    std::string stored;  // the key's entry, pointer 0x01020304 where stored
  } cases[] = {
      {"position first, lead and pad", layout_position_key, 12, "abcxxxxx", "abcdef  ",
       std::string("\x04\x03\x02\x01\x03\x02" "def", 9)},
      {"lead never reaches into the pad bytes before", layout_position_key, 12, "ab      ", "ab   xyz",
       std::string("\x04\x03\x02\x01\x02\x00" "   xyz", 12)},
      {"leaf with duplicates: counts, body, suffix", layout_key_suffix, 12, std::string("ax  \0\0\0\x05", 8),
       std::string("ab  \0\0\x01\x02", 8), std::string("\x01\x02" "b\0\0\x01\x02", 7)},
      {"non-leaf with duplicates, lead only", layout_child_key_suffix, 4, std::string("abcz\0\0\0\x01", 8),
       std::string("abcd\0\0\0\x09", 8), std::string("\x04\x03\x02\x01\x03" "d\0\0\0\x09", 10)},
      {"uncompressed: the whole key", layout_position_key, 0, "abcdefgh", "abcdefgz",
       std::string("\x04\x03\x02\x01" "abcdefgz", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EntryShape shape = ENTRY_SHAPE(c.layout, c.compression, 8);
    uint8_t image[200] = {};
    // The node is assembled by hand with just the fields that decoding needs, so no pool, file or
    // index header is involved.
    NodeBuffer node{};
    node.image = image;
    node.entries = image + node_header_size;
    node.entry_layout = c.layout;
    node.compression = c.compression;
    node.key_length = 8;

    int lead = -1;
    int pad = -1;
    ENTRY_COUNTS(shape, bytes(c.before), 0, 0, &lead, &pad);
    EXPECT_EQ(lead, 0) << "a first entry shares nothing";
    const int first = ENCODE_ENTRY(node.entries, shape, bytes(c.before), 7, lead, pad);
    EXPECT_EQ(first, STORED_SIZE(shape, lead, pad));
    // Saved here because the next ENTRY_COUNTS call overwrites pad, while the second entry's lead
    // count depends on the pad of the first.
    const int pad_before = pad;

    int shared = 0;
    while (shared < 8 && c.before[shared] == c.key[shared]) ++shared;
    // shared is the plain count of equal leading bytes, and ENTRY_COUNTS cuts it where the format
    // demands. After "ab" with 6 pad blanks, "ab   xyz" shares 5 bytes, but only 8 - 6 = 2 were
    // stored before the pad. Lead becomes 2 and the body keeps its three blanks.
    ENTRY_COUNTS(shape, bytes(c.key), shared, pad_before, &lead, &pad);
    const int second = ENCODE_ENTRY(node.entries + first, shape, bytes(c.key), 0x01020304, lead, pad);
    EXPECT_EQ(second, STORED_SIZE(shape, lead, pad));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(node.entries + first), second), c.stored);

    // The count and the used bytes describe both entries before either is decoded, since decoding
    // is held to these bounds.
    node.entry_count = 2;
    node.bytes_used = static_cast<uint16_t>(first + second);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(EXPAND_ENTRY(&node, 1)), 8), c.before);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(EXPAND_ENTRY(&node, 2)), 8), c.key);
    // The leaf layout with duplicates is left out because it stores no pointer; its position comes
    // from the key's suffix, 0x0102 in that case.
    if (c.layout != layout_key_suffix) EXPECT_EQ(POSITION_AT(&node, 2), 0x01020304u);
  }
}

TEST(EntryEncoding, NodeHeaderBytesFollowTheLayout) {
  // Each multi-byte value except the free mark has differing bytes, so a swapped byte order would
  // show. The count of -2 must be stored as FE FF and come back negative.
  const NodeHeader header{0x0A0B0C0D, free_node_mark, -2, 0x0304, 1, 5};
  uint8_t image[node_header_size];
  ENCODE_NODE_HEADER(header, image);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image), node_header_size),
            std::string("\x0D\x0C\x0B\x0A\xFF\xFF\xFF\xFF\xFE\xFF\x04\x03\x01\x05", node_header_size));
  const NodeHeader back = DECODE_NODE_HEADER(image);
  EXPECT_EQ(back.right_link, header.right_link);
  EXPECT_EQ(back.left_link, header.left_link);
  EXPECT_EQ(back.entry_count, -2);
  EXPECT_EQ(back.bytes_used, 0x0304);
  EXPECT_EQ(back.leaf_flag, 1);
  EXPECT_EQ(back.node_member, 5);
}

}  // namespace
