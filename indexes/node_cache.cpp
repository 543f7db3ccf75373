// The node buffer cache.

#include "indexes/node_buffer.h"

#include "platform/byte_order.h"
#include "records/engine.h"
#include "records/file_access.h"

uint16_t lru_clock = 0;

int16_t WRITE_NODE(NodeBuffer* buffer) {
  FileControlBlock* owner = &file_table[buffer->owner_file];
  FileControlBlock* base = BASE_BLOCK(owner);
  if (buffer->node_member != owner->header.member_number) ENGINE_FATAL(fatal_write_member);
  uint8_t* image = buffer->image;
  platform::put_le32(image + 0, buffer->right_link);
  platform::put_le32(image + 4, buffer->left_link);
  platform::put_le16(image + 8, static_cast<uint16_t>(buffer->entry_count));
  platform::put_le16(image + 10, buffer->bytes_used);
  image[12] = buffer->leaf_flag;
  image[13] = buffer->node_member;
  const int16_t rc =
      BLOCK_IO(io_write, base, buffer->node_position, image, base->header.node_size);
  if (rc != 0) return rc;
  buffer->changed = 'n';
  return 0;
}
