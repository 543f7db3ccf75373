// Keyed record operations: the reads through keys, the open set, the first
// record of a file, and the rewrite and delete with their undo.

#include "isam/keyed_records.h"

#include <cstring>

#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "isam/isam_open.h"
#include "isam/key_build.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"

uint8_t set_key[64];
uint16_t set_length = 0;
int16_t set_index = -1;
uint8_t result_key[64];
uint8_t built_key[64];

namespace {

inline constexpr uint8_t deleted_mark = 0xFF;

// The block of key number n when it is an index of an open definition;
// nullptr with isam_error set otherwise.
FileControlBlock* KEY_BLOCK(int16_t n) {
  FileControlBlock* index = LOCATE_FILE(n);
  if (!index) {
    SET_ISAM_ERROR(engine_error);
    return nullptr;
  }
  if (n >= isam_table_size) {
    SET_ISAM_ERROR(err_bad_file_number);
    return nullptr;
  }
  if (!IS_ISAM_KEY(n)) {
    SET_ISAM_ERROR(err_not_open);
    return nullptr;
  }
  return index;
}

// Makes the record at p (found through an index of d, or by the scan of d)
// the current record of d, read into buffer.
int16_t TAKE_RECORD(int16_t d, RecordPosition p, uint8_t* buffer) {
  if (p == 0) return SET_ISAM_ERROR(engine_error != 0 ? engine_error : err_no_more_records);
  if (READ_FIXED_RECORD(d, p, buffer) != 0) return SET_ISAM_ERROR(engine_error);
  if (buffer[0] == deleted_mark && file_table[d].header.file_kind == kind_fixed) {
    return SET_ISAM_ERROR(err_deleted_record);
  }
  IsamFileEntry& entry = isam_files[d];
  entry.current_position = p;
  entry.current_image = buffer;
  entry.current_deleted = false;
  return SET_ISAM_ERROR(0);
}

// The end of both set reads: p and result_key from the search.
int16_t END_SET_READ(int16_t n, FileControlBlock* index, RecordPosition p, uint8_t* buffer) {
  const int16_t d = isam_keys[n].data_number;
  if (p == 0) {
    set_index = -1;
    return TAKE_RECORD(d, 0, buffer);
  }
  if (std::memcmp(result_key, set_key, set_length) != 0) {
    set_index = -1;
    return SET_ISAM_ERROR(err_no_more_records);
  }
  set_index = n;
  const uint16_t key_length = index->header.key_length;
  std::memcpy(set_key + set_length, result_key + set_length, key_length - set_length);
  return TAKE_RECORD(d, p, buffer);
}

// The current record of d for a change; 0 with isam_error set when none.
RecordPosition CURRENT_RECORD(int16_t d) {
  isam_error = 0;
  FileControlBlock* block = LOCATE_FILE(d);
  if (!block) {
    SET_ISAM_ERROR(engine_error);
    return 0;
  }
  if (d >= isam_table_size) {
    SET_ISAM_ERROR(err_bad_file_number);
    return 0;
  }
  if (block->header.file_kind != kind_fixed) {
    SET_ISAM_ERROR(err_wrong_kind);
    return 0;
  }
  if (isam_files[d].current_position == 0) {
    SET_ISAM_ERROR(err_no_current);
    return 0;
  }
  return isam_files[d].current_position;
}

int16_t INDEX_COUNT(int16_t d) {
  int16_t count = 0;
  while (count < max_isam_indexes && isam_files[d].key_numbers[count] != -1) ++count;
  return count;
}

// Whether a failed ADD_KEY or DELETE_KEY may have changed the index: the
// codes below are given before anything is changed; a transfer failure may
// come after the nodes in the cache were changed.
bool INDEX_MAY_HAVE_CHANGED(int16_t code) {
  switch (code) {
    case 0:
    case err_key_exists:
    case err_key_mismatch:
    case err_key_not_found:
    case err_zero_key_position:
    case err_read_only:
    case err_bad_file_number:
    case err_not_open:
    case err_not_started:
    case err_reopen_failed:
      return false;
    default:
      return true;
  }
}

// After DELETE_FIXED_RECORD failed: if the deletion mark may be on disk,
// the record's image goes back over it, and if the chain already took the
// record (only the header write failed), the chain and the count go back
// too. 105 when that fails.
void RESTORE_SLOT(int16_t d, RecordPosition p, const uint8_t* image, uint32_t old_free,
                  int32_t old_active) {
  const int16_t code = isam_error;
  FileHeader& h = file_table[d].header;
  const bool chained = h.free_chain != old_free;
  if (!chained && code != err_write_failed) return;
  if (WRITE_FIXED_RECORD(d, p, image) != 0) {
    SET_ISAM_ERROR(err_undo_failed);
    return;
  }
  if (chained) {
    h.free_chain = old_free;
    h.active_count = old_active;
    if (WRITE_HEADERS(&file_table[d]) != 0) SET_ISAM_ERROR(err_undo_failed);
  }
}

}  // namespace

int16_t FIRST_IN_SET(int16_t n, const uint8_t* target, uint8_t* buffer, int16_t length) {
  set_index = -1;
  FileControlBlock* index = KEY_BLOCK(n);
  if (!index) return isam_error;
  const uint8_t type = static_cast<uint8_t>(index->header.key_type & ~0x10);
  if (type >= 1 && type <= 3) return SET_ISAM_ERROR(err_key_type_search);

  const uint16_t key_length = index->header.key_length;
  if (length < 0) length = 0;
  set_length = static_cast<uint16_t>(length) < key_length ? static_cast<uint16_t>(length) : key_length;
  std::memcpy(set_key, target, set_length);
  std::memset(set_key + set_length, 0, key_length - set_length);
  const RecordPosition p = FIND_GREATER_EQUAL(n, set_key, result_key);
  return END_SET_READ(n, index, p, buffer);
}

int16_t NEXT_IN_SET(int16_t n, uint8_t* buffer) {
  FileControlBlock* index = LOCATE_FILE(n);
  if (!index) return SET_ISAM_ERROR(engine_error);
  if (set_index != n) return SET_ISAM_ERROR(err_no_set);
  const RecordPosition p = FIND_GREATER(n, set_key, result_key);
  return END_SET_READ(n, index, p, buffer);
}

int16_t FIND_RECORD(int16_t n, const uint8_t* key, uint8_t* buffer) {
  if (!KEY_BLOCK(n)) return isam_error;
  const RecordPosition p = FIND_EQUAL(n, key);
  return TAKE_RECORD(isam_keys[n].data_number, p, buffer);
}

int16_t FIRST_RECORD(int16_t f, uint8_t* buffer) {
  FileControlBlock* block = LOCATE_FILE(f);
  if (!block) return SET_ISAM_ERROR(engine_error);
  if (f >= isam_table_size) return SET_ISAM_ERROR(err_bad_file_number);

  const int16_t kind = block->header.file_kind;
  if (kind == kind_index) {
    if (!IS_ISAM_KEY(f)) return SET_ISAM_ERROR(err_not_open);
    const RecordPosition p = FIRST_KEY(f, result_key);
    return TAKE_RECORD(isam_keys[f].data_number, p, buffer);
  }
  // Variable-length data files have no record slots to scan.
  if (kind != kind_fixed) return SET_ISAM_ERROR(err_wrong_kind);
  if (isam_files[f].isam_state != isam_state_open) return SET_ISAM_ERROR(err_not_open);

  engine_error = 0;
  isam_error = 0;
  const uint32_t r = block->header.record_length;
  if (r == 0) return SET_ISAM_ERROR(err_record_too_short);
  RecordPosition p = FIRST_SLOT(static_cast<uint16_t>(r));
  int16_t code = 0;
  for (;;) {
    if (CHECK_POSITION(block, p) != 0) {
      code = engine_error;
      break;
    }
    uint8_t first = 0;
    if (BLOCK_IO(io_read, block, p, &first, 1) != 0) {
      code = engine_error;
      break;
    }
    if (first != deleted_mark) {
      code = TAKE_RECORD(f, p, buffer);
      break;
    }
    p += r;
  }
  if (code == err_past_end || code == err_read_failed) return SET_ISAM_ERROR(err_no_more_records);
  return SET_ISAM_ERROR(code);
}

int16_t DELETE_RECORD(int16_t d) {
  const RecordPosition p = CURRENT_RECORD(d);
  if (p == 0) return isam_error;
  IsamFileEntry& entry = isam_files[d];
  const uint8_t* image = entry.current_image;
  const int16_t count = INDEX_COUNT(d);

  for (int16_t k = 0; k < count; ++k) {
    const int16_t n = entry.key_numbers[k];
    if (BUILD_KEY(n, image, built_key, 0) == 0) continue;  // no entry in this index
    if (DELETE_KEY(n, built_key, p) != 0) {
      SET_ISAM_ERROR(engine_error);
      // A transfer failure may leave the key out of this index already.
      if (INDEX_MAY_HAVE_CHANGED(isam_error)) {
        const int16_t rc = ADD_KEY(n, built_key, p, 0);
        if (rc != 0 && rc != err_key_exists) SET_ISAM_ERROR(err_undo_failed);
      }
      UNDO_KEYS(2, d, k, image, 0, p);
      return isam_error;
    }
  }

  // A record deleted through the layer is on the chain of deleted records
  // already; deleting it again would chain it twice.
  if (entry.current_deleted) {
    SET_ISAM_ERROR(err_deleted_record);
    UNDO_KEYS(2, d, count, image, 0, p);
    return isam_error;
  }
  const FileHeader& h = file_table[d].header;
  const uint32_t old_free = h.free_chain;
  const int32_t old_active = h.active_count;
  if (DELETE_FIXED_RECORD(d, p) != 0) {
    SET_ISAM_ERROR(engine_error);
    RESTORE_SLOT(d, p, image, old_free, old_active);
    UNDO_KEYS(2, d, count, image, 0, p);
    return isam_error;
  }
  entry.current_deleted = true;
  return 0;
}

int16_t ADD_RECORD(int16_t d, const uint8_t* image) {
  isam_error = 0;
  FileControlBlock* block = LOCATE_FILE(d);
  if (!block) return SET_ISAM_ERROR(engine_error);
  if (d >= isam_table_size) return SET_ISAM_ERROR(err_bad_file_number);
  if (block->header.file_kind != kind_fixed) return SET_ISAM_ERROR(err_wrong_kind);
  if (isam_files[d].isam_state != isam_state_open) return SET_ISAM_ERROR(err_not_open);
  if (!image) return SET_ISAM_ERROR(err_no_buffer);
  IsamFileEntry& entry = isam_files[d];
  const int16_t count = INDEX_COUNT(d);

  // A taken key of a unique index is found before anything changes.
  for (int16_t k = 0; k < count; ++k) {
    const int16_t n = entry.key_numbers[k];
    if (file_table[n].header.allow_duplicates != 0) continue;
    if (BUILD_KEY(n, image, built_key, 0) == 0) continue;
    engine_error = 0;
    if (FIND_EQUAL(n, built_key) != 0) return SET_ISAM_ERROR(err_key_exists);
    if (engine_error != 0) return SET_ISAM_ERROR(engine_error);
  }

  const RecordPosition p = NEW_FIXED_RECORD(d);
  if (p == 0) return SET_ISAM_ERROR(engine_error);
  // Takes the record out again: the first `added` keys, then the slot.
  const auto undo = [&](int16_t added) {
    for (int16_t k = static_cast<int16_t>(added - 1); k >= 0; --k) {
      const int16_t n = entry.key_numbers[k];
      if (BUILD_KEY(n, image, built_key, p) != 0 && DELETE_KEY(n, built_key, p) != 0) SET_ISAM_ERROR(err_undo_failed);
    }
    if (DELETE_FIXED_RECORD(d, p) != 0) SET_ISAM_ERROR(err_undo_failed);
    return isam_error;
  };
  if (WRITE_FIXED_RECORD(d, p, image) != 0) {
    SET_ISAM_ERROR(engine_error);
    // The slot holds part of the image at most: written whole, then deleted.
    if (WRITE_FIXED_RECORD(d, p, image) != 0) return SET_ISAM_ERROR(err_undo_failed);
    return undo(0);
  }
  for (int16_t k = 0; k < count; ++k) {
    const int16_t n = entry.key_numbers[k];
    if (BUILD_KEY(n, image, built_key, p) == 0) continue;
    if (ADD_KEY(n, built_key, p, 0) != 0) {
      SET_ISAM_ERROR(engine_error);
      if (INDEX_MAY_HAVE_CHANGED(isam_error)) {
        const int16_t rc = DELETE_KEY(n, built_key, p);
        if (rc != 0 && rc != err_key_not_found) SET_ISAM_ERROR(err_undo_failed);
      }
      return undo(k);
    }
  }
  entry.current_position = p;
  entry.current_image = image;
  entry.current_deleted = false;
  return 0;
}

int16_t REWRITE_RECORD(int16_t d, const uint8_t* new_image) {
  const RecordPosition p = CURRENT_RECORD(d);
  if (p == 0) return isam_error;
  IsamFileEntry& entry = isam_files[d];
  // Writing over a deleted record would overwrite its link in the chain of
  // deleted records.
  if (entry.current_deleted) return SET_ISAM_ERROR(err_deleted_record);
  if (!new_image) return SET_ISAM_ERROR(err_no_buffer);
  const int16_t count = INDEX_COUNT(d);

  for (int16_t k = 0; k < count; ++k) {
    const int16_t n = entry.key_numbers[k];
    const int16_t old_length = BUILD_KEY(n, entry.current_image, result_key, p);
    const int16_t new_length = BUILD_KEY(n, new_image, built_key, p);
    if (COMPARE_KEYS(built_key, result_key, &file_table[n]) == 0) continue;

    if (old_length != 0 && DELETE_KEY(n, result_key, p) != 0) {
      SET_ISAM_ERROR(engine_error);
      if (INDEX_MAY_HAVE_CHANGED(isam_error)) {
        const int16_t rc = ADD_KEY(n, result_key, p, 0);
        if (rc != 0 && rc != err_key_exists) SET_ISAM_ERROR(err_undo_failed);
      }
      UNDO_KEYS(3, d, k, new_image, p, p);
      return isam_error;
    }
    if (new_length != 0 && ADD_KEY(n, built_key, p, 0) != 0) {
      SET_ISAM_ERROR(engine_error);
      // A transfer failure may leave the new key in this index already.
      if (INDEX_MAY_HAVE_CHANGED(isam_error)) {
        const int16_t rc = DELETE_KEY(n, built_key, p);
        if (rc != 0 && rc != err_key_not_found) SET_ISAM_ERROR(err_undo_failed);
      }
      // The old key goes back only if the record had one here.
      if (old_length != 0 && ADD_KEY(n, result_key, p, 0) != 0) SET_ISAM_ERROR(err_undo_failed);
      UNDO_KEYS(3, d, k, new_image, p, p);
      return isam_error;
    }
  }

  if (WRITE_FIXED_RECORD(d, p, new_image) != 0) {
    SET_ISAM_ERROR(engine_error);
    // A write that failed on its way may have stored part of the new image:
    // the old one goes back over the slot first, so the record is never
    // half new. The other codes are given before anything is written.
    if (isam_error == err_write_failed && WRITE_FIXED_RECORD(d, p, entry.current_image) != 0)
      SET_ISAM_ERROR(err_undo_failed);
    UNDO_KEYS(3, d, count, new_image, p, p);
    return isam_error;
  }
  entry.current_position = p;
  entry.current_image = new_image;
  return 0;
}

int16_t UNDO_KEYS(int16_t mode, int16_t d, int16_t count, const uint8_t* image, RecordPosition p,
                  RecordPosition old_p) {
  const IsamFileEntry& entry = isam_files[d];
  for (int16_t k = static_cast<int16_t>(count - 1); k >= 0; --k) {
    const int16_t n = entry.key_numbers[k];
    if (mode == 2) {
      if (BUILD_KEY(n, image, built_key, 0) != 0 && ADD_KEY(n, built_key, old_p, 0) != 0) {
        SET_ISAM_ERROR(err_undo_failed);
      }
      continue;
    }
    const int16_t old_length = BUILD_KEY(n, entry.current_image, result_key, old_p);
    const int16_t new_length = BUILD_KEY(n, image, built_key, p);
    if (p == old_p && COMPARE_KEYS(built_key, result_key, &file_table[n]) == 0) continue;
    if (new_length != 0 && DELETE_KEY(n, built_key, p) != 0) SET_ISAM_ERROR(err_undo_failed);
    if (old_length != 0 && ADD_KEY(n, result_key, old_p, 0) != 0) SET_ISAM_ERROR(err_undo_failed);
  }
  return isam_error;
}
