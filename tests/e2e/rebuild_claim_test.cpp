// The rebuild tool and a pack never change the same files at once: each
// claims the files it changes, and whichever comes second is refused
// before it changes anything (a pack with exit code 10, the tool with 1).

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
using test_support::read_file;

bool STOPPED(pid_t child, int* code) {
  int status = 0;
  while (waitpid(child, &status, WUNTRACED) < 0) {
  }
  if (WIFSTOPPED(status)) return true;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return false;
}

// The tool's command line after a pack of the mode.
std::vector<std::string> TOOL_ARGS(const Mode& mode) {
  if (mode.args[0] == "M") return {"N", "2", "M " + mode.args[1]};
  return {"N", "2", "X 0"};
}

// The tool waits before each of its changes in turn while it rebuilds the
// index of the file that a pack changes in place (the member file of a user
// pack, the user or member file whose counters a message pack lowers): the
// pack is refused with 10 (naming the first file it found held) and
// changes nothing; once the tool is done, the pack goes through with its
// clean-up.
TEST(RebuildClaim, APackBesideARebuildOfTheFileItChangesInPlaceIsRefused) {
  for (const Mode& mode : modes) {
    if (mode.in_place.empty()) continue;
    Sweep s(mode);
    test_support::TempDir streams;
    int moments = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string("mode ") + mode.name + ", rebuild waiting before change " + std::to_string(k));
      RESTORE(s.board, s.start);
      LEAVE_FOR_REBUILD(s.board, mode.in_place);
      const pid_t tool = START_PROGRAM(CRASHABLE_DIVADAVA, s.board.path(), {"N", "2", "X 0"},
                                       s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"DIVADAVA_STOP_AT", std::to_string(k)}}),
                                       streams.file("tool"));
      int code = 0;
      if (!STOPPED(tool, &code)) {
        EXPECT_EQ(code, 0) << read_file(streams.file("tool"));
        break;
      }
      ++moments;
      const Files before = SNAPSHOT(s.board);
      const RunResult refused = s.board.RUN(s.mode.args, "", utc);
      EXPECT_EQ(refused.exit_code, 10) << refused.screen;
      EXPECT_NE(refused.screen.find(" is In Use"), std::string::npos) << refused.screen;
      EXPECT_TRUE(SNAPSHOT(s.board) == before) << "the pack changed the board";
      kill(tool, SIGCONT);
      EXPECT_EQ(WAIT_FOR(tool), 0) << read_file(streams.file("tool"));
      const RunResult pack = s.board.RUN(s.mode.args, "", utc);
      EXPECT_EQ(pack.exit_code, handed_over) << pack.screen;
      EXPECT_EQ(RECORDS(read_file(s.board.file(mode.in_place))), s.in_place);
      EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
      if (HasFailure()) return;
    }
    EXPECT_GT(moments, 5) << mode.name;
  }
}

// A pack waits before each of its changes in turn while the rebuild tool
// runs beside it as it would after that pack: the tool ends with 1, saying
// which file is in use, and changes nothing; the pack then ends as a clean
// pack does.
TEST(RebuildClaim, ARebuildBesideAPackIsRefused) {
  for (const Mode& mode : modes) {
    Sweep s(mode);
    test_support::TempDir streams;
    const auto tool_environment = s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"KIV_PACKED", mode.base + ".DAT"}});
    int moments = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string("mode ") + mode.name + ", pack waiting before change " + std::to_string(k));
      RESTORE(s.board, s.start);
      const pid_t pack = START_PROGRAM(CRASHABLE_PROGRAM, s.board.path(), s.mode.args,
                                       s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"ZUVEDEZ_STOP_AT", std::to_string(k)}}),
                                       streams.file("pack"));
      int code = 0;
      if (!STOPPED(pack, &code)) {
        EXPECT_EQ(code, handed_over) << read_file(streams.file("pack"));
        break;
      }
      ++moments;
      const Files before = SNAPSHOT(s.board);
      const RunResult refused = RUN_PROGRAM(DIVADAVA_PROGRAM, s.board.path(), TOOL_ARGS(mode), tool_environment, "");
      EXPECT_EQ(refused.exit_code, 1) << refused.screen << refused.errors;
      EXPECT_NE(refused.errors.find(" is in use"), std::string::npos) << refused.errors;
      EXPECT_TRUE(SNAPSHOT(s.board) == before) << "the rebuild changed the board";
      kill(pack, SIGCONT);
      EXPECT_EQ(WAIT_FOR(pack), handed_over) << read_file(streams.file("pack"));
      EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
      if (HasFailure()) return;
    }
    EXPECT_GT(moments, 5) << mode.name;
  }
}

}  // namespace
