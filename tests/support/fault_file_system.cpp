/*
 * Passes file calls on to an inner file system, failing or shortening chosen ones on the way.
 * Apart from free_space and last_error, the overridden calls take one path: count_and_check counts
 * the call and decides whether it fails; if not, forwarded hands back the inner result. Both set
 * injected_last_, which tells last_error whose code to report. Counts run from construction or
 * reset(), so a one-time plan whose call number has already passed does not fire.
 */
#include "tests/support/fault_file_system.h"

#include "platform/buffered_file_system.h"

namespace test_support {

FaultFileSystem::FaultFileSystem(platform::FileSystem& inner) : inner_(inner) {}

void FaultFileSystem::fail_call(CallKind kind, uint32_t nth, uint16_t error, bool persistent) {
  plans_.push_back(Plan{kind, nth, error, persistent});
}

void FaultFileSystem::short_read(uint32_t nth, uint32_t bytes) {
  short_read_nth_ = nth;
  short_read_bytes_ = bytes;
}

void FaultFileSystem::short_write(uint32_t nth, uint32_t bytes) {
  short_write_nth_ = nth;
  short_write_bytes_ = bytes;
}

void FaultFileSystem::disk_full_after(uint64_t budget) {
  budget_set_ = true;
  budget_ = budget;
}

// Calls are numbered from 1, so an nth of 0 switches short transfers off. A figure set by
// report_free_space stays in force.
void FaultFileSystem::reset() {
  for (uint32_t& count : counts_) count = 0;
  plans_.clear();
  short_read_nth_ = 0;
  short_write_nth_ = 0;
  budget_set_ = false;
  budget_ = 0;
  faults_ = 0;
  deny_writes_ = false;
  injected_last_ = false;
}

// Counting comes first, so a refused call uses up its number too. With a plan for write 2, the
// first write passes at count 1, the second fails, and the third passes again unless the plan is
// persistent.
bool FaultFileSystem::count_and_check(CallKind kind, bool writes) {
  ++counts_[static_cast<int>(kind)];
  ++counts_[static_cast<int>(CallKind::any)];
  if (writes && deny_writes_) {
    ++faults_;
    injected_last_ = true;
    injected_error_ = platform::dos_access_denied;
    return true;
  }
  // A plan for `any` is compared with the total over all kinds. When several plans match, the one
  // added first supplies the error.
  for (const Plan& plan : plans_) {
    if (plan.kind != kind && plan.kind != CallKind::any) continue;
    const uint32_t count = counts_[static_cast<int>(plan.kind)];
    if (count == plan.nth || (plan.persistent && count > plan.nth)) {
      ++faults_;
      injected_last_ = true;
      injected_error_ = plan.error;
      return true;
    }
  }
  return false;
}

template <typename Result>
Result FaultFileSystem::forwarded(Result result) {
  // Success leaves the flag alone, so an injected code stays readable until an inner call fails.
  if (result < 0) injected_last_ = false;
  return result;
}

platform::Handle FaultFileSystem::open(const char* path, uint16_t mode) {
  if (count_and_check(CallKind::open, (mode & 0x03) != platform::access_read_only)) return -1;
  return forwarded(inner_.open(path, mode));
}

platform::Handle FaultFileSystem::create(const char* path, uint16_t attributes) {
  if (count_and_check(CallKind::create, true)) return -1;
  return forwarded(inner_.create(path, attributes));
}

platform::Handle FaultFileSystem::extended_open(const char* path, uint16_t mode,
                                                uint16_t attributes, uint16_t action) {
  // Even a read-only mode counts as writing when the action is anything but action_open_if_exists.
  if (count_and_check(CallKind::extended_open,
                      (mode & 0x03) != platform::access_read_only || action != platform::action_open_if_exists)) return -1;
  return forwarded(inner_.extended_open(path, mode, attributes, action));
}

int32_t FaultFileSystem::read(platform::Handle handle, void* buffer, uint32_t count) {
  if (count_and_check(CallKind::read)) return -1;
  if (short_read_nth_ != 0 && calls(CallKind::read) == short_read_nth_ &&
      short_read_bytes_ < count) {
    ++faults_;
    count = short_read_bytes_;
    if (count == 0) return 0;
  }
  return forwarded(inner_.read(handle, buffer, count));
}

int32_t FaultFileSystem::write(platform::Handle handle, const void* buffer, uint32_t count) {
  if (count_and_check(CallKind::write, true)) return -1;
  if (short_write_nth_ != 0 && calls(CallKind::write) == short_write_nth_ && short_write_bytes_ < count) {
    ++faults_;
    count = short_write_bytes_;
    if (count == 0) return 0;
  }
  // The budget is charged with bytes stored, not bytes asked for. With 100 left, a write of 60
  // leaves 40; a second write of 60 stores and returns 40, and a third returns 0 without reaching
  // the inner file system.
  if (!budget_set_ || count <= budget_) {
    const int32_t stored = forwarded(inner_.write(handle, buffer, count));
    if (budget_set_ && stored > 0) budget_ -= static_cast<uint32_t>(stored);
    return stored;
  }
  ++faults_;
  const uint32_t fits = static_cast<uint32_t>(budget_);
  if (fits == 0) return 0;
  const int32_t stored = forwarded(inner_.write(handle, buffer, fits));
  if (stored > 0) budget_ -= static_cast<uint32_t>(stored);
  return stored;
}

int64_t FaultFileSystem::seek(platform::Handle handle, int64_t offset, int origin) {
  if (count_and_check(CallKind::seek)) return -1;
  return forwarded(inner_.seek(handle, offset, origin));
}

int FaultFileSystem::close(platform::Handle handle) {
  if (count_and_check(CallKind::close)) {
    // This result bypasses forwarded, so last_error keeps the injected code even if the inner
    // close fails too.
    inner_.close(handle);
    return -1;
  }
  return forwarded(inner_.close(handle));
}

int FaultFileSystem::get_file_time(platform::Handle handle, uint16_t* date, uint16_t* time) {
  if (count_and_check(CallKind::file_time)) return -1;
  return forwarded(inner_.get_file_time(handle, date, time));
}

int FaultFileSystem::set_file_time(platform::Handle handle, uint16_t date, uint16_t time) {
  if (count_and_check(CallKind::file_time, true)) return -1;
  return forwarded(inner_.set_file_time(handle, date, time));
}

int FaultFileSystem::rename(const char* old_path, const char* new_path) {
  if (count_and_check(CallKind::rename, true)) return -1;
  return forwarded(inner_.rename(old_path, new_path));
}

int FaultFileSystem::remove(const char* path) {
  if (count_and_check(CallKind::remove, true)) return -1;
  return forwarded(inner_.remove(path));
}

int FaultFileSystem::sync(platform::Handle handle) {
  if (count_and_check(CallKind::sync)) return -1;
  return forwarded(inner_.sync(handle));
}

int FaultFileSystem::sync_directory(const char* path) {
  if (count_and_check(CallKind::sync)) return -1;
  return forwarded(inner_.sync_directory(path));
}

int FaultFileSystem::free_space(const char* path, uint64_t* bytes) {
  // This call is not counted, so no plan can fail it, not even one for `any`.
  const int result = inner_.free_space(path, bytes);
  if (result == 0 && free_reported_) *bytes = free_bytes_;
  return forwarded(result);
}

int FaultFileSystem::file_identity(const char* path, platform::FileIdentity* identity) {
  if (count_and_check(CallKind::identity)) return -1;
  return forwarded(inner_.file_identity(path, identity));
}

uint16_t FaultFileSystem::last_error() {
  return injected_last_ ? injected_error_ : inner_.last_error();
}

ScopedFileSystem::ScopedFileSystem(platform::FileSystem& replacement)
    : previous_(&platform::fs()) {
  // previous_ is already saved by the initializer. The replacement must outlive this object, and
  // nested scopes must end in reverse order to restore the right one.
  platform::set_fs(&replacement);
}

ScopedFileSystem::~ScopedFileSystem() {
  platform::set_fs(previous_ == &platform::buffered_host_fs() ? nullptr : previous_);
}

}  // namespace test_support
