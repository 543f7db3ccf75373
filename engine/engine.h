// Engine state of the record manager: the process-wide globals that
// START_ENGINE creates and STOP_ENGINE destroys, the file table, the error
// word `engine_error` with every code stored there, the fatal codes and the
// fatal handler with its two replaceable hooks, and the engine's allocator.
//
// Invariants:
//  1. The engine is started exactly when `file_table` is present; then
//     `file_count`, `buffer_count` and `sector_count` hold the start-up
//     arguments. Not started: `file_table` absent and `file_count` 0.
//  2. Operations that take a file number clear `engine_error` on entry and
//     leave the code of their first failure there.
//  3. A file with members occupies its base block and the `member_count`
//     blocks after it, all carrying the same `state` letter.
//  4. A use stamp of 0 means none; permanent files always carry 0.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

struct NodeBuffer;

// ---- engine_error codes ----
inline constexpr int16_t err_key_exists = 2;
inline constexpr int16_t err_key_mismatch = 3;
inline constexpr int16_t err_key_not_found = 4;
inline constexpr int16_t err_no_memory = 10;
inline constexpr int16_t err_bad_start = 11;
inline constexpr int16_t err_open_failed = 12;
inline constexpr int16_t err_bad_kind = 13;
inline constexpr int16_t err_bad_update_flag = 14;
inline constexpr int16_t err_needs_rebuild = 15;
inline constexpr int16_t err_create_failed = 17;
inline constexpr int16_t err_file_exists = 19;
inline constexpr int16_t err_node_too_small = 20;
inline constexpr int16_t err_record_too_short = 21;
inline constexpr int16_t err_bad_file_number = 22;
inline constexpr int16_t err_bad_member = 23;
inline constexpr int16_t err_close_failed = 24;
inline constexpr int16_t err_not_open = 26;
inline constexpr int16_t err_zero_key_position = 28;
inline constexpr int16_t err_zero_position = 29;
inline constexpr int16_t err_past_end = 30;
inline constexpr int16_t err_chain_broken = 31;
inline constexpr int16_t err_already_deleted = 32;
inline constexpr int16_t err_no_buffer = 33;
inline constexpr int16_t err_broken_link = 34;
inline constexpr int16_t err_seek_failed = 35;
inline constexpr int16_t err_read_failed = 36;
inline constexpr int16_t err_write_failed = 37;
inline constexpr int16_t err_reopen_failed = 38;
inline constexpr int16_t err_file_full = 39;
inline constexpr int16_t err_node_size = 40;
inline constexpr int16_t err_bad_signature = 43;
inline constexpr int16_t err_serial_overflow = 44;
inline constexpr int16_t err_key_too_long = 45;
inline constexpr int16_t err_file_in_use = 46;
inline constexpr int16_t err_not_started = 47;
inline constexpr int16_t err_wrong_kind = 48;
inline constexpr int16_t err_reopen_after_extend = 49;
inline constexpr int16_t err_bad_key_type = 52;
inline constexpr int16_t err_read_only = 54;
inline constexpr int16_t err_bad_mark = 123;
inline constexpr int16_t err_already_started = 125;
inline constexpr int16_t err_record_too_long = 140;
inline constexpr int16_t err_space_index = 146;
inline constexpr int16_t err_space_not_free = 147;
inline constexpr int16_t err_record_too_big = 148;
inline constexpr int16_t err_buffer_too_small = 153;
inline constexpr int16_t err_empty_record = 154;
inline constexpr int16_t err_not_active = 158;
inline constexpr int16_t err_zero_area_position = 159;
inline constexpr int16_t err_free_node_mark = 301;

// ---- fatal codes: broken invariants, reported through ENGINE_FATAL ----
inline constexpr int16_t fatal_unflagged_change = 206;
inline constexpr int16_t fatal_search_bounds = 207;
inline constexpr int16_t fatal_no_position_stored = 209;
inline constexpr int16_t fatal_key_type = 210;
inline constexpr int16_t fatal_negative_entry = 211;
inline constexpr int16_t fatal_first_descent = 212;
inline constexpr int16_t fatal_last_descent = 213;
inline constexpr int16_t fatal_search_state = 214;
inline constexpr int16_t fatal_search_descent = 215;
inline constexpr int16_t fatal_negative_count = 216;
inline constexpr int16_t fatal_add_state = 218;
inline constexpr int16_t fatal_add_descent = 219;
inline constexpr int16_t fatal_delete_state = 220;
inline constexpr int16_t fatal_delete_descent = 221;
inline constexpr int16_t fatal_block_state = 222;
inline constexpr int16_t fatal_segment_mode = 226;
inline constexpr int16_t fatal_write_member = 230;
inline constexpr int16_t fatal_read_member = 231;
inline constexpr int16_t fatal_entry_number = 232;
inline constexpr int16_t fatal_entry_overrun = 233;
inline constexpr int16_t fatal_move_state = 235;
inline constexpr int16_t fatal_split_point = 236;
inline constexpr int16_t fatal_zero_node = 237;
inline constexpr int16_t fatal_entry_shift = 238;
inline constexpr int16_t fatal_tree_depth = 240;
inline constexpr int16_t fatal_no_parent = 241;
inline constexpr int16_t fatal_delete_path = 242;
inline constexpr int16_t fatal_root_change = 243;
inline constexpr int16_t fatal_zero_root = 244;
inline constexpr int16_t fatal_parent_missing = 245;
inline constexpr int16_t fatal_parent_overfull = 246;

// ---- engine globals ----
extern int16_t buffer_count;
extern int16_t file_count;
extern int16_t sector_count;
extern FileControlBlock* file_table;
extern NodeBuffer* node_buffers;
extern uint8_t* node_pool;
extern int16_t engine_error;
extern int16_t open_count;
extern uint16_t stamp_counter;
extern uint16_t format_signature;
extern uint8_t scratch_block[512];
extern uint32_t last_serial;

// Starts the engine; 0, or err_bad_start (bad arguments), err_already_started
// (already started), err_no_memory (no memory; nothing stays allocated).
int16_t START_ENGINE(int16_t buffers, int16_t files, int16_t sectors);
// Closes what the layer above opened (through its shutdown hook), releases
// the engine's memory; 0 or the hook's code of the first file that failed
// to close. Does nothing if not started.
int16_t STOP_ENGINE();
// The routine of a layer above (the ISAM layer) that closes the files it
// opened: STOP_ENGINE calls it first, while the engine still stands, and
// returns its nonzero result. nullptr: none.
using EngineShutdownHook = int16_t (*)();
void SET_ENGINE_SHUTDOWN_HOOK(EngineShutdownHook hook);
// The block of a file number, reopening a virtually closed file; nullptr with
// engine_error err_not_started, err_bad_file_number, err_not_open or
// err_reopen_failed.
FileControlBlock* LOCATE_FILE(int16_t file_number);
// Gives the block the next use stamp (0 for a permanent file) and returns it.
uint16_t STAMP_USE(FileControlBlock* block);
// Stores the code in engine_error and returns it.
int16_t SET_ENGINE_ERROR(int16_t code);
// Reports a fatal code and ends the program through the fatal hooks.
[[noreturn]] void ENGINE_FATAL(int16_t code);
// Zero-filled memory of count x size bytes (a zero count or size gives one
// byte); nullptr when the product is 65536 or more or memory runs out.
void* ENGINE_ALLOC(uint16_t count, uint16_t size);
// Releases memory from ENGINE_ALLOC; nullptr is ignored.
void ENGINE_FREE(void* memory);

// The base block of a block: `member_number` blocks before it.
FileControlBlock* BASE_BLOCK(FileControlBlock* block);

// ---- fatal hooks ----
// ENGINE_FATAL calls the report hook with its code and "Fatal", then the exit
// hook with 0, which must end the program. The default report hook does
// nothing; the default exit hook ends the program with exit code 13.
using FatalReportHook = void (*)(int16_t code, const char* text);
using FatalExitHook = void (*)(int16_t value);
void SET_FATAL_HOOKS(FatalReportHook report, FatalExitHook exit_hook);
