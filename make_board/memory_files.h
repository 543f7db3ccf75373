// A file system for the board maker that holds every file it opens in
// memory and writes it back whole when the file is closed (or synced), so
// that making a board of a million records costs a few large writes
// instead of millions of small ones. What reaches the disk is byte for
// byte what the forwarded calls would have written.
//
// Every call goes to the wrapped file system; only the transfers of an
// open handle (read, write, seek) stay in memory. A close keeps the image
// with its changed pages, so that the record manager's close and reopen
// after each extension of a file costs neither a read nor a write; the
// changed pages of a file reach the disk when its image is put out (the
// few files closed last keep theirs), when it is synced or renamed, and at
// FLUSH. Meant for one program that owns the files it makes, through this
// file system alone (an unchanged image is taken again when the file's
// size on disk differs), and that calls FLUSH before it ends.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

class MemoryFiles : public platform::FileSystem {
 public:
  explicit MemoryFiles(platform::FileSystem& wrapped) : wrapped_(wrapped) {}

  // Writes every changed page of the closed files to the disk; 0, or -1
  // when a file could not be written (the others are written all the same).
  int FLUSH();

  platform::Handle open(const char* path, uint16_t mode) override;
  platform::Handle create(const char* path, uint16_t attributes) override;
  platform::Handle extended_open(const char* path, uint16_t mode, uint16_t attributes, uint16_t action) override;
  int32_t read(platform::Handle handle, void* buffer, uint32_t count) override;
  int32_t write(platform::Handle handle, const void* buffer, uint32_t count) override;
  int64_t seek(platform::Handle handle, int64_t offset, int origin) override;
  // Writes the image back if it changed, then closes; -1 when either fails.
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
  struct Image {
    std::string bytes;
    std::vector<bool> dirty;  // one flag a page of page_size bytes
    size_t dirty_pages = 0;   // flags set
  };
  struct Open {
    std::shared_ptr<Image> image;
    std::string path;
    int64_t position = 0;
  };
  static constexpr size_t page_size = 4096;
  static constexpr size_t closed_kept = 4;

  // Binds a fresh handle of path to its image (the kept one, emptied when
  // the file was created, or read whole from the file); -1 (handle closed)
  // when the read fails.
  platform::Handle TAKE(platform::Handle handle, const char* path, bool emptied);
  // Writes the changed pages of the image over the file; 0 or -1.
  int WRITE_BACK(platform::Handle handle, Image& image);
  // Opens the closed file and writes its changed pages; 0 or -1.
  int WRITE_BACK(const std::string& path, Image& image);
  // Puts out the kept image of a closed file: written back, then dropped.
  int PUT_OUT(const std::string& path);
  bool IS_OPEN(const std::string& path) const;
  void FORGET(const std::string& path);

  platform::FileSystem& wrapped_;
  std::map<platform::Handle, Open> open_;
  std::map<std::string, std::shared_ptr<Image>> kept_;
  std::list<std::string> closed_order_;  // kept images of closed files, latest last
  uint16_t own_error_ = 0;               // an error of a transfer that stayed in memory
};
