#include "tests/support/power_cut_file_system.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "platform/buffered_file_system.h"
#include "platform/host_test_hook.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Handle;
using test_support::file_exists;
using test_support::PowerCutFileSystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr uint16_t read_write = platform::access_read_write;

// The regular files of the directory after the cut, by name.
std::map<std::string, std::string> LEFT(const TempDir& dir, std::initializer_list<const char*> names) {
  std::map<std::string, std::string> left;
  for (const char* name : names)
    if (file_exists(dir.file(name))) left[name] = read_file(dir.file(name));
  return left;
}

int NO_SYNC(int) { return 0; }

// What a file keeps: the bytes of its last sync by the host, whichever
// layer above asked for it, and nothing written since.
TEST(PowerCutFileSystemTest, AFileKeepsTheBytesOfItsLastHostSync) {
  struct Case {
    const char* what;
    std::function<void(platform::FileSystem& files, Handle h)> steps;
    bool buffered;  // the steps go through the host layer's buffering
    const char* left;
  };
  const Case cases[] = {
      {"written, not synced", [](auto& f, Handle h) { f.write(h, "ab", 2); }, false, "0123456789"},
      {"written and synced", [](auto& f, Handle h) { f.write(h, "ab", 2), f.sync(h); }, false, "ab23456789"},
      {"synced, then written again",
       [](auto& f, Handle h) {
         f.write(h, "ab", 2), f.sync(h);
         f.seek(h, 12, platform::seek_from_start), f.write(h, "grown", 5);
       },
       false, "ab23456789"},
      {"held by the buffering, synced through it", [](auto& f, Handle h) { f.write(h, "ab", 2), f.sync(h); }, true,
       "ab23456789"},
      {"held by the buffering, closed unsynced", [](auto& f, Handle h) { f.write(h, "ab", 2); }, true, "0123456789"},
      {"synced by a host whose fsync does nothing",
       [](auto& f, Handle h) {
         platform::route_host_syncs(NO_SYNC);
         f.write(h, "ab", 2), f.sync(h);
       },
       false, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("DATA.DAT"), "0123456789");
    PowerCutFileSystem power;
    platform::BufferedFileSystem buffered(power);
    platform::FileSystem& files = c.buffered ? static_cast<platform::FileSystem&>(buffered) : power;
    const Handle h = files.open(dir.file("DATA.DAT").c_str(), read_write);
    ASSERT_GE(h, 0);
    c.steps(files, h);
    EXPECT_EQ(files.close(h), 0);
    EXPECT_NE(read_file(dir.file("DATA.DAT")), "");  // the host has what was written
    power.cut();
    platform::route_host_syncs(PowerCutFileSystem::SYNC_AND_NOTE);
    EXPECT_EQ(read_file(dir.file("DATA.DAT")), c.left);
  }
}

// A created, renamed or removed entry stays only when its directory was
// synced after it; a file keeps its synced bytes under the names it had.
TEST(PowerCutFileSystemTest, ADirectoryKeepsTheEntriesOfItsLastSync) {
  struct Case {
    const char* what;
    bool sync_directory;
    std::map<std::string, std::string> left;
  };
  const Case cases[] = {
      {"entries not synced", false, {{"DATA.DAT", "0123456789"}, {"GONE.DAT", "gone"}}},
      {"entries synced", true, {{"LATER.DAT", "later"}, {"MOVED.DAT", "0123456789"}, {"NEW.DAT", "new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("DATA.DAT"), "0123456789");
    write_file(dir.file("GONE.DAT"), "gone");
    PowerCutFileSystem power;
    const Handle h = power.create(dir.file("NEW.DAT").c_str(), 0);
    ASSERT_GE(h, 0);
    ASSERT_EQ(power.write(h, "new", 3), 3);
    ASSERT_EQ(power.sync(h), 0);
    ASSERT_EQ(power.close(h), 0);
    ASSERT_EQ(power.rename(dir.file("DATA.DAT").c_str(), dir.file("MOVED.DAT").c_str()), 0);
    ASSERT_EQ(power.remove(dir.file("GONE.DAT").c_str()), 0);
    // A new file that may take the removed one's inode.
    write_file(dir.file("LATER.DAT"), "later");
    if (c.sync_directory) {
      ASSERT_EQ(power.sync_directory(dir.file("NEW.DAT").c_str()), 0);
    }
    power.cut();
    EXPECT_EQ(LEFT(dir, {"DATA.DAT", "GONE.DAT", "NEW.DAT", "MOVED.DAT", "LATER.DAT"}), c.left);
  }
}

// Kept later writes: the oldest write since the sync is lost, the later
// ones reached the disk.
TEST(PowerCutFileSystemTest, KeptLaterWritesLoseOnlyTheOldest) {
  TempDir dir;
  write_file(dir.file("DATA.DAT"), "0123456789");
  PowerCutFileSystem power(true);
  const Handle h = power.open(dir.file("DATA.DAT").c_str(), read_write);
  ASSERT_GE(h, 0);
  ASSERT_EQ(power.write(h, "A", 1), 1);
  ASSERT_EQ(power.seek(h, 5, platform::seek_from_start), 5);
  ASSERT_EQ(power.write(h, "B", 1), 1);
  ASSERT_EQ(power.seek(h, 11, platform::seek_from_start), 11);
  ASSERT_EQ(power.write(h, "C", 1), 1);
  EXPECT_EQ(power.close(h), 0);
  power.cut();
  EXPECT_EQ(read_file(dir.file("DATA.DAT")), std::string("01234B6789\0C", 12));
}

// Right after the kth change the disk is cut; from then on every call
// fails and changes nothing.
TEST(PowerCutFileSystemTest, TheCutComesAfterTheChosenChangeAndEndsEveryCall) {
  TempDir dir;
  write_file(dir.file("DATA.DAT"), "0123456789");
  PowerCutFileSystem power;
  power.cut_after(3);
  const Handle h = power.open(dir.file("DATA.DAT").c_str(), read_write);
  ASSERT_GE(h, 0);
  EXPECT_EQ(power.write(h, "ab", 2), 2);  // 1
  EXPECT_EQ(power.sync(h), 0);            // 2
  EXPECT_FALSE(power.was_cut());
  EXPECT_EQ(power.write(h, "cd", 2), 2);  // 3, then the cut
  EXPECT_TRUE(power.was_cut());
  EXPECT_EQ(power.write(h, "ef", 2), -1);
  EXPECT_EQ(power.last_error(), platform::dos_drive_not_ready);
  EXPECT_EQ(power.create(dir.file("NEW.DAT").c_str(), 0), -1);
  EXPECT_EQ(power.close(h), -1);
  EXPECT_EQ(read_file(dir.file("DATA.DAT")), "ab23456789");
  EXPECT_FALSE(file_exists(dir.file("NEW.DAT")));
}

}  // namespace
