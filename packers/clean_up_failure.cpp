// CLEAN_UP_FAILED: a change in another file that did not happen.

#include "packers/clean_up_failure.h"

#include <cstdio>

#include "run/dos_files.h"
#include "run/error_exit.h"
#include "run/run_options.h"
#include "isam/isam_definitions.h"

// Stays silent when FILE_MISSING reports the data file absent; otherwise base_path fills the
// string place in format, and the finished text goes to WARNING_ENTRY together with code.
void CLEAN_UP_FAILED(const char* format, const char* base_path, int16_t code) {
  char data_path[config_path_size + 4];
  std::snprintf(data_path, sizeof data_path, "%s.DAT", base_path);
  if (FILE_MISSING(data_path) != 0) return;
  char message[message_text_size];
  std::snprintf(message, sizeof message, format, base_path);
  WARNING_ENTRY(message, code);
}
