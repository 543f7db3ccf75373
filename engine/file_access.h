// Operating-system file access of the record manager: open, create and close
// for a block, transfers at a 32-bit position with the position cache, and
// the recycling of handles of non-permanent files (at most five held; the
// least recently used one is closed virtually and reopened on its next
// lookup). The lock operations do nothing and always succeed.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

inline constexpr int16_t max_open_handles = 5;
inline constexpr int16_t io_read = 0;
inline constexpr int16_t io_write = 1;

// Opens the existing file `file_name` for reading and writing (for reading
// alone when the mode has mode_read_only); returns the handle or a negative
// value. Only the permanent and read-only bits of the mode count.
int16_t OS_OPEN(FileControlBlock* block, uint16_t mode);
// Creates (or empties) `file_name`; the block's open_mode decides permanence.
int16_t OS_CREATE(FileControlBlock* block);
// Closes and opens the file again (never closing this file virtually to
// make room); 0, or err_reopen_after_extend.
int16_t OS_REOPEN(FileControlBlock* block);
// Closes the block's handle; 0, or negative on failure.
int16_t OS_CLOSE(FileControlBlock* block);
// Moves length bytes (0 = record_length) between buffer and file at the
// position; 0, or err_seek_failed (positioning), err_read_failed (short read),
// err_write_failed (short write).
int16_t BLOCK_IO(int16_t direction, FileControlBlock* block, uint32_t position, void* buffer,
                 uint16_t length);
// Virtually closes the least recently used non-permanent file; 1 if one was.
int16_t CLOSE_LEAST_RECENT();

int16_t LOCK_NODE(uint32_t node_position, FileControlBlock* block);
int16_t UNLOCK_NODE(uint32_t node_position, FileControlBlock* block);
int16_t CHECK_LOCK(FileControlBlock* block);
