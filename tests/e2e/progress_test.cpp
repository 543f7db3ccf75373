// The progress line: on a terminal (a pseudo-terminal here) a long pack
// shows it on standard error beside the record lines without tearing them;
// never into a pipe or file unless --progress asks; --no-progress turns it
// off; --quiet keeps it.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using e2e::RUN_PROGRAM;
using e2e::RunResult;

// Runs ZUVEDEZ in dir with standard output and standard error on one
// pseudo-terminal; everything the terminal got.
std::string RUN_ON_TERMINAL(const std::string& dir, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& environment) {
  std::vector<std::string> words = {ZUVEDEZ_BESIDE_TOOL};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> settings;
  for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& s : settings) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (::chdir(dir.c_str()) != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;  // EIO once the child is gone
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return got;
}

struct Screen {
  std::string text;  // what the terminal got without the progress line's drawings
  int drawn = 0;     // drawings of a line with text
  std::string fault; // how a drawing tore the screen, "" for none
};

// Takes the progress line's sequences (a carriage return, text without
// control bytes, clear to the end of the line) out of the terminal's bytes,
// and checks that each drawing starts where a line starts and is erased
// before any other byte comes.
Screen READ_SCREEN(const std::string& bytes) {
  Screen s;
  bool shown = false;
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\r') {
      size_t j = i + 1;
      while (j < bytes.size() && bytes[j] != '\r' && bytes[j] != '\n' && bytes[j] != '\033') ++j;
      if (bytes.compare(j, 3, "\033[K") == 0) {
        const bool drawing = j > i + 1;
        if (drawing) {
          ++s.drawn;
          // Colour sequences take no place on the line: after them the
          // line still starts where the drawing does.
          const std::string on_line = std::regex_replace(s.text.substr(s.text.rfind('\n') + 1),
                                                         std::regex("\033\\[[0-9;]*m"), "");
          if (!on_line.empty() && s.fault.empty())
            s.fault = "drawn after \"" + s.text.substr(s.text.rfind('\n') + 1) + "\"";
        }
        shown = drawing;
        i = j + 3;
        continue;
      }
    }
    if (shown && s.fault.empty()) s.fault = "not erased before \"" + bytes.substr(i, 40) + "\"";
    s.text += bytes[i++];
  }
  if (shown && s.fault.empty()) s.fault = "left on the screen at the end";
  return s;
}

class Progress : public ::testing::Test {
 protected:
  // A board of its own for one run, the same each time (its configuration
  // names its own directory).
  std::string COPY() {
    const std::string to = copies_.file("board" + std::to_string(++count_));
    const RunResult made = RUN_PROGRAM(MAKE_BOARD_PROGRAM, copies_.path(),
                                       {"--users", "150000", "--messages", "100", "--seed", "5", "--date",
                                        "06/01/2026", to}, {}, "");
    EXPECT_EQ(made.exit_code, 0) << made.errors;
    return to;
  }
  std::map<std::string, std::string> ENVIRONMENT(const std::string& dir) {
    return {{"KIVCNF", dir}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC0"}, {"TERM", "dumb"}};
  }

  test_support::TempDir copies_;
  int count_ = 0;
};

const std::vector<std::string> user_pack = {"USERS.DAT", "U", "N", "120", "90"};

TEST_F(Progress, OnATerminalTheLineStandsBesideTheRecordLinesWithoutTearingThem) {
  // Each board's directory named alike.
  auto in_place_of = [](std::string text, const std::string& dir) {
    for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "DIR");
    return text;
  };
  std::string dir = COPY();
  const Screen with = READ_SCREEN(in_place_of(RUN_ON_TERMINAL(dir, user_pack, ENVIRONMENT(dir)), dir));
  EXPECT_GT(with.drawn, 0) << "no progress line in a pack of 150000 users";
  EXPECT_EQ(with.fault, "");
  dir = COPY();
  std::vector<std::string> off = {"--no-progress"};
  off.insert(off.end(), user_pack.begin(), user_pack.end());
  const Screen without = READ_SCREEN(in_place_of(RUN_ON_TERMINAL(dir, off, ENVIRONMENT(dir)), dir));
  EXPECT_EQ(without.drawn, 0);
  // The record lines and the rest, byte for byte, but for the closing line
  // that names the option.
  std::string expected = without.text;
  const size_t at = expected.find(" --no-progress");
  if (at != std::string::npos) expected.erase(at, std::string(" --no-progress").size());
  EXPECT_TRUE(with.text == expected) << "the screen differs from the screen without the progress line";
}

TEST_F(Progress, TheLineShowsWithQuietAndNeverIntoAFileUnlessAsked) {
  struct Case {
    std::vector<std::string> options;
    bool terminal;
    bool shown;
  };
  const Case cases[] = {
      {{"--quiet"}, true, true},
      {{"--quiet", "--no-progress"}, true, false},
      {{"--quiet"}, false, false},
      {{"--quiet", "--progress"}, false, true},
  };
  for (const Case& c : cases) {
    std::string label = c.terminal ? "terminal" : "files";
    for (const std::string& o : c.options) label += " " + o;
    SCOPED_TRACE(label);
    const std::string dir = COPY();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), user_pack.begin(), user_pack.end());
    std::string progress;
    if (c.terminal) {
      progress = RUN_ON_TERMINAL(dir, args, ENVIRONMENT(dir));
    } else {
      const RunResult run = RUN_PROGRAM(ZUVEDEZ_BESIDE_TOOL, dir, args, ENVIRONMENT(dir), "");
      EXPECT_EQ(run.exit_code, 0) << run.errors;
      EXPECT_EQ(run.screen.find("records/s"), std::string::npos);
      progress = run.errors;
    }
    const Screen s = READ_SCREEN(progress);
    EXPECT_EQ(s.drawn > 0, c.shown) << s.drawn;
    EXPECT_EQ(s.fault, "");
    if (c.shown) {
      // The rebuild tool's build of the member index (the file the pack
      // does not walk) shows its line too, as the utility chose it.
      EXPECT_NE(progress.find("MEMBER.DAT "), std::string::npos);
      EXPECT_NE(progress.find(" records/s"), std::string::npos);
    }
  }
}

}  // namespace
