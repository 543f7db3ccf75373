// Variable-length records.
//
// A variable file is its header area (node_size bytes), then areas one after
// another up to logical_end, each a 6-byte area header and a data part:
//
//   off size  field
//    0   2    mark      FA FA record, FD FD free space, FB FB free-space index node
//    2   2    capacity  bytes of the data part
//    4   2    used      the record's length; 0 in free space and in an area
//                       allocated and never written; node_size in a node
//
// A record's position is its data part; the next area's header starts at
// position + capacity. Free areas are found by best fit through the
// free-space index kept in the same file (indexes/free_space.h).
//
// Invariants kept here (numbers as in free_space.h):
//  - the areas cover the file from node_size to logical_end exactly (2):
//    the new space of a record enters the header only after its area header
//    is on disk, and goes back in memory on any failure, so the header never
//    counts bytes of a record's space that form no area;
//  - every free area has exactly one entry, except an area that
//    NEW_VARIABLE_RECORD took and the caller has not written yet (3, 4);
//  - no entry names a free-area header that lies inside another area: a
//    successor's header becomes part of the area before it only after its
//    entry is gone, and a cut remainder is joined back to its record only
//    when its entry is known not to be there.
// When a change fails half way, it is undone as far as needed for the worst
// left behind to be a free area without an entry (space lost until the next
// pack), never an entry for space in use. A record rewritten in place whose
// header write fails keeps its old length over partly new bytes: the
// caller has the error and the old record is gone either way.

#include "records/variable_records.h"

#include <cstring>

#include "indexes/free_space.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"

namespace {

// Largest data part that one area can describe after its 6-byte header.
constexpr uint32_t largest_area = 65535u - 6u;
// A remainder is cut off only when it is longer than this and than the
// file's record_length + 6, so that no slivers enter the index.
constexpr int smallest_cut = 64;

bool VARIABLE_FILE(const FileControlBlock* block) {
  return block->header.file_kind == kind_variable && SPACE_INDEX_FITS(block);
}

// Whether the area at position with that capacity ends inside the file.
bool AREA_INSIDE(const FileControlBlock* block, RecordPosition position, uint16_t capacity) {
  const uint64_t last = static_cast<uint64_t>(position) + capacity;  // one past the data part
  return last <= static_cast<uint64_t>(static_cast<uint32_t>(block->header.logical_end)) + 1;
}

// Reads the area header before position and checks it against the file:
// 0, or 159, the transfer's code, 123 (no mark), 30 (runs past logical_end).
int16_t READ_AREA(FileControlBlock* block, RecordPosition position, AreaHeader* area) {
  int16_t rc = READ_AREA_HEADER(block, position, area);
  if (rc == 0) rc = CHECK_AREA_MARK(*area);
  if (rc == 0 && !AREA_INSIDE(block, position, area->capacity)) rc = SET_ENGINE_ERROR(err_past_end);
  return rc;
}

// Enters the area at position with that capacity in the free-space index;
// the caller keeps engine_error as it needs it.
void PUT_BACK_ENTRY(int16_t file_number, uint16_t capacity, RecordPosition position) {
  SPACE_KEY(space_work_key, capacity, 0);
  ADD_KEY(file_number, space_work_key, position, 0);
}

// Whether the index holds the entry (capacity, position): 1 yes, 0 no,
// -1 when the lookup failed.
int ENTRY_PRESENT(int16_t file_number, uint16_t capacity, RecordPosition position) {
  SPACE_KEY(space_work_key, capacity, position);
  const RecordPosition found = FIND_EQUAL(file_number, space_work_key);
  if (found == position) return 1;
  return engine_error == 0 ? 0 : -1;
}

// After a removal from the index that failed: when the entry is gone all
// the same (the node changed in the cache, its write failed), it goes back,
// since the area it names stays free space.
void KEEP_ENTRY(int16_t file_number, uint16_t capacity, RecordPosition position) {
  if (ENTRY_PRESENT(file_number, capacity, position) == 0) PUT_BACK_ENTRY(file_number, capacity, position);
}

// Makes the area at position (whose header reads `area`) free space,
// joined with a free successor, and enters it in the index. On a failure,
// *restored tells whether the area is as it was, without an entry.
int16_t RELEASE_AREA(int16_t file_number, FileControlBlock* block, RecordPosition position,
                     const AreaHeader& area, bool* restored) {
  *restored = false;
  uint32_t capacity = area.capacity;
  bool merged = false;
  AreaHeader following{};
  const uint64_t next = static_cast<uint64_t>(position) + capacity + 6;
  const RecordPosition next_position = static_cast<RecordPosition>(next);
  if (next - 1 <= static_cast<uint32_t>(block->header.logical_end)) {
    if (READ_AREA_HEADER(block, next_position, &following) != 0) {
      engine_error = 0;  // an unreadable successor is not joined
    } else if (following.mark == mark_free && AREA_INSIDE(block, next_position, following.capacity) &&
               capacity + following.capacity + 6 <= 65535u) {
      SPACE_KEY(space_work_key, following.capacity, 0);
      const int16_t rc = DELETE_KEY(file_number, space_work_key, next_position);
      if (rc == 0) {
        merged = true;
        capacity += following.capacity + 6u;
      } else if (rc != err_key_not_found) {
        KEEP_ENTRY(file_number, following.capacity, next_position);
        *restored = true;
        return SET_ENGINE_ERROR(err_space_index);
      }
      // Not in the index: NEW_VARIABLE_RECORD handed it out and its record
      // is not written yet. It belongs to that caller and stays apart.
      engine_error = 0;
    }
  }

  const AreaHeader free_area{mark_free, static_cast<uint16_t>(capacity), 0};
  // A remainder just cut off carries its header already.
  const bool unchanged = area.mark == mark_free && area.capacity == capacity && area.used == 0;
  int16_t rc = unchanged ? 0 : WRITE_AREA_HEADER(block, position, free_area);
  if (rc != 0) {
    if (merged) PUT_BACK_ENTRY(file_number, following.capacity, next_position);
    *restored = true;
    return SET_ENGINE_ERROR(rc);
  }
  SPACE_KEY(space_work_key, static_cast<uint16_t>(capacity), 0);
  rc = ADD_KEY(file_number, space_work_key, position, 0);
  if (rc == 0) return 0;

  // Only an entry known to be absent lets the area go back to what it was;
  // when the index may hold it, the area stays free.
  if (ENTRY_PRESENT(file_number, static_cast<uint16_t>(capacity), position) == 0 &&
      WRITE_AREA_HEADER(block, position, area) == 0) {
    if (merged) PUT_BACK_ENTRY(file_number, following.capacity, next_position);
    *restored = true;
  }
  return SET_ENGINE_ERROR(rc);
}

// NEW_VARIABLE_RECORD from the free area found at `found`.
RecordPosition REUSE_AREA(int16_t file_number, FileControlBlock* block, RecordPosition found,
                          uint16_t length) {
  FileHeader& h = block->header;
  RecordPosition result = 0;
  bool taken = false;
  AreaHeader area{};
  const uint16_t key_capacity = platform::get_be16(space_found_key);
  if (found < h.node_size + 6u) {
    SET_ENGINE_ERROR(err_space_not_free);
  } else if (READ_AREA_HEADER(block, found, &area) == 0) {
    if (area.mark != mark_free || area.capacity != key_capacity || area.capacity < length ||
        !AREA_INSIDE(block, found, area.capacity)) {
      SET_ENGINE_ERROR(err_space_not_free);
    } else if (DELETE_KEY(file_number, space_found_key, found) != 0) {
      KEEP_ENTRY(file_number, area.capacity, found);
      SET_ENGINE_ERROR(err_space_index);
    } else {
      result = found;
      taken = true;
    }
  }

  bool counted = true;
  if (CHECK_LOCK(block) != 0) counted = false;
  ++h.serial_number;
  last_serial = h.serial_number;
  if (h.serial_number == 0) {
    SET_ENGINE_ERROR(err_serial_overflow);
    counted = false;
  }
  if (WRITE_HEADERS(block) != 0) counted = false;
  if (counted) return result;

  last_serial = 0;
  if (taken) {
    // The caller gets no position, so the area must not leave the index.
    const int16_t code = engine_error;
    PUT_BACK_ENTRY(file_number, area.capacity, found);
    engine_error = code;
  }
  return 0;
}

// New space at the end of the file for an area of length bytes: the start
// of its header; 0 when the record is too long, the serial number runs out
// or the file cannot grow.
RecordPosition TAKE_NEW_SPACE(FileControlBlock* block, uint16_t length) {
  FileHeader& h = block->header;
  last_serial = 0;
  if (length > largest_area) {
    SET_ENGINE_ERROR(err_record_too_long);
    return 0;
  }
  ++h.serial_number;
  if (h.serial_number == 0) {
    SET_ENGINE_ERROR(err_serial_overflow);
    return 0;
  }
  return EXTEND_FILE(block, static_cast<uint16_t>(length + 6));
}

// NEW_VARIABLE_RECORD from new space at the end of the file.
RecordPosition NEW_AREA(FileControlBlock* block, uint16_t length) {
  FileHeader& h = block->header;
  const int32_t old_logical = h.logical_end;
  const int32_t old_physical = h.physical_end;
  const RecordPosition start = TAKE_NEW_SPACE(block, length);
  // The area header goes to disk before the header that counts its bytes.
  if (start == 0 || WRITE_AREA_HEADER(block, start + 6, AreaHeader{mark_active, length, 0}) != 0 ||
      WRITE_HEADERS(block) != 0) {
    h.logical_end = old_logical;
    h.physical_end = old_physical;
    return 0;
  }
  last_serial = h.serial_number;
  return start + 6;
}

// ADD_VARIABLE_RECORD in new space at the end of the file: the bytes that
// NEW_AREA and WRITE_VARIABLE_RECORD leave, with the area header written
// once. *write_failed as for ADD_VARIABLE_RECORD.
RecordPosition ADD_NEW_AREA(FileControlBlock* block, const void* buffer, uint16_t length, bool* write_failed) {
  FileHeader& h = block->header;
  const int32_t old_logical = h.logical_end;
  const int32_t old_physical = h.physical_end;
  const RecordPosition start = TAKE_NEW_SPACE(block, length);
  if (start == 0) return 0;
  const RecordPosition position = start + 6;
  // The area (its header and the record) first, the file header that counts
  // its bytes last, so the header never counts bytes that form no area.
  static uint8_t area_bytes[6 + largest_area];
  platform::put_le16(area_bytes, mark_active);
  platform::put_le16(area_bytes + 2, length);
  platform::put_le16(area_bytes + 4, length);
  if (length > 0) std::memcpy(area_bytes + 6, buffer, length);
  int16_t rc = CHECK_LOCK(block);
  if (rc == 0) rc = BLOCK_IO(io_write, block, start, area_bytes, static_cast<uint16_t>(length + 6));
  if (rc != 0) *write_failed = true;
  if (rc != 0 || WRITE_HEADERS(block) != 0) {
    h.logical_end = old_logical;
    h.physical_end = old_physical;
    return 0;
  }
  last_serial = h.serial_number;
  return position;
}

// The checks of a read on the header of an active record: its length, or
// 0 with engine_error 158 (not an active record), 148 (used beyond the
// capacity), 153 (longer than buffer_size), 154 (never written).
uint16_t AREA_RECORD_LENGTH(const AreaHeader& area, uint16_t buffer_size) {
  int16_t code = 0;
  if (area.mark != mark_active) {
    code = err_not_active;
  } else if (area.used > area.capacity) {
    code = err_record_too_big;
  } else if (area.used > buffer_size) {
    code = err_buffer_too_small;
  } else if (area.used == 0) {
    code = err_empty_record;
  }
  if (code != 0) {
    SET_ENGINE_ERROR(code);
    return 0;
  }
  return area.used;
}

// The block of a variable-length file about to take a new record: located,
// writable and of the variable kind; nullptr with engine_error set.
FileControlBlock* LOCATE_FOR_NEW(int16_t file_number) {
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block || CHECK_WRITABLE(block) != 0) return nullptr;
  if (!VARIABLE_FILE(block)) {
    SET_ENGINE_ERROR(err_wrong_kind);
    return nullptr;
  }
  return block;
}

}  // namespace

RecordPosition NEW_VARIABLE_RECORD(int16_t file_number, uint16_t length) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FOR_NEW(file_number);
  if (!block) return 0;
  SPACE_KEY(space_work_key, length, 0);
  const RecordPosition found = FIND_GREATER_EQUAL(file_number, space_work_key, space_found_key);
  if (found != 0) return REUSE_AREA(file_number, block, found, length);
  if (engine_error != 0) {
    last_serial = 0;
    return 0;
  }
  return NEW_AREA(block, length);
}

RecordPosition ADD_VARIABLE_RECORD(int16_t file_number, const void* buffer, uint16_t length, bool* write_failed) {
  *write_failed = false;
  engine_error = 0;
  FileControlBlock* block = LOCATE_FOR_NEW(file_number);
  if (!block) return 0;
  SPACE_KEY(space_work_key, length, 0);
  const RecordPosition found = FIND_GREATER_EQUAL(file_number, space_work_key, space_found_key);
  if (found == 0 && engine_error != 0) {
    last_serial = 0;
    return 0;
  }
  if (found == 0 && buffer != nullptr) return ADD_NEW_AREA(block, buffer, length, write_failed);

  const RecordPosition position = found != 0 ? REUSE_AREA(file_number, block, found, length) : NEW_AREA(block, length);
  if (position == 0) return 0;
  const uint32_t serial = last_serial;
  if (WRITE_VARIABLE_RECORD(file_number, position, buffer, length) != 0) {
    *write_failed = true;
    return 0;
  }
  last_serial = serial;
  return position;
}

bool GATHER_RECORD(NewRecords* records, const void* buffer, uint16_t length) {
  const uint32_t area = 6u + length;
  if (area > sizeof records->areas - records->length) return false;
  uint8_t* at = records->areas + records->length;
  platform::put_le16(at, mark_active);
  platform::put_le16(at + 2, length);
  platform::put_le16(at + 4, length);
  if (length > 0) std::memcpy(at + 6, buffer, length);
  records->length = static_cast<uint16_t>(records->length + area);
  ++records->count;
  return true;
}

int16_t ADD_VARIABLE_RECORDS(int16_t file_number, NewRecords* records, uint16_t* added, bool* write_failed) {
  *added = 0;
  *write_failed = false;
  const uint16_t count = records->count;
  const uint16_t total = records->length;
  records->count = 0;
  records->length = 0;
  engine_error = 0;
  if (count == 0) return 0;
  FileControlBlock* block = LOCATE_FOR_NEW(file_number);
  if (!block) return engine_error;
  FileHeader& h = block->header;
  // With no node in the free-space index no free area can take a record:
  // each goes to new space, as ADD_NEW_AREA puts it there.
  FileGrowth growth = START_GROWTH(h);
  bool planned = h.root_node == 0 && count <= 0xFFFFFFFFu - h.serial_number;
  for (uint32_t at = 0; planned && at < total;) {
    const uint16_t length = platform::get_le16(records->areas + at + 4);
    planned = length <= largest_area && GROW(&growth, h.extension_size, static_cast<uint16_t>(length + 6));
    at += 6u + length;
  }
  if (!planned) {
    for (uint32_t at = 0; at < total; ++*added) {
      const uint16_t length = platform::get_le16(records->areas + at + 4);
      if (ADD_VARIABLE_RECORD(file_number, records->areas + at + 6, length, write_failed) == 0) return engine_error;
      at += 6u + length;
    }
    return 0;
  }
  // A search of the empty index leaves no current entry.
  block->current_node = 0;
  block->current_entry = 0;
  const RecordPosition start = static_cast<uint32_t>(h.logical_end) + 1;
  const FileHeader before = h;
  // The areas first, the fill past them next, the header that counts their
  // bytes last.
  int16_t rc = CHECK_LOCK(block);
  if (rc == 0) rc = BLOCK_IO(io_write, block, start, records->areas, total);
  if (rc != 0) {
    *write_failed = true;
    last_serial = 0;
    return rc;
  }
  rc = FINISH_ADDITION(block, growth, before, count, 0);
  if (rc != 0) return rc;
  *added = count;
  return 0;
}

int16_t WRITE_VARIABLE_RECORD(int16_t file_number, RecordPosition position, const void* buffer,
                              uint16_t length) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block || CHECK_WRITABLE(block) != 0) return engine_error;
  if (position == 0) return SET_ENGINE_ERROR(err_zero_area_position);
  if (!buffer) return SET_ENGINE_ERROR(err_no_buffer);
  if (!VARIABLE_FILE(block)) return SET_ENGINE_ERROR(err_wrong_kind);
  AreaHeader area;
  int16_t rc = READ_AREA(block, position, &area);
  if (rc != 0) return rc;
  if (area.mark == mark_node) return SET_ENGINE_ERROR(err_not_active);
  if (area.capacity < length) return SET_ENGINE_ERROR(err_record_too_big);

  const int rest = area.capacity - length;
  const bool split = rest > block->header.record_length + 6 && rest > smallest_cut;
  if ((rc = CHECK_LOCK(block)) != 0) return rc;
  // Data first, the remainder's header next, the record's header last: until
  // the last write the area reads as it did before.
  if (length > 0 &&
      (rc = BLOCK_IO(io_write, block, position, const_cast<void*>(buffer), length)) != 0) {
    return rc;
  }
  const RecordPosition rest_position = position + length + 6;
  const AreaHeader rest_area{mark_free, static_cast<uint16_t>(rest - 6), 0};
  if (split && (rc = WRITE_AREA_HEADER(block, rest_position, rest_area)) != 0) return rc;
  const AreaHeader record{mark_active, split ? length : area.capacity, length};
  if ((rc = WRITE_AREA_HEADER(block, position, record)) != 0) return rc;
  if (!split) return 0;

  bool restored;
  rc = RELEASE_AREA(file_number, block, rest_position, rest_area, &restored);
  if (rc != 0 && restored) {
    // The remainder has no entry: it goes back to the record's area.
    WRITE_AREA_HEADER(block, position, AreaHeader{mark_active, area.capacity, length});
    SET_ENGINE_ERROR(rc);
  }
  return rc;
}

int16_t FREE_VARIABLE_SPACE(int16_t file_number, RecordPosition position) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block || CHECK_WRITABLE(block) != 0) return engine_error;
  if (position == 0) return SET_ENGINE_ERROR(err_zero_area_position);
  if (!VARIABLE_FILE(block)) return SET_ENGINE_ERROR(err_wrong_kind);
  AreaHeader area;
  const int16_t rc = READ_AREA(block, position, &area);
  if (rc != 0) return rc;
  if (area.mark == mark_node) return SET_ENGINE_ERROR(err_not_active);
  if (area.mark == mark_free) {
    // Free space that is still in the index is freed already; space that
    // NEW_VARIABLE_RECORD handed out keeps the free mark and is not.
    const int present = ENTRY_PRESENT(file_number, area.capacity, position);
    if (present < 0) return engine_error;
    if (present > 0) return SET_ENGINE_ERROR(err_key_exists);
  }
  bool restored;
  return RELEASE_AREA(file_number, block, position, area, &restored);
}

uint16_t VARIABLE_RECORD_LENGTH(int16_t file_number, RecordPosition position, void* buffer,
                                uint16_t buffer_size) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block) return 0;
  if (position == 0) {
    SET_ENGINE_ERROR(err_zero_position);
    return 0;
  }
  if (!buffer) {
    SET_ENGINE_ERROR(err_no_buffer);
    return 0;
  }
  if (block->header.file_kind != kind_variable) {
    SET_ENGINE_ERROR(err_wrong_kind);
    return 0;
  }
  AreaHeader area;
  if (READ_AREA(block, position, &area) != 0) return 0;
  return AREA_RECORD_LENGTH(area, buffer_size);
}

int16_t READ_AREA_RECORD(int16_t file_number, RecordPosition position, const AreaHeader& area, void* buffer,
                         uint16_t buffer_size) {
  engine_error = 0;
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block) return engine_error;
  if (position == 0) return SET_ENGINE_ERROR(err_zero_position);
  if (!buffer) return SET_ENGINE_ERROR(err_no_buffer);
  if (block->header.file_kind != kind_variable) return SET_ENGINE_ERROR(err_wrong_kind);
  if (CHECK_AREA_MARK(area) != 0) return engine_error;
  if (!AREA_INSIDE(block, position, area.capacity)) return SET_ENGINE_ERROR(err_past_end);
  const uint16_t length = AREA_RECORD_LENGTH(area, buffer_size);
  if (length == 0) return engine_error;
  return BLOCK_IO(io_read, block, position, buffer, length);
}

int16_t READ_VARIABLE_RECORD(int16_t file_number, RecordPosition position, void* buffer,
                             uint16_t buffer_size) {
  const uint16_t length = VARIABLE_RECORD_LENGTH(file_number, position, buffer, buffer_size);
  if (length == 0) return engine_error;
  return BLOCK_IO(io_read, &file_table[file_number], position, buffer, length);
}
