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
#include <functional>
#include <tuple>
#include <map>
#include <string>
#include <vector>

#include "run/configuration.h"
#include "indexes/index_check.h"
#include "isam/isam_definitions.h"
#include "isam/isam_open.h"
#include "isam/key_build.h"
#include "isam/keyed_records.h"
#include "platform/file_system.h"
#include "engine/engine.h"
#include "tests/e2e/program_run.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_file_system.h"
#include "indexes/free_space.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "platform/byte_order.h"
#include "engine/files.h"
#include "make_board/board.h"
#include "divadava/check_files.h"
#include "divadava/rebuild.h"
#include "divadava/record_key.h"
#include "make_board/user_board.h"
#include "make_board/variable_board.h"

namespace {

using e2e::Board;
using e2e::header_of;
using e2e::RunResult;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

// Cuts or pads with blanks to exactly length bytes: "GHOST" at 15 becomes GHOST and ten blanks.
std::string index_test_key(const std::string& text, size_t length) {
  std::string key = text.substr(0, length);
  key.resize(length, ' ');
  return key;
}

// Enough records for trees of more than one level in 512-byte nodes; some
// deleted, some without a key in a null-suppressed index.
std::vector<UserSample> sample_users() {
  std::vector<UserSample> users;
  // i % 6 == 3 deletes 3, 9, ... 57, ten of the sixty. The handle is empty for twelve, of which 15
  // and 45 are deleted as well. active_users and the key counts in the tests depend on these
  // patterns.
  for (int i = 0; i < 60; ++i) {
    UserSample user{.first = "FIRST" + std::to_string(i), .last = "LAST" + std::to_string(i)};
    user.handle = i % 5 == 0 ? "" : "handle" + std::to_string(i);  // upper-cased in its index
    // Seven values from -10 to 50 spread over sixty users, so the level index has to cope with
    // negative and with repeated values.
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
  // Three forums for each user number give pairs that do not repeat: i = 0, 1, 2 are user 1 in
  // forums 1, 2, 3. i % 7 == 2 deletes 2, 9, ... 198, which is 29 records.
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
  // Runs parallel to records_of: entry i tells whether record i is deleted, so both must be made
  // from the same samples.
  std::vector<bool> deleted;
  for (const Sample& sample : samples) deleted.push_back(sample.deleted);
  return deleted;
}

// The date n days before today, as the board writes it (MM/DD/YY).
std::string days_ago(int n) {
  using namespace std::chrono;
  const std::time_t now = std::time(nullptr);
  // The day is taken in UTC. RUN_PACK sets TZ to UTC0 for the same reason: around midnight a local
  // date could differ by one day from the one the pack works with.
  const std::tm today = *std::gmtime(&now);
  // Calendar arithmetic on sys_days carries over month and year ends, which subtracting from
  // tm_mday would not.
  const sys_days day = sys_days{year{today.tm_year + 1900} / (today.tm_mon + 1) / today.tm_mday} - days{n};
  const year_month_day date{day};
  char text[16];
  std::snprintf(text, sizeof text, "%02u/%02u/%02d", static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(date.year()) % 100);
  return text;
}

std::string with_flag(std::string bytes, uint8_t flag) {
  // Changes one byte of the copy passed in, so the caller's bytes stay as they are; the input must
  // reach beyond update_flag_offset.
  bytes[update_flag_offset] = static_cast<char>(flag);
  return bytes;
}

void mark(const std::string& path) { write_file(path, with_flag(read_file(path), rebuild_mark)); }

// What a definition's files show when opened in this process.
struct IndexedState {
  // Stays -1 when the engine could not be started, so a caller that expects 0 fails instead of
  // looking at empty vectors.
  int16_t open = -1;           // ISAM_OPEN's result
  std::vector<int16_t> check;  // CHECK_INDEX of each index
  std::vector<int32_t> keys;   // keys in each index
  // Counts the keys that the active records should have, summed over the indexes of the
  // definition. Compared with the sum of keys it shows entries that belong to no active record.
  int32_t expected_keys_total = 0;
  std::vector<std::string> faults;  // records not found as they should be, or found when deleted
};

// Opens the definition on base (written in order from records, so that
// record i sits in slot i) and looks up every record by each of its keys.
IndexedState INDEXED_STATE(IsamFileDef& def, char* path, const std::string& base,
                           const std::vector<std::vector<uint8_t>>& records, const std::vector<bool>& deleted) {
  IndexedState state;
  // A test may call this with or without a running engine. It is started and stopped here only
  // when no file table exists, so an engine the caller started is left running.
  const bool started_here = file_table == nullptr;
  if (started_here && START_ENGINE(15, 64, 8) != 0) return state;
  char saved[config_path_size];
  // path is the shared buffer from which the definition takes its file name, so it is put back
  // before returning. The early return above comes before the buffer is changed.
  std::strcpy(saved, path);
  std::strcpy(path, base.c_str());
  state.open = ISAM_OPEN(&def);
  if (state.open == 0) {
    // The data file's number is followed by those of its indexes: with the data file at 0, index 0
    // is number 1 and index 3 is number 4.
    const int16_t d = def.assigned_number;
    const uint32_t r = def.data_record_length;
    // The first record starts at the smallest multiple of the record length that is not below 128.
    // With a length of 50 that is 50 * (177 / 50) = 150; with a length of 400 it is 400.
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
        // Length 0 means that the record has no key in this index, so there is nothing to look up
        // and nothing to count.
        if (BUILD_KEY(n, records[i].data(), key, p) == 0) continue;
        const int16_t rc = FIND_RECORD(n, key, found.data());
        if (deleted[i]) {
          // Only "no more records" is accepted here; a found record and any other error are both
          // noted as faults.
          if (rc != err_no_more_records) state.faults.push_back("deleted record " + std::to_string(i) + " found");
        } else {
          ++state.expected_keys_total;
          // The whole record is compared, not just the result code, so a key that leads to a
          // different record is noted too.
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
  // Two checks work together: the lookups prove that no expected key is missing, and the totals
  // prove that there are no keys beyond those.
  IndexedState state = INDEXED_STATE(def, path, base, records, deleted);
  // ASSERT_EQ leaves this helper only; the calling test goes on, with the failure recorded.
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
  // The board directory is the working directory, which matters when the environment has no KIVCNF
  // and the tool looks for its configuration there.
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
    return "Rebuilt " + board.path() + "/" + name + ".IDX: " + std::to_string(records) + " records\n";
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

// Users: 60 less 10 deleted, plus the one without a name, gives 51. Members: 200 less 29 deleted,
// plus the one in no index, gives 172. Both must follow any change to the samples.
const int active_users = 51, active_members = 172;

TEST_F(Rebuild, MarkedFilesWithoutIndexFilesAreRebuiltFromTheirRecords) {
  AS_PACKED();
  RunResult run = RUN({"N", "2", "X 0"});
  EXPECT_EQ(run.exit_code, 0);
  // The whole output is compared, so the order, users before members, and the absence of further
  // lines are checked as well.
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
  // Adds 1 for each active user without a handle: twelve have none, two of them are deleted, so
  // ten remain.
  for (size_t i = 0; i < users.size(); ++i) blank_handles += !users[i].deleted && users[i].handle.empty();
  EXPECT_EQ(blank_handles, 10);
  // With the samples as they are this is 50, 51, 41 and 51. The deleted users count nowhere, and
  // the two smaller numbers come from keys that are left out when blank.
  EXPECT_EQ(state.keys, (std::vector<int32_t>{active_users - 1, active_users, active_users - blank_handles,
                                              active_users}));
}

// A member file of 12,000 slots (over a megabyte of 26-byte records, so the
// walk reads it through several windows), every third deleted, its chain of
// deleted records turned round (the last one first): the rebuild relinks the
// chain in ascending order, every link where it belongs, and changes no
// other byte of the records.
TEST_F(Rebuild, TheChainOfDeletedRecordsIsRelinkedInOrderAcrossTheWholeFile) {
  std::vector<MemberSample> many;
  for (int i = 0; i < 12000; ++i)
    many.push_back({.usernum = 1 + i, .forum = static_cast<uint16_t>(1 + i % 3), .deleted = i % 3 == 1});
  for (const char* name : {"MEMBER.DAT", "MEMBER.IDX"}) std::filesystem::remove(board.file(name));
  ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), many), "");
  const uint32_t r = member_def.data_record_length, first = r * ((r + 127) / r);
  std::vector<uint32_t> deleted;
  for (size_t i = 0; i < many.size(); ++i)
    if (many[i].deleted) deleted.push_back(first + static_cast<uint32_t>(i) * r);
  // In order, as the rebuild must leave it, and turned round, as it finds it.
  std::string expected = read_file(board.file("MEMBER.DAT"));
  std::string turned = expected;
  auto* e = reinterpret_cast<uint8_t*>(expected.data());
  auto* t = reinterpret_cast<uint8_t*>(turned.data());
  for (size_t i = 0; i < deleted.size(); ++i) {
    platform::put_le32(e + deleted[i] + 1, i + 1 < deleted.size() ? deleted[i + 1] : 0);
    platform::put_le32(t + deleted[i] + 1, i > 0 ? deleted[i - 1] : 0);
  }
  platform::put_le32(t + 24, deleted.back());  // free_chain
  write_file(board.file("MEMBER.DAT"), turned);
  std::filesystem::remove(board.file("MEMBER.IDX"));
  mark(board.file("MEMBER.DAT"));

  ASSERT_EQ(RUN({"N", "2", "X 0"}).exit_code, 0);
  const std::string packed = read_file(board.file("MEMBER.DAT"));
  EXPECT_EQ(header_of(packed).free_chain, deleted.front());
  EXPECT_EQ(header_of(packed).update_flag, 0);
  ASSERT_EQ(packed.size(), expected.size());
  EXPECT_TRUE(packed.compare(first, std::string::npos, expected, first, std::string::npos) == 0)
      << "the records differ from the chain relinked by hand";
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
  // The four combinations of mark and index file. Only the last gives no reason to rebuild.
  const Case cases[] = {
      {"marked, no index file", true, nullptr, true},
      {"unmarked, no index file", false, nullptr, true},
      {"marked, an old index file", true, "an old index", true},
      {"unmarked, with index file", false, "the index as it stands", false},
  };
  const std::string member_index = read_file(board.file("MEMBER.IDX"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data file is written afresh for each case, because a rebuild in the case before has
    // cleared its mark.
    write_file(board.file("USERS.DAT"), with_flag(user_data, c.marked ? rebuild_mark : 0));
    std::filesystem::remove(board.file("USERS.IDX"));
    // The text is no real index. That it survives in the last case shows that the tool goes by the
    // file's presence and the mark, not by what the index holds.
    if (c.index) write_file(board.file("USERS.IDX"), c.index);

    RunResult run = RUN({"N", "2", "X 0"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.screen, c.rebuilt ? rebuilt_line("USERS", active_users) : "");
    // Holds for all four cases: a rebuild clears the mark, and a file that is left alone had none.
    EXPECT_EQ(read_file(board.file("USERS.DAT")), user_data);
    if (c.rebuilt)
      expect_users_indexed();
    else
      EXPECT_EQ(read_file(board.file("USERS.IDX")), c.index);
    // The member file is unmarked and has its index, so even the runs that rebuild the user file
    // must pass it by.
    EXPECT_EQ(read_file(board.file("MEMBER.IDX")), member_index);
    EXPECT_EQ(read_file(board.file("MEMBER.DAT")), member_data);
  }
}

TEST_F(Rebuild, MessageAreaSaysSoAndStillRebuildsTheMarkedFiles) {
  AS_PACKED();
  // The forum's message file is not there: nothing to rebuild for it.
  ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"),
                             {{"FORUM1", board.path()}, {"FORUM2", board.path()}, {"FORUM3", board.path()}}),
            "");
  RunResult run = RUN({"N", "2", "M 3"});
  EXPECT_EQ(run.exit_code, 0);
  // The remark about the message area comes first, and the run still goes on to the two indexed
  // files.
  EXPECT_EQ(run.screen, "No index definitions for message areas; nothing to rebuild for M 3\n" +
                            rebuilt_line("USERS", active_users) + rebuilt_line("MEMBER", active_members));
  expect_users_indexed();
  expect_members_indexed();
  // Without the forum's definition the area's file cannot be found.
  std::filesystem::remove(board.file("FORUMS.DAT"));
  // The user and member files are sound again by now, so the exit code can only come from the
  // missing FORUMS.DAT.
  EXPECT_EQ(RUN({"N", "2", "M 3"}).exit_code, 1);
}

TEST_F(Rebuild, MissingFilesAreNotMade) {
  std::filesystem::remove(board.file("MEMBER.DAT"));
  std::filesystem::remove(board.file("MEMBER.IDX"));
  std::filesystem::remove(board.file("USERS.IDX"));
  RunResult run = RUN({"N", "2", "X 0"});
  EXPECT_EQ(run.exit_code, 0);
  // The user file is unmarked and is rebuilt for its missing index alone; the absent member file
  // gets no line and does not turn the run into a failure.
  EXPECT_EQ(run.screen, rebuilt_line("USERS", active_users));
  EXPECT_FALSE(file_exists(board.file("MEMBER.DAT")));
  EXPECT_FALSE(file_exists(board.file("MEMBER.IDX")));
}

TEST_F(Rebuild, ArgumentsOfAnotherFormGetTheUsageAndChangeNothing) {
  AS_PACKED();
  // Each entry is one step away from an accepted form: a wrong number, a missing blank, a missing
  // or non-numeric forum, lower case, one argument too many. 65536 is one more than a 16-bit
  // number can hold.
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
    // Builds a label such as [N][2][X 1], so that a failure shows where one argument ends and the
    // next begins.
    std::string shown;
    for (const std::string& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    RunResult run = RUN(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.screen, "");
    // AS_PACKED gave the tool every reason to rebuild, so the missing index and the mark that is
    // still set show that it stopped at the arguments.
    EXPECT_FALSE(file_exists(board.file("USERS.IDX")));
    EXPECT_EQ(header_of(read_file(board.file("USERS.DAT"))).update_flag, rebuild_mark);
  }
}

TEST_F(Rebuild, WithoutTheConfigurationEndsWithOne) {
  AS_PACKED();
  for (const auto& environment : std::vector<std::map<std::string, std::string>>{
           {{"KIVCNF", board.file("nowhere")}},
           {}}) {  // no KIVCNF: the current directory's
    // Removed on each pass because the second environment falls back on the current directory,
    // which is the board's; removing a file that is already gone does no harm.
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
  // The files still carry their marks, since the runs before ended without a configuration; that
  // is why this one rebuilds both.
  EXPECT_EQ(run.screen, rebuilt_line("USERS", active_users) + rebuilt_line("MEMBER", active_members));
}

TEST_F(Rebuild, ADataFileThatIsNotOneOfTheDefinitionEndsWithOneAndIsLeftAlone) {
  const std::string member_shaped = member_data;
  // The third case is a proper file with the mark, but its records are as long as a member's, not
  // a user's. The last one has a flag value that is neither 0 nor the mark.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not a record-manager file", std::string(4096, 'x')},
      {"shorter than a header", "short"},
      {"records of another length", with_flag(member_shaped, rebuild_mark)},
      {"an unknown update flag", with_flag(user_data, 7)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_file(board.file("USERS.DAT"), bytes);
    // Without an index file there is a reason to rebuild in each case, so a run that simply passed
    // the file by would not end with 1.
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
// One walk fills the sorts of all four user indexes at once. With a budget
// so small that every sort spills many runs while the others fill theirs,
// the index file comes out byte for byte as from sorts that all stay in
// memory, and each index holds every key of its records.
TEST(RebuildSorts, SortsSpillingTogetherMakeTheSameIndexFileAsSortsInMemory) {
  test_support::TempDir dir;
  std::vector<UserSample> users;
  for (int i = 0; i < 3000; ++i) {
    // Names that share long prefixes and come in no order of any index.
    const int n = i * 7919 % 3001;
    UserSample user{.first = "FIRSTNAME" + std::to_string(n % 13), .last = "LASTNAME" + std::to_string(n)};
    user.handle = n % 4 == 0 ? "" : "handle" + std::to_string(n);
    user.level = static_cast<int16_t>((n % 9) * 10);
    user.sequence = static_cast<uint32_t>(90000 - n);
    user.deleted = n % 10 == 7;
    users.push_back(user);
  }
  const std::string base = dir.file("USERS");
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(base, users), "");
  char saved[config_path_size];
  std::strcpy(saved, user_path);
  std::strcpy(user_path, base.c_str());
  std::string built[2];
  const uint32_t budgets[2] = {6000, 64u << 20};
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE("budget " + std::to_string(budgets[b]));
    ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
    const RebuildResult result = REBUILD_INDEX_FILE(user_def, true, budgets[b]);
    STOP_ENGINE();
    EXPECT_EQ(result.failure, "");
    EXPECT_FALSE(file_exists(base + ".IXN"));
    for (int k = 0; k < 4; ++k) EXPECT_FALSE(file_exists(base + ".SR" + std::to_string(k)));
    built[b] = read_file(base + ".IDX");
    expect_indexed(user_def, user_path, base, records_of(users), deleted_of(users));
  }
  std::strcpy(user_path, saved);
  EXPECT_GT(built[0].size(), 16u * 1024);
  EXPECT_TRUE(built[0] == built[1]) << "the index files of the two budgets differ";
}

// A rebuild cut short: every file-system call from the k-th on fails (as
// when the program is killed or the power goes there). The data file keeps
// its active records and either still carries the mark, has no index file,
// or (cut after the mark was cleared) has its whole index; the next run, which deletes what the first left, completes the rebuild.
TEST(RebuildFaults, ARebuildCutShortAnywhereIsCompletedByTheNextRun) {
  test_support::TempDir dir;
  // A fatal error in the engine arrives in the test as an exception, which the catch below turns
  // into an ordinary failure text.
  test_support::ThrowingFatalHooks hooks;
  const std::vector<UserSample> users = sample_users();
  const std::string base = dir.file("USERS");
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(base, users), "");
  std::filesystem::remove(base + ".IDX");
  mark(base + ".DAT");
  const std::string marked = read_file(base + ".DAT");
  const uint32_t r = user_def.data_record_length, first = r * ((r + 127) / r);
  // Joins the records whose first byte is not 0xFF. Deleted slots are left out on purpose: a
  // rebuild may relink them, and only the active records have to stay the same.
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
  // Moves the cut one call further on each pass. When n is greater than the number of calls a
  // whole rebuild makes, no fault occurs and the loop ends, so each possible cut has been tried.
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE("cut at call " + std::to_string(n));
    // Stops the test if the loop never reaches an uncut rebuild.
    ASSERT_LT(n, 2000u);
    write_file(base + ".DAT", marked);
    std::filesystem::remove(base + ".IDX");
    // The engine is started before the failing file system is put in, so that counting begins with
    // the rebuild's own calls.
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
    // The failing file system has to be out again before the engine stops and the next run begins;
    // otherwise their calls would fail too.
    platform::set_fs(nullptr);
    STOP_ENGINE();
    // The loop's end hangs on this and not on cut.failure: a run that met a fault but reported no
    // failure must not stop the search early.
    const bool faulted = fault.faults() > 0;
    const std::string after = read_file(base + ".DAT");
    EXPECT_EQ(active_bytes(after), active_bytes(marked));
    if (!cut.failure.empty()) {
      ++cut_runs;
      // A failure without an injected fault would be a failure of the rebuild itself.
      EXPECT_TRUE(faulted) << cut.failure;
      // Unmarked with an index file only when the cut came after the mark
      // was cleared (its sync failed): the index is then whole.
      if (header_of(after).update_flag != rebuild_mark && file_exists(base + ".IDX"))
        expect_indexed(user_def, user_path, base, records_of(users), deleted_of(users));
    }
    // The next run completes it.
    ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
    // Starts from whatever the cut left behind; nothing is restored in between, for that is what
    // the test is about.
    const RebuildResult next = REBUILD_INDEX_FILE(user_def);
    STOP_ENGINE();
    EXPECT_EQ(next.failure, "");
    EXPECT_EQ(header_of(read_file(base + ".DAT")).update_flag, 0);
    // No .IXN file may be left over from the cut run or from this one.
    EXPECT_FALSE(file_exists(base + ".IXN"));
    const FileHeader h = header_of(read_file(base + ".DAT"));
    EXPECT_EQ(h.active_count, active_users);
    expect_indexed(user_def, user_path, base, records_of(users), deleted_of(users));
    // This pass ran without a cut, so a larger n would only repeat it.
    if (!faulted) break;
  }
  std::strcpy(user_path, saved);
  // Guards against a loop that ends at once, for instance because the fault was never put in, and
  // so proves nothing.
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
  EXPECT_NE(run.screen.find(board.path() + "/MEMBER.IDX: 3 records\n"), std::string::npos) << run.screen;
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
  EXPECT_NE(run.screen.find(board.path() + "/USERS.IDX: 2 records\n"), std::string::npos) << run.screen;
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


// The rebuild builds keys from the definitions alone (the marked file does
// not open); they must be the ISAM layer's keys byte for byte.
TEST_F(Rebuild, KeysFromTheDefinitionsAreTheIsamLayersKeys) {
  // The engine stays up for the whole test, because the ISAM layer builds keys by file number and
  // needs the files open.
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  struct Files {
    IsamFileDef* def;
    char* path;
    std::string base;
    std::vector<std::vector<uint8_t>> records;
  };
  std::vector<UserSample> more_users = users;
  // Adds what the samples lack: a lower-case name, a handle in mixed case and a level far below
  // zero.
  more_users.push_back({.first = "neg", .last = "level", .handle = "mixed Case", .level = -300, .sequence = 7});
  for (const Files& f : {Files{&user_def, user_path, board.file("USERS"), records_of(more_users)},
                         Files{&member_def, member_path, board.file("MEMBER"), records_of(members)}}) {
    char saved[config_path_size];
    std::strcpy(saved, f.path);
    std::strcpy(f.path, f.base.c_str());
    ASSERT_EQ(ISAM_OPEN(f.def), 0);
    int compared = 0;
    for (size_t i = 0; i < f.records.size(); ++i) {
      // The position need not be a real one. Both functions must merely get the same value, and it
      // changes from record to record so that a key that uses it would show a difference.
      const auto position = static_cast<RecordPosition>(1000 + 26 * i);
      for (int16_t k = 0; k < f.def->index_count; ++k) {
        uint8_t expected[64] = {}, built[64] = {};
        const int16_t length = BUILD_KEY(static_cast<int16_t>(f.def->assigned_number + 1 + k), f.records[i].data(),
                                         expected, position);
        // Covers the keys left out as well, where both must give 0. It is an ASSERT because the
        // comparison after it would make no sense with differing lengths.
        ASSERT_EQ(RECORD_KEY(f.def->indexes[k], f.records[i].data(), f.def->data_record_length, position, built),
                  length)
            << f.def->indexes[k].symbolic_name << " record " << i;
        EXPECT_EQ(std::memcmp(built, expected, static_cast<size_t>(length)), 0)
            << f.def->indexes[k].symbolic_name << " record " << i;
        compared += length > 0;
      }
    }
    // Keeps the test from passing when nearly all keys came out empty and nothing was compared.
    EXPECT_GT(compared, 100);
    ISAM_CLOSE(f.def);
    std::strcpy(f.path, saved);
  }
  STOP_ENGINE();
}

// ---- Variable-length files, the forms of the command line, failures ------

// Records of 200 bytes, every other one freed: free areas that do not run
// together, enough of them for a free-space index of more than one level.
std::vector<VariableSample> spaced_records(const std::string& tag) {
  std::vector<VariableSample> records;
  // Odd numbers are freed, which gives 120 free areas of 240, each with an active one before it,
  // so no two can be merged.
  for (int i = 0; i < 240; ++i) {
    std::string bytes = tag + " record " + std::to_string(i);
    // Equal lengths put the areas at a fixed distance, 6 bytes of area header plus 200. Several
    // tests reach the second area as node_size + 6 + 200.
    bytes.resize(200, '.');
    records.push_back({bytes, i % 2 == 1});
  }
  return records;
}

// The active areas of a variable file's bytes: position and contents.
std::vector<std::pair<size_t, std::string>> active_areas(const std::string& bytes) {
  const FileHeader h = header_of(bytes);
  std::vector<std::pair<size_t, std::string>> areas;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // logical_end is the offset of the last byte in use, hence the + 1. The condition makes sure
  // that the 6 bytes of an area's header can still be read.
  for (size_t at = h.node_size; at + 6 <= static_cast<size_t>(h.logical_end) + 1;) {
    // An area begins with a two-byte mark, then its capacity at offset 2, both low byte first; the
    // contents start at offset 6.
    const uint16_t capacity = platform::get_le16(b + at + 2);
    if (platform::get_le16(b + at) == mark_active) areas.emplace_back(at, bytes.substr(at + 6, capacity));
    // Free areas are stepped over by their capacity too. With 200-byte areas the walk goes
    // node_size, node_size + 206, node_size + 412.
    at += 6 + capacity;
  }
  return areas;
}

// CHECK_FREE_SPACE of the file opened read-only in this process.
FreeSpaceCheck free_space_of(const std::string& path) {
  FreeSpaceCheck check{};
  // Stays -1 when the engine does not start or the file does not open, so a test that expects 0
  // fails.
  check.broken = -1;
  if (START_ENGINE(15, 64, 8) != 0) return check;
  if (OPEN_FILE(0, path.c_str(), 8) == 0) {
    CHECK_FREE_SPACE(0, &check);
    CLOSE_FILE(0);
  }
  STOP_ENGINE();
  return check;
}

// A file as a pack that removed something leaves it: marked, and here with
// its free-space index cut off at the root, so that only a rebuild from
// the areas makes it sound.
void as_packed_variable(const std::string& path) {
  std::string bytes = with_flag(read_file(path), rebuild_mark);
  // Clears the four bytes at offset 40. With no root the free-space index cannot be reached,
  // though its old node areas are still in the file.
  for (int i = 40; i < 44; ++i) bytes[static_cast<size_t>(i)] = 0;  // root_node
  write_file(path, bytes);
}

TEST_F(Rebuild, EveryFormMakesThePackedVariableFileUsable) {
  ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"),
                             {{"FORUM1", board.path()}, {"FORUM2", board.path()}, {"FORUM3", board.path()}}),
            "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file;
    bool packed_named;  // KIV_PACKED names the file
  };
  const std::vector<Case> cases = {
      {"a forum's messages", {"N", "2", "M 3"}, "FORUM3.DAT", false},
      {"the main board, as DOS splits it", {"N", "2", "M", "0"}, "MAIN.DAT", false},
      {"a file base", {"N", "2", "X 0"}, "FILES.DAT", true},
      {"the file keys, as DOS splits it", {"N", "2", "X", "0"}, "FILEKEY.DAT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = board.file(c.file);
    ASSERT_EQ(MAKE_VARIABLE_FILE(path, spaced_records(c.file)), "");
    const FreeSpaceCheck made = free_space_of(path);
    ASSERT_EQ(made.broken, 0);
    as_packed_variable(path);
    const std::string before = read_file(path);
    std::map<std::string, std::string> environment = {{"KIVCNF", board.path()}};
    const std::string dos_name = board.path() + "\\" + c.file;
    if (c.packed_named) environment["KIV_PACKED"] = dos_name;

    RunResult run = RUN_DIVADAVA(board, c.args, environment);
    EXPECT_EQ(run.exit_code, 0);
    // Named in the host's spelling, which a script can open.
    EXPECT_NE(run.screen.find("Rebuilt the free-space index of " + path + ": 120 free areas\n"),
              std::string::npos)
        << run.screen;
    const std::string after = read_file(path);
    EXPECT_EQ(header_of(after).update_flag, 0);
    EXPECT_EQ(active_areas(after), active_areas(before));
    const FreeSpaceCheck rebuilt = free_space_of(path);
    EXPECT_EQ(rebuilt.broken, 0) << rebuilt.detail;
    EXPECT_EQ(rebuilt.free_areas, made.free_areas);
    EXPECT_EQ(rebuilt.entries, made.free_areas);
    // The old node areas are used again: the file does not grow.
    EXPECT_EQ(header_of(after).logical_end, header_of(before).logical_end);
  }
}

TEST_F(Rebuild, APackedFixedFileWithoutADefinitionIsRecountedAndCleared) {
  const std::vector<MemberSample> records = {{.usernum = 1, .forum = 1},
                                             {.usernum = 2, .forum = 1, .deleted = true},
                                             {.usernum = 3, .forum = 1},
                                             {.usernum = 4, .forum = 1, .deleted = true}};
  ASSERT_EQ(MAKE_MEMBER_FILE(board.file("OTHER.DAT"), records), "");
  std::string bytes = with_flag(read_file(board.file("OTHER.DAT")), rebuild_mark);
  platform::put_le32(reinterpret_cast<uint8_t*>(bytes.data()) + 20, 17);  // active_count off
  write_file(board.file("OTHER.DAT"), bytes);
  RunResult run = RUN_DIVADAVA(board, {"N", "2", "X 0"},
                               {{"KIVCNF", board.path()}, {"KIV_PACKED", board.path() + "\\OTHER.DAT"}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.screen, "Recounted " + board.path() + "/OTHER.DAT: 2 active records\n");
  const std::string after = read_file(board.file("OTHER.DAT"));
  EXPECT_EQ(header_of(after).update_flag, 0);
  EXPECT_EQ(header_of(after).active_count, 2);
  int rc = -1;
  std::vector<std::string> lines;
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  std::string failure;
  rc = CHECK_DATA_FILE(board.file("OTHER.DAT"), nullptr, &lines, &failure);
  STOP_ENGINE();
  EXPECT_EQ(rc, check_sound);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

// A rebuild by hand of an unmarked file whose index is there, cut short
// anywhere: the file is as it was, or marked, or (cut after the mark was
// cleared) sound in every respect; a run after a pack then leaves it sound.
TEST(RebuildFaults, ARebuildByHandCutShortIsSeenByTheNextRun) {
  test_support::TempDir dir;
  test_support::ThrowingFatalHooks hooks;
  const std::vector<MemberSample> members = sample_members();
  const std::string base = dir.file("MEMBER");
  ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(base, members), "");
  std::string data = read_file(base + ".DAT");
  // The chain of deleted records linked from the last slot back to the
  // first, so that the relink rewrites every link.
  {
    auto* b = reinterpret_cast<uint8_t*>(data.data());
    const uint32_t r = member_record_length, first = r * ((r + 127) / r);
    uint32_t next = 0;
    for (uint32_t p = first; p + r <= data.size(); p += r) {
      if (b[p] != 0xFF) continue;
      platform::put_le32(b + p + 1, next);
      next = p;
    }
    platform::put_le32(b + 24, next);
  }
  write_file(base + ".DAT", data);
  const std::string index = read_file(base + ".IDX");
  test_support::FaultFileSystem fault;
  char saved[config_path_size];
  std::strcpy(saved, member_path);
  std::strcpy(member_path, base.c_str());
  int cut_runs = 0;
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE("cut at call " + std::to_string(n));
    ASSERT_LT(n, 2000u);
    write_file(base + ".DAT", data);
    write_file(base + ".IDX", index);
    ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
    fault.reset();
    fault.fail_call(test_support::CallKind::any, n, platform::dos_write_fault, true);
    platform::set_fs(&fault);
    RebuildResult cut;
    try {
      cut = REBUILD_INDEX_FILE(member_def, true, 1024);
    } catch (const test_support::FatalError& fatal) {
      cut.failure = "fatal " + std::to_string(fatal.code);
    }
    platform::set_fs(nullptr);
    STOP_ENGINE();
    const bool faulted = fault.faults() > 0;
    if (!cut.failure.empty()) {
      ++cut_runs;
      const std::string after = read_file(base + ".DAT");
      const bool as_it_was = after == data && file_exists(base + ".IDX") && read_file(base + ".IDX") == index;
      if (!as_it_was && header_of(after).update_flag != rebuild_mark) {
        std::vector<std::string> lines;
        std::string failure;
        ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
        EXPECT_EQ(CHECK_DATA_FILE(base + ".DAT", &member_def, &lines, &failure), check_sound)
            << cut.failure << failure;
        STOP_ENGINE();
        EXPECT_EQ(lines, std::vector<std::string>{});
      }
    }
    ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
    EXPECT_EQ(REBUILD_INDEX_FILE(member_def).failure, "");
    STOP_ENGINE();
    EXPECT_EQ(header_of(read_file(base + ".DAT")).update_flag, 0);
    expect_indexed(member_def, member_path, base, records_of(members), deleted_of(members));
    if (!faulted) break;
  }
  std::strcpy(member_path, saved);
  EXPECT_GT(cut_runs, 10);
}

// A cut anywhere in the rebuild of a variable file leaves the mark, and
// the next run completes it.
TEST(RebuildFaults, AVariableFileCutShortIsCompletedByTheNextRun) {
  test_support::TempDir dir;
  test_support::ThrowingFatalHooks hooks;
  const std::string path = dir.file("FILES.DAT");
  ASSERT_EQ(MAKE_VARIABLE_FILE(path, spaced_records("F")), "");
  as_packed_variable(path);
  const std::string packed = read_file(path);
  test_support::FaultFileSystem fault;
  int cut_runs = 0;
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE("cut at call " + std::to_string(n));
    ASSERT_LT(n, 500u);
    write_file(path, packed);
    fault.reset();
    fault.fail_call(test_support::CallKind::any, n, platform::dos_write_fault, true);
    platform::set_fs(&fault);
    // No engine is started here and no exception is caught: a cut has to come back as a failure
    // text in the result.
    const RebuildResult cut = REBUILD_DATA_FILE(path, false, 512);
    platform::set_fs(nullptr);
    const bool faulted = fault.faults() > 0;
    if (!cut.failure.empty()) {
      ++cut_runs;
      const std::string after = read_file(path);
      // A reported failure with the mark gone is accepted only if the free-space index is already
      // whole.
      if (header_of(after).update_flag != rebuild_mark) {
        EXPECT_EQ(free_space_of(path).broken, 0) << cut.failure;
      }
      // Compared with the packed bytes, so a cut at whatever point may not cost or move an active
      // record.
      EXPECT_EQ(active_areas(after), active_areas(packed));
    }
    const RebuildResult next = REBUILD_DATA_FILE(path);
    EXPECT_EQ(next.failure, "");
    EXPECT_EQ(header_of(read_file(path)).update_flag, 0);
    EXPECT_EQ(free_space_of(path).broken, 0);
    // As in the tests above, a pass without a fault means that n has gone beyond the last call.
    if (!faulted) break;
  }
  EXPECT_GT(cut_runs, 5);
}

TEST(RebuildFailures, ADamagedFileEndsWithItsReasonAndKeepsItsMark) {
  test_support::TempDir dir;
  const std::string path = dir.file("FILES.DAT");
  ASSERT_EQ(MAKE_VARIABLE_FILE(path, spaced_records("F")), "");
  as_packed_variable(path);
  const std::string packed = read_file(path);
  const FileHeader h = header_of(packed);
  // Gives the packed file with another logical_end, the four bytes at offset 28; the real size of
  // the bytes stays the same.
  auto with_end = [&](int32_t end) {
    std::string bytes = packed;
    platform::put_le32(reinterpret_cast<uint8_t*>(bytes.data()) + 28, static_cast<uint32_t>(end));
    return bytes;
  };
  std::string bad_mark = packed;
  // The first area takes 6 + 200 bytes, so this is the high byte of the second area's mark. The
  // first area stays valid, and the walk has to get past it to find the fault.
  bad_mark[h.node_size + 6 + 200 + 1] = 'x';  // the second area's mark
  std::string not_managed = packed;
  not_managed[0] = 'Z';
  std::string refused_key_type = packed;
  refused_key_type[17] = 2;
  // The last column is a piece of the reason. For the area that runs too far, logical_end is set
  // to node_size + 106, while the first area reaches node_size + 205.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"logical_end beyond the file's size", with_end(static_cast<int32_t>(packed.size()) + 10), "beyond the file's size"},
      {"logical_end below the first record", with_end(h.node_size - 2), "below the first record"},
      {"an area without a valid mark", bad_mark, "has no valid mark"},
      {"an area running past logical_end", with_end(h.node_size + 6 + 100), "runs past logical_end"},
      {"not a record-manager file", not_managed, "not a record-manager file"},
      {"a key type the record manager refuses", refused_key_type, "key type"},
  };
  for (const auto& [name, bytes, reason] : cases) {
    SCOPED_TRACE(name);
    write_file(path, bytes);
    const RebuildResult result = REBUILD_DATA_FILE(path);
    EXPECT_NE(result.failure.find(path), std::string::npos) << result.failure;
    EXPECT_NE(result.failure.find(reason), std::string::npos) << result.failure;
    // Byte for byte the same, so the mark is kept and a later run still sees a file that needs a
    // rebuild.
    EXPECT_EQ(read_file(path), bytes);
  }

  // A missing directory is a failure; a missing file in a directory that
  // exists is nothing to rebuild.
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  char saved[config_path_size];
  std::strcpy(saved, user_path);
  std::strcpy(user_path, dir.file("NOWHERE/USERS").c_str());
  const RebuildResult nowhere = REBUILD_INDEX_FILE(user_def);
  // The directory exists, but this test has written only FILES.DAT into it, so there is no user
  // file.
  std::strcpy(user_path, dir.file("USERS").c_str());
  const RebuildResult absent = REBUILD_INDEX_FILE(user_def);
  std::strcpy(user_path, saved);
  STOP_ENGINE();
  EXPECT_NE(nowhere.failure.find("directory"), std::string::npos) << nowhere.failure;
  EXPECT_EQ(absent.failure, "");
  // An empty failure text alone would also fit a finished rebuild; rebuilt tells the two apart.
  EXPECT_FALSE(absent.rebuilt);
}

TEST_F(Rebuild, FailuresEndWithOneAndLeaveTheMark) {
  // A message file whose areas do not tile it.
  std::string main = board.file("MAIN.DAT");
  ASSERT_EQ(MAKE_VARIABLE_FILE(main, spaced_records("M")), "");
  as_packed_variable(main);
  std::string bytes = read_file(main);
  // Clears the high byte of the first area's mark, so the walk over the areas fails at its start.
  bytes[header_of(bytes).node_size + 1] = 0;
  write_file(main, bytes);
  EXPECT_EQ(RUN({"N", "2", "M 0"}).exit_code, 1);
  EXPECT_EQ(read_file(main), bytes);

  // The main directory does not exist.
  board.config.main_dir = board.file("GONE");
  // The configuration is still written into the board's own directory; just the main directory
  // named in it has changed.
  board.WRITE_CONFIG();
  EXPECT_EQ(RUN({"N", "2", "X 0"}).exit_code, 1);

  // Paths too long for the board's buffers: the tool's own exit, no log.
  board.config.main_dir = board.path() + "/" + std::string(100, 'D');
  board.config.file_size = 2000;
  board.WRITE_CONFIG();
  RunResult run = RUN({"N", "2", "X 0"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_FALSE(file_exists(board.file("ZUVEDEZ.ERR")));
}

// The user file is the user file whatever name reaches it: each gets its
// index rebuilt, marked or not, and none is only recounted (which would
// clear the mark and keep an index that has lost its keys).
TEST_F(Rebuild, DirectFormRebuildsWhateverTheMarkAndTheName) {
  const std::string index = read_file(board.file("USERS.IDX"));
  const std::string names[] = {"USERS.DAT", "./USERS.DAT", "users.dat", board.path() + "/USERS.DAT",
                               board.path() + "\\USERS.DAT"};
  for (const std::string& name : names) {
    for (const bool marked : {false, true}) {
      SCOPED_TRACE(name + (marked ? " marked" : " unmarked"));
      write_file(board.file("USERS.DAT"), marked ? with_flag(user_data, rebuild_mark) : user_data);
      write_file(board.file("USERS.IDX"), index.substr(0, 64 * 4));  // keys lost
      RunResult run = RUN({name});
      EXPECT_EQ(run.exit_code, 0) << run.errors;
      EXPECT_EQ(run.screen, rebuilt_line("USERS", active_users));
      EXPECT_EQ(header_of(read_file(board.file("USERS.DAT"))).update_flag, 0);
      expect_users_indexed();
    }
  }
  // A file named by hand that is not there is a failure.
  EXPECT_EQ(RUN({board.path() + "\\NOSUCH.DAT"}).exit_code, 1);
}

// A fixed-length file that the configuration defines no index for, with an
// index file beside it (a copy of a board's user file, or the file of
// another board): its keys cannot be rebuilt, so neither form clears its
// mark; the line names the file.
TEST_F(Rebuild, FixedFileWithAnIndexBesideItButNoDefinitionKeepsItsMark) {
  std::filesystem::create_directory(board.file("COPY"));
  const std::string copy = board.file("COPY/USERS.DAT");
  const std::string marked = with_flag(user_data, rebuild_mark);
  struct {
    const char* form;
    std::vector<std::string> args;
    std::map<std::string, std::string> extra;
  } cases[] = {
      {"direct", {copy}, {}},
      {"after a pack", {"N", "2", "X 0"}, {{"KIV_PACKED", copy}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    write_file(copy, marked);
    write_file(board.file("COPY/USERS.IDX"), read_file(board.file("USERS.IDX")));
    std::map<std::string, std::string> environment = {{"KIVCNF", board.path()}};
    environment.insert(c.extra.begin(), c.extra.end());
    RunResult run = RUN_DIVADAVA(board, c.args, environment);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find(copy + ": the index file " + board.file("COPY/USERS.IDX") + " stands beside it"),
              std::string::npos)
        << run.errors;
    EXPECT_TRUE(read_file(copy) == marked);
  }
}

// KIVCNF set but empty is not set: the configuration of the current
// directory, as the utility reads it.
TEST_F(Rebuild, EmptyKivcnfReadsTheConfigurationOfTheCurrentDirectory) {
  AS_PACKED();
  RunResult run = RUN_DIVADAVA(board, {"N", "2", "X 0"}, {{"KIVCNF", ""}});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(header_of(read_file(board.file("USERS.DAT"))).update_flag, 0);
  EXPECT_EQ(header_of(read_file(board.file("MEMBER.DAT"))).update_flag, 0);
  expect_users_indexed();
  expect_members_indexed();
}

// Two records with one key of an index without duplicates: the rebuild
// ends with 1, naming both records, and leaves the mark and the old index.
TEST_F(Rebuild, ARepeatedKeyNamesBothRecordsAndKeepsTheMark) {
  const uint32_t r = user_def.data_record_length, first = r * ((r + 127) / r);
  std::string bytes = user_data;
  bytes.replace(first + 4 * r, r, bytes.substr(first + 1 * r, r));  // users[4] a copy of users[1]
  write_file(board.file("USERS.DAT"), with_flag(bytes, rebuild_mark));
  const std::string index = read_file(board.file("USERS.IDX"));
  RunResult run = RUN({"N", "2", "X 0"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.errors, "DIVADAVA: " + board.path() + "/USERS.DAT: the records at " + std::to_string(first + r) +
                            " and " + std::to_string(first + 4 * r) + " have the same key in " +
                            user_def.indexes[user_index_k].symbolic_name +
                            ", which takes no duplicates: change or delete one of them\n");
  EXPECT_EQ(header_of(read_file(board.file("USERS.DAT"))).update_flag, rebuild_mark);
  EXPECT_EQ(read_file(board.file("USERS.IDX")), index);
}

TEST_F(Rebuild, HelpAndVersion) {
  for (const char* flag : {"-h", "--help"}) {
    RunResult run = RUN({flag});
    EXPECT_EQ(run.exit_code, 0);
    // rfind with position 0 tests whether the output begins with this text.
    EXPECT_EQ(run.screen.rfind("Usage: DIVADAVA", 0), 0u) << run.screen;
  }
  RunResult run = RUN({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.screen.rfind("DIVADAVA ", 0), 0u) << run.screen;
}

// ---- The check form ------------------------------------------------------

class CheckForm : public Rebuild {
 protected:
  // Opens the user definition on the board with the engine started.
  void open_users() {
    ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
    std::strcpy(saved_, user_path);
    std::strcpy(user_path, board.file("USERS").c_str());
    ASSERT_EQ(ISAM_OPEN(&user_def), 0);
  }
  void close_users() {
    ISAM_CLOSE(&user_def);
    std::strcpy(user_path, saved_);
    STOP_ENGINE();
  }
  std::vector<std::string> check(const std::string& name, const IsamFileDef* def, int* rc) {
    std::vector<std::string> lines;
    if (START_ENGINE(15, 64, 8) != 0) return {"no engine"};
    *rc = CHECK_DATA_FILE(name, def, &lines, &failure_);
    STOP_ENGINE();
    return lines;
  }
  char saved_[config_path_size];
  std::string failure_;  // of the last check
};

TEST_F(CheckForm, FindsEachPlantedFaultAndPassesSoundFiles) {
  const uint32_t r = user_def.data_record_length, first = r * ((r + 127) / r);
  const RecordPosition live = first + 2 * r;     // users[2]: active, with a handle
  const RecordPosition deleted = first + 3 * r;  // users[3]: deleted
  const std::vector<uint8_t> live_record = USER_RECORD_BYTES(users[2]);
  const std::string sound_users = read_file(board.file("USERS.DAT"));
  const std::string sound_index = read_file(board.file("USERS.IDX"));
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("FILES.DAT"), spaced_records("F")), "");
  const std::string sound_files = read_file(board.file("FILES.DAT"));

  struct Fault {
    const char* name;
    std::string file;
    std::function<void()> plant;
    std::string expected;  // a piece of the line that reports it
  };
  const int16_t handle_key = 1 + handle_index_k;  // key numbers when the user file is number 0
  const std::vector<Fault> faults = {
      {"a missing key", "USERS.DAT",
       [&] {
         open_users();
         uint8_t key[64];
         ASSERT_GT(BUILD_KEY(handle_key, live_record.data(), key, live), 0);
         ASSERT_EQ(DELETE_KEY(handle_key, key, live), 0);
         close_users();
       },
       "has no key"},
      {"an extra key", "USERS.DAT",
       [&] {
         open_users();
         std::string key = index_test_key("NOBODY-AT-ALL", 15);
         ASSERT_EQ(ADD_KEY(handle_key, reinterpret_cast<const uint8_t*>(key.data()), live, 0), 0);
         close_users();
       },
       "is not the key of the record at " + std::to_string(live)},
      {"a key moved to another record (as many keys as records)", "USERS.DAT",
       [&] {
         open_users();
         uint8_t key[64];
         ASSERT_GT(BUILD_KEY(handle_key, live_record.data(), key, live), 0);
         ASSERT_EQ(DELETE_KEY(handle_key, key, live), 0);
         ASSERT_EQ(ADD_KEY(handle_key, key, live - r, 0), 0);
         close_users();
       },
       "is not the key of the record at " + std::to_string(live - r)},
      {"a key pointing at a deleted record", "USERS.DAT",
       [&] {
         open_users();
         std::string key = index_test_key("GHOST", 15);
         ASSERT_EQ(ADD_KEY(handle_key, reinterpret_cast<const uint8_t*>(key.data()), deleted, 0), 0);
         close_users();
       },
       "points at the deleted record at " + std::to_string(deleted)},
      {"a broken link in the chain of deleted records", "USERS.DAT",
       [&] {
         std::string bytes = read_file(board.file("USERS.DAT"));
         const uint32_t head = header_of(bytes).free_chain;
         platform::put_le32(reinterpret_cast<uint8_t*>(bytes.data()) + head + 1, live);
         write_file(board.file("USERS.DAT"), bytes);
       },
       "chain of deleted records leads to the active record"},
      {"a deleted record left off the chain", "USERS.DAT",
       [&] {
         std::string bytes = read_file(board.file("USERS.DAT"));
         auto* b = reinterpret_cast<uint8_t*>(bytes.data());
         const uint32_t head = header_of(bytes).free_chain;
         platform::put_le32(b + 24, platform::get_le32(b + head + 1));  // free_chain skips the first
         write_file(board.file("USERS.DAT"), bytes);
       },
       ": 1 deleted records are not on the chain of deleted records"},
      {"a chain of deleted records that loops", "USERS.DAT",
       [&] {
         std::string bytes = read_file(board.file("USERS.DAT"));
         auto* b = reinterpret_cast<uint8_t*>(bytes.data());
         const uint32_t head = header_of(bytes).free_chain;
         uint32_t last = head;
         while (platform::get_le32(b + last + 1) != 0) last = platform::get_le32(b + last + 1);
         platform::put_le32(b + last + 1, head);
         write_file(board.file("USERS.DAT"), bytes);
       },
       "the chain of deleted records loops"},
      {"a broken link between leaves", "USERS.DAT",
       [&] {
         std::string index = read_file(board.file("USERS.IDX"));
         // The first node place: the last node of a level gets a right link.
         auto* b = reinterpret_cast<uint8_t*>(index.data());
         for (size_t at = 512; at + 512 <= index.size(); at += 512) {
           if (b[at + 12] == 1 && platform::get_le32(b + at) == 0 && platform::get_le32(b + at + 4) != 0) {
             platform::put_le32(b + at, 512);
             break;
           }
         }
         write_file(board.file("USERS.IDX"), index);
       },
       "invariant"},
      {"a free area left out of the free-space index", "FILES.DAT",
       [&] {
         ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
         ASSERT_EQ(OPEN_FILE(0, board.file("FILES.DAT").c_str(), variable_board_mode), 0);
         uint8_t key[space_key_length], found[space_key_length];
         SPACE_KEY(key, 1, 0);
         const RecordPosition area = FIND_GREATER_EQUAL(0, key, found);
         ASSERT_NE(area, 0u);
         ASSERT_EQ(DELETE_KEY(0, found, area), 0);
         CLOSE_FILE(0);
         STOP_ENGINE();
       },
       "a free area missing from the free-space index"},
      {"a damaged area mark", "FILES.DAT",
       [&] {
         std::string bytes = read_file(board.file("FILES.DAT"));
         bytes[header_of(bytes).node_size + 6 + 200] = 'x';
         write_file(board.file("FILES.DAT"), bytes);
       },
       "an area with a damaged mark"},
      {"the rebuild mark", "USERS.DAT", [&] { mark(board.file("USERS.DAT")); }, "carries the rebuild mark"},
      {"a data file cut short", "FILES.DAT",
       [&] {
         const std::string bytes = read_file(board.file("FILES.DAT"));
         write_file(board.file("FILES.DAT"), bytes.substr(0, header_of(bytes).logical_end + 1 - 100));
       },
       "bytes, the file holds " + std::to_string(header_of(sound_files).logical_end + 1 - 100) +
           ": restore the file from its backup"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    write_file(board.file("USERS.DAT"), sound_users);
    write_file(board.file("USERS.IDX"), sound_index);
    write_file(board.file("FILES.DAT"), sound_files);
    int rc = -1;
    const std::string path = board.file(fault.file);
    const IsamFileDef* def = fault.file == "USERS.DAT" ? &user_def : nullptr;
    ASSERT_EQ(check(path, def, &rc), std::vector<std::string>{});
    EXPECT_EQ(rc, check_sound);
    fault.plant();
    const std::string planted = read_file(path);
    const std::vector<std::string> lines = check(path, def, &rc);
    EXPECT_EQ(rc, check_problems);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_NE(all.find(fault.expected), std::string::npos) << all;
    EXPECT_EQ(read_file(path), planted) << "the check changed the file";
  }
}

TEST_F(CheckForm, ExitCodesOfTheProgram) {
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("MAIN.DAT"), spaced_records("M")), "");
  ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"), {{"FORUM1", board.path()}, {"FORUM2", board.path()}}), "");
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("FORUM2.DAT"), spaced_records("F")), "");
  board.config.forum_count = 2;
  board.WRITE_CONFIG();
  // Every file the configuration names, sound (forum 1 has no messages).
  RunResult run = RUN({"--check"});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_EQ(run.screen, "");
  // A damaged area in a forum's file is found by default.
  const std::string forum = read_file(board.file("FORUM2.DAT"));
  std::string damaged = forum;
  damaged[header_of(forum).node_size + 6 + 200 + 1] = 'x';
  write_file(board.file("FORUM2.DAT"), damaged);
  run = RUN({"--check"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.screen.rfind(board.path() + "/FORUM2.DAT: an area with a damaged mark at ", 0), 0u) << run.screen;
  EXPECT_NE(run.screen.find("restore the file from its backup (free space invariant 1)"), std::string::npos)
      << run.screen;
  write_file(board.file("FORUM2.DAT"), forum);
  // A problem: 3, one line naming the file and what to run.
  mark(board.file("MEMBER.DAT"));
  run = RUN({"--check"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.screen, board.path() + "/MEMBER.DAT: carries the rebuild mark (a pack or a rebuild did not finish): "
                                       "run divadava " + board.path() + "/MEMBER.DAT\n");
  EXPECT_EQ(run.errors, "");
  // A file that cannot be opened: 1, the reason in words on standard error;
  // the file after it is still checked.
  run = RUN({"--check", board.path() + "\\NOSUCH.DAT", board.path() + "\\MEMBER.DAT"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.errors, "DIVADAVA: " + board.path() + "/NOSUCH.DAT: cannot be opened: not found (DOS error 2)\n");
  EXPECT_NE(run.screen.find("MEMBER.DAT: carries the rebuild mark"), std::string::npos) << run.screen;
  // After the rebuild the board is sound again.
  EXPECT_EQ(RUN({"N", "2", "X 0"}).exit_code, 0);
  EXPECT_EQ(RUN({"--check"}).exit_code, 0);
}

// A user or member file named by hand is checked with its index whatever
// name reaches it: without its index file it is not sound.
TEST_F(CheckForm, NamedFileOfTheConfigurationIsCheckedWithItsIndexUnderAnyName) {
  std::filesystem::remove(board.file("USERS.IDX"));
  std::filesystem::remove(board.file("MEMBER.IDX"));
  const std::string names[] = {"USERS.DAT",  "./users.dat", board.path() + "/USERS.DAT", board.path() + "\\USERS.DAT",
                               "MEMBER.DAT", "member.dat"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RunResult run = RUN({"--check", name});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_NE(run.screen.find(".IDX: not found: run divadava "), std::string::npos) << run.screen;
  }
}

// One damaged node of one index is one line, under that index's name; the
// keys of the sound indexes are still checked against the records.
TEST_F(CheckForm, ABrokenTreeIsOneLineAndTheOtherIndexesAreStillChecked) {
  const uint32_t r = user_def.data_record_length, first = r * ((r + 127) / r);
  const RecordPosition live = first + 2 * r;
  const std::vector<uint8_t> live_record = USER_RECORD_BYTES(users[2]);
  open_users();
  uint8_t key[64];
  ASSERT_GT(BUILD_KEY(1 + handle_index_k, live_record.data(), key, live), 0);
  ASSERT_EQ(DELETE_KEY(1 + handle_index_k, key, live), 0);
  close_users();
  std::string index = read_file(board.file("USERS.IDX"));
  auto* b = reinterpret_cast<uint8_t*>(index.data());
  size_t damaged = 0;
  for (size_t at = 512; at + 512 <= index.size() && damaged == 0; at += 512)
    if (b[at + 12] == 1 && b[at + 13] == level_index_k && platform::get_le32(b + at + 4) != free_node_mark) damaged = at;
  ASSERT_NE(damaged, 0u);
  platform::put_le16(b + damaged + 10, 600);  // bytes_used past the node
  write_file(board.file("USERS.IDX"), index);

  int rc = -1;
  const std::vector<std::string> lines = check(board.file("USERS.DAT"), &user_def, &rc);
  EXPECT_EQ(rc, check_problems);
  const std::string idx = board.file("USERS.IDX") + " ";
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind(idx + user_def.indexes[level_index_k].symbolic_name + ": a damaged node at node " +
                               std::to_string(damaged),
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("run divadava " + board.file("USERS.DAT") + " to rebuild the index (tree invariant 1)"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].rfind(idx + user_def.indexes[handle_index_k].symbolic_name + ": the record at " +
                               std::to_string(live) + " has no key",
                           0),
            0u)
      << lines[1];
}

// Past its budget of problems the check of a file stops, and says so.
TEST_F(CheckForm, TheCheckOfAFileStopsAfterItsBudgetOfProblems) {
  // An index file without keys: every record misses its key in each index.
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("EMPTY"), {}), "");
  write_file(board.file("USERS.IDX"), read_file(board.file("EMPTY.IDX")));
  int rc = -1;
  const std::vector<std::string> lines = check(board.file("USERS.DAT"), &user_def, &rc);
  EXPECT_EQ(rc, check_problems);
  ASSERT_EQ(lines.size(), static_cast<size_t>(check_problem_budget) + 1);
  EXPECT_NE(lines[0].find(" has no key "), std::string::npos) << lines[0];
  EXPECT_EQ(lines.back().rfind("... the check stopped after 100 problems", 0), 0u) << lines.back();
}

// A file that the check cannot read is a failure with the host's reason in
// words, not a problem found.
TEST_F(CheckForm, AFileThatCannotBeCheckedIsAFailureInWords) {
  using test_support::CallKind;
  const std::string users = board.file("USERS.DAT"), index = board.file("USERS.IDX");
  struct Case {
    const char* name;
    CallKind kind;
    uint32_t nth;  // opens: the data file's two, then the index file's
    uint16_t error;
    std::string failure;  // the start of what the check says
  };
  const std::vector<Case> cases = {
      {"the data file is not the account's", CallKind::open, 1, platform::dos_access_denied,
       users + ": cannot be opened: permission denied (DOS error 5)"},
      {"the data file is held by another program", CallKind::open, 1, platform::dos_sharing_violation,
       users + ": cannot be opened: it is held by another program (DOS error 32)"},
      {"the index file is held by another program", CallKind::open, 3, platform::dos_sharing_violation,
       index + ": cannot be opened: it is held by another program (DOS error 32)"},
      {"the records cannot be read", CallKind::read, 2, platform::dos_read_fault,
       users + ": the record at " + std::to_string(user_def.data_record_length * 1) +
           " cannot be read: the disk cannot be read (DOS error 30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FaultFileSystem fault;
    fault.fail_call(c.kind, c.nth, c.error, true);
    int rc = -1;
    std::vector<std::string> lines;
    {
      test_support::ScopedFileSystem scoped(fault);
      lines = check(users, &user_def, &rc);
    }
    EXPECT_EQ(rc, check_unreadable);
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(failure_, c.failure);
  }
}

// A board the account may read but not write is checked as any other.
TEST_F(CheckForm, ABoardThatCannotBeWrittenIsChecked) {
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("FILES.DAT"), spaced_records("F")), "");
  test_support::FaultFileSystem fault;
  fault.deny_writes();
  test_support::ScopedFileSystem scoped(fault);
  const std::vector<std::pair<std::string, const IsamFileDef*>> files = {
      {"USERS.DAT", &user_def}, {"MEMBER.DAT", &member_def}, {"FILES.DAT", nullptr}};
  for (const auto& [name, def] : files) {
    SCOPED_TRACE(name);
    int rc = -1;
    EXPECT_EQ(check(board.file(name), def, &rc), std::vector<std::string>{});
    EXPECT_EQ(rc, check_sound) << failure_;
  }
  EXPECT_EQ(fault.faults(), 0u) << "the check asked to write";
}

// ---- Pack, rebuild, pack again, with the real tool ------------------------

TEST_F(PackAndRebuild, EveryModeCanPackAgainAfterTheRebuild) {
  // Posted 1000 seconds after the start of 1970, so it is far older than the 30 days given to the
  // message packs; the other message is posted now.
  const std::string old_message = MESSAGE_RECORD_BYTES({.from = "JOHN SMITH", .number = 3, .posted_time = 1000});
  const std::string new_message =
      MESSAGE_RECORD_BYTES({.from = "JOHN SMITH", .number = 4, .posted_time = static_cast<int32_t>(std::time(nullptr))});
  ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"),
                             {{"FORUM1", board.path()}, {"FORUM2", board.path()}, {"FORUM3", board.path()}}),
            "");
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    std::string file;
  };
  // One entry for each kind of pack, with the file it works on; that file's mark is read after
  // each pass.
  const std::vector<Mode> modes = {
      {"U", {"USERS.DAT", "U", "N", "120", "90"}, "USERS.DAT"},
      {"R", {"MEMBER.DAT", "R"}, "MEMBER.DAT"},
      {"M on the main board", {"M", "0", "30", "N"}, "MAIN.DAT"},
      {"M on a forum", {"M", "3", "30", "N"}, "FORUM3.DAT"},
      {"F on a file base", {"FILES.DAT", "F"}, "FILES.DAT"},
      {"F on the file keys", {"FILEKEY.DAT", "F"}, "FILEKEY.DAT"},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    // The board is built again for each mode, with something to remove in both files: a user last
    // seen 300 days ago, and memberships that are deleted or have user number -1.
    ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"),
                                     {{.first = "JOHN", .last = "SMITH", .sequence = 1, .last_call = days_ago(2)},
                                      {.first = "OLD", .last = "ONE", .sequence = 2, .last_call = days_ago(300)}}),
              "");
    ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), {{.usernum = 1, .forum = 3},
                                                              {.usernum = 1, .forum = 2, .deleted = true},
                                                              {.usernum = -1, .forum = 1}}),
              "");
    std::vector<VariableSample> records = spaced_records(mode.file);
    // Twenty records, ten of them freed, are enough here; a deep free-space index is not the point
    // of this test.
    records.resize(20);
    // A message pack needs records in message form, so the plain text records are replaced; the
    // third of the four is already freed.
    if (mode.file == "MAIN.DAT" || mode.file == "FORUM3.DAT")
      records = {{old_message}, {new_message}, {old_message, true}, {new_message}};
    // In the U and R modes the variable file goes to SPARE.DAT, because writing it under mode.file
    // would destroy the user or member file just made.
    ASSERT_EQ(MAKE_VARIABLE_FILE(board.file(mode.file == "USERS.DAT" || mode.file == "MEMBER.DAT" ? "SPARE.DAT"
                                                                                                   : mode.file),
                                 records),
              "");
    // The second pass opens what the first pack and the rebuild left behind, so a file that is
    // sound to look at but cannot be packed again fails here.
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      RunResult run = RUN_PACK(mode.args);
      EXPECT_EQ(run.exit_code, 0) << run.screen;
      EXPECT_EQ(header_of(read_file(board.file(mode.file))).update_flag, 0);
    }
    // FILES returns a list made beforehand, so files can be removed while it is walked. The
    // configuration and the forum file stay, as they are written once for all modes.
    for (const std::string& name : board.FILES())
      if (name != "VOZOVA.CNF" && name != "FORUMS.DAT") std::filesystem::remove(board.file(name));
  }
}
}  // namespace
