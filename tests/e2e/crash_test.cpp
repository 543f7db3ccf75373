// A pack cut off at every point where it changes a file, in every mode.
//
// After each cut the board holds the old records, the packed ones, or a swap
// cut off between its renames that the next run finishes; the file that the
// pack changes in place (the member file of the user pack's clean-up, the
// user or member file of the message pack's counters) agrees with its index
// or carries the mark that the rebuild tool repairs. Then the next run of the
// same pack and the rebuild tool end with exactly the records of a clean
// pack, every file sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/byte_order.h"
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

RunResult TOOL(const Sweep& s, const std::vector<std::string>& args) {
  return RUN_PROGRAM(DIVADAVA_PROGRAM, s.board.path(), args,
                     s.board.ENVIRONMENT({{"TZ", "UTC0"}, {"KIV_PACKED", s.mode.base + ".DAT"}}), "");
}

// The rebuild tool as the pack hands over to it.
RunResult AFTER_PACK(const Sweep& s) {
  const std::vector<std::string>& a = s.mode.args;
  return TOOL(s, {"N", "2", a[0] == "M" ? "M " + a[1] : "X 0"});
}

// The check form over the packed file and the file changed in place.
RunResult CHECK(const Sweep& s) {
  std::vector<std::string> args = {"--check", s.mode.base + ".DAT"};
  if (!s.mode.in_place.empty()) args.push_back(s.mode.in_place);
  return TOOL(s, args);
}

std::vector<std::string> WITHOUT_COUNTERS(std::vector<std::string> records, int offset) {
  if (offset >= 0)
    for (std::string& r : records) r.replace(static_cast<size_t>(offset), 2, 2, '\0');
  return records;
}

int16_t COUNTER(const std::string& record, int offset) {
  return static_cast<int16_t>(platform::get_le16(reinterpret_cast<const uint8_t*>(record.data()) + offset));
}

// The attached files still in the board directory.
std::vector<std::string> ATTACHMENTS(const Board& board) {
  std::vector<std::string> names;
  for (const std::string& name : board.FILES())
    if (name.rfind("ATT", 0) == 0) names.push_back(name);
  return names;
}

struct Figures {
  int cuts = 0;
  int in_place_marked = 0;  // cuts that left the file changed in place marked
  int journals = 0;         // cuts that left a journal for the repair to finish
  size_t counters_off = 0;  // counters unlike a clean pack's at the end
  size_t orphans = 0;       // member records that a clean pack deletes, left at the end
  size_t lost = 0;          // records of a clean pack missing at the end
};

// Compares the end of a cut-off run (and the documented repair) with the
// clean pack, adding what differs to figures: the records of the data file,
// the attachments, and in the file changed in place its records, every
// counter and every membership.
void COMPARE_WITH_CLEAN_PACK(const Sweep& s, const std::vector<std::string>& clean_attachments, Figures* figures) {
  const std::vector<std::string> data = RECORDS(read_file(s.data()));
  EXPECT_EQ(data, s.packed);
  figures->lost += MISSING(s.packed, data);
  EXPECT_EQ(ATTACHMENTS(s.board), clean_attachments);
  if (s.mode.in_place.empty()) return;
  const std::vector<std::string> now = RECORDS(read_file(s.board.file(s.mode.in_place)));
  const int offset = s.mode.counter_offset;
  figures->lost += MISSING(WITHOUT_COUNTERS(s.in_place, offset), WITHOUT_COUNTERS(now, offset));
  EXPECT_EQ(now, s.in_place);
  if (offset < 0) {
    figures->orphans += MISSING(now, s.in_place);
    return;
  }
  EXPECT_EQ(now.size(), s.in_place.size());
  for (size_t i = 0; i < std::min(now.size(), s.in_place.size()); ++i)
    if (COUNTER(now[i], offset) != COUNTER(s.in_place[i], offset)) ++figures->counters_off;
}

constexpr const char* kill_at = "ZUVEDEZ_KILL_AT";
constexpr const char* power_cut_at = "ZUVEDEZ_POWER_CUT_AT";

// Cuts the mode's pack off before each of its changes in turn (cut is
// kill_at), or fails its k-th call of a kind (cut names the variable of
// crashable_main.cpp), k = 1, 2, ..., until a run ends before the cut. With
// copies_for_renames every rename of the cut-off run fails, so that copies
// stand in for them.
// With a report, the cut-off runs write the report of removed records too:
// after a cut it is absent or whole, as a clean run writes it.
Figures SWEEP(const Mode& mode, const char* cut_variable, bool copies_for_renames, bool with_report = false) {
  // A power cut ends the run as a kill does, with only what was synced left.
  const bool kills = std::string(cut_variable) == kill_at || std::string(cut_variable) == power_cut_at;
  const bool copies = copies_for_renames || std::string(cut_variable) == "ZUVEDEZ_FAIL_RENAME";
  Sweep s(mode);
  const std::vector<std::string> clean_attachments = ATTACHMENTS(s.board);
  std::vector<std::string> args = mode.args;
  const std::string report = s.board.file("REMOVED.JSN");
  std::string clean_report;
  if (with_report) {
    args.insert(args.begin(), {"--report", "REMOVED.JSN"});
    RESTORE(s.board, s.start);
    EXPECT_EQ(s.board.RUN(args, "", utc).exit_code, handed_over);
    clean_report = read_file(report);
    EXPECT_NE(clean_report, "");
  }
  Figures figures;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(std::string("mode ") + mode.name + ", " + cut_variable + "=" + std::to_string(k));
    RESTORE(s.board, s.start);
    std::map<std::string, std::string> environment = {{"TZ", "UTC0"}, {cut_variable, std::to_string(k)}};
    if (copies_for_renames) environment["ZUVEDEZ_FAIL_RENAME"] = "1";
    const RunResult cut = s.board.RUN(args, "", environment, CRASHABLE_PROGRAM);
    const bool ended_first =
        kills ? cut.exit_code != killed : cut.errors.find("fault delivered") == std::string::npos;
    if (!kills) {
      // A fault ends the run through its own road, never in a crash.
      EXPECT_LT(cut.exit_code, 128) << cut.screen << cut.errors;
    }
    if (ended_first) {
      EXPECT_EQ(cut.exit_code, handed_over) << cut.screen;
      EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
      if (!mode.in_place.empty()) {
        // Member records deleted leave the member file to the rebuild tool.
        EXPECT_EQ(header_of(read_file(s.board.file(mode.in_place))).update_flag, mode.counter_offset < 0 ? 99 : 0);
        EXPECT_EQ(RECORDS(read_file(s.board.file(mode.in_place))), s.in_place);
      }
      break;
    }
    ++figures.cuts;
    const Left left = LEFT_BY_CUT(s);
    if (with_report && file_exists(report)) {
      EXPECT_EQ(read_file(report), clean_report);
    }

    if (file_exists(s.named(".JNL"))) ++figures.journals;
    // A clean-up that could not be done now says so and ends with 16.
    if (cut.exit_code == 16) {
      EXPECT_TRUE(file_exists(s.named(".JNL")));
      EXPECT_NE(cut.screen.find("Clean-Up Left Pending In "), std::string::npos) << cut.screen;
    }
    // The file changed in place agrees with its index, or it is marked: the
    // board refuses it until the rebuild tool has repaired it (and finished
    // the journal that marked it).
    bool repaired = false;  // the rebuild tool ran before the next pack
    if (!mode.in_place.empty()) {
      if (header_of(read_file(s.board.file(mode.in_place))).update_flag == 99) {
        repaired = true;
        ++figures.in_place_marked;
        EXPECT_EQ(TOOL(s, {"--check", mode.in_place}).exit_code, 3);
        const RunResult repair = AFTER_PACK(s);
        EXPECT_EQ(repair.exit_code, 0) << repair.screen << repair.errors;
      }
      const RunResult check = TOOL(s, {"--check", mode.in_place});
      EXPECT_EQ(check.exit_code, 0) << check.screen << check.errors;
    }

    // Old records are never marked; in a file-base pack the packed records
    // are the old ones, and the mark tells them apart.
    const bool marked = (left != Left::cut_between_renames || repaired) && file_exists(s.data()) &&
                        header_of(read_file(s.data())).update_flag == 99;
    const RunResult next = s.board.RUN(mode.args, "", utc);
    if (marked) {
      // The packed file waits for the rebuild tool; a pack refuses it.
      EXPECT_EQ(next.exit_code, 10) << next.screen;
    } else {
      EXPECT_EQ(next.exit_code, handed_over) << next.screen;
    }
    // The rebuild tool finishes a swap that its journal names, else the next pack.
    if (left == Left::cut_between_renames && !repaired) {
      EXPECT_NE(next.screen.find("Completed The Swap Of An Earlier Run"), std::string::npos) << next.screen;
    }
    // A copy leaves its source: X.TMP stays beside a packed X.DAT that is
    // refused until it is rebuilt.
    if (!(copies && marked)) {
      EXPECT_FALSE(file_exists(s.named(".TMP")));
    }

    const RunResult tool = AFTER_PACK(s);
    EXPECT_EQ(tool.exit_code, 0) << tool.screen << tool.errors;
    const RunResult check = CHECK(s);
    EXPECT_EQ(check.exit_code, 0) << check.screen << check.errors;
    EXPECT_FALSE(file_exists(s.named(".JNL")));
    // No run goes on without its counters: a user or member file that does
    // not open ends the pack before anything changes.
    EXPECT_EQ(cut.screen.find("Not Lowered"), std::string::npos) << cut.screen;
    EXPECT_EQ(next.screen.find("Not Lowered"), std::string::npos) << next.screen;
    COMPARE_WITH_CLEAN_PACK(s, clean_attachments, &figures);
    if (::testing::Test::HasFailure()) break;
  }
  return figures;
}

void REPORT(const Mode& mode, const char* form, const char* points, const Figures& f) {
  std::printf("mode %s%s: %d %s, %s marked at %d, journals left at %d, counters off: %zu, orphans: %zu, "
              "records lost: %zu\n",
              mode.name, form, f.cuts, points, mode.in_place.empty() ? "no file changed in place," : mode.in_place.c_str(),
              f.in_place_marked, f.journals, f.counters_off, f.orphans, f.lost);
}

// Every side effect ends as a clean pack leaves it.
void EXPECT_SIDE_EFFECTS_OF_A_CLEAN_PACK(const Figures& f) {
  EXPECT_EQ(f.lost, 0u);
  EXPECT_EQ(f.counters_off, 0u);
  EXPECT_EQ(f.orphans, 0u);
}

class CrashSweep : public ::testing::TestWithParam<Mode> {};

TEST_P(CrashSweep, EveryCutLeavesTheRecordsOfACleanPack) {
  const Figures figures = SWEEP(GetParam(), kill_at, false);
  // The sweep reached the swap: every pack changes more files than this.
  EXPECT_GT(figures.cuts, 10);
  if (!GetParam().in_place.empty()) {
    EXPECT_GT(figures.in_place_marked, 0);
  }
  EXPECT_SIDE_EFFECTS_OF_A_CLEAN_PACK(figures);
  REPORT(GetParam(), "", "kill points", figures);
}

// The same cuts as power cuts: right after each change the disk keeps only
// what was synced (file bytes and directory entries), on the host layer's
// buffering as the program runs, with a report of the removed records.
TEST_P(CrashSweep, EveryPowerCutLeavesTheRecordsOfACleanPack) {
  const Figures figures = SWEEP(GetParam(), power_cut_at, false, true);
  EXPECT_GT(figures.cuts, 10);
  EXPECT_EQ(figures.lost, 0u);
  REPORT(GetParam(), ", power cuts", "cut points", figures);
}

TEST_P(CrashSweep, EveryCutWhileCopiesStandInForRenamesLeavesTheRecordsOfACleanPack) {
  const Figures figures = SWEEP(GetParam(), kill_at, true);
  EXPECT_GT(figures.cuts, 10);
  EXPECT_SIDE_EFFECTS_OF_A_CLEAN_PACK(figures);
  REPORT(GetParam(), ", copies for renames", "kill points", figures);
}

// Faults under the run at every call of their kind: a full disk from each
// write that grows a file on, read errors from the k-th read on, renames
// failing from the k-th on (copies then stand in), a sync that fails.
class FaultSweep : public ::testing::TestWithParam<std::tuple<Mode, std::string>> {};

TEST_P(FaultSweep, EveryFaultLeavesTheRecordsOfACleanPack) {
  const auto& [mode, fault] = GetParam();
  const Figures figures = SWEEP(mode, fault.c_str(), false);
  EXPECT_GT(figures.cuts, 0);
  EXPECT_SIDE_EFFECTS_OF_A_CLEAN_PACK(figures);
  REPORT(mode, (std::string(", ") + fault).c_str(), "fault points", figures);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, FaultSweep,
    ::testing::Combine(::testing::ValuesIn(modes),
                       ::testing::Values(std::string("ZUVEDEZ_DISK_FULL_AT"), std::string("ZUVEDEZ_FAIL_READ"),
                                         std::string("ZUVEDEZ_FAIL_RENAME"), std::string("ZUVEDEZ_FAIL_SYNC"))),
    [](const ::testing::TestParamInfo<std::tuple<Mode, std::string>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).substr(8);  // after ZUVEDEZ_
    });

INSTANTIATE_TEST_SUITE_P(EveryMode, CrashSweep, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
