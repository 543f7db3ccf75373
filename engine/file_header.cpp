// The 64-byte header, byte by byte in little-endian order (layout in
// file_control_block.h).

#include <cstring>

#include "platform/byte_order.h"
#include "engine/file_control_block.h"

using platform::get_le16;
using platform::get_le32;
using platform::put_le16;
using platform::put_le32;

// Reads each field at its fixed byte offset instead of copying the struct whole, so neither
// padding nor the host's byte order affects the result. Nothing is checked here: OPEN_FILE judges
// the values after decoding.
void DECODE_HEADER(const uint8_t b[header_size], FileHeader* h) {
  h->signature = get_le16(b + 0);
  h->node_size = get_le16(b + 2);
  h->record_length = get_le16(b + 4);
  h->extension_size = get_le16(b + 6);
  h->open_mode = get_le16(b + 8);
  h->file_kind = static_cast<int16_t>(get_le16(b + 10));
  std::memcpy(h->reserved_12, b + 12, 4);
  // Must stay at update_flag_offset, the constant that names this byte's place.
  h->update_flag = b[16];
  h->key_type = b[17];
  h->allow_duplicates = b[18];
  h->reserved_19 = b[19];
  h->active_count = static_cast<int32_t>(get_le32(b + 20));
  h->free_chain = get_le32(b + 24);
  // The bytes 9B 00 00 00 give 155; FF FF FF FF gives -1, which OPEN_FILE refuses for a fixed
  // file.
  h->logical_end = static_cast<int32_t>(get_le32(b + 28));
  h->physical_end = static_cast<int32_t>(get_le32(b + 32));
  h->serial_number = get_le32(b + 36);
  h->root_node = get_le32(b + 40);
  std::memcpy(h->reserved_44, b + 44, 4);
  std::memcpy(h->reserved_48, b + 48, 2);
  h->leaf_byte_limit = get_le16(b + 50);
  h->node_byte_limit = get_le16(b + 52);
  h->leaf_max_entries = static_cast<int16_t>(get_le16(b + 54));
  h->node_max_entries = static_cast<int16_t>(get_le16(b + 56));
  h->key_length = get_le16(b + 58);
  h->member_count = static_cast<int16_t>(get_le16(b + 60));
  h->member_number = static_cast<int16_t>(get_le16(b + 62));
}

// Mirrors DECODE_HEADER offset for offset, so a field moved in one must move in the other. All 64
// bytes are assigned, which lets WRITE_HEADERS pass an uninitialised buffer.
void ENCODE_HEADER(const FileHeader& h, uint8_t b[header_size]) {
  put_le16(b + 0, h.signature);
  put_le16(b + 2, h.node_size);
  put_le16(b + 4, h.record_length);
  put_le16(b + 6, h.extension_size);
  put_le16(b + 8, h.open_mode);
  put_le16(b + 10, static_cast<uint16_t>(h.file_kind));
  std::memcpy(b + 12, h.reserved_12, 4);
  b[16] = h.update_flag;
  b[17] = h.key_type;
  b[18] = h.allow_duplicates;
  b[19] = h.reserved_19;
  // The unsigned cast keeps the bit pattern, so even a negative count from a damaged file is
  // written back unchanged.
  put_le32(b + 20, static_cast<uint32_t>(h.active_count));
  put_le32(b + 24, h.free_chain);
  put_le32(b + 28, static_cast<uint32_t>(h.logical_end));
  put_le32(b + 32, static_cast<uint32_t>(h.physical_end));
  put_le32(b + 36, h.serial_number);
  put_le32(b + 40, h.root_node);
  std::memcpy(b + 44, h.reserved_44, 4);
  std::memcpy(b + 48, h.reserved_48, 2);
  put_le16(b + 50, h.leaf_byte_limit);
  put_le16(b + 52, h.node_byte_limit);
  put_le16(b + 54, static_cast<uint16_t>(h.leaf_max_entries));
  put_le16(b + 56, static_cast<uint16_t>(h.node_max_entries));
  put_le16(b + 58, h.key_length);
  put_le16(b + 60, static_cast<uint16_t>(h.member_count));
  put_le16(b + 62, static_cast<uint16_t>(h.member_number));
}
