/*
 * Exercises the host file system through host_fs(), checking results, DOS error codes and the
 * bytes left on disk in a fresh temporary directory per test. Failures that a real disk will not
 * produce on request are queued with inject_host_failure, and the next hooked host calls consume
 * them one by one. The critical-error tests add a scripted handler that records the codes it is
 * given and answers from a list. The injected failures, the handler and the last error are
 * process-wide, so the fixtures reset the first two around each test. The last test replays a
 * pseudo-random script against raw kernel descriptors as the reference.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/critical_error.h"
#include "platform/dos_error.h"
#include "platform/file_system.h"
#include "platform/host_test_hook.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::FileSystem;
using platform::Handle;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The same instance serves the whole run, so last_error() carries over from call to call and from
// test to test. A successful call does not clear it; look at it only after a call that failed.
FileSystem& host() { return platform::host_fs(); }

// A temporary directory with DATA.DAT ("0123456789") and a subdirectory SUB.
class HostFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("DATA.DAT"), "0123456789");
    mkdir(dir.file("SUB").c_str(), 0777);
  }
  // Failures left in the queue or a handler left installed would strike the next test, since
  // neither belongs to the fixture object.
  void TearDown() override {
    platform::inject_host_failure(0, 0);
    platform::set_critical_handler(nullptr);
  }
  std::string path(const char* name) const { return dir.file(name); }

  TempDir dir;
};

TEST_F(HostFileSystemTest, CreateWriteSeekReadClose) {
  const Handle h = host().create(path("New.Dat").c_str(), 0);
  ASSERT_GE(h, 0);
  // The write goes to the position kept in the handle's table entry and moves it from 0 to 6; the
  // kernel's own offset is not used for a regular file.
  EXPECT_EQ(host().write(h, "abcdef", 6), 6);
  EXPECT_EQ(host().seek(h, 2, platform::seek_from_start), 2);
  char buffer[8] = {};
  EXPECT_EQ(host().read(h, buffer, 8), 4);  // up to the end of the file
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  EXPECT_EQ(host().read(h, buffer, 8), 0);
  // The end comes from the host's file size: 6 - 1 = 5. The next seek works from the stored
  // position: 5 - 2 = 3.
  EXPECT_EQ(host().seek(h, -1, platform::seek_from_end), 5);
  EXPECT_EQ(host().seek(h, -2, platform::seek_from_current), 3);
  EXPECT_EQ(host().close(h), 0);
  EXPECT_EQ(read_file(path("New.Dat")), "abcdef");  // created under its own case
}

// Lines that two programs add to one file: a line another program put at
// the end after this handle found the end is kept, this one lands after it.
TEST_F(HostFileSystemTest, AnAppendingHandleNeverOverwritesWhatAnotherAddedMeanwhile) {
  // The second pass is the control: without open_append the same steps do overwrite the other
  // line, which shows that the flag makes the difference and not the order of the calls.
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "appending" : "at its position");
    write_file(path("RUN.LOG"), "first\n");
    const Handle h = host().extended_open(
        path("RUN.LOG").c_str(),
        static_cast<uint16_t>(platform::access_write_only | platform::share_deny_none |
                              (append ? platform::open_append : 0)),
        0, platform::action_open_if_exists | platform::action_create_if_absent);
    ASSERT_GE(h, 0);
    // Stores position 6 in the handle's entry. That position is out of date as soon as the other
    // descriptor writes, which is the situation under test.
    ASSERT_EQ(host().seek(h, 0, platform::seek_from_end), 6);
    // A raw descriptor stands in for the other program. It bypasses the open-file table, so the
    // handle under test cannot learn of the write.
    const int other = ::open(path("RUN.LOG").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "other\n", 6), 6);
    ::close(other);
    EXPECT_EQ(host().write(h, "ours\n", 5), 5);
    EXPECT_EQ(host().close(h), 0);
    // With O_APPEND, Linux puts even a positioned write at the current end of the file. Without it
    // the five bytes of "ours\n" land at offset 6 over "other", and the newline of the six-byte
    // "other\n" remains, hence the doubled newline.
    EXPECT_EQ(read_file(path("RUN.LOG")), append ? "first\nother\nours\n" : "first\nours\n\n");
  }
}

TEST_F(HostFileSystemTest, CreateEmptiesTheFileUnderAnyCaseOfItsName) {
  // The name resolves to the existing DATA.DAT, which is opened and then emptied. A second file
  // under the lower-case name would mean that the lookup was skipped.
  const Handle h = host().create(path("data.dat").c_str(), 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(host().close(h), 0);
  EXPECT_EQ(read_file(path("DATA.DAT")), "");
  EXPECT_FALSE(test_support::file_exists(path("data.dat")));
}

// The low four bits of the action say what to do with an existing file and the bits above them
// what to do with an absent one: 0x12 splits into 2 (replace) and 1 (create). Of mode 0x2091, the
// access part (mask 0x07) is 1 and the sharing part (mask 0x70) is 0x10, so the handle can write.
TEST_F(HostFileSystemTest, ExtendedOpenActions) {
  using namespace platform;
  // Replace if present: the old content goes.
  Handle h = host().extended_open(path("data.dat").c_str(), 0x2091, 0, 0x12);
  ASSERT_GE(h, 0);
  EXPECT_EQ(host().write(h, "xy", 2), 2);
  EXPECT_EQ(host().close(h), 0);
  // Writing over the old content without emptying it first would have left "xy23456789".
  EXPECT_EQ(read_file(path("DATA.DAT")), "xy");
  // Create if absent.
  h = host().extended_open(path("COPY.DAT").c_str(), 0x2091, 0, 0x12);
  ASSERT_GE(h, 0);
  EXPECT_EQ(host().close(h), 0);
  EXPECT_TRUE(test_support::file_exists(path("COPY.DAT")));
  // Open if present keeps the content.
  h = host().extended_open(path("DATA.DAT").c_str(), access_read_only, 0, action_open_if_exists);
  ASSERT_GE(h, 0);
  char buffer[4];
  // Four bytes are asked for and two come back, the "xy" of the first step, so the plain open
  // emptied nothing.
  EXPECT_EQ(host().read(h, buffer, 4), 2);
  EXPECT_EQ(host().close(h), 0);
}

// Each case holds a call that must return -1 and the code it must leave. The calls run later, in
// the loop, and capture by reference, so the paths, handles and buffer have to outlive the table.
TEST_F(HostFileSystemTest, FailuresReportDosErrorCodes) {
  using namespace platform;
  const std::string data = path("DATA.DAT");
  const std::string sub = path("SUB");
  struct Case {
    const char* what;
    // The wide result type takes every service's return value, from the int of remove to the
    // int64_t of seek.
    std::function<int64_t()> call;
    uint16_t expected;
  };
  Handle write_only = host().open(data.c_str(), access_write_only | share_deny_none);
  ASSERT_GE(write_only, 0);
  Handle closed = host().open(data.c_str(), access_read_only);
  ASSERT_GE(closed, 0);
  // The number must stay out of the open-file table until the "closed handle" case. It does,
  // because every case before that one fails and so registers no handle.
  ASSERT_EQ(host().close(closed), 0);
  char buffer[4];
  // Similar cases fail at different places. A directory can be opened read-only on the host and is
  // refused afterwards by the S_ISDIR check, while the host itself refuses read-write. A seek to
  // -1 is passed on to lseek, whose error is then translated; origin 3 is turned down before any
  // host call.
  const std::vector<Case> cases = {
      {"missing file", [&] { return host().open(path("NONE.DAT").c_str(), 0); },
       dos_file_not_found},
      {"missing directory", [&] { return host().open(path("NONE/X.DAT").c_str(), 0); },
       dos_path_not_found},
      {"file taken as directory", [&] { return host().open((data + "/X").c_str(), 0); },
       dos_path_not_found},
      {"directory opened read-only", [&] { return host().open(sub.c_str(), 0); },
       dos_access_denied},
      {"directory opened read-write", [&] { return host().open(sub.c_str(), access_read_write); },
       dos_access_denied},
      {"directory created over", [&] { return host().create(sub.c_str(), 0); },
       dos_access_denied},
      {"access code 3", [&] { return host().open(data.c_str(), 3); }, dos_invalid_access},
      {"sharing code 0x50", [&] { return host().open(data.c_str(), 0x50); }, dos_invalid_access},
      {"closed handle", [&] { return host().read(closed, buffer, 4); }, dos_invalid_handle},
      {"handle never opened", [&] { return host().write(12345, buffer, 4); },
       dos_invalid_handle},
      {"read on write-only handle", [&] { return host().read(write_only, buffer, 4); },
       dos_access_denied},
      {"seek origin 3", [&] { return host().seek(write_only, 0, 3); }, dos_invalid_function},
      {"seek before start", [&] { return host().seek(write_only, -1, seek_from_start); },
       dos_seek_error},
      {"remove directory", [&] { return host().remove(sub.c_str()); }, dos_access_denied},
      {"remove missing file", [&] { return host().remove(path("NONE.DAT").c_str()); },
       dos_file_not_found},
      {"rename missing file",
       [&] { return host().rename(path("NONE.DAT").c_str(), path("X.DAT").c_str()); },
       dos_file_not_found},
      {"rename into missing directory",
       [&] { return host().rename(data.c_str(), path("NONE/X.DAT").c_str()); },
       dos_path_not_found},
      {"extended open, fail if present",
       [&] { return host().extended_open(data.c_str(), 0, 0, action_create_if_absent); },
       dos_file_exists},
      {"extended open, fail if absent",
       [&] {
         return host().extended_open(path("NONE.DAT").c_str(), 0, 0, action_open_if_exists);
       },
       dos_file_not_found},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.what;
    // Must follow the call directly, as the next failing case overwrites the code.
    EXPECT_EQ(host().last_error(), c.expected) << c.what;
  }
  EXPECT_EQ(host().close(write_only), 0);
  // None of the refused calls, the rename and the opens among them, may have touched the content.
  EXPECT_EQ(read_file(data), "0123456789");
}

TEST_F(HostFileSystemTest, SyncOfAHandleAndOfADirectory) {
  const Handle h = host().open(path("DATA.DAT").c_str(), platform::access_read_write);
  ASSERT_GE(h, 0);
  EXPECT_EQ(host().sync(h), 0);
  EXPECT_EQ(host().close(h), 0);
  // The handle is looked up before any fsync, so a closed one is refused without a host call.
  EXPECT_EQ(host().sync(h), -1);  // closed
  EXPECT_EQ(host().last_error(), platform::dos_invalid_handle);
  // The directory of a file, whether or not the file is there.
  EXPECT_EQ(host().sync_directory(path("DATA.DAT").c_str()), 0);
  // Only the part of the path before the last separator is opened and synced, so SUB must exist
  // but NOT.YET need not.
  EXPECT_EQ(host().sync_directory(path("SUB/NOT.YET").c_str()), 0);
  EXPECT_EQ(host().sync_directory(path("NOSUCH/X.DAT").c_str()), -1);
  EXPECT_EQ(host().last_error(), platform::dos_path_not_found);
  // The single failure is taken at the start of the directory sync, before the directory is even
  // opened.
  platform::inject_host_failure(EIO, 1);
  EXPECT_EQ(host().sync_directory(path("DATA.DAT").c_str()), -1);
}

TEST_F(HostFileSystemTest, RenameRefusesAnExistingTarget) {
  write_file(path("OTHER.DAT"), "other");
  // The three targets are another file, that file under a different case, and the source itself.
  // Each resolves to an existing name, and the check for an existing target comes before the
  // host's rename.
  for (const char* target : {"OTHER.DAT", "other.dat", "DATA.DAT"}) {
    EXPECT_EQ(host().rename(path("DATA.DAT").c_str(), path(target).c_str()), -1) << target;
    EXPECT_EQ(host().last_error(), platform::dos_access_denied) << target;
  }
  EXPECT_EQ(read_file(path("DATA.DAT")), "0123456789");
  EXPECT_EQ(read_file(path("OTHER.DAT")), "other");

  // The source is found under any case of its name, while a new target keeps the case it was
  // given.
  ASSERT_EQ(host().rename(path("data.dat").c_str(), path("Moved.Bak").c_str()), 0);
  EXPECT_FALSE(test_support::file_exists(path("DATA.DAT")));
  EXPECT_EQ(read_file(path("Moved.Bak")), "0123456789");
  ASSERT_EQ(host().remove(path("moved.bak").c_str()), 0);
  EXPECT_FALSE(test_support::file_exists(path("Moved.Bak")));
}

// Packs a DOS date: years since 1980 from bit 9, the month from bit 5, the day in the low five
// bits. 1995-07-07 gives 15 << 9 | 7 << 5 | 7 = 0x1EE7. The year must not be before 1980.
uint16_t pack_date(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Packs a DOS time: the hour from bit 11, minutes from bit 5, and seconds in units of two.
// 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF; an odd second loses its last unit.
uint16_t pack_time(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// The time has an even second, since an odd one could not come back unchanged.
TEST_F(HostFileSystemTest, FileTimeRoundTripsAsLocalTime) {
  const Handle h = host().open(path("DATA.DAT").c_str(), platform::access_read_write);
  ASSERT_GE(h, 0);
  ASSERT_EQ(host().set_file_time(h, pack_date(1995, 7, 7), pack_time(13, 45, 30)), 0);
  uint16_t date = 0, time = 0;
  ASSERT_EQ(host().get_file_time(h, &date, &time), 0);
  EXPECT_EQ(date, pack_date(1995, 7, 7));
  EXPECT_EQ(time, pack_time(13, 45, 30));
  EXPECT_EQ(host().close(h), 0);

  // Asks the host directly as well: if both conversions were wrong in the same way, say by using
  // UTC, the round trip above would still agree. tm_year counts from 1900 and tm_mon from 0, hence
  // 95 and 6.
  struct stat info;
  ASSERT_EQ(stat(path("DATA.DAT").c_str(), &info), 0);
  std::tm local{};
  localtime_r(&info.st_mtime, &local);
  EXPECT_EQ(local.tm_year, 95);
  EXPECT_EQ(local.tm_mon, 6);
  EXPECT_EQ(local.tm_mday, 7);
  EXPECT_EQ(local.tm_hour, 13);
  EXPECT_EQ(local.tm_min, 45);
  EXPECT_EQ(local.tm_sec, 30);
}

// A host time is rounded down to what the DOS format holds, 4:05:07 becoming 4:05:06, and a time
// before 1980 is reported as the first moment of 1980.
TEST_F(HostFileSystemTest, FileTimeOfHostTimesDosCannotShow) {
  struct Case {
    int year, month, day, hour, minute, second;
    uint16_t date, time;
  };
  const Case cases[] = {
      {2001, 2, 3, 4, 5, 7, pack_date(2001, 2, 3), pack_time(4, 5, 6)},  // odd second
      {1975, 6, 1, 12, 0, 0, pack_date(1980, 1, 1), 0},                   // before 1980
  };
  for (const Case& c : cases) {
    std::tm local{};
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    // Lets mktime work out whether summer time applies on that date; a fixed 0 could shift the
    // expected hour in some zones.
    local.tm_isdst = -1;
    const utimbuf times{std::mktime(&local), std::mktime(&local)};
    ASSERT_EQ(utime(path("DATA.DAT").c_str(), &times), 0);
    const Handle h = host().open(path("DATA.DAT").c_str(), platform::access_read_only);
    ASSERT_GE(h, 0);
    uint16_t date = 0, time = 0;
    EXPECT_EQ(host().get_file_time(h, &date, &time), 0);
    EXPECT_EQ(date, c.date) << c.year;
    EXPECT_EQ(time, c.time) << c.year;
    EXPECT_EQ(host().close(h), 0);
  }
}

// Host errors that cannot be provoked on demand, made by the test hook.
TEST_F(HostFileSystemTest, HostErrorsMapToDosCodes) {
  using namespace platform;
  // The same errno can give different codes depending on the kind of call, as the three EIO rows
  // show.
  struct Case {
    int host_errno;
    const char* call;  // "open", "read" or "write"
    uint16_t expected;
  };
  const Case cases[] = {
      {EMFILE, "open", dos_too_many_open_files}, {ENFILE, "open", dos_too_many_open_files},
      {ENOMEM, "open", dos_not_enough_memory},   {EACCES, "open", dos_access_denied},
      {EROFS, "open", dos_write_protected},      {ENOMEDIUM, "open", dos_drive_not_ready},
      {EIO, "open", dos_general_failure},        {EIO, "read", dos_read_fault},
      {EIO, "write", dos_write_fault},           {EBADF, "read", dos_invalid_handle},
  };
  const Handle h = host().open(path("DATA.DAT").c_str(), access_read_write);
  ASSERT_GE(h, 0);
  char buffer[4] = {};
  for (const Case& c : cases) {
    // One failure is enough: with no handler installed nothing is repeated, and the first hooked
    // call of the open, read or write consumes it.
    inject_host_failure(c.host_errno, 1);
    int64_t result;
    if (std::strcmp(c.call, "open") == 0) {
      result = host().open(path("DATA.DAT").c_str(), access_read_write);
    } else if (std::strcmp(c.call, "read") == 0) {
      result = host().read(h, buffer, 4);
    } else {
      result = host().write(h, buffer, 4);
    }
    EXPECT_EQ(result, -1) << c.call << " errno " << c.host_errno;
    EXPECT_EQ(host().last_error(), c.expected) << c.call << " errno " << c.host_errno;
  }
  EXPECT_EQ(host().close(h), 0);
}

TEST_F(HostFileSystemTest, FullDiskIsAShortWriteWithoutErrorCode) {
  const Handle h = host().open(path("DATA.DAT").c_str(), platform::access_read_write);
  ASSERT_GE(h, 0);
  // Plants a known error code. The failed write sets a code of its own for a moment and then puts
  // this one back, so finding it afterwards shows that the full disk was not reported as an error.
  EXPECT_EQ(host().open(path("NONE.DAT").c_str(), 0), -1);  // leaves error 2
  platform::inject_host_failure(ENOSPC, 1);
  EXPECT_EQ(host().write(h, "abcd", 4), 0);
  EXPECT_EQ(host().last_error(), platform::dos_file_not_found);
  EXPECT_EQ(host().close(h), 0);
  EXPECT_EQ(read_file(path("DATA.DAT")), "0123456789");
}

// The critical-error handler's record of its calls and its answers.
std::vector<uint16_t> handler_codes;
std::vector<uint16_t> handler_saw_last_error;
// Answers by call number: the first call of the handler gets the first entry.
std::vector<int> handler_answers;

// Once the scripted answers run out it answers critical_fail, so a call that is repeated too often
// ends as a failed expectation and not as an endless loop. The last error is noted inside the
// handler because it must already be set when the handler runs.
int scripted_handler(uint16_t code) {
  handler_codes.push_back(code);
  handler_saw_last_error.push_back(platform::fs().last_error());
  const size_t call = handler_codes.size() - 1;
  return call < handler_answers.size() ? handler_answers[call] : platform::critical_fail;
}

// The handler's records live outside the fixture and survive from test to test, so they are
// emptied before the handler is installed. The base TearDown removes it again.
class CriticalErrorTest : public HostFileSystemTest {
 protected:
  void SetUp() override {
    HostFileSystemTest::SetUp();
    handler_codes.clear();
    handler_saw_last_error.clear();
    handler_answers.clear();
    platform::set_critical_handler(scripted_handler);
  }
};

TEST_F(CriticalErrorTest, RetryRepeatsTheCall) {
  handler_answers = {platform::critical_retry, platform::critical_retry};
  // Two failures meet two retries, so the third attempt reaches the real open and succeeds.
  platform::inject_host_failure(EIO, 2);
  const Handle h = host().open(path("DATA.DAT").c_str(), platform::access_read_only);
  ASSERT_GE(h, 0);
  EXPECT_EQ(handler_codes, (std::vector<uint16_t>{31, 31}));
  EXPECT_EQ(handler_saw_last_error, (std::vector<uint16_t>{31, 31}));  // DOS_ERROR inside
  char buffer[10];
  EXPECT_EQ(host().read(h, buffer, 10), 10);
  EXPECT_EQ(host().close(h), 0);
}

TEST_F(CriticalErrorTest, FailAndIgnoreFailTheCall) {
  const Handle h = host().open(path("DATA.DAT").c_str(), platform::access_read_write);
  ASSERT_GE(h, 0);
  char buffer[4];
  for (int answer : {platform::critical_fail, platform::critical_ignore}) {
    handler_codes.clear();
    handler_answers = {answer};
    // Three failures are queued though one should be used. Were the call repeated after this
    // answer, it would fail again and the handler would record more than one code.
    platform::inject_host_failure(EROFS, 3);
    EXPECT_EQ(host().write(h, "abcd", 4), -1) << answer;
    EXPECT_EQ(host().last_error(), platform::dos_write_protected) << answer;
    EXPECT_EQ(handler_codes, (std::vector<uint16_t>{19})) << answer;
  }
  // The last pass leaves two failures pending; without this the read below would take one of them.
  platform::inject_host_failure(0, 0);
  handler_codes.clear();
  EXPECT_EQ(host().read(h, buffer, 4), 4);
  EXPECT_EQ(host().close(h), 0);
  EXPECT_EQ(read_file(path("DATA.DAT")), "0123456789");
}

// The scripted retry is there as a trap: if the handler were asked, the repeated open would
// succeed, as the only failure is already used up.
TEST_F(CriticalErrorTest, OnlyDeviceFailuresReachTheHandler) {
  handler_answers = {platform::critical_retry};
  platform::inject_host_failure(ENOENT, 1);
  EXPECT_EQ(host().open(path("DATA.DAT").c_str(), 0), -1);
  EXPECT_EQ(host().last_error(), platform::dos_file_not_found);
  EXPECT_TRUE(handler_codes.empty());
}

// A failed fsync may have dropped the bytes it could not write: a retry
// that succeeds would report a file synced without them. A sync of a file
// or a directory fails at once, whatever the handler would answer.
TEST_F(CriticalErrorTest, AFailedSyncIsNeverRetried) {
  handler_answers = {platform::critical_retry, platform::critical_retry};
  const Handle h = host().open(path("DATA.DAT").c_str(), platform::access_read_write);
  ASSERT_GE(h, 0);
  platform::inject_host_failure(EIO, 1);
  EXPECT_EQ(host().sync(h), -1);
  EXPECT_EQ(host().last_error(), platform::dos_general_failure);
  platform::inject_host_failure(EIO, 1);
  EXPECT_EQ(host().sync_directory(path("DATA.DAT").c_str()), -1);
  EXPECT_EQ(host().last_error(), platform::dos_general_failure);
  EXPECT_TRUE(handler_codes.empty());
  // Both failures were consumed, so the errors came from the syncs themselves; a second attempt
  // would have found none left and succeeded.
  EXPECT_EQ(platform::pending_host_failures(), 0u);
  EXPECT_EQ(host().close(h), 0);
}

TEST_F(CriticalErrorTest, ReportBitFailsWithoutTheHandler) {
  using namespace platform;
  handler_answers = {critical_retry, critical_retry};
  // The check for an existing file does not go through the hook, so this failure hits the open
  // that would create COPY.DAT, before the host creates anything.
  inject_host_failure(EIO, 1);
  EXPECT_EQ(host().extended_open(path("COPY.DAT").c_str(), 0x2091, 0, 0x12), -1);
  EXPECT_EQ(host().last_error(), dos_general_failure);
  EXPECT_FALSE(test_support::file_exists(path("COPY.DAT")));
  // The bit stays with the handle for its transfers.
  const Handle h = host().extended_open(path("DATA.DAT").c_str(),
                                        access_read_only | open_fail_on_critical, 0,
                                        action_open_if_exists);
  ASSERT_GE(h, 0);
  inject_host_failure(EIO, 1);
  char buffer[4];
  EXPECT_EQ(host().read(h, buffer, 4), -1);
  EXPECT_EQ(host().last_error(), dos_read_fault);
  EXPECT_TRUE(handler_codes.empty());
  EXPECT_EQ(host().close(h), 0);
}


// The file pointer that the host layer keeps for each handle against the
// kernel's own offsets: the same scripted mix of seeks (from every origin,
// past the end, before the start, past 2 GiB), reads (short at the end) and
// writes (past the end, leaving a gap) through two handles of one file each
// gives the same results, and leaves the same bytes.
TEST_F(HostFileSystemTest, FilePointersAgreeWithTheHostsOwn) {
  using namespace platform;
  write_file(path("KERNEL.DAT"), "0123456789");
  // Two separate opens give two independent kernel offsets, matching the two handles; a dup would
  // share one.
  const int reference[2] = {::open(path("KERNEL.DAT").c_str(), O_RDWR), ::open(path("KERNEL.DAT").c_str(), O_RDWR)};
  const Handle ours[2] = {host().open(path("DATA.DAT").c_str(), access_read_write | share_deny_none),
                          host().open(path("DATA.DAT").c_str(), access_read_write | share_deny_none)};
  ASSERT_GE(reference[0], 0);
  ASSERT_GE(reference[1], 0);
  ASSERT_GE(ours[0], 0);
  ASSERT_GE(ours[1], 0);
  // 3 GiB is above INT32_MAX, so a seek there leaves the stored-position shortcut and is decided
  // by lseek.
  const int64_t far = int64_t{3} << 30;
  // Chosen to reach each branch of seek: -11 falls before the start of the initial ten bytes from
  // any origin, the far values pass the 2 GiB limit, and INT64_MAX overflows when added to a base
  // above 0.
  const int64_t offsets[] = {0, 1, 7, -3, -11, 40, 4095, far, -far, INT64_MAX, INT64_MIN + 1};
  // A fixed seed makes the script identical on every run, so the step number in a failure message
  // can be reproduced.
  uint32_t state = 12345;
  // A linear congruential generator that relies on unsigned wraparound. The low eight bits are
  // dropped because they repeat with short periods. The result lies in 0 to below - 1.
  auto next = [&state](uint32_t below) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % below;
  };
  uint8_t theirs_bytes[64];
  uint8_t our_bytes[64];
  for (int step = 0; step < 3000; ++step) {
    const int which = static_cast<int>(next(2));
    const int fd = reference[which];
    const Handle h = ours[which];
    const uint32_t kind = next(3);
    if (kind == 0) {
      const int origin = static_cast<int>(next(3));
      const int64_t offset = offsets[next(std::size(offsets))];
      const int whence = origin == seek_from_start ? SEEK_SET : origin == seek_from_current ? SEEK_CUR : SEEK_END;
      const int64_t expected = ::lseek(fd, offset, whence);
      // Saved at once, since the seek under test makes host calls of its own that may change
      // errno.
      const int host_errno = errno;
      const int64_t got = host().seek(h, offset, origin);
      ASSERT_EQ(got, expected) << "step " << step << " seek " << offset << " from " << origin;
      if (got < 0) {
        EXPECT_EQ(host().last_error(), dos_error_for_errno(host_errno, HostCall::seek)) << "step " << step;
      }
      // A pointer far past the end stays for a read only.
      if (got > 1 << 20) {
        // Both sides read nothing here and then return to offset 5. A later write at 3 GiB would
        // otherwise make a huge sparse file, which the final comparison would have to load.
        ASSERT_EQ(::read(fd, theirs_bytes, 8), 0);
        ASSERT_EQ(host().read(h, our_bytes, 8), 0) << "step " << step;
        ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
        ASSERT_EQ(host().seek(h, 5, seek_from_start), 5);
      }
    } else if (kind == 1) {
      // At most 63, within the 64-byte buffers; 0 is a valid count and must leave both pointers
      // where they are.
      const uint32_t count = next(64);
      std::memset(theirs_bytes, 0xEE, sizeof theirs_bytes);
      std::memset(our_bytes, 0xEE, sizeof our_bytes);
      const ssize_t expected = ::read(fd, theirs_bytes, count);
      const int32_t got = host().read(h, our_bytes, count);
      ASSERT_EQ(got, expected) << "step " << step << " read " << count;
      // Compares just the bytes delivered, as a read near the end comes back short.
      ASSERT_EQ(std::memcmp(our_bytes, theirs_bytes, static_cast<size_t>(got)), 0) << "step " << step;
    } else {
      // Between 1 and 40 bytes, so each write step changes the file. After a seek past the end it
      // leaves a gap, which both files must show as the same zero bytes.
      const uint32_t count = 1 + next(40);
      for (uint32_t i = 0; i < count; ++i) our_bytes[i] = static_cast<uint8_t>('a' + next(26));
      const ssize_t expected = ::write(fd, our_bytes, count);
      const int32_t got = host().write(h, our_bytes, count);
      ASSERT_EQ(got, expected) << "step " << step << " write " << count;
    }
  }
  for (int i = 0; i < 2; ++i) {
    // A seek of 0 from the current place reports the pointer without moving it.
    EXPECT_EQ(host().seek(ours[i], 0, seek_from_current), ::lseek(reference[i], 0, SEEK_CUR));
    EXPECT_EQ(host().close(ours[i]), 0);
    ::close(reference[i]);
  }
  const std::string bytes = read_file(path("DATA.DAT"));
  // Guards against a script that hardly wrote: the file began with ten bytes, and two barely
  // changed files would prove little by being equal.
  EXPECT_GT(bytes.size(), 100u);
  EXPECT_EQ(bytes, read_file(path("KERNEL.DAT")));
}

}  // namespace
