// The index rebuild of the ISAM files: a fresh index file for a data file
// of a definition (user_def, member_def), made from the data file's
// records. The pack leaves the packed data file without its index file and,
// when records were removed, with the rebuild mark 99 in its header, which
// the record manager refuses to open.
//
// Data file of record length r (fixed-length, file kind 0): the header
// (64 bytes, file_control_block.h) and zeros up to the first slot at
// r * ((r + 127) / r), then slots of r bytes up to logical_end. A slot whose
// first byte is 0xFF is deleted (or grown and never used); every other slot
// holds an active record. Byte 16 of the header is the update flag: 0, or 99
// for a file whose index file must be rebuilt.
//
// The rebuild changes nothing of the data file but the update flag (and the
// open mode that the record manager writes on open); the records stay as
// they are. A rebuild that fails deletes the index file it began and puts
// the mark back, so that the next run rebuilds again.
#pragma once

#include <cstdint>
#include <string>

#include "isam/isam_open.h"
#include "records/file_control_block.h"

inline constexpr uint8_t rebuild_mark = 99;
inline constexpr int update_flag_offset = 16;
inline constexpr uint16_t rebuild_node_size = 512;

// Enters the record at position in every index of the open definition, as
// the ISAM layer does: BUILD_KEY for each index, ADD_KEY unless the record
// has no key there (null suppression). 0, or the failing ADD_KEY's code
// with *failed_index (0-based) set; indexes before it keep their entries.
int16_t ENTER_RECORD_KEYS(const IsamFileDef& def, const uint8_t* record, RecordPosition position,
                          int16_t* failed_index);

struct RebuildResult {
  bool rebuilt = false;  // false: no data file, or its index file is there and it is not marked
  int32_t records = 0;   // active records entered
  std::string failure;   // empty, or what failed (one line)
};

// Rebuilds the index file of the definition (base name + ".IDX") when its
// data file (base name + ".DAT") exists and the index file is missing or the
// data file carries the mark: clears the mark, creates the index file in the
// definition's shapes (nodes of 512 bytes; an old one is deleted first),
// opens the pair through ISAM_OPEN, enters every active record in every
// index slot by slot, and closes. A data file that is not a fixed-length
// record-manager file of the definition's record length is a failure. Needs
// the record manager started and the definition closed.
RebuildResult REBUILD_INDEX_FILE(IsamFileDef& def);

// After a fatal error of the record manager during REBUILD_INDEX_FILE:
// deletes the index file it began and writes the mark back if it was there.
// Does nothing when no rebuild is under way. "" or what failed.
std::string UNDO_UNFINISHED_REBUILD();
