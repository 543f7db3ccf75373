// Makes the variable-length files of a board for the end-to-end tests: the
// file-base file, the file-key file and message files (with the headers of
// their messages and the attachment marker in a body). Every file is
// written through the record manager and so through platform::fs().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint16_t variable_record_length = 128;
inline constexpr uint16_t variable_extension_size = 4096;
// The open mode that the board's own programs leave in a variable file's
// header (permanent and variable, with the ISAM layer's bits).
inline constexpr uint16_t variable_board_mode = 54;

// One record of a variable-length file. Records marked freed are written
// first like the others and made free space afterwards, last first.
struct VariableSample {
  std::string bytes = "";
  bool freed = false;
};

// Creates the file with the records in order and frees those marked freed
// (which may join a freed record with a free area that follows it); the
// free-space index gets its nodes inside the same file. Returns an empty
// string, or what failed. Starts and stops the record manager unless it is
// already started.
std::string MAKE_VARIABLE_FILE(const std::string& path, const std::vector<VariableSample>& records,
                               uint16_t mode = variable_board_mode);

// The header fields of a message (126 bytes) that the message pack reads.
struct MessageSample {
  uint8_t status = 0;
  std::string from = "";  // zero-terminated inside bytes 1-31
  int32_t number = 0;
  int32_t posted_time = 0;
  int32_t reply_to = 0;
  int32_t ordinal = 0;
  char received = 'N';
  char private_kind = ' ';
  std::string body = "";  // bytes from 126 on
};

inline constexpr int message_header_length = 126;

// The bytes of a message record: the 126-byte header, then the body. Bytes
// of the header that no field uses hold 0x20 so that copies can be told
// apart from zeros.
std::string MESSAGE_RECORD_BYTES(const MessageSample& message);
// A body holding the attachment marker for a file stored as stored_name.
std::string ATTACHMENT_BODY(const std::string& text_before, const std::string& shown_name,
                            const std::string& size, const std::string& stored_name);
