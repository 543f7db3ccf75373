// The index rebuild: the decision from the data file's header, the mark,
// the fresh index file and the walk of the data file's slots.
//
// Order of a rebuild and what each failure leaves:
//   1. the data file's header is read and checked: a failure changes nothing;
//   2. the mark is cleared (one byte at offset 16);
//   3. the old index file is deleted and a fresh one created;
//   4. the pair is opened through the definition and every active record
//      entered in every index;
//   5. the pair is closed.
// A failure from step 2 on deletes the index file (so that it is missing
// and the next run rebuilds it) and writes the mark back if it was there.

#include "tools/rebuild.h"

#include <cstdio>
#include <vector>

#include "indexes/index_file.h"
#include "indexes/key_insert.h"
#include "indexes/node_buffer.h"
#include "isam/key_build.h"
#include "platform/file_system.h"
#include "records/engine.h"
#include "records/files.h"
#include "records/fixed_records.h"

namespace {

constexpr uint8_t deleted_slot = 0xFF;

// The rebuild under way, for the undo after a fatal error of the record
// manager.
struct Unfinished {
  bool active = false;
  bool marked = false;
  std::string data, index;
} unfinished;

// Drops the cached nodes of the index file numbers first..last, written or
// not: after a failed write the cache keeps the node changed, and the file
// is deleted anyway.
void DISCARD_INDEX_NODES(int16_t first, int16_t last) {
  for (int16_t i = 0; i < buffer_count; ++i) {
    NodeBuffer& buffer = node_buffers[i];
    if (buffer.owner_file < first || buffer.owner_file > last) continue;
    buffer.changed = 'n';
    buffer.owner_file = -1;
  }
}

std::string dos_error_text(const char* what, const std::string& name) {
  return std::string(what) + " " + name + ", DOS error " + std::to_string(platform::fs().last_error());
}

// Whether the file opens for reading; *absent is set when it fails because
// the file (or its directory) is not there.
bool FILE_OPENS(const std::string& name, bool* absent) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name.c_str(), platform::access_read_only | platform::share_deny_none);
  if (handle >= 0) {
    fs.close(handle);
    *absent = false;
    return true;
  }
  const uint16_t error = fs.last_error();
  *absent = error == platform::dos_file_not_found || error == platform::dos_path_not_found;
  return false;
}

// Reads the first header_size bytes of the file; "" or what failed.
std::string READ_DATA_HEADER(const std::string& name, uint8_t bytes[header_size]) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name.c_str(), platform::access_read_only | platform::share_deny_none);
  if (handle < 0) return dos_error_text("cannot open", name);
  const int32_t got = fs.read(handle, bytes, header_size);
  fs.close(handle);
  if (got < 0) return dos_error_text("cannot read", name);
  if (got != header_size) return name + " is not a record-manager file (shorter than its header)";
  return "";
}

// Writes the update flag byte of the data file; "" or what failed.
std::string WRITE_UPDATE_FLAG(const std::string& name, uint8_t value) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name.c_str(), platform::access_read_write);
  if (handle < 0) return dos_error_text("cannot open for writing", name);
  std::string failure;
  if (fs.seek(handle, update_flag_offset, platform::seek_from_start) != update_flag_offset)
    failure = dos_error_text("cannot seek in", name);
  else if (fs.write(handle, &value, 1) != 1)
    failure = dos_error_text("cannot write the update flag of", name);
  if (fs.close(handle) != 0 && failure.empty()) failure = dos_error_text("cannot close", name);
  return failure;
}

// What is wrong with the header for a data file of the definition, or "".
std::string CHECK_DATA_HEADER(const IsamFileDef& def, const std::string& name, const FileHeader& h) {
  if (h.signature != format_signature) return name + " is not a record-manager file (signature " +
                                               std::to_string(h.signature) + ")";
  if (h.file_kind != kind_fixed) return name + " is not a fixed-length data file (kind " +
                                        std::to_string(h.file_kind) + ")";
  if (h.record_length != def.data_record_length)
    return name + " has records of " + std::to_string(h.record_length) + " bytes, not " +
           std::to_string(def.data_record_length);
  if (h.update_flag != 0 && h.update_flag != rebuild_mark)
    return name + " has an unknown update flag " + std::to_string(h.update_flag);
  if (h.member_count != 0 || h.member_number != 0) return name + " is not a plain data file (members in its header)";
  return "";
}

// Enters every active record of the open definition's data file; "" or
// what failed. *records counts the records entered.
std::string ENTER_ALL_RECORDS(const IsamFileDef& def, int32_t* records) {
  const int16_t d = def.assigned_number;
  FileControlBlock* block = LOCATE_FILE(d);
  if (block == nullptr) return "cannot locate the data file, error " + std::to_string(engine_error);
  const uint32_t r = block->header.record_length;
  const int64_t end = block->header.logical_end;
  std::vector<uint8_t> record(r);
  for (int64_t p = static_cast<int64_t>(r) * ((r + 127) / r); p + r - 1 <= end; p += r) {
    const auto position = static_cast<RecordPosition>(p);
    if (READ_FIXED_RECORD(d, position, record.data()) != 0)
      return "cannot read the record at " + std::to_string(p) + ", error " + std::to_string(engine_error);
    if (record[0] == deleted_slot) continue;
    int16_t failed_index = 0;
    const int16_t rc = ENTER_RECORD_KEYS(def, record.data(), position, &failed_index);
    if (rc != 0)
      return "cannot enter the record at " + std::to_string(p) + " in " + def.indexes[failed_index].symbolic_name +
             ", error " + std::to_string(rc);
    ++*records;
  }
  return "";
}

}  // namespace

int16_t ENTER_RECORD_KEYS(const IsamFileDef& def, const uint8_t* record, RecordPosition position,
                          int16_t* failed_index) {
  for (int16_t k = 0; k < def.index_count; ++k) {
    const auto n = static_cast<int16_t>(def.assigned_number + 1 + k);
    uint8_t key[64];
    if (BUILD_KEY(n, record, key, position) == 0) continue;
    const int16_t rc = ADD_KEY(n, key, position, 0);
    if (rc != 0) {
      *failed_index = k;
      return rc;
    }
  }
  return 0;
}

RebuildResult REBUILD_INDEX_FILE(IsamFileDef& def) {
  RebuildResult result;
  const std::string base = def.base_name;
  const std::string data = base + ".DAT", index = base + ".IDX";

  bool absent = false;
  if (!FILE_OPENS(data, &absent)) {
    if (!absent) result.failure = dos_error_text("cannot open", data);
    return result;
  }
  uint8_t bytes[header_size];
  result.failure = READ_DATA_HEADER(data, bytes);
  if (!result.failure.empty()) return result;
  FileHeader header;
  DECODE_HEADER(bytes, &header);
  result.failure = CHECK_DATA_HEADER(def, data, header);
  if (!result.failure.empty()) return result;

  const bool marked = header.update_flag == rebuild_mark;
  const bool index_there = FILE_OPENS(index, &absent);
  if (!index_there && !absent) {
    result.failure = dos_error_text("cannot open", index);
    return result;
  }
  if (!marked && index_there) return result;
  result.rebuilt = true;

  if (marked) {
    result.failure = WRITE_UPDATE_FLAG(data, 0);
    if (!result.failure.empty()) return result;
  }
  unfinished = {true, marked, data, index};

  int16_t index_number = -1;     // the index file's number while it is open outside the definition
  bool definition_open = false;  // the pair is open through the definition
  if (index_there && platform::fs().remove(index.c_str()) != 0) {
    result.failure = dos_error_text("cannot delete", index);
  } else {
    std::vector<IndexSpec> shapes;
    for (int16_t k = 0; k < def.index_count; ++k) {
      const IndexDef& one = def.indexes[k];
      shapes.push_back({one.key_bytes, static_cast<uint8_t>(one.key_kind), one.duplicates == 1});
    }
    const int16_t d = ASSIGN_NUMBERS(&def);
    if (d < 0) {
      result.failure = "no free file numbers for " + base + ", error " + std::to_string(isam_error);
    } else if (CREATE_INDEX_FILE(static_cast<int16_t>(d + 1), index.c_str(), rebuild_node_size, def.index_extension,
                                 def.index_mode, def.index_count, shapes.data()) != 0) {
      if (file_table[d + 1].state != 'n') index_number = static_cast<int16_t>(d + 1);
      result.failure = "cannot create " + index + ", error " + std::to_string(engine_error);
    } else if (CLOSE_FILE(static_cast<int16_t>(d + 1)) != 0) {
      index_number = static_cast<int16_t>(d + 1);
      result.failure = "cannot close " + index + ", error " + std::to_string(engine_error);
    } else if (ISAM_OPEN(&def) != 0) {
      result.failure = "cannot open " + base + " through its definition, error " + std::to_string(isam_error);
    } else {
      // A failed entry leaves the closing to the undo, which drops the nodes
      // that could not be written first.
      definition_open = true;
      result.failure = ENTER_ALL_RECORDS(def, &result.records);
      if (result.failure.empty()) {
        if (ISAM_CLOSE(&def) != 0)
          result.failure = "cannot close " + base + ", error " + std::to_string(engine_error);
        else
          definition_open = false;
      }
    }
  }
  if (result.failure.empty()) {
    unfinished.active = false;
    return result;
  }

  // Undo: the index file goes, the mark comes back.
  if (definition_open && def.assigned_number >= 0) {
    DISCARD_INDEX_NODES(static_cast<int16_t>(def.assigned_number + 1),
                        static_cast<int16_t>(def.assigned_number + def.index_count));
    ISAM_CLOSE(&def);
  }
  if (index_number >= 0) {
    DISCARD_INDEX_NODES(index_number, static_cast<int16_t>(index_number + def.index_count - 1));
    CLOSE_FILE(index_number);
  }
  const std::string mark_failure = UNDO_UNFINISHED_REBUILD();
  if (!mark_failure.empty()) result.failure += "; " + mark_failure;
  return result;
}

std::string UNDO_UNFINISHED_REBUILD() {
  if (!unfinished.active) return "";
  unfinished.active = false;
  platform::fs().remove(unfinished.index.c_str());
  return unfinished.marked ? WRITE_UPDATE_FLAG(unfinished.data, rebuild_mark) : "";
}
