// Key order, the node and tree search with the move-right rule, and the
// lookups with the current position, on small trees whose shape is known.

#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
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
#include "tests/support/engine_fixture.h"

namespace {

using index_test::bytes;
using index_test::level_keys;
using test_support::FatalError;

std::string key4(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%03d", i);
  return text;
}

std::string text(const uint8_t* out, size_t length = 4) { return std::string(reinterpret_cast<const char*>(out), length); }

TEST(CompareKeysTest, OrdersForwardByPlaceAndType1FromTheLastByte) {
  struct Case {
    uint8_t key_type;
    const char* a;
    const char* b;
    int16_t result;
  };
  const Case cases[] = {
      {0, "abcd", "abcd", 0},   {0, "abcd", "abce", -4}, {0, "b   ", "abcd", 1},
      {12, "abzz", "abaa", 3},  {16 + 4, "abcd", "abcc", 4}, {1, "abcd", "abce", 'd' - 'e'},
      {1, "zbca", "abcb", -1},  {17, "a  b", "z  a", 1},     {1, "same", "same", 0},
  };
  FileControlBlock block{};
  block.header.key_length = 4;
  for (const Case& c : cases) {
    block.header.key_type = c.key_type;
    EXPECT_EQ(COMPARE_KEYS(bytes(c.a), bytes(c.b), &block), c.result)
        << "type " << int(c.key_type) << " " << c.a << " " << c.b;
  }
  test_support::ThrowingFatalHooks hooks;
  for (uint8_t type : {2, 3, 5, 9, 13}) {
    block.header.key_type = type;
    try {
      COMPARE_KEYS(bytes("abcd"), bytes("abce"), &block);
      ADD_FAILURE() << "type " << int(type) << " compared";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code, fatal_key_type);
    }
  }
}

class KeySearchTest : public test_support::EngineTest {
 protected:
  // 4-byte keys in 46-byte nodes: leaves split at 4 entries into 2 and 2.
  void make_index(int keys, bool duplicates = false) {
    const IndexSpec shape{static_cast<uint16_t>(duplicates ? 8 : 4), 0, duplicates};
    ASSERT_EQ(CREATE_INDEX_FILE(0, "S.IDX", duplicates ? 70 : 46, 0, 2, 1, &shape), 0);
    for (int i = 1; i <= keys; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key4(i)), static_cast<RecordPosition>(i), 0), 0);
  }
  NodeBuffer* node_at(RecordPosition position) { return GET_NODE(&file_table[0], position); }
};

TEST_F(KeySearchTest, EveryLookupOfAnEmptyIndexAnswersNone) {
  make_index(0);
  uint8_t out[8];
  const auto k = bytes(key4(1));
  struct Lookup {
    const char* name;
    RecordPosition (*call)(const uint8_t*, uint8_t*);
  };
  const Lookup lookups[] = {
      {"FIND_GREATER_EQUAL", [](const uint8_t* key, uint8_t* o) { return FIND_GREATER_EQUAL(0, key, o); }},
      {"FIND_GREATER", [](const uint8_t* key, uint8_t* o) { return FIND_GREATER(0, key, o); }},
      {"FIND_LESS", [](const uint8_t* key, uint8_t* o) { return FIND_LESS(0, key, o); }},
      {"FIND_LESS_EQUAL", [](const uint8_t* key, uint8_t* o) { return FIND_LESS_EQUAL(0, key, o); }},
      {"NEXT_KEY", [](const uint8_t*, uint8_t* o) { return NEXT_KEY(0, o); }},
      {"PREVIOUS_KEY", [](const uint8_t*, uint8_t* o) { return PREVIOUS_KEY(0, o); }},
      {"FIRST_KEY", [](const uint8_t*, uint8_t* o) { return FIRST_KEY(0, o); }},
      {"LAST_KEY", [](const uint8_t*, uint8_t* o) { return LAST_KEY(0, o); }},
  };
  for (const Lookup& l : lookups) {
    out[0] = 'x';
    EXPECT_EQ(l.call(k, out), 0u) << l.name;
    EXPECT_EQ(out[0], 0) << l.name;
    EXPECT_EQ(engine_error, 0) << l.name;
  }
  EXPECT_EQ(FIND_EQUAL(0, k), 0u);
  EXPECT_EQ(file_table[0].current_node, 0u);
}

TEST_F(KeySearchTest, AKeyBetweenALeafsLastEntryAndItsHighKey) {
  make_index(6);  // leaves [k001 k002] [k003 k004] [k005 k006]
  ASSERT_EQ(level_keys(0, 1), (std::vector<std::vector<std::string>>{
                                   {key4(1), key4(2)}, {key4(3), key4(4)}, {key4(5), key4(6)}}));
  ASSERT_EQ(DELETE_KEY(0, bytes(key4(2)), 2), 0);  // the first leaf keeps high key k002
  uint8_t out[4];
  // Mode 'S' moves on to the right neighbour; mode 'E' answers at once.
  EXPECT_EQ(FIND_GREATER_EQUAL(0, bytes(key4(2)), out), 3u);
  EXPECT_EQ(text(out), key4(3));
  EXPECT_EQ(FIND_EQUAL(0, bytes(key4(2))), 0u);
  EXPECT_EQ(file_table[0].current_node, index_test::level(0, 1)[0].position);
  EXPECT_EQ(file_table[0].current_entry, 2);
  EXPECT_EQ(PREVIOUS_KEY(0, out), 1u);
  // A present key: FIND_GREATER crosses the leaf boundary, FIND_LESS too.
  EXPECT_EQ(FIND_GREATER(0, bytes(key4(4)), out), 5u);
  EXPECT_EQ(text(out), key4(5));
  EXPECT_EQ(FIND_LESS(0, bytes(key4(3)), out), 1u);
  EXPECT_EQ(FIND_LESS_EQUAL(0, bytes(key4(3)), out), 3u);
  EXPECT_EQ(FIND_LESS_EQUAL(0, bytes(key4(2)), out), 1u);
  EXPECT_EQ(text(out), key4(1));
}

TEST_F(KeySearchTest, AnEmptyLeafInTheMiddleOfTheChainIsPassedBothWays) {
  make_index(6);
  // The middle leaf emptied in place, as deletion leaves it when the repair
  // above it would overfill an ancestor.
  NodeBuffer* middle = node_at(index_test::level(0, 1)[1].position);
  middle->bytes_used = 0;
  ASSERT_EQ(STORE_NODE(middle, 0), 0);
  uint8_t out[4];
  EXPECT_EQ(FIND_GREATER_EQUAL(0, bytes(key4(3)), out), 5u);
  EXPECT_EQ(FIND_LESS(0, bytes(key4(5)), out), 2u);
  EXPECT_EQ(text(out), key4(2));
  FIND_EQUAL(0, bytes(key4(2)));
  EXPECT_EQ(NEXT_KEY(0, out), 5u);
  // The first and the last leaf emptied too: FIRST_KEY and LAST_KEY walk on.
  NodeBuffer* first = node_at(index_test::level(0, 1)[0].position);
  first->bytes_used = 0;
  ASSERT_EQ(STORE_NODE(first, 0), 0);
  EXPECT_EQ(FIRST_KEY(0, out), 5u);
  EXPECT_EQ(PREVIOUS_KEY(0, out), 0u);
  ASSERT_EQ(DELETE_KEY(0, bytes(key4(5)), 5), 0);
  ASSERT_EQ(DELETE_KEY(0, bytes(key4(6)), 6), 0);
  EXPECT_EQ(LAST_KEY(0, out), 0u);
  EXPECT_EQ(FIRST_KEY(0, out), 0u);
}

TEST_F(KeySearchTest, TheAllOnesKeyIsSearchedInTheRightmostLeaf) {
  make_index(6);
  const std::string ones = index_test::ones(4);
  ASSERT_EQ(ADD_KEY(0, bytes(ones), 99, 0), 0);
  EXPECT_EQ(FIND_EQUAL(0, bytes(ones)), 99u);
  EXPECT_EQ(file_table[0].current_node, index_test::level(0, 1).back().position);
  uint8_t out[4];
  EXPECT_EQ(LAST_KEY(0, out), 99u);
  EXPECT_EQ(PREVIOUS_KEY(0, out), 6u);
  EXPECT_TRUE(index_test::IndexSound(0));
}

TEST_F(KeySearchTest, WithDuplicatesASuffixOfZeroFindsTheLowestPosition) {
  make_index(0, true);
  for (RecordPosition p : {9u, 3u, 700u, 7u}) ASSERT_EQ(ADD_KEY(0, bytes("same----"), p, 0), 0);
  ASSERT_EQ(ADD_KEY(0, bytes("samf----"), 1, 0), 0);
  uint8_t probe[8];
  std::memcpy(probe, "same", 4);
  platform::put_be32(probe + 4, 0);
  uint8_t out[8];
  EXPECT_EQ(FIND_GREATER_EQUAL(0, probe, out), 3u);
  EXPECT_EQ(platform::get_be32(out + 4), 3u);
  EXPECT_EQ(NEXT_KEY(0, out), 7u);
  EXPECT_EQ(NEXT_KEY(0, out), 9u);
  EXPECT_EQ(NEXT_KEY(0, out), 700u);
  EXPECT_EQ(NEXT_KEY(0, out), 1u);
  EXPECT_EQ(text(out), "samf");
  platform::put_be32(probe + 4, 7);
  EXPECT_EQ(FIND_EQUAL(0, probe), 7u);
}

TEST_F(KeySearchTest, ALeftLinkThatDoesNotLeadBackIsError34) {
  make_index(6);
  NodeBuffer* first = node_at(index_test::level(0, 1)[0].position);
  first->right_link = index_test::level(0, 1)[2].position;
  ASSERT_EQ(STORE_NODE(first, first->entry_count), 0);
  uint8_t out[4];
  FIND_EQUAL(0, bytes(key4(3)));
  EXPECT_EQ(PREVIOUS_KEY(0, out), 0u);
  EXPECT_EQ(engine_error, err_broken_link);
  EXPECT_EQ(out[0], 0);
}

// A damaged upper level ends the descent through ENGINE_FATAL.
TEST_F(KeySearchTest, AnImpossibleDescentIsFatal) {
  struct Case {
    const char* name;
    bool empty_root;  // else the root's first child becomes 0
    int16_t code;
    RecordPosition (*lookup)();
  };
  const Case cases[] = {
      {"a child of 0 on the way down", false, fatal_search_descent, [] { return FIND_EQUAL(0, bytes(key4(1))); }},
      {"a child of 0 on the way to the first key", false, fatal_first_descent,
       [] {
         uint8_t out[4];
         return FIRST_KEY(0, out);
       }},
      {"a non-leaf node without entries", true, fatal_search_state, [] { return FIND_EQUAL(0, bytes(key4(1))); }},
      {"no child on the way to the last key", true, fatal_last_descent,
       [] {
         uint8_t out[4];
         return LAST_KEY(0, out);
       }},
  };
  for (const Case& c : cases) {
    const std::string name = "F" + std::to_string(&c - cases) + ".IDX";
    const IndexSpec shape{4, 0, false};
    ASSERT_EQ(CREATE_INDEX_FILE(0, name.c_str(), 46, 0, 2, 1, &shape), 0);
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(ADD_KEY(0, bytes(key4(i)), static_cast<RecordPosition>(i), 0), 0);
    NodeBuffer* root = node_at(file_table[0].header.root_node);
    if (c.empty_root) {
      root->bytes_used = 0;
      ASSERT_EQ(STORE_NODE(root, 0), 0);
    } else {
      platform::put_le32(ENTRY_AT(root, 1) - 4, 0);
      ASSERT_EQ(STORE_NODE(root, root->entry_count), 0);
    }
    try {
      c.lookup();
      ADD_FAILURE() << c.name << ": no fatal error";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code, c.code) << c.name;
    }
    ASSERT_EQ(CLOSE_FILE(0), 0);
  }
}

}  // namespace

namespace {

// Found by fuzzing damaged nodes: a right link that leads back along its
// level made every walk past it run forever. Each walk now ends through
// fatal 240 once it has passed more nodes than the file holds.
TEST_F(KeySearchTest, ACircleOfRightLinksEndsTheWalk) {
  struct Case {
    const char* name;
    RecordPosition (*walk)();
  };
  const Case cases[] = {
      {"search for a key above them all", [] { return FIND_EQUAL(0, bytes("\xFF\xFF\xFF\xFE")); }},
      {"insertion above them all", [] { return RecordPosition(ADD_KEY(0, bytes("\xFF\xFF\xFF\xFE"), 99, 0)); }},
      {"deletion above them all", [] { return RecordPosition(DELETE_KEY(0, bytes("\xFF\xFF\xFF\xFE"), 99)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_index(6);
    // The rightmost leaf leads back to the first, and its high key no
    // longer closes the level.
    const std::vector<index_test::NodeView> leaves = index_test::level(0, 1);
    NodeBuffer* last = node_at(leaves.back().position);
    last->right_link = leaves.front().position;
    std::memset(HIGH_KEY_SLOT(last), 'x', 4);
    ASSERT_EQ(STORE_NODE(last, last->entry_count), 0);
    try {
      c.walk();
      ADD_FAILURE() << "the walk ended without a fatal error";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code, fatal_tree_depth);
    }
    CLOSE_FILE(0);
    std::remove("S.IDX");
  }
}

}  // namespace

namespace {

// COMPARE_KEYS in its forward types against a byte-by-byte comparison, for
// every key length and every place of the first difference (the
// comparison goes eight bytes at a time).
TEST(CompareKeysTest, ForwardOrderAgreesWithBytewiseAtEveryPlace) {
  FileControlBlock block{};
  block.header.key_type = 12;
  for (int length = 1; length <= max_key_length; ++length) {
    block.header.key_length = static_cast<uint16_t>(length);
    uint8_t a[max_key_length];
    uint8_t b[max_key_length];
    for (int i = 0; i < length; ++i) a[i] = b[i] = static_cast<uint8_t>('a' + i % 26);
    ASSERT_EQ(COMPARE_KEYS(a, b, &block), 0) << "length " << length;
    for (int place = 0; place < length; ++place) {
      for (const auto& [x, y] : {std::pair<uint8_t, uint8_t>{0x01, 0xFF}, {0x80, 0x7F}, {' ', '!'}}) {
        a[place] = x;
        b[place] = y;
        const int expected = x > y ? place + 1 : -(place + 1);
        ASSERT_EQ(COMPARE_KEYS(a, b, &block), expected) << "length " << length << " place " << place;
        ASSERT_EQ(COMPARE_KEYS(b, a, &block), -expected) << "length " << length << " place " << place;
        // A later difference does not count.
        if (place + 1 < length) {
          a[length - 1] = 0;
          b[length - 1] = 0xFF;
          ASSERT_EQ(COMPARE_KEYS(a, b, &block), expected) << "length " << length << " place " << place;
          a[length - 1] = b[length - 1] = 'q';
        }
      }
      a[place] = b[place] = static_cast<uint8_t>('a' + place % 26);
    }
  }
}

// What a node search leaves behind: its answer, the search state and the
// node's cursor with the cursor entry's decoded key.
struct SearchOutcome {
  int16_t fatal;  // the fatal code the search ended with, 0 = none
  int16_t answer, index, cmp_at, cmp_before;
  uint16_t pad_before;
  int16_t cursor;
  uint16_t offset, length, pad;
  std::string expanded;
  bool operator==(const SearchOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SearchOutcome& o) {
  return out << "fatal " << o.fatal << " answer " << o.answer << " index " << o.index << " at " << o.cmp_at << " before " << o.cmp_before
             << " pad " << o.pad_before << " cursor " << o.cursor << "@" << o.offset << "+" << o.length << " pad "
             << o.pad;
}

SearchOutcome outcome_of(int16_t answer, const NodeBuffer* b) {
  const int key_at = b->entry_layout == layout_key_suffix ? 0 : 4;
  // The cursor key and, where the layout keeps one, its position.
  const std::string expanded(reinterpret_cast<const char*>(b->expanded), key_at + b->key_length);
  return {0, answer, search_index, search_cmp_at, search_cmp_before, search_pad_before, b->cursor_number,
          b->cursor_offset, b->cursor_length, b->cursor_pad, b->cursor_number != 0 ? expanded : std::string()};
}

// COMPARE_KEYS spelled out: forward byte by byte, or type 1 from the end.
int16_t bytewise(const uint8_t* a, const uint8_t* b, int length, bool reverse) {
  if (reverse) {
    for (int i = length - 1; i >= 0; --i) {
      if (a[i] != b[i]) return static_cast<int16_t>(a[i] - b[i]);
    }
    return 0;
  }
  for (int i = 0; i < length; ++i) {
    if (a[i] != b[i]) return static_cast<int16_t>(a[i] > b[i] ? i + 1 : -(i + 1));
  }
  return 0;
}

// The node search addressing every entry it compares with ENTRY_AT (a
// compressed node decoded entry by entry): the answer and state that
// SEARCH_NODE must leave.
int16_t decoding_search(NodeBuffer* b, const uint8_t* key, char mode) {
  const int length = b->key_length;
  const bool reverse = (file_table[b->owner_file].header.key_type & 0xEF) == 1;
  auto order = [&](const uint8_t* entry) { return bytewise(key, entry, length, reverse); };
  const int16_t n = b->entry_count;
  search_cmp_before = 0;
  search_pad_before = 0;
  auto moved_right = [] {
    search_cmp_at = 1;
    search_index = 0;
    return static_cast<int16_t>(-1);
  };
  if (b->leaf_flag == 1) {
    if (order(HIGH_KEY_SLOT(b)) > 0) return moved_right();
    if (mode == 'S' && n == 0 && b->right_link != 0) return moved_right();
  } else if (b->compression == 0 && n > 0) {
    if (order(ENTRY_AT(b, n)) > 0) return moved_right();
  }
  if (n == 0) {
    search_index = 0;
    search_cmp_at = -1;
    return -2;
  }
  int16_t lo = 1;
  int16_t hi = n;
  if (b->compression == 0) {
    while (hi - lo + 1 > 3) {
      const int16_t mid = static_cast<int16_t>(lo + (hi - lo + 1) / 2);
      search_index = mid;
      search_cmp_at = order(ENTRY_AT(b, mid));
      if (search_cmp_at == 0) return mid;
      if (search_cmp_at > 0) {
        lo = static_cast<int16_t>(mid + 1);
      } else {
        hi = mid;
      }
    }
  } else if (b->cursor_number != 0) {
    const int16_t r = order(ENTRY_AT(b, b->cursor_number));
    search_cmp_before = r;
    search_pad_before = b->cursor_pad;
    if (r == 0) {
      search_cmp_at = 0;
      search_cmp_before = -1;
      search_index = b->cursor_number;
      return b->cursor_number;
    }
    if (r > 0) {
      lo = static_cast<int16_t>(b->cursor_number + 1);
    } else {
      search_cmp_before = 0;
    }
  }
  for (int16_t i = lo; i <= hi; ++i) {
    search_index = i;
    search_cmp_at = order(ENTRY_AT(b, i));
    if (search_cmp_at > 0) {
      search_cmp_before = search_cmp_at;
      search_pad_before = b->cursor_pad;
      continue;
    }
    if (search_cmp_at == 0) return i;
    return mode == 'E' ? -2 : i;
  }
  if (mode == 'S' && b->right_link != 0) return moved_right();
  if (b->compression != 0 && b->leaf_flag != 1) return moved_right();
  search_cmp_at = search_cmp_before;
  search_index = static_cast<int16_t>(n + 1);
  return -2;
}

// Runs a search on the buffer and restores the buffer as it was before.
template <typename Search>
SearchOutcome run_search(NodeBuffer* b, Search search) {
  const NodeBuffer before = *b;
  SearchOutcome outcome{};
  try {
    outcome = outcome_of(search(), b);
  } catch (const FatalError& e) {
    outcome.fatal = e.code;
  }
  *b = before;
  return outcome;
}

SearchOutcome search(NodeBuffer* b, const std::string& key, char mode) {
  return run_search(b, [&] { return SEARCH_NODE(b, bytes(key), mode); });
}

SearchOutcome decoded_search(NodeBuffer* b, const std::string& key, char mode) {
  return run_search(b, [&] { return decoding_search(b, bytes(key), mode); });
}

// SEARCH_NODE on every node of indexes of every key type, with long
// shared prefixes and trailing pads, in every mode, from a cursor on every
// entry and from none, against the search that addresses each entry with
// ENTRY_AT: answers, search state, cursor and decoded cursor key are the
// same. The search passes compressed entries without decoding them and
// probes uncompressed ones without moving the cursor, so a lead count or
// pad read wrongly, or a cursor left elsewhere, shows here.
TEST_F(KeySearchTest, ANodeIsSearchedAsAddressingEveryEntryComparedSearchesIt) {
  struct Config {
    uint8_t key_type;
    bool duplicates;
  };
  const Config configs[] = {{0, false}, {0, true},  {1, false},  {17, true}, {4, false},
                            {8, false}, {12, false}, {4, true}, {8, true},  {12, true}, {28, false}};
  constexpr int length = 12;
  std::mt19937 random(7);
  for (const Config& config : configs) {
    SCOPED_TRACE("key type " + std::to_string(config.key_type) + (config.duplicates ? " with duplicates" : ""));
    const IndexSpec shape{length, config.key_type, config.duplicates};
    ASSERT_EQ(CREATE_INDEX_FILE(0, "P.IDX", 160, 0, 2, 1, &shape), 0);
    // Values over few letters, many ending in pads, so that entries share
    // long and varying prefixes.
    const int value_length = config.duplicates ? length - 4 : length;
    auto value = [&] {
      static const char letters[] = {'\x1f', ' ', 'a', 'b', '\xff'};
      std::string v(static_cast<size_t>(random() % 4), 'a');
      const size_t body = random() % (value_length + 1);
      while (v.size() < body) v += letters[random() % sizeof letters];
      v.resize(value_length, ' ');
      if (config.duplicates) v.resize(length, '\0');
      return v;
    };
    std::vector<std::string> probes;
    for (RecordPosition p = 1; p <= 300; ++p) {
      std::string v = value();
      if (config.duplicates) platform::put_be32(reinterpret_cast<uint8_t*>(v.data()) + length - 4, p % 7);
      const int16_t rc = ADD_KEY(0, bytes(v), p, 0);
      ASSERT_TRUE(rc == 0 || rc == err_key_exists) << rc;
      probes.push_back(v);
      probes.push_back(value());
    }
    probes.push_back(index_test::ones(length));

    std::vector<RecordPosition> nodes;
    for (int depth = 0;; ++depth) {
      const std::vector<index_test::NodeView> row = index_test::level(0, depth);
      for (const index_test::NodeView& v : row) nodes.push_back(v.position);
      if (row.empty() || row.front().leaf) break;
    }
    ASSERT_GT(nodes.size(), 10u);
    for (const RecordPosition position : nodes) {
      NodeBuffer* b = node_at(position);
      ASSERT_NE(b, nullptr);
      for (int16_t cursor = 0; cursor <= b->entry_count; ++cursor) {
        for (const std::string& probe : probes) {
          for (const char mode : {'L', 'S', 'E'}) {
            b->cursor_number = b->cursor_offset = b->cursor_length = 0;
            if (cursor != 0) ENTRY_AT(b, cursor);
            ASSERT_EQ(search(b, probe, mode), decoded_search(b, probe, mode))
                << "node " << position << " cursor " << cursor << " mode " << mode;
          }
        }
      }
      // A damaged first entry with a lead count takes its leading bytes
      // from whatever `expanded` holds, and the entries after it shift.
      if (config.key_type & compress_lead) {
        uint8_t& first_lead = b->entries[b->entry_layout == layout_key_suffix ? 0 : 4];
        const uint8_t kept = first_lead;
        first_lead = 1;
        for (const std::string& probe : probes) {
          for (const char mode : {'L', 'S', 'E'}) {
            b->cursor_number = b->cursor_offset = b->cursor_length = 0;
            ASSERT_EQ(search(b, probe, mode), decoded_search(b, probe, mode))
                << "damaged node " << position << " mode " << mode;
          }
        }
        first_lead = kept;
      }
    }
    ASSERT_EQ(CLOSE_FILE(0), 0);
    std::remove("P.IDX");
  }
}

}  // namespace
