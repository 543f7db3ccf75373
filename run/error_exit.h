// The one fatal exit of the driver and the packers, and the record
// manager's fatal hooks.
//
// The error log "ZUVEDEZ.ERR" in the current directory is appended in text
// mode (every line end stored as CR LF), created when missing and never
// shortened. One entry per failure:
//
//   (empty line)
//   An Error Occured Packing <data_name>, On <run_date> At HH:MM:SS
//   (empty line)
//     <message>
//     Error = <engine_error>          only when engine_error is nonzero
//
// A dry run (--dry-run) appends no entry: the screen is the same.
//
// A failure that the run survives (WARNING_ENTRY) appends an entry of the
// same form whose last line carries its own code.
//
// Exit codes:
//    1  the rebuild tool did not start after a successful pack and swap
//    4  no memory for the record manager's buffers or a record buffer
//    5  no pack selected: the usage text (no log entry)
//    6  the configuration or the forum definitions could not be read
//    7  the swap failed: neither rename nor copy worked
//   10  the record manager could not open the data file
//   11  the data file is of a kind that no packer of the mode handles
//   12  the temporary file could not be created, or a record not read,
//       obtained or written
//   13  the record manager met a fatal error
//   15  the header of the new data file could not be written
//   16  packed and swapped, but the clean-up in other files is left pending
//       in its journal X.JNL (packers/pack_journal.h)
//  128+n  stopped by signal n (SIGINT 2, SIGHUP 1, SIGPIPE 13, SIGTERM 15)
#pragma once

#include <cstdint>

// Shows the message in red, appends the log entry, stops the record
// manager, shows the cursor and ends the program with the code. Stop
// signals wait from its start on.
[[noreturn]] void ERROR_EXIT(int16_t code, const char* message);
// A failure that the run survives (the clean-up of another file): one red
// line on screen, "<message>, Error = <code>", and an entry of the log's
// form with the code as its last line. Returns.
void WARNING_ENTRY(const char* message, int16_t code);
// Appends an entry for message to the log, the screen untouched (a log
// that does not open costs the entry only).
void LOG_ENTRY(const char* message);
// Hands the entry of a stop to the stop-signal handler
// (platform/stop_signals.h), with the names and date known now: on the
// screen in red and in the log, "Interrupted By Signal <n>"; the cursor is
// shown again and the exit code is 128 + n. Called again whenever
// data_name or run_date change, and after the swap, when the entry adds
// "You Must Rebuild Indexes!" (the index is gone, the tool not yet run).
void PREPARE_STOP_REPORT(bool after_swap = false);
// Called by ENGINE_FATAL with its code and "Fatal": does nothing.
void FATAL_HOOK_REPORT(int16_t code, const char* text);
// Called by ENGINE_FATAL after the report: ends with exit code 13 and
// "Critical Record Manager Error".
[[noreturn]] void FATAL_HOOK_EXIT(int16_t value);

inline constexpr const char* error_log_name = "ZUVEDEZ.ERR";
