/*
 * Tests the file system that makes chosen calls fail, and shows how to drive other code through
 * every failure with it. Each fixture test starts with a ten-byte file and a FaultFileSystem
 * installed as fs(). A test sets a fault by the number of the call or by a count of bytes, makes
 * its calls, and checks the results, the error code, the number of faults and the bytes left in
 * the file.
 */
#include "tests/support/fault_file_system.h"

#include "platform/buffered_file_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Handle;
using test_support::CallKind;
using test_support::FaultFileSystem;
using test_support::read_file;
using test_support::ScopedFileSystem;
using test_support::TempDir;
using test_support::write_file;

// The order of the members matters: file is built from dir, and installed is destroyed before
// faults, so fs() no longer points at faults when that object goes. Writing the file in SetUp does
// not show in the counts, though faults is already installed by then.
class FaultFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(file, "0123456789"); }
  TempDir dir;
  const std::string file = dir.file("DATA.DAT");
  FaultFileSystem faults;
  ScopedFileSystem installed{faults};
};

TEST_F(FaultFileSystemTest, CountsCallsByKind) {
  platform::FileSystem& fs = platform::fs();
  ASSERT_EQ(&fs, &faults);
  const Handle h = fs.open(file.c_str(), platform::access_read_write);
  ASSERT_GE(h, 0);
  char buffer[10];
  EXPECT_EQ(fs.read(h, buffer, 5), 5);
  EXPECT_EQ(fs.read(h, buffer, 5), 5);
  EXPECT_EQ(fs.seek(h, 0, platform::seek_from_start), 0);
  EXPECT_EQ(fs.write(h, "ab", 2), 2);
  uint16_t date, time;
  EXPECT_EQ(fs.get_file_time(h, &date, &time), 0);
  EXPECT_EQ(fs.close(h), 0);
  EXPECT_EQ(faults.calls(CallKind::open), 1u);
  EXPECT_EQ(faults.calls(CallKind::read), 2u);
  EXPECT_EQ(faults.calls(CallKind::seek), 1u);
  EXPECT_EQ(faults.calls(CallKind::write), 1u);
  EXPECT_EQ(faults.calls(CallKind::file_time), 1u);
  EXPECT_EQ(faults.calls(CallKind::close), 1u);
  // The total over all kinds: 1 open, 2 reads, 1 seek, 1 write, 1 file time and 1 close make 7.
  EXPECT_EQ(faults.calls(CallKind::any), 7u);
  EXPECT_EQ(faults.faults(), 0u);
  faults.reset();
  EXPECT_EQ(faults.calls(CallKind::any), 0u);
}

TEST_F(FaultFileSystemTest, FailsTheNthCallOnceOrFromThenOn) {
  const Handle h = faults.open(file.c_str(), platform::access_read_write);
  ASSERT_GE(h, 0);
  faults.fail_call(CallKind::read, 2, platform::dos_read_fault);
  // Each kind has its own count, so the reads below do not use up the write's number. The last
  // argument keeps the fault in force from the second write on; the read fault above strikes once.
  faults.fail_call(CallKind::write, 2, platform::dos_write_fault, true);
  char buffer[2];
  EXPECT_EQ(faults.read(h, buffer, 2), 2);
  EXPECT_EQ(faults.read(h, buffer, 2), -1);
  EXPECT_EQ(faults.last_error(), platform::dos_read_fault);
  EXPECT_EQ(faults.read(h, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "23");  // the failed read moved nothing
  EXPECT_EQ(faults.write(h, "AB", 2), 2);
  EXPECT_EQ(faults.write(h, "CD", 2), -1);
  EXPECT_EQ(faults.write(h, "EF", 2), -1);
  EXPECT_EQ(faults.last_error(), platform::dos_write_fault);
  EXPECT_EQ(faults.faults(), 3u);
  EXPECT_EQ(faults.close(h), 0);
  // Two good reads left the file pointer at 4, so "AB" replaced "45"; the failed writes of "CD"
  // and "EF" stored nothing.
  EXPECT_EQ(read_file(file), "0123AB6789");
  // A failure of the inner file system is reported as its own.
  EXPECT_EQ(faults.open(dir.file("NONE.DAT").c_str(), 0), -1);
  EXPECT_EQ(faults.last_error(), platform::dos_file_not_found);
}

TEST_F(FaultFileSystemTest, FailedCallsLeaveTheFilesAlone) {
  faults.fail_call(CallKind::any, 1, platform::dos_access_denied, true);
  EXPECT_EQ(faults.create(dir.file("NEW.DAT").c_str(), 0), -1);
  // Mode 0x2091 is open_fail_on_critical, open_no_inherit, share_deny_all and write-only access;
  // action 0x12 creates an absent file and replaces a present one. Had the call been passed on,
  // NEW.DAT would exist.
  EXPECT_EQ(faults.extended_open(dir.file("NEW.DAT").c_str(), 0x2091, 0, 0x12), -1);
  EXPECT_EQ(faults.rename(file.c_str(), dir.file("MOVED.DAT").c_str()), -1);
  EXPECT_EQ(faults.remove(file.c_str()), -1);
  EXPECT_EQ(faults.last_error(), platform::dos_access_denied);
  EXPECT_FALSE(test_support::file_exists(dir.file("NEW.DAT")));
  EXPECT_FALSE(test_support::file_exists(dir.file("MOVED.DAT")));
  EXPECT_EQ(read_file(file), "0123456789");
}

TEST_F(FaultFileSystemTest, FailedCloseStillClosesTheHandle) {
  const Handle h = faults.open(file.c_str(), platform::access_read_only);
  ASSERT_GE(h, 0);
  faults.fail_call(CallKind::close, 1, platform::dos_invalid_handle);
  EXPECT_EQ(faults.close(h), -1);
  char buffer[1];
  // Asks the host directly, past the fault layer: the handle must be gone there although the close
  // reported failure, as the interface promises for any close.
  EXPECT_EQ(platform::host_fs().read(h, buffer, 1), -1);
  EXPECT_EQ(platform::host_fs().last_error(), platform::dos_invalid_handle);
}

TEST_F(FaultFileSystemTest, ShortReadAndFullDisk) {
  const Handle h = faults.open(file.c_str(), platform::access_read_write);
  ASSERT_GE(h, 0);
  faults.short_read(2, 3);
  char buffer[10];
  EXPECT_EQ(faults.read(h, buffer, 4), 4);
  EXPECT_EQ(faults.read(h, buffer, 4), 3);
  EXPECT_EQ(std::string(buffer, 3), "456");
  EXPECT_EQ(faults.read(h, buffer, 4), 3);  // 7, 8, 9: the end of the file
  EXPECT_EQ(faults.seek(h, 0, platform::seek_from_end), 10);
  // The limit counts bytes written from here on: 4 are stored, then 2 of the next 4, then none.
  // With the short read before, the two cut writes make 3 faults, and the file grows from 10 to 16
  // bytes.
  faults.disk_full_after(6);
  EXPECT_EQ(faults.write(h, "abcd", 4), 4);
  EXPECT_EQ(faults.write(h, "efgh", 4), 2);
  EXPECT_EQ(faults.write(h, "ijkl", 4), 0);
  EXPECT_EQ(faults.faults(), 3u);
  EXPECT_EQ(faults.close(h), 0);
  EXPECT_EQ(read_file(file), "0123456789abcdef");
}

// A short write stores the first bytes of the nth write alone; the writes
// after it store all of theirs.
TEST_F(FaultFileSystemTest, ShortWriteStoresTheFirstBytesOfOneWrite) {
  const Handle h = faults.open(file.c_str(), platform::access_read_write);
  ASSERT_GE(h, 0);
  faults.short_write(2, 1);
  EXPECT_EQ(faults.write(h, "ab", 2), 2);
  // The file pointer moves by the one byte stored, so "ef" follows at offset 3 and the file reads
  // "abc", "ef", then the old "56789".
  EXPECT_EQ(faults.write(h, "cd", 2), 1);
  EXPECT_EQ(faults.write(h, "ef", 2), 2);
  EXPECT_EQ(faults.faults(), 1u);
  EXPECT_EQ(faults.close(h), 0);
  EXPECT_EQ(read_file(file), "abcef56789");
}

// The routine under test for the loop below: copy a file through fs().
bool copy_through_fs(const std::string& from, const std::string& to) {
  platform::FileSystem& fs = platform::fs();
  const Handle in = fs.open(from.c_str(), platform::access_read_only | platform::share_deny_none);
  if (in < 0) return false;
  const Handle out = fs.create(to.c_str(), 0);
  if (out < 0) {
    fs.close(in);
    return false;
  }
  bool ok = true;
  // The small buffer makes the loop go round several times: ten bytes take reads of 4, 4, 2 and 0,
  // which gives the test below more calls to fail.
  char buffer[4];
  for (;;) {
    const int32_t got = fs.read(in, buffer, sizeof buffer);
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (fs.write(out, buffer, static_cast<uint32_t>(got)) != got) {
      ok = false;
      break;
    }
  }
  // Both handles are closed even after a failed transfer, and a failed close alone is enough to
  // make the copy count as failed.
  if (fs.close(out) != 0) ok = false;
  if (fs.close(in) != 0) ok = false;
  return ok;
}

TEST_F(FaultFileSystemTest, FailingEveryCallInTurnFindsEveryFailurePath) {
  const std::string copy = dir.file("COPY.DAT");
  uint32_t n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 100u);
    // Starts the count again, so that n means the nth call of this copy and not of all the runs
    // together.
    faults.reset();
    faults.fail_call(CallKind::any, n, platform::dos_general_failure);
    const bool ok = copy_through_fs(file, copy);
    // No fault struck, so n has gone past the last call the copy makes, and the loop has failed
    // each of them once. The limit of 100 ends the test should that never happen.
    if (faults.faults() == 0) {
      EXPECT_TRUE(ok);
      break;
    }
    EXPECT_FALSE(ok) << "a failure of call " << n << " reported as success";
  }
  // open, create, 4 reads (3 with data, 1 at the end), 3 writes, 2 closes
  EXPECT_EQ(n, 12u);
  // The last run had no fault; its create emptied whatever a failed run had left in COPY.DAT.
  EXPECT_EQ(read_file(copy), "0123456789");
}

TEST(ScopedFileSystem, PutsBackThePreviousFileSystem) {
  FaultFileSystem outer;
  FaultFileSystem inner(outer);
  {
    ScopedFileSystem first(outer);
    {
      ScopedFileSystem second(inner);
      // The scopes nest: the end of the inner one must bring back outer, not the default, and the
      // end of the outer one the buffered host.
      EXPECT_EQ(&platform::fs(), &inner);
    }
    EXPECT_EQ(&platform::fs(), &outer);
  }
  EXPECT_EQ(&platform::fs(), &platform::buffered_host_fs());
}

}  // namespace
