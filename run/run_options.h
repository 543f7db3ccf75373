// The options of a run and the run-wide values that the driver settles
// before the pack begins and that the packers read: PackOptions, the run's
// date and time, the four file names, the shared message buffer.
//
// Command line, by position after the program name:
//
//   pos  mode U               mode F / R            mode M
//    1   user file path       file path             M or m, alone
//    2   U...                 F... / R...           area number
//    3   keep locked out Y/N  (ignored)             days
//    4   days                                       delete private Y/N
//    5   keep level                                 D: delete the backup
//    6   D: delete backup
//
// A missing trailing position of modes U and M is asked for on the console.
// Argument 1 may hold 63 characters and every later argument 39, as the
// buffers do; a longer one shows the usage text and ends with exit code 5.
#pragma once

#include <cstdint>
#include <cstdio>

struct PackOptions {
  char keep_locked_out;    // mode U: 'Y' keeps locked-out users, 'N' drops them
  char delete_private;     // mode M: 'Y' deletes private and received messages
  uint8_t delete_backup;   // nonzero: delete the backup after the swap
  int16_t keep_level;      // mode U: a level at or above this always stays
  uint16_t pack_users;     // mode U selected
  uint16_t pack_messages;  // mode M selected and its area accepted
  uint16_t pack_members;   // mode R selected
  uint16_t pack_filebase;  // mode F selected
  uint16_t filekey_file;   // mode F and the name contains "FILEK"
  uint16_t area_number;    // mode M: 0 main board, 1..forum_count a forum
  int32_t purge_limit;     // mode U: days, 1..365; mode M: cut-off in seconds
  int32_t run_time;        // seconds since 1 January 1970 at the start of the run
};

extern PackOptions pack_options;

inline constexpr int date_text_size = 9;   // "MM/DD/YY"
inline constexpr int file_name_size = 64;  // 63 characters and a NUL
inline constexpr int answer_size = 40;     // 39 characters and a NUL
inline constexpr int message_text_size = 4096;

extern char run_date[date_text_size];
extern char data_name[file_name_size];
extern char temp_name[file_name_size];
extern char backup_name[file_name_size];
extern char index_name[file_name_size];
// The shared buffer in which the driver and the packers format messages.
extern char message_text[message_text_size];

// Exit code of a run that selected no pack.
inline constexpr int exit_usage = 5;

// Shows the usage text and ends with exit code 5, logging nothing.
[[noreturn]] void USAGE_EXIT();
// Whether the arguments have the form of a pack whatever the configuration
// says: at least two, none longer than its buffer, and M alone first or a
// mode letter U, R or F second. (Only the configuration tells whether the
// area of M exists.)
bool COULD_BE_A_PACK(int argc, const char* const argv[]);

// Reads one line of input into answer (at most 39 characters kept; the rest
// of the line is read and dropped). The line end (LF or CR LF) is not kept;
// end of input gives an empty answer.
void READ_ANSWER(std::FILE* input, char answer[answer_size]);
// The decimal value of a text as the C library's atoi (16-bit) and atol
// (32-bit) read it: blanks, an optional sign, the leading digits, wrapping.
int16_t READ_INT16(const char* text);
int32_t READ_INT32(const char* text);

// Chooses the mode, takes the run's date and time, builds data_name in
// mode M (OPEN_FORUM), derives the three names and reads the options of
// modes U and M from the arguments or, for missing ones, from input after a
// prompt. Shows the usage text and ends with exit code 5 when no pack is
// selected. Requires the configuration (OPEN_CNF).
void READ_OPTIONS(int argc, const char* const argv[], std::FILE* input);
