// The entry routine of ZUVEDEZ: one run packs one data file of the board.
//
//   1. the sysop's options among the positional arguments (--help and
//      --version are answered here, before anything else);
//   2. the critical-error handler and the record manager's fatal hooks;
//   3. the screen cleared, the banner with the processor and build date;
//   4. a command line that cannot be a pack (an option not known, fewer
//      than two arguments, no mode letter): the usage text, exit 5, before
//      the configuration is read;
//   5. the configuration, read before the rest of the command line;
//   6. the mode and its options, the derived names (usage text: exit 5);
//   7. the stop signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) end the run as
//      a failure does, from the start on;
//   8. the room for the new file and the report (zuvedez/disk_room.h, exit
//      12); a --report path that would replace a file other than an earlier
//      report is refused (exit 5) before the data file is opened;
//   9. the cursor hidden, the pack, the swap and the hand-over to the
//      rebuild tool (or the end of a dry run).
//
// With --all-areas the run packs each area in a child run of its own
// (zuvedez/all_areas.h) instead of steps 6 to 9, with --job each step of the
// job file (zuvedez/job_run.h).
//
// Every road out of the run writes its line in the board's history
// (run/history_line.h). -qq/--silent (and --json) drop everything
// written to the screen; failures still go to standard error.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zuvedez/all_areas.h"
#include "run/configuration.h"
#include "run/critical_handler.h"
#include "zuvedez/disk_room.h"
#include "run/error_exit.h"
#include "run/history_line.h"
#include "zuvedez/job_run.h"
#include "zuvedez/pack_run.h"
#include "zuvedez/restore.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "run/removal_report.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/progress.h"
#include "platform/stop_signals.h"
#include "engine/engine.h"

int main(int argc, char* argv[]) {
  // The board's own command line: the program name and the positional
  // arguments.
  std::vector<const char*> board_args;
  const bool options_understood = READ_SYSOP_OPTIONS(argc, argv, &board_args);
  const int board_argc = static_cast<int>(board_args.size()) - 1;
  const char* const* board_argv = board_args.data();
  platform::progress_enable(sysop_options.progress);
  const char* result = platform::get_env(area_result_variable);
  sysop_options.area_child = result != nullptr && result[0] != '\0';
  BEGIN_HISTORY(argc, argv);
  if (sysop_options.json) sysop_options.silent = true;
  if (sysop_options.silent) {
    sysop_options.quiet = true;
    platform::silence_console();
  }

  INSTALL_CRITICAL_HANDLER();
  PREPARE_STOP_REPORT();
  platform::install_stop_handler();
  SET_FATAL_HOOKS(FATAL_HOOK_REPORT, FATAL_HOOK_EXIT);
  if (!sysop_options.area_child) {
    CLEAR_SCREEN();
    WRITE_ATTR("\r\nVOZOVA File Compaction Utility", 0x0A);
    std::snprintf(message_text, sizeof message_text, " (%s) - %s\r\n", "8086", __DATE__);
    WRITE_ATTR(message_text, 0x0F);
  }

  // A command line that cannot be a pack needs no configuration to say so.
  const bool restore = sysop_options.restore_path != nullptr;
  const bool of_steps = sysop_options.all_areas || sysop_options.job_path != nullptr || restore;
  if (!options_understood || (!of_steps && !COULD_BE_A_PACK(board_argc, board_argv))) USAGE_EXIT();
  OPEN_CNF();
  PREPARE_STOP_REPORT();
  if (sysop_options.job_path != nullptr) RUN_JOB(board_argc - 1);
  if (restore) RESTORE_RUN(board_argc - 1);
  if (sysop_options.all_areas) PACK_ALL_AREAS(board_argc, board_argv, stdin);
  READ_OPTIONS(board_argc, board_argv, stdin);
  PREPARE_STOP_REPORT();
  if (sysop_options.limits() && !pack_options.pack_messages) {
    std::fprintf(stderr, "ZUVEDEZ: --keep-last and --keep-at-least apply to message packs only\n");
    WRITE_HISTORY(exit_usage);
    return exit_usage;
  }

  CHECK_ROOM();
  START_REMOVAL_REPORT();

  engine_error = 0;
  SET_CURSOR(0);
  COMPACT(data_name);
  if (sysop_options.dry_run) END_OF_DRY_RUN();
  SWAP_AND_REBUILD();
}
