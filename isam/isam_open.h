// The ISAM layer's file definitions, its per-file and per-key tables, its
// error word, and the open and close that turn a definition into a data
// file and its index file with loaded key tables.
//
// A definition (IsamFileDef) names a data file by its path without
// extension; the index file has the same path with ".IDX", the data file
// ".DAT". An open definition occupies index_count + 1 consecutive file
// numbers: d for the data file, d + 1 for the index file (its first index),
// d + 2 ... d + index_count for its further indexes (the index file's
// members). Index k (0-based) of the definition has key number d + k + 1;
// a key number is the file number of that index's block.
//
// Tables, 26 entries each (file and key numbers 0 to 25), zero at start:
//   isam_files[d]  isam_state (3 = opened through a definition; the index
//                  file's base number carries 3 as well), key_numbers (the
//                  data file's key numbers in definition order, -1 after the
//                  last), current_position and current_image (the current
//                  record and the caller's buffer that holds its image),
//                  current_deleted (the current record was deleted through
//                  the layer since it was read).
//   isam_keys[n]   data_number (the data file of the index), pad_byte,
//                  null_suppress, and up to 5 segments (offset, length,
//                  mode), ended by an offset of -1 when fewer.
//
// Invariants:
//  1. isam_files[d].isam_state is 3 exactly while d is the data file (or
//     the index file's base number) of an open definition.
//  2. While d is an open data file, key_numbers[0 .. index_count - 1] are
//     d + 1 ... d + index_count, each with isam_keys[n].data_number = d.
//  3. current_position is 0 unless a read or rewrite through the layer made
//     a record of d current; closing clears it.
//  4. No number above 25 is used through the layer; ASSIGN_NUMBERS never
//     hands out a block that passes 25.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

// ---- isam_error codes of the layer's own (record-manager codes pass through) ----
inline constexpr int16_t err_no_current = 100;
inline constexpr int16_t err_no_more_records = 101;
inline constexpr int16_t err_undo_failed = 105;
inline constexpr int16_t err_too_many_indexes = 107;
inline constexpr int16_t err_too_many_segments = 109;
inline constexpr int16_t err_deleted_record = 114;
inline constexpr int16_t err_key_bytes = 115;
inline constexpr int16_t err_no_set = 118;
inline constexpr int16_t err_key_type_search = 119;
inline constexpr int16_t err_index_count = 124;
// 46 (err_file_in_use) and 48 (err_wrong_kind) are shared with engine_error.

inline constexpr int isam_table_size = 26;
inline constexpr int max_isam_indexes = 6;
inline constexpr int max_key_segments = 5;
inline constexpr int isam_name_length = 64;  // characters of base_name used
inline constexpr uint16_t isam_state_open = 3;

// One piece of a key: `length` bytes taken from the record at `offset` (for
// the text-field types, `offset` is the number of the text field), turned
// into key bytes by the type in the low four bits of `mode`, with the flags
// 0x10 (invert) and 0x20 (translate). Types and flags: key_build.h.
struct KeySegment {
  int16_t offset;
  uint16_t length;
  uint16_t mode;
};

// One index of a definition.
struct IndexDef {
  uint16_t key_bytes;      // sum of the segment lengths, + 4 with duplicates
  uint16_t key_kind;       // key type bits for the index header; not used by the open
  uint16_t duplicates;     // 1 = equal keys allowed, made unique by the record position
  uint16_t null_suppress;  // 1 = a record whose segments are all pad_byte has no entry
  uint16_t pad_byte;       // low byte: the byte of an empty key
  uint16_t segment_count;  // at most 5
  const KeySegment* segments;
  const char* symbolic_name;
};

// A data file with its indexes. Static data; only assigned_number changes.
struct IsamFileDef {
  const char* base_name;        // path without extension, of data and index file
  int16_t wanted_number;        // data file number to use; -1 = let ASSIGN_NUMBERS choose
  uint16_t data_record_length;  // record length of the data file (0 = not checked)
  uint16_t data_extension;      // not used by the open
  uint16_t data_mode;           // OPEN_FILE mode of the data file
  int16_t index_count;          // 0 to 6
  uint16_t index_extension;     // not used by the open
  uint16_t index_mode;          // OPEN_FILE mode of the index file
  const IndexDef* indexes;      // index_count of them, in key-number order
  const char* first_field;      // names of the record's first and last fields
  const char* last_field;
  int16_t assigned_number;      // data file number while open; -1 after a close or failed open
};

struct IsamFileEntry {
  uint16_t isam_state;
  int16_t key_numbers[max_isam_indexes];
  RecordPosition current_position;
  const uint8_t* current_image;
  bool current_deleted;
};

struct IsamKeyEntry {
  int16_t data_number;
  uint8_t pad_byte;
  uint16_t null_suppress;
  KeySegment segments[max_key_segments];
};

extern IsamFileEntry isam_files[isam_table_size];
extern IsamKeyEntry isam_keys[isam_table_size];
extern int16_t isam_error;

// Stores code in isam_error and returns it.
int16_t SET_ISAM_ERROR(int16_t code);

// The data file number for the definition: the lowest first number of a
// block of index_count + 1 free numbers (only wanted_number when it is not
// negative), never a block that passes 25 or uses the last two numbers of
// the table; -46 (isam_error 46) when there is none. Sets assigned_number
// to -1.
int16_t ASSIGN_NUMBERS(IsamFileDef* def);

// Opens the data file and its index file and loads the tables; 0, or 46
// (no free block), 107 (index_count out of 0..6), 48 (a fixed-length data
// file whose record_length is not data_record_length), 124 (the index file
// holds another number of indexes, or an index of another key length or
// duplicates setting than its definition), 109, 115 (a bad index
// definition), or the code of a failed OPEN_FILE. Every failure leaves both
// files closed and assigned_number -1.
int16_t ISAM_OPEN(IsamFileDef* def);

// Loads index k (0-based) of the open definition into the tables; 0, or
// 109 (more than 5 segments), 115 (key_bytes is not the sum of the segment
// lengths, plus 4 with duplicates, or exceeds 64), 124 (the index in the
// file is not of that key length and duplicates setting), 22 (k or the
// definition's number out of range).
int16_t SETUP_INDEX(IsamFileDef* def, int16_t k);

// Closes an open definition's files; 0 or the engine_error of a failed
// close. A failing close of the data file leaves the definition open and
// unchanged. A definition that is not open gives 22 or 26 and closes
// nothing. Ends the open set if it belongs to one of the definition's keys.
int16_t ISAM_CLOSE(IsamFileDef* def);

// The layer's view of a key number: true when n (0..25) is an index of a
// definition that is open now.
bool IS_ISAM_KEY(int16_t n);
