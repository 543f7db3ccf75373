// The board's configuration file "VOZOVA.CNF" and its forum definitions
// file, of which this program reads only a few fields.
//
// BbsConfig is the image of the configuration's first 1860 bytes. Texts
// are NUL-terminated strings that begin at these offsets (the program
// relies on their terminators, not on a width; the image carries one more
// terminator of its own after byte 1859):
//
//   off   field        meaning
//    77   forum_file   base name of the forum definitions file
//   120   board_file   base name of the main board's message file
//   163   user_file    base name of the user file
//   232   main_dir     directory of the system's main data files
//   613   forum_count  16-bit unsigned, little-endian: forums 1..forum_count
//  1734   attach_dir   directory of message attachments
//
// The forum definitions file holds one ForumRecord of 213 bytes per forum,
// forum n at (n - 1) x 213:
//
//    21   forum_msg_file  base name of the forum's message file
//   137   forum_dir       directory of the forum's message file
//
// Neither file is ever written; the texts named above lose their trailing
// blanks in memory after reading.
#pragma once

#include <cstdint>

#include "isam/isam_definitions.h"  // user_path, member_path: the definitions' base names

inline constexpr int bbs_config_size = 1860;
inline constexpr int forum_record_size = 213;

struct BbsConfig {
  char image[bbs_config_size + 1];
  char* forum_file() { return image + 77; }
  char* board_file() { return image + 120; }
  char* user_file() { return image + 163; }
  char* main_dir() { return image + 232; }
  char* attach_dir() { return image + 1734; }
  uint16_t forum_count() const;
};

struct ForumRecord {
  char image[forum_record_size + 1];
  char* forum_msg_file() { return image + 21; }
  char* forum_dir() { return image + 137; }
};

extern BbsConfig bbs_config;
extern ForumRecord forum_record;

// Exit code of a configuration or forum definitions failure.
inline constexpr int exit_config = 6;

// Reads the configuration from the directory in KIVCNF (or the current
// one), trims its texts and builds user_path and member_path; ends through
// ERROR_EXIT with exit code 6 when the file cannot be opened or read, or
// when a path would exceed its 99 characters, or the user or member path
// with its extension the record manager's 63. KIVCNF set but empty counts
// as not set.
void OPEN_CNF();
// Builds data_name for the area of a message pack: from the configuration
// for area 0, from the forum's definition otherwise. Ends through ERROR_EXIT
// with exit code 6 when the forum definitions cannot be opened or read, or
// when data_name would exceed its 63 characters.
void OPEN_FORUM();
