#include "run/error_exit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "run/run_options.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "engine/engine.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::read_file;
using test_support::write_file;

class FixedClock : public platform::Clock {
 public:
  platform::DosDateTime local_now() override { return {2026, 3, 5, 9, 8, 7, 0}; }
  int64_t calendar_time() override { return 0; }
  platform::TickReading read_ticks() override { return {0, false}; }
  void set_midnight_flag(uint8_t) override {}
};

FixedClock fixed_clock;

// Runs in the child of a death test: the screen into a file, the clock
// fixed, the run's name and date set.
void prepare_child(const std::string& screen_path) {
  platform::set_console_stream(std::fopen(screen_path.c_str(), "w"));
  platform::set_clock(&fixed_clock);
  std::strcpy(data_name, "MEMBER.DAT");
  std::strcpy(run_date, "03/05/26");
}

const std::string entry_text =
    "\r\nAn Error Occured Packing MEMBER.DAT, On 03/05/26 At 09:08:07\r\n\r\n"
    "  PURGEMEM : Could not Read Existing Record\r\n";

class ErrorExit : public ::testing::Test {
 protected:
  test_support::TempDir side;
  test_support::TempDir cwd{true};
  std::string screen_path = side.file("screen");
};

// An existing log grows by one entry, in CR LF line ends, with the record
// manager's code on a fifth line; the screen shows the same in red, then
// white, and the cursor again.
TEST_F(ErrorExit, AppendsTheEntryAndShowsItOnScreen) {
  write_file(cwd.file("ZUVEDEZ.ERR"), "earlier entry\r\n");
  EXPECT_EXIT(
      {
        prepare_child(screen_path);
        engine_error = 46;
        ERROR_EXIT(12, "PURGEMEM : Could not Read Existing Record");
      },
      ::testing::ExitedWithCode(12), "");
  EXPECT_EQ(read_file(cwd.file("ZUVEDEZ.ERR")), "earlier entry\r\n" + entry_text + "  Error = 46\r\n");
  EXPECT_EQ(read_file(screen_path),
            "\n\033[1;31m\nAn Error Occured Packing MEMBER.DAT, On 03/05/26 At 09:08:07\n\n"
            "  PURGEMEM : Could not Read Existing Record\n  Error = 46\n\n\033[0;37m\033[?25h");
}

TEST_F(ErrorExit, ALogThatCannotBeOpenedCostsOnlyTheEntry) {
  std::filesystem::create_directory(cwd.file("ZUVEDEZ.ERR"));
  EXPECT_EXIT(
      {
        prepare_child(screen_path);
        engine_error = 0;
        ERROR_EXIT(7, "PURGEMEM : Could not Read Existing Record");
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(std::filesystem::is_directory(cwd.file("ZUVEDEZ.ERR")));
  EXPECT_EQ(read_file(screen_path),
            "\n\033[1;31m\nAn Error Occured Packing MEMBER.DAT, On 03/05/26 At 09:08:07\n\n"
            "  PURGEMEM : Could not Read Existing Record\n\n\033[0;37m\033[?25h");
}

// A fatal error of the record manager ends with exit code 13 after the
// record manager's own line, logged like any failure.
TEST_F(ErrorExit, FatalHooksEndWithCode13) {
  EXPECT_EXIT(
      {
        prepare_child(screen_path);
        SET_FATAL_HOOKS(FATAL_HOOK_REPORT, FATAL_HOOK_EXIT);
        START_ENGINE(15, 64, 8);
        ENGINE_FATAL(fatal_block_state);
      },
      ::testing::ExitedWithCode(13), "");
  std::string screen = read_file(screen_path);
  size_t fatal_line = screen.find("record manager fatal error #222.");
  size_t message = screen.find("  Critical Record Manager Error\n");
  EXPECT_NE(fatal_line, std::string::npos) << screen;
  EXPECT_NE(message, std::string::npos) << screen;
  EXPECT_LT(fatal_line, message);
  EXPECT_EQ(screen.substr(screen.size() - 6), "\033[?25h");
  EXPECT_EQ(read_file(cwd.file("ZUVEDEZ.ERR")),
            "\r\nAn Error Occured Packing MEMBER.DAT, On 03/05/26 At 09:08:07\r\n\r\n"
            "  Critical Record Manager Error\r\n");
}

}  // namespace
