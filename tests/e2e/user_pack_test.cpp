// The pack of the user file (mode U) from the command line or the prompts
// to the hand-over, the clean-up of the removed users' memberships in the
// member file, and the ways the pack fails.

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run/configuration.h"
#include "indexes/index_check.h"
#include "indexes/key_search.h"
#include "isam/isam_definitions.h"
#include "isam/isam_open.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "tests/e2e/program_run.h"
#include "make_board/user_board.h"

namespace {

using e2e::AFTER_BANNER;
using e2e::Board;
using e2e::header_of;
using e2e::with_open_mode_2;
using e2e::MASK_DATE_AND_TIME;
using e2e::RunResult;
using e2e::WITHOUT_COLOURS;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

const std::string white = "\033[1;37m", red = "\033[1;31m", green = "\033[1;32m";
// The run's clock is read in UTC, so that the test's dates are the run's.
const std::map<std::string, std::string> utc = {{"TZ", "UTC0"}};

// The date n days before today, as the board writes it (MM/DD/YY).
std::string days_ago(int n) {
  using namespace std::chrono;
  const std::time_t now = std::time(nullptr);
  const std::tm today = *std::gmtime(&now);
  const sys_days day = sys_days{year{today.tm_year + 1900} / (today.tm_mon + 1) / today.tm_mday} - days{n};
  const year_month_day date{day};
  char text[16];
  std::snprintf(text, sizeof text, "%02u/%02u/%02d", static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(date.year()) % 100);
  return text;
}

// The screen name of a user: first, a blank, last padded to 15.
std::string shown(const std::string& first, const std::string& last) {
  std::string padded = last;
  padded.resize(15, ' ');
  return first + " " + padded;
}
std::string removed_line(const std::string& name, const std::string& note) {
  std::string padded = name;
  padded.resize(31, ' ');
  return red + padded + " " + green + "- " + note + white + "\n";
}
std::string summary(int removed, int total) {
  char text[160];
  std::snprintf(text, sizeof text, "\n\n%s%7d%s Records Were Removed.\n%s%7d%s Total Users In File.\n", red.c_str(),
                removed, white.c_str(), red.c_str(), total, white.c_str());
  return text;
}

// Run with N 120 90: one user of each kind that goes, around those that stay.
const std::vector<UserSample> users = {
    {.first = "ANN", .last = "FIRST", .level = 10, .sequence = 1, .last_call = days_ago(0), .purge_mark = 1},
    {.first = "BOB", .last = "GONE", .sequence = 2, .last_call = days_ago(0), .deleted = true},
    {.first = "CAROL", .last = "BADFIRST", .sequence = 3, .last_call = days_ago(0), .patches = {{15, 'X'}}},
    {.first = "DAVE", .last = "BADLAST", .sequence = 4, .last_call = days_ago(0), .patches = {{31, 'Y'}}},
    {.first = "ERIN", .last = "LOCKED", .level = 0, .sequence = 5, .last_call = days_ago(0)},
    {.first = "FRED", .last = "MARKED", .sequence = 6, .last_call = days_ago(0), .purge_mark = 1},
    {.first = "GINA", .last = "OLD", .level = 89, .sequence = 7, .last_call = days_ago(121)},
    {.first = "HANK", .last = "LIMIT", .level = 10, .sequence = 8, .last_call = days_ago(120)},
    {.first = "IVY", .last = "SENIOR", .level = 90, .sequence = 9, .last_call = "01/01/80"},
    {.first = "JACK", .last = "LOCKEDOLD", .level = 0, .sequence = 10, .last_call = days_ago(200)},
    {.first = "KIM", .last = "CENTURY", .sequence = 11, .last_call = "12/31/99"},  // 1999, not 2099
    {.first = "LEO", .last = "NOMEMBER", .sequence = 12, .last_call = days_ago(400)},
    {.first = "MAY", .last = "LAST", .sequence = 13, .last_call = days_ago(1)},
};
const size_t kept_users[] = {0, 7, 8, 12};

// Every user's memberships; user 256 has none in the user file and user 12
// (LEO) has none at all.
const std::vector<MemberSample> members = {
    {.usernum = 1, .forum = 1},  {.usernum = 2, .forum = 1},  {.usernum = 5, .forum = 1},
    {.usernum = 1, .forum = 2},  {.usernum = 2, .forum = 3},  {.usernum = 3, .forum = 2},
    {.usernum = 4, .forum = 4},  {.usernum = 5, .forum = 2},  {.usernum = 5, .forum = 3},
    {.usernum = 5, .forum = 4},  {.usernum = 5, .forum = 5},  {.usernum = 6, .forum = 5},
    {.usernum = 7, .forum = 1},  {.usernum = 8, .forum = 2},  {.usernum = 9, .forum = 3},
    {.usernum = 10, .forum = 1}, {.usernum = 11, .forum = 4}, {.usernum = 13, .forum = 5},
    {.usernum = 256, .forum = 1}, {.usernum = 8, .forum = 4, .deleted = true},
};
const std::set<std::pair<int32_t, uint16_t>> kept_members = {{1, 1}, {1, 2}, {8, 2}, {9, 3}, {13, 5}, {256, 1}};

const std::string pack_lines =
    white + "ANN FIRST          \n" + red + "\xFF GONE           " + white + "\n" + red + "CAROL BADFIRST       " +
    white + "\n" + red + "DAVE BADLAST        " + white + "\n" + red + "ERIN LOCKED                     " + green +
    "- Locked Out" + white + "\n" + removed_line(shown("GINA", "OLD"), days_ago(121)) + white +
    shown("HANK", "LIMIT") + "\n" + white + shown("IVY", "SENIOR") + "\n" +
    removed_line(shown("JACK", "LOCKEDOLD"), days_ago(200)) + removed_line(shown("KIM", "CENTURY"), "12/31/99") +
    removed_line(shown("LEO", "NOMEMBER"), days_ago(400)) + white + shown("MAY", "LAST") + "\n" + summary(9, 4);

std::string record_text(const std::vector<uint8_t>& record) { return std::string(record.begin(), record.end()); }

// What the member file holds after a run, read through the record manager
// and the ISAM layer in this process.
struct MemberFileState {
  std::set<std::pair<int32_t, uint16_t>> active;  // usernum, forum of the active records
  std::set<RecordPosition> active_positions;
  std::set<RecordPosition> usernum_entries, forum_entries;  // the positions the indexes lead to
  int32_t usernum_keys = 0, forum_keys = 0;
  int16_t check = -1;  // CHECK_INDEX of the index file
};

MemberFileState MEMBER_STATE(const Board& board) {
  MemberFileState state;
  if (START_ENGINE(15, 64, 8) != 0) return state;
  char saved[config_path_size];
  std::strcpy(saved, member_path);
  std::strcpy(member_path, board.file("MEMBER").c_str());
  if (ISAM_OPEN(&member_def) == 0) {
    const int16_t d = member_def.assigned_number;
    const FileHeader& h = file_table[d].header;
    uint8_t record[26];
    for (RecordPosition p = 130; p + 25 <= static_cast<RecordPosition>(h.logical_end); p += 26) {
      if (READ_FIXED_RECORD(d, p, record) != 0) break;
      if (record[0] == 0xFF) continue;
      state.active.emplace(static_cast<int32_t>(platform::get_le32(record + 1)), platform::get_le16(record + 5));
      state.active_positions.insert(p);
    }
    IndexCheck check;
    state.check = CHECK_INDEX(static_cast<int16_t>(d + 1), &check);
    uint8_t key[64];
    for (RecordPosition p = FIRST_KEY(static_cast<int16_t>(d + 1 + usernum_idx_k), key); p != 0;
         p = NEXT_KEY(static_cast<int16_t>(d + 1 + usernum_idx_k), key)) {
      state.usernum_entries.insert(p);
      ++state.usernum_keys;
    }
    for (RecordPosition p = FIRST_KEY(static_cast<int16_t>(d + 1 + forum_idx_k), key); p != 0;
         p = NEXT_KEY(static_cast<int16_t>(d + 1 + forum_idx_k), key)) {
      state.forum_entries.insert(p);
      ++state.forum_keys;
    }
    ISAM_CLOSE(&member_def);
  }
  std::strcpy(member_path, saved);
  STOP_ENGINE();
  return state;
}

// After the rebuild tool that the pack hands over to (the real one, run
// here in place of the stand-in): the member file holds exactly these
// memberships, each entered once in both indexes, and its indexes are sound.
void expect_members(const Board& board, const std::set<std::pair<int32_t, uint16_t>>& expected) {
  const RunResult tool = e2e::RUN_PROGRAM(DIVADAVA_PROGRAM, board.path(), {"N", "2", "X 0"},
                                     board.ENVIRONMENT({{"TZ", "UTC0"}, {"KIV_PACKED", "USERS.DAT"}}), "");
  EXPECT_EQ(tool.exit_code, 0) << tool.screen << tool.errors;
  MemberFileState state = MEMBER_STATE(board);
  EXPECT_EQ(state.check, 0);
  EXPECT_EQ(state.active, expected);
  EXPECT_EQ(state.usernum_entries, state.active_positions);
  EXPECT_EQ(state.forum_entries, state.active_positions);
  EXPECT_EQ(state.usernum_keys, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(state.forum_keys, static_cast<int32_t>(expected.size()));
}

class UserPack : public ::testing::Test {
 protected:
  void SetUp() override {
    board.WRITE_CONFIG();
    MAKE(users, members);
  }
  void MAKE(const std::vector<UserSample>& user_list, const std::vector<MemberSample>& member_list) {
    for (const char* name : {"USERS.DAT", "USERS.IDX", "MEMBER.DAT", "MEMBER.IDX"})
      std::filesystem::remove(board.file(name));
    ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), user_list), "");
    ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), member_list), "");
    original = read_file(board.file("USERS.DAT"));
  }
  std::string log() const { return MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))); }
  static std::string log_entry(const std::string& message, int error) {
    return "\r\nAn Error Occured Packing USERS.DAT, On MM/DD/YY At HH:MM:SS\r\n\r\n  " + message + "\r\n" +
           (error ? "  Error = " + std::to_string(error) + "\r\n" : "");
  }
  // The packed file: the kept users in their old order in a fresh file.
  static void expect_packed(const std::string& bytes, const std::vector<UserSample>& user_list,
                            const std::vector<size_t>& kept, int update_flag) {
    FileHeader header = header_of(bytes);
    EXPECT_EQ(header.signature, 97);
    EXPECT_EQ(header.file_kind, kind_fixed);
    EXPECT_EQ(header.record_length, user_record_length);
    EXPECT_EQ(header.extension_size, user_extension_size);
    EXPECT_EQ(header.open_mode, 2);
    EXPECT_EQ(header.update_flag, update_flag);
    EXPECT_EQ(header.active_count, static_cast<int32_t>(kept.size()));
    EXPECT_EQ(header.free_chain, 0u);
    EXPECT_EQ(header.logical_end, static_cast<int32_t>(414 + 414 * kept.size() - 1));
    ASSERT_GE(bytes.size(), 414 + 414 * kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
      EXPECT_EQ(bytes.substr(414 + 414 * i, 414), record_text(USER_RECORD_BYTES(user_list[kept[i]])))
          << "record " << i;
  }

  Board board;
  std::string original;
};

// The same pack with the options on the command line and from the prompts.
TEST_F(UserPack, DropsEachKindOfUserWithTheirMembershipsAndHandsOverToTheRebuild) {
  const std::string prompts = "\nKeep Locked Out Users? (Y/N) : \nPurge Users Not Called In (365) Days : \n"
                              "Keep Who's Security Greater Than or Equal To (90) : \033[2J";
  struct {
    std::vector<std::string> args;
    std::string input;
    std::string screen_before;  // colours left out
  } cases[] = {
      {{"USERS.DAT", "U", "N", "120", "90"}, "", ""},
      {{"USERS.DAT", "U"}, "n\n120\n\n", prompts},  // the keep level by default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    MAKE(users, members);
    std::filesystem::remove(board.file("USERS.BAK"));
    board.ADD_REBUILD_TOOL();
    RunResult run = board.RUN(c.args, c.input, utc);

    EXPECT_EQ(run.exit_code, 42);
    EXPECT_EQ(board.TOOL_ARGUMENTS(), "N\n2\nX 0\n");
    std::string rest;
    ASSERT_TRUE(AFTER_BANNER(run.screen, &rest)) << run.screen;
    EXPECT_EQ(WITHOUT_COLOURS(rest), c.screen_before + "\033[?25l" + WITHOUT_COLOURS(pack_lines) +
                                         "\033[?25h\r\nEnd of File Compaction\r\n");
    EXPECT_NE(rest.find(pack_lines + "\033[?25h"), std::string::npos) << rest;

    expect_packed(read_file(board.file("USERS.DAT")), users, {std::begin(kept_users), std::end(kept_users)}, 99);
    EXPECT_EQ(read_file(board.file("USERS.BAK")), with_open_mode_2(original));
    EXPECT_EQ(board.FILES(),
              (std::vector<std::string>{"MEMBER.DAT", "MEMBER.IDX", "USERS.BAK", "USERS.DAT", "VOZOVA.CNF"}));
    expect_members(board, kept_members);
  }
}

// A user file of more users than one read of the walk takes, with users
// who go all through it: the users that stay keep their old order, every
// user has the line of one by one, and the memberships of those who go are
// removed.
TEST_F(UserPack, UsersAcrossManyReadsKeepTheirOrderAndTheirLines) {
  std::vector<UserSample> many;
  std::vector<size_t> kept;
  std::set<uint32_t> gone;
  std::string lines;
  for (size_t i = 0; i < 520; ++i) {
    UserSample user{.first = std::to_string(i).append("U"), .last = "KEPT", .level = 10,
                    .sequence = static_cast<uint32_t>(i + 1), .last_call = days_ago(1)};
    const std::string name = shown(user.first, i % 6 == 0 || i % 6 == 3 ? "KEPT" : "GOES");
    switch (i % 6) {
      case 1:
        user.last = "GOES", user.level = 0;
        lines += removed_line(name, "Locked Out");
        break;
      case 2:
        user.last = "GOES", user.last_call = days_ago(200);
        lines += removed_line(name, user.last_call);
        break;
      case 4:
        user.last = "GOES", user.purge_mark = 1;  // no line
        break;
      case 5:
        user.last = "GOES", user.patches = {{31, 'Y'}};  // damaged
        lines += red + name + white + "\n";
        break;
      default:
        lines += white + name + "\n";
        kept.push_back(i);
    }
    if (user.last == "GOES") gone.insert(user.sequence);
    many.push_back(user);
  }
  std::set<std::pair<int32_t, uint16_t>> members_left;
  for (const MemberSample& m : members) {
    if (!m.deleted && !gone.count(static_cast<uint32_t>(m.usernum))) members_left.emplace(m.usernum, m.forum);
  }
  MAKE(many, members);
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"USERS.DAT", "U", "N", "120", "90"}, "", utc);
  EXPECT_EQ(run.exit_code, 42);

  std::string rest;
  ASSERT_TRUE(AFTER_BANNER(run.screen, &rest)) << run.screen;
  const std::string expected =
      lines + summary(static_cast<int>(gone.size()), static_cast<int>(kept.size())) + "\033[?25h";
  EXPECT_NE(rest.find(expected), std::string::npos) << WITHOUT_COLOURS(rest);
  expect_packed(read_file(board.file("USERS.DAT")), many, kept, 99);
  expect_members(board, members_left);
}

// The flag tells the rebuild whether anything changed; a removed user
// without memberships leaves the member file byte for byte as it was.
TEST_F(UserPack, UpdateFlagAndMemberFileWhenLittleOrNothingGoes) {
  const UserSample ann = users[0], hank = users[7], leo = users[11];
  struct {
    const char* what;
    std::vector<UserSample> users;
    std::vector<size_t> kept;
    std::string lines;
    int update_flag;
  } cases[] = {
      {"no records", {}, {}, summary(0, 0), 0},
      {"nothing removed", {ann, hank}, {0, 1}, white + shown("ANN", "FIRST") + "\n" + white +
                                                   shown("HANK", "LIMIT") + "\n" + summary(0, 2), 0},
      {"one without memberships", {ann, leo}, {0},
       white + shown("ANN", "FIRST") + "\n" + removed_line(shown("LEO", "NOMEMBER"), days_ago(400)) + summary(1, 1),
       99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MAKE(c.users, members);
    const std::string member_data = read_file(board.file("MEMBER.DAT"));
    const std::string member_index = read_file(board.file("MEMBER.IDX"));
    board.ADD_REBUILD_TOOL();
    RunResult run = board.RUN({"USERS.DAT", "U", "N", "120", "90"}, "", utc);
    EXPECT_EQ(run.exit_code, 42);
    EXPECT_NE(run.screen.find(c.lines + "\033[?25h"), std::string::npos) << run.screen;
    expect_packed(read_file(board.file("USERS.DAT")), c.users, c.kept, c.update_flag);
    EXPECT_TRUE(read_file(board.file("MEMBER.DAT")) == member_data);
    EXPECT_TRUE(read_file(board.file("MEMBER.IDX")) == member_index);
  }
}

// The memberships of the users who go are deleted in the member file's own
// order, a block of slots at a time, whatever the order of the user file
// and the size of the number: the chain of deleted member records lists
// them the other way round.
TEST_F(UserPack, MembershipsGoInTheOrderOfTheMemberFile) {
  const uint32_t sequences[] = {1, 70000, 0x00100003, 513, 0x01000000, 256, 0x000FFFFF, 2, 0x00200001};
  std::vector<UserSample> gone;
  std::vector<MemberSample> memberships;
  for (uint32_t sequence : sequences) {
    gone.push_back({.first = "OLD", .last = "USER" + std::to_string(sequence), .sequence = sequence,
                    .last_call = days_ago(400)});
    memberships.push_back({.usernum = static_cast<int32_t>(sequence), .forum = 1});
  }
  gone.push_back({.first = "NEW", .last = "USER", .sequence = 3, .last_call = days_ago(0)});
  memberships.push_back({.usernum = 3, .forum = 1});
  MAKE(gone, memberships);
  const std::string before = read_file(board.file("MEMBER.DAT"));
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"USERS.DAT", "U", "N", "120", "90"}, "", utc);
  ASSERT_EQ(run.exit_code, 42) << run.screen;

  std::vector<std::string> expected;  // the stored bytes of each number, in the file's order
  for (uint32_t sequence : sequences) {
    uint8_t bytes[4];
    platform::put_le32(bytes, sequence);
    expected.emplace_back(reinterpret_cast<const char*>(bytes), 4);
  }
  const std::string after = read_file(board.file("MEMBER.DAT"));
  std::vector<std::string> deleted;  // from the last deleted back to the first
  for (uint32_t p = platform::get_le32(reinterpret_cast<const uint8_t*>(after.data()) + 24);
       p != 0 && deleted.size() <= expected.size(); p = platform::get_le32(reinterpret_cast<const uint8_t*>(after.data()) + p + 1)) {
    ASSERT_LT(p + 26, after.size());
    ASSERT_EQ(static_cast<uint8_t>(after[p]), 0xFF);
    deleted.push_back(before.substr(p + 1, 4));
  }
  std::reverse(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, expected);
  expect_members(board, {{3, 1}});
}

TEST_F(UserPack, KeepsLockedOutUsersWhenAsked) {
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"USERS.DAT", "U", "Y", "120", "90"}, "", utc);
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_NE(run.screen.find(white + shown("ERIN", "LOCKED") + "\n" + removed_line(shown("GINA", "OLD"), days_ago(121))),
            std::string::npos);
  EXPECT_NE(run.screen.find(removed_line(shown("JACK", "LOCKEDOLD"), days_ago(200))), std::string::npos);
  EXPECT_NE(run.screen.find(summary(8, 5)), std::string::npos);
  expect_packed(read_file(board.file("USERS.DAT")), users, {0, 4, 7, 8, 12}, 99);
  std::set<std::pair<int32_t, uint16_t>> expected = kept_members;
  for (uint16_t forum = 1; forum <= 5; ++forum) expected.emplace(5, forum);
  expect_members(board, expected);
}

// The memberships go whatever state the member file's index is in: missing,
// marked for rebuilding, or leading to a record deleted behind its back; the
// rebuild that the pack hands over to makes the index anew. A board without
// a member file needs no clean-up.
TEST_F(UserPack, MembershipsGoWhateverTheMemberIndex) {
  struct {
    const char* what;
    std::vector<std::string> removed;
    bool marked = false;
    bool stale_index = false;  // ERIN's (user 5) first membership deleted under its index
  } cases[] = {
      {"no member file", {"MEMBER.DAT", "MEMBER.IDX"}},
      {"no member index", {"MEMBER.IDX"}},
      {"marked for rebuilding", {}, true},
      {"index leads to a deleted record", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MAKE(users, members);
    std::filesystem::remove(board.file("ZUVEDEZ.ERR"));
    for (const std::string& name : c.removed) std::filesystem::remove(board.file(name));
    if (c.marked || c.stale_index) {
      std::string bytes = read_file(board.file("MEMBER.DAT"));
      if (c.marked) platform::put_le16(reinterpret_cast<uint8_t*>(bytes.data()) + 16, 99);
      if (c.stale_index) bytes[130 + 26 * 2] = static_cast<char>(0xFF);
      write_file(board.file("MEMBER.DAT"), bytes);
    }
    board.ADD_REBUILD_TOOL();
    RunResult run = board.RUN({"USERS.DAT", "U", "N", "120", "90"}, "", utc);
    EXPECT_EQ(run.exit_code, 42) << run.screen;
    EXPECT_NE(run.screen.find("\033[?25l\033[0m" + pack_lines + "\033[?25h"), std::string::npos) << run.screen;
    EXPECT_EQ(log(), "");
    expect_packed(read_file(board.file("USERS.DAT")), users, {std::begin(kept_users), std::end(kept_users)}, 99);
    EXPECT_FALSE(file_exists(board.file("USERS.JNL")));
    if (c.removed.size() == 2) {
      EXPECT_FALSE(file_exists(board.file("MEMBER.DAT")));
      continue;
    }
    // Marked until the rebuild tool has rebuilt both member indexes.
    EXPECT_EQ(header_of(read_file(board.file("MEMBER.DAT"))).update_flag, 99);
    std::set<std::pair<int32_t, uint16_t>> expected = kept_members;
    expect_members(board, expected);
  }
}

// A member file that another program holds cannot lose its records now:
// the journal and the mark stay, the run says so on the screen and in the
// log and ends with 16 naming the command that finishes it; that command,
// once the file is free, leaves the memberships of a clean run.
TEST_F(UserPack, CleanUpOfAHeldMemberFileIsLeftPendingForTheRebuildTool) {
  const platform::Handle holder = platform::fs().open(board.file("MEMBER.DAT").c_str(), platform::access_read_write);
  ASSERT_GE(holder, 0);
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"USERS.DAT", "U", "N", "120", "90"}, "", utc);
  platform::fs().close(holder);
  EXPECT_EQ(run.exit_code, 16) << run.screen;
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
  const std::string said = "Clean-Up Left Pending In USERS.JNL: ";
  EXPECT_NE(run.screen.find(said), std::string::npos) << run.screen;
  EXPECT_NE(log().find(said), std::string::npos) << log();
  EXPECT_NE(log().find("Run DIVADAVA N 2 \"X 0\" To Finish It"), std::string::npos) << log();
  EXPECT_TRUE(file_exists(board.file("USERS.JNL")));
  EXPECT_EQ(header_of(read_file(board.file("MEMBER.DAT"))).update_flag, 99);
  expect_members(board, kept_members);
  EXPECT_FALSE(file_exists(board.file("USERS.JNL")));
}

// A failing read inside the file ends the run before the swap: a shorter
// file must not replace the old one. The memberships of the users removed
// before the failure stay too: the member file changes only once the new
// file is whole, so that the users who stay keep theirs.
TEST_F(UserPack, ReadErrorInsideTheFileEndsWithTwelveBeforeTheSwap) {
  board.ADD_REBUILD_TOOL();
  std::filesystem::resize_file(board.file("USERS.DAT"), 414 + 414 * 4 + 100);  // cuts ERIN's record
  original = read_file(board.file("USERS.DAT"));
  const std::string user_index = read_file(board.file("USERS.IDX"));
  const std::string member_data = read_file(board.file("MEMBER.DAT"));
  const std::string member_index = read_file(board.file("MEMBER.IDX"));
  RunResult run = board.RUN({"USERS.DAT", "U", "N", "120", "90"}, "", utc);
  EXPECT_EQ(run.exit_code, 12);
  EXPECT_EQ(log(), log_entry("COMDAT : Could not Read Existing Record", err_read_failed));
  EXPECT_EQ(read_file(board.file("USERS.DAT")), with_open_mode_2(original));
  EXPECT_EQ(read_file(board.file("USERS.IDX")), user_index);
  EXPECT_FALSE(file_exists(board.file("USERS.BAK")));
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
  EXPECT_TRUE(read_file(board.file("MEMBER.DAT")) == member_data);
  EXPECT_TRUE(read_file(board.file("MEMBER.IDX")) == member_index);
}

// A temporary file that cannot be made ends the run before any user is
// judged: the user and member files stay as they were.
TEST_F(UserPack, TemporaryFileThatCannotBeMadeEndsWithTwelve) {
  board.ADD_REBUILD_TOOL();
  std::filesystem::create_directory(board.file("USERS.TMP"));
  write_file(board.file("USERS.TMP/KEEP"), "x");
  const std::string member_data = read_file(board.file("MEMBER.DAT"));
  RunResult run = board.RUN({"USERS.DAT", "U", "N", "120", "90"}, "", utc);
  EXPECT_EQ(run.exit_code, 12);
  EXPECT_EQ(log(), log_entry("COMDAT : Could not create Temporary Data File USERS.TMP", err_create_failed));
  EXPECT_EQ(read_file(board.file("USERS.DAT")), with_open_mode_2(original));
  EXPECT_TRUE(read_file(board.file("MEMBER.DAT")) == member_data);
  EXPECT_EQ(WITHOUT_COLOURS(run.screen).find("Records Were Removed"), std::string::npos);
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
}

// A copy of a board (cp -r A B) keeps A's configuration, whose paths name
// A's files. Packed in B, the user file would be B's, the member clean-up
// A's: memberships of users still in A's user file would go. The user and
// member packs take only the configuration's own file, known as a file and
// not by its name, and refuse any other with 11 before anything in either
// board changes, saying how to pack a copy.
TEST_F(UserPack, CopyOfTheBoardIsRefusedAndTheOriginalKeepsItsMemberships) {
  test_support::TempDir copy;
  for (const std::string& name : board.FILES())
    std::filesystem::copy_file(board.file(name), copy.file(name));
  board.ADD_REBUILD_TOOL();
  auto snapshot = [](const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.path().filename() != "ZUVEDEZ.ERR" && entry.path().filename() != e2e::run_history) files[entry.path().string()] = read_file(entry.path().string());
    return files;
  };
  const auto original_before = snapshot(board.path()), copy_before = snapshot(copy.path());
  struct {
    std::vector<std::string> args;
    std::string what, configured;
  } cases[] = {
      {{"USERS.DAT", "U", "N", "120", "90"}, "user", board.file("USERS.DAT")},
      {{"MEMBER.DAT", "R"}, "member", board.file("MEMBER.DAT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The configuration of the current directory, the copy's: KIVCNF unset.
    const RunResult run = e2e::RUN_PROGRAM(ZUVEDEZ_PROGRAM, copy.path(), c.args, board.ENVIRONMENT({{"KIVCNF", ""}}), "");
    EXPECT_EQ(run.exit_code, 11);
    EXPECT_NE(run.errors.find(c.args[0] + " is not the " + c.what + " file of the board's configuration, " +
                              c.configured + ": nothing was changed"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("KIVCNF"), std::string::npos) << run.errors;
    EXPECT_TRUE(snapshot(board.path()) == original_before);
    EXPECT_TRUE(snapshot(copy.path()) == copy_before);
    EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
  }
}

// The configuration's own user file under any name that reaches it is
// packed: another case, a relative path, the DOS join of its directory.
TEST(UserPackNames, TheConfiguredUserFileIsPackedUnderAnyNameThatReachesIt) {
  for (const std::string name : {"./users.dat", "\\USERS.DAT", "/Users.Dat"}) {
    SCOPED_TRACE(name);
    Board board;
    board.WRITE_CONFIG();
    ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
    ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), members), "");
    const std::string original = read_file(board.file("USERS.DAT"));
    board.ADD_REBUILD_TOOL();
    const std::string named = name[0] == '.' ? name : board.path() + name;
    RunResult run = board.RUN({named, "U", "N", "120", "90"}, "", utc);
    EXPECT_EQ(run.exit_code, 42) << run.errors;
    EXPECT_EQ(board.TOOL_ARGUMENTS(), "N\n2\nX 0\n");
    // The backup is named after the data file's entry, not the name as given.
    std::string backup;
    for (const std::string& file : board.FILES())
      if (strcasecmp(file.c_str(), "USERS.BAK") == 0) backup = file;
    EXPECT_EQ(backup, "USERS.BAK");
    EXPECT_TRUE(read_file(board.file(backup)) == with_open_mode_2(original)) << backup;
    EXPECT_FALSE(file_exists(board.file("USERS.IDX")));
  }
}

// A fixed-length file of another record length than the mode's records is
// the wrong file for the mode: the run ends with 11 right after the open,
// before any file is created, renamed or deleted. Packed as a user file,
// the member file would lose every record, and the user pack's clean-up
// would delete records inside it; packed as a member file, the user file
// would lose every user. Each file here is the one that the configuration
// names for the mode, so that only its records can tell.
TEST_F(UserPack, FileOfAnotherRecordLengthIsRefusedBeforeAnyFileChanges) {
  auto file_of_length = [&](uint16_t length) {
    std::string record = record_text(USER_RECORD_BYTES(users[0]));
    record.resize(length, '\0');
    const std::string path = board.file("OTHER.DAT");
    std::filesystem::remove(path);
    EXPECT_EQ(START_ENGINE(15, 64, 8), 0);
    EXPECT_EQ(CREATE_DATA_FILE(0, path.c_str(), length, 4096, mode_permanent), 0);
    RecordPosition p = NEW_FIXED_RECORD(0);
    EXPECT_EQ(WRITE_FIXED_RECORD(0, p, record.data()), 0);
    CLOSE_FILE(0);
    STOP_ENGINE();
    std::string bytes = read_file(path);
    std::filesystem::remove(path);
    return bytes;
  };
  struct {
    const char* what;
    std::string file;       // the file packed, beside the board's own files
    std::string user_file;  // the configuration's user file
    std::vector<std::string> args;
  } cases[] = {
      {"member records as users", "MEMBER.DAT", "MEMBER", {"MEMBER.DAT", "U", "Y", "120", "90", "D"}},
      {"user records as members", "MEMBER.DAT", "USERS", {"MEMBER.DAT", "R"}},
      {"longer records as users", "OTHER.DAT", "OTHER", {"OTHER.DAT", "U", "Y", "120", "90"}},
      {"shorter records as users", "OTHER.DAT", "OTHER", {"OTHER.DAT", "U", "Y", "120", "90"}},
  };
  const std::string other_files[] = {file_of_length(500), file_of_length(40)};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    MAKE(users, members);
    board.config.user_file = c.user_file;
    board.WRITE_CONFIG();
    std::filesystem::remove(board.file("OTHER.DAT"));
    std::filesystem::remove(board.file("ZUVEDEZ.ERR"));
    if (c.file == "OTHER.DAT") write_file(board.file("OTHER.DAT"), other_files[i - 2]);
    if (c.args[1] == "R") write_file(board.file("MEMBER.DAT"), read_file(board.file("USERS.DAT")));
    const std::string base = c.file.substr(0, c.file.size() - 4);
    write_file(board.file(base + ".BAK"), "only backup");
    std::map<std::string, std::string> before;
    for (const std::string& name : board.FILES()) before[name] = read_file(board.file(name));
    board.ADD_REBUILD_TOOL();

    RunResult run = board.RUN(c.args, "", utc);
    EXPECT_EQ(run.exit_code, 11);
    EXPECT_EQ(MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))),
              "\r\nAn Error Occured Packing " + c.file +
                  ", On MM/DD/YY At HH:MM:SS\r\n\r\n  File is Not a VOZOVA file that is recognizable\r\n");
    std::vector<std::string> names = board.FILES();
    names.erase(std::find(names.begin(), names.end(), "ZUVEDEZ.ERR"));
    std::vector<std::string> names_before;
    for (const auto& [name, bytes] : before) names_before.push_back(name);
    EXPECT_EQ(names, names_before);
    for (const auto& [name, bytes] : before) {
      const std::string now = read_file(board.file(name));
      EXPECT_TRUE(now == (name == c.file ? with_open_mode_2(bytes) : bytes)) << name << " changed";
    }
    EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
  }
  board.config.user_file = "USERS";
  board.WRITE_CONFIG();
}

}  // namespace

namespace {

// The counts of the screen go past 65535 records without wrapping, and the
// purge mark spares only the file's first record, not the 65537th.
TEST_F(UserPack, CountsPastSixtyFiveThousandRecords) {
  board.ADD_REBUILD_TOOL();
  std::filesystem::remove(board.file("USERS.DAT"));
  UserSample user = {.first = "SAM", .last = "MANY", .level = 95};
  const std::string kept = record_text(USER_RECORD_BYTES(user));
  user.purge_mark = 1;
  const std::string marked = record_text(USER_RECORD_BYTES(user));
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  ASSERT_EQ(CREATE_DATA_FILE(0, board.file("USERS.DAT").c_str(), 414, 4096, mode_permanent), 0);
  for (uint32_t i = 0; i < 65540; ++i) {
    RecordPosition p = NEW_FIXED_RECORD(0);
    ASSERT_EQ(WRITE_FIXED_RECORD(0, p, (i == 0 || i == 65536 ? marked : kept).data()), 0) << i;
  }
  CLOSE_FILE(0);
  STOP_ENGINE();
  RunResult run = board.RUN({"USERS.DAT", "U", "Y", "120", "90"}, "", utc);
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_NE(run.screen.find(summary(1, 65539)), std::string::npos);
  const std::string packed = read_file(board.file("USERS.DAT"));
  EXPECT_EQ(header_of(packed).active_count, 65539);
  EXPECT_TRUE(packed.substr(414, 414) == marked);
}

}  // namespace
