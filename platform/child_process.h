// A copy of this program run as a child and waited for, with a pipe on
// which the child hands back a short result (the run of one area of a
// multi-area pack).
#pragma once

#include <string>

namespace platform {

// Runs this program's own executable with argv (argv[0] is the program
// name; nullptr ends the list) and this program's environment plus the
// variable result_variable, set to the number of a descriptor open for
// writing in the child. Waits for the child and returns its exit code,
// 128 + n when signal n ended it, or -1 when it could not be started. What
// the child wrote on the descriptor is put in result. Standard output is
// flushed first. A stop signal that comes while the child runs is passed on
// to it and kept (platform/stop_signals.h).
int run_self_and_wait(const char* const argv[], const char* result_variable, std::string* result);

// The same for the program at the host path program (the rebuild tool's
// check at the end of a job).
int run_program_and_wait(const char* program, const char* const argv[], const char* result_variable,
                         std::string* result);

// Writes text on the descriptor named by the variable (in the child); does
// nothing when the variable is not set. The first call takes the
// descriptor and unsets the variable; the descriptor stays open for more
// until this program ends or becomes another (exec closes it), so that a
// program the child runs next holds neither. Returns false when the write
// failed; a parent that has gone makes the write fail, it never ends the
// child through SIGPIPE.
bool write_result(const char* result_variable, const char* text);

}  // namespace platform
