// The file system in use: the host's behind its buffering, or one that a
// test installed.

#include "platform/file_system.h"

#include "platform/buffered_file_system.h"

namespace platform {

namespace {
FileSystem* installed = nullptr;
}

FileSystem& fs() { return installed ? *installed : buffered_host_fs(); }

void set_fs(FileSystem* replacement) {
  // Handles opened through the buffering go on straight to the host, with
  // every byte written and at their file pointers.
  if (replacement && replacement != &buffered_host_fs()) release_buffered_files();
  installed = replacement;
}

}  // namespace platform
