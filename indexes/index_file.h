// Creation of an empty index file: the base header at offset 0 carries the
// file's fields and the first index; the header of member j (j = 1 to
// member_count) at offset 64 * j carries index j's fields with the same
// file fields. The nodes begin at the first multiple of node_size at or
// after (member_count + 1) * 64, and logical_end is that offset - 1.
//
// The four limits of each index, with k' = key_length + 1 for each
// compression bit of key_type (4 lead, 8 pad):
//   node_byte_limit  = node_size - 14
//   node_max_entries = node_byte_limit / (k' + 4)           (at least 3)
//   with duplicates:    leaf_max_entries = node_byte_limit / k'
//                       leaf_byte_limit  = (leaf_max_entries - 1) * k'
//   without:            leaf_max_entries = node_max_entries
//                       leaf_byte_limit  = node_max_entries * (k' + 4) - k'
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

// One index of an index file.
struct IndexSpec {
  uint16_t key_length;     // 1 to 64; 4 to 64 with duplicates (the position suffix)
  uint8_t key_type;        // 0, 1, 4, 8 or 12, optionally with the bit of value 16
  bool allow_duplicates;   // keys end in the record position, most significant byte first
};

// Creates the index file `name` with index_count indexes (member_count =
// index_count - 1) and leaves it open under file_number and the
// index_count - 1 numbers after it, like OPEN_FILE would. The mode is
// stored without bits 1, 4 and 8. Returns 0 or:
//   err_bad_file_number  a number out of range (the member blocks included),
//   err_file_in_use      a block in use,
//   err_bad_member       fewer than 1 or more than 32 indexes,
//   err_key_too_long     a key length out of range,
//   err_bad_key_type     a key type that no comparison takes (2, 3 and the like),
//   err_node_size        node_size above sector_count * 128,
//   err_node_too_small   fewer than 3 entries fit a non-leaf node,
//   err_file_exists      the file exists,
//   err_create_failed    the create is refused (or the name does not fit),
//   or a transfer's code (the file then stays open).
int16_t CREATE_INDEX_FILE(int16_t file_number, const char* name, uint16_t node_size,
                          uint16_t extension_size, uint16_t mode, int16_t index_count,
                          const IndexSpec* indexes);

// The four limits of an index of that shape; 0, or err_node_too_small when
// fewer than 3 entries fit a non-leaf node.
int16_t INDEX_LIMITS(uint16_t node_size, const IndexSpec& index, FileHeader* header);
