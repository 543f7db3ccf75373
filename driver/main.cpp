// The entry routine of ZUVEDEZ: one run packs one data file of the board.
//
//   1. the critical-error handler and the record manager's fatal hooks;
//   2. the screen cleared, the banner with the processor and build date;
//   3. the configuration, read before the command line;
//   4. the mode and its options, the derived names (usage text: exit 5);
//   5. the stop signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) end the run as
//      a failure does, from the start on;
//   6. the cursor hidden, the pack, the swap and the hand-over to the
//      rebuild tool.

#include <cstdio>

#include "driver/configuration.h"
#include "driver/critical_handler.h"
#include "driver/error_exit.h"
#include "driver/pack_run.h"
#include "driver/run_options.h"
#include "driver/screen.h"
#include "platform/stop_signals.h"
#include "records/engine.h"

int main(int argc, char* argv[]) {
  INSTALL_CRITICAL_HANDLER();
  PREPARE_STOP_REPORT();
  platform::install_stop_handler();
  SET_FATAL_HOOKS(FATAL_HOOK_REPORT, FATAL_HOOK_EXIT);
  CLEAR_SCREEN();
  WRITE_ATTR("\r\nVOZOVA File Compaction Utility", 0x0A);
  std::snprintf(message_text, sizeof message_text, " (%s) - %s\r\n", "8086", __DATE__);
  WRITE_ATTR(message_text, 0x0F);

  OPEN_CNF();
  READ_OPTIONS(argc, argv, stdin);
  PREPARE_STOP_REPORT();

  engine_error = 0;
  SET_CURSOR(0);
  COMPACT(data_name);
  SWAP_AND_REBUILD();
}
