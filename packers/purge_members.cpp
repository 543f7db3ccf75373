// PURGEMEM: the pack of the forum member file.
//
// MemberRecord, 26 bytes in a fixed-length data file, little-endian; bytes
// not listed are copied unchanged:
//
//   off size field           meaning
//    0   1   seq             0xFF marks a deleted record
//    1   4   usernum         the member's user (sequence of the user
//                            record); signed in the range test
//    5   2   forum           unsigned, 1..forum_count
//    8   2   forum_messages  the member's messages in that forum
//
// A record stays when it is not deleted, its forum is at most forum_count
// (forum 0 passes) and its usernum lies in 0..1000000. The pack does not
// look at the user file. COMPACT hands over only a file of 26-byte records
// (any other is the wrong file for the mode).
//
// The walk ends when the position passes the file's end (code 30). Any
// other failure to read the old file ends the run with exit code 12 before
// any swap: a shorter new file must never replace the old one.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "run/configuration.h"
#include "run/error_exit.h"
#include "run/file_swap.h"
#include "run/run_options.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "packers/fixed_walk.h"
#include "packers/packers.h"
#include "run/removal_report.h"
#include "platform/byte_order.h"
#include "platform/console.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"

namespace {

constexpr int member_usernum_offset = 1;
constexpr int member_forum_offset = 5;
constexpr uint16_t member_fields_end = 7;
constexpr int32_t member_usernum_limit = 1000000;
constexpr uint16_t cached_forums = 1024;

// A number right-aligned in 5 places, as "%5ld" prints it (longer when it
// needs more); the array's size is copied whole into a line.
struct ScreenNumber {
  char text[16];
  size_t length;
};

void FORMAT_NUMBER(long value, ScreenNumber* number) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const size_t length = static_cast<size_t>(result.ptr - digits);
  const size_t pad = length < 5 ? 5 - length : 0;
  std::memset(number->text, ' ', sizeof number->text);
  std::memcpy(number->text + pad, digits, length);
  number->length = pad + length;
}

// The number FORMAT_NUMBER gave, one higher, changed in place: the digits
// from the last on, carrying into a padding blank. False when it would
// grow past its places (FORMAT_NUMBER then makes it again).
bool STEP_NUMBER(ScreenNumber* number) {
  for (size_t i = number->length; i-- > 0;) {
    char& digit = number->text[i];
    if (digit == ' ') {
      digit = '1';
      return true;
    }
    if (digit < '0' || digit > '9') return false;
    if (digit != '9') {
      ++digit;
      return true;
    }
    digit = '0';
  }
  // All nines without a blank before them: made again, longer.
  return false;
}

// The end of a member's line from its forum on: " - ", the forum as
// FORMAT_NUMBER gives it, the line's end.
struct ForumTail {
  char text[16];
  size_t length;
};

void MAKE_FORUM_TAIL(uint16_t forum, ForumTail* tail) {
  ScreenNumber number;
  FORMAT_NUMBER(forum, &number);
  std::memset(tail->text, ' ', sizeof tail->text);
  std::memcpy(tail->text, " - ", 3);
  std::memcpy(tail->text + 3, number.text, number.length);
  tail->text[3 + number.length] = '\n';
  tail->length = 3 + number.length + 1;
}

}  // namespace

void PURGEMEM() {
  FileControlBlock& old_file = file_table[0];
  const uint16_t r = old_file.header.record_length;
  const uint16_t mode = static_cast<uint16_t>(old_file.header.open_mode & ~mode_variable);

  // The old file is read a block of slots at a time; the records that stay
  // move to the front of the block and go to the new file together. The
  // last slot of a block has its fields within the buffer as well.
  const uint16_t slack = static_cast<uint16_t>(std::max(r, member_fields_end) - r);
  const uint16_t slots = static_cast<uint16_t>(std::max(1, (0xFFFF - slack) / std::max<int>(r, 1)));
  uint8_t* records =
      static_cast<uint8_t*>(ENGINE_ALLOC(1, static_cast<uint16_t>(static_cast<uint32_t>(slots) * r + slack)));
  if (records == nullptr) ERROR_EXIT(4, "PURGEMEM : Not enough memory Record Buffers");

  const bool dry_run = sysop_options.dry_run;
  if (!dry_run && (CREATE_DATA_FILE(1, temp_name, r, old_file.header.extension_size, mode) != 0 ||
                   CLOSE_FILE(1) != 0 || OPEN_FILE(1, temp_name, mode) != 0)) {
    ENGINE_FREE(records);
    std::snprintf(message_text, sizeof message_text, "PURGEMEM : Could not create Temporary Data File %s",
                  temp_name);
    ERROR_EXIT(12, message_text);
  }

  const uint16_t forum_count = bbs_config.forum_count();
  const bool quiet = sysop_options.quiet;
  const platform::ConsoleColour red(ansi_colour[colour_bright_red]);
  const platform::ConsoleColour white(ansi_colour[colour_bright_white]);
  uint32_t records_read = 0;
  uint32_t removed = 0;
  // The line's two numbers as "%5ld" gives them, each made once: the
  // usernum when it differs from the record before (a user's memberships
  // lie together), the text from " - " on for each forum up to
  // cached_forums when first seen.
  ScreenNumber user_text;
  int32_t user_text_of = 0;
  FORMAT_NUMBER(0, &user_text);
  static ForumTail forum_tails[cached_forums];
  static bool forum_made[cached_forums];
  std::fill(std::begin(forum_made), std::end(forum_made), false);
  // Judges the record of slot p: its line, the counts, the report; true
  // when it goes to the new file.
  const auto stays = [&](const uint8_t* record, RecordPosition p) {
    ++records_read;
    if (record[0] == 0xFF) {
      ++removed;
      REPORT_MEMBER(p, r, record, rule_deleted);
      return false;
    }
    int32_t usernum = static_cast<int32_t>(platform::get_le32(record + member_usernum_offset));
    uint16_t forum = platform::get_le16(record + member_forum_offset);
    bool dropped = forum > forum_count || usernum < 0 || usernum > member_usernum_limit;
    if (!quiet) {
      if (usernum != user_text_of) {
        // Memberships mostly come user after user: the next number is the
        // one before, stepped.
        if (usernum != int64_t{user_text_of} + 1 || user_text_of < 0 || !STEP_NUMBER(&user_text))
          FORMAT_NUMBER(usernum, &user_text);
        user_text_of = usernum;
      }
      ForumTail* tail = nullptr;
      if (forum < cached_forums) {
        tail = &forum_tails[forum];
        if (!forum_made[forum]) {
          MAKE_FORUM_TAIL(forum, tail);
          forum_made[forum] = true;
        }
      }
      // Where the console leaves the colours out, the line's two pieces go
      // straight into its buffer, each as a copy of its array's fixed size.
      static_assert(sizeof user_text.text + sizeof tail->text == 32, "the room holds both arrays whole");
      char* room = tail != nullptr ? platform::console_line_room(32) : nullptr;
      if (room != nullptr) {
        std::memcpy(room, user_text.text, sizeof user_text.text);
        std::memcpy(room + user_text.length, tail->text, sizeof tail->text);
        platform::console_line_made(user_text.length + tail->length);
      } else {
        platform::ConsoleLine line;
        line.colour(dropped ? red : white).made(user_text.text, user_text.length);
        if (tail != nullptr)
          line.made(tail->text, tail->length);
        else
          line.plain(" - ").number(forum, 5).plain("\n");
        line.write();
      }
    }
    if (dropped) {
      ++removed;
      REPORT_MEMBER(p, r, record, rule_damaged);
      return false;
    }
    return !dry_run;
  };
  WALK_FIXED_RECORDS("PURGEMEM", records, slots, r, stays);

  FileControlBlock& new_file = file_table[1];
  new_file.header.update_flag = removed != 0 ? 99 : 0;
  platform::console_printf("\n\n%s%7ld%s Records Were Removed.\n", ansi_colour[colour_bright_red],
                           static_cast<long>(removed), ansi_colour[colour_bright_white]);
  platform::console_printf("%s%7ld%s Total Records In File.\n", ansi_colour[colour_bright_red],
                           static_cast<long>(records_read - removed), ansi_colour[colour_bright_white]);
  packed_counts = {static_cast<uint32_t>(records_read), static_cast<uint32_t>(removed),
                   static_cast<uint32_t>(records_read - removed), 0};
  if (!dry_run) {
    if (WRITE_HEADERS(&new_file) != 0) ERROR_EXIT(15, "PURGEMEM : Could Not Write Header Record");
    COMMIT_TEMP_FILE(&new_file, "PURGEMEM");
    // The close writes what the host layer still holds of the new file.
    if (OS_CLOSE(&new_file) != 0) {
      SET_ENGINE_ERROR(err_close_failed);
      ERROR_EXIT(15, "PURGEMEM : Could Not Write Header Record");
    }
  }
  ENGINE_FREE(records);
}
