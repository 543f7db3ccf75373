// The node buffer cache and the on-disk index node.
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
#pragma once

#include <cstdint>

#include "records/file_control_block.h"

inline constexpr int node_header_size = 14;
// Room for one more entry of the largest stored size beyond a full node.
inline constexpr int node_image_slack = 70;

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
int16_t WRITE_NODE(NodeBuffer* buffer);
