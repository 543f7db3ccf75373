// Key building from a definition's segments (see record_key.h).

#include "tools/record_key.h"

#include "indexes/node_buffer.h"
#include "platform/byte_order.h"

namespace {

constexpr uint16_t mode_invert = 0x10;
constexpr uint8_t sign_bit = 0x80;

uint8_t UPPER(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

// Field `field` of the variable part [start, end), padded to length.
void TEXT_FIELD(const uint8_t* record, uint32_t start, uint32_t end, int16_t field, uint16_t length, bool upper,
                uint8_t* out) {
  uint32_t at = start;
  // Each pass steps over one zero-terminated text and its zero, so field 2 starts after the second
  // zero; running out of bytes leaves the output all pad_char.
  for (int16_t f = 0; f < field && at < end; ++f) {
    while (at < end && record[at] != 0) ++at;
    if (at < end) ++at;
  }
  uint16_t i = 0;
  for (; i < length && at < end && record[at] != 0; ++i, ++at) out[i] = upper ? UPPER(record[at]) : record[at];
  for (; i < length; ++i) out[i] = pad_char;
}

}  // namespace

// Lays the converted segments end to end in out, which must have room for their summed lengths
// plus 4 bytes when duplicates is 1.
int16_t RECORD_KEY(const IndexDef& index, const uint8_t* record, uint32_t record_length, RecordPosition position,
                   uint8_t* out) {
  int length = 0;
  for (int s = 0; s < index.segment_count && s < max_key_segments; ++s) {
    const KeySegment& segment = index.segments[s];
    uint8_t* piece = out + length;
    const uint8_t* from = record + segment.offset;
    const uint16_t size = segment.length;
    bool invert = (segment.mode & mode_invert) != 0;
    switch (segment.mode & 15) {
      case 1:
      case 8:
      case 9:
        // Puts the high byte of a little-endian number first, so that bytewise comparison follows
        // its value: 02 01 becomes 01 02.
        for (uint16_t i = 0; i < size; ++i) piece[i] = from[size - 1 - i];
        break;
      case 2:
        for (uint16_t i = 0; i < size; ++i) piece[i] = UPPER(from[i]);
        break;
      case 4:
      case 5:
        TEXT_FIELD(record, record_length, record_length, segment.offset, size, (segment.mode & 15) == 5, piece);
        break;
      default:
        for (uint16_t i = 0; i < size; ++i) piece[i] = from[i];
        break;
    }
    // Flipping the sign bit sorts negatives first: -1 (FF FF) becomes 7F FF, below 1 as 80 01.
    if ((segment.mode & 15) == 8 && size > 0) piece[0] ^= sign_bit;
    // Sign and magnitude: a negative is complemented whole, so a larger magnitude sorts lower;
    // with mode_invert also set, the two inversions cancel.
    if ((segment.mode & 15) == 9 && size > 0) {
      if (piece[0] & sign_bit)
        invert = !invert;
      else
        piece[0] |= sign_bit;
    }
    if (invert)
      for (uint16_t i = 0; i < size; ++i) piece[i] = static_cast<uint8_t>(~piece[i]);
    length += size;
  }
  const int segment_bytes = length;
  if (index.duplicates == 1) {
    // The position, high byte first, keeps equal keys distinct and in position order.
    platform::put_be32(out + length, position);
    length += 4;
  }
  if (index.null_suppress == 1) {
    bool empty = true;
    // Tests the converted segment bytes only, since the appended position would make an empty key
    // look filled.
    for (int i = 0; i < segment_bytes && empty; ++i) empty = out[i] == static_cast<uint8_t>(index.pad_byte);
    if (empty) return 0;
  }
  return static_cast<int16_t>(length);
}
