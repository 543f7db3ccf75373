// FOR TESTS ONLY: makes host system calls of the host file system fail as
// a device would, so that the critical-error road and the error mapping can
// be shown on real files; routes its syncs through a test, which can so see
// what the host committed; puts the buffering over another file system.
// Nothing in the product calls this.
#pragma once

namespace platform {

// The next `calls` host calls of the host file system (open, read, write,
// seek, file time, truncate, rename, unlink; not close or locking) fail with
// host_errno before they reach the host. calls 0 cancels.
void inject_host_failure(int host_errno, unsigned calls);

// Host calls still to fail.
unsigned pending_host_failures();

// The system call with which the host file system commits a descriptor to
// the disk (a file's in sync, a directory's in sync_directory): fsync
// unless a test routes it through call, which returns as fsync does (0, or
// -1 with errno). nullptr puts fsync back.
using HostSyncCall = int (*)(int fd);
void route_host_syncs(HostSyncCall call);

class FileSystem;
// Makes the default file system (fs() when no test installed another) a
// buffering over inner in place of the host's; before the first call of
// fs(). False when the buffering is in use already.
bool buffer_over(FileSystem& inner);

}  // namespace platform
