// The growth of files ahead of need: a file grows by its extension size at a
// time, the new space past logical_end filled with 0xFF, for the record files
// and the key indexes alike.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

// The position of length new bytes at the end of the file, or 0 (err_file_full,
// or a failed reopen after growth).
RecordPosition EXTEND_FILE(FileControlBlock* block, uint16_t length);
// The ends that EXTEND_FILE, called for one new piece after another, leaves
// the file, worked out in memory: for writes of many pieces at once.
struct FileGrowth {
  int32_t logical_end;
  int32_t physical_end;
  int32_t physical_before;  // the file's physical_end at the start
  bool filled;              // some extension filled new space with 0xFF
};
FileGrowth START_GROWTH(const FileHeader& h);
// One more piece of length bytes; false when the file would pass the
// largest position (EXTEND_FILE's err_file_full), the growth then as it was.
bool GROW(FileGrowth* growth, uint16_t extension_size, uint16_t length);
// Writes the 0xFF that the extensions leave past logical_end in the new space
// beyond physical_before, and reopens the file after a fill as EXTEND_FILE
// does; then sets the header's ends. 0, or the fill's transfer code (unlike
// EXTEND_FILE, which lets a later extension fill again, nothing would: the call
// fails, the ends as they were), or err_reopen_after_extend.
int16_t FINISH_GROWTH(FileControlBlock* base, const FileGrowth& growth);
// Ends the addition of count records written at the end of the file
// already: the fill past them (FINISH_GROWTH), the serial numbers and
// active more active records counted, the header written. 0 with
// last_serial the last record's; else the code, with the header as before
// (taken before the addition) and last_serial 0.
int16_t FINISH_ADDITION(FileControlBlock* base, const FileGrowth& growth, const FileHeader& before, uint16_t count,
                        uint32_t active);
