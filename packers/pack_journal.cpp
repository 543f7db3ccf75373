// The run's journal of side effects: written before the swap, applied after
// it, finished by the next run when a cut came in between.

#include "packers/pack_journal.h"

#include <cstdio>
#include <string>

#include "run/error_exit.h"
#include "run/run_options.h"
#include "run/screen.h"
#include "platform/console.h"
#include "engine/engine.h"

// Carries a pack's changes to other files across the swap. The packer fills pack_journal, the
// commit stores it with the identities of both data files, and the apply step carries it out only
// if the commit set written. Finishing an earlier run's journal works from data_name alone and
// uses neither of these. Outcomes worth telling are left in the shared message_text.
SideEffectJournal pack_journal;

namespace {

bool written = false;
char repair_command[96];

// "Clean-Up Left Pending In <journal>: <why>" and the command, into
// message_text.
void SAY_PENDING(const std::string& why) {
  std::snprintf(message_text, sizeof message_text, "Clean-Up Left Pending In %s: %s\n  Run %s To Finish It",
                JOURNAL_NAME(data_name).c_str(), why.c_str(), REPAIR_COMMAND());
}

}  // namespace

bool pack_journal_written() { return written; }

// Each call rewrites the one static buffer, so an earlier pointer shows the newest command. A
// message pack of area 3 gives DIVADAVA N 2 "M 3".
const char* REPAIR_COMMAND() {
  if (pack_options.pack_messages)
    std::snprintf(repair_command, sizeof repair_command, "DIVADAVA N 2 \"M %d\"",
                  static_cast<int>(pack_options.area_number));
  else if (pack_options.pack_filebase)
    std::snprintf(repair_command, sizeof repair_command, "DIVADAVA %s", data_name);
  else
    std::snprintf(repair_command, sizeof repair_command, "DIVADAVA N 2 \"X 0\"");
  return repair_command;
}

void COMMIT_PACK_JOURNAL(const char* routine) {
  written = false;
  // With written still false, the later apply step returns true at once.
  if (pack_journal.empty()) return;
  pack_journal.data_path = data_name;
  // This must run before the swap, while temp_name still names the new file and data_name the old
  // one.
  if (!READ_IDENTITY(temp_name, &pack_journal.new_file) || !READ_IDENTITY(data_name, &pack_journal.old_file)) {
    SET_ENGINE_ERROR(err_read_failed);
    std::snprintf(message_text, sizeof message_text, "%s : Could not Write Journal %s", routine,
                  JOURNAL_NAME(data_name).c_str());
    ERROR_EXIT(12, message_text);
  }
  if (const std::string failure = WRITE_JOURNAL(pack_journal); !failure.empty()) {
    // ERROR_EXIT does not return, so whatever the failed write left has to be dropped first.
    DROP_JOURNAL(pack_journal);
    SET_ENGINE_ERROR(err_write_failed);
    std::snprintf(message_text, sizeof message_text, "%s : Could not Write Journal %s", routine,
                  JOURNAL_NAME(data_name).c_str());
    ERROR_EXIT(12, message_text);
  }
  written = true;
}

bool APPLY_PACK_JOURNAL() {
  if (!written) return true;
  const JournalResult result = APPLY_JOURNAL(pack_journal);
  // Cleared on success and failure alike, so a second call applies nothing; only the first result
  // tells of a failure.
  written = false;
  if (result.outcome == JournalOutcome::applied) return true;
  SAY_PENDING(result.failure);
  return false;
}

void FINISH_EARLIER_JOURNAL() {
  const JournalResult result = FINISH_JOURNAL(data_name);
  const std::string name = JOURNAL_NAME(data_name);
  switch (result.outcome) {
    case JournalOutcome::none:
      return;
    case JournalOutcome::applied:
      std::snprintf(message_text, sizeof message_text, "Finished The Clean-Up Of An Earlier Run: %s Applied",
                    name.c_str());
      break;
    case JournalOutcome::dropped:
      std::snprintf(message_text, sizeof message_text,
                    "Dropped The Clean-Up Of An Earlier Run That Did Not Swap: %s", name.c_str());
      break;
    case JournalOutcome::pending:
    case JournalOutcome::mismatch:
      SAY_PENDING(result.failure);
      ERROR_EXIT(exit_clean_up_pending, message_text);
  }
  // Reached only for applied and dropped: none has returned, and the other two outcomes ended the
  // run.
  platform::console_printf("\r\n%s%s%s\r\n", ansi_colour[colour_bright_green], message_text,
                           ansi_colour[colour_white]);
  LOG_ENTRY(message_text);
}
