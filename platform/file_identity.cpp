// File identities from the host's stat.

#include "platform/file_identity.h"

#include <sys/stat.h>

#include <string>

#include "platform/host_path.h"

namespace platform {

// Writes *id after both the path and the stat have succeeded, so a failure leaves it untouched.
// stat follows links, so a link gives its target's identity.
bool file_identity(const char* path, FileIdentity* id) {
  std::string host;
  uint16_t error;
  if (path == nullptr || !resolve_path(path, false, &host, &error)) return false;
  struct stat info;
  if (::stat(host.c_str(), &info) != 0) return false;
  id->device = static_cast<uint64_t>(info.st_dev);
  id->inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

}  // namespace platform
