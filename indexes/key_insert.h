// Key insertion: the descent to the leaf, the store of one entry with the
// node's compression, the split of a node that then holds more than its
// byte limit with the separator carried up, the new root, and the
// allocation of nodes (free chain first, then growth of the file).
//
// A node taken from the end of a variable-length data file is an area of
// that file: a 6-byte area header (mark 0xFBFB, then node_size twice, 16-bit
// little-endian) followed by the node.
#pragma once

#include <cstdint>

#include "indexes/node_cache.h"
#include "engine/file_control_block.h"

extern uint8_t work_key[max_key_length];        // the key being added or deleted
extern uint8_t saved_high_key[max_key_length];  // high key of a leaf being split
extern uint8_t separator_key[max_key_length];   // last key of a split node's left half
extern RecordPosition new_node;                  // node of the latest split or new root

// Adds the key with the record position to the index of the file number; 0, or
// err_read_only (read-only), err_zero_key_position (position 0), err_key_exists
// (already present; with duplicates: same value and position), or a transfer's
// code. The split mode chooses where a full node is divided: 0 in half, 1 at
// six sevenths, other values at one seventh. err_read_only,
// err_zero_key_position and err_key_exists leave the index unchanged.
int16_t ADD_KEY(int16_t file_number, const uint8_t* key, RecordPosition position,
                int16_t split_mode);
// Inserts (key, pointer) at the place the last SEARCH_NODE on the buffer
// chose, splitting upward along the recorded path as needed; 0 or a code.
int16_t INSERT_IN_NODE(NodeBuffer* buffer, FileControlBlock* index, const uint8_t* key,
                       RecordPosition pointer, int16_t split_mode);
// right 0: a leaf root holding (key, left); else a non-leaf root holding
// (key, left) and (all 0xFF, right). Writes the headers; 0 or a code.
int16_t NEW_ROOT(FileControlBlock* index, RecordPosition left, RecordPosition right,
                 const uint8_t* key);
// A buffer labelled with a fresh empty node of the index (position also in
// new_node): the head of the free chain, else new space at the end of the file;
// nullptr with engine_error set (err_free_node_mark when the head is not marked
// free). The caller sets the node's level (SET_NODE_LEVEL).
NodeBuffer* ALLOCATE_NODE(FileControlBlock* index);
// Stores one entry at the buffer's cursor as the search state says: after
// the cursor entry when search_cmp_at is 0, else before it, re-compressing
// that successor (a successor that would drop more bytes than the new
// entry stores is kept as stored). Raises bytes_used, not entry_count.
// fatal_move_state when the search state does not fit.
void INSERT_ENTRY(NodeBuffer* buffer, const uint8_t* key, RecordPosition pointer);
// Move the entry bytes from offset up to bytes_used up (or down) by n;
// bytes_used is left as it is.
void SHIFT_UP(NodeBuffer* buffer, int offset, int n);
void SHIFT_DOWN(NodeBuffer* buffer, int offset, int n);
