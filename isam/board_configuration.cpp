// The board's configuration and forum definitions, read as the system's
// tools read them.

#include "isam/board_configuration.h"

#include <cstring>

#include "platform/byte_order.h"

// Each read clears and refills these shared images, even a read that fails, so a pointer from an
// accessor stays in place while its text changes.
BbsConfig bbs_config;
ForumRecord forum_record;

namespace {

// Removes trailing blanks (0x20 only) in place.
void TRIM_BLANKS(char* text) {
  // A text of blanks alone becomes empty.
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
}

}  // namespace

uint16_t BbsConfig::forum_count() const {
  return platform::get_le16(reinterpret_cast<const uint8_t*>(image) + 613);
}

// Reads from the handle's current position; it does not seek.
bool READ_BOARD_CONFIGURATION(platform::Handle handle) {
  std::memset(bbs_config.image, 0, sizeof bbs_config.image);
  if (platform::fs().read(handle, bbs_config.image, bbs_config_size) != bbs_config_size) return false;
  // Bounds the strlen in TRIM_BLANKS when the last text has no NUL of its own in the file.
  bbs_config.image[bbs_config_size] = '\0';
  for (char* text : {bbs_config.forum_file(), bbs_config.main_dir(), bbs_config.board_file(), bbs_config.user_file(),
                     bbs_config.attach_dir()})
    TRIM_BLANKS(text);
  return true;
}

bool READ_FORUM_RECORD(platform::Handle handle, uint16_t area) {
  platform::FileSystem& fs = platform::fs();
  // Area 1 lies at 0 and area 3 at 2 x 213 = 426. Area 0 must not be passed: the unsigned
  // subtraction would wrap.
  const uint32_t offset = static_cast<uint32_t>(area - 1u) * forum_record_size;
  std::memset(forum_record.image, 0, sizeof forum_record.image);
  if (fs.seek(handle, offset, platform::seek_from_start) < 0 ||
      fs.read(handle, forum_record.image, forum_record_size) != forum_record_size)
    return false;
  forum_record.image[forum_record_size] = '\0';
  TRIM_BLANKS(forum_record.forum_msg_file());
  TRIM_BLANKS(forum_record.forum_dir());
  return true;
}
