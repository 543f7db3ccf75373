// Creation of empty index files (layout and limits in index_file.h).

#include "indexes/index_file.h"

#include <cstring>

#include "indexes/node_cache.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"

namespace {

// The bit of value 16 is masked out before the test, so 28 (12 + 16) is accepted just as 12 is,
// while 2 is refused.
bool key_type_known(uint8_t key_type) {
  switch (key_type & 0xEF) {
    case 0:
    case 1:
    case 4:
    case 8:
    case 12:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Writes to the header only on success. The key length must be range-checked before the call, as
// the duplicates branch divides by k. Example: node_size 46 and a plain key of 4 bytes give a byte
// limit of 32, 4 entries and a leaf limit of 4 * 8 - 4 = 28; with duplicates, 8 leaf entries and
// (8 - 1) * 4 = 28.
int16_t INDEX_LIMITS(uint16_t node_size, const IndexSpec& index, FileHeader* header) {
  int k = index.key_length;
  if (index.key_type & compress_lead) ++k;
  if (index.key_type & compress_pad) ++k;
  // Signed, so that a node_size below the node header gives a negative limit and ends in
  // err_node_too_small instead of wrapping to a large one.
  const int byte_limit = static_cast<int>(node_size) - node_header_size;
  const int node_max = byte_limit > 0 ? byte_limit / (k + 4) : 0;
  if (node_max < 3) return err_node_too_small;
  int leaf_max;
  int leaf_limit;
  if (index.allow_duplicates) {
    // With duplicates the key itself ends in the record position, so a leaf entry needs no
    // separate 4 bytes for it.
    leaf_max = byte_limit / k;
    leaf_limit = (leaf_max - 1) * k;
  } else {
    leaf_max = node_max;
    leaf_limit = node_max * (k + 4) - k;
  }
  header->node_byte_limit = static_cast<uint16_t>(byte_limit);
  header->node_max_entries = static_cast<int16_t>(node_max);
  header->leaf_max_entries = static_cast<int16_t>(leaf_max);
  header->leaf_byte_limit = static_cast<uint16_t>(leaf_limit);
  return 0;
}

int16_t CREATE_INDEX_FILE(int16_t file_number, const char* name, uint16_t node_size,
                          uint16_t extension_size, uint16_t mode, int16_t index_count,
                          const IndexSpec* indexes) {
  engine_error = 0;
  mode &= static_cast<uint16_t>(~(mode_plain | mode_variable | mode_read_only));
  if (file_number < 0 || file_number >= file_count) return SET_ENGINE_ERROR(err_bad_file_number);
  if (index_count < 1 || index_count > 32) return SET_ENGINE_ERROR(err_bad_member);
  const int16_t members = static_cast<int16_t>(index_count - 1);
  if (file_number + members >= file_count) return SET_ENGINE_ERROR(err_bad_file_number);
  FileControlBlock* base = &file_table[file_number];
  // All blocks are tested before the loop further down writes into their headers.
  for (int16_t j = 0; j <= members; ++j) {
    if (base[j].state != 'n') return SET_ENGINE_ERROR(err_file_in_use);
  }
  if (node_size > sector_count * 128) return SET_ENGINE_ERROR(err_node_size);

  // Every header first, so that nothing is created for a shape that cannot work.
  const uint32_t header_end = static_cast<uint32_t>(members + 1) * header_size;
  // Rounds up to a multiple of node_size: three indexes with nodes of 46 bytes have 192 bytes of
  // headers and the first node at 230. A node_size of 0 skips the division here and is refused by
  // INDEX_LIMITS.
  const uint32_t first_node = node_size == 0 ? header_end
                                             : (header_end + node_size - 1) / node_size * node_size;
  for (int16_t j = 0; j <= members; ++j) {
    const IndexSpec& shape = indexes[j];
    if (shape.key_length > max_key_length || shape.key_length < (shape.allow_duplicates ? 4 : 1)) {
      return SET_ENGINE_ERROR(err_key_too_long);
    }
    if (!key_type_known(shape.key_type)) return SET_ENGINE_ERROR(err_bad_key_type);
    // Filled in place in the file table. If a later index is refused, state is still 'n', so the
    // blocks go on counting as free.
    FileHeader& h = base[j].header;
    std::memset(&h, 0, sizeof h);
    const int16_t rc = INDEX_LIMITS(node_size, shape, &h);
    if (rc != 0) return SET_ENGINE_ERROR(rc);
    h.signature = format_signature;
    h.node_size = node_size;
    h.extension_size = extension_size;
    h.open_mode = mode;
    h.file_kind = kind_index;
    h.key_type = shape.key_type;
    h.allow_duplicates = shape.allow_duplicates ? 1 : 0;
    h.logical_end = static_cast<int32_t>(first_node) - 1;
    h.physical_end = h.logical_end;
    h.key_length = shape.key_length;
    h.member_count = j == 0 ? members : 0;
    h.member_number = j;
  }

  const size_t length = std::strlen(name);
  if (length >= sizeof base->file_name) return SET_ENGINE_ERROR(err_create_failed);
  std::memcpy(base->file_name, name, length + 1);
  base->file_number = file_number;
  base->use_stamp = 0;
  // Tries to open the name first: a handle means the file exists, and it is closed again before
  // the refusal.
  const int16_t existing = OS_OPEN(base, mode);
  if (existing >= 0) {
    base->os_handle = existing;
    OS_CLOSE(base);
    return SET_ENGINE_ERROR(err_file_exists);
  }
  base->os_handle = OS_CREATE(base);
  if (base->os_handle < 0) return SET_ENGINE_ERROR(err_create_failed);

  for (int16_t j = 0; j <= members; ++j) {
    FileControlBlock& b = base[j];
    b.file_number = static_cast<int16_t>(file_number + j);
    if (j > 0) {
      b.os_handle = -1;
      b.use_stamp = 0;
      std::memcpy(b.file_name, base->file_name, sizeof b.file_name);
    }
    // Set before the first transfer, so a failed write below returns with the blocks in use.
    b.state = 'y';
    b.pin_count = 0;
    b.current_entry = 0;
    b.current_node = 0;
    b.serial_offset = 0;
  }

  // The header area up to the first node: zeros, then the headers.
  static const uint8_t zeros[512] = {};
  // The zeros go first because they also cover the place of the headers and would wipe them if
  // written later. With three indexes and nodes of 46 bytes, bytes 192 to 229 stay zero.
  for (uint32_t offset = 0; offset < first_node;) {
    const uint32_t piece = first_node - offset < sizeof zeros ? first_node - offset : sizeof zeros;
    const int16_t rc = BLOCK_IO(io_write, base, offset, const_cast<uint8_t*>(zeros),
                                static_cast<uint16_t>(piece));
    if (rc != 0) return rc;
    offset += piece;
  }
  const int16_t rc = WRITE_HEADERS(base);
  if (rc != 0) return rc;
  base->use_stamp = STAMP_USE(base);
  return 0;
}
