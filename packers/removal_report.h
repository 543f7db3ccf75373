// The report of removed records (--report FILE): one JSON object a line for
// every record that a pack removes (or, in a dry run, would remove), with
// what a restore from the backup needs: the data file, the record's
// position in the old file (the backup) and its length, its identity and
// the rule that removed it.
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
// their zero, each byte above 0x7E or below 0x20 written as \u00XX.
//
// The lines go to FILE with ".part" appended while the run lasts; when the
// run ends (FINISH_REMOVAL_REPORT) that file is synced and renamed to FILE.
// A run that fails before its swap deletes it: the report would list
// records of a pack that did not happen.
#pragma once

#include <cstdint>

#include "records/file_control_block.h"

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

// Creates the report's temporary file (path with ".part" appended, emptied
// when present). Returns false when it cannot be created.
bool OPEN_REMOVAL_REPORT(const char* path);
// True while a report is open.
bool removal_report_open();

// The lines of the packers, each naming data_name as the file.
void REPORT_USER(RecordPosition position, uint16_t length, const uint8_t* user, const char* rule);
void REPORT_MEMBER(RecordPosition position, uint16_t length, const uint8_t* member, const char* rule);
void REPORT_MESSAGE(RecordPosition position, uint16_t length, const uint8_t* header, const char* attachment,
                    const char* rule);
void REPORT_FILE_AREA(RecordPosition position, uint16_t length, const uint8_t* record, bool filekey,
                      const char* area, const char* rule);

// Writes what is pending, syncs and puts the report in place (renamed to
// its name). Returns false when a write, the
// sync or the rename failed.
bool FINISH_REMOVAL_REPORT();
// Deletes an unfinished report (the run failed); does nothing when none is
// open.
void DROP_REMOVAL_REPORT();
