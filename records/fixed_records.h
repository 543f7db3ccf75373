// Fixed-length records: slot allocation with reuse of deleted slots (a stack
// chained through 5-byte marks FF + next position), deletion, transfers, the
// position check; the growth of files is the engine's (engine/file_growth.h).
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"
#include "engine/file_growth.h"

// A slot for a new record, or 0 with engine_error set (err_wrong_kind,
// err_serial_overflow, err_chain_broken, err_file_full, ...).
RecordPosition NEW_FIXED_RECORD(int16_t file_number);
// Marks the record deleted and puts it first on the chain; 0 or a code:
// err_already_deleted when the slot's first byte is 0xFF already (deleted, or
// never written).
int16_t DELETE_FIXED_RECORD(int16_t file_number, RecordPosition position);
int16_t READ_FIXED_RECORD(int16_t file_number, RecordPosition position, void* buffer);
int16_t WRITE_FIXED_RECORD(int16_t file_number, RecordPosition position, const void* buffer);

// Slots in numbers, for a walk through a whole file and the file it fills.
// Each does what the routine above it does for every slot in turn, in one
// transfer, and fails with the same codes.
//
// Reads the slots from position on, as many as wanted (at most 65535 bytes), up
// to the last that starts at or before logical_end, into buffer one after
// another; *got is the count read, at least 1 (wanted 0 reads one). 0, or
// err_zero_position, err_past_end (the first slot's position), err_no_buffer,
// or the transfer's code (then nothing counts as read).
int16_t READ_FIXED_RECORDS(int16_t file_number, RecordPosition position, void* buffer, uint16_t wanted,
                           uint16_t* got);
// Obtains slots one after another, as many as wanted: when no deleted slot
// waits and the file's grown space holds some, as many of them as it holds
// (the header written once); otherwise the one slot NEW_FIXED_RECORD gives
// (from the chain, or the file extended). The first slot's position with
// *got the count, or 0 with engine_error set as NEW_FIXED_RECORD leaves it.
RecordPosition NEW_FIXED_RECORDS(int16_t file_number, uint16_t wanted, uint16_t* got);
// Adds count records (r bytes each, one after another in records, at most
// 65535 bytes) at the end of the file, leaving the header and the bytes
// that count NEW_FIXED_RECORD calls, each followed by the write of its
// record, would leave: when no deleted slot waits, in one write of the
// records, one of the 0xFF fill past them and one of the header. Otherwise
// (a deleted slot, the serial numbers about to wrap, a member block) one
// slot at a time as NEW_FIXED_RECORD gives them. 0 with *added = count;
// else engine_error's code with *added the records that went, and
// *write_failed set when a write failed rather than an allocation.
int16_t ADD_FIXED_RECORDS(int16_t file_number, const void* records, uint16_t count, uint16_t* added,
                          bool* write_failed);
// Writes count records to the slots from position on (none for a count of 0);
// 0, or err_record_too_big (more than 65535 bytes), the code WRITE_FIXED_RECORD
// gives for the first or the last slot, or the transfer's code.
int16_t WRITE_FIXED_RECORDS(int16_t file_number, RecordPosition position, const void* buffer, uint16_t count);
// 0, or err_zero_position (position 0; in a fixed file also any position that
// is not the start of a slot), err_past_end (beyond logical_end, compared
// unsigned).
int16_t CHECK_POSITION(FileControlBlock* block, RecordPosition position);
// Does nothing but clear engine_error; returns 0.
int16_t RELEASE_RECORD(int16_t file_number, uint16_t unused, RecordPosition position);
