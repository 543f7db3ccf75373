// Key insertion with node splits (rules in key_insert.h, node layout in
// node_buffer.h, tree rules in key_search.h).

#include "indexes/key_insert.h"

#include <cstring>

#include "indexes/key_search.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "engine/file_growth.h"

uint8_t work_key[max_key_length];
uint8_t saved_high_key[max_key_length];
uint8_t separator_key[max_key_length];
RecordPosition new_node = 0;

namespace {

using platform::put_le32;

int head_size(const NodeBuffer* b) { return b->entry_layout == layout_key_suffix ? 0 : 4; }

// Offset just past entry n (moves the cursor to n).
int entry_end(NodeBuffer* b, int16_t n) {
  ENTRY_AT(b, n);
  return b->cursor_offset + b->cursor_length;
}

// Bytes that entries n + 1 onward take once entry n + 1 is stored again
// with lead count 0, as the first entry of a new node.
int upper_part_size(NodeBuffer* b, int16_t n) {
  ENTRY_AT(b, static_cast<int16_t>(n + 1));
  int lead = 0;
  if (b->compression & compress_lead) lead = b->entries[b->cursor_offset + head_size(b)];
  return b->bytes_used - b->cursor_offset + lead;
}

// The split point: entries 1 to s stay, s + 1 to k move to the new node.
// Split mode 0 halves; when the chosen point leaves either half above the
// byte limit (strongly unequal compressed entries), the point is moved until
// both halves fit.
int16_t split_point(NodeBuffer* b, int16_t k, int16_t split_mode) {
  if (k < 2) ENGINE_FATAL(fatal_split_point);
  int16_t s;
  if (split_mode == 0) {
    s = static_cast<int16_t>(k / 2);
  } else if (split_mode == 1) {
    s = static_cast<int16_t>((6 * k) / 7);
  } else {
    s = static_cast<int16_t>(k / 7 + 1);
  }
  if (s < 1 || s >= k || entry_end(b, s) > b->byte_limit) s = static_cast<int16_t>(k / 2);
  const int limit = b->byte_limit;
  if (entry_end(b, s) <= limit && upper_part_size(b, s) <= limit) return s;
  while (s > 1 && entry_end(b, s) > limit) --s;
  while (s < k - 1 && upper_part_size(b, s) > limit && entry_end(b, static_cast<int16_t>(s + 1)) <= limit) {
    ++s;
  }
  if (entry_end(b, s) > limit || upper_part_size(b, s) > limit) ENGINE_FATAL(fatal_split_point);
  return s;
}

}  // namespace

void SHIFT_UP(NodeBuffer* buffer, int offset, int n) {
  const int length = buffer->bytes_used - offset;
  if (length > 0) std::memmove(buffer->entries + offset + n, buffer->entries + offset, static_cast<size_t>(length));
}

void SHIFT_DOWN(NodeBuffer* buffer, int offset, int n) {
  const int length = buffer->bytes_used - offset;
  if (length > 0) std::memmove(buffer->entries + offset - n, buffer->entries + offset, static_cast<size_t>(length));
}

void INSERT_ENTRY(NodeBuffer* buffer, const uint8_t* key, RecordPosition pointer) {
  if (search_cmp_at > 0 || search_cmp_before < 0) ENGINE_FATAL(fatal_move_state);
  const EntryShape shape = ENTRY_SHAPE(buffer);
  const bool lead_on = shape.lead_on;
  const bool pad_on = shape.pad_on;
  const int head = shape.position_bytes;
  const int c = shape.compressible;

  // Only an entry before the new one (search_cmp_before > 0) gives leading
  // bytes to share.
  int lead;
  int pad;
  ENTRY_COUNTS(shape, key, search_cmp_before - 1, search_pad_before, &lead, &pad);
  const int size = STORED_SIZE(shape, lead, pad);

  int place;
  if (search_cmp_at == 0) {
    place = buffer->cursor_offset + buffer->cursor_length;
  } else {
    const int at = buffer->cursor_offset;
    place = at;
    if (!lead_on) {
      SHIFT_UP(buffer, at, size);
    } else {
      // The successor may now share more leading bytes with the new key than
      // with its old predecessor: it then drops them from its body.
      uint8_t* counts = buffer->entries + at + head;
      const int old_lead = counts[0];
      const int successor_pad = pad_on ? counts[1] : 0;
      int shared = -search_cmp_at - 1;
      if (shared + successor_pad > c) shared = c - successor_pad;
      while (shared > 0 && shared + pad > c && key[shared - 1] == pad_char) --shared;
      if (old_lead > shared) {
        // The successor's lead reaches into the new key's pad bytes (the
        // pad rule lowered `shared`): were it kept, removing the new entry
        // later would hand the successor bytes that are stored only as a pad
        // count. The successor takes those bytes back into its body instead;
        // with the new entry this stays within one entry of the largest size.
        const int gain = old_lead - shared;
        const int body_at = at + head + (pad_on ? 2 : 1);
        SHIFT_UP(buffer, body_at, gain);
        buffer->bytes_used = static_cast<uint16_t>(buffer->bytes_used + gain);
        std::memcpy(buffer->entries + body_at, key + shared, static_cast<size_t>(gain));
        counts[0] = static_cast<uint8_t>(shared);
        buffer->cursor_length = static_cast<uint16_t>(buffer->cursor_length + gain);
        SHIFT_UP(buffer, at, size);
      } else if (old_lead == shared || shared - old_lead > size) {
        // A successor that stores fewer leading bytes than it shares (the
        // all-0xFF entry of a new root stores lead 0; a removal may leave an
        // entry so) may share more with the new key than the new entry
        // stores: dropping that much would reach before the new entry.
        // Its first old_lead bytes are the new key's as well, so it is kept
        // as stored and moved up.
        SHIFT_UP(buffer, at, size);
      } else {
        const int drop = shared - old_lead;
        buffer->cursor_length = static_cast<uint16_t>(buffer->cursor_length - drop);
        uint8_t* moved = buffer->entries + at + head + drop;
        moved[0] = static_cast<uint8_t>(shared);
        if (pad_on) moved[1] = static_cast<uint8_t>(successor_pad);
        if (head != 0) {
          SHIFT_DOWN(buffer, at + head + drop, drop);
          buffer->bytes_used = static_cast<uint16_t>(buffer->bytes_used - drop);
          SHIFT_UP(buffer, at, size);
        } else {
          SHIFT_UP(buffer, at + drop, size - drop);
          buffer->bytes_used = static_cast<uint16_t>(buffer->bytes_used - drop);
        }
      }
    }
    ++buffer->cursor_number;
    buffer->cursor_offset = static_cast<uint16_t>(buffer->cursor_offset + size);
  }

  ENCODE_ENTRY(buffer->entries + place, shape, key, pointer, lead, pad);
  buffer->bytes_used = static_cast<uint16_t>(buffer->bytes_used + size);
}

NodeBuffer* ALLOCATE_NODE(FileControlBlock* index) {
  FileControlBlock* base = BASE_BLOCK(index);
  CHECK_NODE_SHAPE(index);
  NodeBuffer* buffer;
  RecordPosition position;
  if (base->header.free_chain != 0) {
    buffer = GET_NODE(base, base->header.free_chain);
    if (!buffer) return nullptr;
    if (buffer->left_link != free_node_mark) {
      SET_ENGINE_ERROR(err_free_node_mark);
      return nullptr;
    }
    position = buffer->node_position;
    base->header.free_chain = buffer->right_link;
    if (WRITE_HEADERS(base) != 0) {
      base->header.free_chain = position;  // the node stays first on the chain
      return nullptr;
    }
  } else {
    // A node place that the header on disk does not hold is given back, so
    // that a failed allocation leaves no place that no tree reaches.
    const int32_t old_end = base->header.logical_end;
    const uint16_t node_size = base->header.node_size;
    if (base->header.file_kind == kind_variable) {
      const RecordPosition start = EXTEND_FILE(base, static_cast<uint16_t>(node_size + 6));
      if (start == 0) return nullptr;
      const AreaHeader area{mark_node, node_size, node_size};
      if (WRITE_AREA_HEADER(base, start + 6, area) != 0) {
        base->header.logical_end = old_end;
        return nullptr;
      }
      position = start + 6;
    } else {
      position = EXTEND_FILE(base, node_size);
      if (position == 0) return nullptr;
    }
    if (WRITE_HEADERS(index) != 0) {
      base->header.logical_end = old_end;
      return nullptr;
    }
    buffer = REUSE_BUFFER(nullptr);
    if (!buffer) return nullptr;
  }
  // A fresh node starts from a clean image, so that no bytes of the node
  // the buffer held before reach the file.
  std::memset(buffer->image, 0, BASE_BLOCK(index)->header.node_size);
  buffer->node_position = position;
  new_node = position;
  buffer->owner_file = index->file_number;
  buffer->key_length = index->header.key_length;
  buffer->compression = index->header.key_type & (compress_lead | compress_pad);
  buffer->changed = 'y';
  buffer->entry_count = 0;
  buffer->bytes_used = 0;
  buffer->cursor_number = 0;
  buffer->cursor_offset = 0;
  buffer->cursor_length = 0;
  buffer->cursor_pad = 0;
  buffer->right_link = 0;
  buffer->left_link = 0;
  buffer->node_member = static_cast<uint8_t>(index->header.member_number);
  return buffer;
}

int16_t NEW_ROOT(FileControlBlock* index, RecordPosition left, RecordPosition right,
                 const uint8_t* key) {
  NodeBuffer* root = ALLOCATE_NODE(index);
  if (!root) return engine_error;
  const bool leaf = right == 0;
  SET_NODE_LEVEL(root, index, leaf);
  search_cmp_before = 0;
  search_pad_before = 0;
  search_cmp_at = 0;
  INSERT_ENTRY(root, key, left);
  int16_t count;
  if (leaf) {
    std::memset(HIGH_KEY_SLOT(root), 0xFF, index->header.key_length);
    count = 1;
  } else {
    std::memset(saved_high_key, 0xFF, index->header.key_length);
    ENTRY_AT(root, 1);
    INSERT_ENTRY(root, saved_high_key, right);
    count = 2;
  }
  const int16_t rc = STORE_NODE(root, count);
  if (rc != 0) return rc;
  index->header.root_node = new_node;
  return WRITE_HEADERS(index);
}

int16_t INSERT_IN_NODE(NodeBuffer* buffer, FileControlBlock* index, const uint8_t* key,
                       RecordPosition pointer, int16_t split_mode) {
  const int key_length = index->header.key_length;
  for (;;) {
    NodeBuffer* b = buffer;
    const int16_t k = static_cast<int16_t>(b->entry_count + 1);
    const bool leaf = b->leaf_flag == 1;
    if (leaf) std::memcpy(saved_high_key, HIGH_KEY_SLOT(b), key_length);
    if (search_index == 0 || search_index > b->entry_count) search_cmp_at = 0;
    INSERT_ENTRY(b, key, pointer);
    if (b->bytes_used <= b->byte_limit) {
      const int16_t rc = STORE_NODE(b, k);
      if (rc == 0) UNLOCK_NODE(b->node_position, index);
      return rc;
    }

    // Split: b keeps entries 1 to s, a new node n takes s + 1 to k.
    const RecordPosition left_position = b->node_position;
    NodeBuffer* n = ALLOCATE_NODE(index);
    if (!n) {
      // b's image holds more than a node may: it must not be stored later.
      DROP_BUFFER(b);
      return engine_error;
    }
    SET_NODE_LEVEL(n, index, leaf);
    const int16_t s = split_point(b, k, split_mode);
    std::memcpy(separator_key, ENTRY_AT(b, s), key_length);
    const RecordPosition first_pointer = POSITION_AT(b, static_cast<int16_t>(s + 1));
    const uint8_t* first_key = ENTRY_AT(b, static_cast<int16_t>(s + 1));
    search_cmp_before = 0;
    search_cmp_at = 0;
    INSERT_ENTRY(n, first_key, first_pointer);
    const int rest = b->cursor_offset + b->cursor_length;
    const int rest_length = b->bytes_used - rest;
    std::memcpy(n->entries + n->bytes_used, b->entries + rest, static_cast<size_t>(rest_length));
    n->bytes_used = static_cast<uint16_t>(n->bytes_used + rest_length);
    b->bytes_used = b->cursor_offset;
    b->cursor_number = 0;
    b->cursor_offset = 0;
    b->cursor_length = 0;
    if (leaf) {
      std::memcpy(HIGH_KEY_SLOT(n), saved_high_key, key_length);
      std::memcpy(HIGH_KEY_SLOT(b), separator_key, key_length);
    }
    n->right_link = b->right_link;
    n->leaf_flag = b->leaf_flag;
    if (leaf) n->left_link = left_position;
    b->right_link = new_node;
    const RecordPosition right_position = new_node;
    const RecordPosition neighbour = n->right_link;

    // Until both halves are stored, the file holds b as it was before the
    // insertion; a half that could not be stored leaves the cache, so that
    // the next fetch reads the node as the file has it.
    int16_t rc = STORE_NODE(n, static_cast<int16_t>(k - s));
    if (rc != 0) DROP_BUFFER(n);
    if (rc == 0) rc = STORE_NODE(b, s);
    if (rc != 0) {
      DROP_BUFFER(b);
      return rc;
    }

    if (leaf && neighbour != 0) {
      if ((rc = LOCK_NODE(neighbour, index)) != 0) return rc;
      NodeBuffer* r = GET_NODE(index, neighbour);
      if (!r) return engine_error;
      r->left_link = right_position;
      if ((rc = STORE_NODE(r, r->entry_count)) != 0) return rc;
      UNLOCK_NODE(neighbour, index);
    }

    // The parent receives (separator, left half).
    if (path_depth == 0) {
      UNLOCK_NODE(left_position, index);
      return NEW_ROOT(index, left_position, right_position, separator_key);
    }
    const RecordPosition parent_position = path_node[path_depth];
    --path_depth;
    if ((rc = LOCK_NODE(parent_position, index)) != 0) return rc;
    NodeBuffer* parent = GET_NODE(index, parent_position);
    if (parent) parent = MOVE_RIGHT(parent, index, separator_key);
    if (!parent) return engine_error;
    if (search_index < 1 || search_index > parent->entry_count) ENGINE_FATAL(fatal_add_state);
    const RecordPosition child = CHILD_AT(parent, search_index);
    UNLOCK_NODE(left_position, index);
    // The entry that led down now leads to the right half and keeps its key;
    // the new entry goes in before it and leads to where that entry led
    // (the left half, or the node from which the descent moved right to it).
    pointer = child;
    put_le32(parent->entries + parent->cursor_offset, right_position);
    if (parent->compression != 0) put_le32(parent->expanded, right_position);
    buffer = parent;
    key = separator_key;
  }
}

int16_t ADD_KEY(int16_t file_number, const uint8_t* key, RecordPosition position,
                int16_t split_mode) {
  engine_error = 0;
  FileControlBlock* index = LOCATE_FILE(file_number);
  if (!index) return engine_error;
  if (CHECK_WRITABLE(index) != 0) return engine_error;
  if (position == 0) return SET_ENGINE_ERROR(err_zero_key_position);

  std::memcpy(work_key, key, index->header.key_length);
  if (index->header.allow_duplicates == 1) APPEND_POSITION(work_key, index, position);
  path_depth = 0;
  visit_node = 0;

  int16_t rc;
  if (index->header.root_node == 0) {
    if ((rc = CHECK_LOCK(index)) != 0) return rc;
    return NEW_ROOT(index, position, 0, work_key);
  }

  NodeBuffer* node = DESCEND(index, work_key, Descent::insert);
  if (!node) return engine_error;

  if ((rc = LOCK_NODE(node->node_position, index)) != 0) return rc;
  node = MOVE_RIGHT(node, index, work_key);
  if (!node) return engine_error;
  if (search_cmp_at == 0) {
    UNLOCK_NODE(node->node_position, index);
    return SET_ENGINE_ERROR(err_key_exists);
  }
  if ((rc = CHECK_LOCK(index)) != 0) return rc;
  return INSERT_IN_NODE(node, index, work_key, position, split_mode);
}
