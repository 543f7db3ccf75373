// FOR TESTS ONLY: DIVADAVA with a file system underneath that stops it on
// cue, so that the end-to-end tests can act while a rebuild waits before
// any of its changes of a file, and that reports the free space a test
// chooses.
//
//   DIVADAVA_STOP_AT=k  the process stops itself (SIGSTOP) just before its
//                       k-th change of a file (create, extended open,
//                       write, rename, remove, sync of a file or a directory)
//   ZUVEDEZ_FREE_SPACE=n the file systems have n bytes free, whatever the
//                       host has
//
// Everything else is the tool as built: the same main routine, compiled
// under another name.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file_system.h"
#include "tests/support/fault_file_system.h"

#undef main
int divadava_main(int argc, char* argv[]);

namespace {

class StoppingFileSystem final : public test_support::FaultFileSystem {
 public:
  explicit StoppingFileSystem(unsigned long stop_at) : FaultFileSystem(platform::host_fs()), stop_at_(stop_at) {}

  platform::Handle create(const char* path, uint16_t attributes) override {
    change();
    return FaultFileSystem::create(path, attributes);
  }
  platform::Handle extended_open(const char* path, uint16_t mode, uint16_t attributes, uint16_t action) override {
    change();
    return FaultFileSystem::extended_open(path, mode, attributes, action);
  }
  int32_t write(platform::Handle handle, const void* buffer, uint32_t count) override {
    change();
    return FaultFileSystem::write(handle, buffer, count);
  }
  int rename(const char* old_path, const char* new_path) override {
    change();
    return FaultFileSystem::rename(old_path, new_path);
  }
  int remove(const char* path) override {
    change();
    return FaultFileSystem::remove(path);
  }
  int sync(platform::Handle handle) override {
    change();
    return FaultFileSystem::sync(handle);
  }
  int sync_directory(const char* path) override {
    change();
    return FaultFileSystem::sync_directory(path);
  }

 private:
  void change() {
    if (++changes_ == stop_at_) ::kill(::getpid(), SIGSTOP);
  }

  unsigned long stop_at_;
  unsigned long changes_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
  const char* text = std::getenv("DIVADAVA_STOP_AT");
  static StoppingFileSystem stopping(text ? std::strtoul(text, nullptr, 10) : 0);
  platform::set_fs(&stopping);
  if (const char* free = std::getenv("ZUVEDEZ_FREE_SPACE")) stopping.report_free_space(std::strtoull(free, nullptr, 10));
  return divadava_main(argc, argv);
}
