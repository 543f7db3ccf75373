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

bool CLEAN_UP_FAILED(const RunResult& run) {
  return run.screen.find("Not Removed") != std::string::npos || run.screen.find("Not Lowered") != std::string::npos;
}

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

// With D, the backup goes only once the directory is synced. The user pack
// syncs its new file, then the member file's mark, the member file and its
// index after the deletions, the cleared mark, and then the directory.
TEST(SyncFailure, DirectoryThatCannotBeSyncedKeepsTheBackup) {
  Sweep s(modes[1]);  // U
  RESTORE(s.board, s.start);
  std::vector<std::string> args = s.mode.args;
  args.push_back("D");
  const RunResult run = s.board.RUN(args, "", {{"TZ", "UTC0"}, {"ZUVEDEZ_FAIL_SYNC", "6"}}, CRASHABLE_PROGRAM);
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
// a success: the new file's ends the run with 12 before the swap, the
// directory's with 7 after the renames (the backup kept), that of a file
// changed in place leaves its mark there while the pack goes on.
TEST(SyncFailure, NoFailedHostSyncIsRetriedIntoASuccess) {
  int points = 0;
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    Sweep s(mode);
    const std::string in_place_base = mode.in_place.substr(0, mode.in_place.rfind('.'));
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
      const std::string name = synced.substr(synced.rfind('/') + 1);
      SCOPED_TRACE(synced);
      if (std::filesystem::is_directory(synced)) {
        EXPECT_EQ(run.exit_code, 7) << run.screen;
        EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
        EXPECT_EQ(RECORDS(read_file(s.named(".BAK"))), s.old);
      } else if (name == mode.base + ".TMP") {
        EXPECT_EQ(run.exit_code, 12) << run.screen;
        EXPECT_EQ(RECORDS(read_file(s.data())), s.old);
        EXPECT_FALSE(file_exists(s.named(".BAK")));
      } else {
        // The data file changed in place or its index: marked, or (when the
        // mark itself could not be synced) not changed at all.
        ASSERT_FALSE(mode.in_place.empty());
        EXPECT_EQ(name.substr(0, name.rfind('.')), in_place_base);
        EXPECT_EQ(run.exit_code, handed_over) << run.screen;
        EXPECT_TRUE(CLEAN_UP_FAILED(run)) << run.screen;
        // Unmarked, it is as it was (the mark's own sync failed) or as a
        // clean pack leaves it (every change synced, the cleared mark's
        // sync failed), and sound either way.
        const std::string in_place = read_file(s.board.file(mode.in_place));
        if (header_of(in_place).update_flag != 99) {
          const std::vector<std::string> now = RECORDS(in_place);
          EXPECT_TRUE(now == RECORDS(s.start.at(mode.in_place)) || now == s.in_place);
          const RunResult check = RUN_PROGRAM(DIVADAVA_PROGRAM, s.board.path(), {"--check", mode.in_place},
                                              s.board.ENVIRONMENT(utc), "");
          EXPECT_EQ(check.exit_code, 0) << check.screen << check.errors;
        }
        EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("host syncs failed one at a time: %d\n", points);
}

}  // namespace
