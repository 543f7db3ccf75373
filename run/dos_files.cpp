// COPY_FILE, DOS_ERROR, FILE_MISSING and REMOVE_EVERY_SPELLING, all through
// platform::fs().

#include "run/dos_files.h"

#include <memory>
#include <new>

#include "platform/file_system.h"

namespace {

// Read-only, deny none: the copy and the test may look at a file that
// another program holds open.
constexpr uint16_t mode_read_shared = platform::access_read_only | platform::share_deny_none;
// Write-only, deny all, not inherited, critical errors returned as failures.
constexpr uint16_t mode_copy_destination = platform::access_write_only | platform::share_deny_all |
                                           platform::open_no_inherit | platform::open_fail_on_critical;
constexpr uint16_t action_create_or_replace =
    platform::action_create_if_absent | platform::action_replace_if_exists;

}  // namespace

uint16_t DOS_ERROR() { return platform::fs().last_error(); }

uint16_t COPY_FILE(const char* source, const char* destination) {
  platform::FileSystem& fs = platform::fs();
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[copy_buffer_size]);
  if (!buffer) return platform::dos_not_enough_memory;

  platform::Handle in = fs.open(source, mode_read_shared);
  if (in < 0) return DOS_ERROR();
  platform::Handle out = fs.extended_open(destination, mode_copy_destination, 0, action_create_or_replace);
  if (out < 0) {
    uint16_t code = DOS_ERROR();
    fs.close(in);
    return code;
  }

  uint16_t result = 0;
  for (;;) {
    int32_t got = fs.read(in, buffer.get(), copy_buffer_size);
    if (got < 0) {
      result = DOS_ERROR();
      break;
    }
    if (got == 0) break;
    int32_t put = fs.write(out, buffer.get(), static_cast<uint32_t>(got));
    if (put < 0) {
      result = DOS_ERROR();
      break;
    }
    if (put < got) {
      result = platform::dos_disk_full;
      break;
    }
  }

  if (result == 0) {
    uint16_t date = 0, time = 0;
    if (fs.get_file_time(in, &date, &time) == 0) fs.set_file_time(out, date, time);
    // The copy stands in for a rename of the swap: it must be on the disk
    // before the run goes on.
    if (fs.sync(out) != 0) result = DOS_ERROR();
  }
  // A destination whose close fails may not hold what was written: the
  // copy does not count as made.
  if (fs.close(out) != 0 && result == 0) {
    result = DOS_ERROR();
    if (result == 0) result = platform::dos_write_fault;
  }
  fs.close(in);
  return result;
}

uint16_t FILE_MISSING(const char* path) {
  platform::FileSystem& fs = platform::fs();
  platform::Handle handle = fs.open(path, mode_read_shared);
  if (handle >= 0) {
    fs.close(handle);
    return 0;
  }
  return DOS_ERROR() == platform::dos_access_denied ? 0 : 1;
}

void REMOVE_EVERY_SPELLING(const char* path) {
  // Each remove takes one entry (exact case first); a name can be spelled
  // in only so many cases that a board would hold.
  for (int tries = 0; tries < 16; ++tries)
    if (platform::fs().remove(path) != 0) return;
}
