/*
 * Serves reads, writes and seeks of opened files from memory and gathers the changes into a few
 * disk writes. Opening or creating a path goes through TAKE, which ties the handle to the image
 * held for that path in kept_; transfers then work on the image with a position per handle, and a
 * write flags the pages it touches. WRITE_BACK sends flagged pages to the wrapped file system.
 * Closing a path's last handle leaves the image in kept_ and queues the path in closed_order_,
 * where the oldest is put out first. FLUSH passes over files still open, so it belongs after the
 * last close.
 */
#include "make_board/memory_files.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t chunk = 1u << 24;

}  // namespace

// The size on disk comes from a seek to the end. Taking a path removes it from closed_order_, so
// later closes do not put out an image in use. A negative handle goes back as it came, with
// own_error_ cleared so that last_error asks the wrapped file system.
platform::Handle MemoryFiles::TAKE(platform::Handle handle, const char* path, bool emptied) {
  own_error_ = 0;
  if (handle < 0) return handle;
  const int64_t size = wrapped_.seek(handle, 0, platform::seek_from_end);
  if (size < 0 || wrapped_.seek(handle, 0, platform::seek_from_start) != 0) {
    wrapped_.close(handle);
    return -1;
  }
  std::shared_ptr<Image>& image = kept_[path];
  closed_order_.remove(path);
  // Only an image without changes is judged by its size: one with unsaved writes may rightly be
  // longer than the file, say 9000 bytes against 4096 on disk, and reading it again would lose
  // them.
  const bool stale = image != nullptr && image->dirty_pages == 0 && static_cast<int64_t>(image->bytes.size()) != size;
  if (image == nullptr || emptied || stale) {
    image = std::make_shared<Image>();
    image->bytes.resize(static_cast<size_t>(size));
    for (int64_t at = 0; at < size;) {
      const auto want = static_cast<uint32_t>(std::min<int64_t>(chunk, size - at));
      const int32_t got = wrapped_.read(handle, image->bytes.data() + at, want);
      // A short read is continued, but an end before the size found above is a failure. The erase
      // then takes out the entry made by kept_[path], so that no half-filled image meets a later
      // open.
      if (got <= 0) {
        kept_.erase(path);
        wrapped_.close(handle);
        return -1;
      }
      at += got;
    }
  }
  open_[handle] = {image, path, 0};
  return handle;
}

// Joins neighbouring flagged pages into runs, each with one seek. With pages 0, 1 and 3 flagged in
// an image of 13000 bytes it writes 0 to 8192, then 12288 to 13000, cut at the image's end. Moving
// the wrapped handle does not disturb a caller, whose position is kept in Open.
int MemoryFiles::WRITE_BACK(platform::Handle handle, Image& image) {
  const size_t pages = image.dirty.size();
  for (size_t first = 0; first < pages;) {
    if (!image.dirty[first]) {
      ++first;
      continue;
    }
    size_t last = first;
    while (last + 1 < pages && image.dirty[last + 1]) ++last;
    const size_t from = first * page_size, to = std::min(image.bytes.size(), (last + 1) * page_size);
    if (wrapped_.seek(handle, static_cast<int64_t>(from), platform::seek_from_start) != static_cast<int64_t>(from))
      return -1;
    for (size_t at = from; at < to;) {
      const auto count = static_cast<uint32_t>(std::min<size_t>(chunk, to - at));
      if (wrapped_.write(handle, image.bytes.data() + at, count) != static_cast<int32_t>(count)) return -1;
      at += count;
    }
    first = last + 1;
  }
  // Reached only when every run is written; an early return leaves all flags set, so the image
  // still counts as changed.
  image.dirty.assign(image.dirty.size(), false);
  image.dirty_pages = 0;
  return 0;
}

int MemoryFiles::WRITE_BACK(const std::string& path, Image& image) {
  if (image.dirty_pages == 0) return 0;
  const platform::Handle handle = wrapped_.open(path.c_str(), platform::access_read_write);
  if (handle < 0) return -1;
  const int written = WRITE_BACK(handle, image);
  return wrapped_.close(handle) == 0 ? written : -1;
}

int MemoryFiles::PUT_OUT(const std::string& path) {
  auto found = kept_.find(path);
  const int result = found == kept_.end() ? 0 : WRITE_BACK(path, *found->second);
  FORGET(path);
  return result;
}

bool MemoryFiles::IS_OPEN(const std::string& path) const {
  for (const auto& [handle, file] : open_)
    if (file.path == path) return true;
  return false;
}

int MemoryFiles::FLUSH() {
  int result = 0;
  for (auto& [path, image] : kept_)
    if (!IS_OPEN(path) && WRITE_BACK(path, *image) != 0) result = -1;
  return result;
}

void MemoryFiles::FORGET(const std::string& path) {
  kept_.erase(path);
  closed_order_.remove(path);
}

platform::Handle MemoryFiles::open(const char* path, uint16_t mode) {
  return TAKE(wrapped_.open(path, mode), path, false);
}

platform::Handle MemoryFiles::create(const char* path, uint16_t attributes) {
  return TAKE(wrapped_.create(path, attributes), path, true);
}

platform::Handle MemoryFiles::extended_open(const char* path, uint16_t mode, uint16_t attributes, uint16_t action) {
  return TAKE(wrapped_.extended_open(path, mode, attributes, action), path, false);
}

int32_t MemoryFiles::read(platform::Handle handle, void* buffer, uint32_t count) {
  auto found = open_.find(handle);
  if (found == open_.end()) return wrapped_.read(handle, buffer, count);
  Open& file = found->second;
  const int64_t size = static_cast<int64_t>(file.image->bytes.size());
  // A position past the end gives 0 bytes, not a negative count. Size 100, position 90 and count
  // 50 give 10.
  const int64_t n = std::clamp<int64_t>(size - file.position, 0, count);
  if (n > 0) std::memcpy(buffer, file.image->bytes.data() + file.position, static_cast<size_t>(n));
  file.position += n;
  return static_cast<int32_t>(n);
}

int32_t MemoryFiles::write(platform::Handle handle, const void* buffer, uint32_t count) {
  auto found = open_.find(handle);
  if (found == open_.end()) return wrapped_.write(handle, buffer, count);
  Open& file = found->second;
  Image& image = *file.image;
  const auto from = static_cast<size_t>(file.position), end = from + count;
  // Must come before the page loop: at position 0 with nothing to write, end - 1 would wrap
  // around.
  if (count == 0) return 0;
  if (end > image.bytes.size()) image.bytes.resize(end);  // a gap past the end reads as zeros, as on the host
  const size_t pages = (image.bytes.size() + page_size - 1) / page_size;
  if (image.dirty.size() < pages) image.dirty.resize(pages, false);
  std::memcpy(image.bytes.data() + from, buffer, count);
  // 200 bytes at 4000 touch pages 0 and 1; 96 bytes there end at 4096 and touch page 0 alone.
  // Counting only newly set flags keeps dirty_pages equal to the flags set.
  for (size_t page = from / page_size; page <= (end - 1) / page_size; ++page) {
    if (!image.dirty[page]) ++image.dirty_pages;
    image.dirty[page] = true;
  }
  file.position = static_cast<int64_t>(end);
  return static_cast<int32_t>(count);
}

int64_t MemoryFiles::seek(platform::Handle handle, int64_t offset, int origin) {
  auto found = open_.find(handle);
  if (found == open_.end()) return wrapped_.seek(handle, offset, origin);
  Open& file = found->second;
  int64_t base = 0;
  if (origin == platform::seek_from_current) base = file.position;
  else if (origin == platform::seek_from_end) base = static_cast<int64_t>(file.image->bytes.size());
  else if (origin != platform::seek_from_start) base = -1;
  // An unknown origin arrives here as base -1 and gets its own error code. A position past the end
  // is allowed.
  if (base < 0 || base + offset < 0) {
    own_error_ = base < 0 ? platform::dos_invalid_function : platform::dos_seek_error;
    return -1;
  }
  file.position = base + offset;
  return file.position;
}

int MemoryFiles::close(platform::Handle handle) {
  own_error_ = 0;
  auto found = open_.find(handle);
  int result = 0;
  if (found != open_.end()) {
    const std::string path = found->second.path;
    open_.erase(found);
    // Only the last handle of a path queues it, at the back, so the front is the path closed
    // longest ago; a fifth closed path puts that one out.
    if (!IS_OPEN(path)) {
      closed_order_.remove(path);
      closed_order_.push_back(path);
      if (closed_order_.size() > closed_kept && PUT_OUT(closed_order_.front()) != 0) result = -1;
    }
  }
  if (wrapped_.close(handle) != 0) result = -1;
  return result;
}

int MemoryFiles::get_file_time(platform::Handle handle, uint16_t* date, uint16_t* time) {
  return wrapped_.get_file_time(handle, date, time);
}

int MemoryFiles::set_file_time(platform::Handle handle, uint16_t date, uint16_t time) {
  return wrapped_.set_file_time(handle, date, time);
}

int MemoryFiles::rename(const char* old_path, const char* new_path) {
  own_error_ = 0;
  // Both go to the disk first: a refused rename (the new name exists) must
  // leave the file under the new name as it was.
  if (PUT_OUT(old_path) != 0 || PUT_OUT(new_path) != 0) return -1;
  return wrapped_.rename(old_path, new_path);
}

int MemoryFiles::remove(const char* path) {
  own_error_ = 0;
  // Dropped without writing back: changes left in kept_ would make a later FLUSH try to open the
  // removed file.
  FORGET(path);
  return wrapped_.remove(path);
}

int MemoryFiles::sync(platform::Handle handle) {
  auto found = open_.find(handle);
  if (found != open_.end() && WRITE_BACK(handle, *found->second.image) != 0) return -1;
  return wrapped_.sync(handle);
}

int MemoryFiles::sync_directory(const char* path) { return wrapped_.sync_directory(path); }

int MemoryFiles::free_space(const char* path, uint64_t* bytes) {
  own_error_ = 0;
  return wrapped_.free_space(path, bytes);
}

int MemoryFiles::file_identity(const char* path, platform::FileIdentity* identity) {
  own_error_ = 0;
  return wrapped_.file_identity(path, identity);
}

// An error of our own is reported once and goes before the wrapped one.
uint16_t MemoryFiles::last_error() {
  const uint16_t own = own_error_;
  own_error_ = 0;
  return own != 0 ? own : wrapped_.last_error();
}
