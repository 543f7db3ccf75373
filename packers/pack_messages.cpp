// COMVAT: the pack of the message file of one area (mode M), the main
// board (area 0) or a forum, a variable-length data file.
//
// MessageHeader, the first 126 bytes of each message record, little-endian;
// the body follows; bytes not listed are copied unchanged:
//
//   off size field         meaning
//    0   1   status        0x80 removed, 0x40 a file is attached, 0x10 or
//                          0x20 lets age remove an unreceived private message
//    1  31   from          author, "first last", zero-ended by byte 32
//   91   4   number        message number, signed
//   95   4   posted_time   seconds since 1 January 1970, signed; a negative
//                          value counts from 31 December 1899 and is
//                          corrected by the pack
//  103   4   reply_to      number of the message replied to, 0 = none
//  107   4   ordinal       1-based place in the file, rewritten by the pack
//  111   1   received      'Y' = received
//  112   1   private_kind  'R' or 'C' = private
//
// The body may hold the attachment marker 00 40 FF followed by the
// zero-ended text "Attached File : <name>  -  <size> Bytes.    (<stored>)";
// the stored name (8 characters) is a file of the attachment directory.
//
// The walk goes area by area as the file-base pack does. A message goes when
// it is old (purge_limit > posted_time, both unsigned), when it is private
// and received and the run deletes such messages (an unreceived private
// message goes only when old and its status has 0x10 or 0x20), or when it
// was already marked removed. At most 5000 go in one run; later ones stay
// with status 0x80. Removing a message lowers its author's counter (unless
// it was marked before) and deletes its attached file. A kept message gets
// its ordinal anew and loses a reply_to that names a message removed earlier
// in the walk; the first kept message always loses it.
//
// A record shorter than its header is judged with the missing header bytes
// taken as 0 and written back at its own length. The stored name of an
// attachment may name only a file inside the attachment directory: a name
// with a path separator, a drive or ".." deletes nothing.
//
// The walk ends when the position passes the file's logical end. Any other
// failure to read the old file ends the run with exit code 12 before any
// swap: a shorter new file must never replace the old one.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/configuration.h"
#include "driver/dos_files.h"
#include "driver/error_exit.h"
#include "driver/run_options.h"
#include "driver/screen.h"
#include "isam/isam_definitions.h"
#include "packers/packers.h"
#include "packers/uncount_message.h"
#include "platform/byte_order.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "records/engine.h"
#include "records/file_access.h"
#include "records/files.h"
#include "records/fixed_records.h"
#include "records/variable_records.h"

namespace {

constexpr uint16_t message_header_size = 126;
constexpr int status_offset = 0;
constexpr int number_offset = 91;
constexpr int posted_time_offset = 95;
constexpr int reply_to_offset = 103;
constexpr int ordinal_offset = 107;
constexpr int received_offset = 111;
constexpr int private_kind_offset = 112;
constexpr uint8_t status_removed = 0x80;
constexpr uint8_t status_attached = 0x40;
constexpr uint8_t status_age_private = 0x30;
constexpr uint32_t date_correction = 2085892096u;  // 2^32 - 2209075200
constexpr uint16_t removed_limit = 5000;
constexpr uint16_t area_header_length = 6;
constexpr int stored_name_length = 8;
constexpr int attach_dir_length = 126;  // its place in the configuration

uint8_t message_copy[message_header_size];
int32_t removed_numbers[removed_limit];

// Whether reply_to of message_copy is among the first count removed numbers.
bool WAS_REMOVED(uint16_t count) {
  const int32_t reply_to = static_cast<int32_t>(platform::get_le32(message_copy + reply_to_offset));
  for (uint16_t i = 0; i < count && i < removed_limit; ++i)
    if (removed_numbers[i] == reply_to) return true;
  return false;
}

// A stored name that reaches no file outside the attachment directory.
bool PLAIN_FILE_NAME(const char* name) {
  if (name[0] == '\0') return false;
  if (std::strpbrk(name, "\\/:") != nullptr) return false;
  return std::strstr(name, "..") == nullptr;
}

// Deletes the file attached to the record of n bytes, when its marker and
// text are found in the body and the file is there.
void REMOVE_ATTACHMENT(const uint8_t* record, uint16_t n) {
  static const uint8_t marker[3] = {0x00, 0x40, 0xFF};
  if (n < message_header_size + 3) return;
  const uint8_t* end = record + n;
  const uint8_t* found = std::search(record + message_header_size, end, marker, marker + 3);
  if (found == end) return;
  const uint8_t* text_start = found + 3;
  const std::string text(text_start, std::find(text_start, end, 0));
  std::string stored(text.size() + 1, '\0');  // a word of the text fits
  if (std::sscanf(text.c_str(), "Attached File : %*s  -  %*d Bytes.    (%s", stored.data()) != 1) return;
  stored.resize(std::min<size_t>(std::strlen(stored.c_str()), stored_name_length));
  if (!PLAIN_FILE_NAME(stored.c_str())) return;
  char path[attach_dir_length + 1 + stored_name_length + 1];
  std::snprintf(path, sizeof path, "%.*s\\%s", attach_dir_length, bbs_config.attach_dir(), stored.c_str());
  if (FILE_MISSING(path) == 0) platform::fs().remove(path);
}

}  // namespace

void COMVAT() {
  FileControlBlock& old_file = file_table[0];
  const uint16_t r = old_file.header.record_length;
  const uint16_t mode = static_cast<uint16_t>(old_file.header.open_mode | mode_variable);

  uint16_t buffer_size = std::max<uint16_t>(r, 1);
  uint8_t* record = static_cast<uint8_t*>(ENGINE_ALLOC(1, buffer_size));
  if (record == nullptr) ERROR_EXIT(4, "COMVAT : Could not allocate space for record buffer");
  std::memset(removed_numbers, 0, sizeof removed_numbers);

  if (CREATE_DATA_FILE(1, temp_name, r, old_file.header.extension_size, mode) != 0 || CLOSE_FILE(1) != 0 ||
      OPEN_FILE(1, temp_name, mode) != 0) {
    ENGINE_FREE(record);
    std::snprintf(message_text, sizeof message_text, "COMVAT : Could not create Temporary Data File %s",
                  temp_name);
    ERROR_EXIT(12, message_text);
  }

  counters_open = false;
  if (ISAM_OPEN(&member_def) == 0) {
    if (ISAM_OPEN(&user_def) == 0)
      counters_open = true;
    else
      ISAM_CLOSE(&member_def);
  }

  const uint32_t purge_limit = static_cast<uint32_t>(pack_options.purge_limit);
  const bool delete_private = pack_options.delete_private == 'Y';
  uint16_t removed = 0;
  uint32_t kept_count = 0;
  bool first_kept = false;
  RecordPosition p = static_cast<RecordPosition>(old_file.header.node_size) + area_header_length;
  while (CHECK_POSITION(&old_file, p) == 0) {
    AreaHeader area{};
    if (READ_AREA_HEADER(&old_file, p, &area) != 0) ERROR_EXIT(12, "COMVAT : Could not Read Existing Record");
    if (area.mark == mark_free || area.mark == mark_node) {
      p += static_cast<RecordPosition>(area.capacity) + area_header_length;
      continue;
    }
    if (area.mark != mark_active) {
      p = FIND_NEXT_AREA(&old_file, p);
      continue;
    }

    const uint16_t n = area.used;
    if (n > buffer_size) {
      ENGINE_FREE(record);
      record = static_cast<uint8_t*>(ENGINE_ALLOC(1, n));
      if (record == nullptr) ERROR_EXIT(4, "COMVAT : Could not allocate space for record buffer");
      buffer_size = n;
    }
    if (READ_VARIABLE_RECORD(0, p, record, buffer_size) != 0)
      ERROR_EXIT(12, "COMVAT : Could not Read Existing Record");
    const uint16_t header_bytes = std::min(n, message_header_size);
    std::memset(message_copy, 0, sizeof message_copy);
    std::memcpy(message_copy, record, header_bytes);

    const bool attachment = (message_copy[status_offset] & status_attached) != 0;
    const bool removed_before = (message_copy[status_offset] & status_removed) != 0;
    uint32_t posted = platform::get_le32(message_copy + posted_time_offset);
    if (static_cast<int32_t>(posted) < 0) {
      posted += date_correction;
      platform::put_le32(message_copy + posted_time_offset, posted);
    }
    const bool old = purge_limit > posted;
    const bool is_private = message_copy[private_kind_offset] == 'R' || message_copy[private_kind_offset] == 'C';
    const bool received = message_copy[received_offset] == 'Y';
    bool goes;
    if (is_private && !received)
      goes = old && (message_copy[status_offset] & status_age_private) != 0;
    else if (is_private && delete_private)
      goes = true;
    else
      goes = old;
    if (goes) message_copy[status_offset] = status_removed;

    const int32_t number = static_cast<int32_t>(platform::get_le32(message_copy + number_offset));
    if ((message_copy[status_offset] & status_removed) != 0 && removed < removed_limit) {
      removed_numbers[removed] = number;
      ++removed;
      std::snprintf(message_text, sizeof message_text, "%s%7ld", ansi_colour[colour_bright_red],
                    static_cast<long>(number));
      if (!removed_before && counters_open) UNCOUNT_MESSAGE(message_copy, pack_options.area_number);
      if (attachment) REMOVE_ATTACHMENT(record, n);
    } else {
      RecordPosition q = NEW_VARIABLE_RECORD(1, n);
      if (q == 0) ERROR_EXIT(12, "COMVAT : Could not Obtain New Record");
      std::snprintf(message_text, sizeof message_text, "%s%7ld", ansi_colour[colour_bright_white],
                    static_cast<long>(number));
      ++kept_count;
      platform::put_le32(message_copy + ordinal_offset, kept_count);
      if (removed > 0 && WAS_REMOVED(removed)) {
        platform::put_le32(message_copy + reply_to_offset, 0);
        std::snprintf(message_text, sizeof message_text, "%s%7ld - %sPurified", ansi_colour[colour_bright_white],
                      static_cast<long>(number), ansi_colour[colour_bright_green]);
      }
      if (!first_kept) {
        platform::put_le32(message_copy + reply_to_offset, 0);
        first_kept = true;
      }
      std::memcpy(record, message_copy, header_bytes);
      if (WRITE_VARIABLE_RECORD(1, q, record, n) != 0) ERROR_EXIT(12, "COMVAT : Could not Write New Record");
      RELEASE_RECORD(1, 0, q);
    }
    platform::console_printf("%s\n", message_text);
    p += static_cast<RecordPosition>(area.capacity) + area_header_length;
  }

  FileControlBlock& new_file = file_table[1];
  new_file.header.update_flag = removed != 0 ? 99 : 0;
  platform::console_printf("\n\n%s%7u%s Records Were Removed.\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned>(removed), ansi_colour[colour_bright_white]);
  platform::console_printf("%s%7lu%s Total Messages In File.\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned long>(kept_count), ansi_colour[colour_bright_white]);
  if (WRITE_HEADERS(&new_file) != 0) ERROR_EXIT(15, "COMVAT : Could Not Write Header Record");
  // The close writes what the host layer still holds of the new file.
  if (OS_CLOSE(&new_file) != 0) {
    SET_ENGINE_ERROR(err_close_failed);
    ERROR_EXIT(15, "COMVAT : Could Not Write Header Record");
  }
  ENGINE_FREE(record);
  if (counters_open) {
    ISAM_CLOSE(&member_def);
    ISAM_CLOSE(&user_def);
    counters_open = false;
  }
}
