// DIVADAVA, the index rebuild tool of the board: ZUVEDEZ runs it in place
// of itself after a pack, with the arguments
//
//   N 2 "X 0"       after a pack of the user file, the member file or a file base
//   N 2 "M <area>"  after a pack of the message file of an area
//
// It reads the board's configuration as ZUVEDEZ does, then rebuilds the
// index file of the user file and of the member file (the files with ISAM
// definitions) wherever the data file is there and its index file is
// missing or the data file carries the rebuild mark. Message files and file
// bases have no index definitions here: for them it only says so.
//
// Output: one line per index file rebuilt, "Rebuilt <base>.IDX: <n> records".
// Exit codes: 0 done (also when nothing needed rebuilding), 1 a failure
// (one line on standard error; the data records are left as they were),
// 2 arguments of another form (a usage line).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/configuration.h"
#include "isam/isam_definitions.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "records/engine.h"
#include "tools/rebuild.h"

namespace {

constexpr int exit_done = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

int16_t fatal_code = 0;

void REPORT_FATAL(int16_t code, const char*) { fatal_code = code; }

// The files are left as they are (closing them could meet the same fault),
// but an index file half made goes, so that the next run makes it again.
[[noreturn]] void EXIT_FATAL(int16_t) {
  std::string undo = UNDO_UNFINISHED_REBUILD();
  if (!undo.empty()) undo = "; " + undo;
  std::fprintf(stderr, "DIVADAVA: record manager fatal error %d%s\n", static_cast<int>(fatal_code), undo.c_str());
  std::exit(exit_failed);
}

// True for "M " followed by 1 to 5 digits of a value up to 65535.
bool IS_AREA_ARGUMENT(const char* text) {
  if (text[0] != 'M' || text[1] != ' ') return false;
  const char* digits = text + 2;
  const size_t length = std::strlen(digits);
  if (length == 0 || length > 5 || std::strspn(digits, "0123456789") != length) return false;
  return std::atol(digits) <= 65535;
}

// The configuration file as OPEN_CNF names it reads in full; OPEN_CNF
// itself would end a failed read through the pack's own error exit.
bool CONFIGURATION_READABLE(std::string* name) {
  const char* directory = platform::get_env("KIVCNF");
  *name = directory != nullptr ? std::string(directory) + "\\VOZOVA.CNF" : "VOZOVA.CNF";
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name->c_str(), platform::access_read_only);
  if (handle < 0) return false;
  static char image[bbs_config_size];
  const int32_t got = fs.read(handle, image, bbs_config_size);
  fs.close(handle);
  return got == bbs_config_size;
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool form_ok = argc == 4 && std::strcmp(argv[1], "N") == 0 && std::strcmp(argv[2], "2") == 0 &&
                       (std::strcmp(argv[3], "X 0") == 0 || IS_AREA_ARGUMENT(argv[3]));
  if (!form_ok) {
    std::fprintf(stderr, "Usage: DIVADAVA N 2 \"X 0\"  or  DIVADAVA N 2 \"M <area>\"\n");
    return exit_usage;
  }

  std::string config_name;
  if (!CONFIGURATION_READABLE(&config_name)) {
    std::fprintf(stderr, "DIVADAVA: cannot read the configuration %s\n", config_name.c_str());
    return exit_failed;
  }
  OPEN_CNF();

  SET_FATAL_HOOKS(REPORT_FATAL, EXIT_FATAL);
  if (START_ENGINE(15, 64, 8) != 0) {
    std::fprintf(stderr, "DIVADAVA: cannot start the record manager, error %d\n", static_cast<int>(engine_error));
    return exit_failed;
  }
  if (argv[3][0] == 'M') std::printf("No index definitions for message areas; nothing to rebuild for %s\n", argv[3]);

  for (IsamFileDef* def : {&user_def, &member_def}) {
    const RebuildResult result = REBUILD_INDEX_FILE(*def);
    if (!result.failure.empty()) {
      std::fprintf(stderr, "DIVADAVA: %s\n", result.failure.c_str());
      STOP_ENGINE();
      return exit_failed;
    }
    if (result.rebuilt)
      std::printf("Rebuilt %s.IDX: %ld records\n", def->base_name, static_cast<long>(result.records));
  }
  if (STOP_ENGINE() != 0) {
    std::fprintf(stderr, "DIVADAVA: cannot close the files, error %d\n", static_cast<int>(engine_error));
    return exit_failed;
  }
  return exit_done;
}
