/*
 * Moves a file's ends forward as bytes are added, filling space grown ahead of need with 0xFF. The
 * arithmetic works on a FileGrowth copied from the base block's header and touches no disk.
 * EXTEND_FILE grows, fills and reopens for a single piece. For many pieces, START_GROWTH comes
 * first, then GROW for each piece, then FINISH_ADDITION or FINISH_GROWTH, which fills the
 * remainder and stores the ends.
 */
#include "engine/file_growth.h"

#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"

RecordPosition EXTEND_FILE(FileControlBlock* block, uint16_t length) {
  FileControlBlock* base = BASE_BLOCK(block);
  FileHeader& h = base->header;
  // Taken before the ends move: the piece starts right after the last byte in use, so a
  // logical_end of 129 gives position 130.
  const RecordPosition result = static_cast<uint32_t>(h.logical_end) + 1;
  FileGrowth growth = START_GROWTH(h);
  if (!GROW(&growth, h.extension_size, length)) {
    // The file would pass the largest position; the header keeps its end.
    SET_ENGINE_ERROR(err_file_full);
    return 0;
  }
  const int32_t old_physical = h.physical_end;
  h.logical_end = growth.logical_end;
  h.physical_end = growth.physical_end;
  if (!growth.filled) return result;

  // Fill the new space with 0xFF, in 512-byte writes and one for the rest.
  std::memset(scratch_block, 0xFF, sizeof scratch_block);
  uint32_t offset = static_cast<uint32_t>(old_physical) + 1;
  const uint32_t end = static_cast<uint32_t>(h.physical_end) + 1;
  while (offset < end) {
    const uint32_t piece = end - offset < sizeof scratch_block ? end - offset : sizeof scratch_block;
    if (BLOCK_IO(io_write, base, offset, scratch_block, static_cast<uint16_t>(piece)) != 0) {
      // Not an error: the file grows as the records are written.
      engine_error = 0;
      h.physical_end = h.logical_end;
      return result;
    }
    offset += piece;
  }
  if (OS_REOPEN(base) != 0) return 0;
  return result;
}

FileGrowth START_GROWTH(const FileHeader& h) { return FileGrowth{h.logical_end, h.physical_end, h.physical_end, false}; }

bool GROW(FileGrowth* growth, uint16_t extension_size, uint16_t length) {
  const int32_t old_end = growth->logical_end;
  const int32_t logical = static_cast<int32_t>(static_cast<uint32_t>(old_end) + length);
  // A length is at most 65535, so from a nonnegative end a sum past 2^31 - 1 turns negative and
  // cannot wrap back to a plausible end.
  if (logical < old_end) return false;
  growth->logical_end = logical;
  if (logical <= growth->physical_end) return true;
  if (extension_size <= length) {
    growth->physical_end = logical;
    return true;
  }
  const int32_t old_physical = growth->physical_end;
  // The first extension reaches extension_size - 1, later ones add a whole extension: with size
  // 512 and physical_end 129, a 26-byte piece gives 511, and the next extension 1023.
  growth->physical_end = old_physical < static_cast<int32_t>(extension_size) - 1
                             ? static_cast<int32_t>(extension_size) - 1
                             : static_cast<int32_t>(static_cast<uint32_t>(old_physical) + extension_size);
  // Also catches a physical_end that wrapped negative; the file then grows just to the piece's
  // end, with nothing to fill.
  if (logical > growth->physical_end) {
    growth->physical_end = logical;
    return true;
  }
  growth->filled = true;
  return true;
}

int16_t FINISH_GROWTH(FileControlBlock* base, const FileGrowth& growth) {
  FileHeader& h = base->header;
  if (growth.filled) {
    // Of the filled space, what no new piece covers and was not 0xFF before.
    static uint8_t fill[4096];
    if (fill[0] != 0xFF) std::memset(fill, 0xFF, sizeof fill);
    // With both ends at 129, two 26-byte pieces and an extension to 511, the fill starts at 182
    // and takes 330 bytes.
    uint32_t offset = static_cast<uint32_t>(std::max(growth.logical_end, growth.physical_before)) + 1;
    const uint32_t end = static_cast<uint32_t>(growth.physical_end) + 1;
    while (offset < end) {
      const uint32_t piece = std::min<uint32_t>(end - offset, sizeof fill);
      const int16_t rc = BLOCK_IO(io_write, base, offset, fill, static_cast<uint16_t>(piece));
      if (rc != 0) return rc;
      offset += piece;
    }
  }
  h.logical_end = growth.logical_end;
  h.physical_end = growth.physical_end;
  return growth.filled ? OS_REOPEN(base) : 0;
}

int16_t FINISH_ADDITION(FileControlBlock* base, const FileGrowth& growth, const FileHeader& before, uint16_t count,
                        uint32_t active) {
  FileHeader& h = base->header;
  int16_t rc = FINISH_GROWTH(base, growth);
  if (rc == 0) {
    // In unsigned arithmetic: a damaged count never overflows a signed one.
    h.active_count = static_cast<int32_t>(static_cast<uint32_t>(h.active_count) + active);
    h.serial_number += count;
    rc = WRITE_HEADERS(base);
  }
  if (rc != 0) {
    // Ends and counts go back together, so before must be a separate copy, not a reference to this
    // same header.
    h = before;
    last_serial = 0;
    return rc;
  }
  last_serial = h.serial_number;
  return 0;
}
