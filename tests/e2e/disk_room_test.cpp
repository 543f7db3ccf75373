// The room a pack needs is looked at before anything is created, changed or
// deleted: too little ends with 12 and a line naming the bytes needed and
// free, the board as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/crash_support.h"

namespace {

using namespace e2e;
using test_support::read_file;

TEST(DiskRoom, APackStartsOnlyWhenTheNewFileAndTheReportFit) {
  Sweep s(modes[0]);  // the member pack
  const uint64_t size = s.start.at("MEMBER.DAT").size();
  // A report line for each 26-byte slot: 256 bytes and twice "MEMBER.DAT".
  const uint64_t report = (size / 26 + 1) * (256 + 2 * 10);
  struct Case {
    std::vector<std::string> options;
    uint64_t free;
    int exit_code;
    uint64_t needed;  // named in the refusal
  };
  const Case cases[] = {
      {{}, size - 1, 12, size},
      {{}, size, handed_over, 0},
      {{"--report", "r.json"}, size + report - 1, 12, size + report},
      {{"--report", "r.json"}, size + report, handed_over, 0},
      {{"--dry-run"}, 0, 0, 0},
      {{"--dry-run", "--report", "r.json"}, report - 1, 12, report},
      {{"--dry-run", "--report", "r.json"}, report, 0, 0},
  };
  for (const Case& c : cases) {
    std::string label = "free " + std::to_string(c.free);
    for (const std::string& o : c.options) label += " " + o;
    SCOPED_TRACE(label);
    RESTORE(s.board, s.start);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), s.mode.args.begin(), s.mode.args.end());
    const RunResult run =
        s.board.RUN(args, "", {{"TZ", "UTC0"}, {"ZUVEDEZ_FREE_SPACE", std::to_string(c.free)}}, CRASHABLE_PROGRAM);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.screen << run.errors;
    if (c.exit_code != 12) continue;
    EXPECT_NE(run.errors.find("not enough room on the disk of MEMBER.TMP: " + std::to_string(c.needed) +
                              " bytes needed, " + std::to_string(c.free) + " free: nothing was changed\n"),
              std::string::npos)
        << run.errors;
    EXPECT_TRUE(SNAPSHOT(s.board) == s.start) << "a file was created, changed or deleted";
    // The failure is logged as every failure is, but for a dry run's.
    if (c.options.empty() || c.options[0] != "--dry-run") {
      EXPECT_NE(read_file(s.board.file("ZUVEDEZ.ERR")).find("Not Enough Room For MEMBER.TMP"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// The rebuild tool looks at the room of the index it writes before it marks
// or creates anything: the old index's size, or without one the estimate
// from the slots and the keys.
TEST(DiskRoom, TheRebuildStartsOnlyWhenTheNewIndexFits) {
  Sweep s(modes[1]);  // the user pack: USERS.IDX and MEMBER.IDX
  RESTORE(s.board, s.start);
  const uint64_t index = s.start.at("USERS.IDX").size();
  for (const auto& [free, exit_code] : std::vector<std::pair<uint64_t, int>>{{index - 1, 1}, {index, 0}}) {
    SCOPED_TRACE("free " + std::to_string(free));
    RESTORE(s.board, s.start);
    const RunResult run = RUN_PROGRAM(CRASHABLE_DIVADAVA, s.board.path(), {"USERS.DAT"},
                                      s.board.ENVIRONMENT({{"ZUVEDEZ_FREE_SPACE", std::to_string(free)}}), "");
    EXPECT_EQ(run.exit_code, exit_code) << run.screen << run.errors;
    if (exit_code == 0) continue;
    EXPECT_NE(run.errors.find("USERS.IDX: not enough room on the disk for the new index: " + std::to_string(index) +
                              " bytes needed, " + std::to_string(free) + " free: nothing was changed"),
              std::string::npos)
        << run.errors;
    EXPECT_TRUE(SNAPSHOT(s.board) == s.start) << "a file was created, changed or deleted";
  }
  // Without an index the estimate counts: a disk with no room at all is
  // refused, the data file left unmarked.
  RESTORE(s.board, s.start);
  std::filesystem::remove(s.board.file("USERS.IDX"));
  const Files without = SNAPSHOT(s.board);
  const RunResult run = RUN_PROGRAM(CRASHABLE_DIVADAVA, s.board.path(), {"USERS.DAT"},
                                    s.board.ENVIRONMENT({{"ZUVEDEZ_FREE_SPACE", "0"}}), "");
  EXPECT_EQ(run.exit_code, 1) << run.errors;
  EXPECT_TRUE(SNAPSHOT(s.board) == without);
}

}  // namespace
