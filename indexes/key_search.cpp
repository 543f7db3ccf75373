// Key comparison, the search of one node, the descent with the move-right
// rule, and the keyed lookups (key format and tree rules in key_search.h).

#include "indexes/key_search.h"

#include <bit>
#include <cstring>

#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"

int16_t search_index = 0;
int16_t search_cmp_at = 0;
int16_t search_cmp_before = 0;
uint16_t search_pad_before = 0;
RecordPosition visit_node = 0;
RecordPosition found_leaf = 0;
uint8_t found_key[max_key_length];

int16_t path_depth = 0;
RecordPosition path_node[max_path_depth + 1];
int16_t path_index[max_path_depth + 1];
int16_t path_count[max_path_depth + 1];
uint8_t path_full[max_path_depth + 1];

namespace {

FileControlBlock* owner_of(const NodeBuffer* buffer) { return &file_table[buffer->owner_file]; }

int16_t moved_right() {
  search_cmp_at = 1;
  search_index = 0;
  return -1;
}

void copy_key(uint8_t* out_key, const uint8_t* key, const FileControlBlock* index) {
  std::memcpy(out_key, key, index->header.key_length);
}

void empty_key(uint8_t* out_key) {
  if (out_key) out_key[0] = 0;
}

// The entry n of a fetched leaf into out_key; its record position.
RecordPosition answer_entry(NodeBuffer* leaf, int16_t n, FileControlBlock* index, uint8_t* out_key) {
  const uint8_t* key = ENTRY_AT(leaf, n);
  if (out_key) copy_key(out_key, key, index);
  return POSITION_AT(leaf, n);
}

// Index of the lowest-addressed byte in which two chunks loaded from
// memory differ, from the lowest set bit of their difference in the host's
// byte order; the difference is not 0.
template <typename Chunk>
inline int differing_byte(Chunk d) {
  const int bit = std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d);
  return bit / 8;
}

template <typename Chunk>
inline bool chunk_differs(const uint8_t* a, const uint8_t* b, int at, int* place) {
  Chunk x;
  Chunk y;
  std::memcpy(&x, a + at, sizeof x);
  std::memcpy(&y, b + at, sizeof y);
  if (x == y) return false;
  *place = at + differing_byte<Chunk>(x ^ y);
  return true;
}

// Place of the first byte in [0, length) where a and b differ, or length.
// Eight (or four) bytes at a time; the last chunk overlaps the one before
// instead of reading past the end.
inline int first_difference(const uint8_t* a, const uint8_t* b, int length) {
  int place = length;
  if (length >= 8) {
    int i = 0;
    for (; i + 8 <= length; i += 8) {
      if (chunk_differs<uint64_t>(a, b, i, &place)) return place;
    }
    if (i < length && chunk_differs<uint64_t>(a, b, length - 8, &place)) return place;
    return length;
  }
  if (length >= 4) {
    if (chunk_differs<uint32_t>(a, b, 0, &place) || chunk_differs<uint32_t>(a, b, length - 4, &place)) return place;
    return length;
  }
  for (int i = 0; i < length; ++i) {
    if (a[i] != b[i]) return i;
  }
  return length;
}

// The forward order of key a against b from byte `from` on, the bytes
// before it being equal: 0, or +-k with k the 1-based place of the first
// difference.
inline int16_t forward_order(const uint8_t* a, const uint8_t* b, int from, int length) {
  const int d = from + first_difference(a + from, b + from, length - from);
  if (d == length) return 0;
  return static_cast<int16_t>(a[d] > b[d] ? d + 1 : -(d + 1));
}

// The forward order of the search key against a stored entry whose first
// `lead` bytes equal the key's: its body, then its pad bytes, then its
// position suffix (layouts 0 and 3) as stored.
int16_t order_against_stored(const uint8_t* key, const uint8_t* body, int lead, int body_length, int pad,
                             int compressible, int key_length) {
  const int d = first_difference(key + lead, body, body_length);
  if (d < body_length) return static_cast<int16_t>(key[lead + d] > body[d] ? lead + d + 1 : -(lead + d + 1));
  for (int j = compressible - pad; j < compressible; ++j) {
    if (key[j] != pad_char) return static_cast<int16_t>(key[j] > pad_char ? j + 1 : -(j + 1));
  }
  const uint8_t* suffix = body + body_length;
  const int d2 = first_difference(key + compressible, suffix, key_length - compressible);
  if (compressible + d2 == key_length) return 0;
  const int j = compressible + d2;
  return static_cast<int16_t>(key[j] > suffix[d2] ? j + 1 : -(j + 1));
}

// Makes entry n, stored at offset, the cursor entry with its key in
// `expanded`, as EXPAND_ENTRY leaves it. Its first `lead` bytes are those of
// the search key, which shares them with the entry.
void expand_at(NodeBuffer* b, const EntryShape& s, const uint8_t* key, int16_t n, int offset, int lead, int pad) {
  const uint8_t* p = b->entries + offset;
  const int body = s.compressible - lead - pad;
  uint8_t* expanded_key = b->expanded + s.position_bytes;
  if (s.position_bytes != 0) std::memcpy(b->expanded, p, 4);
  std::memmove(expanded_key, key, static_cast<size_t>(lead));
  std::memcpy(expanded_key + lead, p + s.head, static_cast<size_t>(body));
  std::memset(expanded_key + lead + body, pad_char, static_cast<size_t>(pad));
  if (s.suffix_bytes != 0) std::memcpy(expanded_key + s.compressible, p + s.head + body, 4);
  b->cursor_number = n;
  b->cursor_offset = static_cast<uint16_t>(offset);
  b->cursor_length = static_cast<uint16_t>(s.head + body + s.suffix_bytes);
  b->cursor_pad = static_cast<uint16_t>(pad);
}

bool forward_type(const FileControlBlock* index) {
  const int type = index->header.key_type & 0xEF;
  return type == 0 || type == 4 || type == 8 || type == 12;
}

enum class Scan { stopped, passed, by_expansion };

// The loop of scan_packed for one shape of stored entry, the search state
// kept in locals and set when the scan ends.
template <bool lead_on, bool pad_on, int position_bytes, int suffix_bytes>
Scan scan_entries(NodeBuffer* b, const uint8_t* key, int16_t lo, int16_t hi, char mode, int offset, int shared,
                  int16_t* answer) {
  constexpr int head = position_bytes + (lead_on ? 1 : 0) + (pad_on ? 1 : 0);
  const int key_length = b->key_length;
  const int compressible = key_length - suffix_bytes;
  const int used = b->bytes_used;
  const uint8_t* entries = b->entries;
  int16_t cmp_before = search_cmp_before;
  uint16_t pad_before = search_pad_before;
  int16_t compared = 0;  // the last entry compared from its body, 0 = none
  int compared_offset = 0;
  for (int16_t i = lo; i <= hi; ++i) {
    if (offset + head > used) ENGINE_FATAL(fatal_entry_overrun);
    const uint8_t* p = entries + offset;
    const int lead = lead_on ? p[position_bytes] : 0;
    const int pad = pad_on ? p[head - 1] : 0;
    if (lead + pad > compressible) ENGINE_FATAL(fatal_entry_overrun);
    const int body = compressible - lead - pad;
    const int length = head + body + suffix_bytes;
    if (offset + length > used) ENGINE_FATAL(fatal_entry_overrun);
    int16_t r;
    if (lead > shared) {
      r = static_cast<int16_t>(shared + 1);
    } else {
      // Most entries differ from the key in their first body byte.
      if (body > 0 && key[lead] != p[head]) {
        r = static_cast<int16_t>(key[lead] > p[head] ? lead + 1 : -(lead + 1));
      } else {
        r = order_against_stored(key, p + head, lead, body, pad, compressible, key_length);
      }
      compared = i;
      compared_offset = offset;
    }
    if (r > 0) {
      cmp_before = r;
      pad_before = static_cast<uint16_t>(pad);
      shared = r - 1;
      offset += length;
      continue;
    }
    search_index = i;
    search_cmp_at = r;
    search_cmp_before = cmp_before;
    search_pad_before = pad_before;
    expand_at(b, ENTRY_SHAPE(b), key, i, offset, lead, pad);
    *answer = r == 0 || mode != 'E' ? i : static_cast<int16_t>(-2);
    return Scan::stopped;
  }
  // The key is greater than every entry scanned: the cursor goes to the
  // last one, decoded on from the last entry compared.
  search_index = hi;
  search_cmp_at = cmp_before;
  search_cmp_before = cmp_before;
  search_pad_before = pad_before;
  if (compared != 0) {
    const uint8_t* p = entries + compared_offset;
    expand_at(b, ENTRY_SHAPE(b), key, compared, compared_offset, lead_on ? p[position_bytes] : 0,
              pad_on ? p[head - 1] : 0);
  }
  ENTRY_AT(b, hi);
  return Scan::passed;
}

template <bool lead_on, bool pad_on>
Scan scan_layout(NodeBuffer* b, const uint8_t* key, int16_t lo, int16_t hi, char mode, int offset, int shared,
                 int16_t* answer) {
  switch (b->entry_layout) {
    case layout_key_suffix:
      return scan_entries<lead_on, pad_on, 0, 4>(b, key, lo, hi, mode, offset, shared, answer);
    case layout_position_key:
      return scan_entries<lead_on, pad_on, 4, 0>(b, key, lo, hi, mode, offset, shared, answer);
    case layout_child_key_suffix:
      return scan_entries<lead_on, pad_on, 4, 4>(b, key, lo, hi, mode, offset, shared, answer);
    default:
      return Scan::by_expansion;
  }
}

// The linear scan of entries lo to hi of a compressed node with a forward
// key type, without decoding the entries it passes. Going along, `shared`
// is the number of leading bytes the key shares with the entry before; an
// entry whose lead count is larger shares those bytes with that entry too,
// so the key orders against it as against the entry before, and only an
// entry with a lead count up to `shared` (its leading bytes then being the
// key's) is compared, from its body on. The search state and the cursor
// end as the scan through ENTRY_AT leaves them, the same checks of every
// entry passed included. by_expansion: the scan must decode (it starts at
// the cursor entry, or entry 1 of the node has leading bytes to take from
// `expanded`).
Scan scan_packed(NodeBuffer* b, const uint8_t* key, int16_t lo, int16_t hi, char mode, int16_t* answer) {
  if (lo > hi) return Scan::passed;
  const EntryShape s = ENTRY_SHAPE(b);
  int offset;
  int shared;
  if (b->cursor_number != 0 && lo == b->cursor_number + 1) {
    // The key is greater than the cursor entry (search_cmp_before).
    offset = b->cursor_offset + b->cursor_length;
    shared = search_cmp_before - 1;
  } else if (lo == 1 && b->cursor_number != 1) {
    offset = 0;
    shared = 0;
    if (s.head > b->bytes_used || (s.lead_on && b->entries[s.position_bytes] != 0)) return Scan::by_expansion;
  } else {
    return Scan::by_expansion;
  }
  switch (b->compression) {
    case compress_lead:
      return scan_layout<true, false>(b, key, lo, hi, mode, offset, shared, answer);
    case compress_pad:
      return scan_layout<false, true>(b, key, lo, hi, mode, offset, shared, answer);
    case compress_lead | compress_pad:
      return scan_layout<true, true>(b, key, lo, hi, mode, offset, shared, answer);
    default:
      return Scan::by_expansion;
  }
}

}  // namespace

int16_t COMPARE_KEYS(const uint8_t* a, const uint8_t* b, FileControlBlock* index) {
  const int length = index->header.key_length;
  switch (index->header.key_type & 0xEF) {
    case 0:
    case 4:
    case 8:
    case 12:
      return forward_order(a, b, 0, length);
    case 1:
      for (int i = length - 1; i >= 0; --i) {
        if (a[i] != b[i]) return static_cast<int16_t>(a[i] - b[i]);
      }
      return 0;
    default:
      ENGINE_FATAL(fatal_key_type);
  }
}

int16_t SEARCH_NODE(NodeBuffer* buffer, const uint8_t* key, char mode) {
  FileControlBlock* index = owner_of(buffer);
  const int16_t n = buffer->entry_count;
  const bool forward = forward_type(index);
  const int key_length = index->header.key_length;
  // COMPARE_KEYS, with the forward comparison inline.
  auto order = [&](const uint8_t* entry) {
    return forward ? forward_order(key, entry, 0, key_length) : COMPARE_KEYS(key, entry, index);
  };
  search_cmp_before = 0;
  search_pad_before = 0;

  if (buffer->leaf_flag == 1) {
    if (order(HIGH_KEY_SLOT(buffer)) > 0) return moved_right();
    if (mode == 'S' && n == 0 && buffer->right_link != 0) return moved_right();
  } else if (buffer->compression == 0 && n > 0) {
    // The last entry's key is the node's high key.
    if (order(ENTRY_AT(buffer, n)) > 0) return moved_right();
  }
  if (n == 0) {
    search_index = 0;
    search_cmp_at = -1;
    return -2;
  }

  int16_t lo = 1;
  int16_t hi = n;
  if (buffer->compression != 0) {
    if (buffer->cursor_number != 0) {
      // Start after the cursor when the key lies beyond it, so ascending
      // searches on one node decode each entry once.
      const int16_t r = order(ENTRY_AT(buffer, buffer->cursor_number));
      search_cmp_before = r;
      search_pad_before = buffer->cursor_pad;
      if (r > 0) {
        lo = static_cast<int16_t>(buffer->cursor_number + 1);
      } else if (r == 0) {
        search_cmp_at = 0;
        search_cmp_before = -1;
        search_index = buffer->cursor_number;
        return buffer->cursor_number;
      } else {
        search_cmp_before = 0;
      }
    }
  } else {
    // Entry i's key lies at a fixed stride; the cursor and the search state
    // are set once, as addressing each probed entry with ENTRY_AT leaves
    // them: on the entry where the search stops.
    const bool leading_position = buffer->entry_layout != layout_key_suffix;
    const int stride = key_length + (leading_position ? 4 : 0);
    const uint8_t* first = buffer->entries + (leading_position ? 4 : 0);
    auto stop_at = [&](int16_t i, int16_t r) {
      search_index = i;
      search_cmp_at = r;
      buffer->cursor_number = i;
      buffer->cursor_length = static_cast<uint16_t>(stride);
      buffer->cursor_offset = static_cast<uint16_t>(stride * (i - 1));
    };
    while (hi - lo + 1 > 3) {
      const int16_t mid = static_cast<int16_t>(lo + (hi - lo + 1) / 2);
      const int16_t r = order(first + stride * (mid - 1));
      if (r > 0) {
        lo = static_cast<int16_t>(mid + 1);
      } else if (r < 0) {
        hi = mid;
      } else {
        stop_at(mid, 0);
        return mid;
      }
    }
    if (hi < lo) ENGINE_FATAL(fatal_search_bounds);
    int16_t r = 0;
    for (int16_t i = lo; i <= hi; ++i) {
      r = order(first + stride * (i - 1));
      if (r > 0) {
        search_cmp_before = r;
        search_pad_before = buffer->cursor_pad;
        continue;
      }
      stop_at(i, r);
      if (r == 0) return i;
      return mode == 'E' ? -2 : i;
    }
    stop_at(hi, r);
  }

  bool decode = buffer->compression != 0;
  if (decode && forward) {
    int16_t answer = 0;
    switch (scan_packed(buffer, key, lo, hi, mode, &answer)) {
      case Scan::stopped:
        return answer;
      case Scan::passed:
        decode = false;
        break;
      case Scan::by_expansion:
        break;
    }
  }
  for (int16_t i = lo; decode && i <= hi; ++i) {
    search_index = i;
    search_cmp_at = order(ENTRY_AT(buffer, i));
    if (search_cmp_at > 0) {
      search_cmp_before = search_cmp_at;
      search_pad_before = buffer->cursor_pad;
      continue;
    }
    if (search_cmp_at == 0) return i;
    return mode == 'E' ? -2 : i;
  }

  // The key is greater than every entry.
  if (mode == 'S' && buffer->right_link != 0) return moved_right();
  if (buffer->compression != 0 && buffer->leaf_flag != 1) return moved_right();
  search_cmp_at = search_cmp_before;
  search_index = static_cast<int16_t>(n + 1);
  return -2;
}

LinkWalk START_WALK(FileControlBlock* index) {
  const FileHeader& file = BASE_BLOCK(index)->header;
  const uint32_t node_size = file.node_size != 0 ? file.node_size : 1;
  return LinkWalk{0, static_cast<uint32_t>(file.logical_end) / node_size + 2};
}

void STEP_WALK(LinkWalk* walk) {
  if (++walk->steps > walk->limit) ENGINE_FATAL(fatal_tree_depth);
}

NodeBuffer* MOVE_RIGHT(NodeBuffer* buffer, FileControlBlock* index, const uint8_t* key) {
  LinkWalk walk = START_WALK(index);
  while (buffer) {
    STEP_WALK(&walk);
    if (SEARCH_NODE(buffer, key, 'L') != -1) return buffer;
    const RecordPosition right = buffer->right_link;
    if (LOCK_NODE(right, index) != 0) return nullptr;
    if (UNLOCK_NODE(buffer->node_position, index) != 0) return nullptr;
    buffer = GET_NODE(index, right);
  }
  return nullptr;
}

RecordPosition SEARCH_LEAVES(NodeBuffer* buffer, FileControlBlock* index, const uint8_t* key,
                             char mode) {
  LinkWalk walk = START_WALK(index);
  for (;;) {
    STEP_WALK(&walk);
    const int16_t answer = SEARCH_NODE(buffer, key, mode);
    if (answer == -1) {
      visit_node = buffer->right_link;
      buffer = GET_NODE(index, visit_node);
      if (!buffer) return 0;
      continue;
    }
    found_leaf = visit_node;
    if (answer == -2) return 0;
    copy_key(found_key, ENTRY_AT(buffer, answer), index);
    return POSITION_AT(buffer, answer);
  }
}

NodeBuffer* DESCEND(FileControlBlock* index, const uint8_t* key, Descent purpose) {
  struct Fatals {
    int16_t state;
    int16_t descent;
  };
  static constexpr Fatals fatals[] = {{fatal_search_state, fatal_search_descent},
                                      {fatal_add_state, fatal_add_descent},
                                      {fatal_delete_state, fatal_delete_descent}};
  const Fatals& fatal = fatals[static_cast<int>(purpose)];
  const bool record = purpose != Descent::search;
  // The repair after a removal may replace a separator by a key that is
  // stored longer (by at most key_length bytes), under lead compression as
  // under pad compression: the fullness of the recorded ancestors is kept
  // for both.
  const bool fullness =
      purpose == Descent::remove && (index->header.key_type & (compress_lead | compress_pad)) != 0;
  const int key_length = index->header.key_length;
  RecordPosition at = index->header.root_node;
  LinkWalk walk = START_WALK(index);
  for (;;) {
    STEP_WALK(&walk);
    visit_node = at;
    NodeBuffer* node = GET_NODE(index, at);
    if (!node || node->leaf_flag == 1) return node;
    const int16_t answer = SEARCH_NODE(node, key, 'L');
    if (answer == -1) {
      at = node->right_link;
    } else if (answer == -2) {
      ENGINE_FATAL(fatal.state);
    } else {
      if (record) {
        if (++path_depth > max_path_depth) ENGINE_FATAL(fatal_tree_depth);
        path_node[path_depth] = at;
        path_index[path_depth] = answer;
        if (fullness) {
          path_count[path_depth] = node->entry_count;
          path_full[path_depth] = key_length + node->bytes_used > node->byte_limit ? 1 : 0;
        }
      }
      at = CHILD_AT(node, answer);
    }
    if (at == 0) ENGINE_FATAL(fatal.descent);
  }
}

RecordPosition SEARCH_TREE(FileControlBlock* index, const uint8_t* key, char mode) {
  visit_node = 0;
  found_leaf = 0;
  found_key[0] = 0;
  if (index->header.root_node == 0) {
    search_index = 0;
    return 0;
  }
  NodeBuffer* leaf = DESCEND(index, key, Descent::search);
  if (!leaf) return 0;
  return SEARCH_LEAVES(leaf, index, key, mode == 'E' ? 'E' : 'S');
}

void APPEND_POSITION(uint8_t* key, FileControlBlock* index, RecordPosition position) {
  const int length = index->header.key_length;
  if (length < 4) ENGINE_FATAL(fatal_entry_overrun);
  platform::put_be32(key + length - 4, position);
}

RecordPosition FIND_EQUAL(int16_t file_number, const uint8_t* key) {
  engine_error = 0;
  FileControlBlock* index = LOCATE_FILE(file_number);
  if (!index) return 0;
  const RecordPosition result = SEARCH_TREE(index, key, 'E');
  index->current_entry = search_index;
  index->current_node = found_leaf;
  return result;
}

RecordPosition FIND_GREATER_EQUAL(int16_t file_number, const uint8_t* key, uint8_t* out_key) {
  engine_error = 0;
  FileControlBlock* index = LOCATE_FILE(file_number);
  if (!index) {
    empty_key(out_key);
    return 0;
  }
  const RecordPosition result = SEARCH_TREE(index, key, 'S');
  if (result != 0) {
    index->current_entry = search_index;
    index->current_node = found_leaf;
    if (out_key) copy_key(out_key, found_key, index);
  } else {
    index->current_entry = 0;
    index->current_node = 0;
    empty_key(out_key);
  }
  return result;
}

RecordPosition FIND_GREATER(int16_t file_number, const uint8_t* key, uint8_t* out_key) {
  const RecordPosition result = FIND_GREATER_EQUAL(file_number, key, out_key);
  if (result != 0 && search_cmp_at == 0) return NEXT_KEY(file_number, out_key);
  return result;
}

RecordPosition FIND_LESS(int16_t file_number, const uint8_t* key, uint8_t* out_key) {
  FIND_EQUAL(file_number, key);
  if (engine_error != 0) {
    empty_key(out_key);
    return 0;
  }
  return PREVIOUS_KEY(file_number, out_key);
}

RecordPosition FIND_LESS_EQUAL(int16_t file_number, const uint8_t* key, uint8_t* out_key) {
  const RecordPosition result = FIND_EQUAL(file_number, key);
  if (result != 0) {
    if (out_key) copy_key(out_key, found_key, &file_table[file_number]);
    return result;
  }
  if (engine_error != 0) {
    empty_key(out_key);
    return 0;
  }
  return PREVIOUS_KEY(file_number, out_key);
}

RecordPosition NEXT_KEY(int16_t file_number, uint8_t* out_key) {
  engine_error = 0;
  FileControlBlock* index = LOCATE_FILE(file_number);
  if (!index) {
    empty_key(out_key);
    return 0;
  }
  LinkWalk walk = START_WALK(index);
  for (;;) {
    STEP_WALK(&walk);
    if (index->current_node == 0) {
      empty_key(out_key);
      return 0;
    }
    NodeBuffer* node = GET_NODE(index, index->current_node);
    if (!node) {
      empty_key(out_key);
      return 0;
    }
    if (index->current_entry < node->entry_count) {
      ++index->current_entry;
      return answer_entry(node, index->current_entry, index, out_key);
    }
    index->current_node = node->right_link;
    index->current_entry = 0;
  }
}

RecordPosition PREVIOUS_KEY(int16_t file_number, uint8_t* out_key) {
  engine_error = 0;
  FileControlBlock* index = LOCATE_FILE(file_number);
  if (!index) {
    empty_key(out_key);
    return 0;
  }
  if (index->current_node == 0) {
    empty_key(out_key);
    return 0;
  }
  NodeBuffer* node = GET_NODE(index, index->current_node);
  if (!node) {
    empty_key(out_key);
    return 0;
  }
  LinkWalk walk = START_WALK(index);
  for (;;) {
    STEP_WALK(&walk);
    if (index->current_entry > 1) {
      --index->current_entry;
      return answer_entry(node, index->current_entry, index, out_key);
    }
    const RecordPosition here = node->node_position;
    index->current_node = node->left_link;
    if (index->current_node == 0) {
      empty_key(out_key);
      return 0;
    }
    NodeBuffer* left = GET_NODE(index, index->current_node);
    if (!left) {
      empty_key(out_key);
      return 0;
    }
    if (left->entry_count < 0) ENGINE_FATAL(fatal_negative_entry);
    if (left->right_link != here) {
      SET_ENGINE_ERROR(err_broken_link);
      empty_key(out_key);
      return 0;
    }
    index->current_entry = left->entry_count;
    if (left->entry_count != 0) return answer_entry(left, left->entry_count, index, out_key);
    node = left;
  }
}

RecordPosition FIRST_KEY(int16_t file_number, uint8_t* out_key) {
  engine_error = 0;
  FileControlBlock* index = LOCATE_FILE(file_number);
  if (!index) {
    empty_key(out_key);
    return 0;
  }
  RecordPosition position = index->header.root_node;
  NodeBuffer* node = nullptr;
  LinkWalk walk = START_WALK(index);
  while (position != 0) {
    STEP_WALK(&walk);
    node = GET_NODE(index, position);
    if (!node) break;
    if (node->leaf_flag == 1) {
      if (node->entry_count > 0) break;
      position = node->right_link;
      node = nullptr;
      continue;
    }
    if (node->entry_count == 0) ENGINE_FATAL(fatal_first_descent);
    position = CHILD_AT(node, 1);
    if (position == 0) ENGINE_FATAL(fatal_first_descent);
    node = nullptr;
  }
  if (!node) {
    index->current_node = 0;
    index->current_entry = 0;
    empty_key(out_key);
    return 0;
  }
  index->current_node = node->node_position;
  index->current_entry = 1;
  return answer_entry(node, 1, index, out_key);
}

RecordPosition LAST_KEY(int16_t file_number, uint8_t* out_key) {
  engine_error = 0;
  FileControlBlock* index = LOCATE_FILE(file_number);
  if (!index) {
    empty_key(out_key);
    return 0;
  }
  RecordPosition position = index->header.root_node;
  NodeBuffer* node = nullptr;
  LinkWalk walk = START_WALK(index);
  while (position != 0) {
    STEP_WALK(&walk);
    node = GET_NODE(index, position);
    if (!node) break;
    if (node->leaf_flag == 1) {
      if (node->entry_count > 0) break;
      position = node->left_link;
      node = nullptr;
      continue;
    }
    if (node->right_link != 0) {
      position = node->right_link;
      node = nullptr;
      continue;
    }
    // A non-leaf node without entries has no child to go down to.
    if (node->entry_count == 0) ENGINE_FATAL(fatal_last_descent);
    position = CHILD_AT(node, node->entry_count);
    if (position == 0) ENGINE_FATAL(fatal_last_descent);
    node = nullptr;
  }
  if (!node) {
    index->current_node = 0;
    index->current_entry = 0;
    empty_key(out_key);
    return 0;
  }
  index->current_node = node->node_position;
  index->current_entry = node->entry_count;
  return answer_entry(node, node->entry_count, index, out_key);
}
