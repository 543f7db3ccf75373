#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::write_file;

// A board tree on drive C:
//   KIV/MAIN/USERS.DAT
//   Mixed/USERS.DAT, Mixed/Users.Dat, Mixed/users.dat   (one name, three cases)
class HostPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir.file("KIV").c_str(), 0777);
    mkdir(dir.file("KIV/MAIN").c_str(), 0777);
    mkdir(dir.file("Mixed").c_str(), 0777);
    write_file(dir.file("KIV/MAIN/USERS.DAT"), "u");
    // These stay three separate files only on a host file system that tells case apart, which the
    // byte-order cases rely on.
    for (const char* name : {"Mixed/USERS.DAT", "Mixed/Users.Dat", "Mixed/users.dat"})
      write_file(dir.file(name), name);
    // The final 1 replaces a KIV_DRIVE_C already in the environment, so an outside mapping cannot
    // steer the tests.
    setenv("KIV_DRIVE_C", dir.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("KIV_DRIVE_C"); }

  // The DOS form of the temporary directory: "\tmp\zuvedez-test-..."
  std::string dos_root() const {
    // Turning /tmp/a into \tmp\a gives a path with a leading separator, which resolve_path starts
    // at the host root without consulting a drive.
    std::string root = dir.path();
    for (char& c : root)
      if (c == '/') c = '\\';
    return root;
  }

  TempDir dir;
};

TEST_F(HostPathTest, ResolvesDrivesSeparatorsAndCase) {
  struct Case {
    const char* dos;  // '@' stands for the temporary directory in DOS form
    bool for_create;
    const char* host;  // below the temporary directory
  };
  // For uSERS.DAT no exact name exists, so the listing decides: USERS.DAT sorts before Users.Dat
  // because S (0x53) is below s (0x73).
  const Case cases[] = {
      {"C:\\KIV\\MAIN\\USERS.DAT", false, "KIV/MAIN/USERS.DAT"},
      {"c:\\kiv\\main\\users.dat", false, "KIV/MAIN/USERS.DAT"},
      {"C:/kiv\\Main//users.dat", false, "KIV/MAIN/USERS.DAT"},
      {"C:kiv\\main\\users.dat", false, "KIV/MAIN/USERS.DAT"},
      {"C:\\", false, ""},
      {"@\\kiv\\main\\users.dat", false, "KIV/MAIN/USERS.DAT"},
      // A missing file keeps the name as given; only its directories match.
      {"C:\\kiv\\main\\users.tmp", false, "KIV/MAIN/users.tmp"},
      // A name being created is kept as built even beside a case twin.
      {"C:\\kiv\\main\\NewFile.Tmp", true, "KIV/MAIN/NewFile.Tmp"},
      {"C:\\kiv\\main\\users.dat", true, "KIV/MAIN/users.dat"},
      // Exact case wins; otherwise the first match in byte order.
      {"C:\\MIXED\\users.dat", false, "Mixed/users.dat"},
      {"C:\\MIXED\\Users.Dat", false, "Mixed/Users.Dat"},
      {"C:\\MIXED\\uSERS.DAT", false, "Mixed/USERS.DAT"},
  };
  for (const Case& c : cases) {
    std::string dos = c.dos;
    if (dos[0] == '@') dos = dos_root() + dos.substr(1);
    std::string host;
    uint16_t error = 0;
    ASSERT_TRUE(platform::resolve_path(dos.c_str(), c.for_create, &host, &error)) << c.dos;
    const std::string expected = *c.host ? dir.path() + "/" + c.host : dir.path();
    EXPECT_EQ(host, expected) << c.dos;
  }
}

// The last component takes the entry's case; the directories stay as typed
// (a DOS name reaches them in any case already).
TEST_F(HostPathTest, EntrySpellingTakesTheDirectoryEntrysCaseForTheLastComponent) {
  const struct {
    const char* dos;
    bool found;
    const char* spelled;
  } cases[] = {
      {"C:\\kiv\\main\\users.dat", true, "C:\\kiv\\main\\USERS.DAT"},
      {"C:kiv/main/Users.dat", true, "C:kiv/main/USERS.DAT"},
      {"C:\\KIV\\MAIN\\..\\main\\uSeRs.DaT", true, "C:\\KIV\\MAIN\\..\\main\\USERS.DAT"},
      // Exact case wins among twins; otherwise the first in byte order.
      {"C:\\mixed\\Users.Dat", true, "C:\\mixed\\Users.Dat"},
      {"C:\\mixed\\uSERS.dAT", true, "C:\\mixed\\USERS.DAT"},
      {"C:\\kiv\\main\\users.tmp", false, "C:\\kiv\\main\\users.tmp"},
      {"C:\\nothere\\users.dat", false, "C:\\nothere\\users.dat"},
  };
  for (const auto& c : cases) {
    std::string spelled;
    EXPECT_EQ(platform::entry_spelling(c.dos, &spelled), c.found) << c.dos;
    EXPECT_EQ(spelled, c.spelled) << c.dos;
  }
  // A host path and a relative one.
  std::string spelled;
  ASSERT_TRUE(platform::entry_spelling((dir.path() + "/kiv/main/users.dat").c_str(), &spelled));
  EXPECT_EQ(spelled, dir.path() + "/kiv/main/USERS.DAT");
  TempDir cwd(true);
  write_file("USERS.DAT", "u");
  ASSERT_TRUE(platform::entry_spelling("./users.dat", &spelled));
  EXPECT_EQ(spelled, "./USERS.DAT");
  ASSERT_TRUE(platform::entry_spelling("users.dat", &spelled));
  EXPECT_EQ(spelled, "USERS.DAT");
}

TEST(SiblingName, TheExtensionFollowsTheCaseOfTheDataFilesName) {
  const struct {
    const char* path;
    const char* extension;
    const char* sibling;
  } cases[] = {
      {"USERS.DAT", "BAK", "USERS.BAK"},
      {"users.dat", "BAK", "users.bak"},
      {"Users.Dat", "TMP", "Users.TMP"},
      {"users.DAT", "IDX", "users.IDX"},
      {"USERS.dat", "JNL", "USERS.JNL"},
      // Only the last component counts: its directory may be of any case.
      {"/Srv/Board/users.dat", "BAK", "/Srv/Board/users.bak"},
      {"c:\\kiv\\USERS.DAT", "BAK", "c:\\kiv\\USERS.BAK"},
      {"C:forum3.dat", "IDX", "C:forum3.idx"},
      // No letter to follow: upper case.
      {"/board/1234.567", "BAK", "/board/1234.BAK"},
      {"ab", "TMP", "TMP"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::sibling_name(c.path, c.extension), c.sibling) << c.path;
}

TEST_F(HostPathTest, MissingDirectoryFailsWithPathNotFound) {
  for (const char* dos : {"C:\\KIV\\NOTHERE\\USERS.DAT", "C:\\NOTHERE\\MAIN\\X"}) {
    // Creating a file exempts only the last component from the lookup, so a missing directory must
    // fail in both modes.
    for (bool for_create : {false, true}) {
      std::string host;
      uint16_t error = 0;
      EXPECT_FALSE(platform::resolve_path(dos, for_create, &host, &error)) << dos;
      EXPECT_EQ(error, platform::dos_path_not_found) << dos;
    }
  }
}

TEST_F(HostPathTest, RelativePathStartsAtCurrentDirectory) {
  TempDir cwd(true);
  mkdir("Sub", 0777);
  write_file("Sub/FILE.DAT", "x");
  std::string host;
  uint16_t error = 0;
  ASSERT_TRUE(platform::resolve_path("sub\\file.dat", false, &host, &error));
  // The result stays relative, with no ./ in front, because joining to an empty base returns the
  // bare name.
  EXPECT_EQ(host, "Sub/FILE.DAT");
  ASSERT_TRUE(platform::resolve_path("FILE.NEW", true, &host, &error));
  EXPECT_EQ(host, "FILE.NEW");
}

TEST(HostPathDrive, UnmappedDriveFailsWithOneHintPerDrive) {
  unsetenv("KIV_DRIVE_Q");
  std::string host;
  uint16_t error = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(platform::resolve_path("Q:\\KIV\\USERS.DAT", false, &host, &error));
  EXPECT_EQ(error, platform::dos_path_not_found);
  // The lower-case letter is folded to Q and shares its hint slot, so this second failure must add
  // nothing to the captured output.
  EXPECT_EQ(platform::fs().open("q:\\KIV\\USERS.DAT", platform::access_read_only), -1);
  EXPECT_EQ(platform::fs().last_error(), platform::dos_path_not_found);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "drive Q: is not mapped; set KIV_DRIVE_Q to a host directory\n");
}

TEST(HostPathDrive, DriveMappedToNoDirectoryIsAnInvalidDrive) {
  TempDir dir;
  test_support::write_file(dir.file("FILE"), "");
  // The order matters: NONE fails in stat and uses up the hint for R, then FILE exists but is no
  // directory and must fail silently.
  for (const std::string& target : {dir.file("NONE"), dir.file("FILE")}) {
    setenv("KIV_DRIVE_R", target.c_str(), 1);
    std::string host;
    uint16_t error = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::resolve_path("R:\\USERS.DAT", false, &host, &error)) << target;
    EXPECT_EQ(error, platform::dos_invalid_drive) << target;
    const std::string hint = testing::internal::GetCapturedStderr();
    if (target == dir.file("NONE")) {
      EXPECT_EQ(hint, "drive R: is mapped to " + target + ", which is not a directory\n");
    } else {
      EXPECT_EQ(hint, "");  // once per drive
    }
  }
  unsetenv("KIV_DRIVE_R");
}

}  // namespace

namespace {

TEST(HostSpelling, BackslashesOfAHostPathBecomeSlashesAndDrivesStay) {
  const struct {
    const char* dos;
    const char* host;
  } cases[] = {
      {"/srv/board\\USERS.IDX", "/srv/board/USERS.IDX"},
      {"/srv/board/\\USERS", "/srv/board/USERS"},
      {"\\KIV\\MAIN\\USERS.DAT", "/KIV/MAIN/USERS.DAT"},
      {"board\\\\MAIN.DAT", "board/MAIN.DAT"},
      {"USERS.DAT", "USERS.DAT"},
      {"C:\\KIV\\MAIN\\USERS.DAT", "C:\\KIV\\MAIN\\USERS.DAT"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::host_spelling(c.dos), c.host) << c.dos;
}

// Two names of one file are one file whatever their spelling; a file that
// is missing is only the same as another missing one in its directory.
TEST_F(HostPathTest, SameFileByIdentityNotByText) {
  write_file(dir.file("KIV/MAIN/OTHER.DAT"), "o");
  ASSERT_EQ(::link(dir.file("KIV/MAIN/USERS.DAT").c_str(), dir.file("LINKED.DAT").c_str()), 0);
  const std::string users = dir.file("KIV/MAIN/USERS.DAT");
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {users, "C:\\kiv\\main\\users.dat", true},
      {users, dos_root() + "\\KIV\\MAIN\\USERS.DAT", true},
      {users, dir.path() + "/KIV/MAIN/./USERS.DAT", true},
      {users, dir.file("LINKED.DAT"), true},
      {users, dir.file("KIV/MAIN/OTHER.DAT"), false},
      {users, dir.file("KIV/MAIN/USERS.TMP"), false},
      {dir.file("KIV/MAIN/USERS.TMP"), "C:\\KIV\\MAIN\\users.tmp", true},
      {dir.file("KIV/MAIN/USERS.TMP"), dir.file("KIV/USERS.TMP"), false},
      {dir.file("KIV/MAIN/USERS.TMP"), dir.file("KIV/MAIN/OTHER.TMP"), false},
      {dir.file("NOTHERE/USERS.TMP"), dir.file("NOTHERE/USERS.TMP"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::same_file(c.a.c_str(), c.b.c_str()), c.same) << c.a << " " << c.b;
}

// One entry of one directory under any spelling: held by the name the host
// finds, not the file there, so that a file renamed into the entry between
// the looks still counts. Two entries whose names differ only in case are
// two entries; a hard link elsewhere is another entry.
TEST_F(HostPathTest, SameEntryByTheNameTheHostFindsInOneDirectory) {
  write_file(dir.file("KIV/MAIN/users.dat"), "u");  // beside USERS.DAT: the typed case picks
  write_file(dir.file("KIV/MAIN/OTHER.DAT"), "o");
  ASSERT_EQ(::link(dir.file("KIV/MAIN/USERS.DAT").c_str(), dir.file("LINKED.DAT").c_str()), 0);
  const std::string users = dir.file("KIV/MAIN/USERS.DAT");
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {users, "C:\\KIV\\MAIN\\USERS.DAT", true},
      {users, dir.path() + "/KIV/./MAIN/USERS.DAT", true},
      {users, dir.file("KIV/MAIN/Users.Dat"), true},  // no such entry: the first match in byte order
      {users, dir.file("KIV/MAIN/users.dat"), false},
      {users, dir.file("LINKED.DAT"), false},
      {users, dir.file("KIV/MAIN/OTHER.DAT"), false},
      {dir.file("KIV/MAIN/USERS.TMP"), "C:\\KIV\\MAIN\\USERS.TMP", true},  // an empty entry as well
      {dir.file("KIV/MAIN/USERS.TMP"), dir.file("KIV/USERS.TMP"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::same_entry(c.a.c_str(), c.b.c_str()), c.same) << c.a << " " << c.b;
  // The file in the entry replaced between the looks: still the same entry.
  const std::string before = users;
  ASSERT_EQ(std::rename(dir.file("KIV/MAIN/OTHER.DAT").c_str(), users.c_str()), 0);
  EXPECT_TRUE(platform::same_entry(before.c_str(), "C:\\KIV\\MAIN\\USERS.DAT"));
}

}  // namespace
