// A pack whose files cannot be synced: the new file's sync fails before the
// swap and ends as a failed write; a failed sync of the directory after the
// renames keeps the backup; a copy standing in for a rename that cannot be
// synced is a failed copy.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/e2e/crash_support.h"

namespace {

using namespace e2e;
using test_support::file_exists;
using test_support::read_file;

std::string LOG(const Sweep& s) { return MASK_DATE_AND_TIME(read_file(s.board.file("ZUVEDEZ.ERR"))); }

std::string ENTRY(const std::string& name, const std::string& message) {
  return "\r\nAn Error Occured Packing " + name + ", On MM/DD/YY At HH:MM:SS\r\n\r\n  " + message + "\r\n";
}

// The first sync of every pack is its new file's: each packer ends with 12
// and its own message, the failed write's code 37 below it, and nothing is
// swapped.
TEST(SyncFailure, NewFileThatCannotBeSyncedEndsEveryPackBeforeTheSwap) {
  const std::map<std::string, std::string> packer = {{"R", "PURGEMEM"}, {"U", "COMDAT"}, {"F", "PURGEFILE"},
                                                     {"M", "COMVAT"}, {"M1", "COMVAT"}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    Sweep s(mode);
    RESTORE(s.board, s.start);
    const RunResult run = s.board.RUN(mode.args, "", {{"TZ", "UTC0"}, {"ZUVEDEZ_FAIL_SYNC", "1"}}, CRASHABLE_PROGRAM);
    EXPECT_EQ(run.exit_code, 12) << run.screen;
    const std::string name = mode.args[0] == "M" ? s.board.path() + "\\" + mode.base + ".DAT" : mode.args[0];
    EXPECT_EQ(LOG(s), ENTRY(name, packer.at(mode.name) + " : Could not Write New Record") + "  Error = 37\r\n");
    EXPECT_EQ(RECORDS(read_file(s.data())), s.old);
    EXPECT_FALSE(file_exists(s.named(".BAK")));
    if (s.start.count(mode.base + ".IDX")) {
      EXPECT_EQ(read_file(s.named(".IDX")), s.start.at(mode.base + ".IDX"));
    }
  }
}

// The removal report is synced right after the new file (the second sync
// of every pack), before any other file changes: a report that cannot be
// written ends the pack with 12 before the swap, the member, user and
// attachment files as they were and no report left. So does each area of
// --all-areas, and the run's report is then not put in place either.
TEST(SyncFailure, ReportThatCannotBeWrittenEndsEveryPackBeforeAnythingChanges) {
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    Sweep s(mode);
    RESTORE(s.board, s.start);
    std::vector<std::string> args = {"--report", "REMOVED.JSON"};
    args.insert(args.end(), mode.args.begin(), mode.args.end());
    const RunResult run = s.board.RUN(args, "", {{"TZ", "UTC0"}, {"ZUVEDEZ_FAIL_SYNC", "2"}}, CRASHABLE_PROGRAM);
    EXPECT_EQ(run.exit_code, 12) << run.screen;
    const std::string name = mode.args[0] == "M" ? s.board.path() + "\\" + mode.base + ".DAT" : mode.args[0];
    EXPECT_EQ(LOG(s), ENTRY(name, "ZUVEDEZ : Report REMOVED.JSON Not Written") + "  Error = 37\r\n");
    Files after = SNAPSHOT(s.board), before = s.start;
    EXPECT_EQ(RECORDS(after[mode.base + ".DAT"]), s.old);
    for (Files* files : {&after, &before}) {
      files->erase(mode.base + ".DAT");
      files->erase(mode.base + ".TMP");  // a leftover, deleted by the next run
    }
    EXPECT_EQ(after, before);
  }

  Sweep s(modes[3]);  // M: the main board and a forum
  RESTORE(s.board, s.start);
  s.board.config.forum_count = 1;  // the one forum defined
  s.board.WRITE_CONFIG();
  const RunResult run = s.board.RUN({"--report", "ALL.JSON", "--all-areas", "30", "N"}, "",
                                    {{"TZ", "UTC0"}, {"ZUVEDEZ_FAIL_SYNC", "2"}}, CRASHABLE_PROGRAM);
  EXPECT_EQ(run.exit_code, 12) << run.screen;
  Files after = SNAPSHOT(s.board);
  EXPECT_FALSE(after.count("ALL.JSON")) << after["ALL.JSON"];
  for (const char* base : {"MAIN", "FORUM1"})
    if (s.start.count(std::string(base) + ".DAT")) {
      EXPECT_EQ(RECORDS(after[std::string(base) + ".DAT"]), RECORDS(s.start.at(std::string(base) + ".DAT"))) << base;
      EXPECT_FALSE(after.count(std::string(base) + ".BAK")) << base;
    }
}

// With D, the backup goes only once the directory is synced. The user pack
// syncs its new file, its journal and the journal's directory, the member
// file's mark, and then the directory after the renames.
TEST(SyncFailure, DirectoryThatCannotBeSyncedKeepsTheBackup) {
  Sweep s(modes[1]);  // U
  RESTORE(s.board, s.start);
  std::vector<std::string> args = s.mode.args;
  args.push_back("D");
  const RunResult run = s.board.RUN(args, "", {{"TZ", "UTC0"}, {"ZUVEDEZ_FAIL_SYNC", "5"}}, CRASHABLE_PROGRAM);
  EXPECT_EQ(run.exit_code, 7) << run.screen;
  EXPECT_EQ(LOG(s), ENTRY("USERS.DAT", "Could Not Sync The Directory Of USERS.DAT"));
  EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
  EXPECT_EQ(RECORDS(read_file(s.named(".BAK"))), s.old);

  RESTORE(s.board, s.start);
  EXPECT_EQ(s.board.RUN(args, "", utc).exit_code, handed_over);
  EXPECT_FALSE(file_exists(s.named(".BAK")));
}

// Renames failing, the copy of X.DAT to X.BAK cannot be synced: the swap
// stops with 7 before X.DAT is touched.
TEST(SyncFailure, CopyForARenameThatCannotBeSyncedEndsTheSwap) {
  Sweep s(modes[0]);  // R
  RESTORE(s.board, s.start);
  const RunResult run = s.board.RUN(
      s.mode.args, "", {{"TZ", "UTC0"}, {"ZUVEDEZ_FAIL_RENAME", "1"}, {"ZUVEDEZ_FAIL_SYNC", "2"}}, CRASHABLE_PROGRAM);
  EXPECT_EQ(run.exit_code, 7) << run.screen;
  EXPECT_EQ(LOG(s), ENTRY("MEMBER.DAT", "Could Not Rename or Copy MEMBER.DAT to MEMBER.BAK"));
  EXPECT_EQ(RECORDS(read_file(s.data())), s.old);
  EXPECT_EQ(RECORDS(read_file(s.named(".TMP"))), s.packed);
}

// Each fsync of the host layer in turn fails once with an I/O error, under
// the program's own critical-error handler, in every mode. The host may
// have dropped what it could not write, so no such failure is retried into
// a success. Before the swap (the new file, the journal and its directory,
// the marks of the files the journal changes) the run ends with 12 and the
// board as it was; the directory after the renames ends it with 7, the
// backup kept; after the swap, a file the journal changes ends it with 16,
// the journal kept, and the rebuild tool's repair then leaves the board as
// one clean pack does. Only the directory's sync after the journal's
// deletion may fail unreported: every change is synced by then, and a
// journal that a power cut brought back is applied again to the same end.
TEST(SyncFailure, NoFailedHostSyncIsRetriedIntoASuccess) {
  int points = 0;
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    Sweep s(mode);
    const std::vector<std::string> repair = {"N", "2", mode.args[0] == "M" ? "M " + mode.args[1] : "X 0"};
    for (int n = 1;; ++n) {
      SCOPED_TRACE("host sync " + std::to_string(n));
      RESTORE(s.board, s.start);
      const RunResult run = s.board.RUN(mode.args, "", {{"TZ", "UTC0"}, {"ZUVEDEZ_HOST_SYNC_EIO", std::to_string(n)}},
                                        CRASHABLE_PROGRAM);
      const std::string delivered = "fault delivered: sync of ";
      const size_t at = run.errors.find(delivered);
      if (at == std::string::npos) {
        EXPECT_EQ(run.exit_code, handed_over) << run.screen << run.errors;
        EXPECT_GT(n, 1);
        break;
      }
      ++points;
      std::string synced = run.errors.substr(at + delivered.size());
      synced = synced.substr(0, synced.find('\n'));
      SCOPED_TRACE(synced);
      const bool journal_left = file_exists(s.named(".JNL"));
      const auto in_place_records = [&] { return RECORDS(read_file(s.board.file(mode.in_place))); };
      if (run.exit_code == 12) {
        EXPECT_EQ(RECORDS(read_file(s.data())), s.old);
        EXPECT_FALSE(file_exists(s.named(".BAK")));
        EXPECT_FALSE(journal_left);
        if (!mode.in_place.empty()) {
          EXPECT_EQ(in_place_records(), RECORDS(s.start.at(mode.in_place)));
          EXPECT_NE(header_of(read_file(s.board.file(mode.in_place))).update_flag, 99);
        }
      } else if (run.exit_code == 7 || run.exit_code == 16) {
        EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
        if (run.exit_code == 7) EXPECT_EQ(RECORDS(read_file(s.named(".BAK"))), s.old);
        if (run.exit_code == 16) EXPECT_TRUE(journal_left);
        const RunResult fixed = RUN_PROGRAM(DIVADAVA_PROGRAM, s.board.path(), repair, s.board.ENVIRONMENT(utc), "");
        EXPECT_EQ(fixed.exit_code, 0) << fixed.screen << fixed.errors;
        EXPECT_FALSE(file_exists(s.named(".JNL")));
        if (!mode.in_place.empty()) EXPECT_EQ(in_place_records(), s.in_place);
      } else {
        EXPECT_EQ(run.exit_code, handed_over) << run.screen;
        // Past the swap only a directory's sync or the run history's may
        // fail and leave the pack handed over; the history's is a warning.
        if (std::filesystem::path(synced).filename() == e2e::run_history)
          EXPECT_NE(run.errors.find("warning: the history"), std::string::npos) << run.errors;
        else
          EXPECT_TRUE(std::filesystem::is_directory(synced));
        EXPECT_FALSE(journal_left);
        EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
        if (!mode.in_place.empty()) EXPECT_EQ(in_place_records(), s.in_place);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("host syncs failed one at a time: %d\n", points);
}

}  // namespace
