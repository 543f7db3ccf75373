// The walk of the fixed-length packs: appending kept records and the end of
// a walk whose block read failed.

#include "packers/fixed_walk.h"

#include <cstdio>

#include "platform/file_system.h"
#include "run/run_options.h"

namespace {

// Each time the new file has grown by writeback_step since, the host is
// asked to begin writing it to the disk: the sync before the swap then
// waits for little more than the file's last stretch.
constexpr int64_t writeback_step = 1 << 20;
int64_t written_out = 0;  // the new file's end at the last such start

void START_NEW_FILE_WRITEBACK() {
  const FileControlBlock& new_file = file_table[1];
  const int64_t end = new_file.header.logical_end;
  if (end < written_out) written_out = 0;  // another run's new file
  if (end - written_out < writeback_step) return;
  platform::fs().start_writeback(static_cast<platform::Handle>(new_file.os_handle));
  written_out = end;
}

[[noreturn]] void FAILED(const char* routine, const char* what) {
  std::snprintf(message_text, sizeof message_text, "%s : %s", routine, what);
  ERROR_EXIT(12, message_text);
}

}  // namespace

void APPEND_FIXED_RECORDS(const char* routine, const uint8_t* records, uint16_t count, uint16_t r) {
  (void)r;
  uint16_t added = 0;
  bool write_failed = false;
  if (ADD_FIXED_RECORDS(1, records, count, &added, &write_failed) != 0)
    FAILED(routine, write_failed ? "Could not Write New Record" : "Could not Obtain New Record");
  START_NEW_FILE_WRITEBACK();
}

// The template's judge arrives as a plain function and an untyped pointer, so this body need not
// be a template.
void FIXED_BLOCK_READ_FAILED(const char* routine, int16_t failure, RecordPosition p, uint8_t* records, uint16_t slots,
                             uint16_t r, bool (*stays)(const void*, uint8_t*, RecordPosition), const void* judge) {
  const uint32_t end = static_cast<uint32_t>(file_table[0].header.logical_end);
  int16_t code = 0;
  for (uint16_t i = 0; i < slots && p <= end; ++i, p += r) {
    code = READ_FIXED_RECORD(0, p, records);
    if (code != 0) break;
    // Each slot is read into the same first r bytes, so a kept record must be appended before the
    // next read overwrites it.
    if (stays(judge, records, p)) APPEND_FIXED_RECORDS(routine, records, 1, r);
  }
  if (code == 0) SET_ENGINE_ERROR(failure);
  FAILED(routine, "Could not Read Existing Record");
}
