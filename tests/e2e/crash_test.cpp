// A pack cut off at every point where it changes a file, in every mode.
//
// After each cut the board holds the old records, the packed ones, or a swap
// cut off between its renames that the next run finishes; then the next run
// of the same pack ends with exactly the records of a clean pack.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/crash_support.h"

namespace {

using namespace e2e;
using test_support::file_exists;
using test_support::read_file;

// Where a cut-off run left the board.
enum class Left { old_records, packed_records, cut_between_renames };

// The board after a cut: one of the three states, or a test failure.
Left LEFT_BY_CUT(const Sweep& s) {
  const bool data_whole = file_exists(s.data()) && WHOLE(read_file(s.data()));
  if (data_whole && RECORDS(read_file(s.data())) == s.old) return Left::old_records;
  if (data_whole && RECORDS(read_file(s.data())) == s.packed) return Left::packed_records;
  EXPECT_TRUE(file_exists(s.named(".TMP")) && file_exists(s.named(".BAK")));
  if (file_exists(s.named(".TMP"))) {
    EXPECT_EQ(RECORDS(read_file(s.named(".TMP"))), s.packed);
  }
  if (file_exists(s.named(".BAK"))) {
    EXPECT_EQ(RECORDS(read_file(s.named(".BAK"))), s.old);
  }
  return Left::cut_between_renames;
}

// Cuts the mode's pack off before each of its changes in turn, until a run
// is not cut off; returns the number of cuts. With copies_for_renames every
// rename of the cut-off run fails, so that copies stand in for them.
int SWEEP(const Mode& mode, bool copies_for_renames) {
  Sweep s(mode);
  int cuts = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(std::string("mode ") + mode.name + ", cut before change " + std::to_string(k));
    RESTORE(s.board, s.start);
    std::map<std::string, std::string> environment = {{"TZ", "UTC0"}, {"ZUVEDEZ_KILL_AT", std::to_string(k)}};
    if (copies_for_renames) environment["ZUVEDEZ_FAIL_RENAME"] = "1";
    const RunResult cut = s.board.RUN(mode.args, "", environment, CRASHABLE_PROGRAM);
    if (cut.exit_code != killed) {
      EXPECT_EQ(cut.exit_code, handed_over) << cut.screen;
      EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
      break;
    }
    ++cuts;
    const Left left = LEFT_BY_CUT(s);
    // Old records are never marked; in a file-base pack the packed records
    // are the old ones, and the mark tells them apart.
    const bool marked = left != Left::cut_between_renames && header_of(read_file(s.data())).update_flag == 99;
    const RunResult next = s.board.RUN(mode.args, "", utc);
    if (marked) {
      // The packed file waits for the rebuild tool; a pack refuses it.
      EXPECT_EQ(next.exit_code, 10) << next.screen;
    } else {
      EXPECT_EQ(next.exit_code, handed_over) << next.screen;
    }
    if (left == Left::cut_between_renames) {
      EXPECT_NE(next.screen.find("Completed The Swap Of An Earlier Run"), std::string::npos) << next.screen;
    }
    EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
    // A copy leaves its source: X.TMP stays beside a packed X.DAT that is
    // refused until it is rebuilt.
    if (!(copies_for_renames && marked)) {
      EXPECT_FALSE(file_exists(s.named(".TMP")));
    }
    // No record of the file changed in place that a clean pack keeps is
    // lost. (A cut inside the clean-up may leave one more: a record whose
    // index entry went before the record did.)
    if (!mode.in_place.empty()) {
      const std::vector<std::string> now = RECORDS(read_file(s.board.file(mode.in_place)));
      for (const std::string& record : s.in_place)
        EXPECT_NE(std::find(now.begin(), now.end(), record), now.end());
    }
    if (::testing::Test::HasFailure()) break;
  }
  return cuts;
}

class CrashSweep : public ::testing::TestWithParam<Mode> {};

TEST_P(CrashSweep, EveryCutLeavesTheRecordsOfACleanPack) {
  const int cuts = SWEEP(GetParam(), false);
  // The sweep reached the swap: every pack changes more files than this.
  EXPECT_GT(cuts, 10);
  if (!HasFailure()) std::printf("mode %s: %d cut points, 0 records lost\n", GetParam().name, cuts);
}

TEST_P(CrashSweep, EveryCutWhileCopiesStandInForRenamesLeavesTheRecordsOfACleanPack) {
  const int cuts = SWEEP(GetParam(), true);
  EXPECT_GT(cuts, 10);
  if (!HasFailure()) std::printf("mode %s, copies for renames: %d cut points, 0 records lost\n", GetParam().name, cuts);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CrashSweep, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
