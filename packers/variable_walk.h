// The walk of the variable-length packs (messages, file base, the restore
// of messages) over the areas of the old file, file 0, and the way their
// kept records go to the new one, file 1.
//
// The walk goes area by area in file order, from the first area after the
// file's header node to the file's logical end. What each area is:
//
//   - an active area (mark FA FA) with a used length n > 0: a record; it is
//     read whole into the walk's buffer, which grows to the longest record
//     met, and handed to the pack (RECORD);
//   - a free area (FD FD), a node of the free-space index (FB FB) or an
//     active area of used length 0 (a record never written): spare room,
//     handed to the pack (SPARE) and passed over by its capacity; but one
//     that runs past the logical end or after which no known mark stands is
//     damaged (SOUND_FREE_AREA): passing over its capacity would skip the
//     records that follow;
//   - an area with any other mark, or spare room that is not sound:
//     damaged; the pack says where the walk goes on (DAMAGED), in the packs
//     by PASS_OVER_DAMAGED (shown, reported, counted) or FIND_NEXT_AREA
//     (silent), both looking from the damaged area's own start for the next
//     record.
//
// An area header or a record inside the file that cannot be read ends the
// run with exit 12 and "<routine> : Could not Read Existing Record" before
// any swap: a shorter new file must never replace the old one. A buffer that
// cannot grow ends it with exit 4 and "<routine> : Could not allocate space
// for record buffer".
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/file_control_block.h"
#include "engine/files.h"
#include "platform/progress.h"
#include "records/fixed_records.h"
#include "records/variable_records.h"

// The walk's own state: the record buffer, the damaged spans passed over,
// whether the walk ticks the progress line, and the kept records on their
// way to the new file.
struct VariableWalk {
  // Allocates the record buffer: file 0's record_length bytes (exit 4 when
  // that fails). routine names the pack in its failures.
  explicit VariableWalk(const char* routine);
  ~VariableWalk();
  VariableWalk(const VariableWalk&) = delete;
  VariableWalk& operator=(const VariableWalk&) = delete;

  const char* routine;
  uint8_t* record = nullptr;  // the record just read (engine allocation)
  uint16_t buffer_size = 0;
  uint32_t damaged = 0;       // spans passed over by PASS_OVER_DAMAGED
  bool progress = true;       // ticks the progress line at each area
  NewRecords kept;            // gathered for ADD_VARIABLE_RECORDS
  int64_t written_out = 0;    // the new file's end when its writing to the disk last began
};

// Ends the run: exit 12, "<routine> : Could not Read Existing Record".
[[noreturn]] void VARIABLE_READ_FAILED(const VariableWalk& walk);
// Makes the walk's buffer n bytes long (exit 4 when it cannot).
void GROW_WALK_BUFFER(VariableWalk& walk, uint16_t n);
// Reads the record of the active area at p (used length > 0) into the
// walk's buffer, growing it first when the record is longer; a failure ends
// the run (see above).
inline void READ_WALK_RECORD(VariableWalk& walk, RecordPosition p, const AreaHeader& area) {
  if (area.used > walk.buffer_size) GROW_WALK_BUFFER(walk, area.used);
  if (READ_AREA_RECORD(0, p, area, walk.record, walk.buffer_size) != 0) VARIABLE_READ_FAILED(walk);
}

// Whether the free-space area, index node or never-written record (used
// length 0) whose data begins at p ends within the file and is followed by
// an area with a known mark or by the file's end.
bool SOUND_FREE_AREA(FileControlBlock* block, RecordPosition p, const AreaHeader& area);
// In a variable-length file whose area at damaged has no known mark: the next
// position from damaged + 1 on that holds an active area followed by an area
// with a known mark (or ending at the file's end), or the first position
// past logical_end, or the first one whose area header cannot be read.
RecordPosition FIND_NEXT_AREA(FileControlBlock* block, RecordPosition damaged);
// Passes over the damaged area of file 0 whose data would begin at damaged:
// finds the next area (FIND_NEXT_AREA), shows the span in red, even with
// --quiet ("Damaged Area At <offset>, <n> Bytes Passed Over", the offset of
// its area header), lists it in the removal report (rule damaged: the span's
// first byte and its length) and counts it in walk.damaged. Returns the next
// area's position.
RecordPosition PASS_OVER_DAMAGED(VariableWalk& walk, RecordPosition damaged);
// Shows the count of damaged spans under the summary, when there were any:
// "<n> Damaged Areas Passed Over."
void SHOW_DAMAGED_COUNT(uint32_t count);

// Walks every area of file 0 (see above). The pack is the state of one
// pack, with
//   void RECORD(RecordPosition p, uint16_t n)   an active record, n bytes
//                                               in walk.record;
//   void SPARE(RecordPosition p, const AreaHeader& area)   sound spare room;
//   RecordPosition DAMAGED(RecordPosition p)    where to go on after the
//                                               damaged area at p.
template <typename Pack>
void WALK_VARIABLE_AREAS(VariableWalk& walk, Pack& pack) {
  FileControlBlock* const old_file = &file_table[0];
  RecordPosition p = static_cast<RecordPosition>(old_file->header.node_size) + area_header_size;
  while (CHECK_POSITION(old_file, p) == 0) {
    if (walk.progress) platform::progress_tick(p);
    AreaHeader area{};
    if (READ_AREA_HEADER(old_file, p, &area) != 0) VARIABLE_READ_FAILED(walk);
    const bool spare =
        area.mark == mark_free || area.mark == mark_node || (area.mark == mark_active && area.used == 0);
    if (spare ? !SOUND_FREE_AREA(old_file, p, area) : area.mark != mark_active) {
      p = pack.DAMAGED(p);
      continue;
    }
    if (spare) {
      pack.SPARE(p, area);
    } else {
      READ_WALK_RECORD(walk, p, area);
      pack.RECORD(p, area.used);
    }
    p += static_cast<RecordPosition>(area.capacity) + area_header_size;
  }
}

// Gathers a record the pack keeps for the new file (file 1), adding those
// gathered a run at a time (ADD_VARIABLE_RECORDS). A failure ends the run
// with exit 12 and "<routine> : Could not Obtain New Record" or
// "<routine> : Could not Write New Record".
void KEEP_VARIABLE_RECORD(VariableWalk& walk, const void* record, uint16_t length);
// Adds the records still gathered; before the new file's header is written.
// Each time the new file has grown by writeback_step since, the host is
// asked to begin writing it to the disk (start_writeback): the sync before
// the swap then waits for little more than the file's last stretch.
void ADD_KEPT_RECORDS(VariableWalk& walk);
