// Key deletion. Nodes are never merged or rebalanced: a leaf that becomes
// empty is given up (put on the file's free chain and cut out of the leaf
// chain) unless it is the rightmost leaf, and the levels above are repaired:
// the leaf's entry leaves its parent, parents that become empty are given
// up in turn, a root left with one child is replaced by that child, and
// where a node loses its last entry the separator above it becomes the
// node's new last key. Under compression (lead or pad) an emptied leaf stays
// in the tree when an ancestor that the repair would change might overflow:
// a replaced separator can be stored up to key_length bytes longer.
//
// Free node: left_link FF FF FF FF, right_link the next free node (0 = end),
// entry_count 0, node_member 0; the head is the base header's free_chain.
#pragma once

#include <cstdint>

#include "indexes/key_search.h"
#include "indexes/node_cache.h"
#include "engine/file_control_block.h"

// Removes the key with the record position from the index of the file number;
// 0, or err_read_only (read-only), err_key_not_found (no such key; with
// duplicates: no such value with this position), err_key_mismatch (the key is
// stored under another position), or a transfer's code. err_read_only,
// err_key_not_found and err_key_mismatch leave the index unchanged.
int16_t DELETE_KEY(int16_t file_number, const uint8_t* key, RecordPosition position);
// DELETE_KEY's work on a prepared key (the position already in its suffix
// where duplicates are allowed).
int16_t REMOVE_KEY(FileControlBlock* index, const uint8_t* key, RecordPosition position);
// Removes the cursor entry of the buffer and lowers entry_count, keeping the
// successor decodable; 1 when the removed entry was the last, else 0. Does
// not write the node. fatal_entry_shift when the removal would free no bytes.
int16_t REMOVE_ENTRY(NodeBuffer* buffer);
// Puts the node at the head of the free chain and writes the headers.
int16_t FREE_NODE(FileControlBlock* index, RecordPosition position);
// 1 when a recorded ancestor that the repair of an emptied leaf would change
// (from depth upward while the descent went through last entries) is full.
int16_t ANCESTORS_TOO_FULL(int16_t depth);
// A non-leaf node below `ancestor` (through its entry number `entry`) was
// given up: finds its left neighbour through the tree and links it to right.
int16_t RELINK_LEFT_NEIGHBOUR(RecordPosition ancestor, FileControlBlock* index, int16_t entry,
                              RecordPosition right);
// Removes the entry of the node just given up (whose right neighbour is
// right) from the levels above along the recorded path.
int16_t REMOVE_FROM_PARENT(FileControlBlock* index, RecordPosition right);
