// The board's files, gathered from the run's names and the configuration.

#include "packers/attachment_guard.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "run/configuration.h"
#include "run/error_exit.h"
#include "run/run_options.h"
#include "run/screen.h"
#include "platform/console.h"
#include "platform/file_system.h"

namespace {

constexpr const char* derived_extensions[] = {".DAT", ".TMP", ".BAK", ".IDX"};

}  // namespace

// A path whose identity can't be had, such as that of a missing file, is passed over without an
// error.
void BoardFiles::ADD(const char* path) {
  platform::FileIdentity id;
  if (platform::fs().file_identity(path, &id) == 0) files_.push_back(id);
}

void BoardFiles::GATHER() {
  gathered_ = true;
  for (const char* run_file : {data_name, temp_name, backup_name, index_name}) ADD(run_file);
  ADD(CONFIGURATION_PATH());
  ADD(error_log_name);

  const std::string main_dir = bbs_config.main_dir();
  std::vector<std::string> bases = {user_path, member_path, main_dir + "\\" + bbs_config.board_file()};
  const std::string forums = main_dir + "\\" + bbs_config.forum_file() + ".DAT";
  ADD(forums.c_str());
  // Each forum's message file, from its definition; the definition of the
  // area being packed is put back as it was.
  platform::FileSystem& fs = platform::fs();
  // When the forum definitions can't be opened, the forums' message files are left out, while the
  // user, member and main message files are still added below.
  const platform::Handle handle = fs.open(forums.c_str(), platform::access_read_only | platform::share_deny_none);
  if (handle >= 0) {
    // READ_FORUM_RECORD fills the global forum_record, which the run is still using for its own
    // area, hence the copy. Areas count from 1, and the first that can't be read ends the loop.
    const ForumRecord kept = forum_record;
    for (uint32_t area = 1; area <= bbs_config.forum_count(); ++area) {
      if (!READ_FORUM_RECORD(handle, static_cast<uint16_t>(area))) break;
      bases.push_back(std::string(forum_record.forum_dir()) + "\\" + forum_record.forum_msg_file());
    }
    forum_record = kept;
    fs.close(handle);
  }
  for (const std::string& base : bases)
    for (const char* extension : derived_extensions) ADD((base + extension).c_str());
}

// The negation binds before the comparison: a result of 0 gives 1 == 0, which is false, and the
// search goes on, while any other result returns false. Gathering therefore waits for the first
// path that names an existing file.
bool BoardFiles::holds(const char* path) {
  platform::FileIdentity id;
  if (!platform::fs().file_identity(path, &id) == 0) return false;
  if (!gathered_) GATHER();
  return std::find(files_.begin(), files_.end(), id) != files_.end();
}

bool ATTACHMENT_IS_BOARD_FILE(BoardFiles& board, const char* path) {
  if (!board.holds(path)) return false;
  platform::console_printf("%sAttached File %s Not Deleted: A File Of The Board%s\n", ansi_colour[colour_bright_red],
                           path, ansi_colour[colour_bright_white]);
  return true;
}
