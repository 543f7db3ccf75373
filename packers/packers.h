// The packers, one per kind of data file. COMPACT calls the one that the
// file's kind and the run's mode select, with file number 0 open on the
// file to be packed and file number 1 free; the packer writes the records
// that stay into a new data file at temp_name, writes its header (update
// flag 99 when it removed records), closes that file's handle and returns.
// Every failure inside ends the run through ERROR_EXIT.
//
// The sysop's options (run/sysop_options.h) reach into every packer:
// with --quiet no line per record is printed (the summary stays); with
// --dry-run every record is judged and shown as ever, but no file is
// created or written, the member and user files are not opened, and
// nothing is deleted; every record removed is written to the removal
// report when one is open (run/removal_report.h).
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"
#include "run/run_report.h"  // packed_counts, which the message pack fills

using Packer = void (*)();

// The forum member file (mode R): drops deleted records and records with a
// user number outside 0..1000000 or a forum above forum_count.
void PURGEMEM();
// The user file (mode U): drops deleted, damaged, locked-out (unless kept),
// purge-marked and long-absent users below keep_level, and deletes the
// memberships of every user it drops from the member file.
void COMDAT();

// The message file of one area (mode M): drops old, received-private and
// already-removed messages (at most 5000), lowers their authors' counters,
// deletes their attached files and renumbers the messages that stay.
void COMVAT();
// A file of the file base (mode F): copies every active record of the
// variable-length file in order and leaves free space and index nodes behind.
void PURGEFILE();
// In a variable-length file whose area at damaged has no known mark: the next
// position from damaged + 1 on that holds an active area followed by an area
// with a known mark (or ending at the file's end), or the first position
// past logical_end, or the first one whose area header cannot be read.
RecordPosition FIND_NEXT_AREA(FileControlBlock* block, RecordPosition damaged);
// Passes over the damaged area whose data would begin at damaged: finds the
// next area (FIND_NEXT_AREA), shows the span in red, even with --quiet
// ("Damaged Area At <offset>, <n> Bytes Passed Over", the offset of its
// area header), lists it in the removal report (rule damaged: the span's
// first byte and its length) and counts it in *count. Returns the next
// area's position.
RecordPosition PASS_OVER_DAMAGED(FileControlBlock* block, RecordPosition damaged, uint32_t* count);
// Shows the count of damaged spans under the summary, when there were any:
// "<n> Damaged Areas Passed Over."
void SHOW_DAMAGED_COUNT(uint32_t count);
// Whether the free-space area, index node or never-written record (used
// length 0) whose data begins at p (header area) ends within the file and is followed by an area with a known mark
// or by the file's end. One that is not is damaged: passing over its
// capacity would skip the records that follow.
bool SOUND_FREE_AREA(FileControlBlock* block, RecordPosition p, const AreaHeader& area);

// The records that a variable-length pack keeps, on their way to the new
// file (file 1): gathered, and added a run at a time (ADD_VARIABLE_RECORDS).
// A failure ends the run with exit 12 and "<routine> : Could not Obtain New
// Record" or "<routine> : Could not Write New Record".
void KEEP_VARIABLE_RECORD(const char* routine, const void* record, uint16_t length);
// Adds the records still gathered; before the new file's header is written.
void ADD_KEPT_RECORDS(const char* routine);

inline constexpr Packer packer_users = COMDAT;        // mode U, fixed-length file
inline constexpr Packer packer_members = PURGEMEM;    // mode R, fixed-length file
inline constexpr Packer packer_messages = COMVAT;     // mode M, variable-length file
inline constexpr Packer packer_filebase = PURGEFILE;   // mode F, variable-length file
