// The job file (zuvedez --job), the run history ZUVEDEZ.LOG and --json,
// and -qq/--silent, end to end on the demo board with the real rebuild tool.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/demo_board.h"
#include "tests/e2e/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using e2e::RUN_PROGRAM;
using e2e::RunResult;
using e2e::WITHOUT_COLOURS;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using e2e::DemoBoard;

// Takes a snapshot of a directory tree, from relative path to full contents, so that comparing two
// snapshots shows a file added, removed or changed. The run history is left out because even a
// refused run appends a line to it, and no before-and-after comparison could then hold.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != e2e::run_history)
      files[entry.path().lexically_relative(dir).string()] = read_file(entry.path());
  return files;
}

// Gives the raw JSON text of the first match, so a string keeps its quotes: callers compare with
// "\"r.json\"" but with plain 15 or null. A key whose value is an array or object counts as
// "absent". In a job's line the steps carry fields too, so the first match need not be the job's
// own.
std::string field(const std::string& line, const std::string& key) {
  std::smatch m;
  // The backslash branch takes an escaped character as a pair, so an escaped quote inside a value
  // does not end the match early.
  return std::regex_search(line, m, std::regex("\"" + key + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|-?[0-9.]+|null)"))
             ? std::string(m[1])
             : "absent";
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  // The search resumes one character past the last hit, which leaves no match out and lets the
  // loop end at npos.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// The code of a run's line (a job's steps have codes of their own).
std::string run_code(const std::string& line) {
  std::smatch m;
  // The $ anchor is what passes over the steps' codes: code and meaning have to be the last two
  // fields, right before the closing brace of the whole line. A line that ends in another way
  // gives "absent", which matches no expected number.
  return std::regex_search(line, m, std::regex(R"("code":(\d+),"meaning":"[^"]*"\}$)")) ? std::string(m[1]) : "absent";
}

// A whole history line: an object with every field, times in ISO 8601.
void EXPECT_HISTORY_LINE(const std::string& line, const std::string& program, const std::string& code) {
  // front and back need a non-empty line, so callers first make sure that the history has the
  // entry.
  EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
  EXPECT_EQ(field(line, "program"), "\"" + program + "\"") << line;
  EXPECT_EQ(run_code(line), code) << line;
  // The pattern includes the quotes because field leaves them on. The offset from UTC must be
  // written out as +hh:mm or -hh:mm; a bare Z would not match.
  for (const char* key : {"started", "ended"})
    EXPECT_TRUE(std::regex_match(field(line, key), std::regex(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")")))
        << key << ": " << line;
  // Just the presence of these keys is tested, since a value may rightly be null, as bytes_after
  // is after a dry run.
  for (const char* key : {"version", "command", "file", "mode", "read", "removed", "kept", "bytes_before",
                          "bytes_after", "report", "meaning"})
    EXPECT_NE(line.find(std::string("\"") + key + "\":"), std::string::npos) << key << ": " << line;
}

// Section and key names vary in case, and both comment signs occur. [messages 2] replaces days for
// area 2 but still takes private = Y from the general [Messages] section, which is why its single
// run below ends in Y. In all this makes eight steps: users, members, areas 0, 1 and 2, two files
// and the check.
const char* const every_step_job =
    "[users]\n"
    "days = 120\n"
    "LEVEL = 90\n"
    "locked = N          # Y keeps locked-out users\n"
    "[members]\n"
    "[Messages]          ; every area unless a section of its own says otherwise\n"
    "days = 365\n"
    "private = Y\n"
    "[messages 2]\n"
    "days = 9999\n"
    "keep-last = 2\n"
    "[files]\n"
    "file = FILES.DAT\n"
    "file = FILEKEY.DAT\n"
    "[run]\n"
    "check = Y\n";

// The job packs every file as the single runs of its steps would, then
// checks the board; its table has a row per step and its history a line per
// run and one for the job.
TEST(Job, PacksEveryFileAsTheSingleRunsOfItsStepsWould) {
  // The comparison needs two boards that start alike: one takes the whole job, the other the same
  // packs one at a time.
  DemoBoard job, single;
  write_file(job.file("JOB.INI"), every_step_job);
  const RunResult run = job.RUN({"--job", "JOB.INI"});
  EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen) << run.errors;
  // The order must be that of the job's steps, because the position in this list is used below to
  // find the step's line in the history.
  const std::vector<std::vector<std::string>> steps = {
      {"USERS.DAT", "U", "N", "120", "90"}, {"MEMBER.DAT", "R"}, {"M", "0", "365", "Y"},
      {"M", "1", "365", "Y"}, {"--keep-last", "2", "M", "2", "9999", "Y"}, {"FILES.DAT", "F"}, {"FILEKEY.DAT", "F"}};
  std::vector<std::string> removed;  // each single run's summary
  for (const auto& step : steps) {
    const RunResult one = single.RUN(step);
    EXPECT_EQ(one.exit_code, 0) << step[0];
    std::smatch m;
    const std::string plain = WITHOUT_COLOURS(one.screen);
    // A run without a summary leaves "?", which can equal no count in the history, so the
    // comparison further down fails instead of passing unnoticed.
    removed.push_back(std::regex_search(plain, m, std::regex(R"((\d+) Records Were Removed\.)")) ? m[1].str() : "?");
  }
  // The index files are compared as well, so the rebuild after each pack has to come out the same
  // too, not just the packed data.
  for (const char* name : {"USERS.DAT", "MEMBER.DAT", "MAIN.DAT", "FORUM1.DAT", "FORUM2.DAT", "FILES.DAT",
                           "FILEKEY.DAT", "USERS.IDX", "MEMBER.IDX"})
    EXPECT_EQ(read_file(job.file(name)), read_file(single.file(name))) << name;

  const std::string plain = WITHOUT_COLOURS(run.screen);
  // Sizes and seconds are matched by form alone. Fixed numbers stand where the outcome is known:
  // area 0 reads 15, removes 9 and keeps 6, and area 2 keeps the 2 messages that keep-last = 2
  // asks for.
  for (const char* row : {R"(\nusers +\S*USERS\.DAT +\d+ +\d+ +\d+ +\d+ +\d+ +[0-9.]+  done\n)",
                          R"(\nmembers +\S*MEMBER\.DAT +\d+ +\d+ +\d+ +\d+ +\d+ +[0-9.]+  done\n)",
                          R"(\nmessages 0 +\S*MAIN\.DAT +15 +9 +6 +\d+ +\d+ +[0-9.]+  done\n)",
                          R"(\nmessages 2 +\S*FORUM2\.DAT +\d+ +\d+ +2 +\d+ +\d+ +[0-9.]+  done\n)",
                          R"(\nfile +\S*FILEKEY\.DAT +\d+ +\d+ +\d+ +\d+ +\d+ +[0-9.]+  done\n)",
                          R"(\ncheck +- +- +- +- +- +- +[0-9.]+  sound\n)"})
    EXPECT_TRUE(std::regex_search(plain, std::regex(row))) << row << "\n" << plain;
  EXPECT_NE(plain.find("ZUVEDEZ: job JOB.INI: ran 8 steps"), std::string::npos) << plain;

  // Seven packs, each with its rebuild tool's line, the check, the job.
  const std::vector<std::string> history = job.HISTORY();
  ASSERT_EQ(history.size(), 16u);
  // Lines come in pairs, the pack at an even index and its rebuild at the odd one after it. Seven
  // pairs fill 0 to 13, the check is 14 and the job 15, hence 16 lines.
  for (size_t i = 0; i < 14; i += 2) {
    EXPECT_HISTORY_LINE(history[i], "ZUVEDEZ", "0");
    EXPECT_EQ(field(history[i], "meaning"), "\"packed, handed over to the rebuild tool\"");
    EXPECT_HISTORY_LINE(history[i + 1], "DIVADAVA", "0");
  }
  // Step 2 is area 0, so its pack is at 2 * 2 = 4. The mode is written as the command line of a
  // single run, with the values the section gave.
  EXPECT_EQ(field(history[4], "mode"), "\"M 0 365 Y\"");
  for (size_t step = 0; step < steps.size(); ++step)
    EXPECT_EQ(field(history[2 * step], "removed"), removed[step]) << history[2 * step];
  EXPECT_NE(removed[0], "0");  // the user pack removes users: its count is not a zero left unset
  EXPECT_EQ(field(history[14], "mode"), "\"--check\"");
  EXPECT_HISTORY_LINE(history[15], "ZUVEDEZ", "0");
  EXPECT_EQ(field(history[15], "mode"), "\"job JOB.INI\"");
  EXPECT_EQ(occurrences(history[15], "{\"step\":"), 8u) << history[15];
}

// Everything wrong in a job file is refused before anything runs, naming
// the file and the line, with exit code 5.
TEST(Job, RefusesAnUnsoundJobFileBeforeAnythingRuns) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"unknown key", "[users]\ndays = 30\n# a comment\n\n\n\ndayz = 3\n", "JOB.INI line 7: unknown key 'dayz' in [users]"},
      {"unknown section", "[members]\n[user]\n", "JOB.INI line 2: unknown section [user]"},
      {"days out of range", "[users]\ndays = 366\n", "JOB.INI line 2: days = 366 in [users] is not a number from 1 to 365"},
      {"message days", "[messages]\ndays = 0\n", "JOB.INI line 2: days = 0 in [messages] is not a number from 1 to 9999"},
      {"not Y or N", "[run]\ncheck = maybe\n", "JOB.INI line 2: check = maybe in [run] is neither Y nor N"},
      {"keep-last not a number", "[messages 1]\nkeep-last = -4\n", "JOB.INI line 2: keep-last = -4 in [messages 1]"},
      {"forum that does not exist", "[members]\n[messages 3]\n", "JOB.INI line 2: forum 3 of [messages 3] does not exist (the board has 2 forums)"},
      {"file that is not there", "[files]\nfile = FILES.DAT\nfile = NOFILE.DAT\n", "JOB.INI line 3: the file NOFILE.DAT of [files] is not there"},
      {"line of another form", "[users]\ndays 30\n", "JOB.INI line 2: neither [section] nor key = value"},
      {"key before a section", "days = 30\n[users]\n", "JOB.INI line 1: a key before the first [section]"},
      {"section twice", "[users]\n[members]\n[USERS]\n", "JOB.INI line 3: section [users] is given twice"},
      {"key twice", "[users]\ndays = 3\nDays = 4\n", "JOB.INI line 3: key 'days' is given twice in [users]"},
      {"key in [members]", "[members]\ndays = 3\n", "JOB.INI line 2: unknown key 'days' in [members]"},
      {"no value", "[users]\nlevel =\n", "JOB.INI line 2: key 'level' in [users] has no value"},
      {"no step", "# nothing\n[run]\ncheck = N\n", "JOB.INI: the job names no step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh board for each case lets the history be expected to hold exactly one line, that of
    // the refused run.
    DemoBoard board;
    write_file(board.file("JOB.INI"), c.text);
    // Taken after JOB.INI is written, so the job file is in both snapshots. Equality also means
    // that the refusal leaves no ZUVEDEZ.ERR behind.
    const auto before = files_in(board.path());
    const RunResult run = board.RUN({"--job", "JOB.INI"});
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_NE(run.errors.find("ZUVEDEZ: " + c.error), std::string::npos) << run.errors;
    EXPECT_EQ(files_in(board.path()), before);
    ASSERT_EQ(board.HISTORY().size(), 1u);
    EXPECT_HISTORY_LINE(board.HISTORY()[0], "ZUVEDEZ", "5");
  }
  // With no file to read there is no line to name, so this case stands outside the table.
  DemoBoard board;
  const RunResult missing = board.RUN({"--job", "NONE.INI"});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_NE(missing.errors.find("NONE.INI: the job file cannot be read"), std::string::npos) << missing.errors;
}

// A failed step is reported and the later steps still run; the job ends
// with the first failure's code.
TEST(Job, GoesOnAfterAFailedStepAndEndsWithItsCode) {
  DemoBoard board;
  write_file(board.file("FORUM1.DAT"), std::string(200, 'x'));  // not a data file: exit 10
  // [messages] gives areas 0, 1 and 2, and FILES.DAT makes four steps; check = N keeps the check
  // from adding a fifth. The broken area 1 thus has steps on both sides of it.
  write_file(board.file("JOB.INI"), "[messages]\n[files]\nfile = FILES.DAT\n[run]\ncheck = N\n");
  const RunResult run = board.RUN({"--job", "JOB.INI"});
  EXPECT_EQ(run.exit_code, 10);
  const std::string plain = WITHOUT_COLOURS(run.screen);
  // The five dashes stand for the counts and sizes, which a failed step does not have; its time is
  // still shown.
  EXPECT_TRUE(std::regex_search(plain, std::regex(R"(\nmessages 1 +\S*FORUM1\.DAT( +-){5} +[0-9.]+  failed \(10\)\n)")))
      << plain;
  // FORUM2.BAK and FILES.BAK belong to steps after the failed one, so their presence proves that
  // the job went on.
  for (const char* name : {"MAIN.BAK", "FORUM2.BAK", "FILES.BAK"}) EXPECT_TRUE(std::filesystem::exists(board.file(name))) << name;
  EXPECT_NE(plain.find("ZUVEDEZ: job JOB.INI: ran 3 of 4 steps, 1 failed"), std::string::npos) << plain;
  EXPECT_EQ(run_code(board.HISTORY().back()), "10");
}

// The board's claim: while a job holds it, a single pack and a second job
// are refused with 10; while a single pack holds it, a job is.
TEST(Job, TheBoardClaimKeepsAJobAndSinglePacksApart) {
  DemoBoard board;
  write_file(board.file("JOB.INI"), "[members]\n");
  // The claim is an flock on the board's directory itself, so the test can hold it in place of a
  // running program.
  const int directory = ::open(board.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  // A job takes the lock exclusively and a single pack shares it. Shared locks go together, so a
  // pack succeeds beside another pack, while a job is refused under either kind.
  for (const int kind : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(kind == LOCK_EX ? "a job holds the board" : "a pack holds the board");
    // LOCK_NB makes a lock that cannot be had fail at once instead of hanging the test.
    ASSERT_EQ(::flock(directory, kind | LOCK_NB), 0);
    const auto before = files_in(board.path());
    const RunResult job = board.RUN({"--job", "JOB.INI"});
    EXPECT_EQ(job.exit_code, 10) << job.errors;
    EXPECT_NE(job.errors.find("is claimed by another run"), std::string::npos) << job.errors;
    const RunResult pack = board.RUN({"MEMBER.DAT", "R"});
    EXPECT_EQ(pack.exit_code, kind == LOCK_EX ? 10 : 0) << pack.errors;
    if (kind == LOCK_EX) {
      EXPECT_NE(pack.errors.find("a job of the board (zuvedez --job) is running"), std::string::npos) << pack.errors;
      const auto after = files_in(board.path());
      // The snapshot was taken before both attempts, so the one extra file covers the refused job
      // as well as the refused pack.
      EXPECT_EQ(after.size(), before.size() + 1);  // ZUVEDEZ.ERR, nothing else
      EXPECT_EQ(after.at("MEMBER.DAT"), before.at("MEMBER.DAT"));
    }
    ::flock(directory, LOCK_UN);
  }
  ::close(directory);
  // The same job file now succeeds, which shows that the claim alone caused the refusals above.
  EXPECT_EQ(board.RUN({"--job", "JOB.INI"}).exit_code, 0);
}

// --json: the run's history line, alone, on standard output; with a job,
// one object with its steps.
TEST(Job, JsonPrintsTheHistoryLineAloneOnStandardOutput) {
  DemoBoard board;
  const RunResult pack = board.RUN({"--json", "M", "0", "365", "Y"});
  EXPECT_EQ(pack.exit_code, 0) << pack.errors;
  ASSERT_FALSE(board.HISTORY().empty());
  // Whole equality rules out a banner or progress lines around the object. The pack's line is
  // entry 0 because the rebuild tool writes its own after it.
  EXPECT_EQ(pack.screen, board.HISTORY()[0] + "\n");
  EXPECT_EQ(field(pack.screen, "read"), "15");
  EXPECT_EQ(field(pack.screen, "removed"), "9");
  EXPECT_EQ(field(pack.screen, "kept"), "6");
  EXPECT_NE(field(pack.screen, "bytes_before"), "null");

  write_file(board.file("JOB.INI"), "[members]\n[messages 1]\n");
  const RunResult job = board.RUN({"--json", "--job", "JOB.INI"});
  EXPECT_EQ(job.exit_code, 0) << job.errors;
  // The job's line is written after those of its steps, so it is the last one.
  EXPECT_EQ(job.screen, board.HISTORY().back() + "\n");
  // The job file has no [run] section, yet the check is counted: it runs unless check = N turns it
  // off.
  EXPECT_EQ(occurrences(job.screen, "{\"step\":"), 3u) << job.screen;  // members, messages 1, check
}

// Every road out of a run writes its line: a failure, a dry run, --log;
// a history that cannot be written is a warning, never a failure.
TEST(History, EveryRoadOutOfARunWritesItsLine) {
  DemoBoard board;
  EXPECT_EQ(board.RUN({"MISSING.DAT", "F"}).exit_code, 10);
  EXPECT_EQ(board.RUN({"-n", "--report", "r.json", "M", "1", "365", "Y"}).exit_code, 0);
  EXPECT_EQ(board.RUN({"--keep-last", "3", "MEMBER.DAT", "R"}).exit_code, 5);
  const std::vector<std::string> history = board.HISTORY();
  // Three runs give three lines, with none from the rebuild tool, since a missing file, a dry run
  // and a refused option all end before the hand-over.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_HISTORY_LINE(history[0], "ZUVEDEZ", "10");
  EXPECT_EQ(field(history[0], "file"), "\"MISSING.DAT\"");
  EXPECT_HISTORY_LINE(history[1], "ZUVEDEZ", "0");
  EXPECT_EQ(field(history[1], "meaning"), "\"judged, nothing changed\"");
  EXPECT_EQ(field(history[1], "report"), "\"r.json\"");
  EXPECT_EQ(field(history[1], "bytes_after"), "null");
  // The text starts in the middle of the program's path, so the directory it was started from does
  // not matter.
  EXPECT_NE(history[1].find(R"(zuvedez","-n","--report","r.json","M","1","365","Y"],)"), std::string::npos)
      << history[1];
  EXPECT_HISTORY_LINE(history[2], "ZUVEDEZ", "5");

  TempDir other;
  // The board's history stays at three lines while the other file gets a line from both programs,
  // so the path given with --log reaches the rebuild tool too.
  EXPECT_EQ(board.RUN({"--log", other.file("runs.log"), "MEMBER.DAT", "R"}).exit_code, 0);
  EXPECT_EQ(board.HISTORY().size(), 3u);
  const std::string elsewhere = read_file(other.file("runs.log"));
  EXPECT_NE(elsewhere.find("\"program\":\"ZUVEDEZ\""), std::string::npos) << elsewhere;
  EXPECT_NE(elsewhere.find("\"program\":\"DIVADAVA\""), std::string::npos) << elsewhere;

  // The missing parent directory makes the log impossible to create. Each program warns for
  // itself, and the pack still ends with 0.
  const RunResult unwritable = board.RUN({"--log", other.file("no/such/dir/runs.log"), "MEMBER.DAT", "R"});
  EXPECT_EQ(unwritable.exit_code, 0) << unwritable.errors;
  EXPECT_NE(unwritable.errors.find("ZUVEDEZ: warning: the history"), std::string::npos) << unwritable.errors;
  EXPECT_NE(unwritable.errors.find("DIVADAVA: warning: the history"), std::string::npos) << unwritable.errors;
}

// -qq and --silent: nothing on standard output when the run succeeds, the
// failure on standard error when it does not (and in the logs).
TEST(Silent, NothingOnStandardOutputButFailuresOnStandardError) {
  DemoBoard board;
  for (const char* silent : {"-qq", "--silent"}) {
    SCOPED_TRACE(silent);
    const RunResult packed = board.RUN({silent, "M", "0", "365", "Y"});
    EXPECT_EQ(packed.exit_code, 0) << packed.errors;
    EXPECT_EQ(packed.screen, "");
    EXPECT_EQ(packed.errors, "");
    const RunResult failed = board.RUN({silent, "MISSING.DAT", "F"});
    EXPECT_EQ(failed.exit_code, 10);
    EXPECT_EQ(failed.screen, "");
    EXPECT_NE(failed.errors.find("File MISSING.DAT is In Use"), std::string::npos) << failed.errors;
  }
  EXPECT_NE(read_file(board.file("ZUVEDEZ.ERR")).find("MISSING.DAT"), std::string::npos);
  // A job is the harder case for silence: several packs, their rebuilds and the check all run, and
  // none of them may print.
  write_file(board.file("JOB.INI"), "[members]\n[messages]\n[files]\nfile = FILES.DAT\n");
  const RunResult job = board.RUN({"-qq", "--job", "JOB.INI"});
  EXPECT_EQ(job.exit_code, 0) << job.errors;
  EXPECT_EQ(job.screen, "");
  EXPECT_EQ(job.errors, "");
}

}  // namespace
