// The sysop's options end to end on the demo board, with the real rebuild
// tool: --help and --version, --quiet, --dry-run, --report, --all-areas,
// --keep-last and --keep-at-least, and the closing line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "run/report_text.h"
#include "tests/e2e/demo_board.h"
#include "tests/e2e/program_run.h"
#include "tests/e2e/report_json.h"
#include "tests/support/temp_dir.h"

namespace {

using e2e::RUN_PROGRAM;
using e2e::RunResult;
using e2e::WITHOUT_COLOURS;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != e2e::run_history) files[entry.path().lexically_relative(dir).string()] = read_file(entry.path());
  return files;
}

// The demo board, with the terminal's colour bytes through the pipe.
struct DemoBoard : e2e::DemoBoard {
  DemoBoard() : e2e::DemoBoard(std::map<std::string, std::string>{{"CLICOLOR_FORCE", "1"}}) {}
};

// The count of the summary line, or -1 when the screen has none, which no count of lines equals
// and which fails a check for more than 0. The match refers to characters of plain, so plain has
// to be a named string that outlives it.
long summary_removed(const std::string& screen) {
  std::smatch m;
  const std::string plain = WITHOUT_COLOURS(screen);
  return std::regex_search(plain, m, std::regex(R"((\d+) Records Were Removed\.)")) ? std::stol(m[1]) : -1;
}

// The screen from the hidden cursor to the summary's end: the lines of the
// records and the summary.
std::string pack_lines(const std::string& screen) {
  // The cut drops the banner before the cursor is hidden and whatever follows the summary, which
  // differs between a dry run and a pack. A screen lacking either mark is returned whole behind a
  // note, so that the failed comparison shows it.
  const size_t from = screen.find("\033[?25l");
  const size_t to = screen.find("In File.\n");
  if (from == std::string::npos || to == std::string::npos) return "no pack lines: " + screen;
  return screen.substr(from, to - from);
}

// Splits at each newline; one at the end adds no empty line, so the size is the number of records
// in a report. "a\nb\n" gives "a" and "b": at goes 0, 2, 4 and stops at the size. "a\nb" gives the
// same two, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The lines of a report that list records: all but the summary.
std::vector<std::string> record_lines(const std::string& report) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(report))
    if (line.rfind("{\"summary\":", 0) != 0) lines.push_back(line);
  return lines;
}

// Reads a whole number from a line of JSON written without a space after the colon. The quotes
// around the key keep "number" from matching inside a longer key. The key goes into the pattern as
// it is, so it must hold no character special to a regular expression. An absent field gives -1,
// as a field of -1 does.
long number_field(const std::string& line, const std::string& key) {
  std::smatch m;
  return std::regex_search(line, m, std::regex("\"" + key + "\":(-?\\d+)")) ? std::stol(m[1]) : -1;
}

// Each entry needs at least two arguments, which name the case in the trace, and has to remove at
// least one record from the demo board, which the dry run test checks.
const std::vector<std::vector<std::string>> every_mode = {
    {"USERS.DAT", "U", "N", "365", "90"}, {"MEMBER.DAT", "R"},   {"M", "0", "365", "Y"},
    {"M", "1", "365", "Y"},               {"FILES.DAT", "F"},    {"FILEKEY.DAT", "F"},
};

TEST(SysopOptions, HelpAndVersionNeedNoConfigurationAndLogNothing) {
  // With no configuration here, a run that looked for one would end with 6. The codes 0 and 5
  // below therefore also show that the options are judged first.
  TempDir empty;
  const std::map<std::string, std::string> environment = {{"KIVCNF", empty.path()}, {"PATH", "/nonexistent"}};
  for (const char* option : {"--help", "-h"}) {
    RunResult run = RUN_PROGRAM(ZUVEDEZ_PROGRAM, empty.path(), {option}, environment, "");
    EXPECT_EQ(run.exit_code, 0) << option;
    for (const char* word : {"FILE U", "FILE F", "FILE R", "M AREA", "--all-areas", "--quiet", "--dry-run",
                             "--report FILE", "--keep-last N", "--keep-at-least N", "D  "})
      EXPECT_NE(run.screen.find(word), std::string::npos) << option << ": " << word;
    EXPECT_EQ(run.screen.find('\033'), std::string::npos);
  }
  RunResult version = RUN_PROGRAM(ZUVEDEZ_PROGRAM, empty.path(), {"--version"}, environment, "");
  EXPECT_EQ(version.exit_code, 0);
  // regex_match takes the whole output, so nothing may be printed around the line. The day may be
  // padded with a space, as in "Jan  5 2026", the form of the __DATE__ macro.
  EXPECT_TRUE(std::regex_match(version.screen, std::regex(R"(ZUVEDEZ \d+\.\d+, .*\(built [A-Z][a-z]{2} [ \d]\d \d{4}\)\n)")))
      << version.screen;
  // The arguments after the bad option are a valid choice of area, so the option alone accounts
  // for the 5.
  RunResult unknown = RUN_PROGRAM(ZUVEDEZ_PROGRAM, empty.path(), {"--frobnicate", "M", "0"}, environment, "");
  EXPECT_EQ(unknown.exit_code, 5);
  RunResult no_number = RUN_PROGRAM(ZUVEDEZ_PROGRAM, empty.path(), {"--keep-last", "x", "M", "0"}, environment, "");
  EXPECT_EQ(no_number.exit_code, 5);
  EXPECT_TRUE(files_in(empty.path()).empty()) << "nothing is written, the log included";
}

// Options where a sysop types them: after the positional arguments,
// bundled, or with their value after "=". Each run is a dry run, so a run
// that took an option for something else changes the board.
TEST(SysopOptions, OptionsAreTakenAnywhereBeforeTheDoubleDash) {
  const struct {
    std::vector<std::string> args;
    const char* closing;  // the end of the closing line: the mode and the options in force
    const char* report;   // "" for none
  } cases[] = {
      {{"M", "0", "365", "Y", "--dry-run"}, "MAIN.DAT (M 0 365 Y) --dry-run\n", ""},
      {{"USERS.DAT", "U", "N", "365", "90", "-n"}, "USERS.DAT (U N 365 90) --dry-run\n", ""},
      {{"-qn", "M", "0", "365", "Y"}, "MAIN.DAT (M 0 365 Y) --quiet --dry-run\n", ""},
      {{"M", "0", "-nq", "365", "Y"}, "MAIN.DAT (M 0 365 Y) --quiet --dry-run\n", ""},
      {{"--report=r.json", "MEMBER.DAT", "R", "-n"}, "MEMBER.DAT (R) --dry-run --report r.json\n", "r.json"},
      {{"M", "2", "30", "N", "--keep-last=2", "--dry-run"}, "FORUM2.DAT (M 2 30 N) --dry-run --keep-last 2\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    DemoBoard board;
    const auto before = files_in(board.path());
    RunResult run = board.RUN(c.args);
    EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen) << run.errors;
    EXPECT_NE(run.screen.find("\nDry run: nothing was changed\n"), std::string::npos);
    EXPECT_NE(run.screen.find(c.closing), std::string::npos) << WITHOUT_COLOURS(run.screen);
    auto after = files_in(board.path());
    if (c.report[0] != '\0') {
      EXPECT_EQ(static_cast<long>(record_lines(after[c.report]).size()), summary_removed(run.screen));
      after.erase(c.report);
    }
    EXPECT_EQ(after, before);
  }
}

// After "--" every argument is positional, one that begins with "-" too; a
// negative number is always positional (a day count that falls back).
TEST(SysopOptions, ArgumentsAfterTheDoubleDashAndNegativeNumbersArePositional) {
  DemoBoard board;
  RunResult named = board.RUN({"-q", "--", "-n", "F"});
  EXPECT_EQ(named.exit_code, 10);
  EXPECT_NE(named.errors.find("ZUVEDEZ: -N does not open"), std::string::npos) << named.errors;
  RunResult negative = board.RUN({"-n", "USERS.DAT", "U", "N", "-5", "90"});
  EXPECT_EQ(negative.exit_code, 0) << negative.errors;
  EXPECT_NE(negative.screen.find("USERS.DAT (U N 365 90) --dry-run\n"), std::string::npos)
      << WITHOUT_COLOURS(negative.screen);
}

// A command line that cannot be a pack gets the usage text and exit code 5
// before the configuration is read (there is none here), and writes
// nothing; an option it does not know is named on standard error.
TEST(SysopOptions, ACommandLineThatCannotBeAPackGetsTheUsageBeforeTheConfiguration) {
  const struct {
    std::vector<std::string> args;
    const char* error;  // standard error, whole
  } cases[] = {
      {{}, ""},
      {{"MEMBER.DAT"}, ""},
      {{"MEMBER.DAT", "Q"}, ""},
      {{"-V"}, "ZUVEDEZ: unknown option -V\n"},
      {{"M", "0", "365", "Y", "-V"}, "ZUVEDEZ: unknown option -V\n"},
      {{"-qV", "M", "0"}, "ZUVEDEZ: unknown option -V\n"},
      {{"M", "0", "--dry-rn"}, "ZUVEDEZ: unknown option --dry-rn\n"},
      {{"--quiet=yes", "M", "0"}, "ZUVEDEZ: --quiet takes no value\n"},
      {{"M", "0", "--keep-last"}, "ZUVEDEZ: a number must follow --keep-last\n"},
      {{"--keep-last=x", "M", "0"}, "ZUVEDEZ: a number of messages must follow --keep-last\n"},
      {{"--report=", "M", "0"}, "ZUVEDEZ: a file name must follow --report\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir empty;
    RunResult run = RUN_PROGRAM(ZUVEDEZ_PROGRAM, empty.path(), c.args, {{"KIVCNF", empty.path()}, {"PATH", "/nonexistent"}}, "");
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_NE(run.screen.find("USAGE\n"), std::string::npos) << run.screen;
    EXPECT_EQ(run.errors, c.error);
    EXPECT_TRUE(files_in(empty.path()).empty()) << "nothing is written, the log included";
  }
}

// A dry run prints what the pack prints and leaves every byte of the board.
TEST(SysopOptions, DryRunJudgesAsThePackAndChangesNothing) {
  for (const auto& args : every_mode) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    // Two boards, as the real pack changes its own: both runs must judge the same starting bytes.
    DemoBoard dry, real;
    const auto before = files_in(dry.path());
    std::vector<std::string> dry_args = {"--dry-run"};
    dry_args.insert(dry_args.end(), args.begin(), args.end());
    RunResult judged = dry.RUN(dry_args);
    EXPECT_EQ(judged.exit_code, 0) << WITHOUT_COLOURS(judged.screen);
    // Since the map holds names too, a log entry, a backup or a temporary file left behind would
    // fail here as well.
    EXPECT_EQ(files_in(dry.path()), before);
    EXPECT_NE(judged.screen.find("\nDry run: nothing was changed\n"), std::string::npos);

    RunResult packed = real.RUN(args);
    EXPECT_EQ(packed.exit_code, 0) << WITHOUT_COLOURS(packed.screen);
    EXPECT_EQ(pack_lines(judged.screen), pack_lines(packed.screen));
    // Guards the comparisons above from passing on a run in which no record was up for removal.
    EXPECT_GT(summary_removed(packed.screen), 0);
  }
}

TEST(SysopOptions, DryRunThatFailsLogsNothing) {
  DemoBoard board;
  const auto before = files_in(board.path());
  RunResult run = board.RUN({"-n", "MISSING.DAT", "F"});
  EXPECT_EQ(run.exit_code, 10);
  EXPECT_EQ(files_in(board.path()), before);
}

TEST(SysopOptions, QuietLeavesOutTheRecordLinesOnly) {
  DemoBoard loud, quiet;
  RunResult all = loud.RUN({"M", "0", "365", "Y"});
  RunResult few = quiet.RUN({"-q", "M", "0", "365", "Y"});
  ASSERT_EQ(all.exit_code, 0);
  ASSERT_EQ(few.exit_code, 0);
  const std::string lines = pack_lines(all.screen);
  // The last blank line followed by bright red begins the summary. Searching from the end passes
  // over any such sequence among the record lines.
  const std::string summary = lines.substr(lines.rfind("\n\n\033[1;31m"));
  // The quiet screen's pack section is the hidden cursor and the summary.
  EXPECT_EQ(pack_lines(few.screen), "\033[?25l\033[0m" + summary);
  // Quiet may change the screen only: both packs must leave the same bytes.
  EXPECT_EQ(read_file(loud.file("MAIN.DAT")), read_file(quiet.file("MAIN.DAT")));
  EXPECT_NE(few.screen.find("ZUVEDEZ: packed "), std::string::npos);
}

// The closing line: with an option, or on a pipe without CLICOLOR_FORCE;
// never when the board's own bytes are asked for without an option.
TEST(SysopOptions, ClosingLineNamesTheFileAndTheOptionsInForce) {
  // The first two cases differ only in CLICOLOR_FORCE: "1" from the board's defaults gives no
  // line, "0" gives one. The third shows small letters repeated as capitals and -q under its long
  // name. The last checks just the beginning, as a directory may stand before the forum file's
  // name; the rest of that line is checked after the loop.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> extra;
    const char* line;  // nullptr: no closing line
  } cases[] = {
      {{"MEMBER.DAT", "R"}, {}, nullptr},
      {{"MEMBER.DAT", "R"}, {{"CLICOLOR_FORCE", "0"}}, "ZUVEDEZ: packed MEMBER.DAT (R)\n"},
      {{"-q", "USERS.DAT", "u", "n", "120", "90", "d"}, {}, "ZUVEDEZ: packed USERS.DAT (U N 120 90 D) --quiet\n"},
      {{"--keep-last", "2", "M", "2", "30", "N"}, {}, "ZUVEDEZ: packed "},
  };
  for (const auto& c : cases) {
    DemoBoard board;
    RunResult run = board.RUN(c.args, c.extra);
    EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen);
    if (c.line == nullptr)
      EXPECT_EQ(run.screen.find("ZUVEDEZ: "), std::string::npos);
    else
      EXPECT_NE(run.screen.find(c.line), std::string::npos) << WITHOUT_COLOURS(run.screen);
  }
  DemoBoard board;
  RunResult limited = board.RUN({"--keep-last", "2", "M", "2", "30", "N"});
  EXPECT_NE(limited.screen.find("FORUM2.DAT (M 2 30 N) --keep-last 2\n"), std::string::npos);
}

// The texts that scripts and sysops copy name the board's files as the host
// does: the configuration's directory joined with the file's name by `/`,
// never "/srv/board\\MAIN.DAT", in the closing line, the report, the rebuild
// tool's lines and the table of --all-areas.
TEST(SysopOptions, PathsThatScriptsCopyAreHostPaths) {
  DemoBoard board;
  const std::string main = board.path() + "/MAIN.DAT";
  RunResult run = board.RUN({"--report", "r.json", "M", "0", "365", "Y"}, {{"CLICOLOR_FORCE", "0"}});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_NE(run.screen.find("ZUVEDEZ: packed " + main + " (M 0 365 Y) --report r.json\n"), std::string::npos)
      << run.screen;
  EXPECT_NE(run.screen.find("Rebuilt the free-space index of " + main + ": "), std::string::npos) << run.screen;
  EXPECT_EQ(read_file(board.file("r.json")).rfind("{\"file\":\"" + main + "\",", 0), 0u);

  RunResult all = board.RUN({"--all-areas", "365", "Y"}, {{"CLICOLOR_FORCE", "0"}});
  EXPECT_EQ(all.exit_code, 0) << all.screen;
  EXPECT_TRUE(std::regex_search(all.screen, std::regex("\n +0 " + main + " +\\d+ +\\d+ +\\d+  done\n"))) << all.screen;
  EXPECT_TRUE(std::regex_search(all.screen, std::regex("\n +1 \\S*/FORUM1\\.DAT +\\d+ +\\d+ +\\d+  done\n")))
      << all.screen;
}

// Every line of the report is a removed record, found in the backup at its
// position, its bytes those of the backup's record; there are as many as the
// summary counts. The user pack adds a line for each membership that its
// clean-up deletes, with the bytes that the member file held; the last line
// is the run's summary.
TEST(SysopOptions, ReportListsExactlyTheRemovedRecordsAsTheBackupHoldsThem) {
  const struct {
    std::vector<std::string> args;
    std::string data, backup, key, mode;
    size_t key_offset;
  } cases[] = {
      {{"USERS.DAT", "U", "N", "365", "90"}, "USERS.DAT", "USERS.BAK", "sequence", "U N 365 90", 104},
      {{"MEMBER.DAT", "R"}, "MEMBER.DAT", "MEMBER.BAK", "usernum", "R", 1},
      {{"M", "0", "365", "Y"}, "MAIN.DAT", "MAIN.BAK", "number", "M 0 365 Y", 91},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    DemoBoard board;
    const std::string members_before = read_file(board.file("MEMBER.DAT"));
    std::vector<std::string> args = {"--report", "removed.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = board.RUN(args);
    ASSERT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen);
    EXPECT_FALSE(std::filesystem::exists(board.file("removed.json.part")));
    const std::vector<std::string> all = lines_of(read_file(board.file("removed.json")));
    ASSERT_FALSE(all.empty());
    const std::string backup = read_file(board.file(c.backup));
    const std::string packed = read_file(board.file(c.data));
    const std::string members_after = read_file(board.file("MEMBER.DAT"));
    std::vector<long> positions;
    std::set<long> removed_users;
    long records = 0, memberships = 0;
    std::string data_file;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      const std::string& line = all[i];
      SCOPED_TRACE(line);
      e2e::ReportLine parsed;
      std::string why;
      ASSERT_TRUE(e2e::PARSE_REPORT_LINE(line, &parsed, &why)) << why;
      EXPECT_EQ(line.find("{\"file\":\""), 0u);
      std::string bytes;
      ASSERT_TRUE(FROM_BASE64(parsed.texts["bytes"], &bytes));
      const long position = parsed.numbers["position"], length = parsed.numbers["length"];
      EXPECT_EQ(static_cast<long>(bytes.size()), length);
      if (parsed.texts["rule"] == "user removed") {
        // A membership of a removed user, deleted in place in the member file.
        ++memberships;
        EXPECT_NE(line.find("MEMBER.DAT\","), std::string::npos);
        ASSERT_LE(static_cast<size_t>(position + length), members_before.size());
        EXPECT_EQ(members_before.substr(position, length), bytes);
        EXPECT_EQ(static_cast<uint8_t>(members_after[position]), 0xFF) << "deleted by the clean-up";
        EXPECT_EQ(removed_users.count(parsed.numbers["usernum"]), 1u);
        continue;
      }
      ++records;
      data_file = parsed.texts["file"];
      EXPECT_NE(line.find(c.data + "\","), std::string::npos);
      EXPECT_TRUE(std::regex_search(line, std::regex(R"("rule":"[a-z ]+")")));
      ASSERT_GT(position, 0);
      ASSERT_LE(static_cast<size_t>(position + length), backup.size());
      positions.push_back(position);
      const std::string record = backup.substr(position, length);
      EXPECT_EQ(bytes, record);
      const long key = static_cast<int32_t>(platform::get_le32(reinterpret_cast<const uint8_t*>(record.data()) + c.key_offset));
      EXPECT_EQ(number_field(line, c.key), key);
      if (c.key == "sequence") removed_users.insert(key);
      // A removed record is not in the packed file.
      EXPECT_EQ(packed.find(record), std::string::npos);
    }
    EXPECT_EQ(records, summary_removed(run.screen));
    EXPECT_EQ(memberships > 0, c.key == "sequence") << "the demo's removed users have memberships";
    EXPECT_EQ(std::set<long>(positions.begin(), positions.end()).size(), positions.size());
    // Every membership of a removed user that the member file held is listed.
    long held = 0;
    const FileHeader members = e2e::header_of(members_before);
    for (size_t at = 26 * ((26 + 127) / 26); at + 26 <= static_cast<size_t>(members.logical_end) + 1; at += 26)
      if (static_cast<uint8_t>(members_before[at]) != 0xFF &&
          removed_users.count(static_cast<int32_t>(platform::get_le32(reinterpret_cast<const uint8_t*>(members_before.data()) + at + 1))))
        ++held;
    EXPECT_EQ(memberships, held);

    e2e::ReportLine summary;
    std::string why;
    ASSERT_TRUE(e2e::PARSE_REPORT_LINE(all.back(), &summary, &why)) << why << all.back();
    EXPECT_EQ(summary.texts["summary"], "pack");
    // The data file as the run names it, as every line does.
    EXPECT_EQ(summary.texts["file"], data_file);
    EXPECT_EQ(summary.texts["mode"], c.mode);
    EXPECT_EQ(summary.texts["options"], "--report removed.json");
    EXPECT_EQ(summary.texts["backup"].substr(summary.texts["backup"].size() - c.backup.size()), c.backup);
    EXPECT_EQ(summary.numbers["removed"], records);
    EXPECT_EQ(summary.numbers["memberships"], memberships);
    EXPECT_EQ(summary.numbers["read"], summary.numbers["removed"] + summary.numbers["kept"]);
    EXPECT_NE(WITHOUT_COLOURS(run.screen).find(std::to_string(summary.numbers["kept"]) + " Total"), std::string::npos);
  }
}

// A dry run's report is the one the pack writes, the memberships that the
// user pack's clean-up deletes included (a dry run only reads the member
// file for them).
TEST(SysopOptions, ReportOfADryRunIsTheReportOfThePack) {
  const struct {
    std::vector<std::string> mode;
    size_t lines;
    size_t memberships;
  } cases[] = {
      {{"M", "0", "365", "Y"}, 9, 0},
      {{"USERS.DAT", "U", "N", "365", "90"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode[0]);
    DemoBoard dry, real;
    std::vector<std::string> dry_args = {"-n", "--report", "r.json"}, real_args = {"--report", "r.json"};
    dry_args.insert(dry_args.end(), c.mode.begin(), c.mode.end());
    real_args.insert(real_args.end(), c.mode.begin(), c.mode.end());
    const std::string member_file_before = read_file(dry.file("MEMBER.DAT"));
    ASSERT_EQ(dry.RUN(dry_args).exit_code, 0);
    EXPECT_EQ(read_file(dry.file("MEMBER.DAT")), member_file_before) << "a dry run changes no member record";
    ASSERT_EQ(real.RUN(real_args).exit_code, 0);
    // The same lines but for the board's directory in the file's name.
    const std::string judged = std::regex_replace(read_file(dry.file("r.json")), std::regex(dry.path()), "BOARD");
    const std::string removed = std::regex_replace(read_file(real.file("r.json")), std::regex(real.path()), "BOARD");
    EXPECT_EQ(record_lines(judged), record_lines(removed));
    if (c.lines != 0) {
      EXPECT_EQ(record_lines(removed).size(), c.lines);
    }
    size_t memberships = 0;
    for (const std::string& line : record_lines(judged))
      memberships += line.find("\"rule\":\"user removed\"") != std::string::npos;
    EXPECT_GE(memberships, c.memberships) << judged;
    // The summaries differ in the options alone.
    EXPECT_EQ(std::regex_replace(lines_of(judged).back(), std::regex("--dry-run "), ""), lines_of(removed).back());
  }
}

// A report path that would replace anything but an earlier report or an
// empty file, or that is one of the run's files (by identity, or by name
// when the file is missing), is refused before the data file is opened:
// exit 5, a line on standard error, not a byte of the board changed.
TEST(SysopOptions, ReportNeverReplacesAFileThatIsNotAnEarlierReport) {
  const std::vector<std::string> users = {"USERS.DAT", "U", "N", "365", "90"};
  const struct {
    const char* what;
    std::map<std::string, std::string> put;  // files written before the run ("/" ends a directory)
    std::vector<std::string> options;
    std::vector<std::string> mode;
  } cases[] = {
      {"another data file, in a dry run", {}, {"-n", "--report", "MEMBER.DAT"}, users},
      {"the backup the swap makes", {}, {"--report", "USERS.BAK"}, users},
      {"the temporary file", {}, {"--report", "users.tmp"}, users},
      {"the index, by another case", {}, {"--report", "users.idx"}, users},
      {"the data file, by a link", {{"link", ""}}, {"--report", "link"}, users},
      {"the configuration", {}, {"--report", "VOZOVA.CNF"}, users},
      {"the error log, empty", {{"ZUVEDEZ.ERR", ""}}, {"--report", "zuvedez.err"}, users},
      {"the error log, missing", {}, {"--report", "ZUVEDEZ.ERR"}, {"M", "0", "365", "Y"}},
      {"a text file", {{"notes.txt", "remember the milk\n"}}, {"--report", "notes.txt"}, users},
      {"JSON of another form", {{"r.json", "{\"file\":\"A\",\"position\":1}\n"}}, {"--report", "r.json"}, users},
      {"a directory", {{"r.json/", ""}}, {"--report", "r.json"}, users},
      {"a foreign part file", {{"r.json.part", "draft\n"}}, {"--report", "r.json"}, users},
      {"all areas: a text file", {{"notes.txt", "x\n"}}, {"--report", "notes.txt", "--all-areas"}, {"365", "Y"}},
      {"all areas: an area's report", {{"r.json.A1", "x\n"}}, {"--report", "r.json", "--all-areas"}, {"365", "Y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DemoBoard board;
    for (const auto& [name, bytes] : c.put) {
      if (name == "link")
        std::filesystem::create_hard_link(board.file("USERS.DAT"), board.file(name));
      else if (name.back() == '/')
        std::filesystem::create_directory(board.file(name));
      else
        write_file(board.file(name), bytes);
    }
    const auto before = files_in(board.path());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    RunResult run = board.RUN(args);
    EXPECT_EQ(run.exit_code, 5) << WITHOUT_COLOURS(run.screen);
    EXPECT_NE(run.errors.find("ZUVEDEZ: --report "), std::string::npos) << run.errors;
    EXPECT_EQ(files_in(board.path()), before);
  }
}

// An earlier report (its first line one of ours) and an empty file are
// replaced by the new report.
TEST(SysopOptions, ReportReplacesAnEarlierReportOrAnEmptyFile) {
  DemoBoard first;
  ASSERT_EQ(first.RUN({"-n", "--report", "r.json", "MEMBER.DAT", "R"}).exit_code, 0);
  const std::string earlier = read_file(first.file("r.json"));
  ASSERT_NE(earlier.find("\"rule\":\"damaged\""), std::string::npos) << earlier;
  for (const std::string& old : {earlier, std::string(), earlier.substr(0, earlier.find('\n') + 1) + "cut off"}) {
    DemoBoard board;
    write_file(board.file("r.json"), old);
    write_file(board.file("r.json.part"), old);
    RunResult run = board.RUN({"--report", "r.json", "M", "0", "365", "Y"});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    const std::string report = read_file(board.file("r.json"));
    EXPECT_EQ(record_lines(report).size(), 9u);
    EXPECT_NE(report.find("MAIN.DAT\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(board.file("r.json.part")));
  }
}

// Sets the posting time of every message of an area file to one second.
void SAME_POSTING_TIME(const std::string& path, uint32_t posted) {
  std::string bytes = read_file(path);
  // Points into bytes, so the writes below change the string itself. It stays valid because the
  // string is not resized before it is written back.
  uint8_t* b = reinterpret_cast<uint8_t*>(bytes.data());
  const FileHeader header = e2e::header_of(bytes);
  size_t at = header.node_size;
  // Blocks follow one another from node_size on, each with six bytes of head: mark, capacity and
  // length, 16 bits each. The first condition keeps the head inside the file; the second stops
  // after logical_end, which is itself still in use.
  while (at + 6 <= bytes.size() && at < static_cast<size_t>(header.logical_end) + 1) {
    const uint16_t mark = platform::get_le16(b + at), capacity = platform::get_le16(b + at + 2);
    // The posting time is bytes 95 to 98 of the record, so a record shorter than 99 bytes has none
    // and is left alone.
    if (mark == 0xFAFA && platform::get_le16(b + at + 4) >= 99) platform::put_le32(b + at + 6 + 95, posted);
    // The step is by capacity, not by length, as a record may be shorter than its block: after a
    // block at 1000 with capacity 120 comes the one at 1126.
    at += 6 + capacity;
  }
  write_file(path, bytes);
}

// The posting times of the messages of a message file, in file order.
std::vector<long> posting_times(const std::string& bytes) {
  std::vector<long> times;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const FileHeader header = e2e::header_of(bytes);
  // The same walk as in SAME_POSTING_TIME. The step is in the loop's head, so blocks with another
  // mark or too short a record are passed over without losing the place of the next.
  for (size_t at = header.node_size; at + 6 <= bytes.size() && at < static_cast<size_t>(header.logical_end) + 1;
       at += 6 + platform::get_le16(b + at + 2))
    if (platform::get_le16(b + at) == 0xFAFA && platform::get_le16(b + at + 4) >= 99)
      times.push_back(static_cast<long>(platform::get_le32(b + at + 6 + 95)));
  return times;
}

// The posting times of the report's lines of one rule, sorted.
std::vector<long> report_times(const std::string& report, const std::string& rule) {
  std::vector<long> times;
  for (const std::string& line : lines_of(report))
    if (line.find("\"rule\":\"" + rule + "\"") != std::string::npos) times.push_back(number_field(line, "posted_time"));
  // Sorted, the oldest come first, so the tests can take the expected messages from the front of
  // the list.
  std::sort(times.begin(), times.end());
  return times;
}

// Which messages the limits take or spare: the oldest go over the limit,
// the newest of those old enough to go are spared.
TEST(SysopOptions, MessageLimitsTakeTheOldestAndSpareTheNewest) {
  // Four equal boards: plain shows what stays without a limit, judged lists what goes by age
  // without one, and last and least each add one limit to the same pack.
  DemoBoard plain, judged, last, least;
  ASSERT_EQ(plain.RUN({"-q", "M", "0", "365", "Y"}).exit_code, 0);
  ASSERT_EQ(last.RUN({"-q", "--keep-last", "4", "--report", "r.json", "M", "0", "365", "Y"}).exit_code, 0);
  ASSERT_EQ(least.RUN({"-q", "--keep-at-least", "8", "--report", "r.json", "M", "0", "365", "Y"}).exit_code, 0);
  ASSERT_EQ(judged.RUN({"-q", "--dry-run", "--report", "r.json", "M", "0", "365", "Y"}).exit_code, 0);

  std::vector<long> staying = posting_times(read_file(plain.file("MAIN.DAT")));
  ASSERT_EQ(staying.size(), 6u);
  std::sort(staying.begin(), staying.end());
  // Six messages stay without a limit, so --keep-last 4 has to take two, the first two in order of
  // time.
  EXPECT_EQ(report_times(read_file(last.file("r.json")), "over the limit"),
            std::vector<long>(staying.begin(), staying.begin() + 2));

  const std::vector<long> aged = report_times(read_file(judged.file("r.json")), "age");
  ASSERT_EQ(aged.size(), 6u);
  // Six stay anyway, so --keep-at-least 8 spares two of the six old ones. The four oldest still
  // go, and the two newest are the spared ones.
  EXPECT_EQ(report_times(read_file(least.file("r.json")), "age"), std::vector<long>(aged.begin(), aged.begin() + 4));
}

long kept_messages(const std::string& screen) {
  std::smatch m;
  const std::string plain = WITHOUT_COLOURS(screen);
  return std::regex_search(plain, m, std::regex(R"((\d+) Total Messages In File\.)")) ? std::stol(m[1]) : -1;
}

// The limits at their edges, on the main board (15 messages, 9 of them
// removed by "M 0 365 Y").
TEST(SysopOptions, MessageLimitsAtTheirEdges) {
  const struct {
    std::vector<std::string> options;
    long kept;
    bool over_the_limit;  // a message went by --keep-last
  } cases[] = {
      {{}, 6, false},
      {{"--keep-last", "0"}, 0, true},
      {{"--keep-last", "4"}, 4, true},
      {{"--keep-last", "6"}, 6, false},
      {{"--keep-last", "1000"}, 6, false},
      {{"--keep-at-least", "0"}, 6, false},
      {{"--keep-at-least", "8"}, 8, false},
      {{"--keep-at-least", "1000"}, 12, false},  // all but the three that other rules remove
      {{"--keep-at-least", "8", "--keep-last", "7"}, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    DemoBoard board;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--report", "r.json", "M", "0", "365", "Y"});
    RunResult run = board.RUN(args);
    EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen);
    EXPECT_EQ(kept_messages(run.screen), c.kept);
    const std::string report = read_file(board.file("r.json"));
    EXPECT_EQ(report.find("\"rule\":\"over the limit\"") != std::string::npos, c.over_the_limit) << report;
    EXPECT_EQ(static_cast<long>(record_lines(report).size()), 15 - c.kept);
  }
}

TEST(SysopOptions, KeepLastOfMessagesPostedInOneSecondKeepsTheLastInTheFile) {
  DemoBoard board;
  SAME_POSTING_TIME(board.file("MAIN.DAT"), 1893456000u);  // 2030: none is old
  RunResult run = board.RUN({"-q", "--keep-last", "2", "--report", "r.json", "M", "0", "365", "N"});
  ASSERT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen);
  EXPECT_EQ(kept_messages(run.screen), 2);
  // Every message that went is over the limit or was marked before, and the
  // two that stay are the last two of the old file.
  const std::string report = read_file(board.file("r.json"));
  EXPECT_TRUE(report_times(report, "age").empty()) << "none is old now";
  EXPECT_EQ(report_times(report, "over the limit").size(), 12u);  // 15, one removed before, two kept
  const std::vector<std::string> lines = record_lines(report);
  long last_position = 0;
  for (const std::string& line : lines) last_position = std::max(last_position, number_field(line, "position"));
  const std::string backup = read_file(board.file("MAIN.BAK"));
  const FileHeader header = e2e::header_of(backup);
  size_t at = header.node_size;
  std::vector<size_t> active;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(backup.data());
  while (at + 6 <= backup.size() && at < static_cast<size_t>(header.logical_end) + 1) {
    if (platform::get_le16(b + at) == 0xFAFA && platform::get_le16(b + at + 4) > 0) active.push_back(at + 6);
    at += 6 + platform::get_le16(b + at + 2);
  }
  ASSERT_GE(active.size(), 3u);
  EXPECT_LT(static_cast<size_t>(last_position), active[active.size() - 2]);
}

// --all-areas packs each area as single runs of M would.
TEST(SysopOptions, AllAreasPacksEachAreaAsSingleRunsWould) {
  DemoBoard all, single;
  RunResult run = all.RUN({"--all-areas", "365", "Y"});
  EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen);
  // The single runs go in the order of the area numbers, one after another on the same board, so
  // that any change to shared files builds up as in the one run over all areas.
  for (const char* area : {"0", "1", "2"}) EXPECT_EQ(single.RUN({"M", area, "365", "Y"}).exit_code, 0) << area;
  for (const char* name : {"MAIN.DAT", "FORUM1.DAT", "FORUM2.DAT", "USERS.DAT", "MEMBER.DAT"})
    EXPECT_EQ(read_file(all.file(name)), read_file(single.file(name))) << name;
  const std::string plain = WITHOUT_COLOURS(run.screen);
  // The three numbers of a row are the messages found, removed and kept: 15, 9 and 6 for the main
  // board. Each row is searched for on its own, so neighbouring rows can share the newline between
  // them.
  for (const char* row : {R"(\n +0 \S*MAIN\.DAT +15 +9 +6  done\n)", R"(\n +1 \S*FORUM1\.DAT +\d+ +\d+ +\d+  done\n)",
                          R"(\n +2 \S*FORUM2\.DAT +\d+ +\d+ +\d+  done\n)"})
    EXPECT_TRUE(std::regex_search(plain, std::regex(row))) << row << "\n" << plain;
  EXPECT_NE(plain.find("ZUVEDEZ: packed 3 areas (M 365 Y) --all-areas\n"), std::string::npos);
}

TEST(SysopOptions, AllAreasGoesOnAfterAFailedAreaAndEndsWithItsCode) {
  DemoBoard board;
  write_file(board.file("FORUM1.DAT"), std::string(200, 'x'));  // not a data file: exit 10
  RunResult run = board.RUN({"--all-areas", "365", "Y"});
  EXPECT_EQ(run.exit_code, 10);
  const std::string plain = WITHOUT_COLOURS(run.screen);
  EXPECT_TRUE(std::regex_search(plain, std::regex(R"(\n +1 \S*FORUM1\.DAT +- +- +-  failed \(10\)\n)"))) << plain;
  EXPECT_TRUE(std::regex_search(plain, std::regex(R"(\n +2 \S*FORUM2\.DAT +\d+ +\d+ +\d+  done\n)"))) << plain;
  EXPECT_TRUE(std::filesystem::exists(board.file("FORUM2.BAK")));
  EXPECT_NE(read_file(board.file("ZUVEDEZ.ERR")).find("FORUM1.DAT"), std::string::npos);
  EXPECT_NE(plain.find("ZUVEDEZ: packed 2 of 3 areas, 1 failed (M 365 Y) --all-areas\n"), std::string::npos) << plain;
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// The forums that the run cannot reach (no forum definitions, or fewer
// than the forum count) are failed rows of the table, each with its log
// entry; the areas before and after are packed all the same.
TEST(SysopOptions, AllAreasReportsTheForumsItCannotReachAsFailedAndGoesOn) {
  const struct {
    const char* what;
    long forum_bytes;  // -1: no forum definitions file
    std::vector<std::string> done, unreachable;
    const char* closing;
  } cases[] = {
      {"no forum definitions", -1, {"0"}, {"1", "2"}, "ZUVEDEZ: packed 1 of 3 areas, 2 failed (M 365 Y) --all-areas\n"},
      {"one forum defined", 213, {"0", "1"}, {"2"}, "ZUVEDEZ: packed 2 of 3 areas, 1 failed (M 365 Y) --all-areas\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DemoBoard board;
    if (c.forum_bytes < 0)
      std::filesystem::remove(board.file("FORUMS.DAT"));
    else
      std::filesystem::resize_file(board.file("FORUMS.DAT"), static_cast<uintmax_t>(c.forum_bytes));
    RunResult run = board.RUN({"--all-areas", "365", "Y"});
    EXPECT_EQ(run.exit_code, 6);
    const std::string plain = WITHOUT_COLOURS(run.screen);
    for (const std::string& area : c.done)
      EXPECT_TRUE(std::regex_search(plain, std::regex("\n +" + area + R"( \S+\.DAT +\d+ +\d+ +\d+  done\n)")))
          << area << "\n" << plain;
    for (const std::string& area : c.unreachable)
      EXPECT_TRUE(std::regex_search(plain, std::regex("\n +" + area + R"( -( +-){3}  failed \(6\)\n)")))
          << area << "\n" << plain;
    EXPECT_NE(plain.find(c.closing), std::string::npos) << plain;
    EXPECT_EQ(std::filesystem::exists(board.file("FORUM1.BAK")), c.done.size() == 2);
    const std::string log = read_file(board.file("ZUVEDEZ.ERR"));
    EXPECT_EQ(occurrences(log, "An Error Occured Packing"), c.unreachable.size()) << log;
    EXPECT_EQ(occurrences(log, "OPEN_FORUM : Cannot " + std::string(c.forum_bytes < 0 ? "Open " : "Read ")),
              c.unreachable.size()) << log;
    for (const std::string& area : c.unreachable)
      EXPECT_NE(log.find("\r\n  Area " + area + " Not Packed\r\n"), std::string::npos) << log;
    // The entries name no area that was packed.
    EXPECT_EQ(log.find("MAIN.DAT"), std::string::npos) << log;
  }
}

// The log says once what went wrong with the rebuild tool: the run of the
// area when the tool is not found (before anything changed), the multi-area
// run when the tool ran and failed.
TEST(SysopOptions, AllAreasLogsEachRebuildFailureOnce) {
  TempDir missing, failing;
  write_file(failing.file("DIVADAVA"), "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(failing.file("DIVADAVA"), std::filesystem::perms::owner_all);
  const struct {
    std::string path;
    int code;
    const char* entry;     // the one entry of each area
    const char* not_there;  // in no entry
  } cases[] = {
      {missing.path(), 1, "Could Not Find DIVADAVA.EXE\r\n  Nothing Was Changed", "Ended With Code"},
      {failing.path(), 3, "DIVADAVA.EXE Ended With Code 3 After The Pack Of Area ", "Could Not Run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    DemoBoard board;
    RunResult run = board.RUN({"--all-areas", "365", "Y"}, {{"PATH", c.path}});
    EXPECT_EQ(run.exit_code, c.code);
    const std::string log = read_file(board.file("ZUVEDEZ.ERR"));
    EXPECT_EQ(occurrences(log, "An Error Occured Packing"), 3u) << log;
    EXPECT_EQ(occurrences(log, c.entry), 3u) << log;
    EXPECT_EQ(log.find(c.not_there), std::string::npos) << log;
    EXPECT_NE(WITHOUT_COLOURS(run.screen).find("ZUVEDEZ: packed 0 of 3 areas, 3 failed (M 365 Y) --all-areas\n"),
              std::string::npos)
        << WITHOUT_COLOURS(run.screen);
  }
}

// D reaches the run of every area: no backup is left.
TEST(SysopOptions, AllAreasWithDDeletesTheBackupOfEveryArea) {
  DemoBoard board;
  RunResult run = board.RUN({"--all-areas", "365", "Y", "D"});
  EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen);
  EXPECT_NE(run.screen.find("ZUVEDEZ: packed 3 areas (M 365 Y D) --all-areas\n"), std::string::npos);
  for (const char* name : {"MAIN.BAK", "FORUM1.BAK", "FORUM2.BAK"})
    EXPECT_FALSE(std::filesystem::exists(board.file(name))) << name;
}

TEST(SysopOptions, AllAreasDryRunWithReportChangesNothingButTheReport) {
  DemoBoard board;
  const auto before = files_in(board.path());
  RunResult run = board.RUN({"-n", "--report", "all.json", "--all-areas", "365", "Y"});
  EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen);
  auto after = files_in(board.path());
  const std::string report = after["all.json"];
  after.erase("all.json");
  EXPECT_EQ(after, before);
  for (const char* file : {"MAIN.DAT\"", "FORUM1.DAT\"", "FORUM2.DAT\""})
    EXPECT_NE(report.find(file), std::string::npos) << file;
  EXPECT_EQ(static_cast<long>(record_lines(report).size()), 9 + 4 + 3);
}

}  // namespace
