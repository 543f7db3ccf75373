// REFUSE_DESTRUCTIVE_REPORT and PUT_REPORT_IN_PLACE.

#include "run/run_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "run/error_exit.h"
#include "run/history_line.h"
#include "run/run_options.h"
#include "run/sysop_options.h"
#include "run/removal_report.h"
#include "run/report_text.h"
#include "platform/host_path.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "engine/engine.h"

// PACK_SUMMARY_LINE reads these while the report is being finished, so they must be final before
// PUT_REPORT_IN_PLACE is called.
PackedCounts packed_counts;

namespace {

constexpr int exit_refused = 5;

// path is the report as it was asked for, shown the name that clashed, which may be the one with
// .part. START_REMOVAL_REPORT registers DROP_REMOVAL_REPORT only later, so a refusal there does
// not drop a file already present.
[[noreturn]] void REFUSE(const char* path, const char* shown, const char* why) {
  std::fprintf(stderr, "ZUVEDEZ: --report %s refused: %s %s\n", path, shown, why);
  WRITE_HISTORY(exit_refused);
  std::exit(exit_refused);
}

// The configuration's path as OPEN_CNF builds it.
std::string CONFIGURATION_PATH() {
  // An unset and an empty variable both lead to the current directory.
  const char* directory = platform::get_env("KIVCNF");
  if (directory != nullptr && directory[0] != '\0') return std::string(directory) + "\\VOZOVA.CNF";
  return "VOZOVA.CNF";
}

// Returns only when candidate may be used. The run's own files are compared first, so that a clash
// is reported as what it is.
void CHECK_ONE(const char* path, const char* candidate) {
  // Kept in a variable because run_files holds a pointer into it.
  const std::string configuration = CONFIGURATION_PATH();
  const struct {
    const char* name;
    const char* what;
  } run_files[] = {
      {data_name, "is the data file"},          {temp_name, "is the temporary file"},
      {backup_name, "is the backup file"},      {index_name, "is the index file"},
      {configuration.c_str(), "is the configuration"}, {error_log_name, "is the error log"},
  };
  for (const auto& file : run_files)
    if (file.name[0] != '\0' && platform::same_file(candidate, file.name)) REFUSE(path, candidate, file.what);
  if (platform::entry_kind(candidate) == platform::EntryKind::other) REFUSE(path, candidate, "is not a regular file");
  if (!REPLACEABLE_REPORT(candidate))
    REFUSE(path, candidate, "is neither an earlier report nor empty, and would be replaced");
}

}  // namespace

// The report is written under the .part name and renamed to path at the end, so either name could
// replace a file.
void REFUSE_DESTRUCTIVE_REPORT(const char* path) {
  CHECK_ONE(path, path);
  CHECK_ONE(path, (std::string(path) + ".part").c_str());
}

// The file names should be set by now: CHECK_ONE skips empty ones, and a clash with them would go
// unnoticed. The check comes first because opening creates the .part file.
void START_REMOVAL_REPORT() {
  if (sysop_options.report_path == nullptr) return;
  REFUSE_DESTRUCTIVE_REPORT(sysop_options.report_path);
  if (!OPEN_REMOVAL_REPORT(sysop_options.report_path)) {
    std::snprintf(message_text, sizeof message_text, "ZUVEDEZ : Could not create Report File %s.part",
                  sysop_options.report_path);
    ERROR_EXIT(12, message_text);
  }
  // A run that ends before its report is put in place leaves none.
  std::atexit(DROP_REMOVAL_REPORT);
}

// Built from the settled options, so defaults show: U with no answers gives "U Y 365 90". Messages
// are tested first because after M U purge_limit holds a cut-off in seconds, not days.
std::string MODE_TEXT() {
  char mode[96];
  const char* d = pack_options.delete_backup != 0 ? " D" : "";
  if (pack_options.pack_messages) {
    // Turns the cut-off back into days: (1772706030 - 1764930030) / 86400 = 90.
    const long days = (static_cast<long>(pack_options.run_time) - pack_options.purge_limit) / 86400;
    std::snprintf(mode, sizeof mode, "M %u %ld %c%s", static_cast<unsigned>(pack_options.area_number), days,
                  pack_options.delete_private, d);
  } else if (pack_options.pack_users) {
    std::snprintf(mode, sizeof mode, "U %c %ld %d%s", pack_options.keep_locked_out,
                  static_cast<long>(pack_options.purge_limit), static_cast<int>(pack_options.keep_level), d);
  } else {
    std::snprintf(mode, sizeof mode, "%s", pack_options.pack_members ? "R" : "F");
  }
  return mode;
}

std::string PACK_SUMMARY_LINE() {
  const std::string backup = pack_options.delete_backup != 0 ? "" : platform::absolute_host_spelling(backup_name);
  // JSON_TEXT has to supply the quotes around each text, as none are written here.
  return "{\"summary\":\"pack\",\"file\":" + JSON_TEXT(platform::absolute_host_spelling(data_name).c_str()) +
         ",\"mode\":" + JSON_TEXT(MODE_TEXT().c_str()) + ",\"options\":" + JSON_TEXT(OPTIONS_TEXT()) +
         ",\"read\":" + std::to_string(packed_counts.read) + ",\"removed\":" + std::to_string(packed_counts.removed) +
         ",\"kept\":" + std::to_string(packed_counts.kept) +
         ",\"memberships\":" + std::to_string(reported_memberships()) + ",\"backup\":" + JSON_TEXT(backup.c_str()) +
         "}";
}

// Must not be null while a report is open, since PUT_REPORT_IN_PLACE calls it unchecked.
std::string (*summary_line)() = PACK_SUMMARY_LINE;

// The summary has to be added before FINISH_REMOVAL_REPORT, which ends the report. A failure ends
// the run here, ahead of the swap, so the old data file stays in place.
void PUT_REPORT_IN_PLACE() {
  if (!removal_report_open()) return;
  REPORT_SUMMARY(summary_line());
  if (FINISH_REMOVAL_REPORT()) return;
  SET_ENGINE_ERROR(err_write_failed);
  std::snprintf(message_text, sizeof message_text, "ZUVEDEZ : Report %s Not Written", sysop_options.report_path);
  ERROR_EXIT(12, message_text);
}
