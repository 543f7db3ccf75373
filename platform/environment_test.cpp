/*
 * Checks how a program is found by its DOS name and how it is run in place of the current one. The
 * fixture points PATH at two directories of a temporary tree and makes a third current; the tests
 * fill them with small shell scripts and compare the path that the search gives. The tests of a
 * successful exec fork first, because such a call does not return: the child turns into the
 * script, and the parent judges by the exit status and the files left behind.
 */
#include "platform/environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::write_file;

// The current directory and two PATH directories, P1 and P2.
class ProgramSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    mkdir(dir.file("P1").c_str(), 0777);
    mkdir(dir.file("P2").c_str(), 0777);
    mkdir(dir.file("CWD").c_str(), 0777);
    // PATH holds nothing but P1 and P2, so a program of the machine's own PATH cannot match. For
    // the same reason the scripts cannot count on PATH for tools such as cat.
    setenv("PATH", (dir.file("P1") + ":" + dir.file("P2")).c_str(), 1);
    chdir(dir.file("CWD").c_str());
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    // Leaves CWD, which lies below dir, before the members are destroyed. They go in reverse order
    // of declaration, so dir goes while cwd_ still stands.
    chdir(cwd_.path().c_str());
  }
  // Makes a file below the temporary directory, executable or not.
  void make(const std::string& name, bool executable, const std::string& body = "#!/bin/sh\n") {
    write_file(dir.file(name), body);
    chmod(dir.file(name).c_str(), executable ? 0755 : 0644);
  }
  std::string found() {
    char buffer[512];
    return platform::find_program("DIVADAVA.EXE", buffer, sizeof buffer);
  }

  TempDir cwd_{true};  // brought back after the test
  TempDir dir;
  std::string saved_path_;
};

TEST_F(ProgramSearchTest, SearchOrder) {
  struct Entry {
    const char* name;
    bool executable;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* expected;  // below the temporary directory; "" = none
  };
  // Several cases put two spellings of one name in a directory, so they need a host file system
  // that tells case apart. In byte order capitals come first: DivaDava.exe (D is 0x44) beats
  // divadava.exe (d is 0x64), in whatever order the directory lists them.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"non-executable only", {{"P1/DIVADAVA.EXE", false}, {"P2/divadava", false}}, ""},
      {"PATH before the current directory",
       {{"CWD/Divadava.Exe", true}, {"P2/DIVADAVA.EXE", true}},
       "P2/DIVADAVA.EXE"},
      {"the current directory when no PATH directory has it", {{"CWD/Divadava.Exe", true}},
       "CWD/./Divadava.Exe"},
      {"bare name in an earlier directory beats the DOS name in a later one",
       {{"P1/divadava", true}, {"P2/DIVADAVA.EXE", true}},
       "P1/divadava"},
      {"DOS name before bare name; non-executable skipped",
       {{"P1/DIVADAVA.EXE", false}, {"P1/divadava.exe", true}, {"P1/DIVADAVA", true}},
       "P1/divadava.exe"},
      {"exact case wins", {{"P1/divadava.exe", true}, {"P1/DIVADAVA.EXE", true}},
       "P1/DIVADAVA.EXE"},
      {"first in byte order", {{"P1/divadava.exe", true}, {"P1/DivaDava.exe", true}},
       "P1/DivaDava.exe"},
  };
  for (const Case& c : cases) {
    for (const char* d : {"CWD", "P1", "P2"}) {
      std::filesystem::remove_all(dir.file(d));
      mkdir(dir.file(d).c_str(), 0777);
    }
    // The loop above removed the directory the process stood in. The new CWD has the same path but
    // is another directory, so without this step "." would still mean the deleted one.
    chdir(dir.file("CWD").c_str());
    for (const Entry& e : c.entries) make(e.name, e.executable);
    const std::string expected = *c.expected ? dir.file(c.expected) : "";
    std::string got = found();
    // The search joins "." and the entry name to "./Divadava.Exe"; with the prefix this becomes
    // CWD/./Divadava.Exe, the form the table expects.
    if (got.rfind("./", 0) == 0) got = dir.file("CWD/") + got;  // the current directory
    EXPECT_EQ(got, expected) << c.what;
  }
}

TEST_F(ProgramSearchTest, DirectoryOfTheNameIsNotAProgram) {
  // A directory normally has execute bits too, so it is the regular-file check that must turn this
  // one down and let the search go on to P2.
  mkdir(dir.file("P1/DIVADAVA.EXE").c_str(), 0777);
  make("P2/DIVADAVA", true);
  EXPECT_EQ(found(), dir.file("P2/DIVADAVA"));
}

TEST_F(ProgramSearchTest, MissingProgramFailsWithFileNotFound) {
  const char* const argv[] = {"DIVADAVA", "N", nullptr};
  EXPECT_EQ(platform::exec_program("DIVADAVA.EXE", argv), -1);
  EXPECT_EQ(platform::fs().last_error(), platform::dos_file_not_found);
  char small[4];
  make("P1/DIVADAVA.EXE", true);
  EXPECT_STREQ(platform::find_program("DIVADAVA.EXE", small, sizeof small), "");  // no room
}

TEST_F(ProgramSearchTest, ExecRunsTheProgramInPlaceWithArgumentsAndEnvironment) {
  // printf repeats its format for each argument, so every one ends in a bar, and "X 0" shows that
  // an argument with a space arrives whole. The script runs in CWD, so ../ran.txt lands directly
  // in dir.
  make("P2/divadava.exe", true,
       "#!/bin/sh\nprintf '%s|' \"$@\" \"$ZUVEDEZ_PROBE\" > ../ran.txt\nexit 7\n");
  setenv("ZUVEDEZ_PROBE", "env seen", 1);
  const pid_t child = fork();
  if (child == 0) {
    const char* const argv[] = {"DIVADAVA", "N", "2", "X 0", nullptr};
    platform::exec_program("DIVADAVA.EXE", argv);
    // _exit ends the child without running the exit handlers and stdio flushes it inherited from
    // the test process; the parent then sees 99 instead of 7.
    _exit(99);  // the exec failed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  unsetenv("ZUVEDEZ_PROBE");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(test_support::read_file(dir.file("ran.txt")), "N|2|X 0|env seen|");
}

// The program run in place of this one finds every byte this one wrote: the
// held bytes of a file it created and is still writing, and the screen
// output, which comes before the other program's.
TEST_F(ProgramSearchTest, TheHandOverWritesHeldFileBytesAndScreenOutputFirst) {
  const std::string held = dir.file("HELD.TMP");
  const std::string seen = dir.file("seen.txt");
  const std::string screen = dir.file("screen.txt");
  make("P2/divadava", true, "#!/bin/sh\n/bin/cat '" + held + "' > '" + seen + "'\necho after\nexit 3\n");
  const pid_t child = fork();
  if (child == 0) {
    const int out = ::open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(out, STDOUT_FILENO);
    platform::set_console_stream(nullptr);
    platform::escape_filter_from_environment();
    const platform::Handle h = platform::fs().create(held.c_str(), 0);
    // The handle stays open and nothing is flushed here, so the script can read "record" only if
    // exec_program writes it out first. Status 98 tells a failed preparation from a failed exec,
    // 99.
    if (h < 0 || platform::fs().write(h, "record", 6) != 6) _exit(98);
    platform::console_puts("screen line\n");
    const char* const argv[] = {"DIVADAVA", nullptr};
    platform::exec_program("DIVADAVA", argv);
    _exit(99);  // the exec failed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(test_support::read_file(seen), "record");
  EXPECT_EQ(test_support::read_file(screen), "screen line\nafter\n");
}

}  // namespace
