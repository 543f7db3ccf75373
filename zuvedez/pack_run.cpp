// COMPACT, the dispatch to the packers, the swap and the hand-over to the
// rebuild tool.
//
// Dispatch on the data file's kind, the options tested in this order:
//
//   kind 0 (fixed)     pack_users -> users packer, else pack_members -> PURGEMEM
//   kind 2 (variable)  pack_messages -> messages packer, else pack_filebase
//                      -> file base packer
//   any other kind, or a mode that does not fit the kind: exit code 11
//
// A file whose kind does not fit the mode is refused right after it was
// opened, before any file is created, renamed or deleted: the swap that
// would follow expects the packer's temporary file. So is a fixed-length
// file whose record length is not that of the mode's records (414 for the
// user file, 26 for the member file): packed as the wrong file, every
// record would read as one to drop, and the clean-up of the user pack
// would delete records inside the very file being packed.
//
// A data file whose name is one of the names derived from it (X.TMP packed
// as X.TMP, likewise X.BAK and X.IDX, in any case, since a DOS name is one
// file whatever its case) is refused with the same code before it is
// opened: the run would delete it as a leftover, as the old backup or as
// the index, and the sysop's data would be lost.
//
// A user pack takes only the configuration's own user file, a member pack
// only its member file, told as files (the same file on the host once the
// DOS or host spelling of either name is resolved), not as texts: the user
// pack deletes the memberships of the users it drops from the
// configuration's member file, and a pack of a copy of the board (whose
// VOZOVA.CNF names the original's directories) would delete them in the
// original for users who are still there. Such a run is refused with exit
// code 11 before anything is created, changed or deleted in either board.
//
// The rebuild tool is looked for once the data file has passed its checks,
// before anything is created, changed or deleted (FIND_REBUILD_TOOL): a
// tool that cannot be found ends the run with exit code 1 while the data
// file and its index are as they were, instead of after the swap with the
// index deleted.
//
// A dry run opens the data file read-only (its open-mode word is not
// rewritten), deletes no leftover, finishes no cut-off swap and ends after
// the packer: "Dry run: nothing was changed", exit code 0.

#include "zuvedez/pack_run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "run/dos_files.h"
#include "run/error_exit.h"
#include "run/file_swap.h"
#include "run/history_line.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "isam/isam_definitions.h"
#include "packers/pack_journal.h"
#include "packers/packers.h"
#include "run/removal_report.h"
#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/progress.h"
#include "platform/stop_signals.h"
#include "engine/engine.h"
#include "engine/files.h"

namespace {

constexpr int16_t engine_buffers = 15;
constexpr int16_t engine_files = 64;
constexpr int16_t engine_sectors = 8;
constexpr uint16_t user_record_length = 414;
constexpr uint16_t member_record_length = 26;

constexpr const char* not_recognizable = "File is Not a VOZOVA file that is recognizable";

// The packer for a file of the kind under the run's options, or nullptr.
Packer SELECT_PACKER(int16_t file_kind) {
  if (file_kind == kind_fixed) {
    if (pack_options.pack_users) return packer_users;
    if (pack_options.pack_members) return packer_members;
  } else if (file_kind == kind_variable) {
    if (pack_options.pack_messages) return packer_messages;
    if (pack_options.pack_filebase) return packer_filebase;
  }
  return nullptr;
}

// Two DOS names of one file: equal but for the case of ASCII letters.
bool SAME_DOS_NAME(const char* a, const char* b) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  return *a == *b;
}

// Whether the open file fits the packer of the run's mode: the user and
// member packs take only files of their own record length.
bool FITS_MODE(const FileHeader& header) {
  if (header.file_kind != kind_fixed) return true;
  if (pack_options.pack_users) return header.record_length == user_record_length;
  return header.record_length == member_record_length;
}

// Says on standard error, in plain words, why the data file did not open;
// the screen and the log keep their "is In Use" text.
void EXPLAIN_OPEN_FAILURE(const char* dos_path, uint16_t dos) {
  // The host's spelling, for a line that a sysop copies into a shell.
  const std::string host = platform::host_spelling(dos_path);
  const char* path = host.c_str();
  const char* why = nullptr;
  if (engine_error == err_file_in_use || dos == platform::dos_sharing_violation ||
           dos == platform::dos_lock_violation)
    why = "it is held by another program";
  else if (engine_error == err_open_failed && (dos == platform::dos_file_not_found || dos == platform::dos_path_not_found))
    why = "it was not found";
  else if (engine_error == err_open_failed && (dos == platform::dos_access_denied || dos == platform::dos_write_protected))
    why = "permission denied: the account may not write it (a pack changes the board; --dry-run only reads)";
  if (engine_error == err_needs_rebuild)
    std::fprintf(stderr, "ZUVEDEZ: %s does not open: it is marked for rebuilding: run %s first\n", path,
                 REPAIR_COMMAND());
  else if (why != nullptr)
    std::fprintf(stderr, "ZUVEDEZ: %s does not open: %s\n", path, why);
  else
    std::fprintf(stderr, "ZUVEDEZ: %s does not open: it is not a sound data file (error %d)\n", path,
                 static_cast<int>(engine_error));
}

// Refuses a user or member pack of a file that is not the configuration's
// own user or member file: exit code 11, the screen and log line naming
// both, and on standard error how to pack a copy of a board.
void CHECK_CONFIGURED_FILE(const char* path) {
  if (!pack_options.pack_users && !pack_options.pack_members) return;
  char configured[config_path_size + 8];
  std::snprintf(configured, sizeof configured, "%s.DAT", pack_options.pack_users ? user_path : member_path);
  // The same entry first: another pack's swap may put a new file there
  // between the two looks at identities.
  if (platform::same_entry(path, configured) || platform::same_file(path, configured)) return;
  const char* what = pack_options.pack_users ? "User" : "Member";
  platform::console_flush();
  std::fprintf(stderr,
               "ZUVEDEZ: %s is not the %s file of the board's configuration, %s: nothing was changed. To pack a "
               "copy of a board, give the copy a VOZOVA.CNF of its own that names the copy's directories, and set "
               "KIVCNF to the directory that holds it\n",
               platform::host_spelling(path).c_str(), pack_options.pack_users ? "user" : "member",
               platform::host_spelling(configured).c_str());
  std::snprintf(message_text, sizeof message_text, "File %s is Not The %s File %s Of The Configuration", path, what,
                configured);
  ERROR_EXIT(11, message_text);
}

// Ends with exit code 1 when the rebuild tool cannot be found; nothing has
// been changed yet.
void FIND_REBUILD_TOOL() {
  char found[1024];
  if (platform::find_program(rebuild_tool, found, sizeof found)[0] != '\0') return;
  platform::console_flush();
  std::fprintf(stderr,
               "ZUVEDEZ: DIVADAVA was found neither beside ZUVEDEZ, nor on PATH, nor in the current directory: "
               "nothing was changed\n");
  ERROR_EXIT(1, "Could Not Find DIVADAVA.EXE\n  Nothing Was Changed");
}

}  // namespace

Packer restore_packer = nullptr;

void COMPACT(const char* path) {
  for (const char* derived : {temp_name, backup_name, index_name})
    if (SAME_DOS_NAME(path, derived)) ERROR_EXIT(11, not_recognizable);
  // Nor one of the older backups, which the swap renames.
  for (int generation = 1; generation <= doomed_generation; ++generation) {
    char older[file_name_size];
    BACKUP_GENERATION_NAME(generation, older);
    if (SAME_DOS_NAME(path, older)) ERROR_EXIT(11, not_recognizable);
  }
  if (START_ENGINE(engine_buffers, engine_files, engine_sectors) != 0)
    ERROR_EXIT(4, "COMPACT : Not enough memory space for BUFFERS");

  CLAIM_DATA_FILE(path);
  // Under the claim: a pack of the same file beside this one is in its swap
  // otherwise, and the data file's name may be missing for a moment.
  CHECK_CONFIGURED_FILE(path);
  if (!sysop_options.dry_run) CLAIM_IN_PLACE_FILES();
  const bool dry_run = sysop_options.dry_run;
  const int16_t opened = OPEN_FILE(0, path, dry_run ? mode_permanent | mode_read_only : mode_permanent);
  if (!dry_run && SWAP_WAS_CUT_OFF(opened)) {
    FIND_REBUILD_TOOL();
    RESUME_SWAP();
    FINISH_EARLIER_JOURNAL();
    return;
  }
  // What an earlier run left to do outside its new file is finished (or
  // dropped) before this one packs.
  const uint16_t open_dos_error = platform::fs().last_error();
  if (!dry_run) FINISH_EARLIER_JOURNAL();
  if (opened != 0) {
    EXPLAIN_OPEN_FAILURE(path, open_dos_error);
    std::snprintf(message_text, sizeof message_text, "File %s is In Use", path);
    ERROR_EXIT(10, message_text);
  }
  CHECK_DATA_FILE_CLAIMED(path);
  NOTE_BYTES_BEFORE(path);

  const FileHeader& header = file_table[0].header;
  Packer packer = SELECT_PACKER(header.file_kind);
  if (packer == nullptr || !FITS_MODE(header)) ERROR_EXIT(11, not_recognizable);
  if (restore_packer != nullptr) packer = restore_packer;

  if (!dry_run) {
    FIND_REBUILD_TOOL();
    REMOVE_EVERY_SPELLING(temp_name);
    platform::arm_stop_removal(temp_name);
  }
  platform::progress_begin(data_name, static_cast<uint64_t>(header.logical_end));
  packer();
  platform::progress_end();
  CLOSE_FILE(0);
}

void END_OF_DRY_RUN() {
  PUT_REPORT_IN_PLACE();
  KEEP_REMOVAL_REPORT();
  SET_CURSOR(1);
  platform::console_printf("\nDry run: nothing was changed\n");
  FINISH_RUN();
  WRITE_HISTORY(0);
  std::exit(0);
}

void FINISH_RUN() {
  NOTE_COUNTS();
  char counts[128];
  std::snprintf(counts, sizeof counts, "%lu %lu %lu %lld %lld\n", static_cast<unsigned long>(packed_counts.read),
                static_cast<unsigned long>(packed_counts.removed), static_cast<unsigned long>(packed_counts.kept),
                static_cast<long long>(bytes_before_noted()), static_cast<long long>(bytes_after_noted()));
  platform::write_result(area_result_variable, counts);
  WRITE_CLOSING_LINE();
}

void SWAP_AND_REBUILD() {
  SET_CURSOR(1);
  WRITE_ATTR("\r\nEnd of File Compaction", 0x0A);
  WRITE_ATTR("\r\n", 0x07);

  // In place already unless the swap was one that an earlier run began.
  PUT_REPORT_IN_PLACE();
  if (!swap_resumed()) NOTE_BYTES_AFTER(temp_name);
  SWAP_FILES();
  KEEP_REMOVAL_REPORT();
  // The stop signals are still held from the swap: the journal is short,
  // and a stop that came meanwhile ends the run once the board is whole.
  // A clean-up left pending ends with its own code all the same.
  const bool cleaned_up = APPLY_PACK_JOURNAL();
  if (cleaned_up) END_IF_STOPPED();
  FINISH_RUN();
  if (!cleaned_up) ERROR_EXIT(exit_clean_up_pending, message_text);
  HAND_OVER_TO_REBUILD();
}

void HAND_OVER_TO_REBUILD() {
  std::snprintf(message_text, sizeof message_text, "%s %d", pack_options.pack_messages ? "M" : "X",
                static_cast<int>(pack_options.area_number));
  const char* const arguments[] = {"DIVADAVA", "N", "2", message_text, nullptr};
  // The tool learns which file was packed from the environment, so that it
  // can make a file without an index definition usable again too.
  platform::set_env("KIV_PACKED", data_name);
  if (sysop_options.progress >= 0) platform::set_env(platform::progress_variable, sysop_options.progress ? "1" : "0");
  // The tool appends its own line to the same history, and is as silent as
  // this run.
  const std::string history = HISTORY_PATH();
  if (!history.empty()) platform::set_env("KIV_HISTORY", history.c_str());
  if (sysop_options.silent) platform::set_env("KIV_SILENT", "1");
  platform::console_end_bios_colour();
  WRITE_HISTORY(0, HANDED_OVER_MEANING());
  platform::exec_program(rebuild_tool, arguments);
  const uint16_t error = platform::fs().last_error();
  HISTORY_NOT_WRITTEN();
  platform::write_result(area_result_variable, area_no_rebuild);
  std::fprintf(stderr, "ZUVEDEZ: could not run DIVADAVA (DOS error %u): %s is packed and its index %s deleted; "
               "run DIVADAVA N 2 \"%s\" to rebuild the indexes\n",
               static_cast<unsigned>(error), platform::host_spelling(data_name).c_str(),
               platform::host_spelling(index_name).c_str(), message_text);
  ERROR_EXIT(1, "Could Not Run DIVADAVA.EXE\n  You Must Rebuild Indexes!");
}
