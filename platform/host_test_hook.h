// FOR TESTS ONLY: makes host system calls of the host file system fail as
// a device would, so that the critical-error road and the error mapping can
// be shown on real files. Nothing in the product calls this.
#pragma once

namespace platform {

// The next `calls` host calls of the host file system (open, read, write,
// seek, file time, truncate, rename, unlink; not close or locking) fail with
// host_errno before they reach the host. calls 0 cancels.
void inject_host_failure(int host_errno, unsigned calls);

// Host calls still to fail.
unsigned pending_host_failures();

}  // namespace platform
