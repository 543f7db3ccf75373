// The host file system: the DOS file services on POSIX calls.
//
// Handles are host file descriptors, opened close-on-exec (running another
// program in place of this one releases every file, locks included) and
// always binary. Paths go through resolve_path. The table of open handles
// (open_files.h) carries the sharing locks.
//
// The file pointer of a handle of a regular file is kept in the table, and
// its transfers are positioned reads and writes at it: a seek costs no host
// call, except from the end (the size comes from the host) and to a place
// the host must judge itself (before the start, or past 2 GiB, where file
// systems differ): there the descriptor's own offset is set and moved, so
// that the result and the error are the host's. Handles of other files
// (devices, pipes) use the descriptor's offset throughout.
//
// Each host call that fails at the device level (dos_error.h) is handed to
// the critical-error handler unless the handle or the call asked to have
// critical errors reported; the call is repeated while the handler answers
// retry. A close is never repeated: the descriptor is gone after a failed
// close on this host. Nor is an fsync: it fails at once (see sync below).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/critical_error.h"
#include "platform/dos_error.h"
#include "platform/dos_time.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/host_test_hook.h"
#include "platform/open_files.h"

namespace platform {

namespace {

int injected_errno = 0;
unsigned injected_calls = 0;
HostSyncCall routed_sync = nullptr;

// The system call that commits a descriptor to the disk.
int commit(int fd) { return routed_sync ? routed_sync(fd) : ::fsync(fd); }

// True (with errno set) when a test asked this host call to fail.
bool injected_failure() {
  if (injected_calls == 0) return false;
  --injected_calls;
  errno = injected_errno;
  return true;
}

// The host calls that a test can make fail.
int host_open(const char* path, int flags, mode_t permissions) {
  if (injected_failure()) return -1;
  return ::open(path, flags | O_CLOEXEC, permissions);
}
ssize_t host_read(int fd, void* buffer, size_t count) {
  if (injected_failure()) return -1;
  return ::read(fd, buffer, count);
}
ssize_t host_write(int fd, const void* buffer, size_t count) {
  if (injected_failure()) return -1;
  return ::write(fd, buffer, count);
}
ssize_t host_pread(int fd, void* buffer, size_t count, int64_t at) {
  if (injected_failure()) return -1;
  return ::pread(fd, buffer, count, static_cast<off_t>(at));
}
ssize_t host_pwrite(int fd, const void* buffer, size_t count, int64_t at) {
  if (injected_failure()) return -1;
  return ::pwrite(fd, buffer, count, static_cast<off_t>(at));
}
off_t host_seek(int fd, off_t offset, int whence) {
  if (injected_failure()) return -1;
  return ::lseek(fd, offset, whence);
}
int host_truncate(int fd, const char* path) {
  if (injected_failure()) return -1;
  if (::ftruncate(fd, 0) == 0) return 0;
  // A read-only handle cannot empty its file; the path can.
  return errno == EINVAL || errno == EBADF ? ::truncate(path, 0) : -1;
}
int host_stat(int fd, struct stat* info) {
  if (injected_failure()) return -1;
  return ::fstat(fd, info);
}
int host_set_mtime(int fd, std::time_t when) {
  if (injected_failure()) return -1;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  return ::futimens(fd, times);
}
int host_rename(const char* from, const char* to) {
  if (injected_failure()) return -1;
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without no-replace renames: the caller has checked that
  // the target is absent.
  return ::rename(from, to);
}
int host_unlink(const char* path) {
  if (injected_failure()) return -1;
  return ::unlink(path);
}
int host_fsync(int fd) {
  if (injected_failure()) return -1;
  return commit(fd);
}
// Syncs the directory of host path: the part before its last separator, or
// the current directory.
int host_sync_directory(const std::string& path) {
  if (injected_failure()) return -1;
  const std::string::size_type slash = path.find_last_of('/');
  const std::string directory =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = commit(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  // Some file systems cannot sync a directory; their entries are as safe
  // as they will get.
  if (result != 0 && (errno == EINVAL || errno == EROFS)) return 0;
  return result;
}

int open_flags(uint16_t access) {
  switch (access) {
    case access_write_only:
      return O_WRONLY;
    case access_read_write:
      return O_RDWR;
    default:
      return O_RDONLY;
  }
}

bool valid_mode(uint16_t mode) {
  return (mode & 0x07) <= access_read_write && (mode & 0x70) <= share_deny_none;
}

class HostFileSystem final : public FileSystem {
 public:
  Handle open(const char* path, uint16_t mode) override;
  Handle create(const char* path, uint16_t attributes) override;
  Handle extended_open(const char* path, uint16_t mode, uint16_t attributes,
                       uint16_t action) override;
  int32_t read(Handle handle, void* buffer, uint32_t count) override;
  int32_t write(Handle handle, const void* buffer, uint32_t count) override;
  int64_t seek(Handle handle, int64_t offset, int origin) override;
  int close(Handle handle) override;
  int get_file_time(Handle handle, uint16_t* date, uint16_t* time) override;
  int set_file_time(Handle handle, uint16_t date, uint16_t time) override;
  int rename(const char* old_path, const char* new_path) override;
  int remove(const char* path) override;
  int sync(Handle handle) override;
  int sync_directory(const char* path) override;
  void start_writeback(Handle handle) override;
  uint16_t last_error() override { return last_error_; }
  int file_identity(const char* path, FileIdentity* identity) override;
  int free_space(const char* path, uint64_t* bytes) override;

  void set_last_error(uint16_t code) { last_error_ = code; }

 private:
  int fail(uint16_t code) {
    last_error_ = code;
    return -1;
  }

  // Runs a host call until it succeeds or fails for good, asking the
  // critical-error handler about device-level failures. Returns the call's
  // result; on failure -1 with last_error and failed_errno_ set.
  template <typename Call>
  int64_t run(bool fail_on_critical, HostCall kind, Call call);

  // Opens host path with the given flags and takes the lock of the access
  // and sharing mode; empties the file afterwards when truncate is set (after
  // the lock, so that a file held by another process is left alone).
  Handle open_host(const std::string& host, int flags, uint16_t mode, mode_t permissions,
                   bool truncate);

  OpenFile* entry(Handle handle) {
    OpenFile* file = handle >= 0 ? table_.find(handle) : nullptr;
    if (!file) last_error_ = dos_invalid_handle;
    return file;
  }

  OpenFileTable table_;
  uint16_t last_error_ = 0;
  int failed_errno_ = 0;
};

template <typename Call>
int64_t HostFileSystem::run(bool fail_on_critical, HostCall kind, Call call) {
  bool first_critical = true;
  for (;;) {
    const int64_t result = call();
    if (result >= 0) return result;
    failed_errno_ = errno;
    if (failed_errno_ == EINTR) continue;
    last_error_ = dos_error_for_errno(failed_errno_, kind);
    const CriticalHandler handler = critical_handler();
    if (fail_on_critical || !handler || !is_device_failure(failed_errno_)) return -1;
    if (first_critical) begin_critical_call();
    first_critical = false;
    if (handler(last_error_) != critical_retry) return -1;
  }
}

Handle HostFileSystem::open_host(const std::string& host, int flags, uint16_t mode,
                                 mode_t permissions, bool truncate) {
  const bool fail_on_critical = (mode & open_fail_on_critical) != 0;
  const uint16_t access = mode & 0x07;
  const int fd = static_cast<int>(run(fail_on_critical, HostCall::open, [&] {
    return host_open(host.c_str(), flags | open_flags(access) | ((mode & open_append) != 0 ? O_APPEND : 0),
                     permissions);
  }));
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail(dos_access_denied);  // DOS opens no directory
  }
  const OpenFile file{info.st_dev, info.st_ino, access,
                      share_lock_for(access, mode & 0x70), fail_on_critical,
                      S_ISREG(info.st_mode) != 0, 0};
  const int refused = table_.add(fd, file);
  if (refused != 0) {
    return fail(refused == EACCES || refused == EAGAIN
                    ? dos_sharing_violation
                    : dos_error_for_errno(refused, HostCall::open));
  }
  if (truncate && run(fail_on_critical, HostCall::other, [&] { return host_truncate(fd, host.c_str()); }) < 0) {
    const uint16_t code = last_error_;
    table_.close(fd);
    return fail(code);
  }
  return fd;
}

Handle HostFileSystem::open(const char* path, uint16_t mode) {
  if (!valid_mode(mode)) return fail(dos_invalid_access);
  std::string host;
  uint16_t code;
  if (!resolve_path(path, false, &host, &code)) return fail(code);
  return open_host(host, 0, mode, 0, false);
}

Handle HostFileSystem::create(const char* path, uint16_t attributes) {
  // An existing file under any case of the name is emptied; a new one keeps
  // the name as given.
  std::string host;
  uint16_t code;
  if (!resolve_path(path, false, &host, &code)) return fail(code);
  const mode_t permissions = (attributes & 0x01) ? 0444 : 0666;
  return open_host(host, O_CREAT, access_read_write | share_compatibility, permissions, true);
}

Handle HostFileSystem::extended_open(const char* path, uint16_t mode, uint16_t attributes,
                                     uint16_t action) {
  const uint16_t if_exists = action & 0x0F;
  const uint16_t if_absent = action >> 4;
  if (if_exists > action_replace_if_exists || if_absent > 1) return fail(dos_invalid_function);
  if (!valid_mode(mode)) return fail(dos_invalid_access);
  std::string host;
  uint16_t code;
  if (!resolve_path(path, false, &host, &code)) return fail(code);
  struct stat info;
  if (::stat(host.c_str(), &info) == 0) {
    if (if_exists == 0) return fail(dos_file_exists);
    return open_host(host, 0, mode, 0, if_exists == action_replace_if_exists);
  }
  if (errno != ENOENT) return fail(dos_error_for_errno(errno, HostCall::open));
  if (if_absent == 0) return fail(dos_file_not_found);
  const mode_t permissions = (attributes & 0x01) ? 0444 : 0666;
  return open_host(host, O_CREAT | O_EXCL, mode, permissions, false);
}

int32_t HostFileSystem::read(Handle handle, void* buffer, uint32_t count) {
  OpenFile* file = entry(handle);
  if (!file) return -1;
  if (file->access == access_write_only) return fail(dos_access_denied);
  const uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < wanted) {
    const int64_t got = run(file->fail_on_critical, HostCall::read, [&] {
      return file->positioned ? host_pread(handle, bytes + done, wanted - done, file->position + done)
                              : host_read(handle, bytes + done, wanted - done);
    });
    if (got < 0) {
      if (file->positioned) file->position += done;
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
  }
  if (file->positioned) file->position += done;
  return static_cast<int32_t>(done);
}

int32_t HostFileSystem::write(Handle handle, const void* buffer, uint32_t count) {
  OpenFile* file = entry(handle);
  if (!file) return -1;
  if (file->access == access_read_only) return fail(dos_access_denied);
  const uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < wanted) {
    const uint16_t before = last_error_;
    const int64_t put = run(file->fail_on_critical, HostCall::write, [&] {
      return file->positioned ? host_pwrite(handle, bytes + done, wanted - done, file->position + done)
                              : host_write(handle, bytes + done, wanted - done);
    });
    if (put < 0) {
      if (failed_errno_ == ENOSPC || failed_errno_ == EDQUOT || failed_errno_ == EFBIG) {
        last_error_ = before;  // a full disk is a short count, not an error
        break;
      }
      if (file->positioned) file->position += done;
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    if (put == 0) break;
    done += static_cast<uint32_t>(put);
  }
  if (file->positioned) file->position += done;
  return static_cast<int32_t>(done);
}

int64_t HostFileSystem::seek(Handle handle, int64_t offset, int origin) {
  OpenFile* file = entry(handle);
  if (!file) return -1;
  int whence;
  switch (origin) {
    case seek_from_start:
      whence = SEEK_SET;
      break;
    case seek_from_current:
      whence = SEEK_CUR;
      break;
    case seek_from_end:
      whence = SEEK_END;
      break;
    default:
      return fail(dos_invalid_function);
  }
  if (file->positioned) {
    int64_t base = 0;
    if (origin == seek_from_current) {
      base = file->position;
    } else if (origin == seek_from_end) {
      struct stat info;
      if (run(file->fail_on_critical, HostCall::seek, [&] { return host_stat(handle, &info); }) < 0)
        return -1;
      base = static_cast<int64_t>(info.st_size);
    }
    int64_t target;
    if (!__builtin_add_overflow(base, offset, &target) && target >= 0 && target <= INT32_MAX)
      return file->position = target;
    // The host judges the place: from the handle's pointer, as it would
    // have without positioned transfers.
    ::lseek(handle, static_cast<off_t>(file->position), SEEK_SET);
  }
  const int64_t result = run(file->fail_on_critical, HostCall::seek,
                             [&] { return static_cast<int64_t>(host_seek(handle, offset, whence)); });
  if (file->positioned && result >= 0) file->position = result;
  return result;
}

int HostFileSystem::close(Handle handle) {
  if (!entry(handle)) return -1;
  const int result = table_.close(handle);
  if (result != 0 && result != EINTR) return fail(dos_error_for_errno(result, HostCall::other));
  return 0;
}

int HostFileSystem::get_file_time(Handle handle, uint16_t* date, uint16_t* time) {
  const OpenFile* file = entry(handle);
  if (!file) return -1;
  struct stat info;
  if (run(file->fail_on_critical, HostCall::other, [&] { return host_stat(handle, &info); }) < 0)
    return -1;
  to_dos_time(info.st_mtim.tv_sec, date, time);
  return 0;
}

int HostFileSystem::set_file_time(Handle handle, uint16_t date, uint16_t time) {
  const OpenFile* file = entry(handle);
  if (!file) return -1;
  const std::time_t when = from_dos_time(date, time);
  if (when == static_cast<std::time_t>(-1)) return fail(dos_invalid_function);
  if (run(file->fail_on_critical, HostCall::other,
          [&] { return host_set_mtime(handle, when); }) < 0)
    return -1;
  return 0;
}

int HostFileSystem::rename(const char* old_path, const char* new_path) {
  std::string from;
  std::string to;
  uint16_t code;
  if (!resolve_path(old_path, false, &from, &code)) return fail(code);
  struct stat info;
  if (::lstat(from.c_str(), &info) != 0) return fail(dos_error_for_errno(errno, HostCall::other));
  // The target under any case of its name counts as existing: DOS never
  // replaces a file by renaming.
  if (!resolve_path(new_path, false, &to, &code)) return fail(code);
  if (::lstat(to.c_str(), &info) == 0) return fail(dos_access_denied);
  if (errno != ENOENT) return fail(dos_error_for_errno(errno, HostCall::other));
  if (run(false, HostCall::other, [&] { return host_rename(from.c_str(), to.c_str()); }) < 0)
    return -1;
  return 0;
}

int HostFileSystem::remove(const char* path) {
  std::string host;
  uint16_t code;
  if (!resolve_path(path, false, &host, &code)) return fail(code);
  if (run(false, HostCall::other, [&] { return host_unlink(host.c_str()); }) < 0) return -1;
  return 0;
}

// A sync is never retried: after a failed fsync the host may have dropped
// the bytes it could not write, so a second fsync that succeeds proves
// nothing. The failure goes to the caller at once, past the handler.
int HostFileSystem::sync(Handle handle) {
  if (!entry(handle)) return -1;
  if (run(true, HostCall::other, [&] { return host_fsync(handle); }) < 0) return -1;
  return 0;
}

// The writing begins; the sync still waits for every byte and for the
// file's size and blocks. A descriptor the host does not know, or a file
// system without it, just lets the hint go.
void HostFileSystem::start_writeback(Handle handle) {
  if (entry(handle)) ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int HostFileSystem::sync_directory(const char* path) {
  std::string host;
  uint16_t code;
  if (!resolve_path(path, true, &host, &code)) return fail(code);
  if (run(true, HostCall::other, [&] { return host_sync_directory(host); }) < 0) return -1;
  return 0;
}

int HostFileSystem::file_identity(const char* path, FileIdentity* identity) {
  std::string host;
  uint16_t code;
  if (!resolve_path(path, false, &host, &code)) return fail(code);
  struct stat info;
  if (run(false, HostCall::other, [&] { return ::stat(host.c_str(), &info); }) < 0) return -1;
  identity->device = static_cast<uint64_t>(info.st_dev);
  identity->inode = static_cast<uint64_t>(info.st_ino);
  identity->regular = S_ISREG(info.st_mode);
  return 0;
}

int HostFileSystem::free_space(const char* path, uint64_t* bytes) {
  std::string host;
  uint16_t code;
  if (!resolve_path(path, true, &host, &code)) return fail(code);
  const std::string::size_type slash = host.find_last_of('/');
  const std::string directory =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : host.substr(0, slash);
  struct statvfs info;
  if (run(false, HostCall::other, [&] { return ::statvfs(directory.c_str(), &info); }) < 0) return -1;
  *bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
  return 0;
}

HostFileSystem& host_instance() {
  static HostFileSystem* instance = new HostFileSystem;  // lives to the end of the program
  return *instance;
}

}  // namespace

FileSystem& host_fs() { return host_instance(); }

void set_host_last_error(uint16_t code) { host_instance().set_last_error(code); }

void inject_host_failure(int host_errno, unsigned calls) {
  injected_errno = host_errno;
  injected_calls = calls;
}

unsigned pending_host_failures() { return injected_calls; }

void route_host_syncs(HostSyncCall call) { routed_sync = call; }

}  // namespace platform
