// The board's configuration file "VOZOVA.CNF" and its forum definitions
// file, of which the system's tools read only a few fields. The utility
// and the rebuild tool read them the same way; each turns a failure into
// its own error.
//
// BbsConfig is the image of the configuration's first 1860 bytes. Texts
// are NUL-terminated strings that begin at these offsets (the readers rely
// on their terminators, not on a width; the image carries one more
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

#include "platform/file_system.h"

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

// Reads the configuration's image from an open file into bbs_config and
// trims its texts; false when the file holds fewer than 1860 bytes.
bool READ_BOARD_CONFIGURATION(platform::Handle handle);
// Reads forum area's definition (area 1 and up) from the open forum
// definitions file into forum_record and trims its texts; false when it
// cannot be read whole.
bool READ_FORUM_RECORD(platform::Handle handle, uint16_t area);
