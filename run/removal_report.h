// The report of removed records (--report FILE): one JSON object a line for
// every record that a pack removes (or, in a dry run, would remove), with
// what a restore needs: the data file, the record's position in the old
// file (the backup) and its length, its identity, the rule that removed it
// and, for users, members and messages, "bytes": the base64 of exactly the
// record's bytes in the old file, so that the report alone is enough to put
// the record back (zuvedez --restore). The user pack adds a line for every
// membership that its clean-up deletes (rule "user removed", the member
// file as file, usernum, forum, bytes). The last line is the run's summary
// (REPORT_SUMMARY), which tells a whole report from a cut one:
//
//   {"summary":"pack","file":"...","mode":"U N 365 90","options":"...",
//    "read":N,"removed":N,"kept":N,"memberships":N,"backup":"..."}
//
//   {"file":"C:\\KIV\\MAIN\\USERS.DAT","position":828,"length":414,
//    "rule":"inactive","sequence":7,"first":"JOHN","last":"SMITH",
//    "handle":"JS","level":10,"last_call":"01/02/20"}
//
// Positions are those of the record manager: the slot of a fixed-length
// record, the data (6 bytes after its area header) of a variable-length one.
// Identities: user: sequence, first, last, handle, level, last_call;
// member: usernum, forum; message: number, author, posted_time (seconds
// since 1970, as judged), attachment (its stored name, or ""); file base:
// name (the entry name) or key (FILEKEY.DAT), and the area ("record",
// "free", "index node", "never written"). Texts are the record's bytes up to
// their zero, decoded from code page 437 to UTF-8 (a byte below 0x20, and
// 0x7F, as \u00XX); the bytes field keeps the exact original.
//
// A span that a variable-length walk passes over because its mark is
// damaged has a line of its own (REPORT_SPAN): its position is the span's
// first byte (the damaged area header), its length the bytes up to the next
// area's header or the file's end, so that the backup's bytes from position
// on for length are exactly what was passed over; rule "damaged".
//
// The lines go to FILE with ".part" appended while the pack lasts; once the
// new file is whole and synced, and before anything outside it changes or
// is swapped (FINISH_REMOVAL_REPORT), that file is synced and renamed to
// FILE. A run that fails before its swap is done deletes it, part-written
// or in place: the report would list records of a pack that did not happen.
//
// An existing FILE (or FILE.part) is replaced only when it is an earlier
// report or empty (REPLACEABLE_REPORT): its first line, whole, is a line of
// this form, beginning {"file":"<text>","position":<digits>,"length":
// <digits>,"rule":"<one of the rules below>" and ending with }.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/file_control_block.h"

// The rules that remove a record.
inline constexpr const char* rule_deleted = "deleted";
inline constexpr const char* rule_damaged = "damaged";
inline constexpr const char* rule_locked_out = "locked out";
inline constexpr const char* rule_purge_mark = "purge mark";
inline constexpr const char* rule_inactive = "inactive";
inline constexpr const char* rule_age = "age";
inline constexpr const char* rule_private_received = "private received";
inline constexpr const char* rule_already_removed = "already removed";
inline constexpr const char* rule_over_limit = "over the limit";
// A membership of a user that the user pack removed.
inline constexpr const char* rule_user_removed = "user removed";

// Whether the file at path may be replaced by a report: missing, empty, or
// a regular file whose first line is a report line (see above).
bool REPLACEABLE_REPORT(const char* path);
// Whether the line (length bytes, without its line end) is a report line
// (or a summary line, which begins {"summary":"<text>").
bool REPORT_LINE(const char* line, size_t length);

// Creates the report's temporary file (path with ".part" appended, emptied
// when present). Returns false when it cannot be created.
bool OPEN_REMOVAL_REPORT(const char* path);
// True while a report is open.
bool removal_report_open();

// The lines of the packers, each naming data_name as the file.
// user: the fields as judged; bytes: the record as it stands in the old
// file (length bytes). record: the message's length bytes as read.
void REPORT_USER(RecordPosition position, uint16_t length, const uint8_t* user, const uint8_t* bytes,
                 const char* rule);
void REPORT_MEMBER(RecordPosition position, uint16_t length, const uint8_t* member, const char* rule);
void REPORT_MESSAGE(RecordPosition position, uint16_t length, const uint8_t* header, const uint8_t* record,
                    const char* attachment, const char* rule);
// A membership that the user pack's clean-up deletes from member_file.
void REPORT_MEMBERSHIP(const char* member_file, RecordPosition position, uint16_t length, const uint8_t* member);
// The memberships reported since the report was opened.
uint32_t reported_memberships();
// The summary, written as given (one JSON object, no line end) as the
// report's last line, just before FINISH_REMOVAL_REPORT.
void REPORT_SUMMARY(const std::string& line);
// A line written as given (one JSON object, no line end): the lines of a
// restore's report.
void REPORT_LINE_AS_IS(const std::string& line);
// A span passed over in a variable-length walk (see above).
void REPORT_SPAN(RecordPosition position, uint32_t length, const char* rule);
void REPORT_FILE_AREA(RecordPosition position, uint16_t length, const uint8_t* record, bool filekey,
                      const char* area, const char* rule);

// Writes what is pending, syncs and puts the report in place (renamed to
// its name, the directory synced). Returns false when a write, the sync or
// the rename failed (the part-written file is deleted). Until
// KEEP_REMOVAL_REPORT a stop deletes the report in place.
bool FINISH_REMOVAL_REPORT();
// The pack the report lists is done (the swap, or the end of a dry run):
// from now on nothing deletes the report.
void KEEP_REMOVAL_REPORT();
// At the end of a run that failed: deletes the report, part-written or in
// place but not yet kept; does nothing otherwise.
void DROP_REMOVAL_REPORT();
