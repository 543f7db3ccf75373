// PURGEFILE: the pack of a file of the file base (mode F), the file-base
// file itself or the file-key file FILEKEY.DAT, both variable-length data
// files.
//
// The pack judges no record: every active area (mark FA FA) is copied whole,
// in file order, into the new file, where the records then lie one after
// another without free space. Free areas (FD FD) and the nodes of the old
// file's free-space index (FB FB) are left behind and each counts as one
// removed record. The walk is the one of every variable-length pack
// (variable_walk.h): an area with any other mark, or a free area or index
// node that runs past the logical end or after which no known mark stands,
// is damaged; the walk looks for the next record from its start, and the
// span it passed over gets a red line, a line in the removal report and a
// count under the summary (PASS_OVER_DAMAGED). An active area of used
// length 0 (a record never written) holds no data: it is passed over like
// free space and counts as removed.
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
#include "packers/variable_walk.h"
#include "run/removal_report.h"
#include "platform/byte_order.h"
#include "platform/console.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "records/variable_records.h"

namespace {

constexpr uint16_t entry_name_length = 12;
constexpr uint16_t key_number_length = 4;

// The state of one file-base pack, handed to the walk.
struct FilebasePack {
  VariableWalk& walk;
  const bool dry_run = sysop_options.dry_run;
  const bool filekey = pack_options.filekey_file != 0;
  const platform::ConsoleColour white_line{ansi_colour[colour_bright_white]};
  uint32_t written = 0;  // records copied
  uint32_t dropped = 0;  // free areas, index nodes and never-written records left behind

  void RECORD(RecordPosition, uint16_t n) {
    const uint8_t* record = walk.record;
    if (!dry_run) KEEP_VARIABLE_RECORD(walk, record, n);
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
  }

  void SPARE(RecordPosition p, const AreaHeader& area) {
    ++dropped;
    const char* kind = area.mark == mark_free ? "free" : area.mark == mark_node ? "index node" : "never written";
    REPORT_FILE_AREA(p, area.mark == mark_active ? area.used : area.capacity, nullptr, filekey, kind,
                     area.mark == mark_active ? rule_damaged : rule_deleted);
  }

  RecordPosition DAMAGED(RecordPosition p) { return PASS_OVER_DAMAGED(walk, p); }
};

}  // namespace

void PURGEFILE() {
  FileControlBlock& old_file = file_table[0];
  const uint16_t r = old_file.header.record_length;
  const uint16_t mode = static_cast<uint16_t>(old_file.header.open_mode | mode_variable);

  VariableWalk walk("PURGEFILE");
  FilebasePack pack{walk};
  if (!pack.dry_run && (CREATE_DATA_FILE(1, temp_name, r, old_file.header.extension_size, mode) != 0 ||
                        CLOSE_FILE(1) != 0 || OPEN_FILE(1, temp_name, mode) != 0)) {
    std::snprintf(message_text, sizeof message_text, "PURGEFILE : Could not create Temporary Data File %s",
                  temp_name);
    ERROR_EXIT(12, message_text);
  }

  WALK_VARIABLE_AREAS(walk, pack);

  const uint32_t written = pack.written;
  const uint32_t dropped = pack.dropped;
  FileControlBlock& new_file = file_table[1];
  new_file.header.update_flag = dropped != 0 ? 99 : 0;
  platform::console_printf("\n\n%s%7lu%s Records Were Removed.\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned long>(dropped), ansi_colour[colour_bright_white]);
  platform::console_printf("%s%7lu%s Total Records In File.\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned long>(written), ansi_colour[colour_bright_white]);
  SHOW_DAMAGED_COUNT(walk.damaged);
  packed_counts = {written + dropped, dropped, written, 0};
  if (!pack.dry_run) {
    ADD_KEPT_RECORDS(walk);
    if (WRITE_HEADERS(&new_file) != 0) ERROR_EXIT(15, "PURGEFILE : Could Not Write Header Record");
    COMMIT_TEMP_FILE(&new_file, "PURGEFILE");
    // The close writes what the host layer still holds of the new file.
    if (OS_CLOSE(&new_file) != 0) {
      SET_ENGINE_ERROR(err_close_failed);
      ERROR_EXIT(15, "PURGEFILE : Could Not Write Header Record");
    }
  }
}
