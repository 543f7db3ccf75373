// The walk of the variable-length packs: the record buffer, the damaged
// areas and the kept records on their way to the new file.

#include "packers/variable_walk.h"

#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/file_system.h"
#include "run/error_exit.h"
#include "run/removal_report.h"
#include "run/run_options.h"
#include "run/screen.h"
#include "engine/engine.h"

namespace {

// Builds the text in the shared message_text, replacing whatever stood there, and never comes
// back, so callers need no path after it.
[[noreturn]] void FAILED(const char* routine, int code, const char* what) {
  std::snprintf(message_text, sizeof message_text, "%s : %s", routine, what);
  ERROR_EXIT(code, message_text);
}

}  // namespace

// A record_length of 0 still asks for one byte, so a null result can be taken as a failed
// allocation.
VariableWalk::VariableWalk(const char* routine_name)
    : routine(routine_name), buffer_size(std::max<uint16_t>(file_table[0].header.record_length, 1)) {
  record = static_cast<uint8_t*>(ENGINE_ALLOC(1, buffer_size));
  if (record == nullptr) FAILED(routine, 4, "Could not allocate space for record buffer");
}

VariableWalk::~VariableWalk() { ENGINE_FREE(record); }

void VARIABLE_READ_FAILED(const VariableWalk& walk) { FAILED(walk.routine, 12, "Could not Read Existing Record"); }

// The old buffer is freed first and its bytes are not carried over: the caller reads the whole
// record afterwards. A pointer taken from walk.record before the call is stale.
void GROW_WALK_BUFFER(VariableWalk& walk, uint16_t n) {
  ENGINE_FREE(walk.record);
  walk.record = static_cast<uint8_t*>(ENGINE_ALLOC(1, n));
  if (walk.record == nullptr) FAILED(walk.routine, 4, "Could not allocate space for record buffer");
  walk.buffer_size = n;
}

bool SOUND_FREE_AREA(FileControlBlock* block, RecordPosition p, const AreaHeader& area) {
  // logical_end is the offset of the last byte, and goes through uint32_t so that a value with the
  // top bit set is not sign-extended.
  const uint64_t end = static_cast<uint64_t>(static_cast<uint32_t>(block->header.logical_end));
  // The data position of the area after this one, in 64 bits so that a wild capacity cannot wrap
  // round to a plausible position.
  const uint64_t following = static_cast<uint64_t>(p) + area.capacity + area_header_size;
  // With logical_end 999, p 906 and capacity 94, following is 1006, which equals 999 + 1 + 6: the
  // area fills the file to its last byte.
  if (following == end + 1 + area_header_size) return true;  // the area ends the file
  if (following > end + 1 || following > 0xFFFFFFFFu) return false;
  AreaHeader next{};
  return READ_AREA_HEADER(block, static_cast<RecordPosition>(following), &next) == 0 && KNOWN_AREA_MARK(next.mark);
}

// Tries every byte offset, since a damaged header's capacity cannot be relied on to find the next
// one. Starting one past damaged means the walk always moves forward.
RecordPosition FIND_NEXT_AREA(FileControlBlock* block, RecordPosition damaged) {
  RecordPosition p = damaged;
  const uint32_t end = static_cast<uint32_t>(block->header.logical_end);
  for (;;) {
    ++p;
    // The walk's loop makes the same check on the returned position and ends there.
    if (CHECK_POSITION(block, p) != 0) return p;
    AreaHeader area{};
    if (READ_AREA_HEADER(block, p, &area) != 0) return p;
    // Spare areas are not stopped at, so those lying before the next record become part of the
    // damaged span.
    if (area.mark != mark_active) continue;
    const uint64_t following = static_cast<uint64_t>(p) + area.capacity + area_header_size;
    // A record that ends exactly at the file's end has no area after it.
    if (following == static_cast<uint64_t>(end) + 1 + area_header_size) return p;
    if (following > 0xFFFFFFFFu) continue;
    AreaHeader next{};
    // Two mark bytes may occur by chance inside a record's data; the known mark required where the
    // capacity leads makes a false match unlikely.
    if (READ_AREA_HEADER(block, static_cast<RecordPosition>(following), &next) == 0 && KNOWN_AREA_MARK(next.mark))
      return p;
  }
}

RecordPosition PASS_OVER_DAMAGED(VariableWalk& walk, RecordPosition damaged) {
  FileControlBlock* const block = &file_table[0];
  const RecordPosition next = FIND_NEXT_AREA(block, damaged);
  // The span: from the damaged area's header to the next area's header, or
  // to the file's end.
  const uint64_t file_end = static_cast<uint64_t>(static_cast<uint32_t>(block->header.logical_end)) + 1;
  // Both ends are header offsets: damaged at 506 and next at 806 give a span from 500 to 800, 300
  // bytes.
  const uint64_t from = damaged - area_header_size;
  const uint64_t to = std::min<uint64_t>(static_cast<uint64_t>(next) - area_header_size, file_end);
  const uint32_t length = static_cast<uint32_t>(to > from ? to - from : 0);
  ++walk.damaged;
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

constexpr int64_t writeback_step = 1 << 20;

void START_NEW_FILE_WRITEBACK(VariableWalk& walk) {
  const FileControlBlock& new_file = file_table[1];
  const int64_t end = new_file.header.logical_end;
  // Growth is measured from the last request: with written_out at 3000000, an end of 4000000 is
  // too little, 4100000 starts the writing.
  if (end - walk.written_out < writeback_step) return;
  platform::fs().start_writeback(static_cast<platform::Handle>(new_file.os_handle));
  walk.written_out = end;
}

[[noreturn]] void ADD_FAILED(const char* routine, bool write_failed) {
  FAILED(routine, 12, write_failed ? "Could not Write New Record" : "Could not Obtain New Record");
}

}  // namespace

void ADD_KEPT_RECORDS(VariableWalk& walk) {
  uint16_t added = 0;
  bool write_failed = false;
  if (ADD_VARIABLE_RECORDS(1, &walk.kept, &added, &write_failed) != 0) ADD_FAILED(walk.routine, write_failed);
  START_NEW_FILE_WRITEBACK(walk);
}

// A refused record is tried again once the gathered run has been added. That flush also comes
// before the single add below, so records reach the new file in the order they were kept.
void KEEP_VARIABLE_RECORD(VariableWalk& walk, const void* record, uint16_t length) {
  if (GATHER_RECORD(&walk.kept, record, length)) return;
  ADD_KEPT_RECORDS(walk);
  if (GATHER_RECORD(&walk.kept, record, length)) return;
  // Longer than any run: alone, as the record manager takes it.
  bool write_failed = false;
  // Here 0 means failure, whereas ADD_VARIABLE_RECORDS returns 0 for success.
  if (ADD_VARIABLE_RECORD(1, record, length, &write_failed) == 0) ADD_FAILED(walk.routine, write_failed);
}
