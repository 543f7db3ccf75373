// The start of a run: the usage text, the configuration and the forum
// definitions, the prompts, and the runs that need a packer not yet built.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/program_run.h"

namespace {

using e2e::AFTER_BANNER;
using e2e::Board;
using e2e::MASK_DATE_AND_TIME;
using e2e::RunResult;
using e2e::WITHOUT_COLOURS;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

const std::string usage_text =
    "\a\a\033[0;1;33mUSAGE\n"
    " \n"
    "  \033[32mfilename x [\033[31moptions\033[32m] \033[36m- \033[35mTo Pack Users or FileBase\n"
    " \n"
    "    \033[32mfilename  \033[33m= Full Path Name Of File To Be Packed.\n"
    "    \033[32mx\033[9C\033[33m= \033[32mU \033[33mfor Users or \033[32mF \033[33mfor FileBase.\n"
    " \n"
    "    \033[37mU \033[31moptions \033[33m= \033[32mY \033[33mor \033[32mN \033[33m- To Keep Locked Out Users.\n"
    "\033[16C\033[32mxxx    \033[33m- Purge Users Not Called Since \033[31mxxx \033[33mNumber Of Days.\n"
    "\033[16C\033[32mxxx    \033[33m- Keep Any User With Level Higher Or Equal To \033[31mxxx\033[33m.\n"
    " \n"
    "  \033[32mM Area [\033[31moptions\033[32m] \033[36m- \033[35mTo Pack Messages\n"
    " \n"
    "    \033[32mM\033[9C\033[33m= To Pack A Message File.\n"
    "    \033[32mArea\033[6C\033[33m= Area \033[31m# \033[33mTo Pack. \033[31m0 \033[33m= Main Board, \033[31m1-xxx "
    "\033[33m= Forum.\n"
    "    \033[31moptions   \033[33m= \033[32mxxx    \033[33m- Purge Older Than \033[31mxxx \033[33mNumber Of Days.\n"
    "\033[16C\033[32mY \033[37mor \033[32mN \033[33m- To Delete Private/Received Messages.\n"
    " \n"
    "   Examples  \033[32m(See Documentation For More Details)\n"
    " \n"
    "\033[5C\033[33mZUVEDEZ M 0\033[23C- Pack Main Board Messages\n"
    "\033[5CZUVEDEZ \\KIV\\MAIN\\USERS.DAT U\n"
    "\033[5CZUVEDEZ M 1 90 Y\033[18C- Pack Forum 1 Messages\n"
    "\033[5CZUVEDEZ \\KIV\\MAIN\\USERS.DAT U Y 120 90\033[0m\n";

// The screen of ERROR_EXIT after the banner and whatever came before it,
// colours left out, date and time masked.
std::string error_screen(const std::string& name, const std::string& message, const std::string& date = "MM/DD/YY") {
  return "\n\nAn Error Occured Packing " + name + ", On " + date + " At HH:MM:SS\n\n  " + message + "\n\n\033[?25h";
}

std::string log_entry(const std::string& name, const std::string& date, const std::string& message) {
  return "\r\nAn Error Occured Packing " + name + ", On " + date + " At HH:MM:SS\r\n\r\n  " + message + "\r\n";
}

TEST(Usage, NoPackSelectedShowsTheUsageTextAndEndsWithFive) {
  const std::string name63(59, 'N'), name64(60, 'N');
  struct {
    std::vector<std::string> args;
    uint16_t forum_count;
  } cases[] = {
      {{}, 5},
      {{"M"}, 5},
      {{"MEMBER.DAT"}, 5},
      {{"MEMBER.DAT", "Q"}, 5},
      {{"M", "1"}, 0},   // no forum 1 on a board without forums
      {{"M", "6"}, 5},   // past the last forum
      {{"M", "-1"}, 5},  // a negative area is a large unsigned one
      {{name64 + ".DAT", "R"}, 5},                       // argument 1 over 63 characters
      {{"MEMBER.DAT", "R", std::string(40, 'D')}, 5},   // an option over 39
      {{"M", "0", "30", std::string(40, 'Y')}, 5},
  };
  for (const auto& c : cases) {
    Board board;
    board.config.forum_count = c.forum_count;
    board.WRITE_CONFIG();
    RunResult run = board.RUN(c.args);
    std::string rest;
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(run.exit_code, 5);
    ASSERT_TRUE(AFTER_BANNER(run.screen, &rest)) << run.screen;
    EXPECT_EQ(rest, "\033[0m" + usage_text);
    EXPECT_EQ(board.FILES(), std::vector<std::string>{"VOZOVA.CNF"});  // no log entry
  }
}

// The screen without any escape sequence (ESC [ parameters final, or ESC
// and one byte) and without BEL.
std::string WITHOUT_ESCAPES(const std::string& screen) {
  std::string kept;
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\a') continue;
    if (screen[i] != '\033') {
      kept.push_back(screen[i]);
    } else if (i + 1 < screen.size() && screen[i + 1] == '[') {
      i += 2;
      while (i < screen.size() && (screen[i] < 0x40 || screen[i] > 0x7E)) ++i;
    } else {
      ++i;
    }
  }
  return kept;
}

// Standard output that is not a terminal gets no escape sequence and no
// BEL, unless CLICOLOR_FORCE is set to anything but "" or "0", which gives
// the terminal's bytes (those the other tests compare, byte for byte);
// NO_COLOR then leaves out only the colours.
TEST(ScreenOutput, APipeGetsNoEscapeSequenceOrBellUnlessForced) {
  Board board;
  board.WRITE_CONFIG();
  const std::vector<std::vector<std::string>> runs = {{}, {"MISSING.DAT", "R"}};  // usage text, error exit
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args.empty() ? "usage" : "error exit");
    const RunResult terminal = board.RUN(args);
    ASSERT_NE(terminal.screen.find('\033'), std::string::npos);
    struct Case {
      const char* force;  // nullptr: unset
      const char* no_color;
      std::string screen;
    };
    const Case cases[] = {
        {nullptr, nullptr, WITHOUT_ESCAPES(terminal.screen)},
        {"", nullptr, WITHOUT_ESCAPES(terminal.screen)},
        {"0", nullptr, WITHOUT_ESCAPES(terminal.screen)},
        {"yes", nullptr, terminal.screen},
        {"1", "1", WITHOUT_COLOURS(terminal.screen)},
        {nullptr, "1", WITHOUT_ESCAPES(terminal.screen)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("CLICOLOR_FORCE=") + (c.force ? c.force : "(unset)") +
                   (c.no_color ? " NO_COLOR=1" : ""));
      std::map<std::string, std::string> environment = {{"KIVCNF", board.path()}, {"PATH", "/nowhere"}};
      if (c.force) environment["CLICOLOR_FORCE"] = c.force;
      if (c.no_color) environment["NO_COLOR"] = c.no_color;
      const RunResult run = e2e::RUN_PROGRAM(ZUVEDEZ_PROGRAM, board.path(), args, environment, "");
      EXPECT_EQ(run.exit_code, terminal.exit_code);
      EXPECT_EQ(MASK_DATE_AND_TIME(run.screen), MASK_DATE_AND_TIME(c.screen));
      if (!c.force || std::string(c.force) == "0" || !*c.force) {
        EXPECT_EQ(run.screen.find_first_of("\033\a"), std::string::npos);
      }
    }
  }
}

// The capacities are the limits, not below them: a 63-character name is
// taken (and then found missing), a 39-character option is read.
TEST(Usage, LongestArgumentsAreTaken) {
  Board board;
  board.WRITE_CONFIG();
  RunResult run = board.RUN({std::string(59, 'N') + ".DAT", "F", std::string(39, 'D')});
  EXPECT_EQ(run.exit_code, 10);
}

TEST(Configuration, MissingOrShortConfigurationEndsWithSix) {
  // Without KIVCNF the file is looked for in the current directory.
  {
    Board board;
    RunResult run = board.RUN({"MEMBER.DAT", "R"}, "", {{"KIVCNF", ""}});
    EXPECT_EQ(run.exit_code, 6);
    std::string rest;
    ASSERT_TRUE(AFTER_BANNER(run.screen, &rest));
    EXPECT_EQ(MASK_DATE_AND_TIME(WITHOUT_COLOURS(rest)), error_screen("", "OPEN_CNF : Cannot Open VOZOVA.CNF!", ""));
    // Logged before the name and the date are known.
    EXPECT_EQ(MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))),
              log_entry("", "", "OPEN_CNF : Cannot Open VOZOVA.CNF!"));
  }
  {
    Board board;
    board.config.file_size = 1859;
    board.WRITE_CONFIG();
    write_file(board.file("ZUVEDEZ.ERR"), "an earlier entry\r\n");
    RunResult run = board.RUN({"MEMBER.DAT", "R"});
    EXPECT_EQ(run.exit_code, 6);
    const std::string message = "OPEN_CNF : Cannot Read " + board.path() + "\\VOZOVA.CNF!";
    EXPECT_NE(WITHOUT_COLOURS(run.screen).find("\n  " + message + "\n"), std::string::npos);
    EXPECT_EQ(MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))),
              "an earlier entry\r\n" + log_entry("", "", message));
  }
  {
    Board board;
    board.config.file_size = 2000;  // a longer file is accepted
    board.WRITE_CONFIG();
    EXPECT_EQ(board.RUN({"M", "9"}).exit_code, 5);  // past the last forum
  }
}

// The record manager takes file names of up to 63 characters: main_dir
// plus "\MEMBER.DAT", and main_dir, a backslash, the user file's name and
// ".DAT", must fit, and a longer one ends the run at once rather than
// leaving every open through the definitions to fail.
TEST(Configuration, PathsPastTheRecordManagersNamesEndWithSix) {
  struct {
    size_t main_dir_length;
    std::string user_file;
    int exit_code;
    std::string too_long;  // the path named in the message
  } cases[] = {
      {52, "USERS", 5, ""},
      {53, "USERS", 6, "\\MEMBER.DAT"},
      {92, "USERS", 6, "\\USERS.DAT"},
      {40, std::string(18, 'U'), 5, ""},
      {40, std::string(19, 'U'), 6, std::string("\\").append(19, 'U').append(".DAT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main_dir_length);
    SCOPED_TRACE(c.user_file);
    Board board;
    board.config.main_dir = "C:\\" + std::string(c.main_dir_length - 3, 'K');
    board.config.user_file = c.user_file;
    board.WRITE_CONFIG();
    RunResult run = board.RUN({"M", "9"});  // past the last forum: the usage text once read
    EXPECT_EQ(run.exit_code, c.exit_code);
    if (c.exit_code == 6) {
      EXPECT_EQ(MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))),
                log_entry("", "", "OPEN_CNF : Path Too Long " + board.config.main_dir + c.too_long + "!"));
    }
  }
}

// KIVCNF set to an empty text is read as not set: the configuration of
// the current directory, not one in the host's root.
TEST(Configuration, EmptyConfigurationDirectoryIsTheCurrentOne) {
  Board board;
  board.WRITE_CONFIG();
  RunResult run =
      e2e::RUN_PROGRAM(ZUVEDEZ_PROGRAM, board.path(), {"M", "9"}, {{"KIVCNF", ""}, {"PATH", "/nonexistent"}}, "");
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_FALSE(file_exists(board.file("ZUVEDEZ.ERR")));
}

// A configuration directory too long for its path is refused whole: a cut
// path could name another file.
TEST(Configuration, OverlongConfigurationDirectoryEndsWithSix) {
  Board board;
  board.WRITE_CONFIG();
  const std::string directory(600, 'K');
  RunResult run = board.RUN({"M", "9"}, "", {{"KIVCNF", directory}});
  EXPECT_EQ(run.exit_code, 6);
  EXPECT_EQ(MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))),
            log_entry("", "", "OPEN_CNF : Path Too Long " + directory + "\\VOZOVA.CNF!"));
}

TEST(Configuration, ForumDefinitionsFailuresEndWithSix) {
  {  // no forum definitions file
    Board board;
    board.WRITE_CONFIG();
    RunResult run = board.RUN({"M", "1", "30", "N"});
    EXPECT_EQ(run.exit_code, 6);
    const std::string message = "OPEN_FORUM : Cannot Open " + board.path() + "\\FORUMS.DAT!";
    // The date is taken by now; the name is not.
    EXPECT_EQ(MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))), log_entry("", "MM/DD/YY", message));
  }
  {  // two forums defined, forum 3 asked for
    Board board;
    board.WRITE_CONFIG();
    ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"), {{"FORUM1", "C:\\F1"}, {"FORUM2", "C:\\F2"}}), "");
    RunResult run = board.RUN({"M", "3", "30", "N"});
    EXPECT_EQ(run.exit_code, 6);
    EXPECT_NE(read_file(board.file("ZUVEDEZ.ERR")).find("OPEN_FORUM : Cannot Read " + board.path() + "\\FORUMS.DAT!"),
              std::string::npos);
  }
  {  // the forum's message file name would pass 63 characters
    Board board;
    board.WRITE_CONFIG();
    const std::string dir = "C:\\" + std::string(50, 'F');
    ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"), {{"FORUM1", dir}}), "");
    RunResult run = board.RUN({"M", "1", "30", "N"});
    EXPECT_EQ(run.exit_code, 6);
    EXPECT_NE(read_file(board.file("ZUVEDEZ.ERR")).find("OPEN_FORUM : Path Too Long " + dir + "\\FORUM1.DAT!"),
              std::string::npos);
  }
}

// The prompts of mode U: questions in yellow, answers in white, the screen
// cleared after them. The file is no data file of the record manager, so
// the run ends with code 10 before it touches the file.
TEST(Prompts, UserModeAsksThreeQuestionsThenEndsBeforeTouchingTheFile) {
  Board board;
  board.WRITE_CONFIG();
  write_file(board.file("USERS.DAT"), "user data");
  RunResult run = board.RUN({"USERS.DAT", "U"}, "n\n120\n80\n");
  EXPECT_EQ(run.exit_code, 10);
  std::string rest;
  ASSERT_TRUE(AFTER_BANNER(run.screen, &rest));
  const std::string prompts =
      "\033[0m"
      "\n\033[1;33mKeep Locked Out Users? (Y/N) : \033[1;37m"
      "\n\033[1;33mPurge Users Not Called In (365) Days : \033[1;37m"
      "\n\033[1;33mKeep Who's Security Greater Than or Equal To (90) : \033[1;37m"
      "\033[2J\033[?25l";
  EXPECT_EQ(rest.substr(0, prompts.size()), prompts);
  EXPECT_EQ(rest.substr(prompts.size(), 8), "\n\033[1;31m");  // the error report in red
  EXPECT_EQ(MASK_DATE_AND_TIME(WITHOUT_COLOURS(rest.substr(prompts.size()))),
            error_screen("USERS.DAT", "File USERS.DAT is In Use\n  Error = 36"));
  EXPECT_EQ(read_file(board.file("USERS.DAT")), "user data");
  EXPECT_EQ(board.FILES(), (std::vector<std::string>{"USERS.DAT", "VOZOVA.CNF", "ZUVEDEZ.ERR"}));
}

TEST(Prompts, MessageModeAsksWhatTheArgumentsLeaveOpen) {
  struct {
    std::vector<std::string> args;
    std::string screen;  // after the banner, colours left out, up to the cursor
    std::string data_name;
  } cases[] = {
      {{"M", "0"},
       "\nPurge Older Than (365) Days : \nDelete Private/Received Messages? (Y/N) : \033[2J\033[?25l",
       "\\MAIN.DAT"},
      {{"M", "1", "90", "Y"}, "\033[?25l", "C:\\KIV\\F1\\FORUM1.DAT"},  // nothing asked, no clear
  };
  for (const auto& c : cases) {
    Board board;
    board.WRITE_CONFIG();
    ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"), {{"FORUM1", "C:\\KIV\\F1"}}), "");
    RunResult run = board.RUN(c.args, "30\ny\n");
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(run.exit_code, 10);  // there is no message file
    std::string rest;
    ASSERT_TRUE(AFTER_BANNER(run.screen, &rest));
    const std::string name = c.data_name[0] == '\\' ? board.path() + c.data_name : c.data_name;
    EXPECT_EQ(MASK_DATE_AND_TIME(WITHOUT_COLOURS(rest)),
              c.screen + error_screen(name, "File " + name + " is In Use\n  Error = 12"));
  }
}

// NO_COLOR leaves every colour out of the screen and nothing else.
TEST(Prompts, NoColorLeavesTheColoursOut) {
  Board board;
  board.WRITE_CONFIG();
  RunResult coloured = board.RUN({"USERS.DAT", "U"}, "n\n120\n80\n");
  RunResult plain = board.RUN({"USERS.DAT", "U"}, "n\n120\n80\n", {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.exit_code, 10);  // there is no USERS.DAT
  EXPECT_EQ(plain.screen.find("m\033"), std::string::npos);
  EXPECT_EQ(MASK_DATE_AND_TIME(plain.screen), MASK_DATE_AND_TIME(WITHOUT_COLOURS(coloured.screen)));
}

}  // namespace
