// Shared by the crash, claim and stop-signal tests: a board for each pack
// mode with its clean pack, the records of a data file whatever its marks,
// and snapshots of a board directory.
//
// CRASH_SWEEP_SCALE (default 1) repeats the sample records of every board
// that many times; tests/crash_sweep.sh runs the tests at a larger scale.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/program_run.h"

namespace e2e {

extern const std::map<std::string, std::string> utc;
inline constexpr int killed = 1000 + 9;  // RunResult of a run ended by SIGKILL
inline constexpr int handed_over = 42;   // the stand-in rebuild tool's exit code

int scale();

// The records of a data file in file order, whatever its marks: the slots of
// a fixed file that are not on the chain of deleted records (mark FF), the
// active areas of a variable file.
std::vector<std::string> RECORDS(const std::string& bytes);
// How many of the records wanted (counted with repeats) are not among had.
size_t MISSING(std::vector<std::string> wanted, std::vector<std::string> had);
// A whole data file: its header sound and every byte it counts present.
bool WHOLE(const std::string& bytes);

// The regular files of a board directory but the error log, by name.
using Files = std::map<std::string, std::string>;
Files SNAPSHOT(const Board& board);
// Makes the directory hold exactly files.
void RESTORE(const Board& board, const Files& files);

// One pack mode on a board of its own: the arguments, the data file's base
// name, the other file whose records the pack changes in place ("" for
// none), what makes the board's files, and where the records of the file
// changed in place hold the 2-byte counter that the pack lowers (-1: the
// pack deletes records there instead).
struct Mode {
  const char* name;
  std::vector<std::string> args;
  std::string base;
  std::string in_place;
  std::function<void(Board&)> make;
  int counter_offset = -1;
};
inline constexpr int user_message_count_offset = 387;
inline constexpr int member_forum_messages_offset = 8;
void PrintTo(const Mode& mode, std::ostream* out);
extern const std::vector<Mode> modes;

// A board made for the mode, with the stand-in rebuild tool, and its clean
// pack: start holds the files before it, packed and old the records of the
// data file after and before, in_place those of the file changed in place.
struct Sweep {
  explicit Sweep(const Mode& m);
  std::string data() const { return board.file(mode.base + ".DAT"); }
  std::string named(const char* extension) const { return board.file(mode.base + extension); }

  const Mode& mode;
  Board board;
  Files start;
  std::vector<std::string> packed, old, in_place;
};

// Leaves the data file (a name in the board directory) as a pack of it
// leaves it for the rebuild tool: marked, its index file deleted.
void LEAVE_FOR_REBUILD(const Board& board, const std::string& data_file);

// Starts program in dir with exactly the environment given, standard input
// empty and standard output to out_path; returns the child's pid.
pid_t START_PROGRAM(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& environment, const std::string& out_path);
// Waits for the child; its exit code, or 1000 + the signal that ended it.
int WAIT_FOR(pid_t child);

}  // namespace e2e
