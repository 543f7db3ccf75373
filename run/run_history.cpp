// The history line of a run and its append.

#include "run/run_history.h"

#include <ctime>

#include "run/json_text.h"
#include "platform/file_system.h"

namespace {

// Begins with a comma, so a member must already stand before it; RUN_RECORD_HEAD writes "program"
// by hand for that reason.
void FIELD(std::string* out, const char* key, const std::string& text) {
  *out += ",\"";
  *out += key;
  *out += "\":";
  *out += text.empty() ? std::string("null") : JSON_STRING(text);
}

// Every negative value becomes null, while 0 stays 0: "removed":0 is a count, null an unknown.
void NUMBER(std::string* out, const char* key, int64_t value) {
  *out += ",\"";
  *out += key;
  *out += "\":";
  *out += value < 0 ? std::string("null") : std::to_string(value);
}

}  // namespace

std::string ISO_TIME(int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&when, &local);
  char text[96];
  const long offset = local.tm_gmtoff;
  // The sign is written apart, because dividing a negative offset would put a second minus in the
  // minutes. An offset of -12600 seconds gives 12600 / 3600 = 3 and 210 % 60 = 30: "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                magnitude / 3600, magnitude / 60 % 60);
  return text;
}

std::string RUN_RECORD_HEAD(const RunRecord& record) {
  std::string out = "{\"program\":" + JSON_STRING(record.program);
  FIELD(&out, "version", record.version);
  FIELD(&out, "started", ISO_TIME(record.started));
  out += ",\"command\":[";
  for (size_t i = 0; i < record.command.size(); ++i) out += (i ? "," : "") + JSON_STRING(record.command[i]);
  out += "]";
  FIELD(&out, "file", record.file);
  FIELD(&out, "mode", record.mode);
  NUMBER(&out, "read", record.read);
  NUMBER(&out, "removed", record.removed);
  NUMBER(&out, "kept", record.kept);
  NUMBER(&out, "bytes_before", record.bytes_before);
  NUMBER(&out, "bytes_after", record.bytes_after);
  FIELD(&out, "report", record.report);
  // An empty from means the run was no restore, and its four members are left out rather than
  // written as null.
  if (!record.from.empty()) {
    FIELD(&out, "from", record.from);
    NUMBER(&out, "added", record.added);
    NUMBER(&out, "already_there", record.already_there);
    NUMBER(&out, "key_taken", record.key_taken);
  }
  if (!record.steps.empty()) {
    out += ",\"steps\":[";
    // The steps go in unescaped, so each must already be a valid JSON object.
    for (size_t i = 0; i < record.steps.size(); ++i) out += (i ? "," : "") + record.steps[i];
    out += "]";
  }
  // Stops inside an open string: whoever completes the line writes the time and the closing quote
  // first, as RUN_RECORD_JSON does.
  out += ",\"ended\":\"";
  return out;
}

std::string RUN_RECORD_JSON(const RunRecord& record) {
  return RUN_RECORD_HEAD(record) + ISO_TIME(record.ended) + "\",\"code\":" + std::to_string(record.code) +
         ",\"meaning\":" + JSON_STRING(record.meaning) + "}";
}

uint16_t APPEND_RUN_HISTORY(const char* path, const std::string& line) {
  platform::FileSystem& fs = platform::fs();
  // Appended where the host finds the end at the write: a line that another
  // run adds meanwhile is not overwritten.
  const platform::Handle log =
      fs.extended_open(path, platform::access_write_only | platform::share_deny_none | platform::open_append, 0,
                       platform::action_open_if_exists | platform::action_create_if_absent);
  if (log < 0) return fs.last_error();
  // The line and its end go out in a single write, not in two between which another run's line
  // could land.
  const std::string text = line + "\n";
  uint16_t error = 0;
  // The first call that fails skips the others. A short write may leave no error code behind;
  // dos_write_fault then stands in, so that the result is not 0, which means success.
  if (fs.seek(log, 0, platform::seek_from_end) < 0 ||
      fs.write(log, text.data(), static_cast<uint32_t>(text.size())) != static_cast<int32_t>(text.size()) ||
      fs.sync(log) != 0)
    error = fs.last_error() != 0 ? fs.last_error() : platform::dos_write_fault;
  // The file is closed after a failure too, but an error already found is kept over that of the
  // close.
  if (fs.close(log) != 0 && error == 0) error = fs.last_error() != 0 ? fs.last_error() : platform::dos_write_fault;
  return error;
}
