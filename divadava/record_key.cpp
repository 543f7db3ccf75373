// The key of a record in an index of a definition (see record_key.h).

#include "divadava/record_key.h"

#include "isam/key_build.h"

int16_t RECORD_KEY(const IndexDef& index, const uint8_t* record, uint32_t record_length, RecordPosition position,
                   uint8_t* out) {
  return KEY_FROM_SEGMENTS(index.segments, index.segment_count, index.duplicates == 1, index.null_suppress == 1,
                           static_cast<uint8_t>(index.pad_byte), record, record_length, record_length, position,
                           out);
}
