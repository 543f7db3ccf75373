// The node buffer cache: lookup by (owning file number, node position),
// least-recently-used replacement by 16-bit stamps, node transfers through
// the base block of the owning index, and the addressing of the n-th entry
// of a node in its three layouts with lead and pad compression (layout and
// invariants in node_buffer.h).

#include "indexes/node_cache.h"

#include <cstring>

#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"

namespace {

using platform::get_be32;
using platform::get_le32;

// Smallest stored size of an entry of this node: everything but the body.
int smallest_entry_size(const NodeBuffer* b) {
  const EntryShape s = ENTRY_SHAPE(b);
  if (b->compression == 0) return STORED_SIZE(s, 0, 0);
  return s.head + s.suffix_bytes;
}

// Renumbers the nonzero stamps of the pool 1, 2, ... in their order, for a
// wrap of the clock while the oldest stamp is already 1; returns the largest
// stamp given. Ranks are given in ascending order of the old stamps; a rank
// never exceeds the old stamp it replaces, so renumbered buffers stay at or
// below `floor` and are not met again.
uint16_t renumber_stamps() {
  uint16_t rank = 0;
  uint16_t floor = 0;
  for (;;) {
    uint16_t next = 0;
    for (int16_t i = 0; i < buffer_count; ++i) {
      const uint16_t s = node_buffers[i].lru_stamp;
      if (s > floor && (next == 0 || s < next)) next = s;
    }
    if (next == 0) return rank;
    ++rank;
    for (int16_t i = 0; i < buffer_count; ++i) {
      if (node_buffers[i].lru_stamp == next) node_buffers[i].lru_stamp = rank;
    }
    floor = next;
  }
}

NodeBuffer* least_recent_buffer() {
  NodeBuffer* chosen = &node_buffers[0];
  for (int16_t i = 1; i < buffer_count; ++i) {
    if (node_buffers[i].lru_stamp < chosen->lru_stamp) chosen = &node_buffers[i];
  }
  return chosen;
}

}  // namespace

void TOUCH_BUFFER(NodeBuffer* buffer) {
  ++lru_clock;
  if (lru_clock != 0) {
    buffer->lru_stamp = lru_clock;
    return;
  }
  uint16_t oldest = 0;
  for (int16_t i = 0; i < buffer_count; ++i) {
    const uint16_t s = node_buffers[i].lru_stamp;
    if (s != 0 && (oldest == 0 || s < oldest)) oldest = s;
  }
  if (oldest > 1) {
    const uint16_t drop = static_cast<uint16_t>(oldest - 1);
    for (int16_t i = 0; i < buffer_count; ++i) {
      if (node_buffers[i].lru_stamp != 0) {
        node_buffers[i].lru_stamp = static_cast<uint16_t>(node_buffers[i].lru_stamp - drop);
      }
    }
    lru_clock = static_cast<uint16_t>(0xFFFFu - drop + 1u);
  } else {
    // No room above the largest stamp: the order is kept by rank instead,
    // so that a used buffer never falls back to 0 (never used).
    lru_clock = static_cast<uint16_t>(renumber_stamps() + 1u);
  }
  buffer->lru_stamp = lru_clock;
}

NodeBuffer* REUSE_BUFFER(NodeBuffer* buffer) {
  if (!buffer) buffer = least_recent_buffer();
  if (buffer->changed == 'y' && WRITE_NODE(buffer) != 0) return nullptr;
  return buffer;
}

NodeBuffer* GET_NODE(FileControlBlock* index, RecordPosition position) {
  if (position == 0) ENGINE_FATAL(fatal_zero_node);
  NodeBuffer* oldest = &node_buffers[0];
  for (int16_t i = 0; i < buffer_count; ++i) {
    NodeBuffer* b = &node_buffers[i];
    if (b->node_position == position && b->owner_file == index->file_number) {
      TOUCH_BUFFER(b);
      return b;
    }
    if (b->lru_stamp < oldest->lru_stamp) oldest = b;
  }
  NodeBuffer* b = REUSE_BUFFER(oldest);
  if (!b) return nullptr;
  if (READ_NODE(b, position, index) != 0) return nullptr;
  return b;
}

bool NODE_SHAPE_FITS(FileControlBlock* index) {
  const FileHeader& h = index->header;
  const FileHeader& base = BASE_BLOCK(index)->header;
  const int node_size = base.node_size;
  const int room = node_size - node_header_size;
  const int key_length = h.key_length;
  const bool duplicates = h.allow_duplicates == 1;
  bool fits = node_size <= sector_count * 128 && room > 0 && key_length <= max_key_length &&
              key_length >= (duplicates ? 4 : 0) && h.node_byte_limit <= room &&
              h.leaf_byte_limit <= room && h.leaf_max_entries >= 1;
  if (fits) {
    // The high key's slot, computed from leaf_max_entries as HIGH_KEY_SLOT
    // does, must leave room for the key inside the node.
    int s = key_length;
    if (h.key_type & compress_lead) ++s;
    if (h.key_type & compress_pad) ++s;
    const int slot = duplicates ? s * (h.leaf_max_entries - 1) : (s + 4) * (h.leaf_max_entries - 1) + 4;
    fits = slot + key_length <= room;
  }
  return fits;
}

void CHECK_NODE_SHAPE(FileControlBlock* index) {
  if (!NODE_SHAPE_FITS(index)) ENGINE_FATAL(fatal_entry_overrun);
}

void SET_NODE_LEVEL(NodeBuffer* buffer, FileControlBlock* index, bool leaf) {
  const FileHeader& h = index->header;
  buffer->leaf_flag = leaf ? 1 : 0;
  buffer->entry_layout = LEVEL_LAYOUT(h.allow_duplicates == 1, leaf);
  if (leaf) {
    buffer->max_entries = h.leaf_max_entries;
    buffer->byte_limit = h.leaf_byte_limit;
  } else {
    buffer->max_entries = h.node_max_entries;
    buffer->byte_limit = h.node_byte_limit;
  }
}

int16_t READ_NODE(NodeBuffer* buffer, RecordPosition position, FileControlBlock* index) {
  FileControlBlock* base = BASE_BLOCK(index);
  buffer->node_position = position;
  buffer->owner_file = index->file_number;
  buffer->changed = 'n';
  buffer->key_length = index->header.key_length;
  buffer->compression = index->header.key_type & (compress_lead | compress_pad);
  buffer->cursor_number = 0;
  buffer->cursor_offset = 0;
  buffer->cursor_length = 0;
  buffer->cursor_pad = 0;
  TOUCH_BUFFER(buffer);
  CHECK_NODE_SHAPE(index);

  if (BLOCK_IO(io_read, base, position, buffer->image, base->header.node_size) != 0) {
    // A buffer whose read failed holds nothing, so that no later lookup can
    // take its partial image for the node.
    buffer->owner_file = -1;
    return engine_error;
  }
  const NodeHeader header = DECODE_NODE_HEADER(buffer->image);
  SET_HEADER(buffer, header);
  if (buffer->node_member != index->header.member_number) ENGINE_FATAL(fatal_read_member);

  SET_NODE_LEVEL(buffer, index, buffer->leaf_flag == 1);
  // A leaf_flag other than 0 or 1 is kept as read; only 1 means leaf.
  buffer->leaf_flag = header.leaf_flag;

  // A node from a damaged file must not lead the engine outside its buffer.
  if (buffer->entry_count < 0) ENGINE_FATAL(fatal_negative_count);
  if (buffer->bytes_used > base->header.node_size - node_header_size ||
      static_cast<int32_t>(buffer->entry_count) * smallest_entry_size(buffer) > buffer->bytes_used) {
    ENGINE_FATAL(fatal_entry_overrun);
  }
  return 0;
}

int16_t STORE_NODE(NodeBuffer* buffer, int16_t count) {
  if (count < 0) ENGINE_FATAL(fatal_negative_count);
  TOUCH_BUFFER(buffer);
  buffer->changed = 'y';
  buffer->entry_count = count;
  const int16_t rc = WRITE_NODE(buffer);
  // The change did not reach the file: the buffer leaves the cache, so that
  // the next fetch reads the node as the file holds it and no changed
  // buffer is left for a later write-back (fatal 206 at the close of a
  // file whose update_flag is 0).
  if (rc != 0) DROP_BUFFER(buffer);
  return rc;
}

uint8_t* HIGH_KEY_SLOT(NodeBuffer* buffer) {
  int s = buffer->key_length;
  if (buffer->compression & compress_lead) ++s;
  if (buffer->compression & compress_pad) ++s;
  if (buffer->entry_layout == layout_key_suffix) return buffer->entries + s * (buffer->max_entries - 1);
  return buffer->entries + (s + 4) * (buffer->max_entries - 1) + 4;
}

RecordPosition CHILD_AT(NodeBuffer* buffer, int16_t n) {
  if (buffer->entry_layout == layout_key_suffix) ENGINE_FATAL(fatal_no_position_stored);
  return get_le32(ENTRY_AT(buffer, n) - 4);
}

RecordPosition POSITION_AT(NodeBuffer* buffer, int16_t n) {
  uint8_t* key = ENTRY_AT(buffer, n);
  if (buffer->entry_layout == layout_key_suffix) return get_be32(key + buffer->key_length - 4);
  return get_le32(key - 4);
}

void DROP_BUFFER(NodeBuffer* buffer) {
  buffer->owner_file = -1;
  buffer->changed = 'n';
  buffer->cursor_number = 0;
  buffer->cursor_offset = 0;
  buffer->cursor_length = 0;
}
