// The file system in use: the host's behind its buffering, or one that a
// test installed.

#include "platform/file_system.h"

#include "platform/buffered_file_system.h"

namespace platform {

namespace {
FileSystem* installed = nullptr;
}

Handle FileSystem::reopen(Handle handle, const char* path, uint16_t mode) {
  if (close(handle) != 0) return reopen_close_failed;
  const Handle reopened = open(path, mode);
  return reopened < 0 ? reopen_open_failed : reopened;
}

FileSystem& fs() { return installed ? *installed : buffered_host_fs(); }

void set_fs(FileSystem* replacement) {
  // Handles opened through the buffering go on straight to the host, with
  // every byte written and at their file pointers.
  if (replacement && replacement != &buffered_host_fs()) release_buffered_files();
  installed = replacement;
}

}  // namespace platform
