/*
 * Builds variable-length record files through the record manager, and the message bytes that can
 * go into them. ATTACHMENT_BODY makes a body, MESSAGE_RECORD_BYTES puts a header before it, and
 * the result can serve as the bytes of a sample for MAKE_VARIABLE_FILE. That function writes all
 * samples first and frees the marked ones afterwards. The two byte builders touch no file and need
 * no running record manager.
 */
#include "make_board/variable_board.h"

#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "records/variable_records.h"

namespace {

constexpr int16_t maker_file_number = 0;

}  // namespace

std::string MAKE_VARIABLE_FILE(const std::string& path, const std::vector<VariableSample>& records, uint16_t mode) {
  bool started_here = file_table == nullptr;
  if (started_here && START_ENGINE(15, 64, 8) != 0) return "cannot start the record manager";
  std::string failure;
  std::vector<RecordPosition> positions;
  // mode_variable is added whatever the caller passes, because the records below are written with
  // the variable-length calls.
  if (CREATE_DATA_FILE(maker_file_number, path.c_str(), variable_record_length, variable_extension_size,
                       static_cast<uint16_t>(mode | mode_variable)) != 0) {
    failure = "cannot create " + path + ", error " + std::to_string(engine_error);
  } else {
    for (const VariableSample& sample : records) {
      const uint16_t length = static_cast<uint16_t>(sample.bytes.size());
      RecordPosition position = NEW_VARIABLE_RECORD(maker_file_number, length);
      if (position == 0 ||
          WRITE_VARIABLE_RECORD(maker_file_number, position, sample.bytes.data(), length) != 0) {
        failure = "cannot write a variable record, error " + std::to_string(engine_error);
        break;
      }
      positions.push_back(position);
    }
    // positions[i] matches records[i], as the loop above stops at its first failure. Freeing
    // before all samples are written could let a later one land in freed space.
    for (size_t i = positions.size(); failure.empty() && i-- > 0;)
      if (records[i].freed && FREE_VARIABLE_SPACE(maker_file_number, positions[i]) != 0)
        failure = "cannot free a variable record, error " + std::to_string(engine_error);
    if (CLOSE_FILE(maker_file_number) != 0 && failure.empty()) failure = "cannot close " + path;
  }
  if (started_here) STOP_ENGINE();
  return failure;
}

// Only the from field is cleared to zeros, so a short name ends in a zero; one of 31 characters
// fills bytes 1 to 31 and leaves none. Bytes 32 to 90 and 99 to 102 keep the blank fill.
std::string MESSAGE_RECORD_BYTES(const MessageSample& message) {
  std::string bytes(message_header_length, ' ');
  uint8_t* b = reinterpret_cast<uint8_t*>(bytes.data());
  b[0] = message.status;
  for (int i = 1; i < 32; ++i) b[i] = 0;
  for (size_t i = 0; i < message.from.size() && i < 31; ++i) b[1 + i] = static_cast<uint8_t>(message.from[i]);
  platform::put_le32(b + 91, static_cast<uint32_t>(message.number));
  platform::put_le32(b + 95, static_cast<uint32_t>(message.posted_time));
  platform::put_le32(b + 103, static_cast<uint32_t>(message.reply_to));
  platform::put_le32(b + 107, static_cast<uint32_t>(message.ordinal));
  b[111] = static_cast<uint8_t>(message.received);
  b[112] = static_cast<uint8_t>(message.private_kind);
  return bytes + message.body;
}

std::string ATTACHMENT_BODY(const std::string& text_before, const std::string& shown_name,
                            const std::string& size, const std::string& stored_name) {
  // The marker's length is given as 3 because its first byte is zero, at which a plain C string
  // would already end.
  return text_before + std::string("\x00\x40\xFF", 3) + "Attached File : " + shown_name + "  -  " + size +
         " Bytes.    (" + stored_name + ")" + std::string(1, '\0');
}
