// The mark of a file that a pack changes in place (the member file in the
// user pack's clean-up, the user or member file in the message pack's
// counter changes): its update_flag 99, written and synced before the first
// change, cleared (written and synced) only once every change of the data
// file and its index file is synced. A run cut off in between leaves the
// mark; the board's programs and a second pack then refuse the file until
// the rebuild tool has rebuilt its index and recounted its chain of deleted
// records and active_count.
#pragma once

#include <cstdint>

#include "isam/isam_open.h"

// Marks the data file of def, open through the ISAM layer. Returns 0, or
// the record manager's code of the header write, or err_write_failed when
// the sync failed; the caller then changes nothing (the close writes the
// flag back to 0, which is right for a file left as it was).
int16_t MARK_IN_PLACE(IsamFileDef* def);
// Syncs the data file and the index file of def, then clears the mark and
// syncs again. Returns 0, or the code of the step that failed; when a sync
// of the changes fails the mark stays on disk (the close leaves it).
int16_t CLEAR_IN_PLACE_MARK(IsamFileDef* def);

// Reports a failure of a change in another file that the pack survives: a
// red line and a warning entry in the log, format formatted with the base
// path (the definition's path without extension). A data file that is not
// there at all (a board without it) needs no change and says nothing.
void CLEAN_UP_FAILED(const char* format, const char* base_path, int16_t code);
