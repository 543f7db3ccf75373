// FOR TESTS ONLY: ZUVEDEZ with a file system underneath that stops it on
// cue, so that the end-to-end tests can cut a run off at any point where it
// changes a file.
//
//   ZUVEDEZ_KILL_AT=k   the process kills itself with SIGKILL just before
//                       its k-th change of a file (create, extended open,
//                       write, rename, remove, sync of a file or a directory)
//   ZUVEDEZ_STOP_AT=k   the process stops itself (SIGSTOP) just before its
//                       k-th change, for a test to act while it waits
//   ZUVEDEZ_FAIL_SYNC=n the n-th sync (of a file or a directory) fails with
//                       a write fault
//   ZUVEDEZ_FAIL_RENAME=n  every rename from the n-th on fails (access denied)
//   ZUVEDEZ_FAIL_READ=n every read from the n-th on fails (read fault)
//   ZUVEDEZ_DISK_FULL_AT=n the disk is full from the n-th write that grows a
//                       file on: such a write stores what fits inside the
//                       file and returns the short count, as DOS does
//   ZUVEDEZ_READ_ONLY=1 the board is the account's to read, not to write:
//                       every open for writing, create, write, rename and
//                       remove fails with access denied
//   ZUVEDEZ_FREE_SPACE=n the file systems have n bytes free, whatever the
//                       host has
//   ZUVEDEZ_HOST_SYNC_EIO=n the n-th fsync of the host layer (of a file or a
//                       directory) fails once with an I/O error, under the
//                       host layer and its critical-error road
//   ZUVEDEZ_POWER_CUT_AT=k the run goes on the host layer's buffering over a
//                       file system that keeps what a power cut leaves
//                       (power_cut_file_system.h); right after its k-th
//                       change of a file the disk is put in that state and
//                       the process kills itself with SIGKILL. The other
//                       variables but ZUVEDEZ_HOST_SYNC_EIO do nothing then.
//
// The first fault delivered writes "fault delivered" to standard error, so
// that a test can tell a run that met its fault from one that ended first
// (a failed host fsync adds ": sync of " and the host path it synced).
//
// Everything else is the program as built: the same main routine, compiled
// under another name.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "platform/host_test_hook.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/power_cut_file_system.h"

#undef main
int zuvedez_main(int argc, char* argv[]);

namespace {

// Counts the calls that change a file and kills or stops the process before
// the one it was told.
class KillingFileSystem final : public platform::FileSystem {
 public:
  KillingFileSystem(test_support::FaultFileSystem& inner, unsigned long kill_at, unsigned long stop_at,
                    unsigned long full_at)
      : inner_(inner), faults_(inner), kill_at_(kill_at), stop_at_(stop_at), full_at_(full_at) {}

  platform::Handle open(const char* path, uint16_t mode) override { return noted(inner_.open(path, mode)); }
  platform::Handle create(const char* path, uint16_t attributes) override {
    change();
    return inner_.create(path, attributes);
  }
  platform::Handle extended_open(const char* path, uint16_t mode, uint16_t attributes, uint16_t action) override {
    change();
    return inner_.extended_open(path, mode, attributes, action);
  }
  int32_t read(platform::Handle handle, void* buffer, uint32_t count) override {
    return noted(inner_.read(handle, buffer, count));
  }
  int32_t write(platform::Handle handle, const void* buffer, uint32_t count) override {
    change();
    if (full_at_ != 0) {
      // Where the write starts and where the file ends, the position put back.
      const int64_t at = inner_.seek(handle, 0, platform::seek_from_current);
      const int64_t end = inner_.seek(handle, 0, platform::seek_from_end);
      inner_.seek(handle, at, platform::seek_from_start);
      if (at >= 0 && end >= 0 && at + count > end && ++growths_ >= full_at_) {
        deliver();
        const uint32_t fits = at < end ? static_cast<uint32_t>(end - at) : 0;
        return fits == 0 ? 0 : inner_.write(handle, buffer, fits);
      }
    }
    return noted(inner_.write(handle, buffer, count));
  }
  int64_t seek(platform::Handle handle, int64_t offset, int origin) override {
    return inner_.seek(handle, offset, origin);
  }
  int close(platform::Handle handle) override { return inner_.close(handle); }
  int get_file_time(platform::Handle handle, uint16_t* date, uint16_t* time) override {
    return inner_.get_file_time(handle, date, time);
  }
  int set_file_time(platform::Handle handle, uint16_t date, uint16_t time) override {
    return inner_.set_file_time(handle, date, time);
  }
  int rename(const char* old_path, const char* new_path) override {
    change();
    return noted(inner_.rename(old_path, new_path));
  }
  int remove(const char* path) override {
    change();
    return inner_.remove(path);
  }
  int sync(platform::Handle handle) override {
    change();
    return noted(inner_.sync(handle));
  }
  int sync_directory(const char* path) override {
    change();
    return noted(inner_.sync_directory(path));
  }
  uint16_t last_error() override { return inner_.last_error(); }
  int file_identity(const char* path, platform::FileIdentity* identity) override {
    return inner_.file_identity(path, identity);
  }
  int free_space(const char* path, uint64_t* bytes) override { return inner_.free_space(path, bytes); }

 private:
  void change() {
    ++changes_;
    if (changes_ == kill_at_) ::kill(::getpid(), SIGKILL);
    if (changes_ == stop_at_) ::kill(::getpid(), SIGSTOP);
  }

  void deliver() {
    if (delivered_) return;
    delivered_ = true;
    std::fputs("fault delivered\n", stderr);
  }
  template <typename Result>
  Result noted(Result result) {
    if (faults_.faults() != 0) deliver();
    return result;
  }

  platform::FileSystem& inner_;
  test_support::FaultFileSystem& faults_;
  unsigned long kill_at_;
  unsigned long stop_at_;
  unsigned long full_at_;
  unsigned long changes_ = 0;
  unsigned long growths_ = 0;
  bool delivered_ = false;
};

unsigned long number_of(const char* name) {
  const char* text = std::getenv(name);
  return text ? std::strtoul(text, nullptr, 10) : 0;
}

unsigned long host_syncs = 0;
unsigned long host_sync_failing = 0;

// The host layer's fsync: the chosen one fails with EIO, the others reach
// the host (and the power-cut file system, when there is one).
int CRASHABLE_SYNC(int fd) {
  if (++host_syncs == host_sync_failing) {
    char path[PATH_MAX] = "?";
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (length > 0) path[length] = '\0';
    std::fprintf(stderr, "fault delivered: sync of %s\n", path);
    errno = EIO;
    return -1;
  }
  return test_support::PowerCutFileSystem::SYNC_AND_NOTE(fd);
}

void KILL_SELF() { ::kill(::getpid(), SIGKILL); }

}  // namespace

int main(int argc, char* argv[]) {
  host_sync_failing = number_of("ZUVEDEZ_HOST_SYNC_EIO");
  if (const unsigned long k = number_of("ZUVEDEZ_POWER_CUT_AT")) {
    static test_support::PowerCutFileSystem power;
    power.cut_after(k, KILL_SELF);
    if (host_sync_failing != 0) platform::route_host_syncs(CRASHABLE_SYNC);
    platform::buffer_over(power);
    return zuvedez_main(argc, argv);
  }
  if (host_sync_failing != 0) platform::route_host_syncs(CRASHABLE_SYNC);
  static test_support::FaultFileSystem faults(platform::host_fs());
  if (const unsigned long nth = number_of("ZUVEDEZ_FAIL_SYNC"))
    faults.fail_call(test_support::CallKind::sync, static_cast<uint32_t>(nth), platform::dos_write_fault);
  if (const unsigned long nth = number_of("ZUVEDEZ_FAIL_RENAME"))
    faults.fail_call(test_support::CallKind::rename, static_cast<uint32_t>(nth), platform::dos_access_denied, true);
  if (const unsigned long nth = number_of("ZUVEDEZ_FAIL_READ"))
    faults.fail_call(test_support::CallKind::read, static_cast<uint32_t>(nth), platform::dos_read_fault, true);
  if (number_of("ZUVEDEZ_READ_ONLY") != 0) faults.deny_writes();
  if (std::getenv("ZUVEDEZ_FREE_SPACE") != nullptr) faults.report_free_space(number_of("ZUVEDEZ_FREE_SPACE"));
  static KillingFileSystem killing(faults, number_of("ZUVEDEZ_KILL_AT"), number_of("ZUVEDEZ_STOP_AT"),
                                   number_of("ZUVEDEZ_DISK_FULL_AT"));
  platform::set_fs(&killing);
  return zuvedez_main(argc, argv);
}
