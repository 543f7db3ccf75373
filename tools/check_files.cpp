// The check form: slots, chain, keys and trees of a fixed-length file,
// areas and free-space index of a variable-length one, all read-only.

#include "tools/check_files.h"

#include <cstring>
#include <vector>

#include "indexes/free_space.h"
#include "indexes/index_check.h"
#include "indexes/key_search.h"
#include "indexes/node_buffer.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "records/engine.h"
#include "records/files.h"
#include "records/fixed_records.h"
#include "tools/record_key.h"
#include "tools/rebuild.h"

namespace {

// Lists what is wrong with a data file and turns the findings into a result code. CHECK_DATA_FILE
// opens the file through the platform first, to tell a file that cannot be opened from one the
// record manager refuses, then branches on its kind. For a fixed-length file CHECK_SLOTS fills
// records and active, two vectors indexed by slot number, and CHECK_KEYS compares each index with
// them. Both read headers from file_table, so the files stay open meanwhile: the data file as
// number 0, index k as 1 + k.
constexpr int16_t data_number = 0;
constexpr int16_t index_number = 1;
constexpr uint8_t deleted_slot = 0xFF;

std::string hex(const uint8_t* key, int length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < length; ++i) {
    out += digits[key[i] >> 4];
    out += digits[key[i] & 15];
  }
  return out;
}

// Whether the file opens for reading; the DOS error in *error otherwise.
bool OPENS(const std::string& name, uint16_t* error) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name.c_str(), platform::access_read_only | platform::share_deny_none);
  if (handle < 0) {
    *error = fs.last_error();
    return false;
  }
  fs.close(handle);
  return true;
}

// The slots of the open fixed file: active records (by slot number) and the
// chain of deleted records. false when a read fails.
bool CHECK_SLOTS(const std::string& name, std::vector<std::vector<uint8_t>>* records, std::vector<bool>* active,
                 std::vector<std::string>* lines) {
  const FileHeader& h = file_table[data_number].header;
  const uint32_t r = h.record_length;
  // Slot 0 starts at the first multiple of the record length at or after byte 128: for 26 bytes,
  // 153 / 26 gives 5, so it starts at 130.
  const int64_t first = static_cast<int64_t>(r) * ((r + 127) / r);
  std::vector<uint8_t> record(r);
  int64_t active_count = 0, deleted_count = 0;
  // logical_end counts as the offset of the last byte in use, hence the - 1. With 26-byte records
  // and a logical_end of 181, the slots at 130 and 156 are read and one at 182, which would end at
  // 207, is not.
  for (int64_t p = first; p + r - 1 <= h.logical_end; p += r) {
    if (READ_FIXED_RECORD(data_number, static_cast<RecordPosition>(p), record.data()) != 0) {
      lines->push_back(name + ": cannot read the record at " + std::to_string(p) + ", error " +
                       std::to_string(engine_error));
      return false;
    }
    const bool in_use = record[0] != deleted_slot;
    active->push_back(in_use);
    // A deleted slot gets an empty vector, so that an index into records is still the slot number.
    records->push_back(in_use ? record : std::vector<uint8_t>());
    (in_use ? active_count : deleted_count) += 1;
  }
  if (h.active_count != active_count)
    lines->push_back(name + ": active_count is " + std::to_string(h.active_count) + ", the slots hold " +
                     std::to_string(active_count) + " active records");
  std::vector<bool> on_chain(active->size(), false);
  int64_t chained = 0;
  // Follows the links from the header until 0. Each link is tested as a slot, as deleted and as
  // not yet visited before the record there is read, so a damaged chain stops the walk instead of
  // sending it astray or round for ever.
  for (uint32_t p = h.free_chain; p != 0;) {
    // With 26-byte records, position 182 is slot (182 - 130) / 26 = 2, while 140 leaves a
    // remainder of 10 and is no slot.
    const int64_t slot = (static_cast<int64_t>(p) - first) / r;
    if (p < first || (p - first) % r != 0 || slot >= static_cast<int64_t>(active->size())) {
      lines->push_back(name + ": the chain of deleted records leads to " + std::to_string(p) +
                       ", which is not a slot of the file");
      break;
    }
    if ((*active)[static_cast<size_t>(slot)]) {
      lines->push_back(name + ": the chain of deleted records leads to the active record at " + std::to_string(p));
      break;
    }
    if (on_chain[static_cast<size_t>(slot)]) {
      lines->push_back(name + ": the chain of deleted records loops at " + std::to_string(p));
      break;
    }
    on_chain[static_cast<size_t>(slot)] = true;
    ++chained;
    if (READ_FIXED_RECORD(data_number, p, record.data()) != 0) return false;
    // Bytes 1 to 4 of a deleted record hold the position of the next one, low byte first.
    p = platform::get_le32(record.data() + 1);
  }
  // Each chained slot is deleted and counted once, so the difference cannot be negative. After a
  // bad link it covers the deleted slots the walk did not reach: 3 deleted and 1 visited give 2.
  if (chained != deleted_count)
    lines->push_back(name + ": " + std::to_string(deleted_count - chained) +
                     " deleted records are not on the chain of deleted records");
  return true;
}

// The keys of index k of the definition against the records.
void CHECK_KEYS(const IsamFileDef& def, int16_t k, const std::string& index_name,
                const std::vector<std::vector<uint8_t>>& records, const std::vector<bool>& active,
                std::vector<std::string>* lines) {
  const auto n = static_cast<int16_t>(index_number + k);
  const IndexDef& index = def.indexes[k];
  const std::string what = index_name + " " + index.symbolic_name;
  IndexCheck tree{};
  if (CHECK_INDEX(n, &tree) != 0) {
    lines->push_back(what + ": invariant " + std::to_string(tree.broken) + " broken at node " +
                     std::to_string(tree.node) + ": " + tree.detail);
    return;  // the walks below need a sound tree
  }
  const FileHeader& h = file_table[data_number].header;
  const uint32_t r = h.record_length;
  const int64_t first = static_cast<int64_t>(r) * ((r + 127) / r);
  const uint16_t length = file_table[n].header.key_length;
  uint8_t key[max_key_length], built[max_key_length];
  // Counts the correct keys per slot. A key that fails a test below is not counted, so a record
  // whose only key is wrong is reported a second time as having no key.
  std::vector<int> seen(active.size(), 0);
  for (RecordPosition p = FIRST_KEY(n, key); p != 0; p = NEXT_KEY(n, key)) {
    const int64_t slot = (static_cast<int64_t>(p) - first) / r;
    if (p < first || (p - first) % r != 0 || slot >= static_cast<int64_t>(active.size())) {
      lines->push_back(what + ": the key " + hex(key, length) + " points at " + std::to_string(p) +
                       ", which is not a slot of the data file");
      continue;
    }
    const auto s = static_cast<size_t>(slot);
    if (!active[s]) {
      lines->push_back(what + ": the key " + hex(key, length) + " points at the deleted record at " +
                       std::to_string(p));
      continue;
    }
    // A result of 0 means that the record builds no key for this index, so a key pointing at it is
    // wrong too.
    if (RECORD_KEY(index, records[s].data(), r, p, built) == 0 || std::memcmp(built, key, length) != 0) {
      lines->push_back(what + ": the key " + hex(key, length) + " is not the key of the record at " +
                       std::to_string(p));
      continue;
    }
    // Testing for exactly 2 gives one line per record, however many more keys follow.
    if (++seen[s] == 2) lines->push_back(what + ": the record at " + std::to_string(p) + " is indexed twice");
  }
  for (size_t s = 0; s < active.size(); ++s) {
    if (!active[s] || seen[s] != 0) continue;
    const auto p = static_cast<RecordPosition>(first + static_cast<int64_t>(s) * r);
    // A record that builds no key for this index is rightly absent from it.
    if (RECORD_KEY(index, records[s].data(), r, p, built) == 0) continue;
    lines->push_back(what + ": the record at " + std::to_string(p) + " has no key " + hex(built, length));
  }
}

}  // namespace

int CHECK_DATA_FILE(const std::string& name, const IsamFileDef* def, std::vector<std::string>* lines) {
  // lines may already hold the findings of earlier calls; only growth from here on counts as a
  // problem.
  const size_t before = lines->size();
  uint16_t error = 0;
  if (!OPENS(name, &error)) {
    lines->push_back(name + ": cannot open, DOS error " + std::to_string(error));
    return check_unreadable;
  }
  if (OPEN_FILE(data_number, name.c_str(), mode_read_only) != 0) {
    const int16_t code = engine_error;
    lines->push_back(name + (code == 15 ? ": carries the rebuild mark" : ": the record manager refuses it, error " +
                                                                            std::to_string(code)));
    return check_problems;
  }
  const FileHeader& h = file_table[data_number].header;
  bool readable = true;
  if (h.file_kind == kind_variable) {
    FreeSpaceCheck space{};
    if (CHECK_FREE_SPACE(data_number, &space) != 0) {
      // Only a failed read makes the file unreadable; another broken invariant is a problem in a
      // file that could be read.
      if (space.broken == space_read_failed) readable = false;
      lines->push_back(name + ": free space invariant " + std::to_string(space.broken) +
                       (space.broken == space_index ? " (tree invariant " + std::to_string(space.index_broken) + ")"
                                                    : std::string()) +
                       " at " + std::to_string(space.area) + ": " + space.detail);
    }
  } else if (h.file_kind == kind_fixed) {
    std::vector<std::vector<uint8_t>> records;
    std::vector<bool> active;
    readable = CHECK_SLOTS(name, &records, &active, lines);
    if (readable && def != nullptr) {
      // MEMBER.DAT gives MEMBER.IDX. An index file that is missing or refused counts as a problem,
      // not as unreadable, because readable speaks for the data file alone.
      const std::string index_name = name.substr(0, name.rfind('.')) + ".IDX";
      if (!OPENS(index_name, &error)) {
        lines->push_back(index_name + ": cannot open, DOS error " + std::to_string(error));
      } else if (OPEN_FILE(index_number, index_name.c_str(), mode_read_only) != 0) {
        lines->push_back(index_name + ": the record manager refuses it, error " + std::to_string(engine_error));
      } else {
        // member_count leaves out the first index: a file of 3 indexes has 2 there.
        if (file_table[index_number].header.file_kind != 1 ||
            file_table[index_number].header.member_count + 1 != def->index_count) {
          lines->push_back(index_name + ": not an index file of " + std::to_string(def->index_count) + " indexes");
        } else {
          for (int16_t k = 0; k < def->index_count; ++k) {
            // CHECK_KEYS compares key_length bytes with a key built from the definition, so it
            // needs both lengths to agree.
            if (file_table[index_number + k].header.key_length != def->indexes[k].key_bytes) {
              lines->push_back(index_name + " " + def->indexes[k].symbolic_name + ": keys of " +
                               std::to_string(file_table[index_number + k].header.key_length) + " bytes, not " +
                               std::to_string(def->indexes[k].key_bytes));
              continue;
            }
            CHECK_KEYS(*def, k, index_name, records, active, lines);
          }
        }
        CLOSE_FILE(index_number);
      }
    }
  } else {
    lines->push_back(name + ": is an index file, not a data file");
  }
  CLOSE_FILE(data_number);
  // A failed read outweighs the problems listed, since the check did not get through the file.
  if (!readable) return check_unreadable;
  return lines->size() == before ? check_sound : check_problems;
}
