// The index rebuild tool DIVADAVA: the rebuild of the user and member index
// files from their data files as a pack leaves them, when it rebuilds and
// when it leaves a file alone, its failures, and the whole road from a
// pack through the hand-over to a board whose files open again.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/configuration.h"
#include "indexes/index_check.h"
#include "isam/isam_definitions.h"
#include "isam/isam_open.h"
#include "isam/key_build.h"
#include "isam/keyed_records.h"
#include "platform/file_system.h"
#include "records/engine.h"
#include "tests/e2e/program_run.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_file_system.h"
#include "tools/rebuild.h"
#include "tools/user_board.h"

namespace {

using e2e::Board;
using e2e::header_of;
using e2e::RunResult;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

// Enough records for trees of more than one level in 512-byte nodes; some
// deleted, some without a key in a null-suppressed index.
std::vector<UserSample> sample_users() {
  std::vector<UserSample> users;
  for (int i = 0; i < 60; ++i) {
    UserSample user{.first = "FIRST" + std::to_string(i), .last = "LAST" + std::to_string(i)};
    user.handle = i % 5 == 0 ? "" : "handle" + std::to_string(i);  // upper-cased in its index
    user.level = static_cast<int16_t>((i % 7) * 10 - 10);
    user.sequence = static_cast<uint32_t>(1000 + i);
    user.deleted = i % 6 == 3;
    users.push_back(user);
  }
  // All blanks in the name segments: no name key.
  users.push_back({.first = "", .last = "", .handle = "NONAME", .sequence = 5000, .patches = {{15, ' '}, {31, ' '}}});
  return users;
}

std::vector<MemberSample> sample_members() {
  std::vector<MemberSample> members;
  for (int i = 0; i < 200; ++i)
    members.push_back({.usernum = 1 + i / 3, .forum = static_cast<uint16_t>(1 + i % 3), .deleted = i % 7 == 2});
  members.push_back({.usernum = 0, .forum = 0});  // in no index
  return members;
}

std::vector<std::vector<uint8_t>> records_of(const std::vector<UserSample>& users) {
  std::vector<std::vector<uint8_t>> records;
  for (const UserSample& user : users) records.push_back(USER_RECORD_BYTES(user));
  return records;
}
std::vector<std::vector<uint8_t>> records_of(const std::vector<MemberSample>& members) {
  std::vector<std::vector<uint8_t>> records;
  for (const MemberSample& member : members) records.push_back(MEMBER_RECORD_BYTES(member));
  return records;
}
template <typename Sample>
std::vector<bool> deleted_of(const std::vector<Sample>& samples) {
  std::vector<bool> deleted;
  for (const Sample& sample : samples) deleted.push_back(sample.deleted);
  return deleted;
}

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

std::string with_flag(std::string bytes, uint8_t flag) {
  bytes[update_flag_offset] = static_cast<char>(flag);
  return bytes;
}

void mark(const std::string& path) { write_file(path, with_flag(read_file(path), rebuild_mark)); }

// What a definition's files show when opened in this process.
struct IndexedState {
  int16_t open = -1;           // ISAM_OPEN's result
  std::vector<int16_t> check;  // CHECK_INDEX of each index
  std::vector<int32_t> keys;   // keys in each index
  int32_t expected_keys_total = 0;
  std::vector<std::string> faults;  // records not found as they should be, or found when deleted
};

// Opens the definition on base (written in order from records, so that
// record i sits in slot i) and looks up every record by each of its keys.
IndexedState INDEXED_STATE(IsamFileDef& def, char* path, const std::string& base,
                           const std::vector<std::vector<uint8_t>>& records, const std::vector<bool>& deleted) {
  IndexedState state;
  const bool started_here = file_table == nullptr;
  if (started_here && START_ENGINE(15, 64, 8) != 0) return state;
  char saved[config_path_size];
  std::strcpy(saved, path);
  std::strcpy(path, base.c_str());
  state.open = ISAM_OPEN(&def);
  if (state.open == 0) {
    const int16_t d = def.assigned_number;
    const uint32_t r = def.data_record_length;
    const uint32_t first = r * ((r + 127) / r);
    std::vector<uint8_t> found(r);
    for (int16_t k = 0; k < def.index_count; ++k) {
      const auto n = static_cast<int16_t>(d + 1 + k);
      IndexCheck check{};
      state.check.push_back(CHECK_INDEX(n, &check));
      state.keys.push_back(check.keys);
      for (size_t i = 0; i < records.size(); ++i) {
        uint8_t key[64];
        const RecordPosition p = first + static_cast<RecordPosition>(i) * r;
        if (BUILD_KEY(n, records[i].data(), key, p) == 0) continue;
        const int16_t rc = FIND_RECORD(n, key, found.data());
        if (deleted[i]) {
          if (rc != err_no_more_records) state.faults.push_back("deleted record " + std::to_string(i) + " found");
        } else {
          ++state.expected_keys_total;
          if (rc != 0 || found != records[i])
            state.faults.push_back("record " + std::to_string(i) + " in " + def.indexes[k].symbolic_name +
                                   ": " + std::to_string(rc));
        }
      }
    }
    ISAM_CLOSE(&def);
  }
  std::strcpy(path, saved);
  if (started_here) STOP_ENGINE();
  return state;
}

// Every active record found by each of its keys, no deleted one, and sound
// indexes holding exactly those keys.
void expect_indexed(IsamFileDef& def, char* path, const std::string& base,
                    const std::vector<std::vector<uint8_t>>& records, const std::vector<bool>& deleted) {
  IndexedState state = INDEXED_STATE(def, path, base, records, deleted);
  ASSERT_EQ(state.open, 0) << base;
  int32_t total = 0;
  for (size_t k = 0; k < state.check.size(); ++k) {
    EXPECT_EQ(state.check[k], 0) << def.indexes[k].symbolic_name;
    total += state.keys[k];
  }
  EXPECT_EQ(total, state.expected_keys_total);
  EXPECT_EQ(state.faults, std::vector<std::string>{});
}

RunResult RUN_DIVADAVA(const Board& board, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& environment) {
  return e2e::RUN_PROGRAM(DIVADAVA_PROGRAM, board.path(), args, environment, "");
}

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    board.WRITE_CONFIG();
    ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
    ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), members), "");
    user_data = read_file(board.file("USERS.DAT"));
    member_data = read_file(board.file("MEMBER.DAT"));
  }
  // The data files as a pack that removed records leaves them.
  void AS_PACKED() {
    for (const char* name : {"USERS", "MEMBER"}) {
      std::filesystem::remove(board.file(std::string(name) + ".IDX"));
      mark(board.file(std::string(name) + ".DAT"));
    }
  }
  RunResult RUN(const std::vector<std::string>& args) const {
    return RUN_DIVADAVA(board, args, {{"KIVCNF", board.path()}});
  }
  std::string rebuilt_line(const std::string& name, int records) const {
    return "Rebuilt " + board.path() + "\\" + name + ".IDX: " + std::to_string(records) + " records\n";
  }
  void expect_users_indexed() {
    expect_indexed(user_def, user_path, board.file("USERS"), records_of(users), deleted_of(users));
  }
  void expect_members_indexed() {
    expect_indexed(member_def, member_path, board.file("MEMBER"), records_of(members), deleted_of(members));
  }

  Board board;
  const std::vector<UserSample> users = sample_users();
  const std::vector<MemberSample> members = sample_members();
  std::string user_data, member_data;  // as made, unmarked
};

const int active_users = 51, active_members = 172;

TEST_F(Rebuild, MarkedFilesWithoutIndexFilesAreRebuiltFromTheirRecords) {
  AS_PACKED();
  RunResult run = RUN({"N", "2", "X 0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.screen, rebuilt_line("USERS", active_users) + rebuilt_line("MEMBER", active_members));

  // The mark is the only byte that changed: the records are as they were.
  EXPECT_EQ(read_file(board.file("USERS.DAT")), user_data);
  EXPECT_EQ(read_file(board.file("MEMBER.DAT")), member_data);
  expect_users_indexed();
  expect_members_indexed();
}

TEST_F(Rebuild, NullSuppressedKeysAndDeletedRecordsAreLeftOut) {
  AS_PACKED();
  ASSERT_EQ(RUN({"N", "2", "X 0"}).exit_code, 0);
  IndexedState state = INDEXED_STATE(user_def, user_path, board.file("USERS"), records_of(users), deleted_of(users));
  ASSERT_EQ(state.open, 0);
  // 51 active users: every one has a level and a sequence key; the one
  // without a name has no name key; every fifth (i % 5 == 0, active) has no handle.
  int blank_handles = 0;
  for (size_t i = 0; i < users.size(); ++i) blank_handles += !users[i].deleted && users[i].handle.empty();
  EXPECT_EQ(blank_handles, 10);
  EXPECT_EQ(state.keys, (std::vector<int32_t>{active_users - 1, active_users, active_users - blank_handles,
                                              active_users}));
}

// The user file in each state that a run may find; the member file is left
// as made, with its index, and is not touched.
TEST_F(Rebuild, RebuildsExactlyWhenTheIndexFileIsMissingOrTheDataFileMarked) {
  struct Case {
    const char* name;
    bool marked;
    const char* index;  // nullptr: no index file
    bool rebuilt;
  };
  const Case cases[] = {
      {"marked, no index file", true, nullptr, true},
      {"unmarked, no index file", false, nullptr, true},
      {"marked, an old index file", true, "an old index", true},
      {"unmarked, with index file", false, "the index as it stands", false},
  };
  const std::string member_index = read_file(board.file("MEMBER.IDX"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(board.file("USERS.DAT"), with_flag(user_data, c.marked ? rebuild_mark : 0));
    std::filesystem::remove(board.file("USERS.IDX"));
    if (c.index) write_file(board.file("USERS.IDX"), c.index);

    RunResult run = RUN({"N", "2", "X 0"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.screen, c.rebuilt ? rebuilt_line("USERS", active_users) : "");
    EXPECT_EQ(read_file(board.file("USERS.DAT")), user_data);
    if (c.rebuilt)
      expect_users_indexed();
    else
      EXPECT_EQ(read_file(board.file("USERS.IDX")), c.index);
    EXPECT_EQ(read_file(board.file("MEMBER.IDX")), member_index);
    EXPECT_EQ(read_file(board.file("MEMBER.DAT")), member_data);
  }
}

TEST_F(Rebuild, MessageAreaSaysSoAndStillRebuildsTheMarkedFiles) {
  AS_PACKED();
  RunResult run = RUN({"N", "2", "M 3"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.screen, "No index definitions for message areas; nothing to rebuild for M 3\n" +
                            rebuilt_line("USERS", active_users) + rebuilt_line("MEMBER", active_members));
  expect_users_indexed();
  expect_members_indexed();
}

TEST_F(Rebuild, MissingFilesAreNotMade) {
  std::filesystem::remove(board.file("MEMBER.DAT"));
  std::filesystem::remove(board.file("MEMBER.IDX"));
  std::filesystem::remove(board.file("USERS.IDX"));
  RunResult run = RUN({"N", "2", "X 0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.screen, rebuilt_line("USERS", active_users));
  EXPECT_FALSE(file_exists(board.file("MEMBER.DAT")));
  EXPECT_FALSE(file_exists(board.file("MEMBER.IDX")));
}

TEST_F(Rebuild, ArgumentsOfAnotherFormGetTheUsageAndChangeNothing) {
  AS_PACKED();
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"N", "2"},
      {"N", "2", "X 1"},
      {"N", "2", "X0"},
      {"N", "2", "M"},
      {"N", "2", "M "},
      {"N", "2", "M x"},
      {"N", "2", "M 65536"},
      {"N", "3", "X 0"},
      {"n", "2", "X 0"},
      {"N", "2", "X 0", "more"},
  };
  for (const auto& args : wrong) {
    std::string shown;
    for (const std::string& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    RunResult run = RUN(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.screen, "");
    EXPECT_FALSE(file_exists(board.file("USERS.IDX")));
    EXPECT_EQ(header_of(read_file(board.file("USERS.DAT"))).update_flag, rebuild_mark);
  }
}

TEST_F(Rebuild, WithoutTheConfigurationEndsWithOne) {
  AS_PACKED();
  for (const auto& environment : std::vector<std::map<std::string, std::string>>{
           {{"KIVCNF", board.file("nowhere")}},
           {}}) {  // no KIVCNF: the current directory's
    std::filesystem::remove(board.file("VOZOVA.CNF"));
    RunResult run = RUN_DIVADAVA(board, {"N", "2", "X 0"}, environment);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.screen, "");
    EXPECT_FALSE(file_exists(board.file("USERS.IDX")));
    EXPECT_FALSE(file_exists(board.file("ZUVEDEZ.ERR")));
  }
  // A configuration cut short is not read either.
  write_file(board.file("VOZOVA.CNF"), std::string(1000, '\0'));
  EXPECT_EQ(RUN({"N", "2", "X 0"}).exit_code, 1);
  // The current directory's, when KIVCNF is not set.
  board.WRITE_CONFIG();
  RunResult run = RUN_DIVADAVA(board, {"N", "2", "X 0"}, {});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.screen, rebuilt_line("USERS", active_users) + rebuilt_line("MEMBER", active_members));
}

TEST_F(Rebuild, ADataFileThatIsNotOneOfTheDefinitionEndsWithOneAndIsLeftAlone) {
  const std::string member_shaped = member_data;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not a record-manager file", std::string(4096, 'x')},
      {"shorter than a header", "short"},
      {"records of another length", with_flag(member_shaped, rebuild_mark)},
      {"an unknown update flag", with_flag(user_data, 7)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_file(board.file("USERS.DAT"), bytes);
    std::filesystem::remove(board.file("USERS.IDX"));
    RunResult run = RUN({"N", "2", "X 0"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.screen, "");
    EXPECT_EQ(read_file(board.file("USERS.DAT")), bytes);
    EXPECT_FALSE(file_exists(board.file("USERS.IDX")));
  }
}

// A rebuild cut short: every file-system call from the k-th on fails (as
// when the program is killed or the power goes there). The data file keeps
// its active records and either still carries the mark, has no index file,
// or (cut after the mark was cleared) has its whole index; the next run, which deletes what the first left, completes the rebuild.
TEST(RebuildFaults, ARebuildCutShortAnywhereIsCompletedByTheNextRun) {
  test_support::TempDir dir;
  test_support::ThrowingFatalHooks hooks;
  const std::vector<UserSample> users = sample_users();
  const std::string base = dir.file("USERS");
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(base, users), "");
  std::filesystem::remove(base + ".IDX");
  mark(base + ".DAT");
  const std::string marked = read_file(base + ".DAT");
  const uint32_t r = user_def.data_record_length, first = r * ((r + 127) / r);
  auto active_bytes = [&](const std::string& bytes) {
    std::string active;
    for (size_t p = first; p + r <= bytes.size(); p += r)
      if (static_cast<uint8_t>(bytes[p]) != 0xFF) active += bytes.substr(p, r);
    return active;
  };

  test_support::FaultFileSystem fault;
  char saved[config_path_size];
  std::strcpy(saved, user_path);
  std::strcpy(user_path, base.c_str());
  int cut_runs = 0;
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE("cut at call " + std::to_string(n));
    ASSERT_LT(n, 2000u);
    write_file(base + ".DAT", marked);
    std::filesystem::remove(base + ".IDX");
    ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
    fault.reset();
    fault.fail_call(test_support::CallKind::any, n, platform::dos_write_fault, true);
    platform::set_fs(&fault);
    RebuildResult cut;
    try {
      cut = REBUILD_INDEX_FILE(user_def, false, 4096);
    } catch (const test_support::FatalError& fatal) {
      cut.failure = "fatal " + std::to_string(fatal.code);
    }
    platform::set_fs(nullptr);
    STOP_ENGINE();
    const bool faulted = fault.faults() > 0;
    const std::string after = read_file(base + ".DAT");
    EXPECT_EQ(active_bytes(after), active_bytes(marked));
    if (!cut.failure.empty()) {
      ++cut_runs;
      EXPECT_TRUE(faulted) << cut.failure;
      // Unmarked with an index file only when the cut came after the mark
      // was cleared (its sync failed): the index is then whole.
      if (header_of(after).update_flag != rebuild_mark && file_exists(base + ".IDX"))
        expect_indexed(user_def, user_path, base, records_of(users), deleted_of(users));
    }
    // The next run completes it.
    ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
    const RebuildResult next = REBUILD_INDEX_FILE(user_def);
    STOP_ENGINE();
    EXPECT_EQ(next.failure, "");
    EXPECT_EQ(header_of(read_file(base + ".DAT")).update_flag, 0);
    EXPECT_FALSE(file_exists(base + ".IXN"));
    const FileHeader h = header_of(read_file(base + ".DAT"));
    EXPECT_EQ(h.active_count, active_users);
    expect_indexed(user_def, user_path, base, records_of(users), deleted_of(users));
    if (!faulted) break;
  }
  std::strcpy(user_path, saved);
  EXPECT_GT(cut_runs, 10);
}

// The whole road: a pack hands over to this tool, which leaves a board whose
// files open through their definitions.
class PackAndRebuild : public ::testing::Test {
 protected:
  void SetUp() override { board.WRITE_CONFIG(); }
  RunResult RUN_PACK(const std::vector<std::string>& args) const {
    const std::string tool_dir = std::filesystem::path(DIVADAVA_PROGRAM).parent_path().string();
    return board.RUN(args, "", {{"PATH", tool_dir}, {"TZ", "UTC0"}});
  }
  Board board;
};

TEST_F(PackAndRebuild, MemberPackEndsWithSoundIndexes) {
  const std::vector<MemberSample> members = {
      {.usernum = 17, .forum = 1}, {.usernum = 18, .forum = 2, .deleted = true}, {.usernum = -1, .forum = 1},
      {.usernum = 20, .forum = 5}, {.usernum = 21, .forum = 3},                  {.usernum = 5, .forum = 6},
  };
  ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), members), "");
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), {{.first = "ANN", .last = "ONE", .sequence = 1}}), "");
  const std::string user_files = read_file(board.file("USERS.DAT")) + read_file(board.file("USERS.IDX"));

  RunResult run = RUN_PACK({"MEMBER.DAT", "R"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.screen.find(board.path() + "\\MEMBER.IDX: 3 records\n"), std::string::npos) << run.screen;
  EXPECT_EQ(header_of(read_file(board.file("MEMBER.DAT"))).update_flag, 0);
  // The packed file: the kept records in their old order.
  const std::vector<MemberSample> kept = {members[0], members[3], members[4]};
  expect_indexed(member_def, member_path, board.file("MEMBER"), records_of(kept), deleted_of(kept));
  EXPECT_EQ(read_file(board.file("USERS.DAT")) + read_file(board.file("USERS.IDX")), user_files);
}

TEST_F(PackAndRebuild, UserPackEndsWithSoundIndexes) {
  const std::vector<UserSample> users = {
      {.first = "ANN", .last = "STAYS", .handle = "ANNIE", .sequence = 1, .last_call = days_ago(20)},
      {.first = "BOB", .last = "GONE", .sequence = 2, .last_call = days_ago(20), .deleted = true},
      {.first = "CAROL", .last = "OLD", .handle = "CC", .sequence = 3, .last_call = days_ago(300)},
      {.first = "DAVE", .last = "STAYS", .sequence = 4, .last_call = days_ago(2)},
  };
  const std::vector<MemberSample> members = {{.usernum = 1, .forum = 1}, {.usernum = 3, .forum = 2},
                                             {.usernum = 4, .forum = 1}};
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
  ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), members), "");

  RunResult run = RUN_PACK({"USERS.DAT", "U", "N", "120", "90"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.screen.find(board.path() + "\\USERS.IDX: 2 records\n"), std::string::npos) << run.screen;
  EXPECT_EQ(header_of(read_file(board.file("USERS.DAT"))).update_flag, 0);
  const std::vector<UserSample> kept = {users[0], users[3]};
  expect_indexed(user_def, user_path, board.file("USERS"), records_of(kept), deleted_of(kept));
  // The member file kept its index; CAROL's membership went through it.
  IndexedState state = INDEXED_STATE(member_def, member_path, board.file("MEMBER"), records_of(members),
                                     {false, true, false});
  EXPECT_EQ(state.open, 0);
  EXPECT_EQ(state.check, (std::vector<int16_t>{0, 0}));
  EXPECT_EQ(state.faults, std::vector<std::string>{});
}

}  // namespace
