// The demo board made by the board maker for a fixed day, and the runs of
// ZUVEDEZ and DIVADAVA in it with the real rebuild tool on PATH.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/program_run.h"
#include "tests/support/temp_dir.h"

namespace e2e {

class DemoBoard {
 public:
  // defaults: the environment of every run besides KIVCNF and PATH.
  explicit DemoBoard(std::map<std::string, std::string> defaults = {{"TZ", "UTC0"}}) : defaults_(std::move(defaults)) {
    RunResult made = RUN_PROGRAM(MAKE_BOARD_PROGRAM, dir_.path(), {"--demo", "--date", "12/01/2026", "board"}, {}, "");
    EXPECT_EQ(made.exit_code, 0) << made.screen << made.errors;
  }
  std::string path() const { return dir_.file("board"); }
  std::string file(const std::string& name) const { return path() + "/" + name; }
  std::map<std::string, std::string> ENVIRONMENT(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> environment = defaults_;
    environment["KIVCNF"] = path();
    environment["PATH"] = std::filesystem::path(DIVADAVA_PROGRAM).parent_path().string();
    for (const auto& [name, value] : extra) environment[name] = value;
    return environment;
  }
  RunResult RUN(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                const std::string& program = ZUVEDEZ_PROGRAM) const {
    return RUN_PROGRAM(program, path(), args, ENVIRONMENT(extra), "");
  }
  RunResult TOOL(const std::vector<std::string>& args) const {
    return RUN_PROGRAM(DIVADAVA_PROGRAM, path(), args, ENVIRONMENT(), "");
  }
  // The lines of the run history.
  std::vector<std::string> HISTORY() const {
    std::vector<std::string> lines;
    std::error_code error;
    if (!std::filesystem::exists(file(run_history), error)) return lines;
    const std::string text = test_support::read_file(file(run_history));
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

 private:
  test_support::TempDir dir_;
  std::map<std::string, std::string> defaults_;
};

}  // namespace e2e
