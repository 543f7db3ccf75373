// The key that a fixed-length record has in an index of a definition, built
// from the definition's segments alone, so that a data file that the record
// manager refuses to open (the rebuild mark) can still give its keys: the
// ISAM layer's own key building (KEY_FROM_SEGMENTS, isam/key_build.h) over
// the definition instead of the open key tables; the tests hold it and
// BUILD_KEY side by side.
#pragma once

#include <cstdint>

#include "isam/isam_open.h"
#include "engine/file_control_block.h"

// Fills out (key_bytes of the index) with the record's key at position and
// returns its length, or 0 when the record has no key in that index (null
// suppression). record_length bounds the record image (a fixed record's
// variable part is empty).
int16_t RECORD_KEY(const IndexDef& index, const uint8_t* record, uint32_t record_length, RecordPosition position,
                   uint8_t* out);
