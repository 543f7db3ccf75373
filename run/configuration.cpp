// OPEN_CNF and OPEN_FORUM.
//
// A path that would not fit its buffer (99 characters for user_path and
// member_path, 63 for data_name) ends the run with exit code 6 instead of
// being cut, since a cut path would name another file. So does a user or
// member path whose data or index file name (the path and ".DAT" or
// ".IDX") would pass the record manager's 63 characters: every open
// through its definition would fail, and the member clean-up would never
// run.
//
// KIVCNF set to an empty text counts as not set (DOS holds no empty
// variable), so that the configuration is looked for in the current
// directory and not as "\VOZOVA.CNF" in the root.

#include "run/configuration.h"

#include <cstdio>
#include <cstring>

#include "run/error_exit.h"
#include "run/run_options.h"
#include "run/text.h"
#include "platform/byte_order.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace {

constexpr int forum_file_path_size = 512;
constexpr size_t record_manager_name_length = 63;
constexpr size_t extension_length = 4;  // ".DAT", ".IDX"

// Formats into a buffer of the given size; false when the text does not fit.
bool FORMAT_PATH(char* buffer, size_t size, const char* format, const char* first, const char* second) {
  int length = std::snprintf(buffer, size, format, first, second);
  return length >= 0 && static_cast<size_t>(length) < size;
}

// Formats the message of a path too long for its buffer into message_text.
void SAY_PATH_TOO_LONG(const char* routine, const char* format, const char* first, const char* second) {
  int length = std::snprintf(message_text, sizeof message_text, "%s : Path Too Long ", routine);
  if (length < 0) length = 0;
  std::snprintf(message_text + length, sizeof message_text - static_cast<size_t>(length), format, first, second);
  std::strncat(message_text, "!", sizeof message_text - std::strlen(message_text) - 1);
}

[[noreturn]] void PATH_TOO_LONG(const char* routine, const char* format, const char* first, const char* second) {
  SAY_PATH_TOO_LONG(routine, format, first, second);
  ERROR_EXIT(exit_config, message_text);
}

char config_path[forum_file_path_size];

}  // namespace

const char* CONFIGURATION_PATH() { return config_path; }

void OPEN_CNF() {
  const char* directory = platform::get_env("KIVCNF");
  if (directory != nullptr && directory[0] != '\0') {
    // A cut path could name another file: refuse it whole.
    if (!FORMAT_PATH(config_path, sizeof config_path, "%s\\VOZOVA.CNF", directory, ""))
      PATH_TOO_LONG("OPEN_CNF", "%s\\VOZOVA.CNF", directory, "");
  } else
    std::snprintf(config_path, sizeof config_path, "VOZOVA.CNF");

  platform::FileSystem& fs = platform::fs();
  platform::Handle handle = fs.open(config_path, platform::access_read_only);
  if (handle < 0) {
    std::snprintf(message_text, sizeof message_text, "OPEN_CNF : Cannot Open %s!", config_path);
    ERROR_EXIT(exit_config, message_text);
  }
  if (!READ_BOARD_CONFIGURATION(handle)) {
    fs.close(handle);
    std::snprintf(message_text, sizeof message_text, "OPEN_CNF : Cannot Read %s!", config_path);
    ERROR_EXIT(exit_config, message_text);
  }
  fs.close(handle);

  if (!FORMAT_PATH(user_path, sizeof user_path, "%s\\%s", bbs_config.main_dir(), bbs_config.user_file()))
    PATH_TOO_LONG("OPEN_CNF", "%s\\%s", bbs_config.main_dir(), bbs_config.user_file());
  if (!FORMAT_PATH(member_path, sizeof member_path, "%s\\MEMBER", bbs_config.main_dir(), ""))
    PATH_TOO_LONG("OPEN_CNF", "%s\\MEMBER", bbs_config.main_dir(), "");
  for (const char* path : {user_path, member_path})
    if (std::strlen(path) + extension_length > record_manager_name_length)
      PATH_TOO_LONG("OPEN_CNF", "%s%s", path, ".DAT");
}

bool FIND_FORUM() {
  char name[file_name_size];
  if (pack_options.area_number == 0) {
    if (!FORMAT_PATH(name, sizeof name, "%s\\%s.DAT", bbs_config.main_dir(), bbs_config.board_file())) {
      SAY_PATH_TOO_LONG("OPEN_FORUM", "%s\\%s.DAT", bbs_config.main_dir(), bbs_config.board_file());
      return false;
    }
    std::strcpy(data_name, name);
    return true;
  }

  static char forum_path[forum_file_path_size];
  if (!FORMAT_PATH(forum_path, sizeof forum_path, "%s\\%s.DAT", bbs_config.main_dir(), bbs_config.forum_file())) {
    SAY_PATH_TOO_LONG("OPEN_FORUM", "%s\\%s.DAT", bbs_config.main_dir(), bbs_config.forum_file());
    return false;
  }
  platform::FileSystem& fs = platform::fs();
  platform::Handle handle = fs.open(forum_path, platform::access_read_only | platform::share_deny_none);
  if (handle < 0) {
    std::snprintf(message_text, sizeof message_text, "OPEN_FORUM : Cannot Open %s!", forum_path);
    return false;
  }
  if (!READ_FORUM_RECORD(handle, pack_options.area_number)) {
    fs.close(handle);
    std::snprintf(message_text, sizeof message_text, "OPEN_FORUM : Cannot Read %s!", forum_path);
    return false;
  }
  fs.close(handle);
  if (!FORMAT_PATH(name, sizeof name, "%s\\%s.DAT", forum_record.forum_dir(), forum_record.forum_msg_file())) {
    SAY_PATH_TOO_LONG("OPEN_FORUM", "%s\\%s.DAT", forum_record.forum_dir(), forum_record.forum_msg_file());
    return false;
  }
  std::strcpy(data_name, name);
  return true;
}

void OPEN_FORUM() {
  if (!FIND_FORUM()) ERROR_EXIT(exit_config, message_text);
}
