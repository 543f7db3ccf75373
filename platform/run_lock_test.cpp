// The run's claim: held across the close of every other handle of the file
// and across its rename, seen by another process, given up at exec.

#include "platform/run_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform;
using test_support::TempDir;
using test_support::write_file;

// What claim_file(path) returns in a child process that has dropped its
// copies of this process's claims (as a process started anew holds none).
int CLAIM_IN_OTHER_PROCESS(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    release_claims();
    _exit(claim_file(path.c_str()));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RunLock : public ::testing::Test {
 protected:
  void TearDown() override { release_claims(); }
  TempDir dir;
};

TEST_F(RunLock, ClaimOutlivesOtherHandlesAndFollowsTheFileThroughARename) {
  const std::string data = dir.file("X.DAT"), backup = dir.file("X.BAK");
  write_file(data, "old data");
  ASSERT_EQ(claim_file(data.c_str()), 0);
  EXPECT_EQ(claim_file(data.c_str()), 0);  // this run holds it already

  // The record manager's handle comes and goes; the sharing lock goes with
  // it, the claim does not.
  const Handle handle = fs().open(data.c_str(), access_read_write);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(is_claimed(handle));
  fs().close(handle);
  EXPECT_EQ(CLAIM_IN_OTHER_PROCESS(data), dos_sharing_violation);

  ASSERT_EQ(fs().rename(data.c_str(), backup.c_str()), 0);
  EXPECT_EQ(CLAIM_IN_OTHER_PROCESS(backup), dos_sharing_violation);
  EXPECT_EQ(CLAIM_IN_OTHER_PROCESS(data), dos_file_not_found);

  // A new file under the old name is not claimed until this run claims it.
  write_file(data, "packed data");
  const Handle fresh = fs().open(data.c_str(), access_read_only);
  EXPECT_FALSE(is_claimed(fresh));
  fs().close(fresh);
  EXPECT_EQ(CLAIM_IN_OTHER_PROCESS(data), 0);

  release_claims();
  EXPECT_EQ(CLAIM_IN_OTHER_PROCESS(backup), 0);
}

// Another program runs in place of this one (the hand-over): the claim goes.
TEST_F(RunLock, ClaimIsGivenUpWhenAnotherProgramRunsInPlace) {
  const std::string data = dir.file("X.DAT");
  write_file(data, "data");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (claim_file(data.c_str()) != 0) _exit(1);
    // The descriptor of the pipe stays open across exec; sleep holds the
    // process while the parent looks.
    const std::string command = "echo x >&" + std::to_string(ready[1]) + "; exec sleep 2";
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(2);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  EXPECT_EQ(CLAIM_IN_OTHER_PROCESS(data), 0);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}

}  // namespace
