// The progress line: one line on standard error, rewritten in place (a
// carriage return, the text, clear to the end of the line) while a long walk
// goes on: the file, the share walked (a position over the walk's end),
// records a second and the time left. Its figures change at most ten times a
// second.
//
// The walk calls progress_tick once a step: an addition and a compare, the
// clock looked at only every progress_check_every records, nothing more
// when the meter is off.
//
// Beside the screen's lines: when standard output and standard error are
// the same terminal, the line is drawn only where the screen stands at the
// start of a line, the console erases it before it writes (console_flush)
// and puts it back after a write that ended a line, so that no line of
// the screen is torn by it.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint64_t progress_check_every = 256;
// Set by the utility for the rebuild tool it hands over to: "1" shows the
// line, "0" does not; unset or empty, a terminal decides.
inline constexpr const char* progress_variable = "ZUVEDEZ_PROGRESS";

// The records counted so far and the count at which the clock is looked at
// next (never while the meter is off).
extern uint64_t progress_records;
extern uint64_t progress_next_check;

// Whether the meter may show: on_request 1 (--progress) always, 0
// (--no-progress) never, -1 when standard error is a terminal.
void progress_enable(int on_request);
// Starts the line of a walk over name up to position end (nothing when the
// meter is off).
void progress_begin(const char* name, uint64_t end);
// The slow part of progress_tick: the clock and, when due, the line.
void progress_check(uint64_t position);
// One step of the walk, at position, of records records.
inline void progress_tick(uint64_t position, uint32_t records = 1) {
  progress_records += records;
  if (progress_records >= progress_next_check) progress_check(position);
}
// Ends the walk's line: erased, the screen as it was.
void progress_end();

// The line of one walk for as long as it lives.
class ProgressWalk {
 public:
  ProgressWalk(const char* name, uint64_t end) { progress_begin(name, end); }
  ~ProgressWalk() { progress_end(); }
  ProgressWalk(const ProgressWalk&) = delete;
  ProgressWalk& operator=(const ProgressWalk&) = delete;
};

// For the console: before its bytes reach standard output, the line is
// erased when it is shown on the same terminal; after them, drawn again
// when they ended a line.
void progress_before_screen_write();
void progress_after_screen_write(const char* bytes, uint64_t length);

// The text of the line (without the carriage return and clear), for tests:
// "NAME  42%  1234 records/s  0:07 left".
void progress_text(char* out, uint64_t size, const char* name, uint64_t position, uint64_t end, uint64_t records,
                   double seconds);

}  // namespace platform
