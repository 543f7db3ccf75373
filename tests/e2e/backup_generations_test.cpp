// --backups N: the generations of the backup, each moved one name on by a
// pack, the oldest deleted only once the new file is in place; a pack cut
// off anywhere (killed or by a power cut) leaves every generation under some
// name and never loses the newest backup.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/crash_support.h"

namespace {

using namespace e2e;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

// The member board of the sweeps, with three earlier backups whose bytes
// tell them apart.
struct Generations {
  Generations() : s(modes[0]) {
    RESTORE(s.board, s.start);
    write_file(s.named(".BAK"), "backup 1 (newest)");
    write_file(s.named(".BK1"), "backup 2");
    write_file(s.named(".BK2"), "backup 3 (oldest)");
    start = SNAPSHOT(s.board);
  }
  Sweep s;
  Files start;
};

// What a file of the board holds: "old data" or "packed data" (a whole data
// file with the records before or after the pack), one of the planted
// backups' texts, or "other".
std::string HOLDS(const Sweep& s, const std::string& bytes) {
  if (bytes.rfind("backup ", 0) == 0) return bytes;
  if (WHOLE(bytes) && RECORDS(bytes) == s.old) return "old data";
  if (WHOLE(bytes) && RECORDS(bytes) == s.packed) return "packed data";
  return "other";
}

std::string HOLDS(const Sweep& s, const char* extension) {
  return file_exists(s.named(extension)) ? HOLDS(s, read_file(s.named(extension))) : "missing";
}

std::vector<std::string> ARGS(std::vector<std::string> options, const Sweep& s) {
  options.insert(options.end(), s.mode.args.begin(), s.mode.args.end());
  return options;
}

TEST(BackupGenerations, EachPackMovesTheGenerationsOnAndDropsTheOneNotKept) {
  struct Case {
    const char* kept;
    std::map<std::string, std::string> after;  // extension: what it holds
  };
  const Case cases[] = {
      {"1", {{".BAK", "old data"}, {".BK1", "backup 2"}, {".BK2", "backup 3 (oldest)"}}},
      {"2", {{".BAK", "old data"}, {".BK1", "backup 1 (newest)"}, {".BK2", "backup 3 (oldest)"}}},
      {"3", {{".BAK", "old data"}, {".BK1", "backup 1 (newest)"}, {".BK2", "backup 2"}}},
      {"4", {{".BAK", "old data"}, {".BK1", "backup 1 (newest)"}, {".BK2", "backup 2"}, {".BK3", "backup 3 (oldest)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--backups ") + c.kept);
    Generations g;
    const RunResult run = g.s.board.RUN(ARGS({"--backups", c.kept}, g.s), "", utc);
    ASSERT_EQ(run.exit_code, handed_over) << run.screen << run.errors;
    EXPECT_NE(run.screen.find("--backups " + std::string(c.kept) + " - backup MEMBER.BAK\n"), std::string::npos)
        << run.screen;
    EXPECT_EQ(HOLDS(g.s, ".DAT"), "packed data");
    for (const auto& [extension, holds] : c.after) EXPECT_EQ(HOLDS(g.s, extension.c_str()), holds) << extension;
    for (const char* gone : {".BKD", ".TMP", ".BK4"}) EXPECT_FALSE(file_exists(g.s.named(gone))) << gone;
    if (c.after.count(".BK3") == 0) {
      EXPECT_FALSE(file_exists(g.s.named(".BK3")));
    }
  }
}

TEST(BackupGenerations, DDeletesOnlyTheNewBackupAndTheClosingLineSaysSo) {
  // The member pack takes no D; the user pack does.
  Sweep users(modes[1]);
  RESTORE(users.board, users.start);
  write_file(users.named(".BAK"), "backup 1 (newest)");
  std::vector<std::string> args = {"--backups", "3"};
  args.insert(args.end(), users.mode.args.begin(), users.mode.args.end());
  args.push_back("D");
  const RunResult run = users.board.RUN(args, "", utc);
  ASSERT_EQ(run.exit_code, handed_over) << run.screen << run.errors;
  EXPECT_FALSE(file_exists(users.named(".BAK")));
  EXPECT_EQ(read_file(users.named(".BK1")), "backup 1 (newest)");
  EXPECT_NE(run.screen.find("--backups 3 - backup deleted\n"), std::string::npos) << run.screen;
}

TEST(BackupGenerations, AnOlderBackupIsNotPackedAndACountOutOfRangeIsRefused) {
  Generations g;
  for (const char* count : {"0", "10", "x", "-1"}) {
    const RunResult run = g.s.board.RUN(ARGS({"--backups", count}, g.s), "", utc);
    EXPECT_EQ(run.exit_code, 5) << count;
    EXPECT_NE(run.errors.find("--backups"), std::string::npos) << count << run.errors;
  }
  // MEMBER.BK1 packed as a data file would be renamed by its own swap.
  write_file(g.s.named(".BK1"), g.start.at("MEMBER.DAT"));
  write_file(g.s.named(".BKD"), g.start.at("MEMBER.DAT"));
  for (const char* older : {"MEMBER.BK1", "member.bkd"}) {
    const Files before = SNAPSHOT(g.s.board);
    const RunResult run = g.s.board.RUN({"--backups", "3", older, "R"}, "", utc);
    EXPECT_EQ(run.exit_code, 11) << older << run.screen;
    EXPECT_TRUE(SNAPSHOT(g.s.board) == before) << older;
  }
}

// Cut off before (or, under a power cut, right after) each change of a file:
// the newest backup, and every generation the run keeps, bear a name; the
// oldest is gone only with the new file in place. The next run then ends
// with the generations of a pack that was never cut.
TEST(BackupGenerations, ACutAnywhereLeavesEveryGenerationUnderSomeName) {
  Generations g;
  const std::vector<std::string> args = ARGS({"--backups", "3"}, g.s);
  for (const char* cut : {"ZUVEDEZ_KILL_AT", "ZUVEDEZ_POWER_CUT_AT"}) {
    int cuts = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string(cut) + "=" + std::to_string(k));
      RESTORE(g.s.board, g.start);
      const RunResult run = g.s.board.RUN(args, "", {{"TZ", "UTC0"}, {cut, std::to_string(k)}}, CRASHABLE_PROGRAM);
      if (run.exit_code != killed) {
        EXPECT_EQ(run.exit_code, handed_over) << run.screen << run.errors;
        break;
      }
      ++cuts;
      std::map<std::string, int> held;  // what the files hold: how many names bear it
      for (const auto& [name, bytes] : SNAPSHOT(g.s.board)) ++held[HOLDS(g.s, bytes)];
      for (const char* generation : {"backup 1 (newest)", "backup 2", "old data"})
        EXPECT_GE(held[generation], 1) << generation;
      // The oldest goes only with the packed file in place under its name.
      if (HOLDS(g.s, ".DAT") != "packed data") {
        EXPECT_GE(held["backup 3 (oldest)"], 1);
      }
      // The next run finishes or repeats the pack; a packed file in place
      // is the rebuild tool's first (the hand-over the cut left out).
      if (HOLDS(g.s, ".DAT") == "packed data") {
        const RunResult rebuilt =
            RUN_PROGRAM(DIVADAVA_PROGRAM, g.s.board.path(), {"N", "2", "X 0"},
                        g.s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"KIV_PACKED", "MEMBER.DAT"}}), "");
        ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.screen << rebuilt.errors;
      }
      const RunResult next = g.s.board.RUN(args, "", utc);
      ASSERT_EQ(next.exit_code, handed_over) << next.screen << next.errors;
      EXPECT_FALSE(file_exists(g.s.named(".BKD")));
      EXPECT_EQ(HOLDS(g.s, ".DAT"), "packed data");
      // Cut before its swap, the run is redone as if never begun; after it,
      // the next pack moves every generation on once more.
      const std::string bk1 = HOLDS(g.s, ".BK1"), bk2 = HOLDS(g.s, ".BK2");
      EXPECT_TRUE((bk1 == "backup 1 (newest)" && bk2 == "backup 2") || (bk1 == "old data" && bk2 == "backup 1 (newest)"))
          << bk1 << " / " << bk2;
    }
    EXPECT_GT(cuts, 3) << cut;
  }
}

}  // namespace
