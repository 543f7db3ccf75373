// run_self_and_wait and write_result on the host: fork, execv of
// /proc/self/exe, waitpid; the stop signals passed on to the child while
// it runs (platform/stop_signals.h).

#include "platform/child_process.h"

#include "platform/buffered_file_system.h"
#include "platform/console.h"
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The descriptor of write_result once taken from its variable, or -1.
int result_descriptor = -1;

}  // namespace

int run_self_and_wait(const char* const argv[], const char* result_variable, std::string* result) {
  result->clear();
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
  return run_program_and_wait(self, argv, result_variable, result);
}

int run_program_and_wait(const char* program, const char* const argv[], const char* result_variable,
                         std::string* result) {
  result->clear();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  // What this program wrote comes before the child's, on the screen and in
  // the files the child reads; the child's copy of the held bytes goes with
  // its exec unwritten.
  console_flush();
  std::fflush(nullptr);
  if (flush_buffered_files() != 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  // No signal between the fork and the naming of the child: one that comes
  // meanwhile is passed on once the child is named.
  sigset_t every, previous;
  sigfillset(&every);
  sigprocmask(SIG_BLOCK, &every, &previous);
  const pid_t child = ::fork();
  if (child < 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    // A copy without close-on-exec reaches the program; the child closes
    // it once it has written (write_result), before it runs another.
    const int kept = ::dup(ends[1]);
    char number[16];
    std::snprintf(number, sizeof number, "%d", kept);
    ::setenv(result_variable, number, 1);
    ::execv(program, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  forward_stop_signals(child);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  ::close(ends[1]);
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got > 0) {
      result->append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) {
      forward_stop_signals(0);
      return -1;
    }
  forward_stop_signals(0);
  // The child may have written files that this program has read.
  forget_cached_file_reads();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool write_result(const char* result_variable, const char* text) {
  if (result_descriptor < 0) {
    const char* number = std::getenv(result_variable);
    if (number == nullptr || number[0] == '\0') return true;
    result_descriptor = std::atoi(number);
    ::unsetenv(result_variable);
    // The program that this one becomes (the rebuild tool) does not hold it.
    ::fcntl(result_descriptor, F_SETFD, FD_CLOEXEC);
  }
  // A parent that has gone leaves no reader: the write fails (EPIPE), it
  // does not raise SIGPIPE, which would end this run between its swap and
  // its rebuild.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_signal, &previous);
  const size_t length = std::strlen(text);
  ssize_t written;
  do {
    written = ::write(result_descriptor, text, length);
  } while (written < 0 && errno == EINTR);
  if (written < 0 && errno == EPIPE) {
    const struct timespec no_wait {};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return written == static_cast<ssize_t>(length);
}

}  // namespace platform
