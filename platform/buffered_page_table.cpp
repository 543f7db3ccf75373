// The read cache's pages: one fixed table of slots, an open hash of slot
// numbers by file and page number, and the ages of the unchanged pages
// (read once, read again). The rules are in buffered_file_system.h; the
// pages of a file belong to the file, whichever handle read or changed them.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/buffered_file_system.h"

namespace platform {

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
  free_slots_.push_back(slot);
  --used_pages_;
}

void BufferedFileSystem::discard_page(int32_t slot) {
  Page& page = pages_[static_cast<size_t>(slot)];
  if (page.changed) {
    --changed_count_;
    if (OpenFile* file = open_file(page.id)) --file->changed;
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

void BufferedFileSystem::gather_changed(const FileId& id) {
  page_order_.clear();
  for (size_t slot = 0; slot < cache_pages_limit; ++slot) {
    const Page& page = pages_[slot];
    if (page.used && page.changed && page.id == id) page_order_.push_back(static_cast<int32_t>(slot));
  }
  std::sort(page_order_.begin(), page_order_.end(), [this](int32_t a, int32_t b) {
    return pages_[static_cast<size_t>(a)].index < pages_[static_cast<size_t>(b)].index;
  });
}

void BufferedFileSystem::note_stored(OpenFile& f, int64_t offset, const uint8_t* bytes, int32_t put,
                                     uint32_t asked) {
  if (used_pages_ == 0 || asked == 0) return;
  if (!f.identified) {
    forget_cached_reads();
    return;
  }
  const int64_t stored_end = offset + std::max<int32_t>(put, 0);
  const int64_t asked_end = offset + asked;
  for (int64_t index = offset / cache_page; index * cache_page < asked_end; ++index) {
    const int32_t slot = find_page(f.id, index);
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

}  // namespace platform
