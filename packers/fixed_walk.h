// The walk of the fixed-length packs (users and members) over the old file,
// file 0, into the new one, file 1.
//
// The old file is read a block of slots at a time; the records that stay
// move to the front of the block and go to the new file together. A block
// the host does not give whole is read again one slot at a time up to the
// slot that fails, each judged and kept as a walk slot by slot judges it;
// the run then ends with that failure (or with the block's, should every
// slot come this time): exit 12 and "<routine> : Could not Read Existing
// Record".
#pragma once

#include <cstdint>
#include <cstring>

#include "run/error_exit.h"
#include "platform/progress.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "records/fixed_records.h"

// Appends count records, one after another in records (r bytes each), to
// the new file; ends with exit 12 and "<routine> : Could not Obtain New
// Record" or "... Write New Record" when the record manager fails.
void APPEND_FIXED_RECORDS(const char* routine, const uint8_t* records, uint16_t count, uint16_t r);

// Ends the run after the failed block read at position p: see above.
[[noreturn]] void FIXED_BLOCK_READ_FAILED(const char* routine, int16_t failure, RecordPosition p, uint8_t* records,
                                          uint16_t slots, uint16_t r, bool (*stays)(const void*, uint8_t*, RecordPosition),
                                          const void* judge);

// Walks every slot of the old file with records (room for slots records of
// r bytes) as the block; stays(record, position) judges a record and says
// whether it goes to the new file.
template <typename Stays>
void WALK_FIXED_RECORDS(const char* routine, uint8_t* records, uint16_t slots, uint16_t r, const Stays& stays) {
  for (RecordPosition p = FIRST_SLOT(r);;) {
    uint16_t got = 0;
    const int16_t code = READ_FIXED_RECORDS(0, p, records, slots, &got);
    if (code == err_past_end) return;
    if (code != 0)
      FIXED_BLOCK_READ_FAILED(
          routine, code, p, records, slots, r,
          [](const void* judge, uint8_t* record, RecordPosition at) {
            return (*static_cast<const Stays*>(judge))(record, at);
          },
          &stays);
    platform::progress_tick(p, got);
    // The records that stay move forward a run at a time: slots from..i-1
    // all stay and go to slot kept together when a record that goes ends
    // the run (the slots after i are not judged yet and stay where they are).
    uint16_t kept = 0;
    uint16_t from = 0;
    const auto move_run = [&](uint16_t to) {
      if (kept != from) std::memmove(records + static_cast<size_t>(kept) * r, records + static_cast<size_t>(from) * r,
                                     static_cast<size_t>(to - from) * r);
      kept = static_cast<uint16_t>(kept + (to - from));
    };
    for (uint16_t i = 0; i < got; ++i, p += r) {
      if (stays(records + static_cast<size_t>(i) * r, p)) continue;
      move_run(i);
      from = static_cast<uint16_t>(i + 1);
    }
    move_run(got);
    if (kept != 0) APPEND_FIXED_RECORDS(routine, records, kept, r);
  }
}
