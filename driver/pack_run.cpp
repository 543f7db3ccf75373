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
// would follow expects the packer's temporary file.
//
// A data file whose name is one of the names derived from it (X.TMP packed
// as X.TMP, likewise X.BAK and X.IDX, in any case, since a DOS name is one
// file whatever its case) is refused with the same code before it is
// opened: the run would delete it as a leftover, as the old backup or as
// the index, and the sysop's data would be lost.

#include "driver/pack_run.h"

#include <cstdio>

#include "driver/dos_files.h"
#include "driver/error_exit.h"
#include "driver/run_options.h"
#include "driver/screen.h"
#include "packers/packers.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "records/engine.h"
#include "records/files.h"

namespace {

constexpr int16_t engine_buffers = 15;
constexpr int16_t engine_files = 64;
constexpr int16_t engine_sectors = 8;
constexpr uint16_t smallest_fixed_record = 5;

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

// Renames from to to, or copies it where the rename fails; ends with exit
// code 7 when both fail.
void MOVE_OR_COPY(const char* from, const char* to) {
  if (platform::fs().rename(from, to) == 0) return;
  if (COPY_FILE(from, to) == 0) return;
  std::snprintf(message_text, sizeof message_text, "Could Not Rename or Copy %s to %s", from, to);
  ERROR_EXIT(7, message_text);
}

}  // namespace

void COMPACT(const char* path) {
  if (SELECT_PACKER(kind_fixed) == nullptr && SELECT_PACKER(kind_variable) == nullptr)
    ERROR_EXIT(11, not_recognizable);
  for (const char* derived : {temp_name, backup_name, index_name})
    if (SAME_DOS_NAME(path, derived)) ERROR_EXIT(11, not_recognizable);

  if (START_ENGINE(engine_buffers, engine_files, engine_sectors) != 0)
    ERROR_EXIT(4, "COMPACT : Not enough memory space for BUFFERS");

  if (OPEN_FILE(0, path, mode_permanent) != 0) {
    std::snprintf(message_text, sizeof message_text, "File %s is In Use", path);
    ERROR_EXIT(10, message_text);
  }

  const FileHeader& header = file_table[0].header;
  Packer packer = SELECT_PACKER(header.file_kind);
  // A fixed-length file with records shorter than the record manager ever
  // creates has no record slots to walk.
  if (packer == nullptr || (header.file_kind == kind_fixed && header.record_length < smallest_fixed_record))
    ERROR_EXIT(11, not_recognizable);

  platform::fs().remove(temp_name);
  packer();
  CLOSE_FILE(0);
}

void SWAP_AND_REBUILD() {
  SET_CURSOR(1);
  WRITE_ATTR("\r\nEnd of File Compaction", 0x0A);
  WRITE_ATTR("\r\n", 0x07);

  platform::fs().remove(backup_name);
  MOVE_OR_COPY(data_name, backup_name);
  MOVE_OR_COPY(temp_name, data_name);
  platform::fs().remove(index_name);
  if (pack_options.delete_backup) platform::fs().remove(backup_name);

  std::snprintf(message_text, sizeof message_text, "%s %d", pack_options.pack_messages ? "M" : "X",
                static_cast<int>(pack_options.area_number));
  const char* const arguments[] = {"DIVADAVA", "N", "2", message_text, nullptr};
  // The tool learns which file was packed from the environment, so that it
  // can make a file without an index definition usable again too.
  platform::set_env("KIV_PACKED", data_name);
  platform::console_end_bios_colour();
  platform::exec_program(rebuild_tool, arguments);
  ERROR_EXIT(1, "Could Not Run DIVADAVA.EXE\n  You Must Rebuild Indexes!");
}
