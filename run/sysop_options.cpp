// Reading the sysop's options, the help and version texts, and the options
// in force for the closing line.

#include "run/sysop_options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/file_swap.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/host_path.h"

// Turns the command line into one shared options record plus a list of positional arguments, and
// at the end of a run says in one line what was done and under which options. READ_SYSOP_OPTIONS
// has to run first: it sends each argument to the long or the short parser, and both store into
// this record. The closing line reads the record back together with the pack options and counts,
// so it belongs after the work. File names and selections are kept as pointers into argv, not
// copies, so argv must outlive every use of the record.
SysopOptions sysop_options;

namespace {

constexpr int exit_done = 0;
constexpr int exit_bad_option = 5;

// Adjacent literals join into one string, so each line carries its own newline. HELP prints it
// with fputs, so a percent sign in the text would need no doubling.
const char* const help_text =
    "Usage: zuvedez [OPTIONS] [--] FILE U [Y|N] [DAYS] [LEVEL] [D]   pack the user file\n"
    "       zuvedez [OPTIONS] [--] FILE F                            squeeze a file of the file base\n"
    "       zuvedez [OPTIONS] [--] FILE R                            purge the forum member file\n"
    "       zuvedez [OPTIONS] [--] M AREA [DAYS] [Y|N] [D]           pack the messages of an area\n"
    "       zuvedez [OPTIONS] --all-areas [DAYS] [Y|N] [D]           pack the main board and every forum\n"
    "       zuvedez [OPTIONS] --job FILE                             the whole board as the job file says\n"
    "       zuvedez [OPTIONS] --restore REPORT [--only FIELD=VALUE ...]  put removed records back\n"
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
    "Options (anywhere before --; -qn bundles; --report=FILE as --report FILE):\n"
    "  -h, --help           this text\n"
    "  --version            the name, version and build date\n"
    "  -q, --quiet          no line per record; prompts, summary, errors and closing line stay\n"
    "  -qq, --silent        nothing on standard output when the run succeeds (failures: standard error)\n"
    "  -n, --dry-run        judge every record as the pack would, change no file, log nothing,\n"
    "                       start no rebuild tool; exit 0\n"
    "  --report FILE        one JSON object a line for every record removed (or that would be)\n"
    "                       (replaces only an earlier report or an empty file)\n"
    "  --all-areas          in place of M AREA: the main board, then each forum whose message\n"
    "                       file exists, each with its own swap and rebuild; then a table\n"
    "  --job FILE           the user pack, the member pack, every message area, the file base\n"
    "                       files and the check, as the INI job file FILE says, in one claim\n"
    "  --json               the run's history object (a job's with its steps) alone on standard output\n"
    "  --log FILE           append the run's history line to FILE instead of ZUVEDEZ.LOG\n"
    "  --keep-last N        M: keep at most the N newest messages of an area\n"
    "  --keep-at-least N    M: the age rule never takes an area below N messages\n"
    "  --backups N          keep N generations of the backup (1-9): X.BAK the newest, then\n"
    "                       X.BK1 to X.BK8; the oldest goes once the new file is in place\n"
    "  --progress           the progress line on standard error even when it is no terminal\n"
    "  --no-progress        no progress line (shown by default when standard error is a terminal)\n"
    "  --restore REPORT     put back the users (with their memberships), memberships or messages\n"
    "                       that a pack's --report lists; a record whose key is taken is listed\n"
    "  --only FIELD=VALUE   with --restore: only records whose FIELD is VALUE (names without case,\n"
    "                       A..B a range of numbers or of dates MM/DD/YY (last_call, posted_time);\n"
    "                       fields AND, repeats OR)\n"
    "\n"
    "The configuration VOZOVA.CNF is read from the directory in KIVCNF (or the current one).\n"
    "Exit codes: 0 done (else the rebuild tool's code after a pack), 1 rebuild tool did not\n"
    "start, 4 memory, 5 usage, 6 configuration, 7 swap, 10 open, 11 wrong kind of file,\n"
    "12 temporary file or record, 13 record manager, 15 header, 128+n signal n.\n";

// Says on standard error what is wrong with an option; false, so that the
// caller can hand it on.
bool BAD_OPTION(const std::string& line) {
  // The line can hold text from the command line, so it is passed as data for %s; as the format
  // itself, a percent sign in an argument would be interpreted.
  std::fprintf(stderr, "ZUVEDEZ: %s\n", line.c_str());
  return false;
}

// Ends the process on the spot, so arguments after the help option are not examined. In "-xh" the
// unknown x is reported first; in "-hx" the help wins.
[[noreturn]] void HELP() {
  std::fputs(help_text, stdout);
  std::exit(exit_done);
}

// The date is the day this source file was compiled; a rebuild that leaves this file alone keeps
// the old date.
[[noreturn]] void VERSION() {
  std::printf("ZUVEDEZ %s, the file compaction utility of the VOZOVA board (built %s)\n", zuvedez_version, __DATE__);
  std::exit(exit_done);
}

// An option of the sysop, not a positional argument: a dash and something
// more, but not a negative number (a day count or an area, which the
// board's own rules take as they come).
bool IS_OPTION(const char* a) { return a[0] == '-' && a[1] != '\0' && !(a[1] >= '0' && a[1] <= '9'); }

// A count of messages: decimal digits only, at most 9 of them.
bool COUNT_ARGUMENT(const char* text, const std::string& option, int32_t* count) {
  // A null text is how the caller's argument lookup reports that argv ended before a value came.
  if (text == nullptr) return BAD_OPTION("a number must follow " + option);
  const size_t length = std::strlen(text);
  // Nine digits cap the value at 999999999, which fits an int32_t. The digit test also refuses
  // signs and blanks, and the separate length test is needed because an empty string would pass it
  // (0 equals 0).
  if (length == 0 || length > 9 || std::strspn(text, "0123456789") != length)
    return BAD_OPTION("a number of messages must follow " + option);
  *count = static_cast<int32_t>(std::atol(text));
  return true;
}

// One long option at argv[*i], its value after "=" or in the next argument
// (then *i moves on to it).
bool LONG_OPTION(int argc, const char* const argv[], int* i) {
  const char* a = argv[*i];
  // The first "=" divides name from value, so a value may hold more of them: "--only=FIELD=5"
  // gives the name "--only" and the value "FIELD=5".
  const char* equals = std::strchr(a, '=');
  const std::string name = equals != nullptr ? std::string(a, equals) : std::string(a);
  // Null means there was no "=" at all, while "--report=" gives an empty string. The branches
  // below rely on the difference.
  const char* value = equals != nullptr ? equals + 1 : nullptr;
  // Even an empty value is refused here, so "--quiet=" is an error and leaves the field untouched.
  auto flag = [&](bool* field) {
    if (value != nullptr) return BAD_OPTION(name + " takes no value");
    *field = true;
    return true;
  };
  // Serves two options that write opposite numbers to one field, so the later of the two on the
  // command line wins.
  auto flag_value = [&](int* field, int set) {
    if (value != nullptr) return BAD_OPTION(name + " takes no value");
    *field = set;
    return true;
  };
  // Call it at most once for an option, since without "=" it moves *i onto the next argument. That
  // argument is taken whatever it looks like: in "--log -q" the file name is "-q", and quiet is
  // not set.
  auto argument = [&]() -> const char* {
    if (value != nullptr) return value;
    return *i + 1 < argc ? argv[++*i] : nullptr;
  };
  if (name == "--help" || name == "--version") {
    if (value != nullptr) return BAD_OPTION(name + " takes no value");
    // HELP does not return, so VERSION is reached only for the other name.
    if (name == "--help") HELP();
    VERSION();
  }
  if (name == "--quiet") return flag(&sysop_options.quiet);
  if (name == "--dry-run") return flag(&sysop_options.dry_run);
  if (name == "--silent") return flag(&sysop_options.silent);
  if (name == "--json") return flag(&sysop_options.json);
  if (name == "--log" || name == "--job") {
    const char* file = argument();
    if (file == nullptr || file[0] == '\0') return BAD_OPTION("a file name must follow " + name);
    (name == "--log" ? sysop_options.log_path : sysop_options.job_path) = file;
    return true;
  }
  // The positional arguments are then the message options.
  if (name == "--all-areas") return flag(&sysop_options.all_areas);
  if (name == "--report") {
    const char* file = argument();
    if (file == nullptr || file[0] == '\0') return BAD_OPTION("a file name must follow " + name);
    sysop_options.report_path = file;
    return true;
  }
  if (name == "--backups") {
    const char* text = argument();
    // The order matters: null is ruled out first, and an empty string fails at its first
    // character, so text[1] is read only after a digit. "10" is refused by that last test.
    if (text == nullptr || text[0] < '1' || text[0] > '9' || text[1] != '\0')
      return BAD_OPTION("a number of backups from 1 to 9 must follow " + name);
    // Zero cannot be entered, which leaves 0 free to mean that the option was not given, as the
    // closing line reads it.
    sysop_options.backups = text[0] - '0';
    return true;
  }
  if (name == "--progress") return flag_value(&sysop_options.progress, 1);
  if (name == "--no-progress") return flag_value(&sysop_options.progress, 0);
  if (name == "--restore") {
    const char* file = argument();
    if (file == nullptr || file[0] == '\0') return BAD_OPTION("a report file must follow " + name);
    sysop_options.restore_path = file;
    return true;
  }
  if (name == "--only") {
    const char* selection = argument();
    // FIELD must not be empty, but VALUE may be: "=5" is refused and "FIELD=" is accepted at this
    // point.
    if (selection == nullptr || std::strchr(selection, '=') == nullptr || selection[0] == '=')
      return BAD_OPTION(name + " takes FIELD=VALUE");
    // Repeats add up here, whereas a repeated --report or --backups replaces the earlier value.
    sysop_options.only.push_back(selection);
    return true;
  }
  if (name == "--keep-last") return COUNT_ARGUMENT(argument(), name, &sysop_options.keep_last);
  if (name == "--keep-at-least") return COUNT_ARGUMENT(argument(), name, &sysop_options.keep_at_least);
  return BAD_OPTION("unknown option " + name);
}

// One letter of a short option or of a bundle of them ("-qn").
bool SHORT_OPTION(char letter) {
  switch (letter) {
    case 'h':
      // No break is needed because HELP does not return.
      HELP();
    case 'q':
      // A second q: silent.
      if (sysop_options.quiet) sysop_options.silent = true;
      // Set only after the test above, or a single q would already count as the second. "-qq", "-q
      // -q" and "--quiet -q" all end up silent; "-q --quiet" stays merely quiet, because the long
      // form only sets this flag.
      sysop_options.quiet = true;
      return true;
    case 'n':
      sysop_options.dry_run = true;
      return true;
    default:
      return BAD_OPTION(std::string("unknown option -") + letter);
  }
}

}  // namespace

// Builds a list shaped like argv: the program name first, a null pointer last, so its size is one
// more than the argument count. On false the message has already been printed, the list has no
// closing null, and options read before the bad one stay set.
bool READ_SYSOP_OPTIONS(int argc, const char* const argv[], std::vector<const char*>* positional) {
  positional->assign(1, argv[0]);
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // A lone "-" and negative numbers such as "-30" also come this way, as does everything after
    // "--".
    if (options_ended || !IS_OPTION(a)) {
      positional->push_back(a);
    } else if (std::strcmp(a, "--") == 0) {
      options_ended = true;
    } else if (a[1] == '-') {
      // Takes the index by address because a value in the next argument is used up too; the loop's
      // own step then passes over it.
      if (!LONG_OPTION(argc, argv, &i)) return false;
    } else {
      for (const char* letter = a + 1; *letter != '\0'; ++letter)
        if (!SHORT_OPTION(*letter)) return false;
    }
  }
  positional->push_back(nullptr);
  return true;
}

// The area_child test comes first, so it suppresses the line even when options were given.
bool CLOSING_LINE_WANTED() {
  if (sysop_options.area_child) return false;
  if (sysop_options.any()) return true;
  // Where the screen gets the system's own bytes (a terminal, or
  // CLICOLOR_FORCE), it gets nothing more.
  return !platform::console_writes_escapes();
}

// Spells the options in a fixed order, not the order typed: "-n -qq" gives "--quiet --silent
// --dry-run". The result points into a static string that the next call rewrites, so use or copy
// it before calling again.
const char* OPTIONS_TEXT() {
  static std::string text;
  text.clear();
  auto add = [](const std::string& word) { text += (text.empty() ? "" : " ") + word; };
  if (sysop_options.quiet) add("--quiet");
  if (sysop_options.silent) add("--silent");
  if (sysop_options.json) add("--json");
  if (sysop_options.dry_run) add("--dry-run");
  if (sysop_options.report_path != nullptr) add(std::string("--report ") + sysop_options.report_path);
  // Zero is a count the parser accepts, so "not given" has to be a negative number here, unlike
  // for the backups.
  if (sysop_options.keep_last >= 0) add("--keep-last " + std::to_string(sysop_options.keep_last));
  if (sysop_options.keep_at_least >= 0) add("--keep-at-least " + std::to_string(sysop_options.keep_at_least));
  if (sysop_options.backups != 0) add("--backups " + std::to_string(sysop_options.backups));
  if (sysop_options.log_path != nullptr) add(std::string("--log ") + sysop_options.log_path);
  if (sysop_options.all_areas) add("--all-areas");
  if (sysop_options.restore_path != nullptr) add(std::string("--restore ") + sysop_options.restore_path);
  for (const char* selection : sysop_options.only) add(std::string("--only ") + selection);
  return text.c_str();
}

void WRITE_CLOSING_LINE() {
  if (!CLOSING_LINE_WANTED()) return;
  char mode[96];
  const bool d = pack_options.delete_backup != 0;
  if (pack_options.pack_messages) {
    // For messages purge_limit is a point in time, so the day count is worked back from it: a gap
    // of 31536000 seconds gives 365. In the user mode below it is printed as it stands.
    const long days = (static_cast<long>(pack_options.run_time) - pack_options.purge_limit) / 86400;
    std::snprintf(mode, sizeof mode, "M %u %ld %c%s", static_cast<unsigned>(pack_options.area_number), days,
                  pack_options.delete_private, d ? " D" : "");
  } else if (pack_options.pack_users) {
    std::snprintf(mode, sizeof mode, "U %c %ld %d%s", pack_options.keep_locked_out,
                  static_cast<long>(pack_options.purge_limit), static_cast<int>(pack_options.keep_level),
                  d ? " D" : "");
  } else {
    std::snprintf(mode, sizeof mode, "%s", pack_options.pack_members ? "R" : "F");
  }
  const char* options = OPTIONS_TEXT();
  // Stays empty unless records were left marked, so the final format can include it
  // unconditionally.
  char limit[96] = "";
  if (packed_counts.left_marked != 0)
    std::snprintf(limit, sizeof limit, " - 5000 removed, the most a run removes: %lu more marked, run again",
                  static_cast<unsigned long>(packed_counts.left_marked));
  // With --backups the line names the backup that the removal report's
  // positions point into, which the next run renames.
  std::string backup;
  if (sysop_options.backups != 0 && !sysop_options.dry_run) {
    // An empty name is how a backup that no longer exists shows here, and the line then says it
    // was deleted.
    const char* name = RUN_BACKUP_NAME();
    backup = name[0] != '\0' ? std::string(" - backup ") + name : std::string(" - backup deleted");
  }
  // Restore is tested before dry run because the two can be combined and have a wording of their
  // own.
  const char* done = sysop_options.restore_path != nullptr ? (sysop_options.dry_run ? "judged a restore into" : "restored into")
                     : sysop_options.dry_run                 ? "judged"
                                                             : "packed";
  // The space before the options is a separate argument so that a run without options leaves no
  // stray blank, as in "(U Y 365 90)". The temporary string from host_spelling lives until the
  // call is complete, so its c_str() stays valid.
  platform::console_printf("ZUVEDEZ: %s %s (%s)%s%s%s%s\n", done,
                           platform::host_spelling(data_name).c_str(),
                           mode, options[0] != '\0' ? " " : "", options, limit, backup.c_str());
  platform::console_flush();
}
