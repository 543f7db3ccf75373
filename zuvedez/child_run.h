// A step as a child run: what --all-areas and --job share. Each step (the
// pack of one area, one file of a job) is a run of this program of its own,
// waited for: its own claim, swap, log entry, history line and hand-over to
// the rebuild tool, and its own failure road (ERROR_EXIT ends the child, not
// the run of steps). The child hands back "read removed kept before after"
// (the bytes of its file before the pack and of the new file, -1 when not
// known) through a pipe before its hand-over, and adds "no rebuild" when the
// rebuild tool did not start (the child logged that itself).
//
// A stop signal is passed on to the child under way (platform/
// child_process.h); the caller looks at platform::kept_stop_signal between
// steps.
//
// With --report each step writes its own report (the run's path with a
// suffix per step); the run gathers them in its own, in the order of the
// steps, and deletes the steps' reports only once its own is in place.
#pragma once

#include <string>
#include <vector>

struct ChildResult {
  bool counted = false;  // the child handed its counts back
  bool rebuilt = false;  // and then became the rebuild tool
  unsigned long read = 0, removed = 0, kept = 0;
  long long bytes_before = -1, bytes_after = -1;
  double seconds = 0;
  int code = 0;
};

// The sysop's options that every step takes from the run of steps, as words
// ("--quiet", "--dry-run", "--silent"); the step's own report, limits and
// arguments are added by the caller.
std::vector<std::string> CHILD_OPTION_WORDS();
// Runs this program with words (words[0] the program name) and waits for
// it. A child that could not be started is code 1 with a log entry "Could
// Not Run The Pack Of <what>"; a rebuild tool that failed after the child's
// hand-over is logged here, "DIVADAVA.EXE Ended With Code N After The Pack
// Of <what>" (not in a dry run). The log entries name data_name.
ChildResult RUN_CHILD_PACK(const std::vector<std::string>& words, const std::string& what);

// The closing line's account of the child runs: "packed 3 areas", "packed 2
// of 3 areas, 1 failed", and ", stopped by signal N" after a stop.
std::string RUNS_OUTCOME(const char* verb, const char* noun, size_t count, size_t failed, int stop);

// The run's report (sysop_options.report_path) from the steps' reports:
// refuses (exit 5) the run's path and every step's path that would replace
// a file other than an earlier report, then creates the run's FILE.part
// (exit 12 when it cannot). Nothing when no report is asked for.
void BEGIN_GATHERED_REPORT(const std::vector<std::string>& step_reports);
// Appends a step's report once the step is done (a missing one adds nothing).
void APPEND_STEP_REPORT(const std::string& step_report);
// Syncs the run's report and puts it in place, then deletes the steps'
// reports; when it cannot, the run's goes, the steps' stay, a red line
// (naming where each step's lines stay, each_lines) and a log entry say so,
// and it returns false. True when no report is asked for.
bool PLACE_GATHERED_REPORT(const std::vector<std::string>& step_reports, const std::string& each_lines);
