// The signals that stop a run: SIGINT, SIGTERM, SIGHUP and SIGPIPE (a
// screen piped into a program that ends early).
//
// A stop signal ends the program as a failure does, from inside the signal
// handler and with async-signal-safe calls only: the report (prepared
// beforehand, with the time of the signal and its number filled in) goes to
// standard output (or standard error) and is appended to the error log, the cursor is shown
// again, the armed file (the run's temporary file) is removed, and the
// program ends with exit code 128 + the signal. Nothing that the program
// buffers is flushed: the record manager's files are left as a kill leaves
// them.
//
// Around a step that must not be cut off halfway (the swap), the signals are
// held: one that comes meanwhile waits, and the caller ends the run through
// its own failure road once the step is done.
//
// A program that runs child runs of its own and waits for them (the
// multi-area pack) keeps the stop signals instead: one that comes while a
// child runs is passed on to the child, which ends as a stopped run does,
// and the program ends itself once the child has ended; one that comes
// between children is kept until the program looks (kept_stop_signal).
#pragma once

#include <sys/types.h>

namespace platform {

// Makes the handler the action of the four stop signals.
void install_stop_handler();

// The report of a stop. The handler writes, to the screen:
//   screen_before, then the report, then screen_after;
// the report being head, the time HH:MM:SS, middle, the signal number and
// tail; and the report to the log at log_path (DOS path, appended, created
// when missing, every line end stored as CR LF). Texts are copied; a report
// longer than the handler's buffer is cut short.
void set_stop_report(const char* screen_before, const char* head, const char* middle, const char* tail,
                     const char* screen_after, const char* log_path);

// The descriptor the handler writes the screen's texts to (standard output
// unless a silent run sends them to standard error).
void set_stop_screen(int descriptor);

// The line a stop appends to the run history at path (DOS path, created
// when missing, synced; nullptr or an empty head for none): head, the time
// of the signal in ISO 8601 with its offset, middle, 128 + the signal and
// tail (which ends with the line end). With on_stdout the line goes to
// standard output too. Texts are copied (cut short past the handler's
// buffers).
void set_stop_history(const char* path, const char* head, const char* middle, const char* tail, bool on_stdout);

// The files a stop removes: the new data file of the run, and the part-written
// removal report, which a stop must not leave behind either.
enum class StopRemoval { new_file, report };

// The file of that kind to remove when a stop comes (DOS path, resolved now
// as a file being created would be), or nullptr to remove none.
void arm_stop_removal(const char* path, StopRemoval which = StopRemoval::new_file);

// Holds the stop signals until release_stop_signals.
void hold_stop_signals();
// The number of a stop signal that came while they were held (taken off as
// pending), or 0.
int take_held_stop_signal();
void release_stop_signals();

// From now on a stop signal is kept (and passed on to the child named by
// forward_stop_signals), not acted on by the handler.
void keep_stop_signals();
// The child that a stop signal is passed on to, 0 for none. While a child
// is named, a stop signal is kept even before keep_stop_signals.
void forward_stop_signals(pid_t child);
// The first stop signal kept, or 0.
int kept_stop_signal();

}  // namespace platform
