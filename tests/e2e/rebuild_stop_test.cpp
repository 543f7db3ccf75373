// SIGINT, SIGTERM, SIGHUP and SIGPIPE end a rebuild at any of its changes
// as they end a pack: exit code 128 + the signal, a line that says so, no
// half-made index under its temporary name, never a file that looks rebuilt
// and is not; the next run finishes the rebuild.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/crash_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace e2e;
using test_support::file_exists;
using test_support::read_file;

bool STOPPED(pid_t child, int* code) {
  int status = 0;
  while (waitpid(child, &status, WUNTRACED) < 0) {
  }
  if (WIFSTOPPED(status)) return true;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return false;
}

bool MARKED(const Board& board, const std::string& data_file) {
  return header_of(read_file(board.file(data_file))).update_flag == 99;
}

// The rebuild after a user pack (the packed user file and, left so beside
// it, the member file: fixed files with fresh index files) and after a
// pack of the main board (its free-space index rebuilt in place, and the
// member file again), each signal in turn before each change of the tool.
TEST(RebuildStopSignal, EachSignalEndsTheRebuildWithItsCodeAndTheNextRunFinishesIt) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  for (const Mode& mode : modes) {
    const std::string name = mode.name;
    if (name != "U" && name != "M") continue;
    Sweep s(mode);
    LEAVE_FOR_REBUILD(s.board, "MEMBER.DAT");
    const Files after_pack = SNAPSHOT(s.board);
    const std::vector<std::string> tool_args =
        name == "M" ? std::vector<std::string>{"N", "2", "M 0"} : std::vector<std::string>{"N", "2", "X 0"};
    const auto environment = s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"KIV_PACKED", mode.base + ".DAT"}});
    // The files as the configuration names them, so that the user and member
    // files are checked with their indexes.
    std::vector<std::string> check_args = {"--check", s.board.path() + "\\USERS.DAT", s.board.path() + "\\MEMBER.DAT"};
    if (mode.base != "USERS") check_args.push_back(s.board.path() + "\\" + mode.base + ".DAT");
    test_support::TempDir streams;
    int moments = 0;
    for (int k = 1;; ++k) {
      const int signal = signals[k % 4];
      SCOPED_TRACE("mode " + name + ", signal " + std::to_string(signal) + " before change " + std::to_string(k));
      RESTORE(s.board, after_pack);
      auto stopping = environment;
      stopping["DIVADAVA_STOP_AT"] = std::to_string(k);
      const pid_t tool = START_PROGRAM(CRASHABLE_DIVADAVA, s.board.path(), tool_args, stopping, streams.file("tool"));
      int code = 0;
      if (!STOPPED(tool, &code)) {
        EXPECT_EQ(code, 0) << read_file(streams.file("tool"));
        break;
      }
      ++moments;
      kill(tool, signal);
      kill(tool, SIGCONT);
      EXPECT_EQ(WAIT_FOR(tool), 128 + signal);
      const std::string said = read_file(streams.file("tool"));
      EXPECT_NE(said.find("DIVADAVA: stopped at "), std::string::npos) << said;
      EXPECT_NE(said.find(" by signal " + std::to_string(signal) + "; run DIVADAVA again"), std::string::npos) << said;
      for (const char* base : {"USERS", "MEMBER"}) EXPECT_FALSE(file_exists(s.board.file(std::string(base) + ".IXN")));

      // What the cut left is sound, or shows that the rebuild is unfinished.
      const RunResult check = RUN_PROGRAM(DIVADAVA_PROGRAM, s.board.path(), check_args, environment, "");
      const bool unfinished = MARKED(s.board, "USERS.DAT") || MARKED(s.board, "MEMBER.DAT") ||
                              MARKED(s.board, mode.base + ".DAT") || !file_exists(s.board.file("USERS.IDX")) ||
                              !file_exists(s.board.file("MEMBER.IDX"));
      EXPECT_TRUE(check.exit_code == 0 || unfinished) << check.screen << check.errors;

      const RunResult again = RUN_PROGRAM(DIVADAVA_PROGRAM, s.board.path(), tool_args, environment, "");
      EXPECT_EQ(again.exit_code, 0) << again.screen << again.errors;
      const RunResult sound = RUN_PROGRAM(DIVADAVA_PROGRAM, s.board.path(), check_args, environment, "");
      EXPECT_EQ(sound.exit_code, 0) << sound.screen << sound.errors;
      EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
      if (HasFailure()) return;
    }
    EXPECT_GT(moments, 5) << name;
  }
}

}  // namespace
