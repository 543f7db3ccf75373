// MARK_IN_PLACE and CLEAR_IN_PLACE_MARK: update_flag 99 on a file while a
// pack changes it in place.
//
// From the mark on, the host layer holds the writes of both files (a node
// changed many times is written once); the sync of each file writes what
// it holds first, so once both files are synced every change is on disk. The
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

#include "platform/buffered_file_system.h"
#include "platform/file_system.h"
#include "records/engine.h"
#include "records/files.h"

namespace {

constexpr uint8_t in_place_mark = 99;

int16_t SYNC_BLOCK(const FileControlBlock& block) {
  return platform::fs().sync(static_cast<platform::Handle>(block.os_handle)) == 0 ? 0 : err_write_failed;
}

// The host handles of the data file of def and of its index file (-1 when
// there is none).
void HANDLES_OF(const IsamFileDef* def, platform::Handle handles[2]) {
  handles[0] = static_cast<platform::Handle>(file_table[def->assigned_number].os_handle);
  handles[1] = def->index_count > 0 ? static_cast<platform::Handle>(file_table[def->assigned_number + 1].os_handle)
                                    : -1;
}

}  // namespace

int16_t MARK_IN_PLACE(IsamFileDef* def) {
  FileControlBlock& data = file_table[def->assigned_number];
  data.header.update_flag = in_place_mark;
  const int16_t written = WRITE_HEADERS(&data);
  if (written != 0) return written;
  const int16_t synced = SYNC_BLOCK(data);
  if (synced != 0) return synced;
  // With the mark on the disk, a run cut off from here on leaves a file
  // that the rebuild tool repairs: the changes need not reach the disk one
  // by one, only before the mark goes.
  platform::Handle handles[2];
  HANDLES_OF(def, handles);
  for (platform::Handle handle : handles)
    if (handle >= 0) platform::hold_file_writes(handle);
  return 0;
}

int16_t CLEAR_IN_PLACE_MARK(IsamFileDef* def) {
  FileControlBlock& data = file_table[def->assigned_number];
  int16_t code = SYNC_BLOCK(data);
  if (code == 0 && def->index_count > 0) code = SYNC_BLOCK(file_table[def->assigned_number + 1]);
  // Whatever happens now, the close must not write the header again.
  data.header.update_flag = 0;
  if (code == 0) code = WRITE_HEADERS(&data);
  if (code == 0) code = SYNC_BLOCK(data);
  platform::Handle handles[2];
  HANDLES_OF(def, handles);
  for (platform::Handle handle : handles)
    if (handle >= 0 && platform::write_file_through(handle) != 0 && code == 0) code = err_write_failed;
  return code;
}

void CLEAN_UP_FAILED(const char* format, const char* base_path, int16_t code) {
  char data_path[config_path_size + 4];
  std::snprintf(data_path, sizeof data_path, "%s.DAT", base_path);
  if (FILE_MISSING(data_path) != 0) return;
  char message[message_text_size];
  std::snprintf(message, sizeof message, format, base_path);
  WARNING_ENTRY(message, code);
}
