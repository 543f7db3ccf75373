// The run's own journal of side effects (run/side_effect_journal.h):
// the packer fills it during its walk and writes it once its new file is
// synced (COMMIT_PACK_JOURNAL); the run applies it right after the swap
// (APPLY_PACK_JOURNAL). A later run of the same file finishes what an
// earlier one left (FINISH_EARLIER_JOURNAL).
#pragma once

#include "run/side_effect_journal.h"

// The journal of this run; cleared by each packer before its walk.
extern SideEffectJournal pack_journal;
// Whether pack_journal was written for this run's swap.
bool pack_journal_written();

// Writes pack_journal (when it has entries) beside data_name, with the
// identities of temp_name and data_name, and marks the files it changes.
// Ends with exit code 12 and "<routine> : Could not Write Journal <name>"
// when it cannot, before anything is swapped (the journal is deleted and
// the marks cleared).
void COMMIT_PACK_JOURNAL(const char* routine);
// After the swap: applies the journal written for it. True when done (or
// none); false when it cannot all be applied: the journal and the marks
// stay, and message_text holds "Clean-Up Left Pending In <journal>: <why>"
// with the rebuild tool's command that finishes it, for the run to end
// with exit code 16 once its report and closing line are out.
bool APPLY_PACK_JOURNAL();
// Before the data file is opened (and after a cut-off swap was finished):
// finishes the journal that an earlier run of the file left, and says on the
// screen and in the log what became of it. Ends with exit code 16 when it
// cannot be finished.
void FINISH_EARLIER_JOURNAL();

// The command of the rebuild tool that repairs a marked data file of this
// run's mode and finishes its journal ("DIVADAVA N 2 \"M <area>\"" after a
// message pack, "DIVADAVA N 2 \"X 0\"" after a pack of the user or member
// file, "DIVADAVA <path>" for a file of the file base).
const char* REPAIR_COMMAND();

inline constexpr int16_t exit_clean_up_pending = 16;
