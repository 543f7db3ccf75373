// Key deletion and the repair of the levels above an emptied leaf (rules in
// key_delete.h, node layout in node_buffer.h).

#include "indexes/key_delete.h"

#include <cstring>

#include "indexes/key_insert.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"

namespace {

// Bytes in front of an entry's compression counts: the 4-byte position or child pointer, or none
// where the position is the key's own suffix.
int head_size(const NodeBuffer* b) { return b->entry_layout == layout_key_suffix ? 0 : 4; }

// Fetches the node and writes it with a new right_link (or left_link).
int16_t relink(FileControlBlock* index, RecordPosition position, RecordPosition link, bool right) {
  NodeBuffer* node = GET_NODE(index, position);
  if (!node) return engine_error;
  if (right) {
    node->right_link = link;
  } else {
    node->left_link = link;
  }
  return STORE_NODE(node, node->entry_count);
}

}  // namespace

// Works on the entry that the cursor names, so ENTRY_AT or a search must have set the cursor just
// before. With lead compression an entry omits the bytes it shares with its predecessor, so
// removing one may oblige its successor to store some of them itself.
int16_t REMOVE_ENTRY(NodeBuffer* buffer) {
  const int16_t i = buffer->cursor_number;
  const int at = buffer->cursor_offset;
  const int length = buffer->cursor_length;
  // No successor depends on the last entry, so no bytes move. The cursor is cleared because the
  // entry it named is gone.
  if (i == buffer->entry_count) {
    --buffer->entry_count;
    buffer->bytes_used = static_cast<uint16_t>(buffer->bytes_used - length);
    buffer->cursor_number = 0;
    buffer->cursor_offset = 0;
    buffer->cursor_length = 0;
    return 1;
  }
  const bool lead_on = (buffer->compression & compress_lead) != 0;
  const bool pad_on = (buffer->compression & compress_pad) != 0;
  const int head = head_size(buffer);
  const int removed_lead = lead_on ? buffer->entries[at + head] : 0;
  // Moves the cursor to the successor while the bytes are still in place. The offset and number
  // are set back at the end, so the cursor finishes on the successor in its new place.
  ENTRY_AT(buffer, static_cast<int16_t>(i + 1));
  const uint8_t* next = buffer->entries + at + length;
  const int next_lead = lead_on ? next[head] : 0;
  const int next_pad = pad_on ? next[head + (lead_on ? 1 : 0)] : 0;

  int freed;
  // What the successor shares with the removed entry, that entry also shared with its own
  // predecessor. The successor's lead count therefore stays true, and the whole entry can be cut
  // out.
  if (next_lead <= removed_lead) {
    SHIFT_DOWN(buffer, at + length, length);
    freed = length;
  } else {
    // The successor takes the removed entry's place and keeps the body bytes
    // it shared with it.
    const int kept = next_lead - removed_lead;
    // Example: of aaaaaaaa, abcdaaaa, abcdzzzz with lead counts 0, 1 and 4, the middle one goes.
    // Its entry has 4 + 1 + 7 = 12 bytes, the successor needs 4 - 1 = 3 of them back, and 9 are
    // freed.
    freed = length - kept;
    if (freed <= 0) ENGINE_FATAL(fatal_entry_shift);
    uint8_t header[6];
    int h = 0;
    if (head != 0) {
      std::memcpy(header, next, 4);
      h = 4;
    }
    if (lead_on) header[h++] = static_cast<uint8_t>(removed_lead);
    if (pad_on) header[h++] = static_cast<uint8_t>(next_pad);
    std::memcpy(buffer->entries + at, header, static_cast<size_t>(h));
    // The kept body bytes already lie right behind the rewritten header. Shifting the successor's
    // body down by freed bytes makes it follow them directly.
    SHIFT_DOWN(buffer, at + length + h, freed);
    buffer->cursor_length = static_cast<uint16_t>(buffer->cursor_length + kept);
  }
  buffer->bytes_used = static_cast<uint16_t>(buffer->bytes_used - freed);
  buffer->cursor_offset = static_cast<uint16_t>(at);
  --buffer->entry_count;
  --buffer->cursor_number;
  return 0;
}

int16_t FREE_NODE(FileControlBlock* index, RecordPosition position) {
  NodeBuffer* node = GET_NODE(index, position);
  if (!node) return engine_error;
  FileControlBlock* base = BASE_BLOCK(index);
  // The links are written to the node before the chain head moves, so a failed write leaves the
  // old chain as it was. The chain belongs to the base header and is shared by all members of the
  // file.
  node->left_link = free_node_mark;
  node->right_link = base->header.free_chain;
  node->node_member = 0;
  node->owner_file = base->file_number;
  const int16_t rc = STORE_NODE(node, 0);
  if (rc != 0) return rc;
  base->header.free_chain = position;
  return WRITE_HEADERS(base);
}

// Climbs while the descent went through last entries, because only then does the repair replace a
// separator one level further up. Example: with a limit of 36 bytes and 4-byte keys, a node of 36
// bytes counts as full and one of 27 does not.
int16_t ANCESTORS_TOO_FULL(int16_t depth) {
  for (int16_t level = depth; level >= 1; --level) {
    if (path_full[level] == 1) return 1;
    if (path_index[level] != path_count[level]) return 0;
  }
  return 0;
}

int16_t RELINK_LEFT_NEIGHBOUR(RecordPosition ancestor, FileControlBlock* index, int16_t entry,
                              RecordPosition right) {
  int levels = 0;
  int16_t level = path_depth;
  // Climbs while the path ran through a first entry, since the left neighbour then lies under
  // another ancestor. The recorded path is read here but not consumed.
  while (entry == 1 && level >= 1) {
    ++levels;
    entry = path_index[level];
    ancestor = path_node[level];
    --level;
  }
  // First entries all the way up: the node was the leftmost of its level and has no left
  // neighbour.
  if (entry == 1) return 0;
  ++levels;
  NodeBuffer* node = GET_NODE(index, ancestor);
  if (!node) return engine_error;
  RecordPosition child = CHILD_AT(node, static_cast<int16_t>(entry - 1));
  for (int step = 1; step <= levels; ++step) {
    if (child == 0) ENGINE_FATAL(fatal_delete_descent);
    node = GET_NODE(index, child);
    if (!node) return engine_error;
    // Below the turning point the neighbour is reached through last entries, going down as many
    // levels as were climbed.
    if (step < levels) {
      if (node->entry_count < 1) ENGINE_FATAL(fatal_delete_descent);
      child = CHILD_AT(node, node->entry_count);
    }
  }
  node->right_link = right;
  return STORE_NODE(node, node->entry_count);
}

// Uses up the recorded path from the bottom, one level for each node changed. At first right is
// the right neighbour of the node given up; once a node is stored, it is the child that the
// replaced separator must point to.
int16_t REMOVE_FROM_PARENT(FileControlBlock* index, RecordPosition right) {
  const int key_length = index->header.key_length;
  uint8_t last_key[max_key_length];
  bool first_pass = true;
  for (;;) {
    if (path_depth < 1) ENGINE_FATAL(fatal_no_parent);
    const RecordPosition parent_position = path_node[path_depth];
    if (parent_position == 0) ENGINE_FATAL(fatal_no_parent);
    const int16_t i = path_index[path_depth];
    --path_depth;
    int16_t rc;
    // On the first pass the node given up is the leaf, whose left neighbour REMOVE_KEY has already
    // linked.
    if (!first_pass && (rc = RELINK_LEFT_NEIGHBOUR(parent_position, index, i, right)) != 0) return rc;
    first_pass = false;

    NodeBuffer* parent = GET_NODE(index, parent_position);
    if (!parent) return engine_error;
    // A node is given up only if it has a right neighbour. In a root of two entries it must
    // therefore be the first child, and right is the one that remains.
    if (path_depth == 0 && parent->entry_count < 3) {
      // The old root's only remaining child becomes the root.
      if (i != 1) ENGINE_FATAL(fatal_root_change);
      if (right == 0) ENGINE_FATAL(fatal_zero_root);
      // Set before FREE_NODE, which writes the headers.
      index->header.root_node = right;
      return FREE_NODE(index, parent_position);
    }
    if (i < 1 || i > parent->entry_count) ENGINE_FATAL(fatal_delete_state);
    ENTRY_AT(parent, i);
    int16_t removed_last = REMOVE_ENTRY(parent);
    if (removed_last == 1 && i > 1) {
      std::memcpy(last_key, ENTRY_AT(parent, static_cast<int16_t>(i - 1)), key_length);
    }
    // Read before FREE_NODE, which reuses right_link for the free chain.
    const RecordPosition parent_right = parent->right_link;
    if (parent->entry_count == 0) {
      if ((rc = FREE_NODE(index, parent_position)) != 0) return rc;
      right = parent_right;
      continue;
    }
    if ((rc = STORE_NODE(parent, parent->entry_count)) != 0) return rc;
    right = parent_position;
    if (removed_last == 0 || path_depth == 0) return 0;

    // The node lost its last entry: its separator one level up becomes its
    // new last key, and so on while the replaced separator was last too.
    while (path_depth > 0) {
      const RecordPosition grand_position = path_node[path_depth];
      if (grand_position == 0) ENGINE_FATAL(fatal_parent_missing);
      const int16_t j = path_index[path_depth];
      --path_depth;
      NodeBuffer* grand = GET_NODE(index, grand_position);
      if (grand) grand = MOVE_RIGHT(grand, index, last_key);
      if (!grand) return engine_error;
      // The search for the node's new last key stops at the entry that led
      // to it; anything else means the levels disagree.
      if (grand->node_position != grand_position || search_index != j || search_cmp_at >= 0) {
        ENGINE_FATAL(fatal_delete_state);
      }
      // The new separator goes in before the old one, which then sits at j + 1 and is removed.
      // Example: a node with k020 and k040 loses k040, so the separator k040 above it becomes
      // k020, and keys between the two now lead to the next node.
      INSERT_ENTRY(grand, last_key, right);
      ++grand->entry_count;
      ENTRY_AT(grand, static_cast<int16_t>(j + 1));
      removed_last = REMOVE_ENTRY(grand);
      // Checked after the exchange, because the node briefly holds one entry too many. Under
      // compression the new separator may be longer than the old one.
      if (grand->bytes_used > grand->byte_limit) ENGINE_FATAL(fatal_parent_overfull);
      if ((rc = STORE_NODE(grand, grand->entry_count)) != 0) return rc;
      right = grand_position;
      if (removed_last == 0) return 0;
    }
    return 0;
  }
}

int16_t REMOVE_KEY(FileControlBlock* index, const uint8_t* key, RecordPosition position) {
  path_depth = 0;
  engine_error = 0;
  if (CHECK_WRITABLE(index) != 0) return engine_error;
  if (index->header.root_node == 0) return SET_ENGINE_ERROR(err_key_not_found);
  // Under compression the descent records the fullness of the ancestors
  // that the repair of an emptied leaf may change.
  const bool compressed = (index->header.key_type & (compress_lead | compress_pad)) != 0;

  NodeBuffer* node = DESCEND(index, key, Descent::remove);
  if (!node) return engine_error;

  int16_t rc;
  if ((rc = LOCK_NODE(node->node_position, index)) != 0) return rc;
  // Searches again under the lock, which also sets the cursor for REMOVE_ENTRY. The search may end
  // at another node, so the code below uses the position of the node returned.
  node = MOVE_RIGHT(node, index, key);
  if (!node) return engine_error;
  if (search_cmp_at != 0) {
    UNLOCK_NODE(node->node_position, index);
    return SET_ENGINE_ERROR(err_key_not_found);
  }
  if (POSITION_AT(node, search_index) != position) {
    UNLOCK_NODE(node->node_position, index);
    return SET_ENGINE_ERROR(err_key_mismatch);
  }
  // The last way out before the buffer is changed.
  if ((rc = CHECK_LOCK(index)) != 0) return rc;
  REMOVE_ENTRY(node);
  // Copied now because FREE_NODE overwrites both links.
  const RecordPosition here = node->node_position;
  const RecordPosition left = node->left_link;
  const RecordPosition right = node->right_link;

  // The rightmost leaf stays because no right neighbour could take over its key range. So right is
  // not 0 in the steps after this.
  if (node->entry_count > 0 || right == 0 || (compressed && ANCESTORS_TOO_FULL(path_depth) == 1)) {
    rc = STORE_NODE(node, node->entry_count);
    if (rc == 0) UNLOCK_NODE(here, index);
    return rc;
  }

  // The leaf is empty and is given up.
  if (path_depth == 0) ENGINE_FATAL(fatal_delete_path);
  if ((rc = FREE_NODE(index, here)) != 0) return rc;
  UNLOCK_NODE(here, index);
  if (left != 0 && (rc = relink(index, left, right, true)) != 0) return rc;
  if ((rc = REMOVE_FROM_PARENT(index, right)) != 0) return rc;
  // Also done when left is 0, which makes the right neighbour the first leaf.
  return relink(index, right, left, false);
}

int16_t DELETE_KEY(int16_t file_number, const uint8_t* key, RecordPosition position) {
  engine_error = 0;
  FileControlBlock* index = LOCATE_FILE(file_number);
  if (!index) return engine_error;
  // Works on a copy, so the suffix does not alter the caller's key. All key_length bytes are read,
  // so the caller's buffer must hold that many even when the position replaces the last four.
  std::memcpy(work_key, key, index->header.key_length);
  if (index->header.allow_duplicates == 1) APPEND_POSITION(work_key, index, position);
  return REMOVE_KEY(index, work_key, position);
}
