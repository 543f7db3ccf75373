/*
 * Checks how READ_OPTIONS turns arguments and console answers into pack_options, the run date and
 * the four file names. The fixture writes a small board configuration into a temporary directory,
 * has OPEN_CNF read it, fixes the clock and sends the console to a temporary file. The table tests
 * take each row through Reset, Run and then the checks, because the results land in globals that
 * would otherwise carry over. Prompts are not matched by wording there but counted by their colour
 * sequence in what screen() returns. READ_ANSWER and the two decimal readers are tested on their
 * own, without the fixture.
 */
#include "run/run_options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/configuration.h"
#include "run/text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tests/support/temp_dir.h"
#include "make_board/board.h"

namespace {

// Fits in 32 bits, so neither run_time nor the casts in the cut-off checks lose anything.
constexpr int64_t fixed_calendar_time = 1772706030;  // 2026-03-05 10:20:30 UTC
constexpr int32_t day = 86400;

// Both readings name the same moment, as if local time were UTC, so the results depend neither on
// the machine's zone nor on the day the tests run.
class FixedClock : public platform::Clock {
 public:
  platform::DosDateTime local_now() override { return {2026, 3, 5, 10, 20, 30, 0}; }
  int64_t calendar_time() override { return fixed_calendar_time; }
  platform::TickReading read_ticks() override { return {0, false}; }
  void set_midnight_flag(uint8_t) override {}
};

// A board with three forums whose configuration OPEN_CNF has read; the
// console goes to a file that screen() reads back.
class RunOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&clock);
    BoardConfig config;
    // The trailing blanks here, in the board file and in the third forum must not reach the names:
    // the message test expects C:\KIV\F3\FORUM3.DAT.
    config.main_dir = dir.path() + "   ";
    config.board_file = "MAIN ";
    config.forum_count = 3;
    ASSERT_EQ(WRITE_BOARD_CONFIG(dir.file("VOZOVA.CNF"), config), "");
    ASSERT_EQ(WRITE_FORUM_FILE(dir.file("FORUMS.DAT"),
                               {{"FORUM1", "C:\\KIV\\F1"}, {"FORUM2", "C:\\KIV\\F2"}, {"FORUM3  ", "C:\\KIV\\F3  "}}),
              "");
    // OPEN_CNF finds VOZOVA.CNF through this variable, so it has to be set before the call.
    setenv("KIVCNF", dir.path().c_str(), 1);
    OPEN_CNF();
    screen_file = std::tmpfile();
    platform::set_console_stream(screen_file);
    // Needs screen_file, so it can only come once the stream exists.
    Reset();
  }
  // A fresh run: options and names empty, nothing on the screen.
  void Reset() {
    // Without this a flag set by one table row, such as delete_backup, would still be set in the
    // next.
    pack_options = PackOptions{};
    for (char* name : {run_date, data_name, temp_name, backup_name, index_name}) name[0] = '\0';
    // Text the console still holds must go out before the file is emptied, or it would count as
    // output of the next run.
    platform::console_flush();
    std::fflush(screen_file);
    ASSERT_EQ(ftruncate(fileno(screen_file), 0), 0);
    // Truncating does not move the file position; without the rewind the next output would start
    // at the old offset, after a gap of NUL bytes.
    std::rewind(screen_file);
  }
  void TearDown() override {
    // The console lets go of the stream before it is closed. The variable, the clock and the year
    // are process-wide too and would reach later tests.
    platform::set_console_stream(nullptr);
    std::fclose(screen_file);
    unsetenv("KIVCNF");
    platform::set_clock(nullptr);
    run_year = 0;
  }

  // Calls READ_OPTIONS with an argv as main gets it: the program name first and a null pointer
  // last that argc leaves out, so the arguments M and 0 make argc 3.
  void Run(const std::vector<std::string>& args, const std::string& input) {
    std::vector<const char*> argv{"ZUVEDEZ"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // fmemopen wants a writable buffer, hence the copy. The one byte more in its size is the
    // terminator that the string keeps behind its text, so the stream stays inside the buffer.
    std::string bytes = input;
    std::FILE* in = fmemopen(bytes.data(), bytes.size() + 1, "r");  // +1: room for an empty input
    if (bytes.empty()) std::fgetc(in);                              // an empty input is at its end
    READ_OPTIONS(static_cast<int>(argv.size() - 1), argv.data(), in);
    std::fclose(in);
  }

  std::string screen() {
    platform::console_flush();  // the console holds what follows the last prompt
    std::fflush(screen_file);
    std::rewind(screen_file);
    std::string text;
    // An int keeps EOF apart from a byte 0xFF.
    for (int c; (c = std::fgetc(screen_file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

  // The search resumes one character further on, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  test_support::TempDir dir;
  FixedClock clock;
  std::FILE* screen_file = nullptr;
};

// Each prompt shows this sequence once, so its count is the number of questions asked.
const std::string yellow = "\033[1;33m";
const std::string clear_screen = "\033[2J";

// An answer that does not fit gives the default of its question: Y, 365 days, level 90. Days must
// lie in 1 to 365, so 0 and 366 both become 365, while the level has no such range and -7 stays.
TEST_F(RunOptions, UserOptionsFromArgumentsAndPrompts) {
  const std::string users = "\\KIV\\MAIN\\USERS.DAT";
  struct {
    std::vector<std::string> args;
    std::string input;
    char keep_locked_out;
    int32_t days;
    int16_t level;
    uint8_t delete_backup;
    // Three questions less those answered by arguments: with N and 30 given, only the level is
    // asked for. A missing D asks nothing.
    int prompts;
  } cases[] = {
      {{users, "U"}, "", 'Y', 365, 90, 0, 3},  // end of input: every default
      {{users, "u", "y", "120", "90", "d"}, "", 'Y', 120, 90, 1, 0},
      {{users, "U"}, "n\n0\n-7\n", 'N', 365, -7, 0, 3},
      {{users, "U"}, "x\n366\n70000\n", 'Y', 365, 4464, 0, 3},  // the level wraps as a 16-bit atoi
      {{users, "U"}, "yes\n-5\n\n", 'Y', 365, 90, 0, 3},
      {{users, "U"}, "N\nabc\n95abc\n", 'N', 365, 95, 0, 3},
      {{users, "U"}, "N\n 30\n 80\n", 'N', 365, 90, 0, 3},  // a leading blank gives the default
      {{users, "U"}, "N\r\n30\r\n80\r\n", 'N', 30, 80, 0, 3},
      {{users, "U", "N", "30"}, "80\n", 'N', 30, 80, 0, 1},
      {{users, "U", "N", "30", "80", "x"}, "", 'N', 30, 80, 0, 0},
      // An over-long answer keeps 39 characters; the rest of its line does
      // not reach the next prompt.
      {{users, "U"}, "N" + std::string(50, 'x') + "\n30\n100\n", 'N', 30, 100, 0, 3},
  };
  for (const auto& c : cases) {
    Reset();
    Run(c.args, c.input);
    SCOPED_TRACE("input \"" + c.input + "\"");
    EXPECT_TRUE(pack_options.pack_users);
    EXPECT_FALSE(pack_options.pack_messages || pack_options.pack_members || pack_options.pack_filebase);
    EXPECT_EQ(pack_options.keep_locked_out, c.keep_locked_out);
    EXPECT_EQ(pack_options.purge_limit, c.days);
    EXPECT_EQ(pack_options.keep_level, c.level);
    EXPECT_EQ(pack_options.delete_backup, c.delete_backup);
    std::string shown = screen();
    EXPECT_EQ(count(shown, yellow), c.prompts);
    // The screen is cleared once before the first question and left alone when the arguments
    // answer everything.
    EXPECT_EQ(count(shown, clear_screen), c.prompts > 0 ? 1 : 0);
    EXPECT_STREQ(data_name, users.c_str());
    EXPECT_STREQ(run_date, "03/05/26");
  }
}

// Mode M takes more days than mode U: 9999 stands, while 10000 and 0 become 365. Private messages
// go only on a yes; x and an empty input both give N.
TEST_F(RunOptions, MessageOptionsFromArgumentsAndPrompts) {
  const std::string board = dir.path() + "\\MAIN.DAT";
  struct {
    std::vector<std::string> args;
    std::string input;
    uint16_t area;
    int32_t days;
    char delete_private;
    uint8_t delete_backup;
    int prompts;
    std::string data_name;
  } cases[] = {
      {{"M", "0"}, "10000\ny\n", 0, 365, 'Y', 0, 2, board},
      {{"m", "0"}, "9999\nx\n", 0, 9999, 'N', 0, 2, board},
      {{"M", "0"}, "", 0, 365, 'N', 0, 2, board},
      {{"M", "3", "90", "Y"}, "", 3, 90, 'Y', 0, 0, "C:\\KIV\\F3\\FORUM3.DAT"},
      {{"M", "2", "0", "n", "D"}, "", 2, 365, 'N', 1, 0, "C:\\KIV\\F2\\FORUM2.DAT"},
  };
  for (const auto& c : cases) {
    Reset();
    Run(c.args, c.input);
    SCOPED_TRACE(c.args[1] + " input \"" + c.input + "\"");
    EXPECT_TRUE(pack_options.pack_messages);
    EXPECT_EQ(pack_options.area_number, c.area);
    // The cut-off counts from the start of the run.
    EXPECT_EQ(pack_options.run_time, fixed_calendar_time);
    // For 90 days the cut-off is 1772706030 - 7776000 = 1764930030.
    EXPECT_EQ(pack_options.purge_limit, static_cast<int32_t>(fixed_calendar_time) - c.days * day);
    EXPECT_EQ(pack_options.delete_private, c.delete_private);
    EXPECT_EQ(pack_options.delete_backup, c.delete_backup);
    // One side is a std::string, so this compares the text and not addresses.
    EXPECT_EQ(data_name, c.data_name);
    std::string shown = screen();
    EXPECT_EQ(count(shown, yellow), c.prompts);
    EXPECT_EQ(count(shown, clear_screen), c.prompts > 0 ? 1 : 0);
  }
}

// M U selects the main board and the user pack: the user questions come
// first, and the message cut-off is what purge_limit holds at the end.
TEST_F(RunOptions, MessageAreaWithUserLetterAsksBothSets) {
  // The answers in order: N, 100 days and level 50 for the users, then 200 days and Y for the
  // messages. The 200 replaces the 100 in purge_limit.
  Run({"M", "U"}, "N\n100\n50\n200\nY\n");
  EXPECT_TRUE(pack_options.pack_messages);
  EXPECT_TRUE(pack_options.pack_users);
  EXPECT_EQ(pack_options.keep_locked_out, 'N');
  EXPECT_EQ(pack_options.keep_level, 50);
  EXPECT_EQ(pack_options.purge_limit, static_cast<int32_t>(fixed_calendar_time) - 200 * day);
  EXPECT_EQ(pack_options.delete_private, 'Y');
  std::string shown = screen();
  EXPECT_LT(shown.find("Keep Locked Out Users?"), shown.find("Purge Older Than"));
}

// Mode F puts the name in capitals, mode R leaves it as typed. The derived names replace the last
// three characters, whatever they are, so AB, which is shorter, leaves the bare TMP, BAK and IDX.
TEST_F(RunOptions, FileBaseAndMemberModesDeriveNames) {
  struct {
    std::vector<std::string> args;
    const char* data_name;
    const char* temp_name;
    const char* backup_name;
    const char* index_name;
    bool filekey;
  } cases[] = {
      {{"filekey.dat", "f"}, "FILEKEY.DAT", "FILEKEY.TMP", "FILEKEY.BAK", "FILEKEY.IDX", true},
      {{"c:\\kiv\\files.dat", "F"}, "C:\\KIV\\FILES.DAT", "C:\\KIV\\FILES.TMP", "C:\\KIV\\FILES.BAK",
       "C:\\KIV\\FILES.IDX", false},
      {{"member.dat", "R", "D"}, "member.dat", "member.TMP", "member.BAK", "member.IDX", false},
      {{"AB", "r"}, "AB", "TMP", "BAK", "IDX", false},
  };
  for (const auto& c : cases) {
    Reset();
    Run(c.args, "");
    SCOPED_TRACE(c.args[0]);
    EXPECT_STREQ(data_name, c.data_name);
    EXPECT_STREQ(temp_name, c.temp_name);
    EXPECT_STREQ(backup_name, c.backup_name);
    EXPECT_STREQ(index_name, c.index_name);
    EXPECT_EQ(pack_options.filekey_file != 0, c.filekey);
    EXPECT_EQ(pack_options.delete_backup, 0);  // a D after F or R is ignored
    EXPECT_EQ(screen(), clear_screen);         // no prompts; the screen cleared once
  }
}

// The first read must also consume bbbb and its line end, or the second would return bbbb instead
// of second. The text last has no line end and is still returned whole.
TEST(ReadAnswer, KeepsThirtyNineCharactersAndDropsTheRestOfTheLine) {
  std::string input = std::string(39, 'a') + "bbbb\nsecond\r\nlast";
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  char answer[answer_size];
  READ_ANSWER(in, answer);
  EXPECT_EQ(std::string(answer), std::string(39, 'a'));
  READ_ANSWER(in, answer);
  EXPECT_STREQ(answer, "second");
  READ_ANSWER(in, answer);
  EXPECT_STREQ(answer, "last");
  READ_ANSWER(in, answer);
  EXPECT_STREQ(answer, "");
  std::fclose(in);
}

// Values wrap and are not clamped: 70000 - 65536 = 4464 in 16 bits, and 4294967297, which is 2^32
// + 1, leaves 1 in both widths.
TEST(ReadDecimal, AsTheCLibraryReadsIt) {
  struct {
    const char* text;
    int16_t as_int16;
    int32_t as_int32;
  } cases[] = {
      {"120", 120, 120},    {"-5", -5, -5},     {"+7x", 7, 7},          {"abc", 0, 0},
      {"  42", 42, 42},     {"", 0, 0},         {"70000", 4464, 70000}, {"4294967297", 1, 1},
      {"-32768", -32768, -32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(READ_INT16(c.text), c.as_int16) << c.text;
    EXPECT_EQ(READ_INT32(c.text), c.as_int32) << c.text;
  }
}

}  // namespace
