// MARK_IN_PLACE and CLEAR_IN_PLACE_MARK: update_flag 99 on a file while a
// pack changes it in place.
//
// Index nodes and headers are written through at once (a node is stored as
// it changes), so once both files are synced every change is on disk. The
// mark lives in the data file's header image, so every header write of the
// changes themselves (chain of deleted records, active_count) keeps it.
// CLOSE_FILE clears a nonzero flag and writes the header: after a failed
// sync the image's flag is set to 0 without a write, so that the close
// leaves the 99 on disk.

#include "packers/in_place_mark.h"

#include <cstdio>

#include "driver/dos_files.h"
#include "driver/error_exit.h"
#include "driver/run_options.h"
#include "isam/isam_definitions.h"

#include "platform/file_system.h"
#include "records/engine.h"
#include "records/files.h"

namespace {

constexpr uint8_t in_place_mark = 99;

int16_t SYNC_BLOCK(const FileControlBlock& block) {
  return platform::fs().sync(static_cast<platform::Handle>(block.os_handle)) == 0 ? 0 : err_write_failed;
}

}  // namespace

int16_t MARK_IN_PLACE(IsamFileDef* def) {
  FileControlBlock& data = file_table[def->assigned_number];
  data.header.update_flag = in_place_mark;
  const int16_t written = WRITE_HEADERS(&data);
  if (written != 0) return written;
  return SYNC_BLOCK(data);
}

int16_t CLEAR_IN_PLACE_MARK(IsamFileDef* def) {
  FileControlBlock& data = file_table[def->assigned_number];
  int16_t code = SYNC_BLOCK(data);
  if (code == 0 && def->index_count > 0) code = SYNC_BLOCK(file_table[def->assigned_number + 1]);
  // Whatever happens now, the close must not write the header again.
  data.header.update_flag = 0;
  if (code != 0) return code;
  code = WRITE_HEADERS(&data);
  if (code != 0) return code;
  return SYNC_BLOCK(data);
}

void CLEAN_UP_FAILED(const char* format, const char* base_path, int16_t code) {
  char data_path[config_path_size + 4];
  std::snprintf(data_path, sizeof data_path, "%s.DAT", base_path);
  if (FILE_MISSING(data_path) != 0) return;
  char message[message_text_size];
  std::snprintf(message, sizeof message, format, base_path);
  WARNING_ENTRY(message, code);
}
