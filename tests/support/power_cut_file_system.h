// A file system for tests that forwards every call to the host's and keeps,
// for every file and directory it has seen, what a power cut would leave on
// the disk; cut() puts the disk in that state.
//
// What survives a power cut:
//   - of a file, its bytes as of the host's last fsync of it (a file that
//     was there when its directory was first seen counts as synced as it
//     was); every write, truncation and growth since is lost;
//   - of a directory, its entries as of the host's last fsync of the
//     directory: a file created, renamed or removed since is back under its
//     old names (with its synced bytes) or gone.
// A sync counts only when the host file system made it: the test routes
// the host's fsync through note_synced (route_host_syncs), so a sync that a
// layer above skipped, or that the host layer made a no-op, is missing here
// too. Directories are synced as the host layer syncs them, by opening the
// directory itself and syncing that descriptor: the descriptor's directory
// is the one whose entries are kept.
//
// Files are followed by their identity (device and inode), so a rename
// keeps a file's synced bytes with it; a removed file keeps its own even
// when the host gives its inode to a new file.
//
// With keep_later_writes, a cut does not lose every write since a file's
// last sync: the oldest one is lost and the later ones reach the disk (the
// host wrote its dirty pages back out of order). That is the cut under which
// a change must already be synced before the changes that rely on it.
//
// Cut points: with cut_after(k), the kth change (create, extended open,
// write, rename, remove, sync of a file or directory) is made, the disk is
// cut, and on_cut runs (the crashable program ends itself there). After a
// cut every call fails (dos_drive_not_ready) and changes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace test_support {

class PowerCutFileSystem final : public platform::FileSystem {
 public:
  explicit PowerCutFileSystem(bool keep_later_writes = false);
  ~PowerCutFileSystem() override;
  PowerCutFileSystem(const PowerCutFileSystem&) = delete;
  PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

  // Cuts the power right after the kth change (0: never); then calls
  // on_cut when given.
  void cut_after(uint64_t k, void (*on_cut)() = nullptr);
  // Changes made so far.
  uint64_t changes() const { return changes_; }
  bool was_cut() const { return cut_; }
  // Puts every directory seen into the state that a power cut leaves.
  void cut();

  // The host committed fd (a file's or a directory's) to the disk. The
  // instance alive receives the host's syncs through SYNC_AND_NOTE.
  void note_synced(int fd);
  // A HostSyncCall: fsync, and on success note_synced on the instance alive.
  static int SYNC_AND_NOTE(int fd);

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
  uint16_t last_error() override;
  int file_identity(const char* path, platform::FileIdentity* identity) override;
  int free_space(const char* path, uint64_t* bytes) override;

 private:
  using FileId = std::pair<dev_t, ino_t>;
  struct Write {
    int64_t offset;  // -1: the file was emptied
    std::string bytes;
  };
  // A file as a power cut leaves it, and what was done to it since.
  struct File {
    std::string synced;
    std::vector<Write> since;  // with keep_later_writes only
  };
  struct Directory {
    FileId id;
    std::map<std::string, size_t> synced;  // entry name -> file
  };

  // Follows the directory of host path (its entries as they stand count as
  // synced the first time) and the file there, if any; the file's number.
  void see(const std::string& host);
  void see_directory(const std::string& directory);
  // The number of the file with identity id, a new one (synced bytes
  // `synced`) when it is not followed yet.
  size_t file_of(const FileId& id, const std::string& synced);
  // After a call that changed a file: counts it, and cuts when it is the one.
  void changed();
  bool off();
  std::string host_path(const char* path, bool for_create) const;
  void note_handle(platform::Handle handle);

  bool keep_later_writes_;
  std::vector<File> files_;
  std::map<FileId, size_t> live_;             // identity -> file, while the file exists
  std::map<std::string, Directory> directories_;  // by host path
  std::map<platform::Handle, size_t> handles_;
  uint64_t changes_ = 0;
  uint64_t cut_after_ = 0;
  void (*on_cut_)() = nullptr;
  bool cut_ = false;
  bool failed_here_ = false;
};

}  // namespace test_support
