// RESTORE_MESSAGES: the area's messages that are there, then the restored
// ones, into a new file, as the message pack writes its new file.

#include "packers/restore_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "run/configuration.h"
#include "run/dos_files.h"
#include "run/error_exit.h"
#include "run/file_swap.h"
#include "run/run_options.h"
#include "run/sysop_options.h"
#include "isam/isam_definitions.h"
#include "packers/message_layout.h"
#include "packers/message_pieces.h"
#include "packers/pack_journal.h"
#include "packers/packers.h"
#include "packers/author_counter.h"
#include "packers/variable_walk.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "records/variable_records.h"

namespace {

using namespace message_layout;

// The record's header, missing bytes as 0, its posted_time corrected as the
// pack corrects it.
void HEADER_OF(const uint8_t* record, size_t n, uint8_t* header) {
  std::memset(header, 0, message_header_size);
  std::memcpy(header, record, std::min<size_t>(n, message_header_size));
  uint32_t posted = platform::get_le32(header + posted_time_offset);
  if (static_cast<int32_t>(posted) < 0) platform::put_le32(header + posted_time_offset, posted + date_correction);
}

// What tells one message from another whatever its number: author,
// posted_time as judged, body.
std::string IDENTITY(const uint8_t* record, size_t n) {
  uint8_t header[message_header_size];
  HEADER_OF(record, n, header);
  std::string identity(reinterpret_cast<const char*>(header + from_offset), from_length);
  identity.append(reinterpret_cast<const char*>(header + posted_time_offset), 4);
  if (n > message_header_size) identity.append(reinterpret_cast<const char*>(record + message_header_size), n - message_header_size);
  return identity;
}

// Whether the attached file of the record is still in the attachment
// directory (true when the record names none).
bool ATTACHMENT_THERE(const uint8_t* record, uint16_t n) {
  const std::string stored = MESSAGE_ATTACHMENT_NAME(record, n);
  if (stored.empty()) return true;
  const char* directory = bbs_config.attach_dir();
  if (std::strspn(directory, " ") == std::strlen(directory)) return false;
  char path[attach_dir_length + 2 + 16];
  std::snprintf(path, sizeof path, "%.*s\\%s", attach_dir_length, directory, stored.c_str());
  return FILE_MISSING(path) == 0;
}

// The walk over the messages there: each one's identity and the highest
// number noted, each kept unchanged; a damaged area ends the run, nothing
// changed (the pack passes over it; the restore leaves that to the pack).
struct RestoreWalk {
  VariableWalk& walk;
  const bool dry_run;
  std::set<std::string> there;
  int32_t last_number = 0;
  uint32_t count = 0;

  void RECORD(RecordPosition, uint16_t n) {
    there.insert(IDENTITY(walk.record, n));
    uint8_t header[message_header_size];
    HEADER_OF(walk.record, n, header);
    last_number = std::max(last_number, static_cast<int32_t>(platform::get_le32(header + number_offset)));
    ++count;
    if (!dry_run) KEEP_VARIABLE_RECORD(walk, walk.record, n);
  }
  void SPARE(RecordPosition, const AreaHeader&) {}
  [[noreturn]] RecordPosition DAMAGED(RecordPosition p) {
    if (!dry_run) platform::fs().remove(temp_name);
    std::snprintf(message_text, sizeof message_text,
                  "RESTORE : A Damaged Area At %lu In %s: Pack The Area First, Nothing Was Changed",
                  static_cast<unsigned long>(p - area_header_size), data_name);
    ERROR_EXIT(12, message_text);
  }
};

}  // namespace

uint32_t RESTORE_MESSAGES(std::vector<RestoredMessage>& messages, const std::function<void(size_t)>& judged) {
  FileControlBlock& old_file = file_table[0];
  const uint16_t r = old_file.header.record_length;
  const uint16_t mode = static_cast<uint16_t>(old_file.header.open_mode | mode_variable);
  const bool dry_run = sysop_options.dry_run;
  pack_journal = SideEffectJournal{};

  // As the pack: the counter files tried before anything is created, then
  // held open beside the new file.
  counters_open = false;
  if (!dry_run && OPEN_MESSAGE_COUNTER_FILES(false)) {
    ISAM_CLOSE(&member_def);
    ISAM_CLOSE(&user_def);
  }
  if (!dry_run && (CREATE_DATA_FILE(1, temp_name, r, old_file.header.extension_size, mode) != 0 ||
                   CLOSE_FILE(1) != 0 || OPEN_FILE(1, temp_name, mode) != 0)) {
    std::snprintf(message_text, sizeof message_text, "RESTORE : Could not create Temporary Data File %s", temp_name);
    ERROR_EXIT(12, message_text);
  }
  if (!dry_run) counters_open = OPEN_MESSAGE_COUNTER_FILES(true);

  // The messages there, copied unchanged.
  VariableWalk walk("RESTORE");
  walk.progress = false;
  RestoreWalk there_walk{walk, dry_run, {}, 0, 0};
  WALK_VARIABLE_AREAS(walk, there_walk);
  std::set<std::string>& there = there_walk.there;
  int32_t last_number = there_walk.last_number;
  uint32_t count = there_walk.count;

  // The restored ones after them.
  const uint32_t read = count;
  uint32_t added = 0;
  std::vector<std::string> authors;
  for (size_t i = 0; i < messages.size(); ++i) {
    RestoredMessage& message = messages[i];
    std::string& bytes = message.bytes;
    const auto* image = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::string identity = IDENTITY(image, bytes.size());
    if (!bytes.empty() && (image[status_offset] & status_removed) != 0) {
      message.outcome = "deleted before";
    } else if (there.count(identity) != 0) {
      message.outcome = "already there";
    } else {
      there.insert(identity);
      message.outcome = "added";
      ++added;
      uint8_t header[message_header_size];
      HEADER_OF(image, bytes.size(), header);
      message.number = ++last_number;
      platform::put_le32(header + number_offset, static_cast<uint32_t>(message.number));
      platform::put_le32(header + reply_to_offset, 0);
      platform::put_le32(header + ordinal_offset, ++count);
      bytes.replace(0, std::min<size_t>(bytes.size(), message_header_size), reinterpret_cast<const char*>(header),
                    std::min<size_t>(bytes.size(), message_header_size));
      image = reinterpret_cast<const uint8_t*>(bytes.data());
      const auto n = static_cast<uint16_t>(bytes.size());
      message.attachment_gone = (header[status_offset] & status_attached) != 0 && !ATTACHMENT_THERE(image, n);
      if (header[received_offset] != 'Y')
        authors.emplace_back(reinterpret_cast<const char*>(header + from_offset), from_length);
      if (!dry_run) KEEP_VARIABLE_RECORD(walk, image, n);
    }
    judged(i);
  }
  packed_counts = {read, 0, count, 0};
  if (dry_run) return added;

  FileControlBlock& new_file = file_table[1];
  if (added == 0) {
    CLOSE_FILE(1);
    platform::fs().remove(temp_name);
    if (counters_open) {
      ISAM_CLOSE(&member_def);
      ISAM_CLOSE(&user_def);
      counters_open = false;
    }
    return 0;
  }
  ADD_KEPT_RECORDS(walk);
  new_file.header.update_flag = 99;  // its index is made anew by the hand-over
  if (WRITE_HEADERS(&new_file) != 0) ERROR_EXIT(15, "RESTORE : Could Not Write Header Record");
  COMMIT_TEMP_FILE(&new_file, "RESTORE");
  if (OS_CLOSE(&new_file) != 0) {
    SET_ENGINE_ERROR(err_close_failed);
    ERROR_EXIT(15, "RESTORE : Could Not Write Header Record");
  }
  if (counters_open) {
    JOURNAL_RAISED_COUNTERS(authors, pack_options.area_number);
    ISAM_CLOSE(&member_def);
    ISAM_CLOSE(&user_def);
    counters_open = false;
  }
  COMMIT_PACK_JOURNAL("RESTORE");
  return added;
}
