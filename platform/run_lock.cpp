// The run's claims: flock on descriptors of their own.

#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos_error.h"
#include "platform/host_path.h"

namespace platform {

namespace {

// The lock lasts while fd is open; device and inode identify the file whatever name it has after a
// rename.
struct Claim {
  int fd;
  dev_t device;
  ino_t inode;
};

std::vector<Claim>& claims() {
  static std::vector<Claim>* held = new std::vector<Claim>;  // lives to the end of the program
  return *held;
}

bool held(dev_t device, ino_t inode) {
  for (const Claim& claim : claims())
    if (claim.device == device && claim.inode == inode) return true;
  return false;
}

}  // namespace

uint16_t claim_file(const char* path) {
  std::string host;
  uint16_t code;
  if (!resolve_path(path, false, &host, &code)) return code;
  int fd;
  do {
    fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return dos_error_for_errno(errno, HostCall::open);
  struct stat info;
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return dos_access_denied;
  }
  // This check must come before flock: a second open of the same file has its own lock owner, so
  // this run's earlier claim would refuse it and look like another process's.
  if (held(info.st_dev, info.st_ino)) {
    ::close(fd);
    return 0;
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // The close may overwrite errno, which still has to tell a held lock from other failures.
    const int saved = errno;
    ::close(fd);
    return saved == EWOULDBLOCK ? dos_sharing_violation : dos_error_for_errno(saved, HostCall::open);
  }
  claims().push_back(Claim{fd, info.st_dev, info.st_ino});
  return 0;
}

namespace {

// Whether the variable names a descriptor open on the directory: the claim
// of the job that started this run. The descriptor is then kept from the
// programs this run starts (the rebuild tool).
bool inherited_board_claim(const struct stat& directory) {
  const char* number = std::getenv(board_claim_variable);
  if (number == nullptr || number[0] == '\0') return false;
  const int fd = std::atoi(number);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_dev != directory.st_dev || info.st_ino != directory.st_ino)
    return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

uint16_t claim_board(const char* directory, BoardClaim kind) {
  std::string host;
  uint16_t code;
  if (!resolve_path(directory, false, &host, &code)) return code;
  int fd;
  do {
    fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | (kind == BoardClaim::job ? 0 : O_CLOEXEC));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return dos_error_for_errno(errno, HostCall::open);
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return dos_access_denied;
  }
  if (kind == BoardClaim::pack && inherited_board_claim(info)) {
    ::close(fd);
    return 0;
  }
  int result;
  do {
    result = ::flock(fd, (kind == BoardClaim::job ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int saved = errno;
    ::close(fd);
    return saved == EWOULDBLOCK ? dos_sharing_violation : dos_error_for_errno(saved, HostCall::open);
  }
  // Held to the end of the program; a job's descriptor is inherited by the
  // runs of its steps, which find it through the variable.
  if (kind == BoardClaim::job) ::setenv(board_claim_variable, std::to_string(fd).c_str(), 1);
  return 0;
}

bool is_claimed(Handle handle) {
  struct stat info;
  return handle >= 0 && ::fstat(handle, &info) == 0 && held(info.st_dev, info.st_ino);
}

// After a fork both processes share each lock, so a child that calls this drops only its copies
// and the parent's claims stand.
void release_claims() {
  for (const Claim& claim : claims()) ::close(claim.fd);
  claims().clear();
}

}  // namespace platform
