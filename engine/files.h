// Create, open and close of record-manager files, the header transfers, and
// the area headers of variable-length files.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

// Creates a fixed (mode without bit 4) or variable (bit 4) data file and leaves
// it open under the number; 0 or an error code (err_bad_file_number,
// err_file_in_use, err_node_too_small, err_record_too_short, err_file_exists,
// err_create_failed, or a transfer's code, after which the block stays open).
int16_t CREATE_DATA_FILE(int16_t file_number, const char* name, uint16_t record_length,
                         uint16_t extension_size, uint16_t mode);
// Opens a data or index file (with its members under the following numbers); 0
// or an error code (err_bad_file_number, err_file_in_use, err_open_failed,
// err_bad_kind, err_node_size, err_bad_signature, err_key_too_long,
// err_needs_rebuild, err_bad_member, err_bad_update_flag, err_bad_key_type,
// transfers). A data file whose ends or count do not fit together (logical_end
// below its header area, physical_end below logical_end, more active records
// than slots) is refused with err_bad_update_flag.
int16_t OPEN_FILE(int16_t file_number, const char* name, uint16_t mode);
// Writes back what is pending and closes; 0 or err_bad_file_number,
// err_not_open, err_bad_member, err_close_failed, transfers.
int16_t CLOSE_FILE(int16_t file_number);
// Reads the base header (and member headers of an index file) into the block
// and the blocks after it; 0 or the transfer's code.
int16_t READ_HEADERS(FileControlBlock* block);
// Writes the headers of the block's file from memory; 0 or the transfer's code.
int16_t WRITE_HEADERS(FileControlBlock* block);
// 0, or err_read_only when the file was opened read-only.
int16_t CHECK_WRITABLE(FileControlBlock* block);
// The area header before a position of a variable-length file.
int16_t READ_AREA_HEADER(FileControlBlock* block, uint32_t position, AreaHeader* header);
int16_t WRITE_AREA_HEADER(FileControlBlock* block, uint32_t position, const AreaHeader& header);
// 0 when the mark is one of the three marks, else err_bad_mark.
int16_t CHECK_AREA_MARK(const AreaHeader& header);
