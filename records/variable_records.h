// Variable-length records: allocation by best fit from the free-space index
// or from new space at the end of the file, writing with the remainder of a
// larger area cut off as free space, freeing with a free successor merged,
// and reading with the checks that protect the caller's buffer.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

// The position of an area of at least length bytes, or 0 with engine_error set
// (err_read_only, err_wrong_kind, err_record_too_long, err_serial_overflow,
// err_space_not_free, err_space_index, a transfer's code). A reused area keeps
// its free mark and whole capacity until written; new space is marked active
// with capacity length and used 0. Gives the record a serial number (also in
// last_serial; 0 after a failure, unless the area found could not be taken:
// err_space_not_free, err_space_index, or its header unreadable).
RecordPosition NEW_VARIABLE_RECORD(int16_t file_number, uint16_t length);
// Writes length bytes into the area at position (mark active, used length),
// cutting off as free space a remainder of more than 64 and more than
// record_length + 6 bytes; 0, or err_read_only, err_zero_area_position,
// err_no_buffer, err_wrong_kind, err_bad_mark, err_past_end (an area past
// logical_end), err_not_active (an index node), err_record_too_big (longer than
// the area), a transfer's code, or a code of entering the remainder in the
// index (the record is written then, and keeps the whole area).
int16_t WRITE_VARIABLE_RECORD(int16_t file_number, RecordPosition position, const void* buffer,
                              uint16_t length);
// Makes the area at position free space, joined with a free area that directly
// follows, and enters it in the free-space index; 0, or err_read_only,
// err_zero_area_position, err_wrong_kind, err_bad_mark, err_past_end,
// err_not_active (an index node), err_key_exists (already free and in the
// index), err_space_index, or a transfer's code.
int16_t FREE_VARIABLE_SPACE(int16_t file_number, RecordPosition position);
// NEW_VARIABLE_RECORD of length, then WRITE_VARIABLE_RECORD of the buffer
// at the position it gave, leaving the same bytes: the position, or 0 with
// engine_error set and *write_failed telling which of the two failed. A
// record that goes to new space at the end of the file is written with its
// area header in one transfer, then the file header that counts its bytes,
// without an area header written and read back between the two; one that
// reuses a free area takes the two routines.
RecordPosition ADD_VARIABLE_RECORD(int16_t file_number, const void* buffer, uint16_t length, bool* write_failed);
// New records gathered for ADD_VARIABLE_RECORDS: their areas (area header
// and bytes) one after another, as they go to the end of a file.
struct NewRecords {
  uint8_t areas[65535];
  uint16_t length = 0;  // bytes of areas taken
  uint16_t count = 0;
};
// Puts a copy of the record of length bytes, with its area header, after
// those gathered; false when it does not fit (add those first: a record
// longer than 65529 bytes never fits).
bool GATHER_RECORD(NewRecords* records, const void* buffer, uint16_t length);
// ADD_VARIABLE_RECORD of each gathered record in turn, leaving the same
// bytes; when the file's free-space index has no node, so that every record
// goes to new space at the end of the file, in one transfer of the areas,
// one of the 0xFF fill past them and one header write (a failed fill fails
// the call: obtaining space failed). Empties records
// either way. 0 with *added the count, or engine_error's code with *added
// the records added before the one that failed and *write_failed telling
// whether its write failed (else obtaining its space did).
int16_t ADD_VARIABLE_RECORDS(int16_t file_number, NewRecords* records, uint16_t* added, bool* write_failed);
// Reads the whole record at position into buffer; 0 or the code of
// VARIABLE_RECORD_LENGTH, or a transfer's code.
int16_t READ_VARIABLE_RECORD(int16_t file_number, RecordPosition position, void* buffer,
                             uint16_t buffer_size);
// The length of the record at position after the read checks, or 0 with
// engine_error err_zero_position, err_no_buffer, err_wrong_kind, err_bad_mark,
// err_past_end, err_not_active (not an active record), err_record_too_big (used
// beyond the capacity), err_buffer_too_small (longer than buffer_size),
// err_empty_record (never written).
uint16_t VARIABLE_RECORD_LENGTH(int16_t file_number, RecordPosition position, void* buffer,
                                uint16_t buffer_size);
// READ_VARIABLE_RECORD for a caller that has just read the area header at
// position (READ_AREA_HEADER, as a walk of the file does): the checks are
// made on `area`, which is not read again; the same codes.
int16_t READ_AREA_RECORD(int16_t file_number, RecordPosition position, const AreaHeader& area, void* buffer,
                         uint16_t buffer_size);
