// Keyed record operations of the ISAM layer on fixed-length data files
// opened through a definition: reads through a key (exact, or the records
// whose keys share a prefix, one after another), the first record of a
// data file, and the rewrite and delete of the current record with every
// index of the file kept in step. A change that fails half-way is undone
// by putting the keys back as they were.
//
// Each data file has a current record (isam_files: current_position and
// current_image): the last record read through the layer into a caller's
// buffer, or the last one rewritten from one. A delete leaves the deleted
// record current, marked deleted, so that it can be neither rewritten nor
// deleted again. The rewrite builds the old keys from current_image, so the
// caller keeps that buffer unchanged and passes the new image in another.
//
// The open set: one for the whole layer. set_index is the key number of
// the open set (-1 = none); set_length the prefix that every key of the
// set shares; set_key the whole key of the record read last, from which
// the next read searches for the first greater key (so that the set goes
// on correctly when that record has been deleted since).
//
// Failures leave the data record and every index as before the operation,
// unless the result is 105 (err_undo_failed). Codes: 101 no (more) record,
// 114 the index leads to a deleted record (or the current record was
// deleted), 118 no open set for the key number, 119 a set search on a key
// type compared from the last byte, 100 no current record, 48 not a
// fixed-length data file, 22 a number above 25, 26 a number that the layer
// has not opened; record-manager codes pass through.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

extern uint8_t set_key[64];
extern uint16_t set_length;
extern int16_t set_index;
extern uint8_t result_key[64];  // the key a search returns; the old key of a rewrite
extern uint8_t built_key[64];   // keys built by BUILD_KEY; the new key of a rewrite

// Reads the first record whose key in n begins with the first `length`
// bytes of target (at most the key length; a negative length counts as 0)
// and opens the set; 0 or 101, 119, or a passed-through code.
int16_t FIRST_IN_SET(int16_t n, const uint8_t* target, uint8_t* buffer, int16_t length);
// Reads the next record of the open set of n; 0, or 118 (no set open for
// n), 101 after the last.
int16_t NEXT_IN_SET(int16_t n, uint8_t* buffer);
// Reads the record whose key in n equals key (the whole key, with its
// position suffix in an index with duplicates); 0 or 101. Leaves the open
// set, and on failure the current record, as they were.
int16_t FIND_RECORD(int16_t n, const uint8_t* key, uint8_t* buffer);
// For a data file: reads its first active record in file order; for a key
// number: the record of the smallest key. 0, 101 (none), 48 (a
// variable-length data file), 21 (a header with record length 0).
int16_t FIRST_RECORD(int16_t f, uint8_t* buffer);
// Writes new_image over the current record of d and changes the index
// entries whose keys changed; 0, or 100, 48, 114, 33, or the failing
// operation's code after the undo (105 if the undo failed). A record write
// that fails on its way (37) writes the old image back over the slot before
// the old keys go back.
int16_t REWRITE_RECORD(int16_t d, const uint8_t* new_image);
// Deletes the current record of d and every index entry it has; 0, or
// 100, 48, 114, or the failing operation's code after the undo (105 if the
// undo failed). The deleted record stays current.
int16_t DELETE_RECORD(int16_t d);
// Adds image as a new record of d (a slot from the chain of deleted
// records, or new space) with its key in every index; the record becomes
// current. 0, or 2 (err_key_exists: a key of a unique index is taken,
// found before anything changed; nothing is written), 100 is never given;
// 48 (not a fixed-length data file), or the failing operation's code after
// the keys added so far were taken out again and the slot deleted (105 if
// that failed).
int16_t ADD_RECORD(int16_t d, const uint8_t* image);
// Puts back the first count indexes of d, from the last to the first.
// Mode 2, after a failed delete: adds image's keys with position old_p.
// Mode 3, after a failed rewrite: where image's key (at p) differs from the
// current image's (at old_p), removes the first and adds the second. A
// failing step sets isam_error to 105 and the undo goes on. Returns
// isam_error.
int16_t UNDO_KEYS(int16_t mode, int16_t d, int16_t count, const uint8_t* image, RecordPosition p,
                  RecordPosition old_p);
