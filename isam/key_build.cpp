// Key building from the segments in the key tables.

#include "isam/key_build.h"

#include "indexes/node_cache.h"
#include "isam/isam_open.h"
#include "platform/byte_order.h"
#include "engine/engine.h"

namespace {

// Turns raw record bytes into an index key that sorts by plain unsigned byte comparison. BUILD_KEY
// takes the segments, record length and flags from the open file tables and passes them to
// KEY_FROM_SEGMENTS, which works from its arguments alone. The segments fill the caller's buffer
// end to end, each taking its full length whatever the data. Only then are the record position
// appended and the blank test made.
inline constexpr uint16_t mode_invert = 0x10;
inline constexpr uint8_t sign_bit = 0x80;

uint8_t UPPER(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

// The text-field types: field `field` of the variable part [start, end).
void COPY_TEXT_FIELD(const uint8_t* record, uint32_t start, uint32_t end, int16_t field,
                     uint16_t length, bool upper, uint8_t* out) {
  uint32_t at = start;
  // Each pass skips one text and its zero byte. In "abc", 0, "defghij", 0, field 1 starts at the
  // 'd'. A field number beyond the last text leaves at equal to end, so the result is all padding.
  for (int16_t f = 0; f < field && at < end; ++f) {
    while (at < end && record[at] != 0) ++at;
    if (at < end) ++at;  // past the terminator
  }
  uint16_t i = 0;
  for (; i < length && at < end && record[at] != 0; ++i, ++at) {
    out[i] = upper ? UPPER(record[at]) : record[at];
  }
  // The fixed width keeps every later segment at the same place in each key of the index.
  for (; i < length; ++i) out[i] = pad_char;
}

}  // namespace

int16_t KEY_FROM_SEGMENTS(const KeySegment* segments, int segment_count, bool duplicates, bool null_suppress,
                          uint8_t pad_byte, const uint8_t* record, uint32_t record_length, uint32_t variable_end,
                          RecordPosition position, uint8_t* out) {
  int length = 0;
  for (int s = 0; s < segment_count && s < max_key_segments && segments[s].offset >= 0; ++s) {
    const KeySegment& segment = segments[s];
    uint8_t* piece = out + length;
    const uint8_t* from = record + segment.offset;
    const uint16_t size = segment.length;
    // Not const, because type 9 may toggle it below.
    bool invert = (segment.mode & mode_invert) != 0;
    switch (segment.mode & 15) {
      case 0:
      case 3:
        for (uint16_t i = 0; i < size; ++i) piece[i] = from[i];
        break;
      case 1:
        for (uint16_t i = 0; i < size; ++i) piece[i] = from[size - 1 - i];
        break;
      case 2:
        for (uint16_t i = 0; i < size; ++i) piece[i] = UPPER(from[i]);
        break;
      case 4:
      case 5:
        COPY_TEXT_FIELD(record, record_length, variable_end, segment.offset, size,
                        (segment.mode & 15) == 5, piece);
        break;
      case 8:
        for (uint16_t i = 0; i < size; ++i) piece[i] = from[size - 1 - i];
        if (size > 0) piece[0] ^= sign_bit;
        break;
      case 9:
        for (uint16_t i = 0; i < size; ++i) piece[i] = from[size - 1 - i];
        if (size > 0) {
          // A larger negative magnitude means a smaller value, so negatives are complemented
          // whole, which also clears the sign bit and puts them below the positives. -1.0 reversed
          // is BF 80 00 00 and becomes 40 7F FF FF; 1.0 goes from 3F 80 00 00 to BF 80 00 00.
          // Under the invert flag the toggle cancels out for negatives.
          if (piece[0] & sign_bit) {
            invert = !invert;
          } else {
            piece[0] |= sign_bit;
          }
        }
        break;
      default:
        ENGINE_FATAL(fatal_segment_mode);
    }
    // The translate flag (0x20) maps through a table the system never
    // installs, so the bytes stay as they are.
    if (invert) {
      for (uint16_t i = 0; i < size; ++i) piece[i] = static_cast<uint8_t>(~piece[i]);
    }
    length += size;
  }

  // Taken before the position is added, since its bytes would make a blank key look filled.
  const int segment_bytes = length;
  if (duplicates) {
    platform::put_be32(out + length, position);
    length += 4;
  }
  if (null_suppress) {
    bool empty = true;
    for (int i = 0; i < segment_bytes && empty; ++i) empty = out[i] == pad_byte;
    // out has already been written to here, so callers must go by the returned length.
    if (empty) return 0;
  }
  return static_cast<int16_t>(length);
}

int16_t BUILD_KEY(int16_t n, const uint8_t* record, uint8_t* out, RecordPosition position,
                  uint32_t image_size) {
  if (!file_table || !IS_ISAM_KEY(n)) return 0;
  const IsamKeyEntry& key = isam_keys[n];
  // The record length belongs to the data file's entry, while the duplicates flag below comes from
  // the index's own entry n.
  const uint32_t record_length = file_table[key.data_number].header.record_length;
  const uint32_t variable_end = image_size != 0 ? image_size : record_length;
  return KEY_FROM_SEGMENTS(key.segments, max_key_segments, file_table[n].header.allow_duplicates != 0,
                           key.null_suppress == 1, key.pad_byte, record, record_length, variable_end, position, out);
}
