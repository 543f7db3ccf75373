// The node buffers' own routines, which the engine's close needs as much as
// the node cache: writing a buffer's node back, and decoding a compressed
// node's entries.

#include "engine/node_buffer.h"

#include <cstring>

#include "engine/engine.h"
#include "engine/file_access.h"

// Writes a node back to its file and decodes compressed entries in sequence. WRITE_NODE packs the
// buffer's header fields into the image before the transfer. EXPAND_ENTRY rebuilds each key over
// the one before it in `expanded`, and the cursor fields keep its place so that a later call can
// resume there.
uint16_t lru_clock = 0;

int16_t WRITE_NODE(NodeBuffer* buffer) {
  FileControlBlock* owner = &file_table[buffer->owner_file];
  FileControlBlock* base = BASE_BLOCK(owner);
  if (buffer->node_member != owner->header.member_number) ENGINE_FATAL(fatal_write_member);
  ENCODE_NODE_HEADER(HEADER_OF(buffer), buffer->image);
  const int16_t rc = BLOCK_IO(io_write, base, buffer->node_position, buffer->image, base->header.node_size);
  if (rc != 0) return rc;
  buffer->changed = 'n';
  return 0;
}

uint8_t* EXPAND_ENTRY(NodeBuffer* buffer, int16_t n) {
  if (n < 1 || n > buffer->entry_count + 1) ENGINE_FATAL(fatal_entry_number);
  const bool leading_position = buffer->entry_layout != layout_key_suffix;
  const bool suffix = buffer->entry_layout != layout_position_key;
  uint8_t* key = buffer->expanded + (leading_position ? 4 : 0);
  const int c = COMPRESSIBLE_LENGTH(buffer);
  if (n == buffer->cursor_number) return key;

  int remaining;
  if (n > buffer->cursor_number) {
    remaining = n - buffer->cursor_number;
  } else {
    // A key may borrow bytes from its predecessor, so decoding can't step back. Zero offset and
    // length make the first step land on entry 1.
    buffer->cursor_number = 0;
    buffer->cursor_offset = 0;
    buffer->cursor_length = 0;
    remaining = n;
  }
  const int used = buffer->bytes_used;
  const int head = ENTRY_SHAPE(buffer).head;
  while (remaining-- > 0) {
    ++buffer->cursor_number;
    buffer->cursor_offset = static_cast<uint16_t>(buffer->cursor_offset + buffer->cursor_length);
    const int offset = buffer->cursor_offset;
    if (offset + head > used) ENGINE_FATAL(fatal_entry_overrun);
    const uint8_t* p = buffer->entries + offset;
    int length = 0;
    if (leading_position) {
      std::memcpy(buffer->expanded, p, 4);
      length += 4;
    }
    int lead = 0;
    int pad = 0;
    if (buffer->compression & compress_lead) lead = p[length++];
    if (buffer->compression & compress_pad) pad = p[length++];
    buffer->cursor_pad = static_cast<uint16_t>(pad);
    // Tested before the subtraction: a negative body would turn into a huge size_t in the copy.
    if (lead + pad > c) ENGINE_FATAL(fatal_entry_overrun);
    const int body = c - lead - pad;
    if (offset + length + body + (suffix ? 4 : 0) > used) ENGINE_FATAL(fatal_entry_overrun);
    // The first `lead` bytes stay from the entry before. With c = 10, lead = 3 and pad = 2, five
    // bytes go to key + 3 and pad_char fills key + 8 and key + 9.
    std::memcpy(key + lead, p + length, static_cast<size_t>(body));
    length += body;
    std::memset(key + lead + body, pad_char, static_cast<size_t>(pad));
    if (suffix) {
      std::memcpy(key + c, p + length, 4);
      length += 4;
    }
    buffer->cursor_length = static_cast<uint16_t>(length);
  }
  return key;
}
