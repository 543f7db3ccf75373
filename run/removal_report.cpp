// The report of removed records: JSON lines gathered in a buffer and written
// through the host layer's file interface.

#include "run/removal_report.h"

#include "run/report_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "run/run_options.h"
#include "run/json_text.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/stop_signals.h"

namespace {

// Writes one JSON line per removed record into a side file and puts it under its final name only
// when complete. OPEN_REMOVAL_REPORT starts the side file, the REPORT_ functions add lines through
// the shared buffer, and FINISH_REMOVAL_REPORT syncs and renames it. KEEP_REMOVAL_REPORT then
// makes the report permanent, or DROP_REMOVAL_REPORT takes it away. The state is shared, so there
// is one report at a time, and without an open one the REPORT_ functions do nothing.
// REPLACEABLE_REPORT reads a file's first line back to tell whether it may be overwritten.
constexpr uint16_t mode_write = platform::access_write_only | platform::share_deny_write;
constexpr size_t buffer_size = 1 << 16;
constexpr size_t longest_line = 1024;  // every field below but the bytes is bounded
// Base64 turns 3 bytes into 4 characters, rounded up: 65535 bytes give 21845 groups, 87380
// characters. With 4096 for the other fields that makes 91476.
constexpr size_t longest_report_line = 4 * longest_line + (65535 + 2) / 3 * 4;

platform::Handle report = -1;
// Stays set until the next OPEN_REMOVAL_REPORT, so one failed write anywhere makes
// FINISH_REMOVAL_REPORT refuse the whole report.
bool write_failed = false;
bool placed = false;  // renamed to final_name, not yet kept
char final_name[file_name_size * 4];
// The 8 extra bytes leave room for the ".part" suffix behind the longest final_name.
char part_name[file_name_size * 4 + 8];
char buffer[buffer_size];
size_t pending = 0;

void FLUSH() {
  if (pending == 0) return;
  // A short write counts as a failure too. The buffer is emptied either way, so the callers carry
  // on and the failure shows at the finish.
  if (platform::fs().write(report, buffer, static_cast<uint32_t>(pending)) != static_cast<int32_t>(pending))
    write_failed = true;
  pending = 0;
}

// Splits text that does not fit. With 65000 bytes pending, 1000 more go in as 536, a flush, then
// 464; so a line may be longer than the buffer.
void ADD(const char* text, size_t length) {
  while (length > 0) {
    if (pending == buffer_size) FLUSH();
    const size_t n = std::min(length, buffer_size - pending);
    std::memcpy(buffer + pending, text, n);
    pending += n;
    text += n;
    length -= n;
  }
}

void ADD(const std::string& text) { ADD(text.data(), text.size()); }

void ADD(const char* text) { ADD(text, std::strlen(text)); }

void ADD_TEXT(const uint8_t* bytes, size_t limit) { ADD(JSON_TEXT(bytes, limit)); }

void ADD_TEXT(const char* text) { ADD(JSON_TEXT(text)); }

// The comma comes first, so this can only follow another field; BEGIN supplies the first one.
void ADD_NUMBER(const char* key, long long value) {
  char piece[64];
  std::snprintf(piece, sizeof piece, ",\"%s\":%lld", key, value);
  ADD(piece);
}

void ADD_FIELD(const char* key, const uint8_t* bytes, size_t limit) {
  ADD(",\"");
  ADD(key);
  ADD("\":");
  ADD_TEXT(bytes, limit);
}

// The record's bytes, exactly as they stand in the old file.
void ADD_BYTES(const uint8_t* bytes, size_t length) {
  ADD(",\"bytes\":\"");
  // The base64 alphabet has no quote or backslash, so the text needs no JSON escaping.
  ADD(TO_BASE64(bytes, length));
  ADD("\"");
}

uint32_t membership_lines = 0;

// The start of a line: file, position, length and rule.
void BEGIN(RecordPosition position, uint32_t length, const char* rule, const char* file = data_name) {
  // Makes room for the bounded fields of a line in one piece; the base64 bytes may still be split
  // by ADD.
  if (pending + longest_line > buffer_size) FLUSH();
  ADD("{\"file\":");
  ADD_TEXT(platform::absolute_host_spelling(file).c_str());
  ADD_NUMBER("position", position);
  ADD_NUMBER("length", length);
  ADD(",\"rule\":");
  ADD_TEXT(rule);
}

void END() { ADD("}\n"); }

// REPORT_LINE accepts these rules and no others. A new rule must be added here too, or a report
// that starts with it will not count as replaceable.
const char* const every_rule[] = {rule_deleted,       rule_damaged,          rule_locked_out,
                                  rule_purge_mark,    rule_inactive,         rule_age,
                                  rule_private_received, rule_already_removed, rule_over_limit,
                                  rule_user_removed};

// Reads the literal at *at of line; false when it is not there.
bool TAKE(const char* line, size_t length, size_t* at, const char* literal) {
  const size_t n = std::strlen(literal);
  // The position moves only on a match, so a caller can try another literal at the same place. It
  // must not lie past length, since the subtraction is unsigned.
  if (length - *at < n || std::memcmp(line + *at, literal, n) != 0) return false;
  *at += n;
  return true;
}

// Reads a JSON string at *at (its opening quote taken already) up to its
// closing quote; the text, without escapes resolved, into text when given.
bool TAKE_STRING(const char* line, size_t length, size_t* at, std::string* text) {
  const size_t from = *at;
  while (*at < length) {
    const unsigned char c = static_cast<unsigned char>(line[*at]);
    if (c == '"') {
      if (text != nullptr) text->assign(line + from, *at - from);
      ++*at;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++*at >= length) return false;
      const char e = line[*at];
      if (e == 'u') {
        // Needs the u and four hex digits: with the u at offset 10, length must be at least 15.
        // The position then stops on the last digit, and the common step below moves past it.
        if (length - *at < 5) return false;
        for (int i = 1; i <= 4; ++i)
          if (!std::isxdigit(static_cast<unsigned char>(line[*at + i]))) return false;
        *at += 4;
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        // strchr also finds the zero that ends its list, hence the separate test that refuses a
        // zero byte after a backslash.
        return false;
      }
    }
    ++*at;
  }
  return false;
}

bool TAKE_DIGITS(const char* line, size_t length, size_t* at) {
  const size_t from = *at;
  while (*at < length && line[*at] >= '0' && line[*at] <= '9') ++*at;
  // At least one digit is required. The value is not converted, so a long number cannot overflow.
  return *at > from;
}

}  // namespace

// Checks the fields in the exact order in which BEGIN writes them, then skips the rest up to the
// closing brace. The line comes without its newline. A change to BEGIN must be matched here.
bool REPORT_LINE(const char* line, size_t length) {
  size_t at = 0;
  std::string rule;
  // A report without a removed record holds its summary alone.
  if (TAKE(line, length, &at, "{\"summary\":\"")) return TAKE_STRING(line, length, &at, nullptr) && line[length - 1] == '}';
  if (!TAKE(line, length, &at, "{\"file\":\"") || !TAKE_STRING(line, length, &at, nullptr) ||
      !TAKE(line, length, &at, ",\"position\":") || !TAKE_DIGITS(line, length, &at) ||
      !TAKE(line, length, &at, ",\"length\":") || !TAKE_DIGITS(line, length, &at) ||
      !TAKE(line, length, &at, ",\"rule\":\"") || !TAKE_STRING(line, length, &at, &rule))
    return false;
  bool known = false;
  for (const char* r : every_rule) known = known || rule == r;
  return known && line[length - 1] == '}';
}

bool REPLACEABLE_REPORT(const char* path) {
  const platform::EntryKind kind = platform::entry_kind(path);
  if (kind == platform::EntryKind::missing) return true;
  if (kind != platform::EntryKind::regular) return false;
  platform::FileSystem& fs = platform::fs();
  const platform::Handle in = fs.open(path, platform::access_read_only | platform::share_deny_none);
  if (in < 0) return false;
  // The first line lies within the first longest_report_line bytes: the
  // bounded fields and the base64 of a record of at most 65535 bytes.
  static char head[longest_report_line];
  size_t got = 0;
  // A read may return less than asked for, so this goes on until a newline turns up, the buffer is
  // full or nothing more comes.
  for (;;) {
    const int32_t n = fs.read(in, head + got, static_cast<uint32_t>(sizeof head - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof head || std::memchr(head, '\n', got) != nullptr) break;
  }
  fs.close(in);
  if (got == 0) return true;  // empty
  const char* end = static_cast<const char*>(std::memchr(head, '\n', got));
  // A first line without its newline is refused, since it may be cut off or belong to some other
  // kind of file.
  return end != nullptr && REPORT_LINE(head, static_cast<size_t>(end - head));
}

bool OPEN_REMOVAL_REPORT(const char* path) {
  write_failed = false;
  placed = false;
  pending = 0;
  membership_lines = 0;
  std::snprintf(final_name, sizeof final_name, "%s", path);
  std::snprintf(part_name, sizeof part_name, "%s.part", path);
  report = platform::fs().extended_open(part_name, mode_write, 0,
                                        platform::action_replace_if_exists | platform::action_create_if_absent);
  // Armed only once the side file is open; from here a stop removes the unfinished file. A report
  // already under the final name is untouched until the finish.
  if (report >= 0) platform::arm_stop_removal(part_name, platform::StopRemoval::report);
  return report >= 0;
}

bool removal_report_open() { return report >= 0; }

// The named fields are read from user, while the base64 comes from bytes, the record as the file
// holds it. The last_call text may be read up to byte 414 of user.
void REPORT_USER(RecordPosition position, uint16_t length, const uint8_t* user, const uint8_t* bytes,
                 const char* rule) {
  if (report < 0) return;
  BEGIN(position, length, rule);
  ADD_NUMBER("sequence", static_cast<int32_t>(platform::get_le32(user + 104)));
  ADD_FIELD("first", user, 16);
  ADD_FIELD("last", user + 16, 16);
  ADD_FIELD("handle", user + 32, 15);
  // Read as signed: the stored value 65535 is reported as -1.
  ADD_NUMBER("level", static_cast<int16_t>(platform::get_le16(user + 102)));
  ADD_FIELD("last_call", user + 112, 414 - 112);
  ADD_BYTES(bytes, length);
  END();
}

void REPORT_MEMBER(RecordPosition position, uint16_t length, const uint8_t* member, const char* rule) {
  if (report < 0) return;
  BEGIN(position, length, rule);
  ADD_NUMBER("usernum", static_cast<int32_t>(platform::get_le32(member + 1)));
  ADD_NUMBER("forum", platform::get_le16(member + 5));
  ADD_BYTES(member, length);
  END();
}

void REPORT_MEMBERSHIP(const char* member_file, RecordPosition position, uint16_t length, const uint8_t* member) {
  if (report < 0) return;
  // Counted only while a report is open, so reported_memberships gives the lines handed to the
  // report, not the memberships found.
  ++membership_lines;
  BEGIN(position, length, rule_user_removed, member_file);
  ADD_NUMBER("usernum", static_cast<int32_t>(platform::get_le32(member + 1)));
  ADD_NUMBER("forum", platform::get_le16(member + 5));
  ADD_BYTES(member, length);
  END();
}

uint32_t reported_memberships() { return membership_lines; }

void REPORT_LINE_AS_IS(const std::string& line) { REPORT_SUMMARY(line); }

// The line goes in unescaped, so it must be finished JSON without a newline of its own.
void REPORT_SUMMARY(const std::string& line) {
  if (report < 0) return;
  ADD(line);
  ADD("\n");
}

void REPORT_MESSAGE(RecordPosition position, uint16_t length, const uint8_t* header, const uint8_t* record,
                    const char* attachment, const char* rule) {
  if (report < 0) return;
  BEGIN(position, length, rule);
  ADD_NUMBER("number", static_cast<int32_t>(platform::get_le32(header + 91)));
  ADD_FIELD("author", header + 1, 31);
  ADD_NUMBER("posted_time", platform::get_le32(header + 95));
  ADD(",\"attachment\":");
  ADD_TEXT(attachment);
  ADD_BYTES(record, length);
  END();
}

// The length has 32 bits here, unlike the 16 of a record, and no bytes are written, so the line
// tells only where the span lay.
void REPORT_SPAN(RecordPosition position, uint32_t length, const char* rule) {
  if (report < 0) return;
  BEGIN(position, length, rule);
  END();
}

void REPORT_FILE_AREA(RecordPosition position, uint16_t length, const uint8_t* record, bool filekey,
                      const char* area, const char* rule) {
  if (report < 0) return;
  BEGIN(position, length, rule);
  ADD(",\"area\":");
  ADD_TEXT(area);
  if (record != nullptr) {
    // The zeroed copy guards against a record shorter than 12 bytes: one of 5 leaves 7 zeros, and
    // the name ends at the first of them.
    uint8_t head[12] = {};
    std::memcpy(head, record, length < sizeof head ? length : sizeof head);
    if (filekey)
      ADD_NUMBER("key", static_cast<int32_t>(platform::get_le32(head)));
    else
      ADD_FIELD("name", head, sizeof head);
  }
  END();
}

bool FINISH_REMOVAL_REPORT() {
  if (report < 0) return true;
  platform::FileSystem& fs = platform::fs();
  FLUSH();
  // The sync comes before the rename, so the final name does not appear on contents that never
  // reached the disk.
  bool sound = !write_failed && fs.sync(report) == 0;
  fs.close(report);
  report = -1;
  if (sound) {
    fs.remove(final_name);
    sound = fs.rename(part_name, final_name) == 0;
    if (sound && fs.sync_directory(final_name) != 0) {
      // A rename that may not survive a power cut counts as a failure, so the report is taken away
      // again.
      fs.remove(final_name);
      sound = false;
    }
  }
  if (!sound) {
    fs.remove(part_name);
    platform::arm_stop_removal(nullptr, platform::StopRemoval::report);
    return false;
  }
  // Until the pack is done, a stop removes the report in place.
  placed = true;
  platform::arm_stop_removal(final_name, platform::StopRemoval::report);
  return true;
}

// Call once the pack is done. Afterwards a stop no longer removes the report, and
// DROP_REMOVAL_REPORT leaves it alone.
void KEEP_REMOVAL_REPORT() {
  if (!placed) return;
  placed = false;
  platform::arm_stop_removal(nullptr, platform::StopRemoval::report);
}

void DROP_REMOVAL_REPORT() {
  // An open report exists only under the side name, a placed one only under the final name, so
  // each branch removes its own file. With neither, nothing happens, and a second call is
  // harmless.
  if (report >= 0) {
    platform::fs().close(report);
    report = -1;
    platform::arm_stop_removal(nullptr, platform::StopRemoval::report);
    platform::fs().remove(part_name);
  } else if (placed) {
    placed = false;
    platform::arm_stop_removal(nullptr, platform::StopRemoval::report);
    platform::fs().remove(final_name);
  }
}
