// The sysop's options: long options (and their one-letter forms) anywhere
// among the positional arguments of the board's own command line, up to
// `--`, after which every argument is positional. None of the board's own
// arguments begins with a dash but a negative number, which stays
// positional. One-letter forms bundle ("-qn"); a long option takes its
// value after "=" or as the next argument ("--report=FILE", "--report
// FILE"). With none given the run is the board's own, byte for byte.
//
//   -h, --help            the usage of every mode and option, exit 0
//   --version             name, version and build date, exit 0
//   -q, --quiet           no line per record
//   -qq, --silent         nothing on standard output when the run succeeds
//   --json                the run's history object as the only output on
//                         standard output
//   --log FILE            the history goes to FILE, not ZUVEDEZ.LOG
//   --job FILE            the whole board as the job file says
//   -n, --dry-run         judge every record, change nothing, exit 0
//   --report FILE         one JSON line per removed record
//   --all-areas           the main board and every forum in one run, in
//                         place of M AREA
//   --keep-last N         mode M: at most the N newest messages stay
//   --keep-at-least N     mode M: the age rule leaves at least N messages
//   --backups N           keep N generations of the backup (1 to 9)
//   --progress, --no-progress  the progress line on standard error, also
//                         when it is not a terminal, or never
//   --restore REPORT      puts the records of a pack's report back
//   --only FIELD=VALUE    with --restore: only the records whose field fits
//
// --help and --version are answered before the configuration is read and
// log nothing. An option that is not known, or one without its value, is
// named in one line on standard error; the run then shows the usage text
// and ends with exit code 5, before the configuration is read, logging
// nothing.
#pragma once

#include <cstdint>
#include <vector>

struct SysopOptions {
  bool quiet = false;
  bool silent = false;                // -qq, --silent (and --json)
  bool json = false;
  const char* log_path = nullptr;     // nullptr: ZUVEDEZ.LOG in the main directory
  const char* job_path = nullptr;     // --job FILE
  bool dry_run = false;
  bool all_areas = false;
  const char* report_path = nullptr;  // nullptr: no report
  const char* restore_path = nullptr;  // --restore REPORT: put its records back
  std::vector<const char*> only;       // --only FIELD=VALUE, in order
  int32_t keep_last = -1;             // -1: no limit
  int32_t keep_at_least = -1;         // -1: no floor
  int32_t backups = 0;                // generations of X.BAK; 0: not given (one)
  int progress = -1;                  // -1: when standard error is a terminal, 0 off, 1 on
  // Set in the run of one area that --all-areas starts: no screen clear,
  // no banner and no closing line of its own.
  bool area_child = false;

  bool limits() const { return keep_last >= 0 || keep_at_least >= 0; }
  bool any() const {
    return quiet || silent || json || dry_run || all_areas || job_path != nullptr || report_path != nullptr ||
           log_path != nullptr || limits() || backups != 0 || restore_path != nullptr;
  }
  int32_t backup_generations() const { return backups != 0 ? backups : 1; }
};

extern SysopOptions sysop_options;

inline constexpr const char* zuvedez_version = "3.0";

// Reads the options from argv[1] on into sysop_options and puts the
// positional arguments into positional: argv[0] first, in their order,
// then nullptr. Answers --help and --version and ends the program (exit
// 0). Returns false after the line on standard error when an option is not
// known or lacks its value. The texts stay argv's own.
bool READ_SYSOP_OPTIONS(int argc, const char* const argv[], std::vector<const char*>* positional);

// Whether the closing line is written: when an option is in force, or when
// standard output is not a terminal (unless CLICOLOR_FORCE asks for the
// terminal's bytes), so that the board's own screen stays as it is.
bool CLOSING_LINE_WANTED();
// The options in force, as they would be written on a command line
// ("--quiet --keep-last 50"), or "" when none.
const char* OPTIONS_TEXT();
// Writes the closing line of a run that succeeded, when it is wanted:
//   ZUVEDEZ: packed C:\KIV\MAIN\USERS.DAT (U N 120 90 D) --quiet
// ("judged" in a dry run); the mode's arguments as the run took them; a
// message pack that stopped at 5000 removals says so at the end
// (" - 5000 removed, the most a run removes: N more marked, run again").
void WRITE_CLOSING_LINE();
