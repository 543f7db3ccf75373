// PACK_ALL_AREAS: the child run of each area, the run's report and the
// table.

#include "driver/all_areas.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/configuration.h"
#include "driver/dos_files.h"
#include "driver/error_exit.h"
#include "driver/pack_run.h"
#include "driver/run_options.h"
#include "driver/run_report.h"
#include "driver/screen.h"
#include "driver/sysop_options.h"
#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/stop_signals.h"

namespace {

// Turns the gap between run_time and purge_limit back into the DAYS word for the child runs:
// 2592000 seconds / 86400 gives "30".
constexpr int32_t seconds_per_day = 86400;

// The run's report while it is unfinished: a run that ends early (a
// configuration failure between areas) leaves none.
std::string unfinished_report;
// Runs through std::atexit, so it also covers an exit taken deep inside another routine. An empty
// name means there is nothing to remove.
void DROP_UNFINISHED_REPORT() {
  if (!unfinished_report.empty()) platform::fs().remove(unfinished_report.c_str());
}

struct AreaResult {
  unsigned area;
  std::string file;      // "-" for a forum that could not be reached
  bool counted = false;  // the child handed its counts back
  bool rebuilt = false;  // and then became the rebuild tool
  unsigned long read = 0, removed = 0, kept = 0;
  int code = 0;
};

// The report of one area's child run.
std::string AREA_REPORT(unsigned area) { return std::string(sysop_options.report_path) + ".A" + std::to_string(area); }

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

// Packs one area in a child run and returns what it said.
AreaResult PACK_AREA(unsigned area, const char* program, const std::string& days, char delete_private) {
  AreaResult result;
  result.area = area;
  result.file = platform::host_spelling(data_name);
  std::vector<std::string> words = {program};
  if (sysop_options.quiet) words.push_back("--quiet");
  if (sysop_options.dry_run) words.push_back("--dry-run");
  if (sysop_options.report_path != nullptr) words.insert(words.end(), {"--report", AREA_REPORT(area)});
  if (sysop_options.backups != 0) words.insert(words.end(), {"--backups", std::to_string(sysop_options.backups)});
  if (sysop_options.progress >= 0) words.push_back(sysop_options.progress ? "--progress" : "--no-progress");
  if (sysop_options.keep_last >= 0) words.insert(words.end(), {"--keep-last", std::to_string(sysop_options.keep_last)});
  if (sysop_options.keep_at_least >= 0)
    words.insert(words.end(), {"--keep-at-least", std::to_string(sysop_options.keep_at_least)});
  words.insert(words.end(), {"--", "M", std::to_string(area), days, std::string(1, delete_private)});
  if (pack_options.delete_backup) words.push_back("D");
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);

  platform::console_printf("\n%s--- Area %u: %s%s\n", ansi_colour[colour_bright_green], area, data_name,
                           ansi_colour[colour_bright_white]);
  platform::console_flush();
  std::string counts;
  result.code = platform::run_self_and_wait(argv.data(), area_result_variable, &counts);
  result.counted = std::sscanf(counts.c_str(), "%lu %lu %lu", &result.read, &result.removed, &result.kept) == 3;
  result.rebuilt = result.counted && counts.find(area_no_rebuild) == std::string::npos;
  if (result.code < 0) {
    std::snprintf(message_text, sizeof message_text, "Could Not Run The Pack Of Area %u", area);
    LOG_ENTRY(message_text);
    result.code = 1;
  } else if (result.code != 0 && result.rebuilt && !sysop_options.dry_run) {
    // The pack and the swap were done; the rebuild tool failed, and the
    // child, replaced by it, logged nothing. (A tool that did not start
    // the child logged itself.)
    std::snprintf(message_text, sizeof message_text, "DIVADAVA.EXE Ended With Code %d After The Pack Of Area %u",
                  result.code, area);
    LOG_ENTRY(message_text);
  }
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

// An area without counts shows dashes, so that its zeros are not taken for real ones. Counts and a
// failure can stand in the same row.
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

  platform::FileSystem& fs = platform::fs();
  platform::Handle report = -1;
  std::string report_part;
  if (sysop_options.report_path != nullptr) {
    // Neither the run's report nor an area's may replace a file that is not
    // an earlier report: refused before any area is packed.
    REFUSE_DESTRUCTIVE_REPORT(sysop_options.report_path);
    for (unsigned area = 0; area <= bbs_config.forum_count(); ++area)
      REFUSE_DESTRUCTIVE_REPORT(AREA_REPORT(area).c_str());
    report_part = std::string(sysop_options.report_path) + ".part";
    unfinished_report = report_part;
    std::atexit(DROP_UNFINISHED_REPORT);
    report = fs.extended_open(report_part.c_str(), platform::access_write_only | platform::share_deny_write, 0,
                              platform::action_replace_if_exists | platform::action_create_if_absent);
    if (report < 0) {
      std::snprintf(message_text, sizeof message_text, "ZUVEDEZ : Could not create Report File %s",
                    report_part.c_str());
      ERROR_EXIT(12, message_text);
    }
  }

  // A stop from now on is passed on to the area's run under way and ends
  // this run after it; none comes between areas unnoticed.
  platform::keep_stop_signals();
  std::vector<AreaResult> results;
  const unsigned forums = bbs_config.forum_count();
  bool report_sound = true;
  bool report_written = true;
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
    if (report >= 0 && !APPEND(report, AREA_REPORT(area))) report_sound = false;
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
  if (report >= 0) {
    report_sound = fs.sync(report) == 0 && report_sound;
    fs.close(report);
    unfinished_report.clear();
    if (report_sound) fs.remove(sysop_options.report_path);  // an earlier report
    const bool placed = report_sound && fs.rename(report_part.c_str(), sysop_options.report_path) == 0;
    if (!placed || fs.sync_directory(sysop_options.report_path) != 0) {
      // The areas' reports stay: the lines of packs that are done are not lost.
      fs.remove(placed ? sysop_options.report_path : report_part.c_str());
      std::snprintf(message_text, sizeof message_text, "ZUVEDEZ : Report %s Not Written, Each Area's Lines Stay In %s.A<area>",
                    sysop_options.report_path, sysop_options.report_path);
      platform::console_printf("%s%s%s\n", ansi_colour[colour_bright_red], message_text,
                               ansi_colour[colour_bright_white]);
      if (!sysop_options.dry_run) LOG_ENTRY(message_text);
      report_written = false;
    } else {
      for (const AreaResult& r : results) fs.remove(AREA_REPORT(r.area).c_str());
    }
  }

  int code = 0;
  size_t failed = 0;
  for (const AreaResult& r : results)
    if (r.code != 0) {
      if (code == 0) code = r.code;
      ++failed;
    }
  // "packed 3 areas", or "packed 2 of 3 areas, 1 failed"; a stop says so.
  char outcome[96];
  const char* verb = sysop_options.dry_run ? "judged" : "packed";
  if (failed == 0)
    std::snprintf(outcome, sizeof outcome, "%s %zu areas", verb, results.size());
  else
    std::snprintf(outcome, sizeof outcome, "%s %zu of %zu areas, %zu failed", verb, results.size() - failed,
                  results.size(), failed);
  if (stop != 0) {
    const size_t length = std::strlen(outcome);
    std::snprintf(outcome + length, sizeof outcome - length, ", stopped by signal %d", stop);
    code = 128 + stop;
  }
  if (code == 0 && !report_written) code = 12;
  const char* options = OPTIONS_TEXT();
  platform::console_printf("ZUVEDEZ: %s (M %s %c%s)%s%s\n", outcome, days.c_str(), delete_private,
                           pack_options.delete_backup ? " D" : "", options[0] != '\0' ? " " : "", options);
  platform::console_flush();
  std::exit(code);
}
