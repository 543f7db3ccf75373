// The board maker make_board: its command line, boards of a chosen size
// that are the same bytes for the same seed and date, and the packs of
// every mode on such a board, handing over to the real rebuild tool.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using e2e::RUN_PROGRAM;
using e2e::RunResult;
using test_support::read_file;
using test_support::TempDir;

RunResult MAKE_BOARD(const std::string& dir, const std::vector<std::string>& args) {
  return RUN_PROGRAM(MAKE_BOARD_PROGRAM, dir, args, {}, "");
}

std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path().string());
  return files;
}

TEST(BoardMaker, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* screen_start;  // of standard output
    const char* made;          // the directory made, or nullptr
  } cases[] = {
      {{"--help"}, 0, "usage: make_board [--users N]", nullptr},
      {{"--users", "10", "--help", "B"}, 0, "usage: make_board [--users N]", nullptr},
      {{}, 2, "", nullptr},
      {{"--users", "ten", "B"}, 2, "", nullptr},
      {{"--users", "1000001", "B"}, 2, "", nullptr},
      {{"--users"}, 2, "", nullptr},
      {{"--colour", "B"}, 2, "", nullptr},
      {{"B", "C"}, 2, "", nullptr},
      {{"--members-per-user", "3", "B"}, 2, "", nullptr},
      {{"--messages", "5", "--date", "02/30/2026", "B"}, 2, "", nullptr},
      {{"--users", "5", "B"}, 0, "Board made in ", "B"},
      {{"B", "--rebuild-stand-in"}, 0, "Board made in ", "B"},
      {{"--", "--help"}, 0, "Board made in ", "--help"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    TempDir dir;
    RunResult run = MAKE_BOARD(dir.path(), c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.screen.rfind(c.screen_start, 0), 0u) << run.screen;
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, c.made ? std::vector<std::string>{c.made} : std::vector<std::string>{});
  }
}

TEST(BoardMaker, TheSmallSampleWithoutSizes) {
  TempDir dir;
  ASSERT_EQ(MAKE_BOARD(dir.path(), {"B", "--rebuild-stand-in"}).exit_code, 0);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files_in(dir.file("B"))) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"DIVADAVA", "FORUMS.DAT", "MEMBER.DAT", "MEMBER.IDX", "USERS.DAT",
                                             "USERS.IDX", "VOZOVA.CNF"}));
}

TEST(BoardMaker, SameSeedAndDateSameBytes) {
  const std::vector<std::string> sizes = {"--users", "300", "--messages", "400", "--files", "100"};
  auto make = [&](const std::string& dir, std::vector<std::string> more) {
    std::vector<std::string> args = sizes;
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(dir);
    EXPECT_EQ(MAKE_BOARD("/", args).exit_code, 0);
    std::map<std::string, std::string> files = files_in(dir);
    // The configuration and the forum definitions hold the directory.
    files.erase("VOZOVA.CNF");
    files.erase("FORUMS.DAT");
    return files;
  };
  TempDir a, b, c, d, e;
  const auto first = make(a.path(), {"--seed", "7", "--date", "06/01/2026"});
  EXPECT_EQ(first.size(), 7u);  // USERS, MEMBER (.DAT, .IDX), MAIN, FILES, FILEKEY
  EXPECT_EQ(make(b.path(), {"--date", "06/01/2026", "--seed", "7"}), first);

  const auto other_seed = make(c.path(), {"--seed", "8", "--date", "06/01/2026"});
  const auto other_date = make(d.path(), {"--seed", "7", "--date", "06/02/2026"});
  for (const char* name : {"USERS.DAT", "MEMBER.DAT", "MAIN.DAT", "FILES.DAT"})
    EXPECT_NE(other_seed.at(name), first.at(name)) << name;
  EXPECT_NE(other_date.at("USERS.DAT"), first.at("USERS.DAT"));  // the last calls
  EXPECT_NE(other_date.at("MAIN.DAT"), first.at("MAIN.DAT"));    // the posting times

  // Each file has its own stream: more messages leave the users alone.
  TempDir more;
  EXPECT_EQ(MAKE_BOARD("/", {"--users", "300", "--messages", "900", "--seed", "7", "--date", "06/01/2026",
                             more.path()}).exit_code, 0);
  EXPECT_EQ(read_file(more.file("USERS.DAT")), first.at("USERS.DAT"));
  EXPECT_NE(read_file(more.file("MAIN.DAT")), first.at("MAIN.DAT"));
}

// The number in "N Records Were Removed." and the total line after it.
struct Summary {
  long removed = -1, total = -1;
};
Summary summary_of(const std::string& screen) {
  static const std::regex lines(" *([0-9]+) Records Were Removed\\.\n *([0-9]+) Total (Records|Messages|Users) In File");
  std::smatch match;
  const std::string plain = e2e::WITHOUT_COLOURS(screen);
  if (!std::regex_search(plain, match, lines)) return {};
  return {std::stol(match[1]), std::stol(match[2])};
}

// A board of a few thousand records, made for today, packed in every mode
// as the maker's mix says, each run handing over to the real DIVADAVA.
TEST(BoardMaker, EveryPackRunsOnASizedBoardWithTheMixItPromises) {
  TempDir dir, bin;
  std::filesystem::copy_file(DIVADAVA_PROGRAM, bin.file("DIVADAVA"));
  ASSERT_EQ(MAKE_BOARD(dir.path(), {"--users", "3000", "--messages", "3000", "--files", "1000", "--seed", "3",
                                    dir.path()})
                .exit_code,
            0);
  const std::map<std::string, std::string> environment = {{"KIVCNF", dir.path()}, {"PATH", bin.path()}};
  const struct {
    std::vector<std::string> args;
    long read;                     // records the pack reads
    double least_share, most_share;  // of them removed
  } packs[] = {
      {{"MEMBER.DAT", "R"}, -1, 0.02, 0.06},  // before the user pack deletes memberships
      {{"USERS.DAT", "U", "N", "365", "90"}, 3000, 0.25, 0.35},
      {{"M", "0", "365", "Y"}, 3000, 0.25, 0.35},
      {{"FILES.DAT", "F"}, 1000, 0.05, 0.15},
      {{"FILEKEY.DAT", "F"}, 1000, 0.05, 0.15},
  };
  for (const auto& pack : packs) {
    SCOPED_TRACE(pack.args[0] + " " + pack.args[1]);
    RunResult run = RUN_PROGRAM(ZUVEDEZ_PROGRAM, dir.path(), pack.args, environment, "");
    EXPECT_EQ(run.exit_code, 0) << e2e::WITHOUT_COLOURS(run.screen);
    const Summary summary = summary_of(run.screen);
    ASSERT_GE(summary.removed, 0) << e2e::WITHOUT_COLOURS(run.screen);
    const long read = pack.read > 0 ? pack.read : summary.removed + summary.total;
    if (pack.read > 0 && pack.args[1] != "F") {
      EXPECT_EQ(summary.removed + summary.total, read);
    }
    EXPECT_GE(summary.removed, pack.least_share * read);
    EXPECT_LE(summary.removed, pack.most_share * read);
    // The files stay usable: the rebuild tool made the index files again.
    for (const char* index : {"USERS.IDX", "MEMBER.IDX"})
      EXPECT_TRUE(std::filesystem::exists(dir.file(index))) << index;
  }
}

// The demo board gives every pack work under every one of its rules: the
// counts are those its tables promise (make_board/demo_board.cpp), the kept
// attachment stays and the removed ones go, and it is the same bytes for
// the same date.
TEST(BoardMaker, TheDemoBoardHasWorkForEveryRule) {
  TempDir dir, again, bin;
  std::filesystem::copy_file(DIVADAVA_PROGRAM, bin.file("DIVADAVA"));
  ASSERT_EQ(MAKE_BOARD("/", {"--demo", "--date", "03/04/2026", again.path()}).exit_code, 0);
  ASSERT_EQ(MAKE_BOARD("/", {"--demo", "--date", "03/04/2026", dir.path()}).exit_code, 0);
  for (const char* name : {"USERS.DAT", "USERS.IDX", "MEMBER.DAT", "MAIN.DAT", "FORUM1.DAT", "FORUM2.DAT",
                           "FILES.DAT", "FILEKEY.DAT"})
    EXPECT_EQ(read_file(dir.file(name)), read_file(again.file(name))) << name;

  // Packed today: made for today.
  TempDir board;
  ASSERT_EQ(MAKE_BOARD("/", {"--demo", board.path()}).exit_code, 0);
  const std::map<std::string, std::string> environment = {{"KIVCNF", board.path()}, {"PATH", bin.path()}};
  const struct {
    std::vector<std::string> args;
    long removed, total;
    const char* shown;  // a line of the screen that one rule gives
  } packs[] = {
      {{"USERS.DAT", "U", "N", "365", "90"}, 6, 8, "LOCKED OUT                      - Locked Out"},
      {{"MEMBER.DAT", "R"}, 8, 7, "1000001 -     2"},
      {{"M", "0", "365", "Y"}, 9, 6, "      7 - Purified"},
      {{"M", "1", "365", "Y"}, 4, 3, "      4 - Purified"},
      {{"M", "2", "365", "Y"}, 3, 2, "      4 - Purified"},
      {{"FILES.DAT", "F"}, 4, 6, "NODELIST.ZIP"},
      {{"FILEKEY.DAT", "F"}, 3, 6, "107"},
  };
  for (const auto& pack : packs) {
    SCOPED_TRACE(pack.args[0] + " " + pack.args[1]);
    RunResult run = RUN_PROGRAM(ZUVEDEZ_PROGRAM, board.path(), pack.args, environment, "");
    const std::string plain = e2e::WITHOUT_COLOURS(run.screen);
    EXPECT_EQ(run.exit_code, 0) << plain;
    const Summary summary = summary_of(run.screen);
    EXPECT_EQ(summary.removed, pack.removed) << plain;
    EXPECT_EQ(summary.total, pack.total) << plain;
    EXPECT_NE(plain.find(pack.shown), std::string::npos) << plain;
  }
  std::vector<std::string> attached;
  for (const auto& entry : std::filesystem::directory_iterator(board.file("ATTACH")))
    attached.push_back(entry.path().filename().string());
  EXPECT_EQ(attached, std::vector<std::string>{"A0000001"});
}

}  // namespace
