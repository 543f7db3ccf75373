// The stop-signal handler and the texts it writes.

#include "platform/stop_signals.h"

#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/host_path.h"

namespace platform {

namespace {

// Scanned in this order by take_held_stop_signal, so with SIGINT and SIGTERM both pending it
// returns SIGINT.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr size_t text_size = 1024;

// Everything the handler reads, set outside it while the signals are held.
struct StopReport {
  char screen_before[64];
  char head[text_size];
  char middle[64];
  char tail[text_size];
  char screen_after[64];
  char log_path[text_size];
  char removal[text_size];         // host path, empty for none
  char report_removal[text_size];  // the same for the removal report
  long utc_offset;          // seconds east of UTC when the report was set
  int screen = STDOUT_FILENO;      // where the screen's texts go
  char history_path[text_size];    // host path, empty for none
  char history_head[3 * text_size];
  char history_middle[64];
  char history_tail[text_size];
  bool history_on_stdout = false;
};

// Zeroed at start, so a stop that comes before any setter ran finds empty texts and paths: it
// writes only the time and the signal number, and removes and appends nothing.
StopReport report{};

// Set outside the handler with the signals held.
volatile sig_atomic_t keeping = 0;
volatile pid_t forward_to = 0;
// Holds the first signal kept and is never cleared here, so later signals do not replace it.
volatile sig_atomic_t kept = 0;

// Null counts as an empty text. At most size - 1 bytes are copied and the end is always
// terminated, so size must be at least 1; "abc" into 3 bytes gives "ab".
void copy_text(char* to, size_t size, const char* from) {
  if (!from) from = "";
  const size_t length = std::strlen(from) < size - 1 ? std::strlen(from) : size - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : stop_signals) sigaddset(&set, signal);
  return set;
}

// The handler's own appends, async-signal-safe.
struct Text {
  // Not terminated: length alone marks the end, and bytes past the room are dropped. A full report
  // takes at most 1023 + 8 + 63 + 3 + 1023 = 2120 bytes, so it fits.
  char bytes[4 * text_size];
  size_t length = 0;
  void add(const char* text) {
    for (; *text != '\0' && length < sizeof bytes; ++text) bytes[length++] = *text;
  }
  // The digits are made from the last to the first, padded with zeros, then copied backwards: 7
  // with min_digits 2 gives "07". The do loop gives 0 its one digit. min_digits must not exceed
  // the 12 bytes of digits.
  void add_number(unsigned value, int min_digits) {
    char digits[12];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count < min_digits) digits[count++] = '0';
    while (count > 0 && length < sizeof bytes) bytes[length++] = digits[--count];
  }
};

// The date and time of a moment as ISO 8601 with the offset (days from the
// civil calendar's rules, no library call).
void add_iso_time(Text* text, long long seconds, long offset) {
  const long long local = seconds + offset;
  long long days = local / 86400;
  long long day_seconds = local % 86400;
  // Division rounds towards zero, so a local time before 1970 leaves a negative remainder. Seconds
  // 0 with offset -3600 becomes day -1 and 82800 seconds, which is 23:00 on 1969-12-31.
  if (day_seconds < 0) {
    day_seconds += 86400;
    --days;
  }
  // Counts the days from 1 March of year 0, so that a leap day is the last day of its year. Day 0
  // (1970-01-01) becomes 719468: era 4, day_of_era 135080, year_of_era 369, day_of_year 306.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, each run of five months has 153 days. Day 306 gives shifted_month 10 and day 1;
  // months 10 and 11 are January and February of the next calendar year, hence 369 + 1600 + 1 =
  // 1970.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const long long year = static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  text->add_number(static_cast<unsigned>(year), 4);
  text->add("-");
  text->add_number(month, 2);
  text->add("-");
  text->add_number(day, 2);
  text->add("T");
  text->add_number(static_cast<unsigned>(day_seconds / 3600), 2);
  text->add(":");
  text->add_number(static_cast<unsigned>(day_seconds / 60 % 60), 2);
  text->add(":");
  text->add_number(static_cast<unsigned>(day_seconds % 60), 2);
  // The sign is written apart, so hours and minutes are taken from the magnitude: -12600 gives
  // "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  text->add(offset < 0 ? "-" : "+");
  text->add_number(static_cast<unsigned>(magnitude / 3600), 2);
  text->add(":");
  text->add_number(static_cast<unsigned>(magnitude / 60 % 60), 2);
}

// Goes on after a partial or interrupted write and gives up silently on any other failure. A
// broken pipe ends the loop with an error, because SIGPIPE is blocked while the handler runs, and
// the log and the history are still written.
void write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, bytes, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes += put;
    length -= static_cast<size_t>(put);
  }
}

void on_stop_signal(int signal) {
  // A kept signal returns to the interrupted code. The test for a positive forward_to also matters
  // to kill, which would signal a whole process group for 0. Every signal is passed on, but only
  // the first is remembered.
  if (keeping != 0 || forward_to > 0) {
    if (forward_to > 0) ::kill(forward_to, signal);
    if (kept == 0) kept = signal;
    return;
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Uses the stored offset because localtime_r is not async-signal-safe; a change of the local
  // offset after set_stop_report is not followed.
  long day_seconds = (static_cast<long>(now.tv_sec) + report.utc_offset) % 86400;
  if (day_seconds < 0) day_seconds += 86400;

  Text entry;
  entry.add(report.head);
  entry.add_number(static_cast<unsigned>(day_seconds / 3600), 2);
  entry.add(":");
  entry.add_number(static_cast<unsigned>(day_seconds / 60 % 60), 2);
  entry.add(":");
  entry.add_number(static_cast<unsigned>(day_seconds % 60), 2);
  entry.add(report.middle);
  entry.add_number(static_cast<unsigned>(signal), 1);
  entry.add(report.tail);

  // What the run had shown before the stop comes first.
  console_flush_from_signal();
  write_all(report.screen, report.screen_before, std::strlen(report.screen_before));
  write_all(report.screen, entry.bytes, entry.length);
  write_all(report.screen, report.screen_after, std::strlen(report.screen_after));

  if (report.removal[0] != '\0') ::unlink(report.removal);
  if (report.report_removal[0] != '\0') ::unlink(report.report_removal);

  if (report.log_path[0] != '\0') {
    const int log = ::open(report.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log >= 0) {
      Text crlf;
      // Asks for room for two bytes at each step, so that a CR is never stored without its LF.
      for (size_t i = 0; i < entry.length && crlf.length + 2 <= sizeof crlf.bytes; ++i) {
        if (entry.bytes[i] == '\n') crlf.bytes[crlf.length++] = '\r';
        crlf.bytes[crlf.length++] = entry.bytes[i];
      }
      write_all(log, crlf.bytes, crlf.length);
      ::close(log);
    }
  }
  // The head decides whether there is a history line at all. With a head but no resolved path, the
  // line can still go to standard output.
  if (report.history_head[0] != '\0') {
    Text line;
    line.add(report.history_head);
    add_iso_time(&line, static_cast<long long>(now.tv_sec), report.utc_offset);
    line.add(report.history_middle);
    line.add_number(static_cast<unsigned>(128 + signal), 1);
    line.add(report.history_tail);
    if (report.history_on_stdout) write_all(STDOUT_FILENO, line.bytes, line.length);
    const int history =
        report.history_path[0] != '\0' ? ::open(report.history_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1;
    if (history >= 0) {
      write_all(history, line.bytes, line.length);
      ::fsync(history);
      ::close(history);
    }
  }
  // Skips the exit handlers and the stdio buffers, which are not safe to run from a signal
  // handler. SIGINT (2) ends with 130.
  _exit(128 + signal);
}

// Runs a change of the report with the signals held, so that the handler
// never reads a text half-copied.
template <typename Change>
void while_held(Change change) {
  // Restores the caller's mask instead of unblocking, so a setter called between hold_stop_signals
  // and release_stop_signals leaves the signals held. Otherwise a signal that came during the
  // change is handled at the restore and sees the complete new text.
  const sigset_t set = stop_set();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &set, &previous);
  change();
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void install_stop_handler() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_mask = stop_set();  // one stop at a time
  // When a signal is kept the handler returns, and SA_RESTART lets a restartable call it
  // interrupted, such as waitpid, carry on instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal : stop_signals) sigaction(signal, &action, nullptr);
}

void set_stop_report(const char* screen_before, const char* head, const char* middle, const char* tail,
                     const char* screen_after, const char* log_path) {
  std::string host;
  uint16_t error;
  // Resolved here, before the signals are held, so the handler only needs the finished host path.
  // A path that does not resolve is stored empty, which switches the log off without an error.
  const bool resolved = log_path && resolve_path(log_path, true, &host, &error);
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);  // the clock the run's dates are read from
  const time_t now = real.tv_sec;
  struct tm local {};
  localtime_r(&now, &local);
  while_held([&] {
    copy_text(report.screen_before, sizeof report.screen_before, screen_before);
    copy_text(report.head, sizeof report.head, head);
    copy_text(report.middle, sizeof report.middle, middle);
    copy_text(report.tail, sizeof report.tail, tail);
    copy_text(report.screen_after, sizeof report.screen_after, screen_after);
    copy_text(report.log_path, sizeof report.log_path, resolved ? host.c_str() : "");
    report.utc_offset = local.tm_gmtoff;
  });
}

void set_stop_screen(int descriptor) {
  while_held([descriptor] { report.screen = descriptor; });
}

void set_stop_history(const char* path, const char* head, const char* middle, const char* tail, bool on_stdout) {
  std::string host;
  uint16_t error;
  const bool resolved = path && resolve_path(path, true, &host, &error);
  while_held([&] {
    copy_text(report.history_path, sizeof report.history_path, resolved ? host.c_str() : "");
    copy_text(report.history_head, sizeof report.history_head, head);
    copy_text(report.history_middle, sizeof report.history_middle, middle);
    copy_text(report.history_tail, sizeof report.history_tail, tail);
    report.history_on_stdout = on_stdout;
  });
}

void arm_stop_removal(const char* path, StopRemoval which) {
  std::string host;
  uint16_t error;
  const bool resolved = path && resolve_path(path, true, &host, &error);
  // Both slots are text_size long. The size is passed by name below because sizeof slot would give
  // the size of the pointer.
  char* slot = which == StopRemoval::report ? report.report_removal : report.removal;
  while_held([&] { copy_text(slot, text_size, resolved ? host.c_str() : ""); });
}

// Holds are not counted: one release_stop_signals ends them however often this was called.
void hold_stop_signals() {
  const sigset_t set = stop_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Call it while the signals are held. Taking a signal off keeps the handler from acting on it at
// the release, but only one is taken per call; another still pending reaches the handler once
// released.
int take_held_stop_signal() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (int signal : stop_signals) {
    if (!sigismember(&pending, signal)) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    const struct timespec no_wait {};
    // The zero timeout makes this a poll: if the signal is no longer pending, the call fails at
    // once and the next one is tried.
    if (sigtimedwait(&one, nullptr, &no_wait) == signal) return signal;
  }
  return 0;
}

// A signal still pending is delivered here, so unless signals are being kept this call may not
// return.
void release_stop_signals() {
  const sigset_t set = stop_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void keep_stop_signals() {
  while_held([] { keeping = 1; });
}

// Naming 0 ends the passing on, but signals stay kept if keep_stop_signals was called.
void forward_stop_signals(pid_t child) {
  while_held([child] { forward_to = child; });
}

int kept_stop_signal() { return kept; }

}  // namespace platform
