#include "zuvedez/pack_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/run_options.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::CallKind;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

// The swap after a pack, with no rebuild tool to hand over to, so that the
// run ends with exit code 1 and the files can be looked at.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(cwd.file("X.DAT"), "old data");
    write_file(cwd.file("X.TMP"), "packed data");
    write_file(cwd.file("X.BAK"), "old backup");
    write_file(cwd.file("X.IDX"), "old index");
  }
  // Runs in the child: the names of X.DAT, no tool on PATH, the screen
  // dropped.
  static void prepare_child(uint8_t delete_backup) {
    platform::set_console_stream(std::fopen("/dev/null", "w"));
    setenv("PATH", "/nonexistent", 1);
    std::strcpy(data_name, "X.DAT");
    std::strcpy(temp_name, "X.TMP");
    std::strcpy(backup_name, "X.BAK");
    std::strcpy(index_name, "X.IDX");
    pack_options = PackOptions{};
    pack_options.delete_backup = delete_backup;
  }
  test_support::TempDir cwd{true};
};

TEST_F(Swap, RenamesAndDeletesTheIndex) {
  EXPECT_EXIT(
      {
        prepare_child(0);
        SWAP_AND_REBUILD();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(cwd.file("X.DAT")), "packed data");
  EXPECT_EQ(read_file(cwd.file("X.BAK")), "old data");
  EXPECT_FALSE(file_exists(cwd.file("X.TMP")));
  EXPECT_FALSE(file_exists(cwd.file("X.IDX")));
}

TEST_F(Swap, DeleteBackupLeavesNoBackup) {
  EXPECT_EXIT(
      {
        prepare_child(1);
        SWAP_AND_REBUILD();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(cwd.file("X.DAT")), "packed data");
  EXPECT_FALSE(file_exists(cwd.file("X.BAK")));
  EXPECT_FALSE(file_exists(cwd.file("X.IDX")));
}

// Where every rename fails, the copies take over and the sources stay
// under their old names as well.
TEST_F(Swap, CopiesWhereRenamesFail) {
  EXPECT_EXIT(
      {
        prepare_child(0);
        static test_support::FaultFileSystem faults;
        faults.fail_call(test_support::CallKind::rename, 1, platform::dos_not_same_device, true);
        platform::set_fs(&faults);
        SWAP_AND_REBUILD();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(cwd.file("X.BAK")), "old data");
  EXPECT_EQ(read_file(cwd.file("X.DAT")), "packed data");
  EXPECT_EQ(read_file(cwd.file("X.TMP")), "packed data");
  EXPECT_FALSE(file_exists(cwd.file("X.IDX")));
  EXPECT_NE(read_file(cwd.file("ZUVEDEZ.ERR")).find("Could Not Run DIVADAVA.EXE\r\n  You Must Rebuild Indexes!"),
            std::string::npos);
}

// When the packed file can take the data file's name neither by rename nor
// by copy, the old data goes back under the data file's name, over what a
// failed copy left there, and the packed data stays under the temporary
// name.
TEST_F(Swap, SecondStepThatCanNeitherRenameNorCopyPutsTheOldDataBack) {
  struct {
    const char* what;
    bool renames_fail;   // every rename fails; otherwise only the second
    CallKind copy_fault;  // the call of the second step's copy that fails
    uint32_t nth;
  } cases[] = {
      {"copy not opened", false, CallKind::extended_open, 1},
      {"copy cut short", true, CallKind::write, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    EXPECT_EXIT(
        {
          prepare_child(0);
          static test_support::FaultFileSystem faults;
          faults.fail_call(CallKind::rename, c.renames_fail ? 1 : 2, platform::dos_access_denied, c.renames_fail);
          faults.fail_call(c.copy_fault, c.nth, platform::dos_write_fault);
          platform::set_fs(&faults);
          SWAP_AND_REBUILD();
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(read_file(cwd.file("X.DAT")), "old data");
    EXPECT_EQ(read_file(cwd.file("X.TMP")), "packed data");
    EXPECT_EQ(read_file(cwd.file("X.IDX")), "old index");
    EXPECT_NE(read_file(cwd.file("ZUVEDEZ.ERR")).find("Could Not Rename or Copy X.TMP to X.DAT"), std::string::npos);
  }
}

}  // namespace
