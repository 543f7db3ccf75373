// --all-areas: the main board and then each forum 1 to forum_count whose
// message file exists, packed one after another in one run.
//
// Each area is packed by a child run of this program ("M <area> DAYS Y|N
// [D]" with the sysop's options but --all-areas), waited for: its own
// claim, swap and rebuild (the child hands over to the rebuild tool as a
// single run does, and the exit code of the area is the tool's), its own
// failure road. A failure inside an area ends that child through
// ERROR_EXIT, which logs it; the next area still runs. A child process per
// area keeps the single run's road (and its one exit per failure) as it is.
//
// The child hands its counts back through a pipe before its hand-over; an
// area whose child handed them back and then became the rebuild tool, which
// failed, is logged here (a tool that did not start the child logged
// itself, and said so on the pipe). With --report each child writes its own
// report FILE.A<area>, which is appended to the run's report once the child
// is done; the areas' reports are deleted only once the run's is in place
// (when it cannot be written they stay, and the run ends with 12 unless an
// area failed). A report path, or an area's, that would replace a file
// other than an earlier report is refused (exit 5) before any area is packed.
//
// A forum whose definition cannot be read (the forum definitions missing,
// or shorter than the forum count) is a failed area (code 6) with an entry
// in the log under no file name; the next area runs anyway.
//
// A stop signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE) is passed on to the
// child under way, which ends as a stopped single run does (its own log
// entry; after its swap, "You Must Rebuild Indexes!"); the run then tries
// no further area, prints the table and the closing line and ends with
// 128 + the signal.
//
// Then the table: area, file, read, removed, kept, result, and the closing
// line ("packed 3 areas", "packed 2 of 3 areas, 1 failed"). The exit code
// is 0 when every area succeeded, else the first failure's code.
#pragma once

#include <cstdio>

// Reads the message options (DAYS, Y|N, D: from the arguments after
// --all-areas, or asked for), packs every area and ends the program.
// Requires the configuration (OPEN_CNF).
[[noreturn]] void PACK_ALL_AREAS(int argc, const char* const argv[], std::FILE* input);
