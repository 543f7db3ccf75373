// The run's line in the board's history (run/run_history.h): what the
// run knows of itself, gathered as it goes and written once on every road
// out of it.
//
//   the road                          where its line is written
//   a failure (ERROR_EXIT, the fatal  ERROR_EXIT, before the exit
//     hooks)
//   a usage exit, a refused option    USAGE_EXIT, the report's refusal,
//                                     the refusals of main and of a job
//   a dry run                         END_OF_DRY_RUN
//   a pack that hands over            SWAP_AND_REBUILD, before the exec:
//                                     code 0, "packed, handed over to the
//                                     rebuild tool" (the tool writes its own)
//   a restore                         its refusals ("refused: <why>"),
//                                     its end when nothing was added, and
//                                     the hand-over ("restored, handed
//                                     over to the rebuild tool")
//   a stop signal                     the signal handler, from the line
//                                     prepared with the stop report
//   --all-areas, --job                their own end
//
// The line goes to the file of --log, else ZUVEDEZ.LOG in the board's main
// directory; before the configuration is read and without --log there is no
// board to write it to, and no line is written. A line that cannot be
// written is a warning on standard error, never a failure of the run. With
// --json the line is also written, alone, on standard output (not by the
// runs of a job's steps or of --all-areas's areas, whose parent writes its
// own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Notes when the run started and its command line.
void BEGIN_HISTORY(int argc, const char* const argv[]);
// The size of the data file as the pack opened it, and of the new file
// before the swap.
void NOTE_BYTES_BEFORE(const char* path);
void NOTE_BYTES_AFTER(const char* path);
// The counts of a pack that is done (packed_counts).
void NOTE_COUNTS();
// The sizes noted, -1 for not known.
int64_t bytes_before_noted();
int64_t bytes_after_noted();
// A restore of the report at from: its mode is "restore" from now on.
void NOTE_RESTORE(const char* from);
// The restore's counts so far (the stop-signal handler's line takes them).
void NOTE_RESTORE_COUNTS(unsigned long added, unsigned long already_there, unsigned long key_taken);
// The meaning of a run that hands over to the rebuild tool: "packed, ..."
// or, for a restore, "restored, handed over to the rebuild tool".
const char* HANDED_OVER_MEANING();
// For a job and --all-areas: their mode text ("job FILE"), counts of their
// own and the objects of their steps.
void NOTE_RUN_OF_STEPS(const std::string& mode, const std::vector<std::string>& steps);

// One step of a job or one area of --all-areas, as its object in the run's
// "steps": {"step":..,"file":..,"mode":..,"read":..,"removed":..,"kept":..,
// "bytes_before":..,"bytes_after":..,"seconds":..,"code":..,"result":..}
// (null for what is not known: -1, "").
struct StepLine {
  std::string step, file, mode;
  long long read = -1, removed = -1, kept = -1, bytes_before = -1, bytes_after = -1;
  double seconds = -1;
  int code = 0;
  std::string result;
};
std::string STEP_JSON(const StepLine& step);

// What an exit code of ZUVEDEZ means, in words.
const char* CODE_MEANING(int code);
// Writes the run's line with code (and meaning, or CODE_MEANING's) unless it
// was written already.
void WRITE_HISTORY(int code, const char* meaning = nullptr);
// After a hand-over that did not happen: the failure writes its line too.
void HISTORY_NOT_WRITTEN();
// Prepares the line that the stop-signal handler writes (called with the
// stop report whenever the run's names change).
void PREPARE_STOP_HISTORY();
// The file the history goes to, "" when none is known yet.
std::string HISTORY_PATH();
