// Fixed-length records.
//
// Slot states (r bytes, r >= 5):
//   active record  the caller's data; never begins with 0xFF
//   deleted        FF, then the next deleted slot (32-bit LE, 0 = end), rest as it was
//   grown, unused  FF FF FF ...
// The chain of deleted slots starts at free_chain and is used as a stack.

#include "records/fixed_records.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/file_growth.h"
#include "engine/files.h"

namespace {

// Steps a count read from disk by one, in unsigned arithmetic: a damaged
// count can never overflow a signed number.
void STEP_COUNT(int32_t* count, int step) {
  *count = static_cast<int32_t>(static_cast<uint32_t>(*count) + static_cast<uint32_t>(step));
}

// The block of a file about to change at a position: located, writable and
// the position checked; nullptr with engine_error set.
FileControlBlock* LOCATE_FOR_CHANGE(int16_t file_number, RecordPosition position) {
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block || CHECK_WRITABLE(block) != 0 || CHECK_POSITION(block, position) != 0) return nullptr;
  return block;
}

// The block of a fixed-length file about to take new records: located,
// writable and of the fixed kind; nullptr with engine_error set.
FileControlBlock* LOCATE_FOR_NEW(int16_t file_number) {
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block || CHECK_WRITABLE(block) != 0) return nullptr;
  if (block->header.file_kind != kind_fixed) {
    SET_ENGINE_ERROR(err_wrong_kind);
    return nullptr;
  }
  return block;
}

}  // namespace

RecordPosition NEW_FIXED_RECORD(int16_t file_number) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FOR_NEW(file_number);
  if (!block) return 0;
  FileHeader& h = block->header;

  auto fail = [&h]() -> RecordPosition {
    STEP_COUNT(&h.active_count, -1);
    last_serial = 0;
    return 0;
  };

  STEP_COUNT(&h.active_count, +1);
  ++h.serial_number;
  last_serial = h.serial_number;
  if (h.serial_number == 0) {
    SET_ENGINE_ERROR(err_serial_overflow);
    return fail();
  }

  RecordPosition slot;
  if (h.free_chain == 0) {
    slot = EXTEND_FILE(block, h.record_length);
    if (slot == 0) return fail();
  } else {
    slot = h.free_chain;
    if (BLOCK_IO(io_read, block, slot, scratch_block, 5) != 0) return fail();
    if (scratch_block[0] != slot_deleted) {
      SET_ENGINE_ERROR(err_chain_broken);
      return fail();
    }
    h.free_chain = platform::get_le32(scratch_block + 1);
  }
  if (WRITE_HEADERS(block) != 0) return fail();
  return slot;
}

int16_t DELETE_FIXED_RECORD(int16_t file_number, RecordPosition position) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FOR_CHANGE(file_number, position);
  if (!block) return engine_error;
  FileHeader& h = block->header;
  if (h.file_kind != kind_fixed) return SET_ENGINE_ERROR(err_wrong_kind);

  STEP_COUNT(&h.active_count, -1);
  if (position == h.free_chain) {
    STEP_COUNT(&h.active_count, +1);
    return SET_ENGINE_ERROR(err_already_deleted);
  }
  // A slot whose first byte is 0xFF is deleted already (anywhere on the
  // chain) or was never written: chaining it again would close the chain
  // into a loop.
  uint8_t first = 0;
  int16_t rc = BLOCK_IO(io_read, block, position, &first, 1);
  if (rc == 0 && first == slot_deleted) rc = SET_ENGINE_ERROR(err_already_deleted);
  if (rc != 0) {
    STEP_COUNT(&h.active_count, +1);
    return rc;
  }
  scratch_block[0] = slot_deleted;
  platform::put_le32(scratch_block + 1, h.free_chain);
  rc = BLOCK_IO(io_write, block, position, scratch_block, 5);
  if (rc != 0) {
    // The slot is not marked, so it must not enter the chain: a chain that
    // led to an unmarked slot would refuse every later allocation.
    STEP_COUNT(&h.active_count, +1);
    return rc;
  }
  h.free_chain = position;
  rc = WRITE_HEADERS(block);
  if (rc != 0) {
    STEP_COUNT(&h.active_count, +1);
    return rc;
  }
  return 0;
}

int16_t READ_FIXED_RECORD(int16_t file_number, RecordPosition position, void* buffer) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block) return engine_error;
  const int16_t rc = CHECK_POSITION(block, position);
  if (rc != 0) return rc;
  if (!buffer) return SET_ENGINE_ERROR(err_no_buffer);
  return BLOCK_IO(io_read, block, position, buffer, block->header.record_length);
}

int16_t WRITE_FIXED_RECORD(int16_t file_number, RecordPosition position, const void* buffer) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FOR_CHANGE(file_number, position);
  if (!block) return engine_error;
  const int16_t rc = CHECK_LOCK(block);
  if (rc != 0) return rc;
  if (!buffer) return SET_ENGINE_ERROR(err_no_buffer);
  return BLOCK_IO(io_write, block, position, const_cast<void*>(buffer),
                  block->header.record_length);
}

int16_t READ_FIXED_RECORDS(int16_t file_number, RecordPosition position, void* buffer, uint16_t wanted,
                           uint16_t* got) {
  engine_error = 0;
  *got = 0;
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block) return engine_error;
  const int16_t rc = CHECK_POSITION(block, position);
  if (rc != 0) return rc;
  if (!buffer) return SET_ENGINE_ERROR(err_no_buffer);
  // CHECK_POSITION passed: a fixed file with a record length, the position
  // at or before logical_end.
  const uint32_t r = block->header.record_length;
  const uint32_t end = static_cast<uint32_t>(BASE_BLOCK(block)->header.logical_end);
  uint32_t count = (end - position) / r + 1;
  count = std::min({count, static_cast<uint32_t>(wanted), 0xFFFFu / r});
  if (count == 0) count = 1;  // wanted 0: one slot, as READ_FIXED_RECORD reads
  const int16_t io = BLOCK_IO(io_read, block, position, buffer, static_cast<uint16_t>(count * r));
  if (io != 0) return io;
  *got = static_cast<uint16_t>(count);
  return 0;
}

RecordPosition NEW_FIXED_RECORDS(int16_t file_number, uint16_t wanted, uint16_t* got) {
  *got = 0;
  engine_error = 0;
  FileControlBlock* block = LOCATE_FOR_NEW(file_number);
  if (!block) return 0;
  FileHeader& h = block->header;
  // Slots of the grown space past logical_end that take a whole record
  // (EXTEND_FILE gives them without growing the file), and serial numbers
  // left before the count would wrap to 0.
  const uint32_t r = h.record_length;
  const uint32_t room = h.physical_end > h.logical_end && r != 0
                            ? static_cast<uint32_t>(h.physical_end - h.logical_end) / r
                            : 0;
  const uint32_t serials = 0xFFFFFFFFu - h.serial_number;
  const uint32_t count = std::min({room, serials, static_cast<uint32_t>(wanted)});
  if (h.free_chain != 0 || count < 2 || BASE_BLOCK(block) != block) {
    const RecordPosition slot = NEW_FIXED_RECORD(file_number);
    if (slot != 0) *got = 1;
    return slot;
  }
  const RecordPosition first = static_cast<uint32_t>(h.logical_end) + 1;
  STEP_COUNT(&h.active_count, static_cast<int>(count));
  h.serial_number += count;
  last_serial = h.serial_number;
  h.logical_end = static_cast<int32_t>(static_cast<uint32_t>(h.logical_end) + count * r);
  if (WRITE_HEADERS(block) != 0) {
    // As NEW_FIXED_RECORD leaves a failed allocation: the count back, the
    // serial numbers and the end taken.
    STEP_COUNT(&h.active_count, -static_cast<int>(count));
    last_serial = 0;
    return 0;
  }
  *got = static_cast<uint16_t>(count);
  return first;
}

int16_t ADD_FIXED_RECORDS(int16_t file_number, const void* records, uint16_t count, uint16_t* added,
                          bool* write_failed) {
  *added = 0;
  *write_failed = false;
  engine_error = 0;
  if (count == 0) return 0;
  FileControlBlock* block = LOCATE_FOR_NEW(file_number);
  if (!block) return engine_error;
  FileHeader& h = block->header;
  const uint32_t r = h.record_length;
  const uint8_t* bytes = static_cast<const uint8_t*>(records);
  if (r == 0 || static_cast<uint32_t>(count) * r > 0xFFFFu) return SET_ENGINE_ERROR(err_record_too_big);
  // Each record grows the file as EXTEND_FILE would grow it for that record.
  FileGrowth growth = START_GROWTH(h);
  bool planned = h.free_chain == 0 && BASE_BLOCK(block) == block && count <= 0xFFFFFFFFu - h.serial_number;
  for (uint32_t left = count; planned && left > 0;) {
    // The records that the grown space holds as it stands take no extension.
    const int64_t room = static_cast<int64_t>(growth.physical_end) - growth.logical_end;
    const uint32_t fit = room > 0 ? static_cast<uint32_t>(std::min<int64_t>(left, room / r)) : 0;
    if (fit > 0) {
      growth.logical_end = static_cast<int32_t>(growth.logical_end + static_cast<int64_t>(fit) * r);
      left -= fit;
      continue;
    }
    planned = GROW(&growth, h.extension_size, static_cast<uint16_t>(r));
    --left;
  }
  if (!planned) {
    for (; *added < count; ++*added) {
      const RecordPosition slot = NEW_FIXED_RECORD(file_number);
      if (slot == 0) return engine_error;
      const int16_t rc = WRITE_FIXED_RECORD(file_number, slot, bytes + static_cast<size_t>(*added) * r);
      if (rc != 0) {
        *write_failed = true;
        return rc;
      }
    }
    return 0;
  }
  const RecordPosition start = static_cast<uint32_t>(h.logical_end) + 1;
  const FileHeader before = h;
  // The records first, the fill past them next, the header that counts them
  // last.
  int16_t rc = CHECK_LOCK(block);
  if (rc == 0) rc = BLOCK_IO(io_write, block, start, const_cast<uint8_t*>(bytes), static_cast<uint16_t>(count * r));
  if (rc != 0) {
    *write_failed = true;
    return rc;
  }
  // A failure here is a failed allocation: the fill or the header that
  // counts the slots did not go.
  rc = FINISH_ADDITION(block, growth, before, count, count);
  if (rc != 0) return rc;
  *added = count;
  return 0;
}

int16_t WRITE_FIXED_RECORDS(int16_t file_number, RecordPosition position, const void* buffer, uint16_t count) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FOR_CHANGE(file_number, position);
  if (!block) return engine_error;
  const uint32_t r = block->header.record_length;
  if (static_cast<uint32_t>(count) * r > 0xFFFFu) return SET_ENGINE_ERROR(err_record_too_big);
  if (count > 1) {
    const int16_t rc = CHECK_POSITION(block, position + (count - 1u) * r);
    if (rc != 0) return rc;
  }
  const int16_t rc = CHECK_LOCK(block);
  if (rc != 0) return rc;
  if (!buffer) return SET_ENGINE_ERROR(err_no_buffer);
  if (count == 0) return 0;
  return BLOCK_IO(io_write, block, position, const_cast<void*>(buffer), static_cast<uint16_t>(count * r));
}

int16_t CHECK_POSITION(FileControlBlock* block, RecordPosition position) {
  if (position == 0) return SET_ENGINE_ERROR(err_zero_position);
  const FileHeader& h = BASE_BLOCK(block)->header;
  // Compared unsigned: a position with the top bit set lies past every end.
  if (position > static_cast<uint32_t>(h.logical_end)) return SET_ENGINE_ERROR(err_past_end);
  // In a fixed file only the start of a slot is a record: a position taken
  // from a damaged index must never reach into the header area or between
  // slots. (Variable files are walked area by area; their positions are not
  // slots.)
  if (h.file_kind == kind_fixed) {
    const uint32_t r = h.record_length;
    const uint32_t first = r == 0 ? 0 : r * ((127 + r) / r);
    if (r == 0 || position < first || (position - first) % r != 0) return SET_ENGINE_ERROR(err_zero_position);
  }
  return 0;
}

int16_t RELEASE_RECORD(int16_t, uint16_t, RecordPosition) {
  engine_error = 0;
  return 0;
}
