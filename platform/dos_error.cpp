// errno to DOS extended error code.

#include "platform/dos_error.h"

#include <cerrno>

#include "platform/file_system.h"

namespace platform {

uint16_t dos_error_for_errno(int host_errno, HostCall call) {
  switch (host_errno) {
    case ENOENT:
      return dos_file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return dos_path_not_found;
    case EMFILE:
    case ENFILE:
      return dos_too_many_open_files;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case ETXTBSY:
    case EBUSY:
      return dos_access_denied;
    case EBADF:
      return dos_invalid_handle;
    case ENOMEM:
      return dos_not_enough_memory;
    case EXDEV:
      return dos_not_same_device;
    case EROFS:
      return dos_write_protected;
    case ENOMEDIUM:
    case ENXIO:
      return dos_drive_not_ready;
    case EAGAIN:
      return dos_sharing_violation;
    case ENOLCK:
      return dos_sharing_buffer_exceeded;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return dos_disk_full;
    // On a seek this means a bad origin or a negative resulting offset, hence seek error 25; on
    // the other kinds the same errno gives 31.
    case EINVAL:
      return call == HostCall::seek ? dos_seek_error : dos_general_failure;
    // The same errno gives 30 on a read, 29 on a write and 31 on the other kinds, so the caller
    // must pass the kind that really failed.
    case EIO:
      if (call == HostCall::read) return dos_read_fault;
      if (call == HostCall::write) return dos_write_fault;
      return dos_general_failure;
    default:
      return dos_general_failure;
  }
}

// Tests the errno and not the DOS code: EIO can become 31, which unlisted errors get too, so the
// code alone could not tell the two apart.
bool is_device_failure(int host_errno) {
  return host_errno == EIO || host_errno == EROFS || host_errno == ENOMEDIUM ||
         host_errno == ENXIO;
}

}  // namespace platform
