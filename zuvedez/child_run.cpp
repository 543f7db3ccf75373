// RUN_CHILD_PACK, the options a step takes, and the gathered report.

#include "zuvedez/child_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "run/error_exit.h"
#include "zuvedez/pack_run.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/file_system.h"

namespace {

platform::Handle report = -1;
std::string report_part;
bool report_sound = true;

// The run's report while it is unfinished: a run that ends early (a
// configuration failure between steps) leaves none.
std::string unfinished_report;
void DROP_UNFINISHED_REPORT() {
  if (!unfinished_report.empty()) platform::fs().remove(unfinished_report.c_str());
}

// Appends the file at from to the open handle; false when a read or write
// failed (a missing file appends nothing).
bool APPEND(platform::Handle to, const std::string& from) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle in = fs.open(from.c_str(), platform::access_read_only | platform::share_deny_none);
  if (in < 0) return true;
  static char buffer[1 << 16];
  bool sound = true;
  for (;;) {
    const int32_t got = fs.read(in, buffer, sizeof buffer);
    if (got < 0) sound = false;
    if (got <= 0) break;
    if (fs.write(to, buffer, static_cast<uint32_t>(got)) != got) sound = false;
  }
  fs.close(in);
  return sound;
}

}  // namespace

std::vector<std::string> CHILD_OPTION_WORDS() {
  std::vector<std::string> words;
  if (sysop_options.quiet) words.push_back("--quiet");
  if (sysop_options.silent) words.push_back("--silent");
  if (sysop_options.dry_run) words.push_back("--dry-run");
  if (sysop_options.log_path != nullptr) words.insert(words.end(), {"--log", sysop_options.log_path});
  if (sysop_options.backups != 0) words.insert(words.end(), {"--backups", std::to_string(sysop_options.backups)});
  if (sysop_options.progress >= 0) words.push_back(sysop_options.progress ? "--progress" : "--no-progress");
  return words;
}

std::string RUNS_OUTCOME(const char* verb, const char* noun, size_t count, size_t failed, int stop) {
  std::string outcome = std::string(verb) + " ";
  if (failed == 0)
    outcome += std::to_string(count) + " " + noun;
  else
    outcome += std::to_string(count - failed) + " of " + std::to_string(count) + " " + noun + ", " +
               std::to_string(failed) + " failed";
  if (stop != 0) outcome += ", stopped by signal " + std::to_string(stop);
  return outcome;
}

ChildResult RUN_CHILD_PACK(const std::vector<std::string>& words, const std::string& what) {
  ChildResult result;
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  std::string counts;
  const auto start = std::chrono::steady_clock::now();
  result.code = platform::run_self_and_wait(argv.data(), area_result_variable, &counts);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.counted = std::sscanf(counts.c_str(), "%lu %lu %lu", &result.read, &result.removed, &result.kept) == 3;
  if (result.counted)
    std::sscanf(counts.c_str(), "%*u %*u %*u %lld %lld", &result.bytes_before, &result.bytes_after);
  result.rebuilt = result.counted && counts.find(area_no_rebuild) == std::string::npos;
  if (result.code < 0) {
    std::snprintf(message_text, sizeof message_text, "Could Not Run The Pack Of %s", what.c_str());
    LOG_ENTRY(message_text);
    result.code = 1;
  } else if (result.code != 0 && result.rebuilt && !sysop_options.dry_run) {
    // The pack and the swap were done; the rebuild tool failed, and the
    // child, replaced by it, logged nothing. (A tool that did not start
    // the child logged itself.)
    std::snprintf(message_text, sizeof message_text, "DIVADAVA.EXE Ended With Code %d After The Pack Of %s",
                  result.code, what.c_str());
    LOG_ENTRY(message_text);
  }
  return result;
}

void BEGIN_GATHERED_REPORT(const std::vector<std::string>& step_reports) {
  if (sysop_options.report_path == nullptr) return;
  // Neither the run's report nor a step's may replace a file that is not
  // an earlier report: refused before any step runs.
  REFUSE_DESTRUCTIVE_REPORT(sysop_options.report_path);
  for (const std::string& path : step_reports) REFUSE_DESTRUCTIVE_REPORT(path.c_str());
  report_part = std::string(sysop_options.report_path) + ".part";
  unfinished_report = report_part;
  std::atexit(DROP_UNFINISHED_REPORT);
  report = platform::fs().extended_open(report_part.c_str(), platform::access_write_only | platform::share_deny_write,
                                        0, platform::action_replace_if_exists | platform::action_create_if_absent);
  if (report < 0) {
    std::snprintf(message_text, sizeof message_text, "ZUVEDEZ : Could not create Report File %s", report_part.c_str());
    ERROR_EXIT(12, message_text);
  }
}

void APPEND_STEP_REPORT(const std::string& step_report) {
  if (report >= 0 && !APPEND(report, step_report)) report_sound = false;
}

bool PLACE_GATHERED_REPORT(const std::vector<std::string>& step_reports, const std::string& each_lines) {
  if (report < 0) return true;
  platform::FileSystem& fs = platform::fs();
  report_sound = fs.sync(report) == 0 && report_sound;
  fs.close(report);
  report = -1;
  unfinished_report.clear();
  if (report_sound) fs.remove(sysop_options.report_path);  // an earlier report
  const bool placed = report_sound && fs.rename(report_part.c_str(), sysop_options.report_path) == 0;
  if (!placed || fs.sync_directory(sysop_options.report_path) != 0) {
    // The steps' reports stay: the lines of packs that are done are not lost.
    fs.remove(placed ? sysop_options.report_path : report_part.c_str());
    std::snprintf(message_text, sizeof message_text, "ZUVEDEZ : Report %s Not Written, Each %s", sysop_options.report_path,
                  each_lines.c_str());
    platform::console_printf("%s%s%s\n", ansi_colour[colour_bright_red], message_text, ansi_colour[colour_bright_white]);
    if (sysop_options.silent) std::fprintf(stderr, "%s\n", message_text);
    if (!sysop_options.dry_run) LOG_ENTRY(message_text);
    return false;
  }
  for (const std::string& path : step_reports) fs.remove(path.c_str());
  return true;
}
