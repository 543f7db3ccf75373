// A file system for tests that forwards every call to another one (the
// host's unless told otherwise) and fails the calls it is told to fail.
//
// Calls are counted by kind from construction or the last reset(), and
// every call also counts as a call of kind `any`. A planned fault names a
// kind and a call number n (1 = the first call of that kind): the nth call
// fails once, or (persistent) every call from the nth on, with the chosen
// DOS error code, which last_error then reports. A failed call does nothing,
// except close, which closes the handle all the same (as a host close that
// fails does) and then reports the failure. Besides failures: the nth read
// may deliver fewer bytes, the nth write may store fewer, and writes may
// meet a full disk after a budget of bytes, storing what fits and returning
// the short count without an error code, as DOS does.
//
// The usual loop: for n = 1, 2, ...: reset(), fail_call(kind, n, code), run
// the operation, check the files, and stop at the first n with faults() 0.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/file_system.h"

namespace test_support {

enum class CallKind {
  open,
  create,
  extended_open,
  read,
  write,
  seek,
  close,
  file_time,  // get_file_time and set_file_time
  rename,
  remove,
  sync,  // sync and sync_directory
  identity,
  any,
};

class FaultFileSystem : public platform::FileSystem {
 public:
  explicit FaultFileSystem(platform::FileSystem& inner = platform::host_fs());

  // Plans a failure of the nth call of kind with the DOS error code; with
  // persistent set, every call of that kind from the nth on fails.
  void fail_call(CallKind kind, uint32_t nth, uint16_t error, bool persistent = false);
  // The nth read delivers at most `bytes` bytes (0 = as at the end of file).
  void short_read(uint32_t nth, uint32_t bytes);
  // The nth write stores at most `bytes` bytes and returns that short count
  // without an error code (a disk full for that write alone).
  void short_write(uint32_t nth, uint32_t bytes);
  // From now on, writes store `budget` bytes in all; a write past it stores
  // what fits and returns the short count.
  void disk_full_after(uint64_t budget);
  // From now on the files are the account's to read but not to write (a
  // board of another owner, a read-only mount): an open that asks for write
  // access, a create, an extended open that writes or may create, a write, a
  // rename, a remove and a change of a file's time fail with access denied. reset() ends it.
  void deny_writes() { deny_writes_ = true; }

  // Calls of kind made since the last reset.
  uint32_t calls(CallKind kind) const { return counts_[static_cast<int>(kind)]; }
  // Faults (failures, short reads, short writes) delivered since the last reset.
  uint32_t faults() const { return faults_; }
  // Clears the counts, the planned faults and the disk budget.
  void reset();

  platform::Handle open(const char* path, uint16_t mode) override;
  platform::Handle create(const char* path, uint16_t attributes) override;
  platform::Handle extended_open(const char* path, uint16_t mode, uint16_t attributes,
                                 uint16_t action) override;
  int32_t read(platform::Handle handle, void* buffer, uint32_t count) override;
  int32_t write(platform::Handle handle, const void* buffer, uint32_t count) override;
  int64_t seek(platform::Handle handle, int64_t offset, int origin) override;
  int close(platform::Handle handle) override;
  int get_file_time(platform::Handle handle, uint16_t* date, uint16_t* time) override;
  int set_file_time(platform::Handle handle, uint16_t date, uint16_t time) override;
  int rename(const char* old_path, const char* new_path) override;
  int remove(const char* path) override;
  int sync(platform::Handle handle) override;
  int sync_directory(const char* path) override;
  int file_identity(const char* path, platform::FileIdentity* identity) override;
  // Forwarded, or the free space set by report_free_space.
  int free_space(const char* path, uint64_t* bytes) override;
  // From now on free_space reports bytes free, whatever the host has.
  void report_free_space(uint64_t bytes) {
    free_reported_ = true;
    free_bytes_ = bytes;
  }
  // The injected code when the last failing call was a planned fault, else
  // the inner file system's.
  uint16_t last_error() override;

 private:
  struct Plan {
    CallKind kind;
    uint32_t nth;
    uint16_t error;
    bool persistent;
  };

  // Counts a call of kind; true (with the error recorded) when it is to fail
  // (`writes`: the call would change a file, which deny_writes refuses).
  bool count_and_check(CallKind kind, bool writes = false);
  // Notes the result of a forwarded call (a failure there is the inner one's).
  template <typename Result>
  Result forwarded(Result result);

  platform::FileSystem& inner_;
  uint32_t counts_[static_cast<int>(CallKind::any) + 1] = {};
  std::vector<Plan> plans_;
  bool free_reported_ = false;
  uint64_t free_bytes_ = 0;
  uint32_t short_read_nth_ = 0;
  uint32_t short_read_bytes_ = 0;
  uint32_t short_write_nth_ = 0;
  uint32_t short_write_bytes_ = 0;
  bool budget_set_ = false;
  uint64_t budget_ = 0;
  uint32_t faults_ = 0;
  bool deny_writes_ = false;
  bool injected_last_ = false;
  uint16_t injected_error_ = 0;
};

// Installs a file system with set_fs for its lifetime, then puts back the
// one that was in use before.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(platform::FileSystem& replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  platform::FileSystem* previous_;
};

}  // namespace test_support
