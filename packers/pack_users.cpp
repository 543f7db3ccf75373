// COMDAT: the pack of the user file.
//
// UserRecord, 414 bytes in a fixed-length data file, little-endian; only
// these fields are read or written, every other byte is copied unchanged:
//
//   off size field          meaning
//    0   16  first          first name, blank-padded, byte 15 zero;
//                           0xFF in byte 0 marks a deleted record
//   16   16  last           last name, same form, byte 31 zero
//   32   15  handle         the user's alias
//  102    2  level          security level, signed; 0 = locked out
//  104    4  sequence       the user's serial number; member records
//                           carry it as usernum
//  112  text last_call      date of the last call, month/day/year,
//                           zero-terminated
//  191    1  purge_mark     nonzero: remove at the next pack
//  387    2  message_count  main-board messages, signed
//
// A user goes when the record is deleted, when a name lacks its zero byte
// (damaged: the record is then written off as deleted), when the user is
// locked out and locked-out users are not kept, when the record carries a
// purge mark (never the file's first record), or when the last call lies
// more than purge_limit days before the run's date and the level is below
// keep_level. The memberships of every user who goes are gathered during
// the walk and, once the new file's header is written and synced, go into
// the run's journal (packers/pack_journal.h): the member file is marked
// from then on, and its records of those users are deleted right after the
// swap, in the member file's own order, their index entries left to the
// rebuild tool that the hand-over starts. A run cut off anywhere leaves a
// journal that the next run of the utility or the rebuild tool finishes (or
// drops, when the old user file is still in place). A board without a
// member file needs no clean-up.
//
// COMPACT hands over only a file of 414-byte records (any other is the
// wrong file for the mode). The record buffer still holds at least the 414
// bytes of the fields read, and user_copy ends in a zero byte of its own,
// so that a last_call without its terminator ends at the record's end.
//
// The walk ends when the position passes the file's end (code 30). Any
// other failure to read the old file ends the run with exit code 12 before
// any swap: a shorter new file must never replace the old one.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "run/configuration.h"
#include "run/dos_files.h"
#include "run/error_exit.h"
#include "run/file_swap.h"
#include "run/run_options.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "run/text.h"
#include "isam/isam_definitions.h"
#include "packers/fixed_walk.h"
#include "packers/pack_journal.h"
#include "packers/packers.h"
#include "run/removal_report.h"
#include "packers/member_removals.h"
#include "platform/byte_order.h"
#include "platform/console.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"

namespace {

constexpr uint16_t user_record_size = 414;
constexpr int first_end = 15;  // the zero byte of first
constexpr int last_offset = 16;
constexpr int last_end = 31;  // the zero byte of last
constexpr int level_offset = 102;
constexpr int last_call_offset = 112;
constexpr int purge_mark_offset = 191;
constexpr uint8_t deleted_mark = 0xFF;
constexpr int display_name_size = 32;  // 31 characters and a NUL

// The record being judged, and a terminator that no record byte reaches.
uint8_t user_copy[user_record_size + 1];
// The record as it stands in the old file, for the report.
uint8_t user_bytes[user_record_size];

// first with its trailing blanks removed, a blank, then last as stored
// (each ends at its zero byte, so the name always fits); its length.
size_t DISPLAY_NAME(char name[display_name_size]) {
  const char* const first = reinterpret_cast<const char*>(user_copy);
  const char* const last = reinterpret_cast<const char*>(user_copy + last_offset);
  size_t first_length = strnlen(first, first_end);
  while (first_length > 0 && first[first_length - 1] == ' ') --first_length;
  const size_t last_length = strnlen(last, last_end - last_offset);
  std::memcpy(name, first, first_length);
  name[first_length] = ' ';
  std::memcpy(name + first_length + 1, last, last_length);
  const size_t length = first_length + 1 + last_length;
  name[length] = '\0';
  return length;
}

// The name left-aligned in 31 columns, as "%-31s" gives it.
platform::ConsoleLine& PADDED_NAME(platform::ConsoleLine& line, const char* name, size_t length) {
  constexpr size_t columns = 31;
  line.text(name, length);
  if (length < columns) line.plain("                               ", columns - length);
  return line;
}

}  // namespace

void COMDAT() {
  FileControlBlock& old_file = file_table[0];
  const uint16_t r = old_file.header.record_length;
  const uint16_t mode = static_cast<uint16_t>(old_file.header.open_mode & ~mode_variable);
  const uint16_t copied = std::min(r, user_record_size);

  // The old file is read a block of slots at a time; the records that stay
  // move to the front of the block and go to the new file together. The
  // last slot of a block has its fields within the buffer as well.
  const uint16_t slack = static_cast<uint16_t>(std::max(r, user_record_size) - r);
  const uint16_t slots = static_cast<uint16_t>(std::max(1, (0xFFFF - slack) / std::max<int>(r, 1)));
  uint8_t* records =
      static_cast<uint8_t*>(ENGINE_ALLOC(1, static_cast<uint16_t>(static_cast<uint32_t>(slots) * r + slack)));
  if (records == nullptr) ERROR_EXIT(4, "COMDAT : Could not allocate space for record buffer");

  const bool dry_run = sysop_options.dry_run;
  if (!dry_run && (CREATE_DATA_FILE(1, temp_name, r, old_file.header.extension_size, mode) != 0 ||
                   CLOSE_FILE(1) != 0 || OPEN_FILE(1, temp_name, mode) != 0)) {
    ENGINE_FREE(records);
    std::snprintf(message_text, sizeof message_text, "COMDAT : Could not create Temporary Data File %s", temp_name);
    ERROR_EXIT(12, message_text);
  }

  // Its records are deleted after the swap, whatever state its index is in
  // (the rebuild makes it anew). A dry run only reads the member file, so
  // that its report lists the memberships that the real run would delete.
  char member_data[config_path_size + 4];
  std::snprintf(member_data, sizeof member_data, "%s.DAT", member_path);
  const bool members_there = FILE_MISSING(member_data) == 0;
  const bool clean_up = !dry_run && members_there;
  CLEAR_MEMBER_REMOVALS();
  pack_journal = SideEffectJournal{};

  const char* const red = ansi_colour[colour_bright_red];
  const char* const white = ansi_colour[colour_bright_white];
  const platform::ConsoleColour red_line(red);
  const platform::ConsoleColour green_line(ansi_colour[colour_bright_green]);
  const platform::ConsoleColour white_line(white);
  const uint32_t run_days = static_cast<uint32_t>(DATE_TO_DAYS(run_date));
  const uint32_t cut_off = run_days - static_cast<uint32_t>(pack_options.purge_limit);
  std::memset(user_copy, 0, sizeof user_copy);

  uint32_t records_read = 0;
  uint32_t removed = 0;
  char name[display_name_size];
  // Judges the user of slot p (a damaged record is written off in place as
  // deleted): the line, the counts, the report and the memberships to go;
  // true when the user goes to the new file.
  const auto stays = [&](uint8_t* record, RecordPosition p) {
    ++records_read;
    std::memcpy(user_copy, record, copied);
    if (removal_report_open()) std::memcpy(user_bytes, record, copied);

    const char* rule = rule_deleted;
    if (record[first_end] != 0 || record[last_end] != 0) {
      rule = rule_damaged;
      user_copy[first_end] = user_copy[last_end] = 0;
      record[first_end] = record[last_end] = 0;
      record[0] = deleted_mark;
    }
    const size_t name_length = DISPLAY_NAME(name);

    // The line of a user who goes: none (a purge mark alone), the name
    // (deleted), or the name and why (locked out; a last call too long
    // ago, which the screen shows in place of the lock-out).
    enum { no_line, deleted_line, locked_out_line, last_call_line } line = no_line;
    bool goes = false;
    const char* last_call = reinterpret_cast<const char*>(user_copy + last_call_offset);
    if (record[0] == deleted_mark) {
      line = deleted_line;
      goes = true;
    } else {
      const int16_t level = static_cast<int16_t>(platform::get_le16(user_copy + level_offset));
      if (level == 0 && pack_options.keep_locked_out == 'N') {
        line = locked_out_line;
        goes = true;
        rule = rule_locked_out;
      }
      if (user_copy[purge_mark_offset] != 0 && records_read > 1 && !goes) {
        goes = true;
        rule = rule_purge_mark;
      }
      if (cut_off > static_cast<uint32_t>(DATE_TO_DAYS(last_call)) && level < pack_options.keep_level) {
        if (!goes) rule = rule_inactive;
        line = last_call_line;
        goes = true;
      }
    }

    if (goes) {
      ++removed;
      REPORT_USER(p, r, user_copy, user_bytes, rule);
      if (clean_up || (members_there && removal_report_open())) GATHER_MEMBER_REMOVAL(user_copy);
    }
    if (sysop_options.quiet) {
      // no line per user
    } else if (!goes) {
      platform::ConsoleLine().colour(white_line).text(name, name_length).plain("\n").write();
    } else if (line == deleted_line) {
      platform::ConsoleLine().colour(red_line).text(name, name_length).colour(white_line).plain("\n").write();
    } else if (line == locked_out_line) {
      platform::ConsoleLine screen_line;
      PADDED_NAME(screen_line.colour(red_line), name, name_length).plain(" ").colour(green_line).plain("- Locked Out");
      screen_line.colour(white_line).plain("\n").write();
    } else if (line == last_call_line) {
      platform::ConsoleLine screen_line;
      PADDED_NAME(screen_line.colour(red_line), name, name_length).plain(" ").colour(green_line).plain("- ").text(last_call);
      screen_line.colour(white_line).plain("\n").write();
    }
    return !goes && !dry_run;
  };
  WALK_FIXED_RECORDS("COMDAT", records, slots, r, stays);

  FileControlBlock& new_file = file_table[1];
  new_file.header.update_flag = removed != 0 ? 99 : 0;
  platform::console_printf("\n\n%s%7ld%s Records Were Removed.\n", red, static_cast<long>(removed), white);
  platform::console_printf("%s%7ld%s Total Users In File.\n", red, static_cast<long>(records_read - removed), white);
  packed_counts = {static_cast<uint32_t>(records_read), static_cast<uint32_t>(removed),
                   static_cast<uint32_t>(records_read - removed), 0};
  // The memberships that the clean-up will delete, found now, so that the
  // report (finished with the new file) lists each of them with its bytes.
  UserMap with_memberships;
  if (members_there && (clean_up || removal_report_open())) {
    const auto each = [&member_data](uint32_t position, const uint8_t* slot, uint32_t length) {
      REPORT_MEMBERSHIP(member_data, position, static_cast<uint16_t>(length), slot);
    };
    if (removal_report_open())
      with_memberships = USERS_WITH_MEMBERSHIPS(member_data, GATHERED_MEMBER_REMOVALS(), each);
    else
      with_memberships = USERS_WITH_MEMBERSHIPS(member_data, GATHERED_MEMBER_REMOVALS());
  }
  if (!dry_run) {
    if (WRITE_HEADERS(&new_file) != 0) ERROR_EXIT(15, "COMDAT : Could Not Write Header Record");
    COMMIT_TEMP_FILE(&new_file, "COMDAT");
    // The close writes what the host layer still holds of the new file.
    if (OS_CLOSE(&new_file) != 0) {
      SET_ENGINE_ERROR(err_close_failed);
      ERROR_EXIT(15, "COMDAT : Could Not Write Header Record");
    }
  }
  if (clean_up) {
    pack_journal.changed.push_back({member_data, true});
    // The numbers above the map's range, which few boards have, as entries
    // of their own.
    for (const uint32_t sequence : with_memberships.above()) pack_journal.memberships.push_back({0, sequence});
    if (!with_memberships.empty()) pack_journal.membership_maps.push_back({0, std::move(with_memberships)});
    COMMIT_PACK_JOURNAL("COMDAT");
  }
  ENGINE_FREE(records);
}
