// The run's history line: gathered, written once, prepared for a stop.

#include "run/history_line.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "run/run_options.h"
#include "run/sysop_options.h"
#include "isam/board_configuration.h"
#include "isam/isam_definitions.h"
#include "run/json_text.h"
#include "run/run_report.h"
#include "run/run_history.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/stop_signals.h"

namespace {

// Gathers what the run learns about itself in one record and turns it into a history line. The
// NOTE_ functions fill the record as the run proceeds, CURRENT adds names, mode and end time at
// the moment of asking, and WRITE_HISTORY appends the result to the history file and, with JSON
// output, to standard output. PREPARE_STOP_HISTORY hands the same data over in advance for a stop
// signal. BEGIN_HISTORY has to come first: until then neither of those two does anything.
RunRecord record;
bool begun = false;
// Set by WRITE_HISTORY before it writes, so that a second way out of the run cannot add another
// line; HISTORY_NOT_WRITTEN clears it.
bool written = false;
std::string steps_mode;  // a job's or --all-areas's own mode text
bool restoring = false;

int64_t FILE_BYTES(const char* path) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(path, platform::access_read_only | platform::share_deny_none);
  // -1 stands for a size not known: a file that cannot be opened costs the record its size but
  // does not fail the run.
  if (handle < 0) return -1;
  const int64_t size = fs.seek(handle, 0, platform::seek_from_end);
  fs.close(handle);
  return size;
}

// The mode as the closing line writes it, "" before it is known.
std::string MODE() {
  // The order of the tests matters: the text of a run of steps wins over everything, and a restore
  // wins over the pack options.
  if (!steps_mode.empty()) return steps_mode;
  if (restoring) return "restore";
  const bool d = pack_options.delete_backup != 0;
  char mode[96];
  if (pack_options.pack_messages) {
    // Whole days between the purge limit and the run time: a difference of 2592000 seconds gives
    // 30, and a remainder is dropped.
    const long days = (static_cast<long>(pack_options.run_time) - pack_options.purge_limit) / 86400;
    std::snprintf(mode, sizeof mode, "M %u %ld %c%s", static_cast<unsigned>(pack_options.area_number), days,
                  pack_options.delete_private, d ? " D" : "");
  } else if (pack_options.pack_users && pack_options.keep_locked_out != 0) {
    std::snprintf(mode, sizeof mode, "U %c %ld %d%s", pack_options.keep_locked_out,
                  static_cast<long>(pack_options.purge_limit), static_cast<int>(pack_options.keep_level),
                  d ? " D" : "");
  } else if (pack_options.pack_users) {
    std::snprintf(mode, sizeof mode, "U");
  } else if (pack_options.pack_members || pack_options.pack_filebase) {
    std::snprintf(mode, sizeof mode, "%s", pack_options.pack_members ? "R" : "F");
  } else {
    return "";
  }
  return mode;
}

// The record as the run knows it now.
RunRecord CURRENT() {
  // Works on a copy, so that a line prepared for a stop leaves no end time or mode behind in the
  // shared record.
  RunRecord now = record;
  now.program = "ZUVEDEZ";
  now.version = zuvedez_version;
  now.ended = platform::clock().calendar_time();
  // A run of steps has no single data file, so no name is filled in for it here.
  if (data_name[0] != '\0' && steps_mode.empty()) now.file = platform::host_spelling(data_name);
  now.mode = MODE();
  if (sysop_options.report_path != nullptr) now.report = sysop_options.report_path;
  return now;
}

}  // namespace

void BEGIN_HISTORY(int argc, const char* const argv[]) {
  record.started = platform::clock().calendar_time();
  record.command.assign(argv, argv + argc);
  begun = true;
}

void NOTE_BYTES_BEFORE(const char* path) { record.bytes_before = FILE_BYTES(path); }
void NOTE_BYTES_AFTER(const char* path) { record.bytes_after = FILE_BYTES(path); }
int64_t bytes_before_noted() { return record.bytes_before; }
int64_t bytes_after_noted() { return record.bytes_after; }

void NOTE_COUNTS() {
  record.read = packed_counts.read;
  record.removed = packed_counts.removed;
  record.kept = packed_counts.kept;
}

void NOTE_RESTORE(const char* from) {
  restoring = true;
  record.from = from;
  record.added = record.already_there = record.key_taken = 0;
}

void NOTE_RESTORE_COUNTS(unsigned long added, unsigned long already_there, unsigned long key_taken) {
  record.added = static_cast<int64_t>(added);
  record.already_there = static_cast<int64_t>(already_there);
  record.key_taken = static_cast<int64_t>(key_taken);
  // The line prepared earlier is a snapshot with the old counts, so it is built again at each
  // call.
  PREPARE_STOP_HISTORY();
}

const char* HANDED_OVER_MEANING() {
  return restoring ? "restored, handed over to the rebuild tool" : "packed, handed over to the rebuild tool";
}

void NOTE_RUN_OF_STEPS(const std::string& mode, const std::vector<std::string>& steps) {
  steps_mode = mode;
  record.steps = steps;
}

std::string HISTORY_PATH() {
  if (sysop_options.log_path != nullptr) return sysop_options.log_path;
  // The main directory is known once the configuration is read (OPEN_CNF
  // builds the user file's path from it).
  if (user_path[0] == '\0') return "";
  // An empty main directory gives the bare name, without the separator that would make it a path
  // from the root.
  if (bbs_config.main_dir()[0] == '\0') return run_history_name;
  return std::string(bbs_config.main_dir()) + "\\" + run_history_name;
}

std::string STEP_JSON(const StepLine& step) {
  auto text = [](const std::string& value) { return value.empty() ? std::string("null") : JSON_STRING(value); };
  auto number = [](long long value) { return value < 0 ? std::string("null") : std::to_string(value); };
  char seconds[32] = "null";
  // Three decimals, so 1.5 becomes 1.500; a negative value leaves the unquoted null in place.
  if (step.seconds >= 0) std::snprintf(seconds, sizeof seconds, "%.3f", step.seconds);
  return "{\"step\":" + text(step.step) + ",\"file\":" + text(step.file) + ",\"mode\":" + text(step.mode) +
         ",\"read\":" + number(step.read) + ",\"removed\":" + number(step.removed) + ",\"kept\":" +
         number(step.kept) + ",\"bytes_before\":" + number(step.bytes_before) + ",\"bytes_after\":" +
         number(step.bytes_after) + ",\"seconds\":" + seconds + ",\"code\":" + std::to_string(step.code) +
         ",\"result\":" + text(step.result) + "}";
}

const char* CODE_MEANING(int code) {
  switch (code) {
    case 0: return sysop_options.dry_run ? "judged, nothing changed" : "done";
    case 1: return "the rebuild tool was not found or did not start";
    case 4: return "not enough memory";
    case 5: return "no pack selected, or an option or job file refused";
    case 6: return "the configuration or the forum definitions could not be read";
    case 7: return "the swap failed";
    case 10: return "the data file could not be opened or is claimed by another run";
    case 11: return "the file does not fit the mode";
    case 12: return "the temporary file, a record or the report could not be read or written";
    case 13: return "the record manager met a fatal error";
    case 15: return "the header of the new data file could not be written";
    case 16: return "packed, the clean-up in other files left pending in its journal";
    // A signal exit is 128 plus the signal number, so 129 to 159 cover signals 1 to 31; 143, for
    // instance, is signal 15.
    default: return code > 128 && code < 160 ? "stopped by a signal" : "a step or the rebuild tool failed";
  }
}

void WRITE_HISTORY(int code, const char* meaning) {
  if (written || !begun) return;
  written = true;
  RunRecord now = CURRENT();
  now.code = code;
  now.meaning = meaning != nullptr ? meaning : CODE_MEANING(code);
  const std::string line = RUN_RECORD_JSON(now);
  if (sysop_options.json && !sysop_options.area_child) {
    const std::string out = line + "\n";
    // The write below bypasses stdio, so text still in its buffer has to go out first or it would
    // land after the JSON line.
    std::fflush(stdout);
    if (::write(STDOUT_FILENO, out.data(), out.size()) < 0) {
      // Standard output gone: the history file still gets the line.
    }
  }
  const std::string path = HISTORY_PATH();
  if (path.empty()) return;
  const uint16_t error = APPEND_RUN_HISTORY(path.c_str(), line);
  if (error != 0)
    std::fprintf(stderr, "ZUVEDEZ: warning: the history %s could not be written (DOS error %u); the run goes on\n",
                 platform::host_spelling(path.c_str()).c_str(), static_cast<unsigned>(error));
}

// Lets the next WRITE_HISTORY write again. A line already appended stays, so the history then
// holds both the hand-over and the failure.
void HISTORY_NOT_WRITTEN() { written = false; }

void PREPARE_STOP_HISTORY() {
  if (!begun) return;
  const std::string path = HISTORY_PATH();
  const bool on_stdout = sysop_options.json && !sysop_options.area_child;
  if (path.empty() && !on_stdout) return;
  // Built here, in normal running, because a signal handler cannot safely allocate memory or
  // format text. The middle piece below starts with a quote, so the head has to end inside an open
  // JSON string; a change to RUN_RECORD_HEAD must keep that.
  const std::string head = RUN_RECORD_HEAD(CURRENT());
  platform::set_stop_history(path.empty() ? nullptr : path.c_str(), head.c_str(), "\",\"code\":",
                             ",\"meaning\":\"stopped by a signal\"}\n", on_stdout);
}

