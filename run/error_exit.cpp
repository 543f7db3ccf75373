// ERROR_EXIT and the fatal hooks.

#include "run/error_exit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/history_line.h"
#include "run/run_options.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/stop_signals.h"
#include "platform/file_system.h"
#include "platform/progress.h"
#include "engine/engine.h"

namespace {

// Set while ERROR_EXIT stops the record manager: a fatal error raised by
// the shutdown itself ends the program without stopping it a second time.
bool stopping_engine = false;

// Appends text to the log with every line end written as CR LF.
void append_text_mode(platform::Handle log, const char* text) {
  static const char crlf[2] = {'\r', '\n'};
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p == '\n' || *p == '\0') {
      if (p > start) platform::fs().write(log, start, static_cast<uint32_t>(p - start));
      if (*p == '\0') break;
      platform::fs().write(log, crlf, 2);
      start = p + 1;
    }
  }
}

// The log, or -1 when it does not open; a dry run appends nothing to it.
platform::Handle open_log_for_append() {
  if (sysop_options.dry_run) return -1;
  platform::FileSystem& fs = platform::fs();
  platform::Handle log = fs.extended_open(error_log_name, platform::access_write_only, 0,
                                          platform::action_open_if_exists | platform::action_create_if_absent);
  if (log >= 0 && fs.seek(log, 0, platform::seek_from_end) < 0) {
    fs.close(log);
    return -1;
  }
  return log;
}

// The time of day as HH:MM:SS.
void TIME_TEXT(char text[16]) {
  platform::DosDateTime now = platform::clock().local_now();
  std::snprintf(text, 16, "%02u:%02u:%02u", static_cast<unsigned>(now.hour), static_cast<unsigned>(now.minute),
                static_cast<unsigned>(now.second));
}

// Formats one entry of the log: its first four lines into entry, the line
// with the code (empty when code is 0) into error_line.
void FORMAT_ENTRY(const char* message, int16_t code, char* entry, size_t entry_size, char error_line[32]) {
  char time_text[16];
  TIME_TEXT(time_text);
  std::snprintf(entry, entry_size, "\nAn Error Occured Packing %s, On %s At %s\n\n  %s\n", data_name, run_date,
                time_text, message);
  error_line[0] = '\0';
  if (code != 0) std::snprintf(error_line, 32, "  Error = %d\n", code);
}

void APPEND_ENTRY(platform::Handle log, const char* entry, const char* error_line) {
  if (log < 0) return;
  append_text_mode(log, entry);
  if (error_line[0] != '\0') append_text_mode(log, error_line);
  platform::fs().close(log);
}

}  // namespace

void WARNING_ENTRY(const char* message, int16_t code) {
  static char entry[message_text_size + 256];
  char error_line[32];
  FORMAT_ENTRY(message, code, entry, sizeof entry, error_line);
  platform::console_printf("%s%s, Error = %d%s\n", ansi_colour[colour_bright_red], message, code,
                           ansi_colour[colour_bright_white]);
  if (sysop_options.silent) std::fprintf(stderr, "ZUVEDEZ: %s, Error = %d\n", message, code);
  APPEND_ENTRY(open_log_for_append(), entry, error_line);
}

void LOG_ENTRY(const char* message) {
  static char entry[message_text_size + 256];
  char error_line[32];
  FORMAT_ENTRY(message, 0, entry, sizeof entry, error_line);
  APPEND_ENTRY(open_log_for_append(), entry, error_line);
}

void ERROR_EXIT(int16_t code, const char* message) {
  // A stop signal now (SIGPIPE from this very report on a screen that is
  // gone) waits: the failure's own code and entry are what the run ends with.
  platform::hold_stop_signals();
  platform::progress_end();
  static char entry[message_text_size + 256];
  char error_line[32];
  FORMAT_ENTRY(message, engine_error, entry, sizeof entry, error_line);

  platform::console_printf("\n%s", ansi_colour[colour_bright_red]);
  platform::Handle log = open_log_for_append();
  platform::console_printf("%s", entry);
  if (error_line[0] != '\0') platform::console_printf("%s", error_line);
  APPEND_ENTRY(log, entry, error_line);
  platform::console_printf("\n%s", ansi_colour[colour_white]);

  // A silent run shows nothing on standard output: the failure goes to
  // standard error.
  if (sysop_options.silent) std::fprintf(stderr, "%s%s", entry + 1, error_line);

  if (!stopping_engine) {
    stopping_engine = true;
    STOP_ENGINE();
  }
  SET_CURSOR(1);
  platform::console_flush();
  WRITE_HISTORY(code);
  std::exit(code);
}

void FATAL_HOOK_REPORT(int16_t, const char*) {}

void FATAL_HOOK_EXIT(int16_t) {
  SET_CURSOR(1);
  ERROR_EXIT(13, "Critical Record Manager Error");
}

void PREPARE_STOP_REPORT(bool after_swap) {
  static char head[message_text_size];
  std::snprintf(head, sizeof head, "\nAn Error Occured Packing %s, On %s At ", data_name, run_date);
  // The handler writes with bare system calls, past the console's filters:
  // the texts carry only the escapes the screen takes. The cursor is shown
  // again (as SET_CURSOR writes it) at the end.
  const char* no_color = platform::get_env("NO_COLOR");
  const bool escapes = platform::console_writes_escapes() && !sysop_options.silent;
  const bool colours = escapes && !(no_color && no_color[0] != '\0');
  static char before[32], after[32];
  std::snprintf(before, sizeof before, "\n%s", colours ? ansi_colour[colour_bright_red] : "");
  std::snprintf(after, sizeof after, "\n%s%s", colours ? ansi_colour[colour_white] : "", escapes ? "\033[?25h" : "");
  platform::set_stop_report(before, head, "\n\n  Interrupted By Signal ",
                            after_swap ? "\n  You Must Rebuild Indexes!\n" : "\n", after,
                            sysop_options.dry_run ? nullptr : error_log_name);
  PREPARE_STOP_HISTORY();
}
