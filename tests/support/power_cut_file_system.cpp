/*
 * Keeps a model of what is durable on the disk beside the real files, and can force the real files
 * back to it. Calls that open, create, rename or remove first record what is there, then go to the
 * host; those that count as changes end in changed(), which may trigger cut(). Syncs arrive by
 * another way: the host calls SYNC_AND_NOTE, which hands the descriptor to the instance alive.
 * files_ holds the durable bytes, and live_, directories_ and handles_ refer to its elements by
 * index.
 */
#include "tests/support/power_cut_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/host_path.h"
#include "platform/host_test_hook.h"

namespace test_support {

namespace {

// The sync hook is a plain function without an object, so it finds its instance here. The instance
// constructed last receives the syncs.
PowerCutFileSystem* alive = nullptr;

// The bytes of the file open as fd (whatever its access), or of path.
std::string bytes_of(const std::string& path) {
  // A file that can't be opened gives an empty string, the same as an empty file.
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// Opening this path on Linux gives a new descriptor with its own offset and access. bytes_of can
// so read a file that fd has open for writing only, without moving fd's position.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string directory_of(const std::string& host) {
  const std::string::size_type slash = host.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : host.substr(0, slash);
}

// The regular files of a directory by name, with their identities.
std::map<std::string, std::pair<dev_t, ino_t>> entries_of(const std::string& directory) {
  // lstat does not follow links, so symbolic links and subdirectories are left out, and cut()
  // neither removes nor restores them.
  std::map<std::string, std::pair<dev_t, ino_t>> entries;
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return entries;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info;
    const std::string name = entry->d_name;
    if (::lstat((directory + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
      entries[name] = {info.st_dev, info.st_ino};
  }
  ::closedir(listing);
  return entries;
}

void write_whole(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();  // the test's own disk must take its state back
  size_t done = 0;
  while (done < bytes.size()) {
    // write may store fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) std::abort();
    done += static_cast<size_t>(put);
  }
  ::close(fd);
}

}  // namespace

PowerCutFileSystem::PowerCutFileSystem(bool keep_later_writes) : keep_later_writes_(keep_later_writes) {
  alive = this;
  platform::route_host_syncs(SYNC_AND_NOTE);
}

PowerCutFileSystem::~PowerCutFileSystem() {
  // A newer instance may have taken over the hook; its routing must stay in place.
  if (alive == this) {
    alive = nullptr;
    platform::route_host_syncs(nullptr);
  }
}

// k counts from construction, not from this call: with 5 changes made, cut_after(8) cuts after the
// third one from now. A k already passed does not fire.
void PowerCutFileSystem::cut_after(uint64_t k, void (*on_cut)()) {
  cut_after_ = k;
  on_cut_ = on_cut;
}

int PowerCutFileSystem::SYNC_AND_NOTE(int fd) {
  const int result = ::fsync(fd);
  if (result == 0 && alive) alive->note_synced(fd);
  return result;
}

// `synced` is used only for an identity not yet in live_; a known file keeps its durable bytes.
// Elements of files_ are not removed, so a number stays valid after the file itself is gone.
size_t PowerCutFileSystem::file_of(const FileId& id, const std::string& synced) {
  const auto found = live_.find(id);
  if (found != live_.end()) return found->second;
  files_.push_back(File{synced, {}});
  live_[id] = files_.size() - 1;
  return files_.size() - 1;
}

void PowerCutFileSystem::see_directory(const std::string& directory) {
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  char real[PATH_MAX];
  if (!::realpath(directory.c_str(), real)) return;
  // Only the first look counts as synced. It therefore has to come before the host call that
  // changes the directory, or a new entry would pass for a durable one. The resolved path as key
  // makes different spellings share one record.
  if (directories_.count(real)) return;
  Directory& seen = directories_[real];
  seen.id = {info.st_dev, info.st_ino};
  for (const auto& [name, id] : entries_of(real))
    seen.synced[name] = file_of(id, bytes_of(std::string(real) + "/" + name));
}

void PowerCutFileSystem::see(const std::string& host) {
  if (host.empty()) return;
  see_directory(directory_of(host));
  struct stat info;
  // A file that came into being outside this file system counts as synced.
  if (::stat(host.c_str(), &info) == 0 && S_ISREG(info.st_mode))
    file_of({info.st_dev, info.st_ino}, bytes_of(host));
}

std::string PowerCutFileSystem::host_path(const char* path, bool for_create) const {
  std::string host;
  uint16_t code;
  return platform::resolve_path(path, for_create, &host, &code) ? host : std::string();
}

// Callers run see() before the host call, so a file that was already there is normally known by
// now and keeps its bytes. The assignment also replaces what an earlier use of the same handle
// number left.
void PowerCutFileSystem::note_handle(platform::Handle handle) {
  struct stat info;
  if (handle < 0 || ::fstat(handle, &info) != 0) return;
  // A file that comes into being has nothing on the disk until it is synced.
  handles_[handle] = file_of({info.st_dev, info.st_ino}, "");
}

void PowerCutFileSystem::note_synced(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return;
  const FileId id{info.st_dev, info.st_ino};
  if (S_ISDIR(info.st_mode)) {
    for (auto& [path, directory] : directories_) {
      if (directory.id != id) continue;
      // A directory sync makes names durable, not contents: a followed file keeps its own synced
      // bytes, so a new file that was never synced comes back empty under its name.
      directory.synced.clear();
      for (const auto& [name, file] : entries_of(path))
        directory.synced[name] = file_of(file, bytes_of(path + "/" + name));
    }
    return;
  }
  File& file = files_[file_of(id, "")];
  file.synced = bytes_of(descriptor_path(fd));
  file.since.clear();
}

void PowerCutFileSystem::cut() {
  for (const auto& [path, directory] : directories_) {
    const auto now = entries_of(path);
    for (const auto& [name, id] : now)
      if (!directory.synced.count(name)) ::unlink((path + "/" + name).c_str());
    for (const auto& [name, number] : directory.synced) {
      const File& file = files_[number];
      // With synced bytes AAAA and then BB written at 0 and CC at 6, keep_later_writes_ drops BB
      // and replays CC: the string grows to 8 bytes and becomes AAAA, two zeros, CC. A single
      // write since the sync is simply lost.
      std::string bytes = file.synced;
      // The oldest write since the sync is lost, the later ones came through.
      for (size_t i = 1; keep_later_writes_ && i < file.since.size(); ++i) {
        const Write& w = file.since[i];
        if (w.offset < 0) {
          bytes.clear();
          continue;
        }
        const size_t at = static_cast<size_t>(w.offset);
        if (bytes.size() < at + w.bytes.size()) bytes.resize(at + w.bytes.size(), '\0');
        bytes.replace(at, w.bytes.size(), w.bytes);
      }
      const std::string full = path + "/" + name;
      const auto there = now.find(name);
      // A file is left alone only if it is the same one with the right bytes. Otherwise the name
      // is unlinked first, so that write_whole makes a new file and doesn't truncate one that was
      // renamed onto this name.
      if (there != now.end()) {
        const auto live = live_.find(there->second);
        if (live != live_.end() && live->second == number && bytes_of(full) == bytes) continue;
        ::unlink(full.c_str());
      }
      write_whole(full, bytes);
    }
  }
  cut_ = true;
}

// Failed calls count as well. The call that reaches the cut point still returns its own result if
// on_cut_ returns; the calls after it are the ones turned away.
void PowerCutFileSystem::changed() {
  ++changes_;
  if (cut_after_ == 0 || changes_ != cut_after_) return;
  cut();
  if (on_cut_) on_cut_();
}

// Also notes whose failure it is, so that last_error() gives the drive error after a refused call
// and the host's own error otherwise.
bool PowerCutFileSystem::off() {
  failed_here_ = cut_;
  return cut_;
}

uint16_t PowerCutFileSystem::last_error() {
  return failed_here_ ? platform::dos_drive_not_ready : platform::host_fs().last_error();
}

platform::Handle PowerCutFileSystem::open(const char* path, uint16_t mode) {
  if (off()) return -1;
  see(host_path(path, false));
  const platform::Handle handle = platform::host_fs().open(path, mode);
  note_handle(handle);
  return handle;
}

platform::Handle PowerCutFileSystem::create(const char* path, uint16_t attributes) {
  if (off()) return -1;
  see(host_path(path, false));
  const platform::Handle handle = platform::host_fs().create(path, attributes);
  note_handle(handle);
  // Emptying the file is an entry of its own and can be the one that is lost: synced OLD!, then
  // create and N written at 0, leaves NLD! after a cut.
  if (handle >= 0 && keep_later_writes_) files_[handles_[handle]].since.push_back({-1, ""});
  changed();
  return handle;
}

platform::Handle PowerCutFileSystem::extended_open(const char* path, uint16_t mode, uint16_t attributes,
                                                   uint16_t action) {
  if (off()) return -1;
  see(host_path(path, false));
  const platform::Handle handle = platform::host_fs().extended_open(path, mode, attributes, action);
  note_handle(handle);
  if (handle >= 0 && keep_later_writes_ && (action & 0x0F) == platform::action_replace_if_exists)
    files_[handles_[handle]].since.push_back({-1, ""});
  changed();
  return handle;
}

int32_t PowerCutFileSystem::read(platform::Handle handle, void* buffer, uint32_t count) {
  if (off()) return -1;
  return platform::host_fs().read(handle, buffer, count);
}

int32_t PowerCutFileSystem::write(platform::Handle handle, const void* buffer, uint32_t count) {
  if (off()) return -1;
  platform::FileSystem& host = platform::host_fs();
  // The position has to be read before the write moves it. Without keep_later_writes_ no history
  // is needed, as cut() then uses the synced bytes alone.
  const int64_t at = keep_later_writes_ ? host.seek(handle, 0, platform::seek_from_current) : 0;
  const int32_t stored = host.write(handle, buffer, count);
  const auto file = handles_.find(handle);
  if (keep_later_writes_ && stored > 0 && at >= 0 && file != handles_.end())
    files_[file->second].since.push_back({at, std::string(static_cast<const char*>(buffer), static_cast<size_t>(stored))});
  changed();
  return stored;
}

int64_t PowerCutFileSystem::seek(platform::Handle handle, int64_t offset, int origin) {
  if (off()) return -1;
  return platform::host_fs().seek(handle, offset, origin);
}

int PowerCutFileSystem::close(platform::Handle handle) {
  // The number may be given to another file later. The file's record in files_ stays, so its
  // unsynced writes can still be lost after the close.
  handles_.erase(handle);
  // The descriptor goes either way; a cut disk answers nothing.
  const int result = platform::host_fs().close(handle);
  return off() ? -1 : result;
}

int PowerCutFileSystem::get_file_time(platform::Handle handle, uint16_t* date, uint16_t* time) {
  if (off()) return -1;
  return platform::host_fs().get_file_time(handle, date, time);
}

int PowerCutFileSystem::set_file_time(platform::Handle handle, uint16_t date, uint16_t time) {
  if (off()) return -1;
  return platform::host_fs().set_file_time(handle, date, time);
}

int PowerCutFileSystem::rename(const char* old_path, const char* new_path) {
  if (off()) return -1;
  // Both directories are looked at before the move, or a target directory seen for the first time
  // would show the new name as durable. live_ needs no update, since the identity moves with the
  // file.
  see(host_path(old_path, false));
  see(host_path(new_path, true));
  const int result = platform::host_fs().rename(old_path, new_path);
  changed();
  return result;
}

int PowerCutFileSystem::remove(const char* path) {
  if (off()) return -1;
  const std::string host = host_path(path, false);
  see(host);
  struct stat info;
  // The identity has to be taken while the file still exists. Its directory record keeps the
  // file's number, so a cut before the next directory sync brings it back.
  const bool there = !host.empty() && ::stat(host.c_str(), &info) == 0;
  const int result = platform::host_fs().remove(path);
  // The inode may go to a new file; this one keeps its synced bytes.
  if (result == 0 && there) live_.erase({info.st_dev, info.st_ino});
  changed();
  return result;
}

int PowerCutFileSystem::sync(platform::Handle handle) {
  if (off()) return -1;
  // The new synced bytes are recorded during this call, through SYNC_AND_NOTE, so a cut in
  // changed() already keeps them.
  const int result = platform::host_fs().sync(handle);
  changed();
  return result;
}

int PowerCutFileSystem::free_space(const char* path, uint64_t* bytes) {
  return platform::host_fs().free_space(path, bytes);
}

int PowerCutFileSystem::file_identity(const char* path, platform::FileIdentity* identity) {
  if (off()) return -1;
  failed_here_ = false;
  return platform::host_fs().file_identity(path, identity);
}

int PowerCutFileSystem::sync_directory(const char* path) {
  if (off()) return -1;
  // note_synced updates only directories already followed, so this one has to be recorded before
  // the host syncs it.
  see_directory(directory_of(host_path(path, true)));
  const int result = platform::host_fs().sync_directory(path);
  changed();
  return result;
}

}  // namespace test_support
