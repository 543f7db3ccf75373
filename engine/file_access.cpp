// Operating-system file access for the blocks of the file table: open,
// create, close, positioned transfers with the position cache, and handle
// recycling by virtual close of the least recently used non-permanent file.

#include "engine/file_access.h"

#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/files.h"

namespace {

bool is_permanent(uint16_t mode) { return (mode & mode_permanent) != 0; }

// Handles above the 16-bit range cannot be kept in os_handle; such a handle
// is closed again and reported as a failed open.
int16_t narrow_handle(platform::Handle handle) {
  if (handle < 0) return -1;
  if (handle > 0x7FFF) {
    platform::fs().close(handle);
    return -1;
  }
  return static_cast<int16_t>(handle);
}

template <typename OpenCall>
int16_t open_with_recycling(FileControlBlock* block, uint16_t mode, OpenCall call) {
  block->cached_position = 0;
  if (!is_permanent(mode) && open_count >= max_open_handles) CLOSE_LEAST_RECENT();
  int16_t handle = narrow_handle(call());
  if (handle < 0 && CLOSE_LEAST_RECENT()) handle = narrow_handle(call());
  if (!is_permanent(mode) && handle >= 0) ++open_count;
  return handle;
}

// A file opened read-only is opened for reading alone, so that a file the
// account may read but not write (another owner, a read-only mount) opens.
uint16_t host_access(uint16_t mode) {
  return ((mode & mode_read_only) ? platform::access_read_only : platform::access_read_write) |
         platform::share_compatibility;
}

}  // namespace

int16_t OS_OPEN(FileControlBlock* block, uint16_t mode) {
  return open_with_recycling(block, mode, [block, mode] { return platform::fs().open(block->file_name, host_access(mode)); });
}

int16_t OS_CREATE(FileControlBlock* block) {
  return open_with_recycling(block, block->header.open_mode,
                             [block] { return platform::fs().create(block->file_name, 0); });
}

int16_t OS_CLOSE(FileControlBlock* block) {
  if (!is_permanent(block->header.open_mode)) --open_count;
  return platform::fs().close(block->os_handle) == 0 ? 0 : -1;
}

int16_t OS_REOPEN(FileControlBlock* block) {
  if (is_permanent(block->header.open_mode)) {
    // No handle count to keep: the file system closes and opens in one
    // call (and may keep the handle). A refused open is tried once more
    // when another file could be closed virtually, as OS_OPEN does.
    block->cached_position = 0;
    ++block->pin_count;
    const uint16_t mode = host_access(block->header.open_mode);
    platform::Handle handle = platform::fs().reopen(block->os_handle, block->file_name, mode);
    if (handle == platform::reopen_open_failed && CLOSE_LEAST_RECENT())
      handle = platform::fs().open(block->file_name, mode);
    --block->pin_count;
    block->os_handle = handle < 0 ? -1 : narrow_handle(handle);
    if (block->os_handle < 0) return SET_ENGINE_ERROR(err_reopen_after_extend);
    return 0;
  }
  if (OS_CLOSE(block) != 0) return SET_ENGINE_ERROR(err_reopen_after_extend);
  // While its handle is closed the file stays in use ('y'), so the open's
  // recycling must not choose it: pinned, it is never closed virtually.
  ++block->pin_count;
  block->os_handle = OS_OPEN(block, block->header.open_mode);
  --block->pin_count;
  if (block->os_handle < 0) return SET_ENGINE_ERROR(err_reopen_after_extend);
  return 0;
}

int16_t BLOCK_IO(int16_t direction, FileControlBlock* block, uint32_t position, void* buffer,
                 uint16_t length) {
  platform::FileSystem& files = platform::fs();
  if (position != block->cached_position) {
    block->cached_position = position;
    if (files.seek(block->os_handle, position, platform::seek_from_start) < 0) {
      block->cached_position = cached_position_invalid;
      return SET_ENGINE_ERROR(err_seek_failed);
    }
  }
  if (length == 0) length = block->header.record_length;
  const int32_t moved = direction == io_read ? files.read(block->os_handle, buffer, length)
                                             : files.write(block->os_handle, buffer, length);
  if (moved != static_cast<int32_t>(length)) {
    block->cached_position = cached_position_invalid;
    return SET_ENGINE_ERROR(direction == io_read ? err_read_failed : err_write_failed);
  }
  block->cached_position += length;
  return 0;
}

int16_t CLOSE_LEAST_RECENT() {
  FileControlBlock* chosen = nullptr;
  for (int16_t i = 0; i < file_count; ++i) {
    FileControlBlock& b = file_table[i];
    if (b.state != 'y' || b.header.member_number != 0 || is_permanent(b.header.open_mode) ||
        b.pin_count != 0 || b.use_stamp == 0) {
      continue;
    }
    if (!chosen || b.use_stamp <= chosen->use_stamp) chosen = &b;
  }
  if (!chosen) return 0;
  if (CLOSE_FILE(chosen->file_number) != 0) return 0;
  chosen->use_stamp = 0;
  for (int16_t j = 0; j <= chosen->header.member_count; ++j) chosen[j].state = 'v';
  return 1;
}

int16_t LOCK_NODE(uint32_t, FileControlBlock*) { return 0; }
int16_t UNLOCK_NODE(uint32_t, FileControlBlock*) { return 0; }
int16_t CHECK_LOCK(FileControlBlock*) { return 0; }
