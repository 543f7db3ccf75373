// Runs build/zuvedez as a sysop would, in a board directory of its own, and
// gives back its exit code and everything it wrote to standard output.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "engine/file_control_block.h"
#include "tests/support/temp_dir.h"
#include "make_board/board.h"

namespace e2e {

// The board's run history, which every run appends to.
inline constexpr const char* run_history = "ZUVEDEZ.LOG";

struct RunResult {
  int exit_code;       // the program's exit code, or 1000 + signal number
  std::string screen;  // standard output, byte for byte
  std::string errors;  // standard error, byte for byte
};

// Starts the program in dir with exactly the environment given (nothing is
// inherited), standard input from in_path, standard output to out_path and
// standard error to err_path (created or emptied); the child's process id.
pid_t SPAWN_PROGRAM(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& environment, const std::string& in_path,
                    const std::string& out_path, const std::string& err_path);

// Runs the program in dir with exactly the environment given (nothing is
// inherited) and input as standard input.
RunResult RUN_PROGRAM(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment, const std::string& input);

// The screen with its colour sequences (ESC [ ... m) left out.
std::string WITHOUT_COLOURS(const std::string& screen);
// Dates MM/DD/YY and times HH:MM:SS replaced by those letters.
std::string MASK_DATE_AND_TIME(const std::string& text);

// The header of a file's bytes (zero when the file is shorter than one).
FileHeader header_of(const std::string& bytes);
// The file as it was with the open-mode word of its header set to 2, the
// mode in which the pack opens it.
std::string with_open_mode_2(std::string bytes);

// Splits a screen after the banner. Returns false when the screen does not
// begin with the cleared screen and the banner (colours left out).
bool AFTER_BANNER(const std::string& screen, std::string* rest);

// A board directory with its configuration, a side directory for the
// stand-in rebuild tool and the captured streams, and the run of ZUVEDEZ.
class Board {
 public:
  Board();
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  BoardConfig config;
  // Writes config as VOZOVA.CNF.
  void WRITE_CONFIG();
  // Puts a stand-in DIVADAVA on PATH that records its arguments, one a
  // line, and ends with exit code 42.
  void ADD_REBUILD_TOOL();
  // The arguments the stand-in received, or "" when it did not run.
  std::string TOOL_ARGUMENTS() const;

  // The environment of RUN: KIVCNF, PATH and CLICOLOR_FORCE=1 (the
  // terminal's bytes through the pipe), with extra added or replaced
  // ("" as a value removes a variable).
  std::map<std::string, std::string> ENVIRONMENT(const std::map<std::string, std::string>& extra = {}) const;
  // Runs ZUVEDEZ in the board directory with KIVCNF pointing at it and PATH
  // holding only the stand-in's directory, in ENVIRONMENT(extra); program:
  // another build of ZUVEDEZ to run instead ("" = the program).
  RunResult RUN(const std::vector<std::string>& args, const std::string& input = "",
                const std::map<std::string, std::string>& extra = {}, const std::string& program = "") const;

  // The names in the board directory, sorted, but the run history (which
  // every run appends to).
  std::vector<std::string> FILES() const;

 private:
  test_support::TempDir dir_;
  test_support::TempDir side_;
};

}  // namespace e2e
