// The progress line on standard error.

#include "platform/progress.h"

#include "platform/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

// Keeps a one-line meter on standard error through a single global state, so one walk runs at a
// time. progress_begin sets the threshold, the inline tick calls progress_check once the count
// reaches it, and the check formats the line into the meter and draws it. When both outputs share
// a terminal, the console's two hooks erase and redraw that stored line around its writes.
// progress_enable must come before progress_begin, which otherwise does nothing.
uint64_t progress_records = 0;
// At the maximum the tick's compare stays false; progress_begin lowers it and progress_end raises
// it again.
uint64_t progress_next_check = UINT64_MAX;

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);

struct Meter {
  bool enabled = false;
  bool walking = false;
  bool shared_screen = false;  // standard output is the same terminal
  bool shown = false;          // the line stands on the screen
  bool screen_at_line_start = true;
  // Kept as a pointer, so the caller's string must outlive the walk.
  const char* name = "";
  uint64_t end = 0;
  std::chrono::steady_clock::time_point started, drawn;
  char line[160];
  size_t line_length = 0;
  bool exit_registered = false;
  bool drawn_by_screen = false;  // the last screen write put the line back
};

Meter meter;

// Continues after short writes and interrupts; on another error the rest is dropped, since a lost
// meter line must not stop the walk.
void write_error(const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(STDERR_FILENO, bytes, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes += put;
    length -= static_cast<size_t>(put);
  }
}

void erase() {
  if (!meter.shown) return;
  write_error("\r\033[K", 4);
  meter.shown = false;
}

void draw() {
  // The line starts with a carriage return and would overwrite an unfinished line of the screen.
  if (meter.shared_screen && !meter.screen_at_line_start) return;
  write_error(meter.line, meter.line_length);
  meter.shown = true;
}

bool same_terminal() {
  if (!isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO)) return false;
  struct stat out, err;
  return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

void end_at_exit() { progress_end(); }

}  // namespace

void progress_text(char* out, uint64_t size, const char* name, uint64_t position, uint64_t end, uint64_t records,
                   double seconds) {
  const uint64_t percent = end == 0 ? 100 : (position >= end ? 100 : position * 100 / end);
  const unsigned long long rate = seconds > 0 ? static_cast<unsigned long long>(records / seconds) : 0;
  char left[32] = "";
  // 30 seconds at position 100 of 400 give 30 * 300 / 100 = 90, shown as 1:30 left.
  if (position > 0 && position < end && seconds > 0) {
    const uint64_t remaining = static_cast<uint64_t>(seconds * static_cast<double>(end - position) /
                                                     static_cast<double>(position) + 0.5);
    std::snprintf(left, sizeof left, "  %llu:%02llu left", static_cast<unsigned long long>(remaining / 60),
                  static_cast<unsigned long long>(remaining % 60));
  }
  std::snprintf(out, size, "%s  %3llu%%  %llu records/s%s", name, static_cast<unsigned long long>(percent), rate,
                left);
}

void progress_enable(int on_request) {
  meter.enabled = on_request == 1 || (on_request < 0 && isatty(STDERR_FILENO));
}

void progress_begin(const char* name, uint64_t end) {
  if (!meter.enabled) return;
  if (!meter.exit_registered) {
    meter.exit_registered = true;
    // exit() does not destroy automatic objects, so a ProgressWalk on the stack would leave its
    // line standing.
    std::atexit(end_at_exit);
  }
  meter.walking = true;
  meter.shared_screen = same_terminal();
  meter.name = name;
  meter.end = end;
  // The first check (after progress_check_every records) draws the line at
  // once: a walk long enough to be checked shows what it walks, however
  // fast it then ends; later ones redraw at most ten times a second.
  meter.started = std::chrono::steady_clock::now();
  meter.drawn = meter.started - redraw_interval;
  progress_records = 0;
  progress_next_check = progress_check_every;
}

void progress_check(uint64_t position) {
  progress_next_check = progress_records + progress_check_every;
  const auto now = std::chrono::steady_clock::now();
  if (now - meter.drawn < redraw_interval) return;
  meter.drawn = now;
  // Eight bytes shorter than the line: a long name is cut here, and the carriage return, clear
  // sequence and terminator still fit.
  char text[sizeof meter.line - 8];
  progress_text(text, sizeof text, meter.name, position, meter.end, progress_records,
                std::chrono::duration<double>(now - meter.started).count());
  const int length = std::snprintf(meter.line, sizeof meter.line, "\r%s\033[K", text);
  meter.line_length = length < 0 ? 0 : static_cast<size_t>(length) < sizeof meter.line ? length : sizeof meter.line - 1;
  // What the screen holds comes first, so that the line follows a whole line.
  meter.drawn_by_screen = false;
  if (meter.shared_screen) console_flush();
  // If the flush went through progress_after_screen_write, the new line already stands.
  if (!meter.drawn_by_screen) draw();
}

void progress_end() {
  if (!meter.walking) return;
  meter.walking = false;
  progress_next_check = UINT64_MAX;
  erase();
}

void progress_before_screen_write() {
  if (meter.shared_screen) erase();
}

void progress_after_screen_write(const char* bytes, uint64_t length) {
  // Without this, length - 1 would wrap around.
  if (length == 0) return;
  meter.screen_at_line_start = bytes[length - 1] == '\n';
  if (meter.walking && meter.shared_screen && meter.line_length != 0) {
    draw();
    // draw may have declined in mid-line, so shown is copied, not assumed true.
    meter.drawn_by_screen = meter.shown;
  }
}

}  // namespace platform
