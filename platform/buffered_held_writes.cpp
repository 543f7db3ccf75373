// The held writes of a file: runs of bytes for the files this program made,
// changed pages of the read cache for the files changed in place under the
// rebuild mark, and how they reach the host. The rules are in
// buffered_file_system.h; what is held belongs to the file, whichever handle
// wrote it, and goes out through any handle of the file that may write.

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/buffered_file_system.h"

namespace platform {

BufferedFileSystem::Flush BufferedFileSystem::flush(Handle handle, OpenFile& f) {
  Stream& s = *stream(handle);
  size_t done = 0;
  Flush outcome = Flush::done;
  for (; done < f.held.size(); ++done) {
    Run& run = f.held[done];
    if (!place(handle, s, run.offset)) {
      outcome = Flush::failed;
      break;
    }
    const uint32_t length = static_cast<uint32_t>(run.bytes.size());
    const int32_t put = put_at(handle, s, run.offset, run.bytes.data(), length);
    note_stored(f, run.offset, run.bytes.data(), put, length);
    if (put < 0) {
      outcome = Flush::failed;
      break;
    }
    f.disk_size = std::max(f.disk_size, s.inner_position);
    if (static_cast<uint32_t>(put) < length) {
      // What was stored is no longer held; the rest waits for the next try.
      run.bytes.erase(run.bytes.begin(), run.bytes.begin() + put);
      run.offset += put;
      f.held_bytes -= static_cast<size_t>(put);
      outcome = Flush::short_write;
      break;
    }
    f.held_bytes -= length;
  }
  for (size_t i = 0; i < done; ++i)
    if (f.held[i].bytes.capacity() > f.spare.capacity()) f.spare = std::move(f.held[i].bytes);
  f.held.erase(f.held.begin(), f.held.begin() + static_cast<std::ptrdiff_t>(done));
  if (outcome == Flush::done && f.changed != 0) outcome = write_pages(handle, f);
  return outcome;
}

BufferedFileSystem::Flush BufferedFileSystem::flush_file(Handle handle, OpenFile& f) {
  if (!holds(f)) return Flush::done;
  const Handle through = writer(f, handle);
  if (through < 0) {
    fail(dos_access_denied);
    return Flush::failed;
  }
  return flush(through, f);
}

int64_t BufferedFileSystem::held_end(const OpenFile& f, int64_t disk_size) {
  int64_t end = disk_size;
  if (!f.held.empty()) end = std::max(end, f.held.back().end());
  if (f.changed != 0) end = std::max(end, f.changed_end);
  return end;
}

bool BufferedFileSystem::report_deferred(OpenFile& f) {
  if (!f.deferred_error) return false;
  fail(f.deferred_error);
  f.deferred_error = 0;
  return true;
}

void BufferedFileSystem::empty_file(OpenFile& f) {
  f.held.clear();
  f.held_bytes = 0;
  if (f.identified) drop_file_pages(f.id);
  f.changed = 0;
  f.changed_end = 0;
  f.disk_size = 0;
  f.ahead_length = 0;
}

void BufferedFileSystem::hold(OpenFile& f, int64_t offset, const uint8_t* bytes, uint32_t count) {
  const int64_t end = offset + count;
  std::vector<Run>& runs = f.held;
  // The first run that ends at or after offset; it and those that start at
  // or before end touch the new bytes.
  auto first = std::lower_bound(runs.begin(), runs.end(), offset,
                                [](const Run& run, int64_t at) { return run.end() < at; });
  auto last = first;
  while (last != runs.end() && last->offset <= end) ++last;
  if (first == last) {
    std::vector<uint8_t> run_bytes = std::move(f.spare);
    f.spare.clear();
    run_bytes.assign(bytes, bytes + count);
    runs.insert(first, Run{offset, std::move(run_bytes)});
    f.held_bytes += count;
    return;
  }
  const int64_t start = std::min(offset, first->offset);
  const int64_t stop = std::max(end, (last - 1)->end());
  if (last - first == 1 && start == first->offset) {
    // The usual case: an append to a run, or a rewrite inside it.
    const size_t before = first->bytes.size();
    if (stop > first->end()) first->bytes.resize(static_cast<size_t>(stop - first->offset));
    std::memcpy(first->bytes.data() + (offset - first->offset), bytes, count);
    f.held_bytes += first->bytes.size() - before;
    return;
  }
  Run merged{start, std::vector<uint8_t>(static_cast<size_t>(stop - start))};
  for (auto run = first; run != last; ++run) {
    std::memcpy(merged.bytes.data() + (run->offset - start), run->bytes.data(), run->bytes.size());
    f.held_bytes -= run->bytes.size();
  }
  std::memcpy(merged.bytes.data() + (offset - start), bytes, count);
  f.held_bytes += merged.bytes.size();
  const auto at = runs.erase(first, last);
  runs.insert(at, std::move(merged));
}

void BufferedFileSystem::overlay(const OpenFile& f, int64_t offset, uint8_t* bytes, size_t length) const {
  const int64_t stop = offset + static_cast<int64_t>(length);
  // The runs are sorted and disjoint: from the first that ends after offset.
  for (auto run = std::upper_bound(f.held.begin(), f.held.end(), offset,
                                   [](int64_t at, const Run& r) { return at < r.end(); });
       run != f.held.end() && run->offset < stop; ++run) {
    const int64_t lo = std::max(run->offset, offset);
    const int64_t hi = std::min(run->end(), stop);
    if (lo < hi) std::memcpy(bytes + (lo - offset), run->bytes.data() + (lo - run->offset), static_cast<size_t>(hi - lo));
  }
  if (f.changed == 0 || length == 0) return;
  for (int64_t index = offset / cache_page; index * static_cast<int64_t>(cache_page) < stop; ++index) {
    const int32_t slot = find_page(f.id, index);
    if (slot < 0) continue;
    const Page& page = pages_[static_cast<size_t>(slot)];
    if (!page.changed) continue;
    const int64_t start = index * static_cast<int64_t>(cache_page);
    const int64_t lo = std::max(start, offset);
    const int64_t hi = std::min(start + static_cast<int64_t>(page.valid), stop);
    if (lo < hi) std::memcpy(bytes + (lo - offset), page.bytes + (lo - start), static_cast<size_t>(hi - lo));
  }
}

bool BufferedFileSystem::change_pages(Handle handle, Stream& s, const uint8_t* bytes, uint32_t count) {
  OpenFile& f = *s.file;
  int64_t at = s.position;
  uint32_t done = 0;
  while (done < count) {
    const int64_t index = at / cache_page;
    const int64_t start = index * cache_page;
    const uint32_t from = static_cast<uint32_t>(at - start);
    const uint32_t piece = std::min(cache_page - from, count - done);
    int32_t slot = find_page(f.id, index);
    bool fresh = false;
    if (slot < 0) {
      slot = new_page(f.id, index);
      bool readable = slot >= 0;  // no room: every page is changed, after failed writes
      if (readable) {
        Page& page = pages_[static_cast<size_t>(slot)];
        std::memset(page.bytes, 0, cache_page);
        if (piece < cache_page && start < f.disk_size) {
          // The bytes of the page around the write, as the host has them.
          int32_t got = -1;
          if (s.reads && place(handle, s, start)) {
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
        const int32_t put = put_at(handle, s, at, bytes + done, piece);
        if (put < 0) return false;
        if (s.inner_position > f.disk_size) {
          // A changed page that ended the file now has the host's zeros
          // after its bytes.
          const int32_t last = find_page(f.id, f.disk_size / cache_page);
          if (last >= 0 && pages_[static_cast<size_t>(last)].changed) {
            Page& ending = pages_[static_cast<size_t>(last)];
            const int64_t last_start = ending.index * cache_page;
            ending.valid = static_cast<uint32_t>(
                std::max<int64_t>(ending.valid, std::min<int64_t>(cache_page, s.inner_position - last_start)));
          }
          f.disk_size = s.inner_position;
        }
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
      ++f.changed;
      ++changed_count_;
    }
    done += piece;
    at += piece;
  }
  f.changed_end = std::max(f.changed_end, at);
  return true;
}

BufferedFileSystem::Flush BufferedFileSystem::write_pages(Handle handle, OpenFile& f) {
  Stream& s = *stream(handle);
  Flush outcome = Flush::done;
  gather_changed(f.id);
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
          const int32_t kept = find_page(f.id, i);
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
    const int32_t put = put_at(handle, s, offset, source, length);
    if (put < 0) {
      outcome = Flush::failed;
      break;
    }
    f.disk_size = std::max(f.disk_size, s.inner_position);
    // The pages stored whole are unchanged from now on.
    uint32_t stored = 0;
    for (const int32_t slot : run) {
      Page& page = pages_[static_cast<size_t>(slot)];
      stored += page.valid;
      if (stored > static_cast<uint32_t>(put)) break;
      if (!page.changed) continue;  // went along
      --f.changed;
      --changed_count_;
      page.changed = false;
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

void BufferedFileSystem::write_other_pages(const OpenFile& f) {
  for (auto& [id, other] : files_) {
    OpenFile& g = *other;
    if (&g == &f || g.changed == 0) continue;
    const Handle through = writer(g, -1);
    if (through < 0 || write_pages(through, g) != Flush::done) {
      if (!g.deferred_error) g.deferred_error = through < 0 || !last_error() ? dos_write_fault : last_error();
    }
  }
}

}  // namespace platform
