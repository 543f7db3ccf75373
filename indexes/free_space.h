// The free-space index of a variable-length data file: a B+-tree kept in
// the data file itself, under the data file's own number and header fields
// (node_size, root_node, free_chain, the four limits), holding one entry per
// free area. Its nodes are areas of the file marked 0xFBFB.
//
// Free-space key, 6 bytes, compared as unsigned bytes from the first:
//
//   off size  content
//    0   2    capacity of the free area (bytes after its area header), MSB first
//    2   4    position of the area (its data part), MSB first
//
// So the keys order free areas by capacity, then by position. The index
// allows duplicates: ADD_KEY and DELETE_KEY write the position into the last
// four bytes themselves, so callers pass SPACE_KEY(capacity, 0). A search
// for (n, 0) with FIND_GREATER_EQUAL stops at the smallest capacity of at
// least n, the lowest position among equal capacities: best fit, across
// leaves, with no scan of the file.
//
// A variable file's index has key_length 6, key_type 0 and allow_duplicates
// 1 (set at create); the record routines refuse a file whose header says
// otherwise.
//
// Invariants of a sound variable file, numbered as CHECK_FREE_SPACE reports
// them:
//  1. space_marks: every area from node_size + 6 on carries one of the three
//     marks (0xFAFA record, 0xFDFD free, 0xFBFB index node).
//  2. space_extent: the areas follow one another without gap and the last
//     ends exactly at logical_end; a record's used length is within its
//     capacity, a free area's used length is 0, a node area has node_size
//     as both lengths.
//  3. space_unindexed: every free area has its entry (its own capacity and
//     position) in the index.
//  4. space_stray_entry: every entry names a free area of that capacity
//     (with 3: the index holds as many entries as there are free areas).
//  5. space_index: the tree itself is sound (CHECK_INDEX); index_broken
//     holds the number of the invariant it reported.
//  6. space_read_failed: a transfer failed; engine_error holds its code.
// An area that NEW_VARIABLE_RECORD took from the index keeps the free mark
// until its record is written, so it breaks 3 until then: check a file
// while no such area is outstanding.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

inline constexpr uint16_t space_key_length = 6;

// The key the record side builds, and the full key FIND_GREATER_EQUAL
// hands back with the area it found.
extern uint8_t space_work_key[space_key_length];
extern uint8_t space_found_key[space_key_length];

// Fills key with length then position, both most significant byte first;
// returns 6, the key length.
int16_t SPACE_KEY(uint8_t* key, uint16_t length, uint32_t position);

// Whether the block's header describes a free-space index of the shape the
// key above needs (key_length 6, key_type 0, duplicates allowed).
bool SPACE_INDEX_FITS(const FileControlBlock* block);

inline constexpr int16_t space_marks = 1;
inline constexpr int16_t space_extent = 2;
inline constexpr int16_t space_unindexed = 3;
inline constexpr int16_t space_stray_entry = 4;
inline constexpr int16_t space_index = 5;
inline constexpr int16_t space_read_failed = 6;

struct FreeSpaceCheck {
  int16_t broken;          // 0, or the number of the first broken invariant
  int16_t index_broken;    // with space_index: CHECK_INDEX's invariant
  RecordPosition area;     // the area (or node) where it was seen
  int32_t records;         // areas marked 0xFAFA
  int32_t free_areas;      // areas marked 0xFDFD
  int32_t node_areas;      // areas marked 0xFBFB
  int32_t entries;         // entries of the free-space index
  uint32_t free_bytes;     // capacities of the free areas, added up
  char detail[96];         // what was seen, for a failure message
};

// Walks the variable file of the file number area by area and checks the
// invariants above: the areas (1, 2), then the tree straight from the file
// (5), then, through the node cache once the tree is known to be sound, the
// entry of each free area (3) and the count of entries (4). Returns
// result->broken. A file number that LOCATE_FILE
// refuses gives 6 with its code in engine_error; a file that is not
// variable-length gives 6 with err_wrong_kind.
int16_t CHECK_FREE_SPACE(int16_t file_number, FreeSpaceCheck* result);
