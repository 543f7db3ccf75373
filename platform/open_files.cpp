// Open handles and the sharing locks.

#include "platform/open_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"

namespace platform {

ShareLock share_lock_for(uint16_t access, uint16_t sharing) {
  if (sharing == share_deny_none) return ShareLock::none;
  return access == access_read_only ? ShareLock::shared : ShareLock::exclusive;
}

int OpenFileTable::add(int fd, const OpenFile& file) {
  files_[fd] = file;
  if (file.lock == ShareLock::none) return 0;
  const int refused = renew_lock(file.device, file.inode);
  if (refused == 0) return 0;
  close(fd);
  return refused;
}

const OpenFile* OpenFileTable::find(int fd) const {
  auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

OpenFile* OpenFileTable::find(int fd) {
  auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

int OpenFileTable::close(int fd) {
  auto it = files_.find(fd);
  if (it == files_.end()) return EBADF;
  const OpenFile file = it->second;
  files_.erase(it);
  const int result = ::close(fd) == 0 ? 0 : errno;
  // The close dropped the process's locks on the file; put back what the
  // remaining handles ask for. A refusal here cannot be reported to anyone.
  renew_lock(file.device, file.inode);
  return result;
}

int OpenFileTable::renew_lock(dev_t device, ino_t inode) {
  ShareLock strongest = ShareLock::none;
  int lock_fd = -1;
  for (const auto& [fd, file] : files_) {
    if (file.device != device || file.inode != inode) continue;
    if (file.lock > strongest) {
      strongest = file.lock;
      lock_fd = fd;  // a handle that asks for a lock can carry it
    }
  }
  if (strongest == ShareLock::none) return 0;
  struct flock request {};
  request.l_type = strongest == ShareLock::exclusive ? F_WRLCK : F_RDLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // the whole file, however long it grows
  for (;;) {
    if (fcntl(lock_fd, F_SETLK, &request) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace platform
