// The board files of the tests and the sample run.

#include "make_board/board.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "records/fixed_records.h"

namespace {

// Lays out board files byte by byte and writes them in one of two ways. The configuration and the
// forum definitions are built as strings with texts at fixed offsets and go out through
// WRITE_WHOLE_FILE, while member records pass singly through the record manager under this one
// file number. Failures travel back as text.
constexpr int16_t maker_file_number = 0;

// The image must already reach past offset + text.size(), since the terminator is stored by index.
// Bytes after it keep their fill.
void put_text(std::string& image, size_t offset, const std::string& text) {
  image.replace(offset, text.size(), text);
  image[offset + text.size()] = '\0';
}

}  // namespace

std::string WRITE_WHOLE_FILE(const std::string& path, const std::string& bytes) {
  platform::FileSystem& fs = platform::fs();
  platform::Handle handle = fs.create(path.c_str(), 0);
  if (handle < 0) return "cannot create " + path;
  // Empty content skips the write and leaves a file of length 0. The count is checked after the
  // close, so a failed write still releases the handle.
  int32_t written = bytes.empty() ? 0 : fs.write(handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
  fs.close(handle);
  if (written != static_cast<int32_t>(bytes.size())) return "cannot write " + path;
  return "";
}

std::string WRITE_BOARD_CONFIG(const std::string& path, const BoardConfig& config) {
  // Each text and its terminator must end before the next field.
  const struct {
    const std::string& text;
    size_t offset, end;
  } fields[] = {{config.forum_file, 77, 120}, {config.board_file, 120, 163}, {config.user_file, 163, 232},
                {config.main_dir, 232, 613},  {config.attach_dir, 1734, 1860}};
  // The terminator needs a byte too, hence >=: forum_file has 77 to 120, so 42 characters pass and
  // 43 are refused.
  for (const auto& field : fields)
    if (field.offset + field.text.size() >= field.end) return "a text too long for its place in the configuration";
  // At least 1860 bytes, so that attach_dir at 1734 lands inside even when file_size is smaller;
  // the resize below then cuts the image.
  std::string image(std::max<uint32_t>(config.file_size, 1860), static_cast<char>(config.fill));
  put_text(image, 77, config.forum_file);
  put_text(image, 120, config.board_file);
  put_text(image, 163, config.user_file);
  put_text(image, 232, config.main_dir);
  uint8_t count[2];
  platform::put_le16(count, config.forum_count);
  image[613] = static_cast<char>(count[0]);
  image[614] = static_cast<char>(count[1]);
  put_text(image, 1734, config.attach_dir);
  image.resize(config.file_size);
  return WRITE_WHOLE_FILE(path, image);
}

std::string WRITE_FORUM_FILE(const std::string& path, const std::vector<ForumDefinition>& forums) {
  std::string image;
  for (const ForumDefinition& forum : forums) {
    std::string record(213, '\0');
    put_text(record, 21, forum.msg_file);
    put_text(record, 137, forum.dir);
    image += record;
  }
  return WRITE_WHOLE_FILE(path, image);
}

std::vector<uint8_t> MEMBER_RECORD_BYTES(const MemberSample& member) {
  std::vector<uint8_t> record(member_record_length, 0);
  record[0] = 1;  // seq: any value but the deleted mark
  platform::put_le32(&record[1], static_cast<uint32_t>(member.usernum));
  platform::put_le16(&record[5], member.forum);
  platform::put_le16(&record[8], static_cast<uint16_t>(member.forum_messages));
  // Only 16 bytes remain before the record ends. The default rest has 15 characters, so byte 25
  // stays 0.
  std::memcpy(&record[10], member.rest.data(), std::min<size_t>(member.rest.size(), 16));
  return record;
}

std::string MAKE_MEMBER_FILE(const std::string& path, const std::vector<MemberSample>& members, uint16_t mode) {
  // An engine that the caller started is left running at the end.
  bool started_here = file_table == nullptr;
  if (started_here && START_ENGINE(15, 64, 8) != 0) return "cannot start the record manager";
  std::string failure;
  std::vector<RecordPosition> positions;
  if (CREATE_DATA_FILE(maker_file_number, path.c_str(), member_record_length, member_extension_size, mode) != 0) {
    failure = "cannot create " + path + ", error " + std::to_string(engine_error);
  } else {
    for (const MemberSample& member : members) {
      RecordPosition position = NEW_FIXED_RECORD(maker_file_number);
      std::vector<uint8_t> record = MEMBER_RECORD_BYTES(member);
      if (position == 0 || WRITE_FIXED_RECORD(maker_file_number, position, record.data()) != 0) {
        failure = "cannot write a member record, error " + std::to_string(engine_error);
        break;
      }
      positions.push_back(position);
    }
    // positions[i] belongs to members[i], as a failed write sets failure and keeps this loop from
    // running. With records 2 and 8 marked, 8 goes first.
    for (size_t i = positions.size(); failure.empty() && i-- > 0;)
      if (members[i].deleted && DELETE_FIXED_RECORD(maker_file_number, positions[i]) != 0)
        failure = "cannot delete a member record, error " + std::to_string(engine_error);
    // The file is closed after a failure too, but the first message is kept.
    if (CLOSE_FILE(maker_file_number) != 0 && failure.empty()) failure = "cannot close " + path;
  }
  if (started_here) STOP_ENGINE();
  return failure;
}
