// Host failures in DOS terms: the extended error code that a failing host
// call reports through last_error, and which failures are device-level (the
// ones DOS hands to the critical-error handler, interrupt 24h).
#pragma once

#include <cstdint>

namespace platform {

// The kind of host call that failed; a few errors read differently by kind
// (an I/O error is a read fault on a read, a write fault on a write).
enum class HostCall { open, read, write, seek, other };

// The DOS extended error code for a host errno value.
uint16_t dos_error_for_errno(int host_errno, HostCall call);

// True for failures of the device rather than of the request: I/O error,
// read-only file system, no medium, no such device.
bool is_device_failure(int host_errno);

// Sets the host file system's last_error (for host services outside the
// file calls, such as program execution).
void set_host_last_error(uint16_t code);

}  // namespace platform
