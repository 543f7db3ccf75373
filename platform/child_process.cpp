// run_self_and_wait and write_result on the host: fork, execv of
// /proc/self/exe, waitpid.

#include "platform/child_process.h"

#include "platform/buffered_file_system.h"
#include "platform/console.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

int run_self_and_wait(const char* const argv[], const char* result_variable, std::string* result) {
  result->clear();
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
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
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (child == 0) {
    // A copy without close-on-exec reaches the program; the child closes
    // it once it has written (write_result), before it runs another.
    const int kept = ::dup(ends[1]);
    char number[16];
    std::snprintf(number, sizeof number, "%d", kept);
    ::setenv(result_variable, number, 1);
    ::execv(self, const_cast<char* const*>(argv));
    ::_exit(127);
  }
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
    if (errno != EINTR) return -1;
  // The child may have written files that this program has read.
  forget_cached_file_reads();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool write_result(const char* result_variable, const char* text) {
  const char* number = std::getenv(result_variable);
  if (number == nullptr || number[0] == '\0') return true;
  const int descriptor = std::atoi(number);
  const size_t length = std::strlen(text);
  const bool written = ::write(descriptor, text, length) == static_cast<ssize_t>(length);
  ::close(descriptor);
  ::unsetenv(result_variable);
  return written;
}

}  // namespace platform
