// The reads from the host: the read-ahead block of a file read on from
// where a handle's last read or write ended, and the pages read through the
// read cache, with the missing ones around a miss. The rules are in
// buffered_file_system.h; the block and the pages belong to the file.

#include <algorithm>
#include <cstring>

#include "platform/buffered_file_system.h"

namespace platform {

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
  OpenFile& f = *s.file;
  bool sequential = s.position == s.last_read_end;
  for (const int64_t end : s.write_ends) sequential |= s.position == end;
  uint32_t done = 0;
  while (done < wanted) {
    const int64_t at = s.position;
    if (f.ahead_length && at >= f.ahead_offset &&
        at < f.ahead_offset + static_cast<int64_t>(f.ahead_length)) {
      const size_t from = static_cast<size_t>(at - f.ahead_offset);
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(f.ahead_length - from, wanted - done));
      std::memcpy(bytes + done, f.ahead.data() + from, piece);
      done += piece;
      s.position += piece;
      continue;
    }
    const uint32_t rest = wanted - done;
    // A page the cache already keeps is served from it even on a sequential
    // read: a node read after its neighbour costs no host read.
    if (s.locked && f.identified && rest < read_block && done == 0 &&
        (!sequential || f.holding == Holding::pages || find_page(f.id, at / cache_page) >= 0)) {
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
    f.ahead.resize(read_block);
    f.ahead_length = 0;
    f.ahead_offset = at;
    const int32_t got = inner_read(handle, s, f.ahead.data(), read_block);
    if (got < 0) {
      if (done > 0) break;
      return -1;
    }
    if (got == 0) break;
    f.ahead_length = static_cast<size_t>(got);
    overlay(f, at, f.ahead.data(), f.ahead_length);  // the block holds the file as it will be
  }
  return static_cast<int32_t>(done);
}

int32_t BufferedFileSystem::read_cached(Handle handle, Stream& s, uint8_t* bytes, uint32_t wanted) {
  OpenFile& f = *s.file;
  uint32_t done = 0;
  while (done < wanted) {
    const int64_t index = s.position / cache_page;
    const int64_t start = index * cache_page;
    const uint32_t from = static_cast<uint32_t>(s.position - start);
    const int32_t slot = find_page(f.id, index);
    if (slot >= 0) {
      Page& page = pages_[static_cast<size_t>(slot)];
      if (!page.around) {
        touch_page(slot);
      } else {
        // Its first read: still a page read once, now the most recent.
        page.around = false;
        ++f.around_used;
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
    while (missing < span && find_page(f.id, index + missing) < 0) ++missing;
    // A miss takes the missing pages of its group along while at least a
    // quarter of such pages are read afterwards (an index read near its
    // last nodes, records close together): one host read where the next
    // misses would cost several. Fewer do not pay for the bytes copied and
    // the pages pushed out (keys looked up all over an index). Every so
    // often it does so anyway, to see.
    if (f.around_read >= 1024) {
      f.around_read /= 2;
      f.around_used /= 2;
    }
    const bool around = f.around_used * 4 >= f.around_read || ++f.misses % 16 == 0;
    int64_t first = index;
    if (around) {
      const int64_t group = index - index % page_group;
      while (first > group && find_page(f.id, first - 1) < 0) --first;
      while (index + missing < group + page_group && find_page(f.id, index + missing) < 0) ++missing;
    }
    const uint32_t count = static_cast<uint32_t>(index - first) + missing;
    const uint32_t skip = static_cast<uint32_t>(index - first) * cache_page;  // bytes before the page asked
    // One page is read straight into its slot; more through the staging
    // bytes.
    const int32_t single = count == 1 ? new_page(f.id, index) : -1;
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
      const int32_t kept = new_page(f.id, first + i);
      if (kept < 0) break;
      Page& page = pages_[static_cast<size_t>(kept)];
      std::memcpy(page.bytes, read_into + i * cache_page, cache_page);
      page.valid = cache_page;
      if (first + i < index || first + i >= index + span) {
        page.around = true;
        ++f.around_read;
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

}  // namespace platform
