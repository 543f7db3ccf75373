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
// Both variable-length packs walk the old file with packers/variable_walk.h,
// the fixed-length ones with packers/fixed_walk.h.

inline constexpr Packer packer_users = COMDAT;        // mode U, fixed-length file
inline constexpr Packer packer_members = PURGEMEM;    // mode R, fixed-length file
inline constexpr Packer packer_messages = COMVAT;     // mode M, variable-length file
inline constexpr Packer packer_filebase = PURGEFILE;   // mode F, variable-length file
