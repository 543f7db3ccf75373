// REFUSE_DESTRUCTIVE_REPORT and PUT_REPORT_IN_PLACE.

#include "driver/run_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/error_exit.h"
#include "driver/history_line.h"
#include "driver/run_options.h"
#include "driver/sysop_options.h"
#include "packers/removal_report.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "records/engine.h"

namespace {

// Screens the path given to --report before it can destroy something, and later finishes the
// report. The path, and the same path with .part added, are each compared with the files of the
// run and then judged by what already stands there; a clash prints the reason, writes a history
// line and ends with exit code 5. Finishing does nothing when no report is open, and ends with
// exit code 12 when it fails.
constexpr int exit_refused = 5;

[[noreturn]] void REFUSE(const char* path, const char* shown, const char* why) {
  std::fprintf(stderr, "ZUVEDEZ: --report %s refused: %s %s\n", path, shown, why);
  WRITE_HISTORY(exit_refused);
  std::exit(exit_refused);
}

// The configuration's path as OPEN_CNF builds it.
std::string CONFIGURATION_PATH() {
  const char* directory = platform::get_env("KIVCNF");
  if (directory != nullptr && directory[0] != '\0') return std::string(directory) + "\\VOZOVA.CNF";
  return "VOZOVA.CNF";
}

void CHECK_ONE(const char* path, const char* candidate) {
  const std::string configuration = CONFIGURATION_PATH();
  const struct {
    const char* name;
    const char* what;
  } run_files[] = {
      {data_name, "is the data file"},          {temp_name, "is the temporary file"},
      {backup_name, "is the backup file"},      {index_name, "is the index file"},
      {configuration.c_str(), "is the configuration"}, {error_log_name, "is the error log"},
  };
  // An empty name stands for no file, so it is passed over before same_file is asked.
  for (const auto& file : run_files)
    if (file.name[0] != '\0' && platform::same_file(candidate, file.name)) REFUSE(path, candidate, file.what);
  if (platform::entry_kind(candidate) == platform::EntryKind::other) REFUSE(path, candidate, "is not a regular file");
  if (!REPLACEABLE_REPORT(candidate))
    REFUSE(path, candidate, "is neither an earlier report nor empty, and would be replaced");
}

}  // namespace

void REFUSE_DESTRUCTIVE_REPORT(const char* path) {
  CHECK_ONE(path, path);
  // REFUSE still gets the sysop's own path first, so a clash of R.TXT.part is reported against
  // --report R.TXT.
  CHECK_ONE(path, (std::string(path) + ".part").c_str());
}

void PUT_REPORT_IN_PLACE() {
  if (!removal_report_open() || FINISH_REMOVAL_REPORT()) return;
  SET_ENGINE_ERROR(err_write_failed);
  std::snprintf(message_text, sizeof message_text, "ZUVEDEZ : Report %s Not Written", sysop_options.report_path);
  ERROR_EXIT(12, message_text);
}
