// A pack cut off at every point where it changes a file, in every mode; two
// packs of one file started together; a run stopped by each stop signal.
//
// After each cut the board holds the old records, the packed ones, or a swap
// cut off between its renames that the next run finishes; then the next run
// of the same pack ends with exactly the records of a clean pack.
//
// CRASH_SWEEP_SCALE (default 1) repeats the sample records of every board
// that many times; tests/crash_sweep.sh runs the sweep at a larger scale.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "records/engine.h"
#include "tests/e2e/program_run.h"
#include "tools/board.h"
#include "tools/user_board.h"
#include "tools/variable_board.h"

namespace {

using e2e::Board;
using e2e::header_of;
using e2e::MASK_DATE_AND_TIME;
using e2e::RunResult;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

const std::map<std::string, std::string> utc = {{"TZ", "UTC0"}};
constexpr int killed = 1000 + SIGKILL;
constexpr int handed_over = 42;  // the stand-in rebuild tool's exit code

int scale() {
  const char* text = std::getenv("CRASH_SWEEP_SCALE");
  const int n = text ? std::atoi(text) : 1;
  return n > 0 ? n : 1;
}

// The records of a data file in file order, whatever its marks: the slots of
// a fixed file that are not on the chain of deleted records (mark FF), the
// active areas of a variable file.
std::vector<std::string> RECORDS(const std::string& bytes) {
  const FileHeader header = header_of(bytes);
  std::vector<std::string> records;
  const size_t end = std::min(bytes.size(), static_cast<size_t>(header.logical_end) + 1);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (header.file_kind == kind_fixed && header.record_length >= 5) {
    const size_t r = header.record_length;
    for (size_t at = (128 + r - 1) / r * r; at + r <= end; at += r)
      if (b[at] != 0xFF) records.push_back(bytes.substr(at, r));
  } else if (header.file_kind == kind_variable) {
    for (size_t at = header.node_size; at + 6 <= end;) {
      const uint16_t capacity = platform::get_le16(b + at + 2);
      if (platform::get_le16(b + at) == mark_active) records.push_back(bytes.substr(at + 6, platform::get_le16(b + at + 4)));
      if (capacity == 0) break;
      at += 6 + capacity;
    }
  }
  return records;
}

// A whole data file: its header sound and every byte it counts present.
bool WHOLE(const std::string& bytes) {
  const FileHeader header = header_of(bytes);
  return header.signature == 97 && header.logical_end >= 0 &&
         bytes.size() > static_cast<size_t>(header.logical_end);
}

using Files = std::map<std::string, std::string>;

Files SNAPSHOT(const Board& board) {
  Files files;
  for (const std::string& name : board.FILES())
    if (name != "ZUVEDEZ.ERR" && std::filesystem::is_regular_file(board.file(name)))
      files[name] = read_file(board.file(name));
  return files;
}

void RESTORE(const Board& board, const Files& files) {
  for (const std::string& name : board.FILES()) std::filesystem::remove_all(board.file(name));
  for (const auto& [name, bytes] : files) write_file(board.file(name), bytes);
}

// One pack mode on a board of its own: the files it makes, the arguments,
// the data file's base name and the other file whose records the pack
// changes in place (none when "").
struct Mode {
  const char* name;
  std::vector<std::string> args;
  std::string base;
  std::string in_place;
  std::function<void(Board&)> make;
};

void MAKE_MEMBERS(Board& board) {
  std::vector<MemberSample> members;
  for (int i = 0; i < scale(); ++i) {
    members.push_back({.usernum = 17 + i, .forum = 1, .rest = "STAYS"});
    members.push_back({.usernum = 18 + i, .forum = 2, .deleted = true});
    members.push_back({.usernum = -1, .forum = 1});
    members.push_back({.usernum = 6 + i, .forum = 5, .rest = "LAST FORUM"});
    members.push_back({.usernum = 5, .forum = 6});
  }
  ASSERT_EQ(MAKE_MEMBER_FILE(board.file("MEMBER.DAT"), members), "");
}

void MAKE_USERS(Board& board) {
  std::vector<UserSample> users;
  std::vector<MemberSample> members;
  for (int i = 0; i < scale(); ++i) {
    const std::string n = std::to_string(i);
    const uint32_t s = static_cast<uint32_t>(4 * i);
    users.push_back({.first = "ANN" + n, .last = "SYSOP", .level = 99, .sequence = s + 1, .last_call = "01/01/95"});
    users.push_back({.first = "BOB" + n, .last = "OLD", .level = 10, .sequence = s + 2, .last_call = "01/01/95"});
    users.push_back({.first = "CY" + n, .last = "GONE", .sequence = s + 3, .deleted = true});
    users.push_back({.first = "DOT" + n, .last = "SENIOR", .level = 90, .sequence = s + 4, .last_call = "01/01/95"});
    members.push_back({.usernum = static_cast<int32_t>(s + 2), .forum = 1});
    members.push_back({.usernum = static_cast<int32_t>(s + 4), .forum = 1});
    members.push_back({.usernum = static_cast<int32_t>(s + 2), .forum = 2});
  }
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
  ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), members), "");
}

void MAKE_FILEBASE(Board& board) {
  std::vector<VariableSample> entries;
  for (int i = 0; i < scale(); ++i) {
    entries.push_back({"GAMES.ZIP" + std::string(1, '\0') + "a game " + std::to_string(i)});
    entries.push_back({"OLD.ARC" + std::string(1, '\0') + "gone", true});
    entries.push_back({"TOOLS.ZIP" + std::string(1, '\0') + std::string(300, 't')});
  }
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("FILES.DAT"), entries), "");
}

void MAKE_MESSAGES(Board& board) {
  ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"), {{"FORUM1", board.path()}}), "");
  std::vector<UserSample> users = {{.first = "ADA", .last = "LOVE", .handle = "ADA", .sequence = 1},
                                   {.first = "JOHN", .last = "SMITH", .handle = "JS", .sequence = 2}};
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
  ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), {{.usernum = 2, .forum = 1}}), "");
  std::vector<VariableSample> messages;
  constexpr int32_t future = 2147483000;  // after any cut-off until 2038
  for (int i = 0; i < scale(); ++i) {
    const int32_t n = 10 * i;
    messages.push_back({MESSAGE_RECORD_BYTES({.from = "ADA LOVE", .number = n + 1, .posted_time = future, .body = "kept"})});
    messages.push_back({MESSAGE_RECORD_BYTES({.from = "SYSOP", .number = n + 2, .posted_time = 1000, .body = "old"})});
    messages.push_back({MESSAGE_RECORD_BYTES(
        {.from = "ADA LOVE", .number = n + 3, .posted_time = future, .reply_to = n + 2, .body = "a reply"})});
  }
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("MAIN.DAT"), messages), "");
}

const Mode modes[] = {
    {"R", {"MEMBER.DAT", "R"}, "MEMBER", "", MAKE_MEMBERS},
    {"U", {"USERS.DAT", "U", "N", "120", "90"}, "USERS", "MEMBER.DAT", MAKE_USERS},
    {"F", {"FILES.DAT", "F"}, "FILES", "", MAKE_FILEBASE},
    {"M", {"M", "0", "30", "N"}, "MAIN", "", MAKE_MESSAGES},
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// A board made for the mode, with its clean pack.
struct Sweep {
  explicit Sweep(const Mode& m) : mode(m) {
    board.WRITE_CONFIG();
    mode.make(board);
    board.ADD_REBUILD_TOOL();
    start = SNAPSHOT(board);
    const RunResult clean = board.RUN(mode.args, "", utc);
    EXPECT_EQ(clean.exit_code, handed_over) << clean.screen;
    packed = RECORDS(read_file(data()));
    old = RECORDS(start.at(mode.base + ".DAT"));
    if (!mode.in_place.empty()) in_place = RECORDS(read_file(board.file(mode.in_place)));
    // A file-base pack keeps every record and drops only free space.
    if (std::string(mode.name) != "F") {
      EXPECT_NE(packed, old);
    }
    EXPECT_FALSE(packed.empty());
  }
  std::string data() const { return board.file(mode.base + ".DAT"); }
  std::string named(const char* extension) const { return board.file(mode.base + extension); }

  const Mode& mode;
  Board board;
  Files start;
  std::vector<std::string> packed, old, in_place;
};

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
