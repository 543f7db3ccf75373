// The history of the board's runs: ZUVEDEZ.LOG in the board's main
// directory (or the file that --log names), one JSON object a line for every
// run of the utility and of the rebuild tool, appended and synced:
//
//   {"program":"ZUVEDEZ","version":"3.0","started":"2026-12-01T03:00:05+01:00",
//    "command":["zuvedez","M","0","365","Y"],"file":"/srv/board/MAIN.DAT",
//    "mode":"M 0 365 Y","read":15,"removed":9,"kept":6,"bytes_before":8192,
//    "bytes_after":4096,"report":null,"ended":"2026-12-01T03:00:06+01:00",
//    "code":0,"meaning":"packed, handed over to the rebuild tool"}
//
// A restore writes "mode":"restore" and, after "report", the report it
// restores and its counts: "from":"r.json","added":3,"already_there":0,
// "key_taken":1.
//
// A value not known (a run that failed before it read its file, the size of
// a new file that a dry run never writes) is null. A job adds "steps": the
// objects of its steps, in their order. "ended", "code" and "meaning" come
// last, so that the stop-signal handler can write a line prepared up to
// "ended" (RUN_RECORD_HEAD) with its own time and code.
//
// Times are local, ISO 8601 with the offset from UTC. Strings go through the
// encoder of the removal report (run/json_text.h). Nothing here prints or
// exits: a history that cannot be written is the caller's warning, never a
// failure of the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* run_history_name = "ZUVEDEZ.LOG";

struct RunRecord {
  std::string program;               // "ZUVEDEZ" or "DIVADAVA"
  std::string version;
  int64_t started = 0;               // seconds since 1970
  int64_t ended = 0;
  std::vector<std::string> command;  // the command line, word by word
  std::string file;                  // "" -> null
  std::string mode;                  // "" -> null
  int64_t read = -1, removed = -1, kept = -1;  // -1 -> null
  int64_t bytes_before = -1, bytes_after = -1;
  std::string report;                // "" -> null
  // A restore's: the report it restores ("" -> the fields are left out)
  // and what became of its records (-1 -> null).
  std::string from;
  int64_t added = -1, already_there = -1, key_taken = -1;
  std::vector<std::string> steps;    // a job's steps, each a JSON object
  int code = 0;
  std::string meaning;
};

// The local time of seconds since 1970 in ISO 8601 with its offset from UTC
// ("2026-12-01T03:00:05+01:00").
std::string ISO_TIME(int64_t seconds);
// The object up to and including "ended":" (the time, the code and the
// meaning follow).
std::string RUN_RECORD_HEAD(const RunRecord& record);
// The whole object, one line without its line end.
std::string RUN_RECORD_JSON(const RunRecord& record);
// Appends line and a line end to the file at the DOS path (created when
// missing) and syncs it. Returns 0, or the DOS error of the call that failed.
uint16_t APPEND_RUN_HISTORY(const char* path, const std::string& line);
