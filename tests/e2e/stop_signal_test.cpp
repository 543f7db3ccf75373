// SIGINT, SIGTERM, SIGHUP and SIGPIPE end a run as a failure does, with
// exit code 128 + the signal; a swap under way is finished first.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/crash_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace e2e;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

bool STOPPED(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, WUNTRACED) < 0) {
  }
  return WIFSTOPPED(status);
}

// The user pack waiting before its k-th change, or -1 when it ran to its
// end before that.
pid_t WAITING_PACK(const Sweep& s, int k, const std::string& out) {
  const pid_t pack = START_PROGRAM(CRASHABLE_PROGRAM, s.board.path(), s.mode.args,
                                   s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"ZUVEDEZ_STOP_AT", std::to_string(k)}}), out);
  return STOPPED(pack) ? pack : -1;
}

const Mode& named_mode(const char* name) {
  for (const Mode& mode : modes)
    if (std::string(mode.name) == name) return mode;
  return modes[0];
}
const Mode& user_pack() { return named_mode("U"); }

// A file of the process's directory in /proc, whole; false when the
// process is gone. A process may end between the open and the read, which
// then fails (ESRCH): that is gone too, not an error.
bool PROCESS_FILE(pid_t pid, const char* name, std::string* text) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(got));
  close(fd);
  return got == 0 && !text->empty();
}

// The state letter and the parent of a process, from /proc; false when it
// is gone.
bool PROCESS_STATE(pid_t pid, char* state, pid_t* parent) {
  std::string text;
  if (!PROCESS_FILE(pid, "stat", &text)) return false;
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return false;
  long ppid = 0;
  if (std::sscanf(text.c_str() + name_end + 1, " %c %ld", state, &ppid) != 2) return false;
  *parent = static_cast<pid_t>(ppid);
  return true;
}

// Whether done() comes true within two minutes, asked every 10 ms: time
// enough for a process that a loaded machine keeps waiting.
template <typename Done>
bool WITHIN_TWO_MINUTES(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(10000);
  }
  return true;
}

// A child of parent that has stopped itself, or -1 when none has in time.
pid_t STOPPED_CHILD(pid_t parent) {
  pid_t found = -1;
  WITHIN_TWO_MINUTES([&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      char state;
      pid_t of;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (PROCESS_STATE(pid, &state, &of) && of == parent && state == 'T') found = pid;
    }
    return found > 0;
  });
  return found;
}

// Whether the process has ended (gone, or a zombie nobody reaps) in time.
bool ENDED(pid_t pid) {
  return WITHIN_TWO_MINUTES([pid] {
    char state;
    pid_t parent;
    return !PROCESS_STATE(pid, &state, &parent) || state == 'Z';
  });
}

// Whether the signal has reached the process and waits there (a stopped
// process takes it only once it goes on) in time: the pending signals of
// the whole process, "ShdPnd" in /proc, one bit per signal.
bool SIGNAL_PENDING(pid_t pid, int signal) {
  return WITHIN_TWO_MINUTES([pid, signal] {
    std::string text;
    if (!PROCESS_FILE(pid, "status", &text)) return false;
    const size_t at = text.find("\nShdPnd:");
    return at != std::string::npos && (std::strtoull(text.c_str() + at + 8, nullptr, 16) >> (signal - 1) & 1) != 0;
  });
}

// --all-areas on the message board (main board and forum 1), the run of
// area 0 waiting before its 4th change, in the middle of its walk; the
// multi-area run and that area's run.
struct WaitingAreas {
  pid_t run = -1, area = -1;
};
WaitingAreas START_ALL_AREAS(const Sweep& s, const std::string& out, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> environment = {{"TZ", "UTC0"}, {"ZUVEDEZ_STOP_AT", "4"}};
  environment.insert(extra.begin(), extra.end());
  WaitingAreas started;
  started.run = START_PROGRAM(CRASHABLE_PROGRAM, s.board.path(), {"--all-areas", "30", "N"},
                              s.board.ENVIRONMENT(environment), out);
  started.area = STOPPED_CHILD(started.run);
  return started;
}

// A stop sent to the multi-area run alone (as "kill PID" or a supervisor
// sends it) reaches the run of the area under way, which ends as a stopped
// pack does; the multi-area run ends after it with the same code, tries no
// further area and adds no entry of its own to the log.
TEST(StopSignal, AStopToAMultiAreaRunEndsTheAreaUnderWayFirst) {
  Sweep s(named_mode("M"));
  test_support::TempDir streams;
  RESTORE(s.board, s.start);
  const WaitingAreas started = START_ALL_AREAS(s, streams.file("out"), {});
  ASSERT_GT(started.area, 0);
  ASSERT_TRUE(file_exists(s.named(".TMP")));
  kill(started.run, SIGTERM);
  // The run passes the stop on from its handler when it next gets the
  // processor; the area's run goes on only once the stop waits there, or
  // it would be a pack that the stop reached further on.
  ASSERT_TRUE(SIGNAL_PENDING(started.area, SIGTERM));
  kill(started.area, SIGCONT);
  EXPECT_EQ(WAIT_FOR(started.run), 128 + SIGTERM);
  EXPECT_TRUE(ENDED(started.area));
  EXPECT_FALSE(file_exists(s.named(".TMP")));
  EXPECT_FALSE(file_exists(s.named(".BAK")));
  EXPECT_EQ(RECORDS(read_file(s.data())), s.old);
  EXPECT_EQ(read_file(s.board.file("FORUM1.DAT")), s.start.at("FORUM1.DAT"));
  EXPECT_EQ(header_of(read_file(s.board.file("USERS.DAT"))).update_flag, 0);
  const std::string log = read_file(s.board.file("ZUVEDEZ.ERR"));
  EXPECT_EQ(MASK_DATE_AND_TIME(log), "\r\nAn Error Occured Packing " + s.board.path() +
                                         "\\MAIN.DAT, On MM/DD/YY At HH:MM:SS\r\n\r\n  Interrupted By Signal 15\r\n");
  const std::string screen = WITHOUT_COLOURS(read_file(streams.file("out")));
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(\n +0 \S*MAIN\.DAT +- +- +-  failed \(143\)\n)"))) << screen;
  // Nothing is left marked: the next pack of the area runs.
  EXPECT_EQ(s.board.RUN(s.mode.args, "", utc).exit_code, handed_over);
}

// A multi-area run killed outright (SIGKILL cannot be passed on): the run
// of the area goes on to its end and hands over to the rebuild tool; it
// does not die for want of a reader of its counts.
TEST(StopSignal, TheRunOfAnAreaOutlivesAMultiAreaRunKilledOutright) {
  Sweep s(named_mode("M"));
  test_support::TempDir streams, tools;
  write_file(tools.file("DIVADAVA"), "#!/bin/sh\necho \"$@\" > '" + tools.file("ran") + "'\n");
  std::filesystem::permissions(tools.file("DIVADAVA"), std::filesystem::perms::owner_all);
  RESTORE(s.board, s.start);
  const WaitingAreas started = START_ALL_AREAS(s, streams.file("out"), {{"PATH", tools.path()}});
  ASSERT_GT(started.area, 0);
  kill(started.run, SIGKILL);
  EXPECT_EQ(WAIT_FOR(started.run), killed);
  kill(started.area, SIGCONT);
  ASSERT_TRUE(ENDED(started.area));
  EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
  EXPECT_EQ(read_file(tools.file("ran")), "N 2 M 0\n");
  EXPECT_FALSE(file_exists(s.board.file("ZUVEDEZ.ERR"))) << read_file(s.board.file("ZUVEDEZ.ERR"));
}

// Each signal, in the middle of the walk: the temporary file goes, the data
// file and its index stay, the log has the entry and the cursor is shown.
TEST(StopSignal, EachSignalEndsThePackWithItsCodeAndRemovesTheTemporaryFile) {
  Sweep s(user_pack());
  test_support::TempDir streams;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    RESTORE(s.board, s.start);
    const pid_t pack = WAITING_PACK(s, 6, streams.file("out"));
    ASSERT_GT(pack, 0);
    ASSERT_TRUE(file_exists(s.named(".TMP")));
    kill(pack, signal);
    kill(pack, SIGCONT);
    EXPECT_EQ(WAIT_FOR(pack), 128 + signal);
    EXPECT_FALSE(file_exists(s.named(".TMP")));
    EXPECT_EQ(RECORDS(read_file(s.data())), s.old);
    EXPECT_TRUE(file_exists(s.named(".IDX")));
    EXPECT_FALSE(file_exists(s.named(".BAK")));
    const std::string entry = "\r\nAn Error Occured Packing USERS.DAT, On MM/DD/YY At HH:MM:SS\r\n\r\n"
                              "  Interrupted By Signal " + std::to_string(signal) + "\r\n";
    EXPECT_EQ(MASK_DATE_AND_TIME(read_file(s.board.file("ZUVEDEZ.ERR"))), entry);
    const std::string screen = read_file(streams.file("out"));
    EXPECT_NE(screen.find("Interrupted By Signal " + std::to_string(signal)), std::string::npos) << screen;
    EXPECT_EQ(screen.substr(screen.size() - 6), "\033[?25h");
    // The handler's line in the run history: the run as far as it knew it,
    // the time of the stop, its code.
    std::string history = read_file(s.board.file(run_history));
    history = history.substr(history.rfind('\n', history.size() - 2) + 1);  // the stopped run's
    EXPECT_TRUE(std::regex_match(history, std::regex(R"(\{"program":"ZUVEDEZ",.*"file":"[^"]*USERS\.DAT",.*)"
                                                     R"("ended":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00",)"
                                                     R"("code":)" + std::to_string(128 + signal) +
                                                     R"(,"meaning":"stopped by a signal"\}\n)")))
        << history;
    std::remove(s.board.file("ZUVEDEZ.ERR").c_str());
    std::remove(s.board.file(run_history).c_str());
  }
}

// A stop with the screen going to a file: what the run had shown comes
// first, and the stop's report carries no escape sequence.
TEST(StopSignal, AStopReportedToAFileWritesNoEscapeSequence) {
  Sweep s(user_pack());
  test_support::TempDir streams;
  RESTORE(s.board, s.start);
  const pid_t pack = START_PROGRAM(
      CRASHABLE_PROGRAM, s.board.path(), s.mode.args,
      s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"ZUVEDEZ_STOP_AT", "6"}, {"CLICOLOR_FORCE", ""}}), streams.file("out"));
  ASSERT_TRUE(STOPPED(pack));
  kill(pack, SIGTERM);
  kill(pack, SIGCONT);
  EXPECT_EQ(WAIT_FOR(pack), 128 + SIGTERM);
  const std::string screen = read_file(streams.file("out"));
  const size_t banner = screen.find("VOZOVA File Compaction Utility");
  const size_t report = screen.find("Interrupted By Signal " + std::to_string(SIGTERM));
  ASSERT_NE(banner, std::string::npos) << screen;
  ASSERT_NE(report, std::string::npos) << screen;
  EXPECT_LT(banner, report);
  EXPECT_EQ(screen.find('\033'), std::string::npos) << screen;
}

// A stop in the middle of the walk leaves no part-written removal report.
TEST(StopSignal, AStopLeavesNoPartWrittenRemovalReport) {
  Sweep s(user_pack());
  test_support::TempDir streams;
  RESTORE(s.board, s.start);
  std::vector<std::string> args = {"--report", "REMOVED.TXT"};
  args.insert(args.end(), s.mode.args.begin(), s.mode.args.end());
  const pid_t pack = START_PROGRAM(CRASHABLE_PROGRAM, s.board.path(), args,
                                   s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"ZUVEDEZ_STOP_AT", "6"}}), streams.file("out"));
  ASSERT_TRUE(STOPPED(pack));
  ASSERT_TRUE(file_exists(s.board.file("REMOVED.TXT.part")));
  kill(pack, SIGTERM);
  kill(pack, SIGCONT);
  EXPECT_EQ(WAIT_FOR(pack), 128 + SIGTERM);
  EXPECT_FALSE(file_exists(s.board.file("REMOVED.TXT.part")));
  EXPECT_FALSE(file_exists(s.board.file("REMOVED.TXT")));
  EXPECT_FALSE(file_exists(s.named(".TMP")));
}

// SIGTERM before each change in turn, in the packs that change another file
// in place: the run ends with 143 every time, either before those changes
// (the old files, no temporary file) or after the whole swap (the packed
// file, the backup, no index, the other file's changes all made), never
// between; the file changed in place is unchanged before the swap (marked
// only by a journal that the next run drops), and after it holds the clean
// pack's records at once: the stop waits for the journal too.
TEST(StopSignal, ASignalDuringTheChangesInPlaceOrTheSwapWaitsForItsEnd) {
  for (const Mode& mode : modes) {
    if (mode.in_place.empty()) continue;
    Sweep s(mode);
    test_support::TempDir streams;
    int before_swap = 0, after_swap = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string("mode ") + mode.name + ", SIGTERM before change " + std::to_string(k));
      RESTORE(s.board, s.start);
      const pid_t pack = WAITING_PACK(s, k, streams.file("out"));
      if (pack < 0) break;
      kill(pack, SIGTERM);
      kill(pack, SIGCONT);
      EXPECT_EQ(WAIT_FOR(pack), 128 + SIGTERM);
      EXPECT_FALSE(file_exists(s.named(".TMP")));
      const std::string log = read_file(s.board.file("ZUVEDEZ.ERR"));
      std::string in_place = read_file(s.board.file(mode.in_place));
      if (RECORDS(read_file(s.data())) == s.old) {
        // Marked only beside the journal that marked it, which drops it.
        EXPECT_TRUE(header_of(in_place).update_flag == 0 || file_exists(s.named(".JNL")));
        ++before_swap;
        EXPECT_EQ(file_exists(s.named(".IDX")), s.start.count(mode.base + ".IDX") == 1);
        EXPECT_EQ(RECORDS(in_place), RECORDS(s.start.at(mode.in_place)));
        EXPECT_NE(log.find("  Interrupted By Signal 15\r\n"), std::string::npos) << log;
      } else {
        ++after_swap;
        EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
        EXPECT_EQ(RECORDS(read_file(s.named(".BAK"))), s.old);
        EXPECT_FALSE(file_exists(s.named(".IDX")));
        // The journal was applied before the run ended: the file changed in
        // place holds the clean pack's records without a repair (a member
        // file that lost records waits for its index alone).
        EXPECT_FALSE(file_exists(s.named(".JNL")));
        EXPECT_EQ(RECORDS(in_place), s.in_place);
        EXPECT_EQ(header_of(in_place).update_flag, mode.counter_offset < 0 ? 99 : 0);
        const std::vector<std::string>& a = mode.args;
        const RunResult tool = RUN_PROGRAM(DIVADAVA_PROGRAM, s.board.path(), {"N", "2", a[0] == "M" ? "M " + a[1] : "X 0"},
                                           s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"KIV_PACKED", mode.base + ".DAT"}}), "");
        EXPECT_EQ(tool.exit_code, 0) << tool.screen << tool.errors;
        in_place = read_file(s.board.file(mode.in_place));
        EXPECT_EQ(header_of(in_place).update_flag, 0);
        EXPECT_EQ(RECORDS(in_place), s.in_place);
        EXPECT_NE(log.find("  Interrupted By Signal 15\r\n  You Must Rebuild Indexes!\r\n"), std::string::npos) << log;
      }
      if (HasFailure()) return;
    }
    EXPECT_GE(before_swap, 10);
    EXPECT_GT(after_swap, 2);
  }
}

// A screen piped into a reader that has gone: the first write of the screen
// raises SIGPIPE, and the run ends with 141 and its log entry.
TEST(StopSignal, AScreenPipedIntoAReaderThatHasGoneEndsWithSigpipe) {
  Sweep s(user_pack());
  RESTORE(s.board, s.start);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t pack = fork();
  if (pack == 0) {
    dup2(ends[1], 1);
    close(ends[0]);
    close(ends[1]);
    if (chdir(s.board.path().c_str()) != 0) _exit(127);
    std::vector<std::string> text;
    for (const auto& [name, value] : s.board.ENVIRONMENT(utc)) text.push_back(name + "=" + value);
    std::vector<char*> envp, argv = {const_cast<char*>(ZUVEDEZ_PROGRAM)};
    for (std::string& t : text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = s.mode.args;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(ZUVEDEZ_PROGRAM, argv.data(), envp.data());
    _exit(127);
  }
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(WAIT_FOR(pack), 128 + SIGPIPE);
  EXPECT_NE(read_file(s.board.file("ZUVEDEZ.ERR")).find("  Interrupted By Signal 13\r\n"), std::string::npos);
  EXPECT_FALSE(file_exists(s.named(".TMP")));
  const std::vector<std::string> records = RECORDS(read_file(s.data()));
  EXPECT_TRUE(records == s.old || records == s.packed);
}

}  // namespace
