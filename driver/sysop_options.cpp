// Reading the sysop's options, the help and version texts, and the options
// in force for the closing line.

#include "driver/sysop_options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/run_options.h"
#include "packers/packers.h"
#include "platform/console.h"
#include "platform/environment.h"

// Turns the leading options of the command line into the global sysop_options, and at the end of a
// run turns them back into text for the closing line. Parsing stops at the first positional
// argument and hands back its index, so the caller reads the mode and its arguments from there.
// Help, version and a bad option end the process inside the parser. The closing line also reads
// pack_options, packed_counts and data_name, so it must come after they have their final values.
SysopOptions sysop_options;

namespace {

constexpr int exit_done = 0;
constexpr int exit_bad_option = 5;

// The defaults, ranges and exit codes here are plain text, tied to no constant; a change to one of
// them in the code has to be repeated here.
const char* const help_text =
    "Usage: zuvedez [OPTIONS] [--] FILE U [Y|N] [DAYS] [LEVEL] [D]   pack the user file\n"
    "       zuvedez [OPTIONS] [--] FILE F                            squeeze a file of the file base\n"
    "       zuvedez [OPTIONS] [--] FILE R                            purge the forum member file\n"
    "       zuvedez [OPTIONS] [--] M AREA [DAYS] [Y|N] [D]           pack the messages of an area\n"
    "       zuvedez [OPTIONS] --all-areas [DAYS] [Y|N] [D]           pack the main board and every forum\n"
    "       zuvedez --help | --version\n"
    "\n"
    "Modes:\n"
    "  U      the user file: Y keeps locked-out users (default), N drops them; users who have\n"
    "         not called for DAYS (1-365, default 365) and stand below LEVEL (default 90) go.\n"
    "  F      a file of the file base or FILEKEY.DAT: free space is squeezed out.\n"
    "  R      the forum member file: deleted records and impossible user or forum numbers go.\n"
    "  M      the messages of AREA (0 = main board, 1.. = forum): messages older than DAYS\n"
    "         (1-9999, default 365) go; Y also removes received private messages (default N).\n"
    "  D      (last argument of U and M) deletes the backup after the swap.\n"
    "  Options of U and M that are left off are asked for on the console.\n"
    "\n"
    "Options (before the positional arguments; -- ends them):\n"
    "  -h, --help           this text\n"
    "  --version            the name, version and build date\n"
    "  -q, --quiet          no line per record; prompts, summary, errors and closing line stay\n"
    "  -n, --dry-run        judge every record as the pack would, change no file, log nothing,\n"
    "                       start no rebuild tool; exit 0\n"
    "  --report FILE        one JSON object a line for every record removed (or that would be)\n"
    "                       (replaces only an earlier report or an empty file)\n"
    "  --all-areas          in place of M AREA: the main board, then each forum whose message\n"
    "                       file exists, each with its own swap and rebuild; then a table\n"
    "  --keep-last N        M: keep at most the N newest messages of an area\n"
    "  --keep-at-least N    M: the age rule never takes an area below N messages\n"
    "\n"
    "The configuration VOZOVA.CNF is read from the directory in KIVCNF (or the current one).\n"
    "Exit codes: 0 done (else the rebuild tool's code after a pack), 1 rebuild tool did not\n"
    "start, 4 memory, 5 usage, 6 configuration, 7 swap, 10 open, 11 wrong kind of file,\n"
    "12 temporary file or record, 13 record manager, 15 header, 128+n signal n.\n";

// Never returns, and the callers depend on it: COUNT_ARGUMENT reads the next argument right after
// its check, with no return in between.
[[noreturn]] void BAD_OPTION(const char* what, const char* option) {
  std::fprintf(stderr, "ZUVEDEZ: %s %s (see --help)\n", what, option);
  std::exit(exit_bad_option);
}

// A count of messages: decimal digits only, at most 9 of them.
int32_t COUNT_ARGUMENT(int argc, const char* const argv[], int* i) {
  const char* option = argv[*i];
  if (*i + 1 >= argc) BAD_OPTION("a number must follow", option);
  // Moves the caller's index onto the number, so that its loop goes on with the argument after it.
  const char* text = argv[++*i];
  const size_t length = std::strlen(text);
  // Nine digits give at most 999999999, which fits int32_t; ten could overflow it. Signs and
  // blanks fail the digit test, so the result is never negative and cannot be mistaken for an
  // option left off.
  if (length == 0 || length > 9 || std::strspn(text, "0123456789") != length)
    BAD_OPTION("a number of messages must follow", option);
  return static_cast<int32_t>(std::atol(text));
}

}  // namespace

// Returns the index of the first positional argument, or argc when none is left. For "zuvedez -q
// --keep-last 50 M 3" the loop sets quiet at 1, takes 2 and 3 together and stops at M, returning
// 4. Arguments act in order: a repeated value replaces the earlier one, and a bad option before
// --help ends the run first.
int READ_SYSOP_OPTIONS(int argc, const char* const argv[]) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    // Whatever follows is positional, so a file name that begins with a dash can be given after
    // it.
    if (std::strcmp(a, "--") == 0) return i + 1;
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      std::fputs(help_text, stdout);
      std::exit(exit_done);
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("ZUVEDEZ %s, the file compaction utility of the VOZOVA board (built %s)\n", zuvedez_version,
                  __DATE__);
      std::exit(exit_done);
    }
    if (std::strcmp(a, "-q") == 0 || std::strcmp(a, "--quiet") == 0) {
      sysop_options.quiet = true;
    } else if (std::strcmp(a, "-n") == 0 || std::strcmp(a, "--dry-run") == 0) {
      sysop_options.dry_run = true;
    } else if (std::strcmp(a, "--all-areas") == 0) {
      // The positional arguments that follow are the message options.
      sysop_options.all_areas = true;
      // Ends the options just as -- does, so the others must stand before --all-areas.
      return i + 1;
    } else if (std::strcmp(a, "--report") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') BAD_OPTION("a file name must follow", a);
      // Keeps a pointer into argv, whose strings last as long as the process. The word is taken
      // whatever it begins with.
      sysop_options.report_path = argv[++i];
    } else if (std::strcmp(a, "--keep-last") == 0) {
      sysop_options.keep_last = COUNT_ARGUMENT(argc, argv, &i);
    } else if (std::strcmp(a, "--keep-at-least") == 0) {
      sysop_options.keep_at_least = COUNT_ARGUMENT(argc, argv, &i);
    } else if (std::strncmp(a, "--", 2) == 0) {
      BAD_OPTION("unknown option", a);
    } else {
      // An unknown word with a single dash, such as -x, also ends up here and is left to the
      // caller.
      break;  // the first positional argument
    }
  }
  return i;
}

bool CLOSING_LINE_WANTED() {
  // Tested first, so a child run for one area prints no closing line even when options were given.
  if (sysop_options.area_child) return false;
  if (sysop_options.any()) return true;
  // Where the screen gets the system's own bytes (a terminal, or
  // CLICOLOR_FORCE), it gets nothing more.
  return !platform::console_writes_escapes();
}

// Builds the text in a static string: the pointer holds until the next call, which rewrites it.
// The order is fixed, not that of the command line.
const char* OPTIONS_TEXT() {
  static std::string text;
  text.clear();
  auto add = [](const std::string& word) { text += (text.empty() ? "" : " ") + word; };
  if (sysop_options.quiet) add("--quiet");
  if (sysop_options.dry_run) add("--dry-run");
  if (sysop_options.report_path != nullptr) add(std::string("--report ") + sysop_options.report_path);
  // A negative count means the option was not given; 0 is a real value and is shown.
  if (sysop_options.keep_last >= 0) add("--keep-last " + std::to_string(sysop_options.keep_last));
  if (sysop_options.keep_at_least >= 0) add("--keep-at-least " + std::to_string(sysop_options.keep_at_least));
  if (sysop_options.all_areas) add("--all-areas");
  return text.c_str();
}

void WRITE_CLOSING_LINE() {
  if (!CLOSING_LINE_WANTED()) return;
  char mode[96];
  const bool d = pack_options.delete_backup != 0;
  if (pack_options.pack_messages) {
    // For messages purge_limit is a moment in seconds, so the days are worked back from the run
    // time: a limit 31536000 seconds earlier gives 365.
    const long days = (static_cast<long>(pack_options.run_time) - pack_options.purge_limit) / 86400;
    std::snprintf(mode, sizeof mode, "M %u %ld %c%s", static_cast<unsigned>(pack_options.area_number), days,
                  pack_options.delete_private, d ? " D" : "");
  } else if (pack_options.pack_users) {
    // For users the same field is printed as it stands, without the conversion used for messages.
    std::snprintf(mode, sizeof mode, "U %c %ld %d%s", pack_options.keep_locked_out,
                  static_cast<long>(pack_options.purge_limit), static_cast<int>(pack_options.keep_level),
                  d ? " D" : "");
  } else {
    std::snprintf(mode, sizeof mode, "%s", pack_options.pack_members ? "R" : "F");
  }
  const char* options = OPTIONS_TEXT();
  char limit[96] = "";
  if (packed_counts.left_marked != 0)
    std::snprintf(limit, sizeof limit, " - 5000 removed, the most a run removes: %lu more marked, run again",
                  static_cast<unsigned long>(packed_counts.left_marked));
  // A user pack with -q reads, for example, "ZUVEDEZ: packed USERS.DAT (U Y 365 90 D) --quiet".
  // Without options the separating blank is left out too.
  platform::console_printf("ZUVEDEZ: %s %s (%s)%s%s%s\n", sysop_options.dry_run ? "judged" : "packed", data_name,
                           mode, options[0] != '\0' ? " " : "", options, limit);
  platform::console_flush();
}
