// The host file system's table of open handles, and the emulation of DOS
// sharing modes with POSIX record locks.
//
// Every handle (a host file descriptor) is entered with the identity of its
// file (device and inode), its access and the lock it asks for:
//   exclusive  a writable handle opened in compatibility, deny-all,
//              deny-write or deny-read mode
//   shared     a read-only handle opened in one of those modes
//   none       a deny-none handle
// The process holds on each file the strongest lock that any of its handles
// of that file asks for (a whole-file fcntl lock). fcntl locks belong to the
// process, so the handles of one process never conflict with each other, and
// another process's lock refuses the open.
//
// Invariant: after every add and close, the process's lock on a file is the
// strongest that the file's remaining handles ask for. Closing any descriptor
// of a file drops all of the process's locks on it, so close (and an add whose
// lock was refused) puts the lock back through a remaining handle. Between
// the close and the renewed lock another process could take the file; the
// window is one system call wide.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>

namespace platform {

enum class ShareLock : uint8_t { none, shared, exclusive };

struct OpenFile {
  dev_t device;
  ino_t inode;
  uint16_t access;          // access_read_only, access_write_only, access_read_write
  ShareLock lock;
  bool fail_on_critical;    // opened with open_fail_on_critical
  bool positioned = false;  // a regular file: the table keeps its file pointer
  int64_t position = 0;     // the file pointer of a positioned handle
};

// The lock that an open of this access and sharing mode asks for.
ShareLock share_lock_for(uint16_t access, uint16_t sharing);

class OpenFileTable {
 public:
  // Enters descriptor fd and takes the file's lock. Returns 0, or the errno
  // of the refused lock; then fd is closed and not entered.
  int add(int fd, const OpenFile& file);
  // The entry of fd, or nullptr when fd is not one of ours.
  const OpenFile* find(int fd) const;
  OpenFile* find(int fd);
  // Closes fd, forgets it, and renews the lock of the file's other handles.
  // Returns 0, or the errno of the close (fd is gone either way).
  int close(int fd);

 private:
  // Takes on file (device, inode) the strongest lock its handles ask for.
  // Returns 0 or the errno of fcntl.
  int renew_lock(dev_t device, ino_t inode);

  std::map<int, OpenFile> files_;
};

}  // namespace platform
