// PACK_ALL_AREAS: the child run of each area, the run's report and the
// table.

#include "zuvedez/all_areas.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zuvedez/child_run.h"
#include "run/configuration.h"
#include "run/history_line.h"
#include "run/dos_files.h"
#include "run/error_exit.h"
#include "zuvedez/pack_run.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/stop_signals.h"

namespace {

constexpr int32_t seconds_per_day = 86400;

struct AreaResult {
  unsigned area;
  std::string file;      // "-" for a forum that could not be reached
  bool counted = false;  // the child handed its counts back
  unsigned long read = 0, removed = 0, kept = 0;
  int code = 0;
};

// The report of one area's child run.
std::string AREA_REPORT(unsigned area) { return std::string(sysop_options.report_path) + ".A" + std::to_string(area); }

// Packs one area in a child run and returns what it said.
AreaResult PACK_AREA(unsigned area, const char* program, const std::string& days, char delete_private) {
  AreaResult result;
  result.area = area;
  result.file = platform::host_spelling(data_name);
  std::vector<std::string> words = {program};
  for (const std::string& word : CHILD_OPTION_WORDS()) words.push_back(word);
  if (sysop_options.report_path != nullptr) words.insert(words.end(), {"--report", AREA_REPORT(area)});
  if (sysop_options.keep_last >= 0) words.insert(words.end(), {"--keep-last", std::to_string(sysop_options.keep_last)});
  if (sysop_options.keep_at_least >= 0)
    words.insert(words.end(), {"--keep-at-least", std::to_string(sysop_options.keep_at_least)});
  words.insert(words.end(), {"--", "M", std::to_string(area), days, std::string(1, delete_private)});
  if (pack_options.delete_backup) words.push_back("D");

  platform::console_printf("\n%s--- Area %u: %s%s\n", ansi_colour[colour_bright_green], area, data_name,
                           ansi_colour[colour_bright_white]);
  platform::console_flush();
  const ChildResult child = RUN_CHILD_PACK(words, "Area " + std::to_string(area));
  result.counted = child.counted;
  result.read = child.read;
  result.removed = child.removed;
  result.kept = child.kept;
  result.code = child.code;
  return result;
}

// A forum whose definition cannot be read: a failed row of the table and
// an entry in the log, under no file name (the failure's message is in
// message_text).
AreaResult UNREACHABLE_AREA(unsigned area) {
  AreaResult result;
  result.area = area;
  result.file = "-";
  result.code = exit_config;
  const std::string message = message_text;
  platform::console_printf("\n%s--- Area %u: %s%s%s\n", ansi_colour[colour_bright_green], area,
                           ansi_colour[colour_bright_red], message.c_str(), ansi_colour[colour_bright_white]);
  data_name[0] = '\0';
  std::snprintf(message_text, sizeof message_text, "%s\n  Area %u Not Packed", message.c_str(), area);
  LOG_ENTRY(message_text);
  return result;
}

void PRINT_TABLE(const std::vector<AreaResult>& results) {
  platform::console_printf("\n%-5s %-40s %9s %9s %9s  %s\n", "Area", "File", "Read", "Removed", "Kept", "Result");
  for (const AreaResult& r : results) {
    char outcome[32];
    if (r.code == 0)
      std::snprintf(outcome, sizeof outcome, "%s", sysop_options.dry_run ? "judged" : "done");
    else
      std::snprintf(outcome, sizeof outcome, "failed (%d)", r.code);
    if (r.counted)
      platform::console_printf("%5u %-40s %9lu %9lu %9lu  %s\n", r.area, r.file.c_str(), r.read, r.removed, r.kept,
                               outcome);
    else
      platform::console_printf("%5u %-40s %9s %9s %9s  %s\n", r.area, r.file.c_str(), "-", "-", "-", outcome);
  }
}

}  // namespace

void PACK_ALL_AREAS(int argc, const char* const argv[], std::FILE* input) {
  // The message options, read (or asked for) once, as for "M 0 ...".
  std::vector<const char*> message_args = {argv[0], "M", "0"};
  for (int i = 1; i < argc; ++i) message_args.push_back(argv[i]);
  message_args.push_back(nullptr);
  READ_OPTIONS(static_cast<int>(message_args.size()) - 1, message_args.data(), input);
  const std::string days = std::to_string((pack_options.run_time - pack_options.purge_limit) / seconds_per_day);
  const char delete_private = pack_options.delete_private;

  std::vector<std::string> every_report;
  if (sysop_options.report_path != nullptr)
    for (unsigned area = 0; area <= bbs_config.forum_count(); ++area) every_report.push_back(AREA_REPORT(area));
  BEGIN_GATHERED_REPORT(every_report);

  // A stop from now on is passed on to the area's run under way and ends
  // this run after it; none comes between areas unnoticed.
  platform::keep_stop_signals();
  std::vector<AreaResult> results;
  const unsigned forums = bbs_config.forum_count();
  unsigned last_tried = 0;
  for (unsigned area = 0; area <= forums && platform::kept_stop_signal() == 0; ++area) {
    last_tried = area;
    pack_options.area_number = static_cast<uint16_t>(area);
    if (!FIND_FORUM()) {
      results.push_back(UNREACHABLE_AREA(area));
      continue;
    }
    if (area > 0 && FILE_MISSING(data_name) != 0) continue;
    results.push_back(PACK_AREA(area, argv[0], days, delete_private));
    if (sysop_options.report_path != nullptr) APPEND_STEP_REPORT(AREA_REPORT(area));
  }
  const int stop = platform::kept_stop_signal();
  // The run of an area that a stop ended logged it (or, when the stop ended
  // its rebuild tool, PACK_AREA did); a stop that ended no run is logged
  // here.
  if (stop != 0 && !(!results.empty() && results.back().code == 128 + stop)) {
    data_name[0] = '\0';
    std::snprintf(message_text, sizeof message_text, "Interrupted By Signal %d\n  No Area After Area %u Was Packed",
                  stop, last_tried);
    LOG_ENTRY(message_text);
  }

  PRINT_TABLE(results);
  std::vector<std::string> packed_reports;
  if (sysop_options.report_path != nullptr)
    for (const AreaResult& r : results) packed_reports.push_back(AREA_REPORT(r.area));
  const bool report_written = PLACE_GATHERED_REPORT(
      packed_reports, std::string("Area's Lines Stay In ") + (sysop_options.report_path ? sysop_options.report_path : "") +
                          ".A<area>");

  int code = 0;
  size_t failed = 0;
  for (const AreaResult& r : results)
    if (r.code != 0) {
      if (code == 0) code = r.code;
      ++failed;
    }
  const std::string outcome =
      RUNS_OUTCOME(sysop_options.dry_run ? "judged" : "packed", "areas", results.size(), failed, stop);
  if (stop != 0) code = 128 + stop;
  if (code == 0 && !report_written) code = 12;
  const char* options = OPTIONS_TEXT();
  platform::console_printf("ZUVEDEZ: %s (M %s %c%s)%s%s\n", outcome.c_str(), days.c_str(), delete_private,
                           pack_options.delete_backup ? " D" : "", options[0] != '\0' ? " " : "", options);
  platform::console_flush();
  std::vector<std::string> steps;
  for (const AreaResult& r : results) {
    StepLine step;
    step.step = "area " + std::to_string(r.area);
    step.file = r.file == "-" ? "" : r.file;
    step.mode = "M " + std::to_string(r.area) + " " + days + " " + delete_private + (pack_options.delete_backup ? " D" : "");
    if (r.counted) {
      step.read = r.read;
      step.removed = r.removed;
      step.kept = r.kept;
    }
    step.code = r.code;
    step.result = r.code == 0 ? (sysop_options.dry_run ? "judged" : "done") : "failed";
    steps.push_back(STEP_JSON(step));
  }
  NOTE_RUN_OF_STEPS("all areas M " + days + " " + delete_private + (pack_options.delete_backup ? " D" : ""), steps);
  WRITE_HISTORY(code);
  std::exit(code);
}
