// A second pack of a file is refused with exit code 10 at any moment of the
// first, and so is a pack of a file that another program holds with flock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/crash_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace e2e;
using test_support::file_exists;
using test_support::read_file;

// Waits until the child has stopped itself (true) or ended (false, with its
// exit code in *code).
bool STOPPED(pid_t child, int* code) {
  int status = 0;
  while (waitpid(child, &status, WUNTRACED) < 0) {
  }
  if (WIFSTOPPED(status)) return true;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return false;
}

class RunClaim : public ::testing::TestWithParam<Mode> {};

// The first pack waits before each of its changes in turn while a second
// pack of the same file runs; the second is refused and changes nothing,
// and the first then ends as a clean pack does.
TEST_P(RunClaim, SecondPackIsRefusedBeforeEveryChangeOfTheFirst) {
  Sweep s(GetParam());
  test_support::TempDir streams;
  int moments = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("first pack waiting before change " + std::to_string(k));
    RESTORE(s.board, s.start);
    const pid_t first = START_PROGRAM(CRASHABLE_PROGRAM, s.board.path(), s.mode.args,
                                      s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"ZUVEDEZ_STOP_AT", std::to_string(k)}}),
                                      streams.file("first"));
    int code = 0;
    if (!STOPPED(first, &code)) {
      EXPECT_EQ(code, handed_over);
      break;
    }
    ++moments;
    const Files before = SNAPSHOT(s.board);
    const RunResult second = s.board.RUN(s.mode.args, "", utc);
    EXPECT_EQ(second.exit_code, 10) << second.screen;
    EXPECT_TRUE(SNAPSHOT(s.board) == before) << "the second pack changed the board";
    kill(first, SIGCONT);
    EXPECT_EQ(WAIT_FOR(first), handed_over) << read_file(streams.file("first"));
    EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
    EXPECT_FALSE(file_exists(s.named(".TMP")));
    if (HasFailure()) break;
  }
  EXPECT_GT(moments, 10);
}

// Two packs started at once, many times: one hands over, the other is
// refused, and the board holds the records of one clean pack.
TEST_P(RunClaim, OfTwoPacksStartedTogetherOneIsRefused) {
  Sweep s(GetParam());
  test_support::TempDir streams;
  const char* text = std::getenv("CLAIM_PAIRS");
  const int pairs = text && std::atoi(text) > 0 ? std::atoi(text) : 25;
  int done = 0;
  size_t lost = 0;
  for (int pair = 0; pair < pairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    RESTORE(s.board, s.start);
    const auto environment = s.board.ENVIRONMENT(utc);
    const pid_t a = START_PROGRAM(ZUVEDEZ_PROGRAM, s.board.path(), s.mode.args, environment, streams.file("a"));
    const pid_t b = START_PROGRAM(ZUVEDEZ_PROGRAM, s.board.path(), s.mode.args, environment, streams.file("b"));
    std::vector<int> codes = {WAIT_FOR(a), WAIT_FOR(b)};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{10, handed_over}));
    const std::vector<std::string> data = RECORDS(read_file(s.data()));
    EXPECT_EQ(data, s.packed);
    lost += MISSING(s.packed, data);
    EXPECT_FALSE(file_exists(s.named(".TMP")));
    // Only the pack that went on changed the file changed in place.
    if (!s.mode.in_place.empty()) {
      const std::string in_place = read_file(s.board.file(s.mode.in_place));
      // Member records deleted leave the member file to the rebuild tool.
      EXPECT_EQ(header_of(in_place).update_flag, s.mode.counter_offset < 0 ? 99 : 0);
      EXPECT_EQ(RECORDS(in_place), s.in_place);
      lost += MISSING(s.in_place, RECORDS(in_place));
    }
    if (HasFailure()) break;
    ++done;
  }
  EXPECT_EQ(lost, 0u);
  std::printf("mode %s: %d pairs started together, one refused in each, records lost: %zu\n", s.mode.name, done, lost);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, RunClaim, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// A flock that another program holds on the data file refuses the pack
// before anything is written, the open-mode word of the header included.
TEST(RunClaimOfAnotherProgram, AFlockOnTheDataFileRefusesThePack) {
  Sweep s(modes[0]);
  RESTORE(s.board, s.start);
  const int holder = open(s.data().c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const RunResult refused = s.board.RUN(s.mode.args, "", utc);
  EXPECT_EQ(refused.exit_code, 10);
  EXPECT_NE(refused.screen.find("File MEMBER.DAT is In Use"), std::string::npos) << refused.screen;
  EXPECT_EQ(read_file(s.data()), s.start.at("MEMBER.DAT"));
  close(holder);
  EXPECT_EQ(s.board.RUN(s.mode.args, "", utc).exit_code, handed_over);
}

}  // namespace
