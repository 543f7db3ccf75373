// The system's two ISAM definitions: the user file and the forum member
// file, with their indexes. With data file number d, the key numbers are
// d + 1 ... in the order below.
//
// user_def (UserRecord, 414 bytes), base name user_path:
//   d+1 user_index    32 bytes, unique, null-suppressed (pad ' '): last (16 @ 16), first (16 @ 0)
//   d+2 level_index   22 bytes, duplicates, null-suppressed (pad ' '):
//                     level (2 @ 102, signed, inverted: higher levels first), last (16 @ 16)
//   d+3 handle_index  15 bytes, unique, null-suppressed (pad ' '): handle (15 @ 32) upper-cased
//   d+4 sequence_idx   4 bytes, unique, never suppressed: sequence (4 @ 104) as stored
//
// member_def (MemberRecord, 26 bytes), base name member_path:
//   d+1 usernum_idx    6 bytes, unique, null-suppressed (pad 0): usernum (4 @ 1), forum (2 @ 5)
//   d+2 forum_idx      6 bytes, duplicates, null-suppressed (pad 0): forum (2 @ 5)
//
// Both open their files with mode 50 and grow them by 4096 bytes.
#pragma once

#include "isam/isam_open.h"

// The base names of the two definitions (paths without extension, at most
// 99 characters): empty until the program that uses the definitions fills
// them (the utility from the board's configuration).
inline constexpr int config_path_size = 100;
extern char user_path[config_path_size];
extern char member_path[config_path_size];

extern IsamFileDef user_def;
extern IsamFileDef member_def;

// Index positions (0-based) within the definitions: key number = d + 1 + k.
inline constexpr int16_t user_index_k = 0;
inline constexpr int16_t level_index_k = 1;
inline constexpr int16_t handle_index_k = 2;
inline constexpr int16_t sequence_idx_k = 3;
inline constexpr int16_t usernum_idx_k = 0;
inline constexpr int16_t forum_idx_k = 1;
