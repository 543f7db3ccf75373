// RUN_JOB: the job's refusals, its claim, its steps, table and history.

#include "zuvedez/job_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zuvedez/child_run.h"
#include "run/error_exit.h"
#include "run/history_line.h"
#include "zuvedez/job_file.h"
#include "zuvedez/pack_run.h"
#include "run/run_options.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "isam/board_configuration.h"
#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/host_path.h"
#include "platform/run_lock.h"
#include "platform/stop_signals.h"

namespace {

// Turns a job file into an ordered list of steps and runs them one after another, each as a
// separate program, under one claim on the board. RUN_JOB gathers a StepResult for each step that
// ran, and the table, the exit code and the history lines are all derived from that list. The
// global data_name is shared with the logging and history routines, so it is set for each pack
// step and emptied before entries that concern no single file. Refusals must come before the
// claim, and the environment must be set before the first child starts.
constexpr int exit_refused = 5;
constexpr int exit_claimed = 10;

// Flushes the screen output first so that the error line follows it, and writes the history before
// exiting, since nothing after the call runs.
[[noreturn]] void REFUSE(const std::string& line) {
  platform::console_flush();
  std::fprintf(stderr, "ZUVEDEZ: %s\n", line.c_str());
  WRITE_HISTORY(exit_refused);
  std::exit(exit_refused);
}

struct StepResult {
  JobStep step;
  ChildResult child;
};

std::string SHOWN(const std::string& file) { return file.empty() ? "-" : platform::host_spelling(file.c_str()); }

// The rebuild tool's check, as a program of its own.
ChildResult RUN_CHECK() {
  ChildResult result;
  char tool[1024];
  if (platform::find_program(rebuild_tool, tool, sizeof tool)[0] == '\0') {
    // data_name may still hold the file of the last pack step, and the check belongs to no single
    // file.
    data_name[0] = '\0';
    LOG_ENTRY("Could Not Find DIVADAVA.EXE\n  The Check Did Not Run");
    result.code = 1;
    return result;
  }
  const char* const argv[] = {"DIVADAVA", "--check", nullptr};
  std::string nothing;
  const auto start = std::chrono::steady_clock::now();
  result.code = platform::run_program_and_wait(tool, argv, area_result_variable, &nothing);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A negative code becomes 1, so the step counts as failed with an ordinary exit code.
  if (result.code < 0) result.code = 1;
  return result;
}

// The same code reads differently by kind of step: 3 is "problems (3)" for the check but "failed
// (3)" for a pack. A check that ends with 0 is "sound" even in a dry run.
std::string OUTCOME(const StepResult& r) {
  if (r.step.check) return r.child.code == 0 ? "sound" : r.child.code == 3 ? "problems (3)" : "failed (" + std::to_string(r.child.code) + ")";
  if (r.child.code == 0) return sysop_options.dry_run ? "judged" : "done";
  return "failed (" + std::to_string(r.child.code) + ")";
}

void PRINT_TABLE(const std::vector<StepResult>& results) {
  platform::console_printf("\n%-11s %-32s %9s %9s %9s %11s %11s %8s  %s\n", "Step", "File", "Read", "Removed", "Kept",
                           "Before", "After", "Seconds", "Result");
  // A dash stands for a count the child did not hand back, and for a negative value, so neither is
  // mistaken for a real zero.
  auto number = [](long long value, bool known) { return known && value >= 0 ? std::to_string(value) : std::string("-"); };
  for (const StepResult& r : results) {
    const ChildResult& c = r.child;
    platform::console_printf("%-11s %-32s %9s %9s %9s %11s %11s %8.1f  %s\n", r.step.step.c_str(),
                             SHOWN(r.step.file).c_str(), number(c.read, c.counted).c_str(),
                             number(c.removed, c.counted).c_str(), number(c.kept, c.counted).c_str(),
                             number(c.bytes_before, c.counted).c_str(), number(c.bytes_after, c.counted).c_str(),
                             c.seconds, OUTCOME(r).c_str());
  }
}

}  // namespace

void RUN_JOB(int positional) {
  const char* job = sysop_options.job_path;
  if (positional > 0) REFUSE(std::string("--job ") + job + " takes no other arguments");
  if (sysop_options.all_areas) REFUSE("--job and --all-areas do not go together");
  if (sysop_options.limits())
    REFUSE("--keep-last and --keep-at-least of a job are given in its [messages] sections");
  std::vector<JobStep> steps;
  std::string refusal;
  if (!READ_JOB(job, &steps, &refusal)) REFUSE(refusal);

  // The board alone for the whole job.
  if (bbs_config.main_dir()[0] != '\0' &&
      platform::claim_board(bbs_config.main_dir(), platform::BoardClaim::job) == platform::dos_sharing_violation) {
    platform::console_flush();
    std::fprintf(stderr, "ZUVEDEZ: the board of %s is claimed by another run (a job, or a pack of one of its "
                 "files): nothing was changed\n", platform::host_spelling(bbs_config.main_dir()).c_str());
    data_name[0] = '\0';
    ERROR_EXIT(exit_claimed, "The Board Is In Use By Another Run\n  The Job Did Not Run");
  }

  // Names go by position in the job: with report path R, the second step gets R.S2. The check
  // takes a number too, though it is given no report. Without a report path the list stays empty,
  // which the loop tests.
  std::vector<std::string> step_reports;
  if (sysop_options.report_path != nullptr)
    for (size_t i = 0; i < steps.size(); ++i)
      step_reports.push_back(std::string(sysop_options.report_path) + ".S" + std::to_string(i + 1));
  BEGIN_GATHERED_REPORT(step_reports);

  // The rebuild tool of every step writes to the same history, and is as
  // silent as the job.
  const std::string history = HISTORY_PATH();
  if (!history.empty()) platform::set_env("KIV_HISTORY", history.c_str());
  if (sysop_options.silent) platform::set_env("KIV_SILENT", "1");

  // From here a stop signal is kept and looked at between steps, so the job itself lives on to
  // print its table and write its history.
  platform::keep_stop_signals();
  std::vector<StepResult> results;
  std::vector<std::string> done_reports;
  for (size_t i = 0; i < steps.size() && platform::kept_stop_signal() == 0; ++i) {
    const JobStep& step = steps[i];
    platform::console_printf("\n%s--- Step %zu: %s %s%s\n", ansi_colour[colour_bright_green], i + 1, step.step.c_str(),
                             SHOWN(step.file).c_str(), ansi_colour[colour_bright_white]);
    platform::console_flush();
    StepResult result{step, {}};
    if (step.check) {
      result.child = RUN_CHECK();
    } else {
      std::snprintf(data_name, sizeof data_name, "%s", step.file.c_str());
      std::vector<std::string> words = {"zuvedez"};
      for (const std::string& word : CHILD_OPTION_WORDS()) words.push_back(word);
      // The step's own arguments must come last, after the options handed down from the job.
      if (!step_reports.empty()) words.insert(words.end(), {"--report", step_reports[i]});
      words.insert(words.end(), step.args.begin(), step.args.end());
      result.child = RUN_CHILD_PACK(words, SHOWN(step.file));
      if (!step_reports.empty()) {
        APPEND_STEP_REPORT(step_reports[i]);
        // Holds only the reports of pack steps that ran, so steps cut off by a stop signal are not
        // among those placed at the end.
        done_reports.push_back(step_reports[i]);
      }
    }
    results.push_back(result);
  }
  const int stop = platform::kept_stop_signal();
  // A last child that ended with 128 plus the signal, such as 143 for signal 15, was itself
  // stopped, so the job adds no entry. Otherwise the signal fell between steps or the child
  // finished regardless, and the job logs it; before the first step the text names step 0.
  if (stop != 0 && !(!results.empty() && results.back().child.code == 128 + stop)) {
    data_name[0] = '\0';
    std::snprintf(message_text, sizeof message_text, "Interrupted By Signal %d\n  No Step After Step %zu Was Run", stop,
                  results.size());
    LOG_ENTRY(message_text);
  }

  PRINT_TABLE(results);
  const bool report_written = PLACE_GATHERED_REPORT(
      done_reports, std::string("Step's Lines Stay In ") + (sysop_options.report_path ? sysop_options.report_path : "") +
                        ".S<step>");

  // The first failure gives the code: steps ending 0, 3, 11 yield code 3 and two failed. A stop
  // signal then overrides that code, and an unplaced report gives 12 only when nothing else went
  // wrong.
  int code = 0;
  size_t failed = 0;
  for (const StepResult& r : results)
    if (r.child.code != 0) {
      if (code == 0) code = r.child.code;
      ++failed;
    }
  const std::string outcome =
      RUNS_OUTCOME(sysop_options.dry_run ? "judged" : "ran", "steps", results.size(), failed, stop);
  if (stop != 0) code = 128 + stop;
  if (code == 0 && !report_written) code = 12;
  platform::console_printf("ZUVEDEZ: job %s: %s %s\n", job, outcome.c_str(), OPTIONS_TEXT());
  platform::console_flush();
  // A failure still shows without the screen.
  if (code != 0 && sysop_options.silent) std::fprintf(stderr, "ZUVEDEZ: job %s: %s\n", job, outcome.c_str());

  std::vector<std::string> lines;
  for (const StepResult& r : results) {
    StepLine line;
    line.step = r.step.step;
    // The history line gets an empty file name here, not the dash that SHOWN gives the table.
    line.file = r.step.file.empty() ? "" : SHOWN(r.step.file);
    line.mode = r.step.mode;
    // Without counts the fields keep their initial values, so unknown figures are not recorded as
    // measured ones.
    if (r.child.counted) {
      line.read = static_cast<long long>(r.child.read);
      line.removed = static_cast<long long>(r.child.removed);
      line.kept = static_cast<long long>(r.child.kept);
      line.bytes_before = r.child.bytes_before;
      line.bytes_after = r.child.bytes_after;
    }
    line.seconds = r.child.seconds;
    line.code = r.child.code;
    line.result = OUTCOME(r);
    lines.push_back(STEP_JSON(line));
  }
  // The step lines must be noted before WRITE_HISTORY writes the job's entry.
  NOTE_RUN_OF_STEPS(std::string("job ") + job, lines);
  data_name[0] = '\0';
  WRITE_HISTORY(code);
  std::exit(code);
}
