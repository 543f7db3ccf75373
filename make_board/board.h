// Makes the files of a small board for the end-to-end tests and the sample
// run: the configuration "VOZOVA.CNF", a forum definitions file and a
// forum member file written through the record manager itself. Every file
// is written through platform::fs().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The configuration fields that ZUVEDEZ reads; every other byte is 0.
struct BoardConfig {
  std::string forum_file = "FORUMS";
  std::string board_file = "MAIN";
  std::string user_file = "USERS";
  std::string main_dir;  // a DOS or host path
  std::string attach_dir;
  uint16_t forum_count = 5;
  uint32_t file_size = 1860;  // bytes written; the texts must fit inside
  uint8_t fill = 0;           // value of the bytes no field uses
};

// One forum definition: the forum's message file and its directory.
struct ForumDefinition {
  std::string msg_file;
  std::string dir;
};

// One record of the forum member file (26 bytes). rest fills bytes 10-25.
struct MemberSample {
  int32_t usernum = 0;
  uint16_t forum = 0;
  int16_t forum_messages = 0;
  bool deleted = false;  // deleted through the record manager after writing
  std::string rest = "JOINED 01/02/95";
};

inline constexpr uint16_t member_record_length = 26;
inline constexpr uint16_t member_extension_size = 4096;
// The open mode that the board's own programs leave in the member file's
// header (permanent, with the ISAM layer's bits).
inline constexpr uint16_t member_board_mode = 50;

// Each returns an empty string on success, else what failed.
std::string WRITE_BOARD_CONFIG(const std::string& path, const BoardConfig& config);
std::string WRITE_FORUM_FILE(const std::string& path, const std::vector<ForumDefinition>& forums);
// The 26 bytes of a member record as written.
std::vector<uint8_t> MEMBER_RECORD_BYTES(const MemberSample& member);
// Creates the member file with the records in order, then deletes those
// marked deleted (last first, so the chain of deleted records runs in
// file order); leaves the file with the given open mode in its header.
// Starts and stops the record manager unless it is already started.
std::string MAKE_MEMBER_FILE(const std::string& path, const std::vector<MemberSample>& members,
                             uint16_t mode = member_board_mode);
// Writes bytes as a whole file.
std::string WRITE_WHOLE_FILE(const std::string& path, const std::string& bytes);
