// Key building: the key that a record has in an index of the ISAM layer,
// made from the record's bytes by the index's segments so that keys sort
// right when compared as unsigned bytes from the first byte on.
//
// Segment types (mode & 15) and the key bytes each gives for `length`
// bytes of the record at `offset`:
//   0  copied unchanged
//   1  copied in reverse order (a little-endian unsigned integer by value)
//   2  copied with 'a'..'z' upper-cased; every other byte unchanged
//   3  copied unchanged; marks the record's serial-number field
//   4  text field number `offset` of the record's variable part (which
//      begins record_length bytes into the record; zero-terminated texts,
//      field 0 first): its characters up to the terminator, at most
//      `length`, then spaces up to `length`
//   5  as 4, upper-cased
//   8  a signed integer: reversed, then the first key byte's top bit flipped
//   9  a sign-and-magnitude number: reversed; a set top bit in the first key
//      byte toggles the invert flag, a clear one is set
//   6, 7, 10..15: fatal 226
// Flags: 0x10 inverts (every byte complemented, descending order), applied
// last; 0x20 translates through a byte table, and as no table is installed
// the bytes stay as they are.
//
// An index with allow_duplicates set in its header gets the record position
// appended, 4 bytes, most significant first. With null_suppress 1 a record
// whose segment bytes are all pad_byte (or that has no segment bytes) has no
// key in the index.
#pragma once

#include <cstdint>

#include "isam/isam_open.h"
#include "engine/file_control_block.h"

// Builds the key of the record in key number n into out (at least the
// index's key_bytes, at most 64 bytes); returns its length, or 0 when the
// record has no key there (null suppression) or n is not a key of an open
// definition. image_size is the bytes of the record image that may be
// read for text fields; 0 means the data file's record_length, so that a
// fixed-length record's variable part is empty.
int16_t BUILD_KEY(int16_t n, const uint8_t* record, uint8_t* out, RecordPosition position,
                  uint32_t image_size = 0);

// The key that segments give for a record, as BUILD_KEY builds it for an
// open index, for callers that hold the definition but not an open file
// (the rebuild of a file the record manager refuses while it is marked):
// at most segment_count segments (a negative offset ends them sooner), the
// position appended when duplicates is set, 0 when null_suppress is set and
// every segment byte is pad_byte. The variable part of the record lies in
// [record_length, variable_end). A segment type without a meaning is fatal.
int16_t KEY_FROM_SEGMENTS(const KeySegment* segments, int segment_count, bool duplicates, bool null_suppress,
                          uint8_t pad_byte, const uint8_t* record, uint32_t record_length, uint32_t variable_end,
                          RecordPosition position, uint8_t* out);
