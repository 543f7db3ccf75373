// The structural check of the indexes of a file: walks every index of an
// index file (or the free-space index of a variable-length data file) level
// by level, then the free chain, and tests the invariants below. It reads
// nodes straight from the file with its own decoder, so a damaged node is
// reported, never fatal, and the node cache is left as it is.
//
// Invariants, numbered as CHECK_INDEX reports them:
//  1. node_shape: every node lies inside the file at a node place (index
//     file: a multiple of node_size from the first node; variable file: an
//     area marked 0xFBFB), names its member, has leaf_flag 0 or 1, a
//     nonnegative entry_count (at least 1 in a non-leaf node), bytes_used
//     within its byte limit, entries that decode exactly to bytes_used with
//     lead + pad within the compressible length, a first lead count of 0,
//     and no lead count reaching into the pad bytes of the entry before.
//  2. key_order: keys ascend strictly inside each node and along each level;
//     a leaf's keys do not exceed its high key; a non-leaf node's last key is
//     its high key; high keys ascend strictly along each level.
//  3. separator: the key of every non-leaf entry is not below the high key of
//     its child (the move-right rule then finds every key).
//  4. children: the children of each level, in order, are exactly the next
//     level's chain, and every path from the root has the same length.
//  5. links: the root and the last node of each level have right_link 0, the
//     last node's high key is all 0xFF, leaves' left_link leads back to the
//     leaf before (0 for the first), non-leaf nodes have left_link 0.
//  6. free_chain: every node on the free chain is marked free (left_link all
//     ones, entry_count 0, node_member 0).
//  7. reached_twice: no node is reached twice (in the trees and the chain).
//  8. unreached: every node place of the file is reached (index file), and
//     every 0xFBFB area of a variable file is (the areas are walked from the
//     first one to logical_end).
//  9. read_failed: a transfer failed; engine_error holds its code.
// 10. too_large: the file has more node places than the check can track
//     (more than a 4 GiB file with nodes of 32 bytes holds),
//     or no memory for the check.
//
// Each tree is walked up to its first problem, and a broken tree leaves the
// others and the free chain checked; invariant 8 is tested only when every
// walk went through (otherwise the nodes behind a broken one would all count
// as unreached). A node is reported once, in the walk that met it.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

inline constexpr int16_t check_node_shape = 1;
inline constexpr int16_t check_key_order = 2;
inline constexpr int16_t check_separator = 3;
inline constexpr int16_t check_children = 4;
inline constexpr int16_t check_links = 5;
inline constexpr int16_t check_free_chain = 6;
inline constexpr int16_t check_reached_twice = 7;
inline constexpr int16_t check_unreached = 8;
inline constexpr int16_t check_read_failed = 9;
inline constexpr int16_t check_too_large = 10;

struct IndexCheck {
  int16_t broken;        // 0, or the number of the first broken invariant
  RecordPosition node;   // the node (or area) where it was seen
  int16_t levels;        // levels of the index asked for, 0 when empty
  int32_t keys;          // entries in that index's leaves
  int32_t nodes;         // nodes in all trees of the file
  int32_t free_nodes;    // nodes on the free chain
  char detail[96];       // what was seen, for a failure message
  int32_t problems;      // problems found (at most one per walk)
  uint32_t broken_members;  // bit j: the tree of member j broke an invariant
};

// Told of each problem as it is found: member is the index whose tree
// holds it (0 for a variable file's free-space index), -1 for the free
// chain, the node places and the file itself; invariant, node and detail
// as in IndexCheck. Returns false to end the check there (a budget of
// problems is spent).
using IndexProblemHook = bool (*)(void* context, int16_t member, int16_t invariant, RecordPosition node,
                                  const char* detail);

// Checks the whole file that the file number belongs to (an index file with all
// its members, or a variable-length data file) and fills `result` (levels and
// keys of the index of that file number). Returns result->broken: 0 when every
// invariant holds. A file number that LOCATE_FILE refuses gives 9 with its code
// in engine_error; a fixed-length data file gives 9 with err_wrong_kind. With a
// hook, each problem found is handed to it as well.
int16_t CHECK_INDEX(int16_t file_number, IndexCheck* result, IndexProblemHook hook = nullptr,
                    void* context = nullptr);
