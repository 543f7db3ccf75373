// The user pack under failing writes: each write of a run fails once in
// turn, in a child process, and every run either ends through the exit
// that names what failed or goes on past a failure of the member clean-up,
// which it reports in a warning entry. The old user file's records are never
// written. The faults meet either every write of the pack, or only the
// writes that the host layer's buffering passes on (where held records go
// at the close).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run/configuration.h"
#include "zuvedez/pack_run.h"
#include "run/run_options.h"
#include "run/text.h"
#include "platform/buffered_file_system.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"
#include "make_board/user_board.h"

namespace {

using test_support::CallKind;
using test_support::FaultFileSystem;
using test_support::file_exists;
using test_support::read_file;

// Two users that stay around two that go (one with memberships), so that
// the run obtains and writes records and deletes members.
const std::vector<UserSample> users = {
    {.first = "ANN", .last = "KEPT", .level = 90, .sequence = 1},
    {.first = "BOB", .last = "LOCKED", .level = 0, .sequence = 2},
    {.first = "CY", .last = "KEPT", .level = 95, .sequence = 3},
    {.first = "DI", .last = "LOCKED", .level = 0, .sequence = 4},
};
const std::vector<MemberSample> members = {
    {.usernum = 1, .forum = 1}, {.usernum = 2, .forum = 1}, {.usernum = 2, .forum = 2}, {.usernum = 3, .forum = 2}};

constexpr int no_fault_delivered = 100;

// Runs COMPACT on USERS.DAT in the current directory with keep_locked_out
// N, failing call number nth of the kind once; ends with the exit code of
// the failure, or 0 after a pack that saw the fault and went on, or
// no_fault_delivered. With beneath_buffering the faults meet what the
// buffering passes on.
[[noreturn]] void RUN_CHILD(uint32_t nth, bool beneath_buffering, CallKind kind = CallKind::write) {
  platform::set_console_stream(std::fopen("/dev/null", "w"));
  std::strcpy(data_name, "USERS.DAT");
  std::strcpy(temp_name, "USERS.TMP");
  std::strcpy(backup_name, "USERS.BAK");
  std::strcpy(index_name, "USERS.IDX");
  std::strcpy(user_path, "USERS");
  std::strcpy(member_path, "MEMBER");
  // The run looks for the rebuild tool of its hand-over before it changes
  // anything; the current directory is the last place it looks.
  test_support::write_program("DIVADAVA", "#!/bin/sh\n");
  std::strcpy(run_date, "01/15/26");
  run_year = 2026;
  pack_options = PackOptions{};
  pack_options.pack_users = 1;
  pack_options.keep_locked_out = 'N';
  pack_options.purge_limit = 365;
  pack_options.keep_level = 90;
  static FaultFileSystem faults;
  faults.fail_call(kind, nth, platform::dos_access_denied);
  static platform::BufferedFileSystem buffered(faults);
  platform::set_fs(beneath_buffering ? static_cast<platform::FileSystem*>(&buffered) : &faults);
  COMPACT(data_name);
  std::exit(faults.faults() == 0 ? no_fault_delivered : 0);
}

void REMAKE_BOARD(const test_support::TempDir& dir) {
  for (const char* name : {"USERS.DAT", "USERS.IDX", "MEMBER.DAT", "MEMBER.IDX", "USERS.TMP", "USERS.JNL", "ZUVEDEZ.ERR"})
    std::filesystem::remove(dir.file(name));
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(dir.file("USERS"), users), "");
  ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(dir.file("MEMBER"), members), "");
}

class UserPackFaults : public ::testing::TestWithParam<bool> {};

TEST_P(UserPackFaults, EveryFailingWriteEndsWithItsOwnExitOrIsSilent) {
  const bool beneath_buffering = GetParam();
  test_support::TempDir dir(true);
  const std::map<std::string, int> exits = {
      {"File USERS.DAT is In Use", 10},
      {"COMDAT : Could not create Temporary Data File USERS.TMP", 12},
      {"COMDAT : Could not Obtain New Record", 12},
      {"COMDAT : Could not Write New Record", 12},
      {"COMDAT : Could Not Write Header Record", 15},
      {"COMDAT : Could not Write Journal USERS.JNL", 12},
  };
  // Under buffering the records and the header reach the host when the new
  // file is synced, a failure there being a failed write of the new file.
  const std::set<std::string> unseen_under_buffering = {"COMDAT : Could not Obtain New Record",
                                                        "COMDAT : Could Not Write Header Record"};
  // What a pack that meets no fault leaves as the new file.
  REMAKE_BOARD(dir);
  EXPECT_EXIT(RUN_CHILD(1000, beneath_buffering), ::testing::ExitedWithCode(no_fault_delivered), "");
  const std::string packed = read_file(dir.file("USERS.TMP"));
  ASSERT_GT(packed.size(), 64u);

  std::set<std::string> seen;
  for (uint32_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    REMAKE_BOARD(dir);
    const std::string original = read_file(dir.file("USERS.DAT"));
    const std::string member_data = read_file(dir.file("MEMBER.DAT"));
    const std::string member_index = read_file(dir.file("MEMBER.IDX"));

    int code = -1;
    EXPECT_EXIT(RUN_CHILD(nth, beneath_buffering), ([&code](int status) {
                  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                  return true;
                }),
                "");
    if (code == no_fault_delivered) break;
    ASSERT_LT(nth, 500u) << "the run never ends without a fault";

    // The records of the old file stay as they were, whatever failed.
    EXPECT_TRUE(read_file(dir.file("USERS.DAT")).substr(64) == original.substr(64));
    if (code == 0) {
      // A failure the run goes on past (a look at a file that need not be
      // there) leaves the new file whole and its journal written.
      EXPECT_TRUE(read_file(dir.file("USERS.TMP")) == packed);
      EXPECT_TRUE(file_exists(dir.file("USERS.JNL")));
      continue;
    }
    // A run that failed left no journal: the memberships stay for the next.
    EXPECT_FALSE(file_exists(dir.file("USERS.JNL")));
    // A run that failed changed no membership: the clean-up comes after the
    // new file's header.
    EXPECT_TRUE(read_file(dir.file("MEMBER.DAT")) == member_data);
    EXPECT_TRUE(read_file(dir.file("MEMBER.IDX")) == member_index);
    const std::string log = read_file(dir.file("ZUVEDEZ.ERR"));
    const size_t start = log.find("\r\n\r\n  ");
    ASSERT_NE(start, std::string::npos) << log;
    const std::string message = log.substr(start + 6, log.find("\r\n", start + 6) - start - 6);
    ASSERT_TRUE(exits.count(message)) << "exit " << code << ": " << message;
    EXPECT_EQ(code, exits.at(message)) << message;
    EXPECT_NE(log.find("  Error = "), std::string::npos) << log;
    seen.insert(message);
  }
  for (const auto& [message, code] : exits) {
    if (beneath_buffering && unseen_under_buffering.count(message)) continue;
    EXPECT_TRUE(seen.count(message)) << "never seen: " << message;
  }
}

// Each read of the pack fails once in turn: the run ends through the exit
// that names what failed, or goes on with its new file whole; a failed read of the old file ends the run even
// when its records come whole when read again one by one.
TEST(UserPackReadFaults, EveryFailingReadEndsWithItsOwnExitOrAWarning) {
  test_support::TempDir dir(true);
  const std::map<std::string, int> exits = {
      {"File USERS.DAT is In Use", 10},
      {"COMDAT : Could not create Temporary Data File USERS.TMP", 12},
      {"COMDAT : Could not Read Existing Record", 12},
      {"COMDAT : Could not Write Journal USERS.JNL", 12},
  };
  REMAKE_BOARD(dir);
  EXPECT_EXIT(RUN_CHILD(1000, false, CallKind::read), ::testing::ExitedWithCode(no_fault_delivered), "");
  const std::string packed = read_file(dir.file("USERS.TMP"));

  std::set<std::string> seen;
  for (uint32_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    REMAKE_BOARD(dir);
    int code = -1;
    EXPECT_EXIT(RUN_CHILD(nth, false, CallKind::read), ([&code](int status) {
                  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                  return true;
                }),
                "");
    if (code == no_fault_delivered) break;
    ASSERT_LT(nth, 500u) << "the run never ends without a fault";
    const std::string log = file_exists(dir.file("ZUVEDEZ.ERR")) ? read_file(dir.file("ZUVEDEZ.ERR")) : "";
    if (code == 0) {
      // The pack went on, with the new file whole and no entry in the log:
      // past a failed look for a swap cut off before (which then finds
      // none) or at the member file (every removed user then goes into the
      // journal, whose deletions find what there is).
      EXPECT_EQ(log, "");
      EXPECT_TRUE(read_file(dir.file("USERS.TMP")) == packed);
      continue;
    }
    const size_t start = log.find("\r\n\r\n  ");
    ASSERT_NE(start, std::string::npos) << "exit " << code << ", log: " << log;
    const std::string message = log.substr(start + 6, log.find("\r\n", start + 6) - start - 6);
    ASSERT_TRUE(exits.count(message)) << "exit " << code << ": " << message;
    EXPECT_EQ(code, exits.at(message)) << message;
    EXPECT_NE(log.find("  Error = 36\r\n"), std::string::npos) << log;
    seen.insert(message);
  }
  EXPECT_TRUE(seen.count("COMDAT : Could not Read Existing Record")) << "no read of the old file failed";
}

INSTANTIATE_TEST_SUITE_P(Writes, UserPackFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BeneathTheBuffering" : "OfThePack";
                         });

}  // namespace
