// Read-ahead and write-behind between fs() and the host file system; the
// rules are in buffered_file_system.h.

#include "platform/buffered_file_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host_path.h"
#include "platform/host_test_hook.h"

namespace platform {

BufferedFileSystem::BufferedFileSystem(FileSystem& inner)
    : inner_(inner), pages_(cache_pages_limit), page_hash_(hash_slots, -1) {
  free_slots_.reserve(cache_pages_limit);
  for (size_t slot = cache_pages_limit; slot-- > 0;) free_slots_.push_back(static_cast<int32_t>(slot));
  page_order_.reserve(cache_pages_limit);
}

BufferedFileSystem::~BufferedFileSystem() { flush_all(); }

bool BufferedFileSystem::identify(const char* path, FileId* id) const {
  std::string host;
  uint16_t code;
  struct stat info;
  if (!resolve_path(path, false, &host, &code) || ::stat(host.c_str(), &info) != 0) return false;
  *id = FileId(info.st_dev, info.st_ino);
  return true;
}

BufferedFileSystem::Stream* BufferedFileSystem::stream(Handle handle) {
  const auto found = streams_.find(handle);
  return found == streams_.end() ? nullptr : &found->second;
}

bool BufferedFileSystem::holds_bytes(Handle handle) const {
  const auto found = streams_.find(handle);
  return found != streams_.end() && holds(found->second);
}

Handle BufferedFileSystem::track(Handle handle, bool write_behind, bool reopened, bool cached) {
  if (handle < 0) {
    own_error_ = false;
    return handle;
  }
  Stream s;
  bool write_back = false;
  struct stat info;
  if (::fstat(handle, &info) == 0) {
    s.identified = true;
    s.id = FileId(info.st_dev, info.st_ino);
    s.cached = cached;
    // Pages of a file emptied here, or kept from its last close when the
    // file has changed since, are stale.
    bool open_here = false;
    for (const auto& [other, t] : streams_) open_here |= t.identified && t.id == s.id;
    if (!open_here) {
      const auto closed = closed_.find(s.id);
      const bool unchanged = closed != closed_.end() && closed->second == stamp_of(info);
      if (closed != closed_.end()) closed_.erase(closed);
      if (!unchanged) drop_file_pages(s.id);
    }
    if (write_behind) drop_file_pages(s.id);
    if (write_behind) created_.insert(s.id);
    if (reopened && !write_behind && cached && held_in_place_.count(s.id) && !created_.count(s.id)) {
      write_back = true;
    } else if (reopened && (created_.count(s.id) || held_in_place_.count(s.id))) {
      write_behind = true;
    }
  }
  if (write_behind || write_back) {
    // Reads past the host's size come from the held bytes.
    const int64_t size = inner_.seek(handle, 0, seek_from_end);
    if (size < 0) write_behind = write_back = false;
    s.disk_size = size;
    s.changed_end = size;
    s.inner_position = size >= 0 ? size : -1;
  }
  s.write_behind = write_behind;
  s.write_back = write_back;
  streams_[handle] = std::move(s);
  Stream& tracked = streams_[handle];
  if (tracked.identified) note_sharing(tracked.id);
  // Another handle of the file may hold bytes that this one must see.
  before_access(handle, tracked, false);
  return handle;
}

Handle BufferedFileSystem::open(const char* path, uint16_t mode) {
  const Handle handle = inner_.open(path, mode);
  const bool writable = (mode & 0x07) != access_read_only;
  track(handle, false, writable, writable && (mode & 0x70) != share_deny_none);
  if (Stream* s = stream(handle)) s->path = path;
  return handle;
}

Handle BufferedFileSystem::create(const char* path, uint16_t attributes) {
  return track(inner_.create(path, attributes), true, false, true);
}

Handle BufferedFileSystem::extended_open(const char* path, uint16_t mode, uint16_t attributes,
                                         uint16_t action) {
  // The run's own file when it comes into being or is emptied here.
  FileId id;
  const bool existed = identify(path, &id);
  const bool replaces = (action & 0x0F) == action_replace_if_exists;
  const bool writable = (mode & 0x07) != access_read_only;
  const Handle handle = inner_.extended_open(path, mode, attributes, action);
  return track(handle, writable && (replaces || !existed), writable,
               writable && (mode & 0x70) != share_deny_none);
}

void BufferedFileSystem::note_sharing(const FileId& id) {
  size_t count = 0;
  for (const auto& [handle, t] : streams_) count += t.identified && t.id == id;
  for (auto& [handle, t] : streams_) {
    if (t.identified && t.id == id) t.shared = count > 1;
  }
}

void BufferedFileSystem::before_access(Handle handle, const Stream& s, bool writing) {
  if (!s.shared) return;
  for (auto& [other, t] : streams_) {
    if (other == handle || !t.identified || t.id != s.id) continue;
    if (holds(t) && flush(other, t) != Flush::done) {
      t.flush_failed = true;
      t.flush_error = t.flush_error ? t.flush_error : last_error();
    }
    if (writing) t.ahead_length = 0;
  }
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

BufferedFileSystem::Flush BufferedFileSystem::flush(Handle handle, Stream& s) {
  size_t done = 0;
  Flush outcome = Flush::done;
  for (; done < s.held.size(); ++done) {
    Run& run = s.held[done];
    if (!place(handle, s, run.offset)) {
      outcome = Flush::failed;
      break;
    }
    const uint32_t length = static_cast<uint32_t>(run.bytes.size());
    const int32_t put = inner_.write(handle, run.bytes.data(), length);
    note_stored(s, run.offset, run.bytes.data(), put, length);
    if (put < 0) {
      own_error_ = false;
      s.inner_position = -1;
      outcome = Flush::failed;
      break;
    }
    s.inner_position += put;
    s.disk_size = std::max(s.disk_size, s.inner_position);
    if (static_cast<uint32_t>(put) < length) {
      // What was stored is no longer held; the rest waits for the next try.
      run.bytes.erase(run.bytes.begin(), run.bytes.begin() + put);
      run.offset += put;
      s.held_bytes -= static_cast<size_t>(put);
      outcome = Flush::short_write;
      break;
    }
    s.held_bytes -= length;
  }
  s.held.erase(s.held.begin(), s.held.begin() + static_cast<std::ptrdiff_t>(done));
  if (outcome == Flush::done && s.changed != 0) outcome = write_pages(handle, s);
  return outcome;
}

int64_t BufferedFileSystem::held_end(const Stream& s, int64_t disk_size) {
  int64_t end = disk_size;
  if (!s.held.empty()) end = std::max(end, s.held.back().end());
  if (s.changed != 0) end = std::max(end, s.changed_end);
  return end;
}

void BufferedFileSystem::note_size(const Stream& s, int64_t end) {
  if (!s.shared) return;
  for (auto& [other, t] : streams_) {
    if (t.identified && t.id == s.id) t.disk_size = std::max(t.disk_size, end);
  }
}

int32_t BufferedFileSystem::new_page(const FileId& id, int64_t index) {
  if (free_slots_.empty()) {
    const int32_t oldest = oldest_[0] >= 0 ? oldest_[0] : oldest_[1];
    if (oldest < 0) return -1;  // every page is changed
    discard_page(oldest);
  }
  // The bytes of every page at once, the first time one is needed: a run
  // that reads nothing through the cache takes no memory for it.
  if (!page_store_) page_store_.reset(new uint8_t[cache_pages_limit * cache_page]);
  const int32_t slot = free_slots_.back();
  free_slots_.pop_back();
  Page& page = pages_[static_cast<size_t>(slot)];
  page.id = id;
  page.index = index;
  page.bytes = page_store_.get() + static_cast<size_t>(slot) * cache_page;
  page.valid = 0;
  page.used = true;
  page.changed = false;
  page.owner = -1;
  page.again = false;
  page.around = false;
  page.newer = page.older = -1;
  size_t at = page_home(id, index);
  while (page_hash_[at] >= 0) at = (at + 1) & (hash_slots - 1);
  page_hash_[at] = slot;
  ++used_pages_;
  return slot;
}

void BufferedFileSystem::erase_page(int32_t slot) {
  Page& page = pages_[static_cast<size_t>(slot)];
  constexpr size_t mask = hash_slots - 1;
  size_t hole = page_home(page.id, page.index);
  while (page_hash_[hole] != slot) hole = (hole + 1) & mask;
  // Later entries of the probe run move up into the hole unless their home
  // lies after it.
  for (size_t at = (hole + 1) & mask; page_hash_[at] >= 0; at = (at + 1) & mask) {
    const Page& other = pages_[static_cast<size_t>(page_hash_[at])];
    const size_t home = page_home(other.id, other.index);
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      page_hash_[hole] = page_hash_[at];
      hole = at;
    }
  }
  page_hash_[hole] = -1;
  page.used = false;
  page.changed = false;
  page.owner = -1;
  free_slots_.push_back(slot);
  --used_pages_;
}

void BufferedFileSystem::discard_page(int32_t slot) {
  Page& page = pages_[static_cast<size_t>(slot)];
  if (page.changed) {
    --changed_count_;
    if (Stream* owner = stream(page.owner)) --owner->changed;
  } else {
    leave_ages(slot);
  }
  erase_page(slot);
}

void BufferedFileSystem::make_newest(int32_t slot) {
  Page& page = pages_[static_cast<size_t>(slot)];
  const int kind = page.again ? 1 : 0;
  page.newer = -1;
  page.older = newest_[kind];
  if (newest_[kind] >= 0) pages_[static_cast<size_t>(newest_[kind])].newer = slot;
  newest_[kind] = slot;
  if (oldest_[kind] < 0) oldest_[kind] = slot;
  ++aged_[kind];
}

void BufferedFileSystem::leave_ages(int32_t slot) {
  Page& page = pages_[static_cast<size_t>(slot)];
  const int kind = page.again ? 1 : 0;
  if (page.newer >= 0) {
    pages_[static_cast<size_t>(page.newer)].older = page.older;
  } else {
    newest_[kind] = page.older;
  }
  if (page.older >= 0) {
    pages_[static_cast<size_t>(page.older)].newer = page.newer;
  } else {
    oldest_[kind] = page.newer;
  }
  page.newer = page.older = -1;
  --aged_[kind];
}

void BufferedFileSystem::touch_page(int32_t slot) {
  Page& page = pages_[static_cast<size_t>(slot)];
  if (page.changed || slot == newest_[1]) return;
  leave_ages(slot);
  page.again = true;
  make_newest(slot);
  if (aged_[1] * read_again_share[1] > (aged_[0] + aged_[1]) * read_again_share[0]) {
    // The least recently used of them counts as read once again.
    const int32_t oldest = oldest_[1];
    leave_ages(oldest);
    pages_[static_cast<size_t>(oldest)].again = false;
    make_newest(oldest);
  }
}

void BufferedFileSystem::gather_changed(Handle handle) {
  page_order_.clear();
  for (size_t slot = 0; slot < cache_pages_limit; ++slot) {
    const Page& page = pages_[slot];
    if (page.used && page.changed && page.owner == handle) page_order_.push_back(static_cast<int32_t>(slot));
  }
  std::sort(page_order_.begin(), page_order_.end(), [this](int32_t a, int32_t b) {
    return pages_[static_cast<size_t>(a)].index < pages_[static_cast<size_t>(b)].index;
  });
}

bool BufferedFileSystem::change_pages(Handle handle, Stream& s, const uint8_t* bytes, uint32_t count) {
  int64_t at = s.position;
  uint32_t done = 0;
  while (done < count) {
    const int64_t index = at / cache_page;
    const int64_t start = index * cache_page;
    const uint32_t from = static_cast<uint32_t>(at - start);
    const uint32_t piece = std::min(cache_page - from, count - done);
    int32_t slot = find_page(s.id, index);
    bool fresh = false;
    if (slot < 0) {
      slot = new_page(s.id, index);
      bool readable = slot >= 0;  // no room: every page is changed, after failed writes
      if (readable) {
        Page& page = pages_[static_cast<size_t>(slot)];
        std::memset(page.bytes, 0, cache_page);
        if (piece < cache_page && start < s.disk_size) {
          // The bytes of the page around the write, as the host has them.
          int32_t got = -1;
          if (place(handle, s, start)) {
            got = inner_.read(handle, page.bytes, cache_page);
            if (got < 0) {
              own_error_ = false;
              s.inner_position = -1;
            } else {
              s.inner_position += got;
            }
          }
          readable = got >= 0;
          if (readable) page.valid = static_cast<uint32_t>(got);
        }
        if (!readable) erase_page(slot);
      }
      if (!readable) {
        // The piece goes through at once, as it would unheld.
        if (!place(handle, s, at)) return false;
        const int32_t put = inner_.write(handle, bytes + done, piece);
        if (put < 0) {
          own_error_ = false;
          s.inner_position = -1;
          return false;
        }
        s.inner_position += put;
        if (s.inner_position > s.disk_size) {
          // A changed page that ended the file now has the host's zeros
          // after its bytes.
          const int32_t last = find_page(s.id, s.disk_size / cache_page);
          if (last >= 0 && pages_[static_cast<size_t>(last)].changed) {
            Page& ending = pages_[static_cast<size_t>(last)];
            const int64_t last_start = ending.index * cache_page;
            ending.valid = static_cast<uint32_t>(
                std::max<int64_t>(ending.valid, std::min<int64_t>(cache_page, s.inner_position - last_start)));
          }
          s.disk_size = s.inner_position;
        }
        note_size(s, s.inner_position);
        if (static_cast<uint32_t>(put) < piece) {
          fail(dos_disk_full);
          return false;
        }
        done += piece;
        at += piece;
        continue;
      }
      fresh = true;
    }
    Page& page = pages_[static_cast<size_t>(slot)];
    std::memcpy(page.bytes + from, bytes + done, piece);
    page.valid = std::max(page.valid, from + piece);
    if (!page.changed) {
      if (!fresh) leave_ages(slot);
      page.changed = true;
      page.around = false;
      page.owner = handle;
      ++s.changed;
      ++changed_count_;
    } else if (page.owner != handle) {
      // Left changed by another handle whose write failed: this one's now.
      if (Stream* other = stream(page.owner)) --other->changed;
      page.owner = handle;
      ++s.changed;
    }
    done += piece;
    at += piece;
  }
  s.changed_end = std::max(s.changed_end, at);
  return true;
}

BufferedFileSystem::Flush BufferedFileSystem::write_pages(Handle handle, Stream& s) {
  Flush outcome = Flush::done;
  gather_changed(handle);
  size_t next = 0;
  std::vector<int32_t>& run = run_pages_;
  while (next < page_order_.size()) {
    // A run of neighbouring pages, whole ones but the last; a few kept
    // unchanged pages between two changed ones go along (the host has
    // those bytes already), so that nodes close together cost one write.
    const int64_t first = pages_[static_cast<size_t>(page_order_[next])].index;
    run.clear();
    size_t taken = 0;  // changed pages in the run
    uint32_t length = 0;
    while (next + taken < page_order_.size() && run.size() < write_back_pages) {
      const int32_t slot = page_order_[next + taken];
      const Page& page = pages_[static_cast<size_t>(slot)];
      const int64_t expected = first + static_cast<int64_t>(run.size());
      if (page.index != expected) {
        const int64_t gap = page.index - expected;
        if (gap > static_cast<int64_t>(page_group) - 1 || run.size() + static_cast<size_t>(gap) >= write_back_pages)
          break;
        const size_t before = run.size();
        for (int64_t i = expected; i < page.index; ++i) {
          const int32_t kept = find_page(s.id, i);
          if (kept < 0 || pages_[static_cast<size_t>(kept)].valid < cache_page) break;
          run.push_back(kept);
        }
        if (run.size() != before + static_cast<size_t>(gap)) {
          run.resize(before);
          break;
        }
        length += static_cast<uint32_t>(gap) * cache_page;
      }
      run.push_back(slot);
      ++taken;
      length += page.valid;
      if (page.valid < cache_page) break;
    }
    const uint8_t* source = pages_[static_cast<size_t>(run.front())].bytes;
    if (run.size() > 1) {
      staging_.resize(std::max<size_t>(staging_.size(), static_cast<size_t>(write_back_pages) * cache_page));
      for (size_t i = 0; i < run.size(); ++i) {
        const Page& page = pages_[static_cast<size_t>(run[i])];
        std::memcpy(staging_.data() + i * cache_page, page.bytes, page.valid);
      }
      source = staging_.data();
    }
    const int64_t offset = first * cache_page;
    if (!place(handle, s, offset)) {
      outcome = Flush::failed;
      break;
    }
    const int32_t put = inner_.write(handle, source, length);
    if (put < 0) {
      own_error_ = false;
      s.inner_position = -1;
      outcome = Flush::failed;
      break;
    }
    s.inner_position += put;
    s.disk_size = std::max(s.disk_size, s.inner_position);
    note_size(s, s.inner_position);
    // The pages stored whole are unchanged from now on.
    uint32_t stored = 0;
    for (const int32_t slot : run) {
      Page& page = pages_[static_cast<size_t>(slot)];
      stored += page.valid;
      if (stored > static_cast<uint32_t>(put)) break;
      if (!page.changed) continue;  // went along
      --s.changed;
      --changed_count_;
      page.changed = false;
      page.owner = -1;
      page.again = false;
      if (page.valid < cache_page) {
        erase_page(slot);  // only whole pages are kept: the end moves
        continue;
      }
      make_newest(slot);
    }
    next += taken;
    if (static_cast<uint32_t>(put) < length) {
      outcome = Flush::short_write;
      break;
    }
  }
  return outcome;
}

void BufferedFileSystem::write_other_pages(Handle handle) {
  for (auto& [other, t] : streams_) {
    if (other == handle || t.changed == 0) continue;
    if (write_pages(other, t) != Flush::done) {
      t.flush_failed = true;
      t.flush_error = t.flush_error ? t.flush_error : last_error();
    }
  }
}

bool BufferedFileSystem::report_deferred(Stream& s) {
  if (!s.flush_failed) return false;
  s.flush_failed = false;
  fail(s.flush_error ? s.flush_error : dos_write_fault);
  s.flush_error = 0;
  return true;
}

void BufferedFileSystem::hold(Stream& s, int64_t offset, const uint8_t* bytes, uint32_t count) {
  const int64_t end = offset + count;
  std::vector<Run>& runs = s.held;
  // The first run that ends at or after offset; it and those that start at
  // or before end touch the new bytes.
  auto first = std::lower_bound(runs.begin(), runs.end(), offset,
                                [](const Run& run, int64_t at) { return run.end() < at; });
  auto last = first;
  while (last != runs.end() && last->offset <= end) ++last;
  if (first == last) {
    runs.insert(first, Run{offset, std::vector<uint8_t>(bytes, bytes + count)});
    s.held_bytes += count;
    return;
  }
  const int64_t start = std::min(offset, first->offset);
  const int64_t stop = std::max(end, (last - 1)->end());
  if (last - first == 1 && start == first->offset) {
    // The usual case: an append to a run, or a rewrite inside it.
    const size_t before = first->bytes.size();
    if (stop > first->end()) first->bytes.resize(static_cast<size_t>(stop - first->offset));
    std::memcpy(first->bytes.data() + (offset - first->offset), bytes, count);
    s.held_bytes += first->bytes.size() - before;
    return;
  }
  Run merged{start, std::vector<uint8_t>(static_cast<size_t>(stop - start))};
  for (auto run = first; run != last; ++run) {
    std::memcpy(merged.bytes.data() + (run->offset - start), run->bytes.data(), run->bytes.size());
    s.held_bytes -= run->bytes.size();
  }
  std::memcpy(merged.bytes.data() + (offset - start), bytes, count);
  s.held_bytes += merged.bytes.size();
  const auto at = runs.erase(first, last);
  runs.insert(at, std::move(merged));
}

int32_t BufferedFileSystem::inner_read(Handle handle, Stream& s, uint8_t* bytes, uint32_t count) {
  if (!place(handle, s, s.position)) return -1;
  const int32_t got = inner_.read(handle, bytes, count);
  if (got < 0) {
    own_error_ = false;
    s.inner_position = -1;
    return -1;
  }
  s.inner_position += got;
  return got;
}

int32_t BufferedFileSystem::read_disk(Handle handle, Stream& s, uint8_t* bytes, uint32_t wanted) {
  // Reading on where the last read or one of the last writes ended: the
  // next bytes follow.
  bool sequential = s.position == s.last_read_end;
  for (const int64_t end : s.write_ends) sequential |= s.position == end;
  uint32_t done = 0;
  while (done < wanted) {
    const int64_t at = s.position;
    if (s.ahead_length && at >= s.ahead_offset &&
        at < s.ahead_offset + static_cast<int64_t>(s.ahead_length)) {
      const size_t from = static_cast<size_t>(at - s.ahead_offset);
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(s.ahead_length - from, wanted - done));
      std::memcpy(bytes + done, s.ahead.data() + from, piece);
      done += piece;
      s.position += piece;
      continue;
    }
    const uint32_t rest = wanted - done;
    // A page the cache already keeps is served from it even on a sequential
    // read: a node read after its neighbour costs no host read.
    if (s.cached && rest < read_block && done == 0 &&
        (!sequential || s.write_back || find_page(s.id, at / cache_page) >= 0)) {
      return read_cached(handle, s, bytes, rest);
    }
    if (rest >= read_block || (!sequential && done == 0)) {
      const int32_t got = inner_read(handle, s, bytes + done, rest);
      if (got < 0) {
        if (done > 0) break;
        return -1;
      }
      done += static_cast<uint32_t>(got);
      s.position += got;
      break;
    }
    s.ahead.resize(read_block);
    s.ahead_length = 0;
    s.ahead_offset = at;
    const int32_t got = inner_read(handle, s, s.ahead.data(), read_block);
    if (got < 0) {
      if (done > 0) break;
      return -1;
    }
    if (got == 0) break;
    s.ahead_length = static_cast<size_t>(got);
    overlay(handle, s, at, s.ahead.data(), s.ahead_length);  // the block holds the file as it will be
  }
  return static_cast<int32_t>(done);
}

int32_t BufferedFileSystem::read_cached(Handle handle, Stream& s, uint8_t* bytes, uint32_t wanted) {
  uint32_t done = 0;
  while (done < wanted) {
    const int64_t index = s.position / cache_page;
    const int64_t start = index * cache_page;
    const uint32_t from = static_cast<uint32_t>(s.position - start);
    const int32_t slot = find_page(s.id, index);
    if (slot >= 0) {
      Page& page = pages_[static_cast<size_t>(slot)];
      if (!page.around) {
        touch_page(slot);
      } else {
        // Its first read: still a page read once, now the most recent.
        page.around = false;
        ++s.around_used;
        if (!page.changed) {
          leave_ages(slot);
          make_newest(slot);
        }
      }
      if (from >= page.valid) break;
      const uint32_t piece = std::min(page.valid - from, wanted - done);
      std::memcpy(bytes + done, page.bytes + from, piece);
      done += piece;
      s.position += piece;
      if (page.valid < cache_page) break;
      continue;
    }
    // The missing pages from here on that the read covers, in one host read.
    const uint32_t span = static_cast<uint32_t>(std::min<uint64_t>(
        (from + (wanted - done) + cache_page - 1) / cache_page, missed_pages));
    uint32_t missing = 1;
    while (missing < span && find_page(s.id, index + missing) < 0) ++missing;
    // A miss takes the missing pages of its group along while at least a
    // quarter of such pages are read afterwards (an index read near its
    // last nodes, records close together): one host read where the next
    // misses would cost several. Fewer do not pay for the bytes copied and
    // the pages pushed out (keys looked up all over an index). Every so
    // often it does so anyway, to see.
    if (s.around_read >= 1024) {
      s.around_read /= 2;
      s.around_used /= 2;
    }
    const bool around = s.around_used * 4 >= s.around_read || ++s.misses % 16 == 0;
    int64_t first = index;
    if (around) {
      const int64_t group = index - index % page_group;
      while (first > group && find_page(s.id, first - 1) < 0) --first;
      while (index + missing < group + page_group && find_page(s.id, index + missing) < 0) ++missing;
    }
    const uint32_t count = static_cast<uint32_t>(index - first) + missing;
    const uint32_t skip = static_cast<uint32_t>(index - first) * cache_page;  // bytes before the page asked
    // One page is read straight into its slot; more through the staging
    // bytes.
    const int32_t single = count == 1 ? new_page(s.id, index) : -1;
    uint8_t* read_into;
    if (single >= 0) {
      read_into = pages_[static_cast<size_t>(single)].bytes;
    } else {
      staging_.resize(std::max<size_t>(staging_.size(), static_cast<size_t>(write_back_pages) * cache_page));
      read_into = staging_.data();
    }
    int32_t got = -1;
    if (place(handle, s, first * cache_page)) {
      got = inner_.read(handle, read_into, count * cache_page);
      if (got < 0) {
        own_error_ = false;
        s.inner_position = -1;
      } else {
        s.inner_position += got;
      }
    }
    // Only whole pages are kept: the end of a file moves with its writes.
    // (A slot given up keeps its bytes until the next page takes it.)
    if (single >= 0) {
      if (got == static_cast<int32_t>(cache_page)) {
        pages_[static_cast<size_t>(single)].valid = cache_page;
        make_newest(single);
      } else {
        erase_page(single);
      }
    }
    if (got < 0) {
      if (done > 0) break;
      return -1;
    }
    for (uint32_t i = 0; single < 0 && (i + 1) * cache_page <= static_cast<uint32_t>(got); ++i) {
      const int32_t kept = new_page(s.id, first + i);
      if (kept < 0) break;
      Page& page = pages_[static_cast<size_t>(kept)];
      std::memcpy(page.bytes, read_into + i * cache_page, cache_page);
      page.valid = cache_page;
      if (first + i < index || first + i >= index + span) {
        page.around = true;
        ++s.around_read;
      }
      make_newest(kept);
    }
    if (static_cast<uint32_t>(got) <= skip) break;  // the file ends before the page asked
    const uint32_t valid = static_cast<uint32_t>(got) - skip;
    if (from >= valid) break;
    const uint32_t piece = std::min(valid - from, wanted - done);
    std::memcpy(bytes + done, read_into + skip + from, piece);
    done += piece;
    s.position += piece;
    if (valid < missing * cache_page) break;
  }
  return static_cast<int32_t>(done);
}

void BufferedFileSystem::note_stored(const Stream& s, int64_t offset, const uint8_t* bytes, int32_t put,
                                     uint32_t asked) {
  if (used_pages_ == 0 || asked == 0) return;
  if (!s.identified) {
    forget_cached_reads();
    return;
  }
  const int64_t stored_end = offset + std::max<int32_t>(put, 0);
  const int64_t asked_end = offset + asked;
  for (int64_t index = offset / cache_page; index * cache_page < asked_end; ++index) {
    const int32_t slot = find_page(s.id, index);
    if (slot < 0) continue;
    const int64_t start = index * cache_page;
    const int64_t lo = std::max(offset, start);
    const int64_t hi = std::min(asked_end, start + static_cast<int64_t>(cache_page));
    if (hi > stored_end) {
      // What the host holds there is not known.
      discard_page(slot);
      continue;
    }
    std::memcpy(pages_[static_cast<size_t>(slot)].bytes + (lo - start), bytes + (lo - offset),
                static_cast<size_t>(hi - lo));
  }
}

void BufferedFileSystem::drop_file_pages(const FileId& id) {
  if (used_pages_ == 0) return;
  for (size_t slot = 0; slot < cache_pages_limit; ++slot) {
    if (pages_[slot].used && pages_[slot].id == id) discard_page(static_cast<int32_t>(slot));
  }
}

void BufferedFileSystem::forget_cached_reads() {
  // Changed pages stay: they are held bytes, not copies of the host's.
  if (used_pages_ > changed_count_) {
    for (size_t slot = 0; slot < cache_pages_limit; ++slot) {
      if (pages_[slot].used && !pages_[slot].changed) erase_page(static_cast<int32_t>(slot));
    }
  }
  newest_[0] = newest_[1] = oldest_[0] = oldest_[1] = -1;
  aged_[0] = aged_[1] = 0;
  closed_.clear();
}

BufferedFileSystem::Stamp BufferedFileSystem::stamp_of(const struct stat& info) {
  return Stamp{static_cast<int64_t>(info.st_size), static_cast<int64_t>(info.st_mtim.tv_sec),
               static_cast<int64_t>(info.st_mtim.tv_nsec), static_cast<int64_t>(info.st_ctim.tv_sec),
               static_cast<int64_t>(info.st_ctim.tv_nsec)};
}

void BufferedFileSystem::overlay(Handle handle, const Stream& s, int64_t offset, uint8_t* bytes,
                                 size_t length) const {
  const int64_t stop = offset + static_cast<int64_t>(length);
  // The runs are sorted and disjoint: from the first that ends after offset.
  for (auto run = std::upper_bound(s.held.begin(), s.held.end(), offset,
                                   [](int64_t at, const Run& r) { return at < r.end(); });
       run != s.held.end() && run->offset < stop; ++run) {
    const int64_t lo = std::max(run->offset, offset);
    const int64_t hi = std::min(run->end(), stop);
    if (lo < hi) std::memcpy(bytes + (lo - offset), run->bytes.data() + (lo - run->offset), static_cast<size_t>(hi - lo));
  }
  if (s.changed == 0 || length == 0) return;
  for (int64_t index = offset / cache_page; index * static_cast<int64_t>(cache_page) < stop; ++index) {
    const int32_t slot = find_page(s.id, index);
    if (slot < 0) continue;
    const Page& page = pages_[static_cast<size_t>(slot)];
    if (!page.changed || page.owner != handle) continue;
    const int64_t start = index * static_cast<int64_t>(cache_page);
    const int64_t lo = std::max(start, offset);
    const int64_t hi = std::min(start + static_cast<int64_t>(page.valid), stop);
    if (lo < hi) std::memcpy(bytes + (lo - offset), page.bytes + (lo - start), static_cast<size_t>(hi - lo));
  }
}

int32_t BufferedFileSystem::read(Handle handle, void* buffer, uint32_t count) {
  Stream* found = stream(handle);
  if (!found) {
    const int32_t got = inner_.read(handle, buffer, count);
    if (got < 0) own_error_ = false;
    return got;
  }
  Stream& s = *found;
  before_access(handle, s, false);
  uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (!holds(s)) {
    const int32_t got = read_disk(handle, s, bytes, wanted);
    s.last_read_end = s.position;
    return got;
  }
  if (s.shared) {
    // Another handle reads the file from the host too: no bytes held.
    const Flush outcome = flush(handle, s);
    if (outcome == Flush::short_write) return fail(dos_disk_full);
    if (outcome == Flush::failed) return -1;
    const int32_t got = read_disk(handle, s, bytes, wanted);
    s.last_read_end = s.position;
    return got;
  }
  // The file as it will be: the host's bytes up to its size, zeros in a gap
  // that a write past the end left, and the held bytes over them.
  const int64_t start = s.position;
  const int64_t end = held_end(s, s.disk_size);
  if (start >= end) return 0;
  wanted = static_cast<uint32_t>(std::min<int64_t>(wanted, end - start));
  const uint32_t from_disk =
      static_cast<uint32_t>(std::clamp<int64_t>(s.disk_size - start, 0, static_cast<int64_t>(wanted)));
  int32_t got = from_disk ? read_disk(handle, s, bytes, from_disk) : 0;
  if (got < 0) return -1;
  if (static_cast<uint32_t>(got) == from_disk) {
    std::memset(bytes + from_disk, 0, wanted - from_disk);
    got = static_cast<int32_t>(wanted);
  }
  s.position = start + got;
  s.last_read_end = s.position;
  if (s.write_back && from_disk < read_block) {
    // The cache served the host's part with the changed pages in it.
    if (static_cast<uint32_t>(got) > from_disk)
      overlay(handle, s, start + from_disk, bytes + from_disk, static_cast<size_t>(got) - from_disk);
  } else {
    overlay(handle, s, start, bytes, static_cast<size_t>(got));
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
  if (report_deferred(s)) return -1;
  before_access(handle, s, true);
  const uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  if (wanted == 0) return 0;

  // Keep this handle's read-ahead block as the file will be.
  if (s.ahead_length) {
    const int64_t from = std::max(s.position, s.ahead_offset);
    const int64_t to = std::min(s.position + wanted, s.ahead_offset + static_cast<int64_t>(s.ahead_length));
    if (from < to) {
      std::memcpy(s.ahead.data() + (from - s.ahead_offset), bytes + (from - s.position),
                  static_cast<size_t>(to - from));
    }
  }

  if (s.write_back && wanted >= read_block) {
    // A large write goes through, after the pages it may cover: the
    // changed pages stay few.
    switch (s.changed == 0 ? Flush::done : write_pages(handle, s)) {
      case Flush::done:
        break;
      case Flush::short_write:
        return 0;
      case Flush::failed:
        return -1;
    }
  } else if (s.write_back) {
    if (!change_pages(handle, s, bytes, wanted)) {
      s.ahead_length = 0;
      return -1;
    }
    s.position += wanted;
    s.write_ends[s.next_write_end++ % std::size(s.write_ends)] = s.position;
    if (changed_count_ <= changed_pages_limit) return static_cast<int32_t>(wanted);
    // The cache is full: every changed page goes to the host.
    write_other_pages(handle);
    switch (flush(handle, s)) {
      case Flush::done:
        return static_cast<int32_t>(wanted);
      case Flush::short_write:
        return 0;  // the disk is full: nothing of this call counts as stored
      case Flush::failed:
        break;
    }
    return -1;
  }

  if (!s.write_behind) {
    if (!place(handle, s, s.position)) return -1;
    const int32_t put = inner_.write(handle, bytes, wanted);
    note_stored(s, s.position, bytes, put, wanted);
    if (put < 0) {
      own_error_ = false;
      s.inner_position = -1;
      s.ahead_length = 0;
      return -1;
    }
    s.inner_position += put;
    s.disk_size = std::max(s.disk_size, s.inner_position);
    note_size(s, s.inner_position);
    s.position += put;
    s.write_ends[s.next_write_end++ % std::size(s.write_ends)] = s.position;
    if (static_cast<uint32_t>(put) < wanted) s.ahead_length = 0;
    return put;
  }

  hold(s, s.position, bytes, wanted);
  s.position += wanted;
  s.write_ends[s.next_write_end++ % std::size(s.write_ends)] = s.position;
  if (s.held_bytes < held_bytes_limit && s.held.size() <= held_runs_limit) return static_cast<int32_t>(wanted);
  switch (flush(handle, s)) {
    case Flush::done:
      return static_cast<int32_t>(wanted);
    case Flush::short_write:
      s.ahead_length = 0;
      return 0;  // the disk is full: nothing of this call counts as stored
    case Flush::failed:
      break;
  }
  s.ahead_length = 0;
  return -1;
}

int64_t BufferedFileSystem::seek(Handle handle, int64_t offset, int origin) {
  Stream* found = stream(handle);
  if (!found || (origin != seek_from_start && origin != seek_from_current)) {
    if (found && origin == seek_from_end) {
      // The size on the host, or past it the end of the held bytes.
      found->inner_position = -1;
      const int64_t end = inner_.seek(handle, 0, seek_from_end);
      if (end < 0) {
        own_error_ = false;
        return -1;
      }
      found->inner_position = end;
      found->disk_size = end;
      const int64_t size = held_end(*found, end);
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
  Stream& s = *found;
  uint16_t code = 0;
  if (report_deferred(s)) code = last_error();
  if (holds(s)) {
    const Flush outcome = flush(handle, s);
    if (outcome == Flush::short_write && !code) code = dos_disk_full;
    if (outcome == Flush::failed && !code) code = last_error() ? last_error() : dos_write_fault;
  }
  // Changed pages the close could not write go with the handle (it fails).
  if (s.changed != 0) {
    gather_changed(handle);
    for (const int32_t slot : page_order_) discard_page(slot);
  }
  const bool identified = s.identified;
  const FileId id = s.id;
  streams_.erase(handle);
  if (identified) {
    note_sharing(id);
    bool open_here = false;
    for (const auto& [other, t] : streams_) open_here |= t.identified && t.id == id;
    struct stat info;
    if (!open_here) {
      if (code == 0 && ::fstat(handle, &info) == 0) {
        closed_[id] = stamp_of(info);
      } else {
        drop_file_pages(id);
      }
    }
  }
  const int result = inner_.close(handle);
  if (code) return fail(code);
  if (result < 0) own_error_ = false;
  return result;
}

Handle BufferedFileSystem::reopen(Handle handle, const char* path, uint16_t mode) {
  Stream* s = stream(handle);
  const bool locks = (mode & 0x07) != access_read_only && (mode & 0x70) != share_deny_none;
  if (s && s->identified && s->cached && locks && !s->shared && !s->path.empty() && s->path == path) {
    s->position = 0;
    return handle;
  }
  return FileSystem::reopen(handle, path, mode);
}

int BufferedFileSystem::get_file_time(Handle handle, uint16_t* date, uint16_t* time) {
  if (Stream* s = stream(handle)) {
    const Flush outcome = !holds(*s) ? Flush::done : flush(handle, *s);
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
    const Flush outcome = !holds(*s) ? Flush::done : flush(handle, *s);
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
    for (auto& [handle, s] : streams_) {
      if (!s.identified || s.id != id || !holds(s)) continue;
      const Flush outcome = flush(handle, s);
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
  if (identified) {
    bool still_open = false;
    for (const auto& [handle, s] : streams_) still_open |= s.identified && s.id == id;
    if (!still_open) {
      created_.erase(id);
      held_in_place_.erase(id);
      closed_.erase(id);
      drop_file_pages(id);
    }
  }
  return result;
}

void BufferedFileSystem::hold_writes(Handle handle) {
  Stream* held = stream(handle);
  if (!held || !held->identified) return;
  const FileId id = held->id;
  held_in_place_.insert(id);
  for (auto& [h, s] : streams_) {
    if (!s.identified || s.id != id || s.write_behind || s.write_back) continue;
    // Reads past the host's size come from the held bytes, as for a file
    // opened write-behind.
    const int64_t size = inner_.seek(h, 0, seek_from_end);
    if (size < 0) continue;  // stays write-through
    s.disk_size = size;
    s.changed_end = size;
    s.inner_position = size;
    if (s.cached) {
      s.write_back = true;
      s.ahead_length = 0;  // reads come from the pages
    } else {
      s.write_behind = true;
    }
  }
}

int BufferedFileSystem::write_through(Handle handle) {
  Stream* held = stream(handle);
  if (!held || !held->identified) return 0;
  const FileId id = held->id;
  int result = 0;
  for (auto& [h, s] : streams_) {
    if (!s.identified || s.id != id || !(s.write_behind || s.write_back)) continue;
    if (holds(s) && flush(h, s) != Flush::done) {
      result = -1;
      continue;  // still held: its close writes them again
    }
    s.write_back = false;
    if (!created_.count(id)) s.write_behind = false;
  }
  if (result == 0) held_in_place_.erase(id);
  return result;
}

int BufferedFileSystem::sync(Handle handle) {
  if (Stream* s = stream(handle)) {
    if (report_deferred(*s)) return -1;
    const Flush outcome = !holds(*s) ? Flush::done : flush(handle, *s);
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
  for (auto& [handle, s] : streams_) {
    if (!holds(s)) continue;
    if (flush(handle, s) != Flush::done) {
      s.flush_failed = true;
      s.flush_error = s.flush_error ? s.flush_error : last_error();
      result = -1;
    }
  }
  // Another program may write the files next (a hand-over, a child run).
  forget_cached_reads();
  return result;
}

int BufferedFileSystem::release_all() {
  flush_all();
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
  return 0;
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
