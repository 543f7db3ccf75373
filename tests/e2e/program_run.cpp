/*
 * Runs a program in a child process with a chosen directory, environment and standard streams,
 * then collects its exit code and output for tests to compare. Board keeps two temporary
 * directories, one for the board's files and one for the rebuild tool, and its RUN goes through
 * RUN_PROGRAM to SPAWN_PROGRAM. The text helpers strip or mask what may differ between runs.
 */
#include "tests/e2e/program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

namespace e2e {

pid_t SPAWN_PROGRAM(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& environment, const std::string& in_path,
                    const std::string& out_path, const std::string& err_path) {
  // The pointer arrays point into these strings, so each vector of strings is complete before the
  // first data() is taken; a later push_back could move the text and leave pointers dangling.
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_copy = program;
  argv.push_back(program_copy.data());
  std::vector<std::string> args_copy = args;
  for (std::string& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    // The streams are opened before chdir, so relative stream paths count from the caller's
    // directory, while a relative program path counts from dir.
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // When both paths are equal, one descriptor serves both streams; they then share a file offset
    // and neither overwrites the other.
    const int err = err_path == out_path ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(program_copy.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit leaves the parent's copied stdio buffers unflushed and
    // runs no exit handlers.
    _exit(127);
  }
  return child;
}

RunResult RUN_PROGRAM(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment, const std::string& input) {
  test_support::TempDir streams;
  const std::string in_path = streams.file("stdin"), out_path = streams.file("stdout"),
                    err_path = streams.file("stderr");
  // Input and output are files, not pipes, so the child cannot block on a full pipe while waitpid
  // waits for it.
  test_support::write_file(in_path, input);
  const pid_t child = SPAWN_PROGRAM(program, dir, args, environment, in_path, out_path, err_path);
  int status = 0;
  waitpid(child, &status, 0);
  RunResult result;
  // Exit codes end at 255, so the two ranges never meet: death by signal 9 gives 1009.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  result.screen = test_support::read_file(out_path);
  result.errors = test_support::read_file(err_path);
  return result;
}

std::string WITHOUT_COLOURS(const std::string& screen) {
  // Only sequences ending in m match, so the clear-screen ESC [2J stays for AFTER_BANNER to check.
  static const std::regex colour("\x1b\\[[0-9;]*m");
  return std::regex_replace(screen, colour, "");
}

std::string MASK_DATE_AND_TIME(const std::string& text) {
  // "06/01/26 09:15:30" becomes "MM/DD/YY HH:MM:SS"; a four-digit year keeps its last two digits,
  // as in "MM/DD/YY26".
  static const std::regex date("[0-9]{2}/[0-9]{2}/[0-9]{2}"), time("[0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(std::regex_replace(text, date, "MM/DD/YY"), time, "HH:MM:SS");
}

bool AFTER_BANNER(const std::string& screen, std::string* rest) {
  // The day is padded with a space, as in "Jun  1 2026".
  static const std::regex banner(
      "^\x1b\\[2J\x1b\\[H\r\nVOZOVA File Compaction Utility \\(8086\\) - [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\r\n");
  std::string plain = WITHOUT_COLOURS(screen);
  std::smatch match;
  if (!std::regex_search(plain, match, banner)) return false;
  // The raw screen after the banner: the banner's second line ends the
  // first CR LF after the processor.
  size_t processor = screen.find(" (8086) - ");
  // Offsets in plain don't fit the raw screen, so the end is searched for again here. A start of
  // npos finds nothing, which the next check catches before rest is written.
  size_t end = screen.find("\r\n", processor);
  if (processor == std::string::npos || end == std::string::npos) return false;
  *rest = screen.substr(end + 2);
  return true;
}

// The configuration reaches the disk only through WRITE_CONFIG, so a test can change config first.
Board::Board() {
  config.main_dir = dir_.path();
  std::filesystem::create_directory(side_.file("bin"));
}

void Board::WRITE_CONFIG() {
  std::string failure = WRITE_BOARD_CONFIG(dir_.file("VOZOVA.CNF"), config);
  if (!failure.empty()) throw std::runtime_error(failure);
}

void Board::ADD_REBUILD_TOOL() {
  const std::string tool = side_.file("bin/DIVADAVA");
  test_support::write_file(tool, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + side_.file("tool_args") +
                                     "'\nexit 42\n");
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
}

std::string Board::TOOL_ARGUMENTS() const { return test_support::read_file(side_.file("tool_args")); }

std::map<std::string, std::string> Board::ENVIRONMENT(const std::map<std::string, std::string>& extra) const {
  // The terminal's bytes, as the board's own program writes them, through the pipe.
  std::map<std::string, std::string> environment = {
      {"KIVCNF", dir_.path()}, {"PATH", side_.file("bin")}, {"CLICOLOR_FORCE", "1"}};
  // An extra of {"CLICOLOR_FORCE", ""} drops that variable, so extra cannot set a variable to an
  // empty value.
  for (const auto& [name, value] : extra) {
    if (value.empty())
      environment.erase(name);
    else
      environment[name] = value;
  }
  return environment;
}

RunResult Board::RUN(const std::vector<std::string>& args, const std::string& input,
                     const std::map<std::string, std::string>& extra, const std::string& program) const {
  const std::map<std::string, std::string> environment = ENVIRONMENT(extra);
  return RUN_PROGRAM(program.empty() ? ZUVEDEZ_PROGRAM : program, dir_.path(), args, environment, input);
}

std::vector<std::string> Board::FILES() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    if (entry.path().filename() != run_history) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order; sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

FileHeader header_of(const std::string& bytes) {
  FileHeader header{};
  // The size check keeps the decoder from being handed fewer than header_size bytes.
  if (bytes.size() >= header_size) DECODE_HEADER(reinterpret_cast<const uint8_t*>(bytes.data()), &header);
  return header;
}

std::string with_open_mode_2(std::string bytes) {
  // The word sits at offsets 8 and 9, low byte first, so 2, 0 reads as 2. Shorter input comes back
  // unchanged.
  if (bytes.size() >= 10) {
    bytes[8] = 2;
    bytes[9] = 0;
  }
  return bytes;
}

}  // namespace e2e
