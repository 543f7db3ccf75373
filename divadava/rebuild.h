// The rebuild of packed files: a fresh index file for a data file of a
// definition (user_def, member_def), the free-space index of a
// variable-length data file, and the clearing of the rebuild mark. The pack
// leaves the packed data file without its index file and, when records were
// removed, with the rebuild mark 99 in its header, which the record manager
// refuses to open.
//
// Data file of record length r (fixed-length, file kind 0): the header
// (64 bytes, file_control_block.h) and zeros up to the first slot at
// FIRST_SLOT(r), the smallest multiple of r that is at least 128, then slots of r bytes up to logical_end. A slot whose
// first byte is 0xFF is deleted; its next four bytes (little-endian) link it
// to the next deleted slot. Byte 16 of the header is the update flag: 0, or
// 99 for a file that must be rebuilt.
//
// Order of a rebuild of a fixed-length file, and what an interruption at
// any point leaves:
//   1. leftovers of an earlier run (the new index under its temporary name
//      base + ".IXN", the sort runs) are deleted;
//   2. the header is read and checked; a failure changes nothing;
//   3. an empty index file of the definition's shapes is made under the
//      temporary name;
//   4. the slots are walked and the active records' keys sorted: once for
//      all the indexes, their sorts sharing one memory budget, when a
//      record is larger than its keys' entries, else once an index; the
//      first walk also relinks the chain of deleted records in ascending
//      order and recounts active_count, writes them to the header and syncs
//      the data file (the mark stays); each tree in turn is bulk loaded
//      into the temporary file from its sort; the index file is synced and
//      closed;
//   5. it is renamed over base + ".IDX" and the directory synced;
//   6. only then the mark is cleared and the data file synced.
// Until step 6 the file is still marked, or (unmarked, index missing) its
// index is absent: the next run does the whole rebuild again. A stop signal
// cuts a rebuild as a kill does, but for the temporary index, which goes
// with it (the sort runs wait for step 1 of the next run). A file that is
// rebuilt while unmarked with its index file there (the direct form) is
// marked first, after its header passed the checks; a failure from then on
// leaves it marked.
//
// A variable-length file keeps its free-space index inside itself, so its
// rebuild is in place: the areas are walked and checked (they must tile
// the file from node_size up to logical_end with valid marks), the
// free areas' keys are sorted, the tree is bulk loaded into the file's old
// node areas (and new ones at the end when they do not suffice), node
// areas left over go on the free chain of nodes, the header gets the new
// root, chain and end, and the file is synced; only then is the mark cleared
// and synced. An interrupted run leaves the mark, and the next walk finds the
// node areas again. An unmarked file rebuilt by hand is marked first.
#pragma once

#include <cstdint>
#include <string>

#include "isam/isam_open.h"
#include "engine/file_control_block.h"

// The update flag of a file that must be rebuilt, at update_flag_offset.
inline constexpr uint8_t rebuild_mark = update_flag_rebuild;
inline constexpr uint16_t rebuild_node_size = 512;

// Enters the record at position in every index of the open definition, as
// the ISAM layer does: BUILD_KEY for each index, ADD_KEY unless the record
// has no key there (null suppression). 0, or the failing ADD_KEY's code
// with *failed_index (0-based) set; indexes before it keep their entries.
int16_t ENTER_RECORD_KEYS(const IsamFileDef& def, const uint8_t* record, RecordPosition position,
                          int16_t* failed_index);

struct RebuildResult {
  bool rebuilt = false;    // false: nothing to do (no data file, or sound and unmarked)
  bool absent = false;     // the data file is not there (in a directory that is)
  int64_t records = 0;     // active records (fixed file) or free areas (variable file)
  std::string failure;     // empty, or what failed (one line, naming the file)
};

// Rebuilds the index file of the definition (base name + ".IDX") when its
// data file (base name + ".DAT") exists and the index file is missing, the
// data file carries the mark, or `always` is set; in the order above. Only
// "file not found" in a directory that exists counts as no data file. Needs
// the record manager started (with file numbers free for the definition);
// `sort_budget` bounds the memory of the key sorts, all of them together.
//
// Before the file is marked or anything created, the room of the new index
// is looked at: the old index's size, or, without one, three times the keys
// of every slot (key and position, for the index at half fill and its sort
// runs, INDEX_ROOM); too little free space is a failure that changes
// nothing.
RebuildResult REBUILD_INDEX_FILE(IsamFileDef& def, bool always = false, uint32_t sort_budget = 0);
// The definition's data file (base name + ".DAT") as its directory entry
// spells it, and its index file named after that entry
// (platform::sibling_name): "users.dat" on disk has "users.idx" whatever
// case the configuration gives. The configured spelling when the data file
// is not there.
std::string DATA_FILE_NAME(const IsamFileDef& def);
std::string INDEX_FILE_NAME(const IsamFileDef& def);
uint64_t INDEX_ROOM(const IsamFileDef& def, int64_t old_index_size, int64_t data_size, uint16_t record_length);

// Rebuilds a data file without a definition: a variable-length file's
// free-space index as above; a fixed-length file's chain of deleted records
// and active_count. Only when the file is marked or `always` is set; a
// missing file is a failure, and so is a fixed-length file with an index
// file (base + ".IDX") beside it, which is left as it is, mark and all: its
// index would stay stale behind a cleared mark. Clears the mark last.
RebuildResult REBUILD_DATA_FILE(const std::string& name, bool always = false, uint32_t sort_budget = 0);

// Deletes the temporary index and the sort runs that a rebuild of the base
// name leaves when it is cut short.
void REMOVE_REBUILD_LEFTOVERS(const std::string& base);

// After a fatal error of the record manager during a rebuild: deletes what
// the rebuild under way made under temporary names (the mark needs no undo,
// since it is cleared last). "" always.
std::string UNDO_UNFINISHED_REBUILD();
