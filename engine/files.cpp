// Create, open and close of record-manager files; header and area header
// transfers.
//
// File layouts:
//  - fixed-length data file: header, filler up to r * ceil(128 / r), then
//    slots of r bytes (r = record_length);
//  - variable-length data file: header, filler up to node_size, then areas,
//    each a 6-byte area header (mark, capacity, used) and its data part;
//  - index file: base header at 0, member j's header at 64 * j, nodes from the
//    first multiple of node_size at or after (member_count + 1) * 64.

#include "engine/files.h"

#include <cstring>

#include "engine/node_buffer.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"

namespace {

bool number_in_range(int16_t file_number) { return file_number >= 0 && file_number < file_count; }

// Stores the name in the block; false when it does not fit its 64 bytes.
bool store_name(FileControlBlock* block, const char* name) {
  const size_t length = std::strlen(name);
  if (length >= sizeof block->file_name) return false;
  std::memcpy(block->file_name, name, length + 1);
  return true;
}

int16_t read_header_at(FileControlBlock* base, int16_t member, FileHeader* header) {
  uint8_t bytes[header_size];
  const int16_t rc =
      BLOCK_IO(io_read, base, static_cast<uint32_t>(member) * header_size, bytes, header_size);
  if (rc == 0) DECODE_HEADER(bytes, header);
  return rc;
}

// Whether the ends and the count of a data file's header fit together, so
// that a damaged header cannot make its records look fewer than they are:
//  - logical_end is at least the last byte of the header area, which is
//    what a new empty file holds (first slot - 1 in a fixed file,
//    node_size - 1 in a variable one);
//  - physical_end is at least logical_end;
//  - in a fixed file, active_count is at most the number of slots that
//    begin up to logical_end.
// Ends are positions below 2^31 (growth stops there), so an end with the top
// bit set, such as -1, is damaged; the count compares unsigned. A fixed file
// whose record length is 0 has no slots to count; its header area is taken
// to be 128 bytes, the least that any fixed file's header area holds, and
// the caller judges the record length itself.
bool DATA_ENDS_FIT(const FileHeader& h) {
  const bool fixed = h.file_kind == kind_fixed;
  const uint16_t r = h.record_length;
  int32_t header_end = static_cast<int32_t>(h.node_size) - 1;
  if (fixed) header_end = r == 0 ? 127 : static_cast<int32_t>(FIRST_SLOT(r)) - 1;
  if (h.logical_end < header_end || h.physical_end < h.logical_end) return false;
  if (!fixed || r == 0) return true;
  const uint64_t past_header = static_cast<uint64_t>(h.logical_end - header_end);
  const uint64_t slots = (past_header + r - 1) / r;
  return static_cast<uint32_t>(h.active_count) <= slots;
}

}  // namespace

int16_t CREATE_DATA_FILE(int16_t file_number, const char* name, uint16_t record_length,
                         uint16_t extension_size, uint16_t mode) {
  engine_error = 0;
  mode &= static_cast<uint16_t>(~(mode_plain | mode_read_only));
  if (!number_in_range(file_number)) return SET_ENGINE_ERROR(err_bad_file_number);
  FileControlBlock* block = &file_table[file_number];
  if (block->state != 'n') return SET_ENGINE_ERROR(err_file_in_use);

  FileHeader& h = block->header;
  const bool variable = (mode & mode_variable) != 0;
  uint16_t node_size = 0;
  uint16_t node_byte_limit = 0;
  int16_t node_max_entries = 0;
  int16_t leaf_max_entries = 0;
  uint16_t leaf_byte_limit = 0;
  if (variable) {
    node_size = sector_count >= 2 ? 256 : 128;
    node_byte_limit = static_cast<uint16_t>(node_size - node_header_size);
    node_max_entries = static_cast<int16_t>(node_byte_limit / 10);
    if (node_max_entries < 3) return SET_ENGINE_ERROR(err_node_too_small);
    leaf_max_entries = static_cast<int16_t>(node_byte_limit / 6);
    leaf_byte_limit = static_cast<uint16_t>(6 * leaf_max_entries - 6);
  } else if (record_length < 5) {
    return SET_ENGINE_ERROR(err_record_too_short);
  }

  // A fresh header: reserved fields and the filler are zero.
  std::memset(&h, 0, sizeof h);
  h.node_size = node_size;
  h.node_byte_limit = node_byte_limit;
  h.node_max_entries = node_max_entries;
  h.leaf_max_entries = leaf_max_entries;
  h.leaf_byte_limit = leaf_byte_limit;
  h.record_length = record_length;
  block->file_number = file_number;
  h.open_mode = mode;
  block->use_stamp = 0;
  // A name that does not fit the block is refused like a create that the
  // operating system refuses.
  if (!store_name(block, name)) return SET_ENGINE_ERROR(err_create_failed);

  const int16_t existing = OS_OPEN(block, mode);
  if (existing >= 0) {
    block->os_handle = existing;
    OS_CLOSE(block);
    return SET_ENGINE_ERROR(err_file_exists);
  }
  block->os_handle = OS_CREATE(block);
  if (block->os_handle < 0) return SET_ENGINE_ERROR(err_create_failed);

  block->state = 'y';
  h.free_chain = 0;
  h.member_count = 0;
  h.member_number = 0;
  if (variable) {
    h.logical_end = node_size - 1;
    h.file_kind = kind_variable;
    h.key_length = 6;
  } else {
    h.logical_end = static_cast<int32_t>(FIRST_SLOT(record_length)) - 1;
    h.file_kind = kind_fixed;
    h.key_length = 0;
    h.node_size = 0;
  }
  h.physical_end = h.logical_end;
  h.extension_size = extension_size;
  h.update_flag = update_flag_consistent;
  h.signature = format_signature;
  h.root_node = 0;
  h.key_type = 0;
  h.serial_number = 0;
  h.active_count = 0;
  h.allow_duplicates = 1;

  // The header area: logical_end + 1 bytes of zeros, within what the node
  // pool could hold, then the header itself over its first 64 bytes.
  static const uint8_t zeros[512] = {};
  uint32_t area = static_cast<uint32_t>(h.logical_end) + 1;
  const uint32_t limit = static_cast<uint32_t>(buffer_count) * sector_count * 128u;
  if (area > limit) area = limit;
  for (uint32_t offset = 0; offset < area;) {
    const uint32_t piece = area - offset < sizeof zeros ? area - offset : sizeof zeros;
    const int16_t rc = BLOCK_IO(io_write, block, offset, const_cast<uint8_t*>(zeros),
                                static_cast<uint16_t>(piece));
    if (rc != 0) return rc;
    offset += piece;
  }
  const int16_t rc = WRITE_HEADERS(block);
  if (rc != 0) return rc;

  block->serial_offset = 0;
  block->pin_count = 0;
  block->current_entry = 0;
  block->current_node = 0;
  block->use_stamp = STAMP_USE(block);
  return 0;
}

int16_t OPEN_FILE(int16_t file_number, const char* name, uint16_t mode) {
  engine_error = 0;
  if (!number_in_range(file_number)) return SET_ENGINE_ERROR(err_bad_file_number);
  FileControlBlock* block = &file_table[file_number];
  if (block->state != 'n') return SET_ENGINE_ERROR(err_file_in_use);
  if ((mode & mode_plain) && (mode & mode_read_only)) mode &= static_cast<uint16_t>(~mode_plain);

  // A name that does not fit the block is refused like a failed open.
  if (!store_name(block, name)) return SET_ENGINE_ERROR(err_open_failed);
  block->use_stamp = 0;
  block->os_handle = OS_OPEN(block, mode);
  if (block->os_handle < 0) return SET_ENGINE_ERROR(err_open_failed);

  FileHeader& h = block->header;
  auto fail = [block, mode](int16_t code) {
    // Close under the mode the handle was opened with, so that the count of
    // non-permanent handles stays right whatever the header held.
    block->header.open_mode = mode;
    OS_CLOSE(block);
    return code;
  };

  int16_t rc = read_header_at(block, 0, &h);
  if (rc != 0) return fail(rc);

  if (h.file_kind < 0 || h.file_kind > 2) return fail(SET_ENGINE_ERROR(err_bad_kind));
  if (static_cast<uint32_t>(h.node_size) > static_cast<uint32_t>(sector_count) * 128u)
    return fail(SET_ENGINE_ERROR(err_node_size));
  if (h.signature != format_signature) return fail(SET_ENGINE_ERROR(err_bad_signature));
  if (h.key_length > max_key_length) return fail(SET_ENGINE_ERROR(err_key_too_long));
  if (h.update_flag == update_flag_rebuild) return fail(SET_ENGINE_ERROR(err_needs_rebuild));
  // A member number other than 0 (a negative one from a damaged file too)
  // would send every lookup of the base block outside the file table.
  if (h.member_count < 0 || h.member_count > 31 || h.member_number != 0)
    return fail(SET_ENGINE_ERROR(err_bad_member));
  if (h.update_flag != update_flag_consistent) return fail(SET_ENGINE_ERROR(err_bad_update_flag));
  if (h.file_kind != kind_index && h.member_count > 0)
    return fail(SET_ENGINE_ERROR(err_bad_update_flag));
  if (h.file_kind != kind_index && !DATA_ENDS_FIT(h)) return fail(SET_ENGINE_ERROR(err_bad_update_flag));
  const int16_t members = h.member_count;
  // Member blocks past the end of the table are numbers out of range.
  if (file_number + members >= file_count) return fail(SET_ENGINE_ERROR(err_bad_file_number));
  for (int16_t j = 1; j <= members; ++j) {
    if (block[j].state != 'n') return fail(SET_ENGINE_ERROR(err_file_in_use));
  }
  for (int16_t j = 1; j <= members; ++j) {
    rc = read_header_at(block, j, &block[j].header);
    if (rc != 0) return fail(rc);
    // Member j's header must say j: its block finds the base through it.
    if (block[j].header.member_number != j) return fail(SET_ENGINE_ERROR(err_bad_member));
  }
  for (int16_t j = 0; j <= members; ++j) {
    if (block[j].header.key_type == 2 || block[j].header.key_type == 3)
      return fail(SET_ENGINE_ERROR(err_bad_key_type));
  }

  const uint16_t new_mode =
      static_cast<uint16_t>(mode | (h.file_kind == kind_variable ? mode_variable : 0));
  if (new_mode != h.open_mode) {
    h.open_mode = new_mode;
    if (!(new_mode & mode_read_only)) {
      rc = WRITE_HEADERS(block);
      if (rc != 0) {
        OS_CLOSE(block);
        return rc;
      }
    }
  }

  block->file_number = file_number;
  block->use_stamp = STAMP_USE(block);
  block->serial_offset = 0;
  for (int16_t j = 0; j <= members; ++j) {
    FileControlBlock& b = block[j];
    b.file_number = static_cast<int16_t>(file_number + j);
    if (j > 0) b.os_handle = -1;
    b.state = 'y';
    b.pin_count = 0;
    b.current_entry = 0;
    b.current_node = 0;
  }
  return 0;
}

int16_t CLOSE_FILE(int16_t file_number) {
  engine_error = 0;
  if (!number_in_range(file_number)) return SET_ENGINE_ERROR(err_bad_file_number);
  FileControlBlock* block = &file_table[file_number];
  if (block->state == 'n') return SET_ENGINE_ERROR(err_not_open);
  if (block->header.member_number > 0) return SET_ENGINE_ERROR(err_bad_member);
  const int16_t members = block->header.member_count;

  if (block->state == 'v') {
    for (int16_t j = 0; j <= members; ++j) block[j].state = 'n';
    return 0;
  }

  if (block->header.file_kind != kind_fixed) {
    for (int16_t i = 0; i < buffer_count; ++i) {
      NodeBuffer& buffer = node_buffers[i];
      if (buffer.owner_file < file_number || buffer.owner_file > file_number + members) continue;
      if (buffer.changed == 'y') {
        if (block->header.update_flag == update_flag_consistent) ENGINE_FATAL(fatal_unflagged_change);
        const int16_t rc = WRITE_NODE(&buffer);
        if (rc != 0) return rc;
      }
      buffer.owner_file = -1;
    }
  }

  for (int16_t j = 0; j <= members; ++j) block[j].state = 'n';

  if (block->header.update_flag != update_flag_consistent) {
    block->header.update_flag = update_flag_consistent;
    const int16_t rc = WRITE_HEADERS(block);
    if (rc != 0) return rc;
  }
  if (OS_CLOSE(block) != 0) return SET_ENGINE_ERROR(err_close_failed);
  return 0;
}

int16_t READ_HEADERS(FileControlBlock* block) {
  FileControlBlock* base = BASE_BLOCK(block);
  int16_t rc = read_header_at(base, 0, &base->header);
  if (rc != 0 || base->header.file_kind != kind_index) return rc;
  for (int16_t j = 1; j <= base->header.member_count && base->file_number + j < file_count; ++j) {
    rc = read_header_at(base, j, &base[j].header);
    if (rc != 0) return rc;
  }
  return 0;
}

int16_t WRITE_HEADERS(FileControlBlock* block) {
  FileControlBlock* base = BASE_BLOCK(block);
  for (int16_t j = 0; j <= base->header.member_count; ++j) {
    uint8_t bytes[header_size];
    ENCODE_HEADER(base[j].header, bytes);
    const int16_t rc =
        BLOCK_IO(io_write, base, static_cast<uint32_t>(j) * header_size, bytes, header_size);
    if (rc != 0) return rc;
  }
  return 0;
}

int16_t CHECK_WRITABLE(FileControlBlock* block) {
  if (BASE_BLOCK(block)->header.open_mode & mode_read_only) return SET_ENGINE_ERROR(err_read_only);
  return 0;
}

int16_t READ_AREA_HEADER(FileControlBlock* block, uint32_t position, AreaHeader* header) {
  if (position == 0) return SET_ENGINE_ERROR(err_zero_area_position);
  if (block->header.file_kind == kind_fixed) return SET_ENGINE_ERROR(err_wrong_kind);
  uint8_t bytes[area_header_size];
  const int16_t rc = BLOCK_IO(io_read, block, position - area_header_size, bytes, area_header_size);
  if (rc != 0) return rc;
  *header = DECODE_AREA_HEADER(bytes);
  return 0;
}

int16_t WRITE_AREA_HEADER(FileControlBlock* block, uint32_t position, const AreaHeader& header) {
  if (position == 0) return SET_ENGINE_ERROR(err_zero_area_position);
  uint8_t bytes[area_header_size];
  ENCODE_AREA_HEADER(header, bytes);
  return BLOCK_IO(io_write, block, position - area_header_size, bytes, area_header_size);
}

int16_t CHECK_AREA_MARK(const AreaHeader& header) {
  if (KNOWN_AREA_MARK(header.mark)) return 0;
  return SET_ENGINE_ERROR(err_bad_mark);
}
