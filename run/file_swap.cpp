// The claim, the swap and its finish after a cut-off run.

#include "run/file_swap.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "run/dos_files.h"
#include "run/error_exit.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "isam/board_configuration.h"
#include "isam/isam_definitions.h"
#include "platform/host_path.h"
#include "run/removal_report.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/run_lock.h"
#include "platform/stop_signals.h"
#include "engine/engine.h"
#include "engine/files.h"

namespace {

constexpr uint16_t mode_look = platform::access_read_only | platform::share_deny_none;
constexpr uint16_t largest_node = 8 * 128;

bool resumed = false;
// Whether this run's backup is still there for the report's positions.
bool backup_deleted = false;

[[noreturn]] void in_use(const char* path) {
  std::snprintf(message_text, sizeof message_text, "File %s is In Use", path);
  ERROR_EXIT(10, message_text);
}

// Renames from to to, or copies it where the rename fails; false when
// both fail.
bool MOVED_OR_COPIED(const char* from, const char* to) {
  return platform::fs().rename(from, to) == 0 || COPY_FILE(from, to) == 0;
}

[[noreturn]] void SWAP_FAILED(const char* from, const char* to) {
  std::snprintf(message_text, sizeof message_text, "Could Not Rename or Copy %s to %s", from, to);
  ERROR_EXIT(7, message_text);
}

// Renames from to to, or copies it where the rename fails; ends with exit
// code 7 when both fail.
void MOVE_OR_COPY(const char* from, const char* to) {
  if (!MOVED_OR_COPIED(from, to)) SWAP_FAILED(from, to);
}

// After the packed file could not take the data file's name: the old data
// goes back under it (over what a failed copy left there), so that the
// board never starts without its file.
void PUT_BACKUP_BACK() {
  platform::fs().remove(data_name);
  MOVED_OR_COPIED(backup_name, data_name);
  platform::fs().sync_directory(data_name);
}

// Reads the header and the length of the file at path; false when it
// cannot be opened or is shorter than a header.
bool LOOK_AT(const char* path, FileHeader* header, int64_t* length) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(path, mode_look);
  if (handle < 0) return false;
  uint8_t bytes[header_size];
  const bool read = fs.read(handle, bytes, header_size) == header_size;
  *length = fs.seek(handle, 0, platform::seek_from_end);
  fs.close(handle);
  if (!read || *length < 0) return false;
  DECODE_HEADER(bytes, header);
  return true;
}

// A data file that the record manager made and that holds every byte its
// header counts: the shape OPEN_FILE accepts, whatever its update flag, and
// a length that reaches its logical end.
bool WHOLE_DATA_FILE(const FileHeader& header, int64_t length) {
  if (header.signature != format_signature) return false;
  if (header.file_kind != kind_fixed && header.file_kind != kind_variable) return false;
  if (header.node_size > largest_node || header.key_length > 64) return false;
  if (header.member_count != 0 || header.member_number != 0) return false;
  return header.logical_end >= 0 && length > header.logical_end;
}

// A packer's finished new file: whole, consistent or marked for the rebuild.
bool FINISHED_NEW_FILE(const FileHeader& header, int64_t length) {
  return WHOLE_DATA_FILE(header, length) && (header.update_flag == 0 || header.update_flag == 99);
}

// The swap's part after the renames: the index goes, the directory is synced.
void REMOVE_INDEX_AND_SYNC() {
  platform::fs().remove(index_name);
  if (platform::fs().sync_directory(data_name) != 0) {
    std::snprintf(message_text, sizeof message_text, "Could Not Sync The Directory Of %s", data_name);
    ERROR_EXIT(7, message_text);
  }
}

}  // namespace

void END_IF_STOPPED() {
  if (const int signal = platform::take_held_stop_signal()) {
    std::snprintf(message_text, sizeof message_text, "Interrupted By Signal %d\n  You Must Rebuild Indexes!",
                  signal);
    ERROR_EXIT(static_cast<int16_t>(128 + signal), message_text);
  }
  PREPARE_STOP_REPORT(true);
  platform::release_stop_signals();
}

namespace {

// Makes room for the new backup: the generations X.BAK, X.BK1, ... up to
// the N that --backups keeps move one name on in their order, so that X.BAK
// is free; when all N are there the oldest is renamed X.BKD (deleted once
// the swap is synced; an earlier run's X.BKD goes first). Gaps that a run
// cut off left close up, a generation never passes another, and each move
// goes to a free name (moves towards an older name from the oldest back,
// then the others), so that every generation bears a name at every moment
// and the newest is X.BAK or X.BK1 throughout. Where a rename fails the
// generation is copied and its old name then deleted; when both fail the
// run ends with exit code 7 before the data file is touched.
void SHIFT_BACKUP(int from_generation, int to_generation) {
  char from[file_name_size], to[file_name_size];
  BACKUP_GENERATION_NAME(from_generation, from);
  BACKUP_GENERATION_NAME(to_generation, to);
  if (platform::fs().rename(from, to) == 0) return;
  if (COPY_FILE(from, to) != 0) SWAP_FAILED(from, to);
  platform::fs().remove(from);
}

void ROTATE_BACKUPS() {
  const int kept = sysop_options.backup_generations();
  int present[9];
  int count = 0;
  for (int generation = 0; generation < kept; ++generation) {
    char name[file_name_size];
    BACKUP_GENERATION_NAME(generation, name);
    if (FILE_MISSING(name) == 0) present[count++] = generation;
  }
  auto target = [&](int j) { return j + 1 < kept ? j + 1 : doomed_generation; };
  if (count == kept) {
    char doomed[file_name_size];
    BACKUP_GENERATION_NAME(doomed_generation, doomed);
    platform::fs().remove(doomed);
  }
  // j + 1 - present[j] never grows with j: the moves to a newer name come
  // last in the list, those to an older name first.
  for (int j = 0; j < count; ++j)
    if (target(j) < present[j]) SHIFT_BACKUP(present[j], target(j));
  for (int j = count - 1; j >= 0; --j)
    if (target(j) > present[j]) SHIFT_BACKUP(present[j], target(j));
}

// Deletes the generation that ROTATE_BACKUPS set aside (or an earlier
// run's, which a cut-off run left), once the new file is in place and
// synced.
void DELETE_DOOMED_BACKUP() {
  char doomed[file_name_size];
  BACKUP_GENERATION_NAME(doomed_generation, doomed);
  if (FILE_MISSING(doomed) != 0) return;
  platform::fs().remove(doomed);
  platform::fs().sync_directory(doomed);
}

}  // namespace

void BACKUP_GENERATION_NAME(int generation, char* name) {
  std::strcpy(name, backup_name);
  if (generation == 0) return;
  // backup_name ends in "BAK" (or "bak", after a lower-case data file):
  // the generations keep its first letter and its case.
  const size_t length = std::strlen(name);
  const bool lower = name[length - 1] == 'k';
  name[length - 1] = generation == doomed_generation ? (lower ? 'd' : 'D') : static_cast<char>('0' + generation);
  name[length - 2] = lower ? 'k' : 'K';
}

const char* RUN_BACKUP_NAME() {
  static std::string name;
  if (sysop_options.dry_run) name = platform::host_spelling(data_name);
  else if (backup_deleted) name.clear();
  else name = platform::host_spelling(backup_name);
  return name.c_str();
}

void CLAIM_DATA_FILE(const char* path) {
  // A job of the board (zuvedez --job) holds the board alone: no single
  // pack meanwhile. A board whose main directory is not there has no job.
  if (bbs_config.main_dir()[0] != '\0' &&
      platform::claim_board(bbs_config.main_dir(), platform::BoardClaim::pack) == platform::dos_sharing_violation) {
    platform::console_flush();
    std::fprintf(stderr, "ZUVEDEZ: %s does not open: a job of the board (zuvedez --job) is running\n",
                 platform::host_spelling(path).c_str());
    in_use(path);
  }
  if (platform::claim_file(path) == platform::dos_sharing_violation) in_use(path);
}

void CLAIM_IN_PLACE_FILES() {
  const char* bases[2] = {};
  if (pack_options.pack_users) {
    bases[0] = member_path;
  } else if (pack_options.pack_messages) {
    bases[0] = user_path;
    bases[1] = member_path;
  }
  for (const char* base : bases) {
    if (base == nullptr) continue;
    for (const char* extension : {".DAT", ".IDX"}) {
      char path[config_path_size + 4];
      std::snprintf(path, sizeof path, "%s%s", base, extension);
      CLAIM_DATA_FILE(path);
    }
  }
}

void CHECK_DATA_FILE_CLAIMED(const char* path) {
  if (!platform::is_claimed(static_cast<platform::Handle>(file_table[0].os_handle))) in_use(path);
}

bool SWAP_WAS_CUT_OFF(int16_t open_result) {
  FileHeader header;
  int64_t length;
  const bool data_present = FILE_MISSING(data_name) == 0;
  // A data file that is there but did not open for want of access (another
  // process holds it) is left alone.
  if (open_result == err_open_failed && data_present) return false;
  // X.DAT: missing, or not a whole data file. A whole one that is marked or
  // flagged is a data file all the same; a copy cut off part-way is not,
  // whatever its header says.
  if (data_present && LOOK_AT(data_name, &header, &length) && WHOLE_DATA_FILE(header, length)) return false;
  if (FILE_MISSING(backup_name) != 0) return false;
  return LOOK_AT(temp_name, &header, &length) && FINISHED_NEW_FILE(header, length);
}

void RESUME_SWAP() {
  if (file_table[0].state != 'n') CLOSE_FILE(0);
  if (platform::claim_file(temp_name) != 0) in_use(temp_name);
  platform::hold_stop_signals();
  if (FILE_MISSING(data_name) == 0) {
    if (platform::claim_file(data_name) != 0) in_use(data_name);
    platform::fs().remove(data_name);
  }
  MOVE_OR_COPY(temp_name, data_name);
  REMOVE_INDEX_AND_SYNC();
  DELETE_DOOMED_BACKUP();
  resumed = true;
  std::snprintf(message_text, sizeof message_text, "Completed The Swap Of An Earlier Run: %s Became %s", temp_name,
                data_name);
  platform::console_printf("\r\n%s%s%s\r\n", ansi_colour[colour_bright_green], message_text,
                           ansi_colour[colour_white]);
  LOG_ENTRY(message_text);
}

bool swap_resumed() { return resumed; }

void COMMIT_TEMP_FILE(FileControlBlock* block, const char* routine) {
  if (platform::fs().sync(static_cast<platform::Handle>(block->os_handle)) == 0) {
    // The removal report next, before anything outside the new file changes.
    PUT_REPORT_IN_PLACE();
    return;
  }
  // The failure is one of the new file's writes (those the host layer held
  // included), not what the walk left in engine_error.
  SET_ENGINE_ERROR(err_write_failed);
  std::snprintf(message_text, sizeof message_text, "%s : Could not Write New Record", routine);
  ERROR_EXIT(12, message_text);
}

void SWAP_FILES() {
  if (resumed) return;
  if (platform::claim_file(temp_name) != 0) in_use(temp_name);
  platform::hold_stop_signals();
  platform::arm_stop_removal(nullptr);
  // Without --backups the one backup is replaced as it always was.
  if (sysop_options.backups != 0)
    ROTATE_BACKUPS();
  else
    REMOVE_EVERY_SPELLING(backup_name);
  MOVE_OR_COPY(data_name, backup_name);
  if (!MOVED_OR_COPIED(temp_name, data_name)) {
    PUT_BACKUP_BACK();
    SWAP_FAILED(temp_name, data_name);
  }
  KEEP_REMOVAL_REPORT();  // the packed file is in place: the report lists it
  REMOVE_INDEX_AND_SYNC();
  DELETE_DOOMED_BACKUP();
  if (pack_options.delete_backup) {
    platform::fs().remove(backup_name);
    platform::fs().sync_directory(backup_name);
    backup_deleted = true;
  }
}
