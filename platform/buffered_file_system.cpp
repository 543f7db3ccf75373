// The handles and the files of the buffering between fs() and the host file
// system, and the calls of the file-system interface; the rules are in
// buffered_file_system.h. The read cache's pages are in
// buffered_page_table.cpp, the held writes in buffered_held_writes.cpp, the
// reads from the host in buffered_read_ahead.cpp.

#include "platform/buffered_file_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/host_test_hook.h"

namespace platform {

BufferedFileSystem::BufferedFileSystem(FileSystem& inner)
    : inner_(inner), pages_(cache_pages_limit), page_hash_(hash_slots, -1) {
  free_slots_.reserve(cache_pages_limit);
  for (size_t slot = cache_pages_limit; slot-- > 0;) free_slots_.push_back(static_cast<int32_t>(slot));
  page_order_.reserve(cache_pages_limit);
}

BufferedFileSystem::~BufferedFileSystem() { flush_all(); }

bool BufferedFileSystem::identify(const char* path, FileId* id) {
  FileIdentity identity;
  if (inner_.file_identity(path, &identity) != 0) return false;
  *id = FileId(identity.device, identity.inode);
  return true;
}

BufferedFileSystem::Stream* BufferedFileSystem::stream(Handle handle) {
  const auto found = streams_.find(handle);
  return found == streams_.end() ? nullptr : &found->second;
}

BufferedFileSystem::OpenFile* BufferedFileSystem::open_file(const FileId& id) {
  const auto found = files_.find(id);
  return found == files_.end() ? nullptr : found->second.get();
}

bool BufferedFileSystem::holds_bytes(Handle handle) const {
  const auto found = streams_.find(handle);
  return found != streams_.end() && holds(*found->second.file);
}

Handle BufferedFileSystem::writer(const OpenFile& f, Handle preferred) const {
  const auto found = streams_.find(preferred);
  if (found != streams_.end() && found->second.writes && found->second.file.get() == &f) return preferred;
  for (const auto& [handle, s] : streams_) {
    if (s.writes && s.file.get() == &f) return handle;
  }
  return -1;
}

void BufferedFileSystem::start_holding(OpenFile& f, Handle handle, Holding holding) {
  Stream& s = *stream(handle);
  // Reads past the host's size come from the held bytes.
  const int64_t size = inner_.seek(handle, 0, seek_from_end);
  if (size < 0) {
    own_error_ = false;
    s.inner_position = -1;
    return;  // stays write-through
  }
  s.inner_position = size;
  f.disk_size = size;
  f.changed_end = size;
  f.holding = holding;
  if (holding == Holding::pages) f.ahead_length = 0;  // reads come from the pages
}

Handle BufferedFileSystem::track(Handle handle, const char* path, uint16_t mode, bool emptied, bool created) {
  if (handle < 0) {
    own_error_ = false;
    return handle;
  }
  Stream s;
  s.mode = mode;
  const uint16_t access = mode & 0x07;
  s.reads = access != access_write_only;
  s.writes = access != access_read_only;
  s.locked = s.writes && (mode & 0x70) != share_deny_none;
  s.path = path;
  FileId id;
  const bool identified = identify(path, &id);
  if (identified) {
    if (open_file(id)) {
      s.file = files_[id];
    } else {
      s.file = std::make_shared<OpenFile>();
      s.file->identified = true;
      s.file->id = id;
      // Pages kept from the file's last close serve only while it has the
      // size and change times it had then.
      const auto closed = closed_.find(id);
      struct stat info;
      const bool unchanged =
          closed != closed_.end() && ::fstat(handle, &info) == 0 && closed->second == stamp_of(info);
      if (closed != closed_.end()) closed_.erase(closed);
      if (!unchanged) drop_file_pages(id);
      files_[id] = s.file;
    }
  } else {
    s.file = std::make_shared<OpenFile>();
  }
  OpenFile& f = *s.file;
  ++f.handles;
  streams_[handle] = std::move(s);
  const bool writes = streams_[handle].writes;
  const bool locked = streams_[handle].locked;
  // What any handle held of the file the host has just emptied is gone.
  if (emptied) empty_file(f);
  if (created && identified) created_.insert(id);
  if (!writes) return handle;
  if (created && f.holding != Holding::through) {
    f.holding = Holding::runs;
  } else if (f.holding == Holding::through) {
    if (created || (identified && created_.count(id))) {
      start_holding(f, handle, Holding::runs);
    } else if (identified && held_in_place_.count(id)) {
      start_holding(f, handle, locked ? Holding::pages : Holding::runs);
    }
  }
  return handle;
}

Handle BufferedFileSystem::open(const char* path, uint16_t mode) {
  return track(inner_.open(path, mode), path, mode, false, false);
}

Handle BufferedFileSystem::create(const char* path, uint16_t attributes) {
  return track(inner_.create(path, attributes), path, access_read_write | share_compatibility, true, true);
}

Handle BufferedFileSystem::extended_open(const char* path, uint16_t mode, uint16_t attributes,
                                         uint16_t action) {
  // The run's own file when it comes into being or is emptied here.
  FileId id;
  const bool existed = identify(path, &id);
  const bool replaces = (action & 0x0F) == action_replace_if_exists;
  const bool writable = (mode & 0x07) != access_read_only;
  const Handle handle = inner_.extended_open(path, mode, attributes, action);
  return track(handle, path, mode, existed && replaces, writable && (replaces || !existed));
}

bool BufferedFileSystem::place(Handle handle, Stream& s, int64_t position) {
  if (s.inner_position == position) return true;
  if (inner_.seek(handle, position, seek_from_start) < 0) {
    own_error_ = false;
    s.inner_position = -1;
    return false;
  }
  s.inner_position = position;
  return true;
}

int32_t BufferedFileSystem::put_at(Handle handle, Stream& s, int64_t offset, const void* bytes, uint32_t length) {
  if (!place(handle, s, offset)) return -1;
  const int32_t put = inner_.write(handle, bytes, length);
  if (put < 0) {
    own_error_ = false;
    s.inner_position = -1;
    return -1;
  }
  s.inner_position += put;
  return put;
}

int32_t BufferedFileSystem::read(Handle handle, void* buffer, uint32_t count) {
  Stream* found = stream(handle);
  if (!found || !found->reads) {
    // Not followed, or a handle that may not read: the host answers.
    if (found && !place(handle, *found, found->position)) return -1;
    const int32_t got = inner_.read(handle, buffer, count);
    if (got < 0) own_error_ = false;
    if (found && got >= 0) found->position = found->inner_position += got;
    return got;
  }
  Stream& s = *found;
  OpenFile& f = *s.file;
  uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (!holds(f)) {
    const int32_t got = read_disk(handle, s, bytes, wanted);
    s.last_read_end = s.position;
    return got;
  }
  // The file as it will be: the host's bytes up to its size, zeros in a gap
  // that a write past the end left, and the held bytes over them.
  const int64_t start = s.position;
  const int64_t end = held_end(f, f.disk_size);
  if (start >= end) return 0;
  wanted = static_cast<uint32_t>(std::min<int64_t>(wanted, end - start));
  const uint32_t from_disk =
      static_cast<uint32_t>(std::clamp<int64_t>(f.disk_size - start, 0, static_cast<int64_t>(wanted)));
  int32_t got = from_disk ? read_disk(handle, s, bytes, from_disk) : 0;
  if (got < 0) return -1;
  if (static_cast<uint32_t>(got) == from_disk) {
    std::memset(bytes + from_disk, 0, wanted - from_disk);
    got = static_cast<int32_t>(wanted);
  }
  s.position = start + got;
  s.last_read_end = s.position;
  if (f.holding == Holding::pages && s.locked && from_disk < read_block) {
    // The cache served the host's part with the changed pages in it.
    if (static_cast<uint32_t>(got) > from_disk)
      overlay(f, start + from_disk, bytes + from_disk, static_cast<size_t>(got) - from_disk);
  } else {
    overlay(f, start, bytes, static_cast<size_t>(got));
  }
  return got;
}

int32_t BufferedFileSystem::write(Handle handle, const void* buffer, uint32_t count) {
  Stream* found = stream(handle);
  if (!found) {
    // A handle this layer does not follow: which file it writes is not
    // known, so no page can be trusted after it.
    forget_cached_reads();
    const int32_t put = inner_.write(handle, buffer, count);
    if (put < 0) own_error_ = false;
    return put;
  }
  Stream& s = *found;
  if (!s.writes) {
    // A handle that may not write: the host answers (and refuses), and
    // nothing the file holds or caches is touched.
    const int32_t put = put_at(handle, s, s.position, buffer, count);
    if (put < 0) return -1;
    if (put > 0) forget_cached_reads();
    s.position = s.inner_position;
    return put;
  }
  OpenFile& f = *s.file;
  const uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  const bool held = f.holding != Holding::through;
  if (report_deferred(f)) return -1;
  if (wanted == 0) return 0;
  // Keep the file's read-ahead block as the file will be.
  if (f.ahead_length) {
    const int64_t from = std::max(s.position, f.ahead_offset);
    const int64_t to = std::min(s.position + wanted, f.ahead_offset + static_cast<int64_t>(f.ahead_length));
    if (from < to) {
      std::memcpy(f.ahead.data() + (from - f.ahead_offset), bytes + (from - s.position),
                  static_cast<size_t>(to - from));
    }
  }

  if (held && f.holding == Holding::pages && wanted >= read_block) {
    // A large write goes through, after the pages it may cover: the
    // changed pages stay few.
    switch (f.changed == 0 ? Flush::done : write_pages(handle, f)) {
      case Flush::done:
        break;
      case Flush::short_write:
        return 0;
      case Flush::failed:
        return -1;
    }
  } else if (held && f.holding == Holding::pages) {
    if (!change_pages(handle, s, bytes, wanted)) {
      f.ahead_length = 0;
      return -1;
    }
    s.position += wanted;
    s.write_ends[s.next_write_end++ % std::size(s.write_ends)] = s.position;
    if (changed_count_ <= changed_pages_limit) return static_cast<int32_t>(wanted);
    // The cache is full: every changed page goes to the host.
    write_other_pages(f);
    switch (flush(handle, f)) {
      case Flush::done:
        return static_cast<int32_t>(wanted);
      case Flush::short_write:
        return 0;  // the disk is full: nothing of this call counts as stored
      case Flush::failed:
        break;
    }
    return -1;
  }

  if (!held || f.holding == Holding::pages) {
    if (!place(handle, s, s.position)) return -1;
    const int32_t put = put_at(handle, s, s.position, bytes, wanted);
    note_stored(f, s.position, bytes, put, wanted);
    if (put < 0) {
      f.ahead_length = 0;
      return -1;
    }
    f.disk_size = std::max(f.disk_size, s.inner_position);
    s.position += put;
    s.write_ends[s.next_write_end++ % std::size(s.write_ends)] = s.position;
    if (static_cast<uint32_t>(put) < wanted) f.ahead_length = 0;
    return put;
  }

  hold(f, s.position, bytes, wanted);
  s.position += wanted;
  s.write_ends[s.next_write_end++ % std::size(s.write_ends)] = s.position;
  if (f.held_bytes < held_bytes_limit && f.held.size() <= held_runs_limit) return static_cast<int32_t>(wanted);
  switch (flush(handle, f)) {
    case Flush::done:
      return static_cast<int32_t>(wanted);
    case Flush::short_write:
      f.ahead_length = 0;
      return 0;  // the disk is full: nothing of this call counts as stored
    case Flush::failed:
      break;
  }
  f.ahead_length = 0;
  return -1;
}

int64_t BufferedFileSystem::seek(Handle handle, int64_t offset, int origin) {
  Stream* found = stream(handle);
  if (!found || (origin != seek_from_start && origin != seek_from_current)) {
    if (found && origin == seek_from_end) {
      // The size on the host, or past it the end of what the file holds.
      found->inner_position = -1;
      const int64_t end = inner_.seek(handle, 0, seek_from_end);
      if (end < 0) {
        own_error_ = false;
        return -1;
      }
      found->inner_position = end;
      found->file->disk_size = end;
      const int64_t size = held_end(*found->file, end);
      if (size + offset >= 0) return found->position = size + offset;
      // A place before the start fails on the host as it would there.
    } else if (found) {
      found->inner_position = -1;
    }
    const int64_t result = inner_.seek(handle, offset, origin);
    if (result < 0) own_error_ = false;
    if (found && result >= 0) found->position = found->inner_position = result;
    return result;
  }
  const int64_t target = origin == seek_from_start ? offset : found->position + offset;
  if (target < 0) {
    found->inner_position = -1;
    const int64_t result = inner_.seek(handle, target, seek_from_start);
    if (result < 0) own_error_ = false;
    if (result >= 0) found->position = found->inner_position = result;
    return result;
  }
  found->position = target;
  return target;
}

int BufferedFileSystem::close(Handle handle) {
  Stream* found = stream(handle);
  if (!found) {
    const int result = inner_.close(handle);
    if (result < 0) own_error_ = false;
    return result;
  }
  const std::shared_ptr<OpenFile> file = found->file;
  OpenFile& f = *file;
  uint16_t code = 0;
  if (found->writes) {
    if (report_deferred(f)) code = last_error();
    if (holds(f)) {
      const Flush outcome = flush(handle, f);
      if (outcome == Flush::short_write && !code) code = dos_disk_full;
      if (outcome == Flush::failed && !code) code = last_error() ? last_error() : dos_write_fault;
    }
  }
  streams_.erase(handle);
  --f.handles;
  if (holds(f) && writer(f, -1) < 0) {
    // No handle is left to write what the close could not (it fails).
    f.held.clear();
    f.held_bytes = 0;
    if (f.changed != 0) {
      gather_changed(f.id);
      for (const int32_t slot : page_order_) discard_page(slot);
    }
  }
  if (f.handles == 0 && f.identified) {
    files_.erase(f.id);
    struct stat info;
    if (code == 0 && ::fstat(handle, &info) == 0) {
      closed_[f.id] = stamp_of(info);
    } else {
      drop_file_pages(f.id);
    }
  }
  const int result = inner_.close(handle);
  if (code) return fail(code);
  if (result < 0) own_error_ = false;
  return result;
}

Handle BufferedFileSystem::reopen(Handle handle, const char* path, uint16_t mode) {
  Stream* s = stream(handle);
  if (s && s->file->identified && s->locked && s->mode == mode && s->file->handles == 1 && !s->path.empty() &&
      s->path == path) {
    s->position = 0;
    return handle;
  }
  return FileSystem::reopen(handle, path, mode);
}

int BufferedFileSystem::get_file_time(Handle handle, uint16_t* date, uint16_t* time) {
  if (Stream* s = stream(handle)) {
    const Flush outcome = flush_file(handle, *s->file);
    if (outcome == Flush::short_write) return fail(dos_disk_full);
    if (outcome == Flush::failed) return -1;
  }
  const int result = inner_.get_file_time(handle, date, time);
  if (result < 0) own_error_ = false;
  return result;
}

int BufferedFileSystem::set_file_time(Handle handle, uint16_t date, uint16_t time) {
  // The time set must be the last change: write what is held first.
  if (Stream* s = stream(handle)) {
    const Flush outcome = flush_file(handle, *s->file);
    if (outcome == Flush::short_write) return fail(dos_disk_full);
    if (outcome == Flush::failed) return -1;
  }
  const int result = inner_.set_file_time(handle, date, time);
  if (result < 0) own_error_ = false;
  return result;
}

int BufferedFileSystem::rename(const char* old_path, const char* new_path) {
  for (auto& [handle, s] : streams_) s.path.clear();
  // The file leaves with every byte written; a failure there keeps it.
  FileId id;
  if (identify(old_path, &id)) {
    if (OpenFile* f = open_file(id)) {
      const Flush outcome = flush_file(-1, *f);
      if (outcome == Flush::short_write) return fail(dos_disk_full);
      if (outcome == Flush::failed) return -1;
    }
  }
  const int result = inner_.rename(old_path, new_path);
  if (result < 0) own_error_ = false;
  return result;
}

int BufferedFileSystem::remove(const char* path) {
  for (auto& [handle, s] : streams_) s.path.clear();
  FileId id;
  const bool identified = identify(path, &id);
  const int result = inner_.remove(path);
  if (result < 0) {
    own_error_ = false;
    return result;
  }
  // Its inode may come back as a file this program did not create.
  if (identified && !open_file(id)) {
    created_.erase(id);
    held_in_place_.erase(id);
    closed_.erase(id);
    drop_file_pages(id);
  }
  return result;
}

void BufferedFileSystem::hold_writes(Handle handle) {
  Stream* s = stream(handle);
  if (!s || !s->file->identified) return;
  OpenFile& f = *s->file;
  held_in_place_.insert(f.id);
  if (f.holding == Holding::through) start_holding(f, handle, s->locked ? Holding::pages : Holding::runs);
}

int BufferedFileSystem::write_through(Handle handle) {
  Stream* s = stream(handle);
  if (!s || !s->file->identified) return 0;
  OpenFile& f = *s->file;
  if (flush_file(handle, f) != Flush::done) return -1;  // still held: a close writes them again
  if (f.holding == Holding::pages || !created_.count(f.id)) f.holding = Holding::through;
  held_in_place_.erase(f.id);
  return 0;
}

int BufferedFileSystem::sync(Handle handle) {
  if (Stream* s = stream(handle)) {
    if (report_deferred(*s->file)) return -1;
    const Flush outcome = flush_file(handle, *s->file);
    if (outcome == Flush::short_write) return fail(dos_disk_full);
    if (outcome == Flush::failed) return -1;
  }
  const int result = inner_.sync(handle);
  if (result < 0) own_error_ = false;
  return result;
}

int BufferedFileSystem::sync_directory(const char* path) {
  const int result = inner_.sync_directory(path);
  if (result < 0) own_error_ = false;
  return result;
}

int BufferedFileSystem::flush_all() {
  int result = 0;
  std::set<const OpenFile*> tried;
  for (auto& [handle, s] : streams_) {
    OpenFile& f = *s.file;
    if (!holds(f) || !s.writes || !tried.insert(&f).second) continue;
    if (flush(handle, f) != Flush::done) {
      if (!f.deferred_error) f.deferred_error = last_error() ? last_error() : dos_write_fault;
      result = -1;
    }
  }
  // Another program may write the files next (a hand-over, a child run).
  forget_cached_reads();
  return result;
}

int BufferedFileSystem::release_all() {
  const int flushed = flush_all();
  uint16_t code = 0;
  for (const auto& [handle, s] : streams_) {
    if (holds(*s.file) && !code) code = s.file->deferred_error;
  }
  for (size_t slot = 0; slot < cache_pages_limit; ++slot) {
    if (pages_[slot].used) erase_page(static_cast<int32_t>(slot));
  }
  newest_[0] = newest_[1] = oldest_[0] = oldest_[1] = -1;
  aged_[0] = aged_[1] = 0;
  closed_.clear();
  changed_count_ = 0;
  for (auto& [handle, s] : streams_) {
    if (s.inner_position != s.position) inner_.seek(handle, s.position, seek_from_start);
  }
  streams_.clear();
  files_.clear();
  // What could not be written is lost with the handles: said here.
  if (flushed != 0) return fail(code ? code : dos_write_fault);
  return 0;
}

std::string BufferedFileSystem::check() const {
  // The table: pages in use counted, free slots the rest, each page found
  // through the hash.
  size_t used = 0, changed = 0;
  for (size_t slot = 0; slot < cache_pages_limit; ++slot) {
    const Page& page = pages_[slot];
    if (!page.used) continue;
    ++used;
    if (page.changed) {
      ++changed;
      const auto file = files_.find(page.id);
      if (file == files_.end() || file->second->holding != Holding::pages)
        return "a changed page of a file that holds no pages";
    }
    if (page.valid > cache_page) return "a page holds more than a page";
    if (!page.changed && page.valid != cache_page) return "an unchanged page that is not whole";
    bool found = false;
    for (size_t at = page_home(page.id, page.index);; at = (at + 1) & (hash_slots - 1)) {
      if (page_hash_[at] < 0) break;
      if (page_hash_[at] == static_cast<int32_t>(slot)) {
        found = true;
        break;
      }
    }
    if (!found) return "a page the hash does not find";
  }
  if (used != used_pages_) return "pages in use miscounted";
  if (used + free_slots_.size() != cache_pages_limit) return "free slots and pages in use do not fill the table";
  if (changed != changed_count_) return "changed pages miscounted";
  // The ages: each list runs both ways over unchanged pages of its kind.
  size_t aged = 0;
  for (int kind = 0; kind < 2; ++kind) {
    size_t count = 0;
    int32_t newer = -1;
    for (int32_t slot = newest_[kind]; slot >= 0; slot = pages_[static_cast<size_t>(slot)].older) {
      const Page& page = pages_[static_cast<size_t>(slot)];
      if (!page.used || page.changed) return "a page in the ages that is free or changed";
      if (page.again != (kind == 1)) return "a page in the ages of the other kind";
      if (page.newer != newer) return "the ages are linked one way only";
      newer = slot;
      if (++count > cache_pages_limit) return "the ages run in a circle";
    }
    if (newer != oldest_[kind]) return "the oldest page is not the end of the ages";
    if (count != aged_[kind]) return "pages in the ages miscounted";
    aged += count;
  }
  if (aged != used - changed) return "unchanged pages outside the ages";
  // The files: each handle's file is open, each counts its handles, each
  // holds only what its holding state allows.
  std::map<const OpenFile*, size_t> handles;
  for (const auto& [handle, s] : streams_) {
    if (!s.file) return "a handle without its file";
    ++handles[s.file.get()];
    if (s.file->identified) {
      const auto file = files_.find(s.file->id);
      if (file == files_.end() || file->second != s.file) return "a handle whose file is not the open file";
    }
    if (s.locked && !s.writes) return "a handle that locks its file without writing";
  }
  for (const auto& [id, file] : files_) {
    if (!handles.count(file.get())) return "an open file without handles";
  }
  for (const auto& [file, count] : handles) {
    const OpenFile& f = *file;
    if (f.handles != count) return "an open file whose handles are miscounted";
    size_t pages_changed = 0;
    if (f.identified) {
      for (size_t slot = 0; slot < cache_pages_limit; ++slot) {
        pages_changed += pages_[slot].used && pages_[slot].changed && pages_[slot].id == f.id;
      }
    }
    if (pages_changed != f.changed) return "the changed pages of a file miscounted";
    if (f.changed != 0 && f.holding != Holding::pages) return "changed pages of a file that holds none";
    if (!f.held.empty() && f.holding != Holding::runs) return "held runs of a file that holds none";
    if (f.holding == Holding::pages && !f.identified) return "pages held for a file without identity";
    size_t bytes = 0;
    for (size_t i = 0; i < f.held.size(); ++i) {
      if (f.held[i].bytes.empty()) return "an empty held run";
      if (i > 0 && f.held[i - 1].end() >= f.held[i].offset) return "held runs out of order or touching";
      bytes += f.held[i].bytes.size();
    }
    if (bytes != f.held_bytes) return "held bytes miscounted";
    if (f.ahead_length > f.ahead.size()) return "a read-ahead block longer than its bytes";
    if (holds(f) && writer(f, -1) < 0) return "held bytes of a file no handle may write";
  }
  return "";
}

namespace {

BufferedFileSystem* default_instance = nullptr;
FileSystem* default_inner = nullptr;  // the host's unless a test chose another

void flush_at_exit() { flush_buffered_files(); }

}  // namespace

BufferedFileSystem& buffered_host_fs() {
  if (!default_instance) {
    // lives to the end of the program
    default_instance = new BufferedFileSystem(default_inner ? *default_inner : host_fs());
    // Bytes held at an exit reach the file as they would have unbuffered.
    std::atexit(flush_at_exit);
  }
  return *default_instance;
}

bool buffer_over(FileSystem& inner) {
  if (default_instance) return false;
  default_inner = &inner;
  return true;
}

void release_buffered_files() {
  if (default_instance) default_instance->release_all();
}

int flush_buffered_files() { return default_instance ? default_instance->flush_all() : 0; }

void forget_cached_file_reads() {
  if (default_instance) default_instance->forget_cached_reads();
}

void hold_file_writes(Handle handle) {
  if (auto* buffered = dynamic_cast<BufferedFileSystem*>(&fs())) buffered->hold_writes(handle);
}

int write_file_through(Handle handle) {
  if (auto* buffered = dynamic_cast<BufferedFileSystem*>(&fs())) return buffered->write_through(handle);
  return 0;
}

}  // namespace platform
