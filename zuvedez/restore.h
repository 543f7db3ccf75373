// The restore: zuvedez --restore REPORT [--only FIELD=VALUE ...] puts the
// records that a pack's report lists back into the board, the morning after.
//
// What comes back. A report of the user pack (mode U): the users, each with
// the memberships that the pack's clean-up deleted (only those of the users
// selected, and not for a user whose key another user holds now; those of a
// user deleted before the pack, who cannot come back, come back as the pack
// found them). A report
// of the member pack (R): the memberships. A report of a file-base pack (F)
// lists free space alone: nothing to restore, said so, exit 0. A report of
// a message pack (M): the messages, into a new file of the area as a pack
// makes it (packers/restore_messages.h), then the swap and the hand-over
// (DIVADAVA N 2 "M <area>"); its damaged spans are no messages.
//
// The checks, before anything changes:
//   - the report is whole: every line a report line, the last its summary
//     of a pack (not a dry run, not a restore), a single pack; else exit 5;
//   - the report's data file, and the member file of its membership lines,
//     are the configuration's own files by identity (a relative name as from
//     the current directory); a report of another board ends with exit 11;
//   - every record's bytes are of the length the file's records have, and
//     the data file is still of the mode's kind and record length (exit 11,
//     as a pack refuses it).
//
// The run is a run like a pack (COMPACT): the same claim on the data file
// (and on the member file), an earlier run's journal finished first, the
// rebuild tool looked for before anything changes. Each record is judged
// through the ISAM layer: a record whose key (the user's sequence, the
// membership's user and forum) holds the same bytes is already there; one
// whose key in any unique index is held by another record is not added and
// is listed; the others are added with every index kept (ADD_RECORD).
//
// Crash safety. Before its first change the restore marks the file it
// changes (update_flag 99, synced), so that the board's programs refuse it;
// the mark stays through every add. When all is added, the file is written
// and synced and handed over to the rebuild tool (DIVADAVA N 2 "X 0"), which
// rebuilds the indexes and only then clears the mark; the exit code is then
// the tool's. A restore cut off anywhere leaves the file marked: the rebuild
// tool makes it sound, and the same restore run again finds the records
// already added and adds the rest, none twice. A restore that adds nothing
// changes nothing and exits 0. A message restore is cut off as a message
// pack is: before its swap nothing changed (the next run drops its
// journal), after it the rebuild tool finishes the journal and the next
// restore finds the messages there.
//
// --dry-run judges every record (already there, key taken, would be added)
// with the files opened read-only. --report FILE lists each record judged,
// the report's own line with "outcome" added ("added", "already there",
// "key taken", "user not back"), and a summary {"summary":"restore",...}.
#pragma once

// The whole restore run; never returns. board_argc: the positional
// arguments besides the program's name (a restore takes none: exit 5).
[[noreturn]] void RESTORE_RUN(int board_argc);

// The run history's counts of the restore: called after each record is
// judged, so that every road out of the run writes them.
void RECORD_RESTORE_IN_HISTORY(const char* report, unsigned long added, unsigned long already_there,
                               unsigned long key_taken);
