// Sharing between processes: another process of this system holds a file
// open, and this one tries to open it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

FileSystem& host() { return host_fs(); }

// A child process that opens a file through the host file system and holds
// it open until the object is destroyed.
class OtherProcess {
 public:
  OtherProcess(const std::string& path, uint16_t mode) {
    int report[2], release[2];
    if (pipe(report) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(release[1]);
      const Handle h = host().open(path.c_str(), mode);
      const int result = h >= 0 ? 0 : host().last_error();
      (void)!::write(report[1], &result, sizeof result);
      char byte;
      while (::read(release[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(report[1]);
    close(release[0]);
    release_ = release[1];
    if (::read(report[0], &result_, sizeof result_) != sizeof result_) result_ = -1;
    close(report[0]);
  }
  ~OtherProcess() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // 0 when the child's open succeeded, else its DOS error code.
  int result() const { return result_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int result_ = -1;
};

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(file, "old data"); }
  TempDir dir;
  const std::string file = dir.file("USERS.DAT");
};

// This process's open of the file; -1 when refused, and then the code.
int try_open(const std::string& path, uint16_t mode, uint16_t* code) {
  const Handle h = host().open(path.c_str(), mode);
  if (h < 0) {
    *code = host().last_error();
    return -1;
  }
  host().close(h);
  return 0;
}

TEST_F(SharingTest, WriterElsewhereRefusesAllButDenyNone) {
  OtherProcess writer(file, access_read_write | share_compatibility);
  ASSERT_EQ(writer.result(), 0);
  struct Case {
    const char* what;
    std::function<Handle()> call;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"read-write", [&] { return host().open(file.c_str(), access_read_write); }, true},
      {"read-only", [&] { return host().open(file.c_str(), access_read_only); }, true},
      {"write-only deny-write",
       [&] { return host().open(file.c_str(), access_write_only | share_deny_write); }, true},
      {"create", [&] { return host().create(file.c_str(), 0); }, true},
      {"extended open, replace", [&] { return host().extended_open(file.c_str(), 0x2091, 0, 0x12); },
       true},
      {"read-only deny-none",
       [&] { return host().open(file.c_str(), access_read_only | share_deny_none); }, false},
  };
  for (const Case& c : cases) {
    const Handle h = c.call();
    if (c.refused) {
      EXPECT_EQ(h, -1) << c.what;
      EXPECT_EQ(host().last_error(), dos_sharing_violation) << c.what;
    } else {
      EXPECT_GE(h, 0) << c.what;
      if (h >= 0) host().close(h);
    }
  }
  EXPECT_EQ(read_file(file), "old data");  // nothing was emptied
}

TEST_F(SharingTest, ReadersShareAndKeepWritersOut) {
  OtherProcess reader(file, access_read_only);
  ASSERT_EQ(reader.result(), 0);
  uint16_t code = 0;
  EXPECT_EQ(try_open(file, access_read_only, &code), 0);
  EXPECT_EQ(try_open(file, access_read_write | share_deny_none, &code), 0);
  EXPECT_EQ(try_open(file, access_read_write, &code), -1);
  EXPECT_EQ(code, dos_sharing_violation);
}

TEST_F(SharingTest, OwnHandlesDoNotConflictAndClosingOneKeepsTheLock) {
  const Handle first = host().open(file.c_str(), access_read_write);
  const Handle second = host().open(file.c_str(), access_read_write);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // A deny-none open and close, as the file copy makes on a held file.
  const Handle copy_source = host().open(file.c_str(), access_read_only | share_deny_none);
  ASSERT_GE(copy_source, 0);
  EXPECT_EQ(host().close(copy_source), 0);
  EXPECT_EQ(OtherProcess(file, access_read_only).result(), dos_sharing_violation);

  EXPECT_EQ(host().close(first), 0);
  EXPECT_EQ(OtherProcess(file, access_read_write).result(), dos_sharing_violation);
  EXPECT_EQ(host().close(second), 0);
  EXPECT_EQ(OtherProcess(file, access_read_write).result(), 0);
}

TEST_F(SharingTest, RefusedOpenKeepsTheLocksAlreadyHeld) {
  const Handle mine = host().open(file.c_str(), access_read_only);
  ASSERT_GE(mine, 0);
  {
    OtherProcess reader(file, access_read_only);
    ASSERT_EQ(reader.result(), 0);
    uint16_t code = 0;
    EXPECT_EQ(try_open(file, access_read_write, &code), -1);  // its close drops our locks
    EXPECT_EQ(code, dos_sharing_violation);
  }
  // The shared lock came back: a writer elsewhere is still kept out.
  EXPECT_EQ(OtherProcess(file, access_read_write).result(), dos_sharing_violation);
  EXPECT_EQ(host().close(mine), 0);
}

}  // namespace
