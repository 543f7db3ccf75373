// PURGEFILE: the pack of a file of the file base (mode F), the file-base
// file itself or the file-key file FILEKEY.DAT, both variable-length data
// files.
//
// The pack judges no record: every active area (mark FA FA) is copied whole,
// in file order, into the new file, where the records then lie one after
// another without free space. Free areas (FD FD) and the nodes of the old
// file's free-space index (FB FB) are left behind and each counts as one
// removed record. An area with any other mark is damaged: the walk looks
// for the next area byte by byte (FIND_NEXT_AREA), and the span it passed
// over gets a red line, a line in the removal report and a count under the
// summary (PASS_OVER_DAMAGED). So is a free area or index node that runs
// past the logical end or after which no known mark stands: the walk
// resynchronises from its own start, so that no record after it is lost. An active area of used length 0 (a record
// never written) holds no data: it is passed over like free space and
// counts as removed.
//
// The screen shows one line per record copied: in the file-base file the
// entry name (the record's first up to 12 bytes, zero-terminated when
// shorter), in the file-key file the key number (the first 4 bytes, signed,
// little-endian). A record shorter than those fields shows its own bytes
// only, the missing ones taken as 0.
//
// The walk ends when the position passes the file's logical end. Any other
// failure to read the old file (an area header or a record inside the file
// that cannot be read) ends the run with exit code 12 before any swap: a
// shorter new file must never replace the old one.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "run/error_exit.h"
#include "run/file_swap.h"
#include "run/run_options.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "packers/packers.h"
#include "run/removal_report.h"
#include "platform/byte_order.h"
#include "platform/console.h"
#include "platform/progress.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "records/variable_records.h"

namespace {

constexpr uint16_t entry_name_length = 12;
constexpr uint16_t key_number_length = 4;
constexpr uint16_t area_header_length = 6;

bool KNOWN_MARK(uint16_t mark) { return mark == mark_active || mark == mark_free || mark == mark_node; }

}  // namespace

bool SOUND_FREE_AREA(FileControlBlock* block, RecordPosition p, const AreaHeader& area) {
  const uint64_t end = static_cast<uint64_t>(static_cast<uint32_t>(block->header.logical_end));
  const uint64_t following = static_cast<uint64_t>(p) + area.capacity + area_header_length;
  if (following == end + 1 + area_header_length) return true;  // the area ends the file
  if (following > end + 1 || following > 0xFFFFFFFFu) return false;
  AreaHeader next{};
  return READ_AREA_HEADER(block, static_cast<RecordPosition>(following), &next) == 0 && KNOWN_MARK(next.mark);
}

RecordPosition FIND_NEXT_AREA(FileControlBlock* block, RecordPosition damaged) {
  RecordPosition p = damaged;
  const uint32_t end = static_cast<uint32_t>(block->header.logical_end);
  for (;;) {
    ++p;
    if (CHECK_POSITION(block, p) != 0) return p;
    AreaHeader area{};
    if (READ_AREA_HEADER(block, p, &area) != 0) return p;
    if (area.mark != mark_active) continue;
    const uint64_t following = static_cast<uint64_t>(p) + area.capacity + area_header_length;
    // A record that ends exactly at the file's end has no area after it.
    if (following == static_cast<uint64_t>(end) + 1 + area_header_length) return p;
    if (following > 0xFFFFFFFFu) continue;
    AreaHeader next{};
    if (READ_AREA_HEADER(block, static_cast<RecordPosition>(following), &next) == 0 && KNOWN_MARK(next.mark))
      return p;
  }
}

RecordPosition PASS_OVER_DAMAGED(FileControlBlock* block, RecordPosition damaged, uint32_t* count) {
  const RecordPosition next = FIND_NEXT_AREA(block, damaged);
  // The span: from the damaged area's header to the next area's header, or
  // to the file's end.
  const uint64_t file_end = static_cast<uint64_t>(static_cast<uint32_t>(block->header.logical_end)) + 1;
  const uint64_t from = damaged - area_header_length;
  const uint64_t to = std::min<uint64_t>(static_cast<uint64_t>(next) - area_header_length, file_end);
  const uint32_t length = static_cast<uint32_t>(to > from ? to - from : 0);
  ++*count;
  platform::console_printf("%sDamaged Area At %lu, %lu Bytes Passed Over%s\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned long>(from), static_cast<unsigned long>(length),
                           ansi_colour[colour_bright_white]);
  REPORT_SPAN(static_cast<RecordPosition>(from), length, rule_damaged);
  return next;
}

void SHOW_DAMAGED_COUNT(uint32_t count) {
  if (count == 0) return;
  platform::console_printf("%s%7lu%s Damaged Areas Passed Over.\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned long>(count), ansi_colour[colour_bright_white]);
}

namespace {

NewRecords kept_records;

[[noreturn]] void ADD_FAILED(const char* routine, bool write_failed) {
  std::snprintf(message_text, sizeof message_text, "%s : %s", routine,
                write_failed ? "Could not Write New Record" : "Could not Obtain New Record");
  ERROR_EXIT(12, message_text);
}

}  // namespace

void ADD_KEPT_RECORDS(const char* routine) {
  uint16_t added = 0;
  bool write_failed = false;
  if (ADD_VARIABLE_RECORDS(1, &kept_records, &added, &write_failed) != 0) ADD_FAILED(routine, write_failed);
}

void KEEP_VARIABLE_RECORD(const char* routine, const void* record, uint16_t length) {
  if (GATHER_RECORD(&kept_records, record, length)) return;
  ADD_KEPT_RECORDS(routine);
  if (GATHER_RECORD(&kept_records, record, length)) return;
  // Longer than any run: alone, as the record manager takes it.
  bool write_failed = false;
  if (ADD_VARIABLE_RECORD(1, record, length, &write_failed) == 0) ADD_FAILED(routine, write_failed);
}

void PURGEFILE() {
  FileControlBlock& old_file = file_table[0];
  const uint16_t r = old_file.header.record_length;
  const uint16_t mode = static_cast<uint16_t>(old_file.header.open_mode | mode_variable);

  uint16_t buffer_size = std::max<uint16_t>(r, 1);
  uint8_t* record = static_cast<uint8_t*>(ENGINE_ALLOC(1, buffer_size));
  if (record == nullptr) ERROR_EXIT(4, "PURGEFILE : Could not allocate space for record buffer");

  const bool dry_run = sysop_options.dry_run;
  if (!dry_run && (CREATE_DATA_FILE(1, temp_name, r, old_file.header.extension_size, mode) != 0 ||
                   CLOSE_FILE(1) != 0 || OPEN_FILE(1, temp_name, mode) != 0)) {
    ENGINE_FREE(record);
    std::snprintf(message_text, sizeof message_text, "PURGEFILE : Could not create Temporary Data File %s",
                  temp_name);
    ERROR_EXIT(12, message_text);
  }

  const bool filekey = pack_options.filekey_file != 0;
  const platform::ConsoleColour white_line(ansi_colour[colour_bright_white]);
  uint32_t written = 0;
  uint32_t dropped = 0;
  uint32_t damaged = 0;
  RecordPosition p = static_cast<RecordPosition>(old_file.header.node_size) + area_header_length;
  while (CHECK_POSITION(&old_file, p) == 0) {
    platform::progress_tick(p);
    AreaHeader area{};
    if (READ_AREA_HEADER(&old_file, p, &area) != 0) ERROR_EXIT(12, "PURGEFILE : Could not Read Existing Record");
    const bool free_space =
        area.mark == mark_free || area.mark == mark_node || (area.mark == mark_active && area.used == 0);
    if (free_space && !SOUND_FREE_AREA(&old_file, p, area)) {
      p = PASS_OVER_DAMAGED(&old_file, p, &damaged);
      continue;
    }
    if (free_space) {
      ++dropped;
      const char* kind = area.mark == mark_free ? "free" : area.mark == mark_node ? "index node" : "never written";
      REPORT_FILE_AREA(p, area.mark == mark_active ? area.used : area.capacity, nullptr, filekey, kind,
                       area.mark == mark_active ? rule_damaged : rule_deleted);
    } else if (area.mark == mark_active) {
      const uint16_t n = area.used;
      if (n > buffer_size) {
        ENGINE_FREE(record);
        record = static_cast<uint8_t*>(ENGINE_ALLOC(1, n));
        if (record == nullptr) ERROR_EXIT(4, "PURGEFILE : Could not allocate space for record buffer");
        buffer_size = n;
      }
      if (READ_AREA_RECORD(0, p, area, record, buffer_size) != 0)
        ERROR_EXIT(12, "PURGEFILE : Could not Read Existing Record");
      if (!dry_run) KEEP_VARIABLE_RECORD("PURGEFILE", record, n);
      ++written;
      if (sysop_options.quiet) {
        // no line per record
      } else if (filekey) {
        uint8_t key[key_number_length] = {};
        std::memcpy(key, record, std::min(n, key_number_length));
        platform::ConsoleLine()
            .colour(white_line)
            .number(static_cast<int32_t>(platform::get_le32(key)))
            .plain("\n")
            .write();
      } else {
        char name[entry_name_length + 1] = {};
        std::memcpy(name, record, std::min(n, entry_name_length));
        platform::ConsoleLine().colour(white_line).text(name).plain("\n").write();
      }
    } else {
      p = PASS_OVER_DAMAGED(&old_file, p, &damaged);
      continue;
    }
    p += static_cast<RecordPosition>(area.capacity) + area_header_length;
  }

  FileControlBlock& new_file = file_table[1];
  new_file.header.update_flag = dropped != 0 ? 99 : 0;
  platform::console_printf("\n\n%s%7lu%s Records Were Removed.\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned long>(dropped), ansi_colour[colour_bright_white]);
  platform::console_printf("%s%7lu%s Total Records In File.\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned long>(written), ansi_colour[colour_bright_white]);
  packed_counts = {static_cast<uint32_t>(written + dropped), static_cast<uint32_t>(dropped),
                   static_cast<uint32_t>(written), 0};
  SHOW_DAMAGED_COUNT(damaged);
  packed_counts = {written + dropped, dropped, written, 0};
  if (!dry_run) {
    ADD_KEPT_RECORDS("PURGEFILE");
    if (WRITE_HEADERS(&new_file) != 0) ERROR_EXIT(15, "PURGEFILE : Could Not Write Header Record");
    COMMIT_TEMP_FILE(&new_file, "PURGEFILE");
    // The close writes what the host layer still holds of the new file.
    if (OS_CLOSE(&new_file) != 0) {
      SET_ENGINE_ERROR(err_close_failed);
      ERROR_EXIT(15, "PURGEFILE : Could Not Write Header Record");
    }
  }
  ENGINE_FREE(record);
}
