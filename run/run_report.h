// The run's side of the removal report (run/removal_report.h): a report
// path that would destroy a file is refused before anything is opened, and
// the report is put in place before anything outside the new file changes.
#pragma once

#include <string>
#include <cstdint>

// Ends with the usage exit code (5), a line on standard error and nothing
// changed when path, or path with ".part" appended, is one of the run's
// files (data, temporary, backup and index file, the configuration, the
// error log: the same file by identity, or the same name in one directory
// when one is missing), or an existing file that is not an earlier report
// and not empty, or no regular file. Needs the run's names when they are
// set (a name left empty is not compared).
void REFUSE_DESTRUCTIVE_REPORT(const char* path);

// The run's --report, when asked: refused as above, else opened under its
// ".part" name (exit code 12 when it cannot be created), and dropped by a
// run that ends before it is put in place.
void START_REMOVAL_REPORT();

// When a report is open: writes, syncs and renames it into place, or ends
// with exit code 12 ("ZUVEDEZ : Report FILE Not Written") when it cannot.
// Called once the new data file is whole and synced, before the cross-file
// changes of a pack and before the swap.
// Its last line is the run's summary (summary_line).
void PUT_REPORT_IN_PLACE();

// The summary line of a pack's report: {"summary":"pack","file":...,
// "mode":"U N 365 90","options":...,"read":N,"removed":N,"kept":N,
// "memberships":N,"backup":<X.BAK, or "" when D deletes it>}.
std::string PACK_SUMMARY_LINE();
// The mode as a command line gives it ("U N 365 90 D", "M 1 365 Y", "R",
// "F").
std::string MODE_TEXT();
// What PUT_REPORT_IN_PLACE writes as the last line; a restore sets its own.
extern std::string (*summary_line)();

// What the message pack read, removed and kept (areas never written count
// as read and removed), for the table of --all-areas.
struct PackedCounts {
  uint32_t read = 0;
  uint32_t removed = 0;
  uint32_t kept = 0;
  uint32_t left_marked = 0;  // would have gone, kept marked past the 5000 a run
};
extern PackedCounts packed_counts;
