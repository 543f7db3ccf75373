// The on-disk index node and the node buffers that hold nodes in memory;
// the cache that fills them is the key index layer's (indexes/node_cache.h).
//
// Index node, node_size bytes, little-endian:
//
//   off  size        field
//    0   4           right_link    next node to the right, 0 = none (free node: next free)
//    4   4           left_link     leaves: next leaf to the left; non-leaf 0; free FF FF FF FF
//    8   2           entry_count   signed
//   10   2           bytes_used    bytes of packed entries from offset 14
//   12   1           leaf_flag     1 = leaf
//   13   1           node_member   member_number of the owning index (0 in a free node)
//   14   bytes_used  entries
//   14 + leaf_byte_limit  key_length  high key (leaves only)
//
// Stored entry, up to five pieces one after another:
//   1. 4-byte position, little-endian (layouts 1 and 3): the record position
//      in a leaf, the child node's position in a non-leaf node;
//   2. lead count, 1 byte, when key_type has bit 4: leading bytes shared
//      with the key of the entry before;
//   3. pad count, 1 byte, when key_type has bit 8: trailing pad_char bytes
//      of the compressible part that are not stored;
//   4. the body: the compressible part without its lead and pad bytes;
//   5. the key's last 4 bytes as they are (layouts 0 and 3).
// The compressible part is the whole key in layout 1 and all but the last 4
// bytes (the record position, most significant byte first) in layouts 0 and
// 3. Without compression every entry of a node has the same size.
//
// Entry layouts: 0 = leaves of an index with duplicates (key only, position
// in the key's suffix); 1 = every node of an index without duplicates
// (position, key); 3 = non-leaf nodes of an index with duplicates (child,
// key with its position suffix).
//
// Invariants of a node in the cache (READ_NODE ends through ENGINE_FATAL
// when a node read from disk breaks 1 to 3):
//  1. 0 <= entry_count, and entry_count entries of the smallest stored size
//     fit into bytes_used;
//  2. bytes_used <= node_size - 14, and the index's limits keep the entries
//     and the high key inside node_size - 14;
//  3. every entry decodes inside bytes_used with lead + pad <= compressible
//     length (checked as entries are decoded);
//  4. the first entry has lead count 0; an entry's lead count never reaches
//     into the pad bytes of the entry before (so removal can hand the shared
//     bytes on to the successor);
//  5. nodes are written through: `changed` is 'y' only between a change and
//     its write, or after a write failed.
// The image of every buffer holds sector_count * 128 bytes of node plus 70,
// room for one more entry of the largest stored size beyond a full node.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/byte_order.h"
#include "engine/file_control_block.h"

inline constexpr int node_header_size = 14;
// Room for one more entry of the largest stored size beyond a full node.
inline constexpr int node_image_slack = 70;
// Largest key, and the decoded cursor entry (position + key).
inline constexpr int max_key_length = 64;
inline constexpr uint8_t pad_char = 0x20;
inline constexpr uint32_t free_node_mark = 0xFFFFFFFFu;

inline constexpr uint8_t layout_key_suffix = 0;
inline constexpr uint8_t layout_position_key = 1;
inline constexpr uint8_t layout_child_key_suffix = 3;

inline constexpr uint16_t compress_lead = 4;
inline constexpr uint16_t compress_pad = 8;

// ---- the stored node header and entries, as the table above gives them ----

// The 14-byte node header.
struct NodeHeader {
  uint32_t right_link;
  uint32_t left_link;
  int16_t entry_count;
  uint16_t bytes_used;
  uint8_t leaf_flag;
  uint8_t node_member;
};
inline NodeHeader DECODE_NODE_HEADER(const uint8_t* image) {
  return NodeHeader{platform::get_le32(image + 0),
                    platform::get_le32(image + 4),
                    static_cast<int16_t>(platform::get_le16(image + 8)),
                    platform::get_le16(image + 10),
                    image[12],
                    image[13]};
}
inline void ENCODE_NODE_HEADER(const NodeHeader& header, uint8_t* image) {
  platform::put_le32(image + 0, header.right_link);
  platform::put_le32(image + 4, header.left_link);
  platform::put_le16(image + 8, static_cast<uint16_t>(header.entry_count));
  platform::put_le16(image + 10, header.bytes_used);
  image[12] = header.leaf_flag;
  image[13] = header.node_member;
}

// The entry layout of a level of an index (duplicates allowed or not).
inline uint8_t LEVEL_LAYOUT(bool duplicates, bool leaf) {
  if (!duplicates) return layout_position_key;
  return leaf ? layout_key_suffix : layout_child_key_suffix;
}

// Which of the five pieces the entries of one node store.
struct EntryShape {
  int position_bytes;  // 4 in layouts 1 and 3, else 0
  bool lead_on;
  bool pad_on;
  int head;            // position and counts, before the body
  int compressible;    // the bytes compression may shorten
  int suffix_bytes;    // 4 in layouts 0 and 3, else 0
  int key_length;
};
// compression: key_type & 12.
inline EntryShape ENTRY_SHAPE(uint8_t layout, uint16_t compression, int key_length) {
  EntryShape s;
  s.position_bytes = layout == layout_key_suffix ? 0 : 4;
  s.lead_on = (compression & compress_lead) != 0;
  s.pad_on = (compression & compress_pad) != 0;
  s.head = s.position_bytes + (s.lead_on ? 1 : 0) + (s.pad_on ? 1 : 0);
  s.suffix_bytes = layout == layout_position_key ? 0 : 4;
  s.compressible = key_length - s.suffix_bytes;
  s.key_length = key_length;
  return s;
}

// The lead and pad counts of a key stored after an entry with which it
// shares `shared` leading bytes (0 or less: no entry before) and whose pad
// count is pad_before. The lead never reaches into the pad bytes of the
// entry before (invariant 4), and lead + pad stay within the compressible
// part.
inline void ENTRY_COUNTS(const EntryShape& s, const uint8_t* key, int shared, int pad_before, int* lead, int* pad) {
  int p = 0;
  if (s.pad_on) {
    while (p < s.compressible && key[s.compressible - 1 - p] == pad_char) ++p;
  }
  *pad = p;
  int l = 0;
  if (s.lead_on) {
    l = shared;
    if (l > s.compressible - p) l = s.compressible - p;
    if (s.pad_on && l > s.compressible - pad_before) l = s.compressible - pad_before;
    if (l < 0) l = 0;
  }
  *lead = l;
}
// Bytes the entry takes stored with these counts.
inline int STORED_SIZE(const EntryShape& s, int lead, int pad) {
  return s.head + (s.compressible - lead - pad) + s.suffix_bytes;
}
// Stores the key (key_length bytes) with its position or child pointer at
// `at` in the shape given; the bytes written, STORED_SIZE. REQUIRES: lead
// and pad as ENTRY_COUNTS gives them.
inline int ENCODE_ENTRY(uint8_t* at, const EntryShape& s, const uint8_t* key, RecordPosition pointer, int lead,
                        int pad) {
  uint8_t* p = at;
  if (s.position_bytes != 0) {
    platform::put_le32(p, pointer);
    p += 4;
  }
  if (s.lead_on) *p++ = static_cast<uint8_t>(lead);
  if (s.pad_on) *p++ = static_cast<uint8_t>(pad);
  const int body = s.compressible - lead - pad;
  std::memcpy(p, key + lead, static_cast<size_t>(body));
  p += body;
  if (s.suffix_bytes != 0) {
    std::memcpy(p, key + s.compressible, 4);
    p += 4;
  }
  return static_cast<int>(p - at);
}

struct NodeBuffer {
  RecordPosition node_position;
  int16_t owner_file;       // file number of the owning index block, -1 = empty
  uint16_t lru_stamp;       // 0 = never used
  uint16_t key_length;
  int16_t max_entries;
  uint16_t byte_limit;
  uint16_t compression;     // key_type & 12
  uint16_t cursor_offset;
  uint16_t cursor_length;
  char changed;             // 'y' image differs from the file, 'n' clean
  uint8_t* entries;         // image + 14
  uint8_t* image;
  uint8_t entry_layout;     // 0, 1 or 3
  int16_t cursor_number;    // 1-based, 0 = none
  uint16_t cursor_pad;
  uint8_t expanded[68];
  uint32_t right_link;
  uint32_t left_link;
  int16_t entry_count;
  uint16_t bytes_used;
  uint8_t leaf_flag;
  uint8_t node_member;
};

// The clock of the buffer stamps.
extern uint16_t lru_clock;

// Bytes of one node image in node_pool for a given sector count.
inline uint32_t NODE_IMAGE_SIZE(int16_t sectors) {
  return static_cast<uint32_t>(sectors) * 128u + node_image_slack;
}

// Writes the node and marks the buffer clean; 0 or the transfer's code.
// A node naming another member than its owner is fatal_write_member.
int16_t WRITE_NODE(NodeBuffer* buffer);
// Decodes entries from the cursor (forward) or from the first entry into
// `expanded`; address of the key of entry n there. n outside 1 to
// entry_count + 1 is fatal_entry_number; an entry whose counts exceed the
// compressible length, or that runs past bytes_used, is fatal_entry_overrun.
uint8_t* EXPAND_ENTRY(NodeBuffer* buffer, int16_t n);
// Address of the key of entry n (1 to entry_count + 1), moving the cursor
// there: inside the image for an uncompressed node (its position, if any,
// in the 4 bytes before), inside `expanded` for a compressed one. Inline,
// since the binary search of an uncompressed node calls it at every step.
inline uint8_t* ENTRY_AT(NodeBuffer* buffer, int16_t n) {
  if (buffer->compression != 0) return EXPAND_ENTRY(buffer, n);
  const bool leading_position = buffer->entry_layout != layout_key_suffix;
  buffer->cursor_number = n;
  buffer->cursor_length = static_cast<uint16_t>(buffer->key_length + (leading_position ? 4 : 0));
  buffer->cursor_offset = static_cast<uint16_t>(buffer->cursor_length * (n - 1));
  return buffer->entries + buffer->cursor_offset + (leading_position ? 4 : 0);
}
// The bytes of the key that compression may shorten: key_length in layout 1,
// key_length - 4 in layouts 0 and 3.
inline int COMPRESSIBLE_LENGTH(const NodeBuffer* buffer) {
  return buffer->entry_layout == layout_position_key ? buffer->key_length
                                                     : buffer->key_length - 4;
}
// The shape of the buffer's entries.
inline EntryShape ENTRY_SHAPE(const NodeBuffer* buffer) {
  return ENTRY_SHAPE(buffer->entry_layout, buffer->compression, buffer->key_length);
}
// The header fields of the buffer, and the buffer's header fields set from
// a header decoded.
inline NodeHeader HEADER_OF(const NodeBuffer* buffer) {
  return NodeHeader{buffer->right_link, buffer->left_link, buffer->entry_count,
                    buffer->bytes_used, buffer->leaf_flag, buffer->node_member};
}
inline void SET_HEADER(NodeBuffer* buffer, const NodeHeader& header) {
  buffer->right_link = header.right_link;
  buffer->left_link = header.left_link;
  buffer->entry_count = header.entry_count;
  buffer->bytes_used = header.bytes_used;
  buffer->leaf_flag = header.leaf_flag;
  buffer->node_member = header.node_member;
}
