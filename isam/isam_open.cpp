// Definitions to open files: number assignment, the open with its checks
// and its undo, the loading of the key tables, and the close.

#include "isam/isam_open.h"

#include <cstring>

#include "indexes/node_cache.h"
#include "isam/keyed_records.h"
#include "engine/engine.h"
#include "engine/files.h"

IsamFileEntry isam_files[isam_table_size];
IsamKeyEntry isam_keys[isam_table_size];
int16_t isam_error = 0;

namespace {

// "<first 64 characters of base>" + extension.
void FILE_NAME(char* out, const char* base, const char* extension) {
  size_t length = 0;
  while (length < static_cast<size_t>(isam_name_length) && base[length] != '\0') ++length;
  std::memcpy(out, base, length);
  std::strcpy(out + length, extension);
}

// Takes the definition's files and table entries back after a failed open;
// isam_error keeps the code that caused it.
void UNDO_OPEN(IsamFileDef* def, int16_t d) {
  isam_files[d].isam_state = 0;
  def->assigned_number = -1;
  CLOSE_FILE(d);
  if (def->index_count > 0) {
    isam_files[d + 1].isam_state = 0;
    CLOSE_FILE(static_cast<int16_t>(d + 1));
  }
}

}  // namespace

int16_t SET_ISAM_ERROR(int16_t code) {
  isam_error = code;
  return code;
}

int16_t ASSIGN_NUMBERS(IsamFileDef* def) {
  def->assigned_number = -1;
  // Numbers after the data file: the index file and its further indexes.
  const int span = def->index_count > 0 ? def->index_count : 0;
  auto block_free = [span](int first) {
    if (first < 0 || first + span >= file_count || first + span > isam_table_size - 1) return false;
    for (int i = first; i <= first + span; ++i) {
      if (file_table[i].state != 'n') return false;
    }
    return true;
  };
  if (def->wanted_number >= 0) {
    if (block_free(def->wanted_number)) return def->wanted_number;
  } else {
    // The last two numbers of the table are never chosen.
    const int last = file_count - span - 3;
    for (int d = 0; d <= last; ++d) {
      if (block_free(d)) return static_cast<int16_t>(d);
    }
  }
  SET_ISAM_ERROR(err_file_in_use);
  return -err_file_in_use;
}

namespace {

// STOP_ENGINE's hook: closes every file the layer opened. The layer's
// tables go with the engine, so a file whose close fails is no longer the
// layer's either.
int16_t ISAM_SHUTDOWN() {
  isam_error = 0;
  int16_t result = 0;
  const int16_t layer_files = file_count < isam_table_size ? file_count : isam_table_size;
  for (int16_t f = 0; f < layer_files; ++f) {
    IsamFileEntry& entry = isam_files[f];
    if (entry.isam_state == 0) continue;
    if (CLOSE_FILE(f) != 0 && result == 0) result = SET_ISAM_ERROR(engine_error);
    entry.isam_state = 0;
    entry.current_position = 0;
    entry.current_deleted = false;
  }
  set_index = -1;
  return result;
}

}  // namespace

int16_t ISAM_OPEN(IsamFileDef* def) {
  isam_error = 0;
  SET_ENGINE_SHUTDOWN_HOOK(ISAM_SHUTDOWN);
  const int16_t d = ASSIGN_NUMBERS(def);
  if (d < 0) return static_cast<int16_t>(-d);
  if (def->index_count < 0 || def->index_count > max_isam_indexes) {
    return SET_ISAM_ERROR(err_too_many_indexes);
  }

  char name[isam_name_length + 5];
  FILE_NAME(name, def->base_name, ".DAT");
  if (OPEN_FILE(d, name, def->data_mode) != 0) return SET_ISAM_ERROR(engine_error);
  // The callers' record buffers are as long as the definition's records;
  // a data file with longer records would be read past their end.
  const FileHeader& data = file_table[d].header;
  if (data.file_kind == kind_fixed && def->data_record_length != 0 &&
      data.record_length != def->data_record_length) {
    SET_ISAM_ERROR(err_wrong_kind);
    CLOSE_FILE(d);
    return isam_error;
  }

  if (def->index_count > 0) {
    const int16_t index = static_cast<int16_t>(d + 1);
    FILE_NAME(name, def->base_name, ".IDX");
    if (OPEN_FILE(index, name, def->index_mode) != 0) {
      const int16_t code = engine_error;
      CLOSE_FILE(d);
      return SET_ISAM_ERROR(code);
    }
    if (file_table[index].header.member_count != def->index_count - 1) {
      SET_ISAM_ERROR(err_index_count);
      UNDO_OPEN(def, d);
      return err_index_count;
    }
    isam_files[index].isam_state = isam_state_open;
    isam_files[index].key_numbers[0] = -1;
    isam_files[index].current_position = 0;
  }

  IsamFileEntry& entry = isam_files[d];
  entry.isam_state = isam_state_open;
  entry.current_position = 0;
  entry.current_image = nullptr;
  entry.current_deleted = false;
  def->assigned_number = d;

  for (int16_t k = 0; k < def->index_count; ++k) {
    if (SETUP_INDEX(def, k) != 0) {
      UNDO_OPEN(def, d);
      return isam_error;
    }
  }
  if (def->index_count < max_isam_indexes) entry.key_numbers[def->index_count] = -1;
  return 0;
}

int16_t SETUP_INDEX(IsamFileDef* def, int16_t k) {
  const int16_t d = def->assigned_number;
  if (d < 0 || k < 0 || k >= def->index_count || k >= max_isam_indexes ||
      d + k + 1 >= isam_table_size) {
    return SET_ISAM_ERROR(err_bad_file_number);
  }
  const int16_t n = static_cast<int16_t>(d + k + 1);
  const IndexDef& x = def->indexes[k];
  if (x.segment_count > max_key_segments) return SET_ISAM_ERROR(err_too_many_segments);

  isam_files[d].key_numbers[k] = n;
  IsamKeyEntry& key = isam_keys[n];
  key.data_number = d;
  key.pad_byte = static_cast<uint8_t>(x.pad_byte);
  key.null_suppress = x.null_suppress;

  int32_t remaining = x.key_bytes;
  for (uint16_t i = 0; i < x.segment_count; ++i) {
    const KeySegment& s = x.segments[i];
    key.segments[i] = s;
    remaining -= s.length;
    // The serial-number segment tells where a new record's serial goes.
    if ((s.mode & 15) == 3) file_table[d].serial_offset = static_cast<uint16_t>(s.offset + 1);
  }
  // The keys are built into the layer's 64-byte key buffers.
  if (remaining != (x.duplicates == 1 ? 4 : 0) || x.key_bytes > max_key_length) {
    return SET_ISAM_ERROR(err_key_bytes);
  }
  if (x.segment_count < max_key_segments) key.segments[x.segment_count].offset = -1;
  // The keys are built to the definition's shape and compared over the
  // index's: an index file of another shape is not this definition's.
  const FileHeader& shape = file_table[n].header;
  if (shape.key_length != x.key_bytes || (shape.allow_duplicates == 1) != (x.duplicates == 1)) {
    return SET_ISAM_ERROR(err_index_count);
  }
  return 0;
}

int16_t ISAM_CLOSE(IsamFileDef* def) {
  const int16_t d = def->assigned_number;
  if (d < 0 || d >= isam_table_size) return SET_ISAM_ERROR(err_bad_file_number);
  if (isam_files[d].isam_state != isam_state_open) return SET_ISAM_ERROR(err_not_open);
  if (CLOSE_FILE(d) != 0) return SET_ISAM_ERROR(engine_error);

  // An open set over one of these indexes ends with them.
  if (set_index > d && set_index <= d + def->index_count) set_index = -1;
  def->assigned_number = -1;
  IsamFileEntry& entry = isam_files[d];
  entry.isam_state = 0;
  entry.current_position = 0;
  entry.current_deleted = false;
  if (def->index_count > 0) {
    CLOSE_FILE(static_cast<int16_t>(d + 1));
    isam_files[d + 1].isam_state = 0;
  }
  return SET_ISAM_ERROR(engine_error);
}

bool IS_ISAM_KEY(int16_t n) {
  if (n < 0 || n >= isam_table_size) return false;
  const int16_t d = isam_keys[n].data_number;
  if (d < 0 || d >= isam_table_size || isam_files[d].isam_state != isam_state_open) return false;
  for (int k = 0; k < max_isam_indexes && isam_files[d].key_numbers[k] != -1; ++k) {
    if (isam_files[d].key_numbers[k] == n) return true;
  }
  return false;
}
