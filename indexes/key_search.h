// Keys, their order, the search of one node and of a whole index, and the
// keyed lookups with the current position kept per index.
//
// A key is key_length bytes (at most 64) compared as unsigned bytes: from the
// first byte for key types 0, 4, 8 and 12, from the last byte for type 1 (the
// bit of value 16 is ignored; any other type is fatal_key_type). In an index
// with duplicates the key's last 4 bytes are the record position, most
// significant byte first, so every stored key is unique.
//
// The tree: the nodes of each level are chained left to right by
// right_link. The key of a non-leaf entry is the high key of its child: no
// key below the child is greater. Every leaf carries its high key; the
// rightmost node of each level ends in a key of all 0xFF bytes. A search
// whose key is greater than all a node may hold moves right along the
// level (the move-right rule); deletion relies on it, since removing keys
// lowers neither a leaf's high key nor its parent's entry.
//
// Search state and path: written by every search, read only by the
// insertion or deletion step that immediately follows.
#pragma once

#include <cstdint>

#include "indexes/node_cache.h"
#include "engine/file_control_block.h"

inline constexpr int max_path_depth = 9;

// ---- search state ----
extern int16_t search_index;       // entry where the last node search stopped
extern int16_t search_cmp_at;      // COMPARE_KEYS of the key with that entry
extern int16_t search_cmp_before;  // ... with the entry before it (0 if none passed)
extern uint16_t search_pad_before; // pad count of that entry before
extern RecordPosition visit_node;  // node a descent is visiting
extern RecordPosition found_leaf;  // leaf where the last tree search stopped
extern uint8_t found_key[max_key_length];

// ---- path of a descent, levels 1 to path_depth counted from the root ----
extern int16_t path_depth;
extern RecordPosition path_node[max_path_depth + 1];
extern int16_t path_index[max_path_depth + 1];
// Per recorded level of a removal's descent, under compression: the node's
// entry_count, and 1 when key_length + bytes_used of the node exceeds its
// byte limit.
extern int16_t path_count[max_path_depth + 1];
extern uint8_t path_full[max_path_depth + 1];

// Walks along links visit each node once in a sound file, so one walk
// passes at most as many nodes as the file has node places. A walk that
// passes more runs in a circle of damaged links; STEP_WALK ends it through
// fatal_tree_depth, as a descent that would go too deep ends.
struct LinkWalk {
  uint32_t steps;
  uint32_t limit;
};
LinkWalk START_WALK(FileControlBlock* index);
void STEP_WALK(LinkWalk* walk);

// Orders key a (the search key) against b (a stored key) over F's key
// length: 0 equal; forward types +-k where k is the 1-based place of the
// first difference (so |result| - 1 bytes are shared); type 1 the difference
// of the first differing bytes from the end.
int16_t COMPARE_KEYS(const uint8_t* a, const uint8_t* b, FileControlBlock* index);
// Searches one node in mode 'L' (locate), 'S' (first entry at or after the
// key, across leaves) or 'E' (exact); an entry number, -1 (continue at
// right_link) or -2 (no such entry here; insertion point search_index).
int16_t SEARCH_NODE(NodeBuffer* buffer, const uint8_t* key, char mode);
// The node on the buffer's level where SEARCH_NODE in mode 'L' stops,
// following right_link while it answers -1; nullptr if a read fails.
NodeBuffer* MOVE_RIGHT(NodeBuffer* buffer, FileControlBlock* index, const uint8_t* key);
// What a descent is for: a search records no path; an insertion records
// the node and entry of each non-leaf level in path_node and path_index;
// a removal records them and, under compression, path_count and path_full.
// Each ends through its own fatal code when the levels disagree, a non-leaf
// node having no entry for the key (fatal_search_state, fatal_add_state,
// fatal_delete_state), or lead to node 0 (fatal_search_descent,
// fatal_add_descent, fatal_delete_descent).
enum class Descent : uint8_t { search, insert, remove };
// Walks from the root (which must not be 0) down to the leaf level along
// the key, stepping right where the move-right rule says so; visit_node
// names each node visited. The first leaf reached, or nullptr when a node
// cannot be read (engine_error set). The walk is bounded as STEP_WALK says;
// more than max_path_depth recorded levels are fatal_tree_depth.
NodeBuffer* DESCEND(FileControlBlock* index, const uint8_t* key, Descent purpose);
// Record position of the entry found from the root in mode 'E' or 'S', 0 if
// none; found_leaf and found_key tell where.
RecordPosition SEARCH_TREE(FileControlBlock* index, const uint8_t* key, char mode);
// The leaf-level half of SEARCH_TREE.
RecordPosition SEARCH_LEAVES(NodeBuffer* buffer, FileControlBlock* index, const uint8_t* key,
                             char mode);
// Writes position into the key's last 4 bytes, most significant byte first.
void APPEND_POSITION(uint8_t* key, FileControlBlock* index, RecordPosition position);

// Keyed lookups. Each clears engine_error and finds the file number with
// LOCATE_FILE; each returns the record position stored with the entry it
// answers with, 0 for none (or on failure, with engine_error set). out_key
// receives the entry's full key (key_length bytes), or a first byte 0 when
// there is none. The current position of the index (current_node,
// current_entry) is left where NEXT_KEY and PREVIOUS_KEY continue from.
RecordPosition FIND_EQUAL(int16_t file_number, const uint8_t* key);
RecordPosition FIND_GREATER_EQUAL(int16_t file_number, const uint8_t* key, uint8_t* out_key);
RecordPosition FIND_GREATER(int16_t file_number, const uint8_t* key, uint8_t* out_key);
RecordPosition FIND_LESS(int16_t file_number, const uint8_t* key, uint8_t* out_key);
RecordPosition FIND_LESS_EQUAL(int16_t file_number, const uint8_t* key, uint8_t* out_key);
// The entry after / before the current one, across leaves; PREVIOUS_KEY gives 0
// with err_broken_link when a left neighbour's right_link does not lead
// back.
RecordPosition NEXT_KEY(int16_t file_number, uint8_t* out_key);
RecordPosition PREVIOUS_KEY(int16_t file_number, uint8_t* out_key);
RecordPosition FIRST_KEY(int16_t file_number, uint8_t* out_key);
RecordPosition LAST_KEY(int16_t file_number, uint8_t* out_key);
