#include "run/dos_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The DOS date and time of a file, through the host layer.
bool file_time(const std::string& path, uint16_t* date, uint16_t* time) {
  platform::Handle handle = platform::fs().open(path.c_str(), platform::access_read_only);
  if (handle < 0) return false;
  bool got = platform::fs().get_file_time(handle, date, time) == 0;
  platform::fs().close(handle);
  return got;
}

std::string pattern_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// More than three transfers, over a longer destination, with the date and
// time of the source.
TEST(CopyFile, CopiesInWholeTransfersAndKeepsTheTimeStamp) {
  TempDir dir;
  const std::string source = dir.file("MEMBER.DAT"), destination = dir.file("MEMBER.BAK");
  const std::string content = pattern_bytes(3 * copy_buffer_size + 1234);
  write_file(source, content);
  write_file(destination, pattern_bytes(5 * copy_buffer_size));
  std::filesystem::last_write_time(source, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));

  EXPECT_EQ(COPY_FILE(source.c_str(), destination.c_str()), 0);
  EXPECT_EQ(read_file(destination), content);
  uint16_t source_date, source_time, copy_date, copy_time;
  ASSERT_TRUE(file_time(source, &source_date, &source_time));
  ASSERT_TRUE(file_time(destination, &copy_date, &copy_time));
  EXPECT_EQ(copy_date, source_date);
  EXPECT_EQ(copy_time, source_time);
}

TEST(CopyFile, FailuresReturnTheDosCode) {
  TempDir dir;
  const std::string missing = dir.file("NONE.DAT"), copy = dir.file("NONE.BAK");
  EXPECT_EQ(COPY_FILE(missing.c_str(), copy.c_str()), platform::dos_file_not_found);
  EXPECT_FALSE(test_support::file_exists(copy));

  // A directory in the destination's place can be neither replaced nor
  // written; the source stays as it was.
  const std::string source = dir.file("MEMBER.DAT"), blocked = dir.file("MEMBER.BAK");
  write_file(source, "old data");
  std::filesystem::create_directory(blocked);
  write_file(blocked + "/KEEP", "x");
  EXPECT_NE(COPY_FILE(source.c_str(), blocked.c_str()), 0);
  EXPECT_EQ(read_file(source), "old data");
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
}

TEST(CopyFile, FullDiskIsAFailure) {
  TempDir dir;
  const std::string source = dir.file("A.DAT"), destination = dir.file("A.BAK");
  write_file(source, pattern_bytes(100000));
  test_support::FaultFileSystem faults;
  faults.disk_full_after(70000);
  platform::set_fs(&faults);
  uint16_t result = COPY_FILE(source.c_str(), destination.c_str());
  platform::set_fs(nullptr);
  EXPECT_EQ(result, platform::dos_disk_full);
  EXPECT_EQ(read_file(destination).size(), 70000u);  // the part written stays
}

TEST(CopyFile, ReadFailureReturnsItsCode) {
  TempDir dir;
  const std::string source = dir.file("A.DAT"), destination = dir.file("A.BAK");
  write_file(source, pattern_bytes(200000));
  test_support::FaultFileSystem faults;
  faults.fail_call(test_support::CallKind::read, 2, platform::dos_read_fault);
  platform::set_fs(&faults);
  uint16_t result = COPY_FILE(source.c_str(), destination.c_str());
  platform::set_fs(nullptr);
  EXPECT_EQ(result, platform::dos_read_fault);
}

// A destination whose close fails may not be stored whole: the copy is no
// success. A failing close of the source after a whole copy costs nothing.
TEST(CopyFile, FailedCloseOfTheDestinationIsAFailure) {
  TempDir dir;
  const std::string source = dir.file("A.DAT"), destination = dir.file("A.BAK");
  write_file(source, pattern_bytes(1000));
  struct {
    uint32_t close;  // the close that fails: 1 the destination, 2 the source
    uint16_t result;
  } cases[] = {{1, platform::dos_write_fault}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close);
    test_support::FaultFileSystem faults;
    faults.fail_call(test_support::CallKind::close, c.close, platform::dos_write_fault);
    platform::set_fs(&faults);
    uint16_t result = COPY_FILE(source.c_str(), destination.c_str());
    platform::set_fs(nullptr);
    EXPECT_EQ(faults.faults(), 1u);
    EXPECT_EQ(result, c.result);
  }
}

// The copy stands in for a rename of the swap, so it is synced; a copy that
// cannot be synced is a failed copy.
TEST(CopyFile, SyncFailureIsAFailure) {
  TempDir dir;
  const std::string source = dir.file("A.DAT"), destination = dir.file("A.BAK");
  write_file(source, pattern_bytes(1000));
  test_support::FaultFileSystem faults;
  faults.fail_call(test_support::CallKind::sync, 1, platform::dos_write_fault);
  platform::set_fs(&faults);
  uint16_t result = COPY_FILE(source.c_str(), destination.c_str());
  platform::set_fs(nullptr);
  EXPECT_EQ(result, platform::dos_write_fault);
  EXPECT_EQ(faults.faults(), 1u);
}

TEST(FileMissing, PresentAndAbsentFiles) {
  TempDir dir;
  write_file(dir.file("USERS.DAT"), "x");
  struct {
    std::string path;
    uint16_t missing;
  } cases[] = {
      {dir.file("USERS.DAT"), 0},
      {dir.file("users.dat"), 0},  // DOS names match in any case
      {dir.file("USERS.BAK"), 1},
      {dir.file("NODIR/USERS.DAT"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(FILE_MISSING(c.path.c_str()), c.missing) << c.path;
}

}  // namespace
