// The file system in use: the host's, or one that a test installed.

#include "platform/file_system.h"

namespace platform {

namespace {
FileSystem* installed = nullptr;
}

FileSystem& fs() { return installed ? *installed : host_fs(); }

void set_fs(FileSystem* replacement) { installed = replacement; }

}  // namespace platform
