// Which file a DOS path names on the host: its device and inode, so that two
// names of one file (another case, another directory spelling, a link) are
// known for one file whatever their text.
#pragma once

#include <cstdint>

namespace platform {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at the DOS path (resolved as an open resolves
// it, host_path.h). False when there is no such file or it cannot be
// looked at; *id is then left as it was.
bool file_identity(const char* path, FileIdentity* id);

}  // namespace platform
