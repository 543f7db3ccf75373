// Reading the board's configuration and forum definitions for a run: the
// layout itself, shared with the rebuild tool, stands with the ISAM
// definitions whose paths it gives.
#pragma once

#include <cstdint>

#include "isam/board_configuration.h"
#include "isam/isam_definitions.h"  // user_path, member_path: the definitions' base names

// Exit code of a configuration or forum definitions failure.
inline constexpr int exit_config = 6;

// Reads the configuration from the directory in KIVCNF (or the current
// one), trims its texts and builds user_path and member_path; ends through
// ERROR_EXIT with exit code 6 when the file cannot be opened or read, or
// when a path would exceed its 99 characters, or the user or member path
// with its extension the record manager's 63. KIVCNF set but empty counts
// as not set.
void OPEN_CNF();
// The path OPEN_CNF read the configuration from ("" before it ran).
const char* CONFIGURATION_PATH();
// Builds data_name for the area of a message pack: from the configuration
// for area 0, from the forum's definition otherwise. Ends through ERROR_EXIT
// with exit code 6 when the forum definitions cannot be opened or read, or
// when data_name would exceed its 63 characters.
void OPEN_FORUM();
// OPEN_FORUM that returns: false, with data_name unchanged and the
// failure's message in message_text, where OPEN_FORUM ends the run.
bool FIND_FORUM();
