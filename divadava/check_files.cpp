// The check form: slots, chain, keys and trees of a fixed-length file,
// areas and free-space index of a variable-length one, all read-only.

#include "divadava/check_files.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "indexes/free_space.h"
#include "indexes/index_check.h"
#include "indexes/key_search.h"
#include "indexes/node_cache.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "platform/progress.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "divadava/record_key.h"
#include "divadava/rebuild.h"

namespace {

constexpr int16_t data_number = 0;
constexpr int16_t index_number = 1;
constexpr uint8_t deleted_slot = 0xFF;
constexpr uint32_t slot_block_bytes = 32768;  // the records read at a time

// The pairs (key, position) of one index, added up without their order: the
// keys the records build, taken in slot order, against the keys the index
// holds, taken in key order, with no record read for a key. Two sums of two
// different mixes of each pair (128 bits); a pair missing, extra or changed
// changes both. Only when they differ are the records looked up key by key
// to name the problems.
struct KeySums {
  uint64_t count = 0;
  uint64_t first = 0;
  uint64_t second = 0;

  void add(const uint8_t* key, uint16_t length, RecordPosition p) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(p) << 8) ^ length;
    for (uint16_t i = 0; i < length; i += 8) {
      uint64_t chunk = 0;
      for (uint16_t j = 0; j < 8 && i + j < length; ++j) chunk |= static_cast<uint64_t>(key[i + j]) << (8 * j);
      h = MIX(h ^ chunk) + 0x632BE59BD9B4E019ull;
    }
    ++count;
    first += MIX(h);
    second += MIX(h ^ 0xD6E8FEB86659FD93ull) | 1;
  }
  bool operator==(const KeySums&) const = default;

 private:
  static uint64_t MIX(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }
};

std::string hex(const uint8_t* key, int length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < length; ++i) {
    out += digits[key[i] >> 4];
    out += digits[key[i] & 15];
  }
  return out;
}

// The problems of one file, up to the budget, and why the check could not
// go on when it could not.
struct Findings {
  std::vector<std::string>* lines;
  std::string* failure;
  int problems = 0;

  // false once the budget is spent: the caller stops looking.
  bool add(const std::string& line) {
    if (full()) return false;
    lines->push_back(line);
    if (++problems == check_problem_budget)
      lines->push_back("... the check stopped after " + std::to_string(check_problem_budget) +
                       " problems; rebuild the file and check it again for the rest");
    return !full();
  }
  bool full() const { return problems >= check_problem_budget; }
  // A host failure: the file could not be checked.
  bool cannot(const std::string& what, const std::string& name, uint16_t dos_error) {
    *failure = name + ": " + what + ": " + DOS_REASON(dos_error);
    return false;
  }
  bool stopped() const { return full() || !failure->empty(); }
};

std::string rebuild_advice(const std::string& data_name) { return "run divadava " + data_name; }

// Whether the file opens for reading, with its size in *size when asked;
// the DOS error in *error otherwise.
bool OPENS(const std::string& name, uint16_t* error, int64_t* size = nullptr) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name.c_str(), platform::access_read_only | platform::share_deny_none);
  if (handle < 0) {
    *error = fs.last_error();
    return false;
  }
  const int64_t end = size != nullptr ? fs.seek(handle, 0, platform::seek_from_end) : 0;
  if (end < 0) *error = fs.last_error();
  fs.close(handle);
  if (size != nullptr) *size = end;
  return end >= 0;
}

// The slots of the open fixed file as they are read a block at a time.
class SlotReader {
 public:
  explicit SlotReader(uint32_t record_length)
      : r_(record_length), per_block_(std::max<uint32_t>(1, slot_block_bytes / record_length)),
        block_(static_cast<size_t>(per_block_) * record_length) {}
  // The record at position p (the slots must be asked for in ascending
  // order); nullptr when the read failed (engine_error set).
  const uint8_t* at(RecordPosition p) {
    if (count_ == 0 || p < start_ || p >= start_ + count_ * r_) {
      uint16_t got = 0;
      if (READ_FIXED_RECORDS(data_number, p, block_.data(), static_cast<uint16_t>(per_block_), &got) != 0)
        return nullptr;
      start_ = p;
      count_ = got;
    }
    return block_.data() + (p - start_);
  }

 private:
  uint32_t r_;
  uint32_t per_block_;
  std::vector<uint8_t> block_;
  RecordPosition start_ = 0;
  uint32_t count_ = 0;
};

struct FixedShape {
  uint32_t r;
  int64_t first;  // position of the first slot
  int64_t slots;
  bool is_slot(int64_t p) const { return p >= first && (p - first) % r == 0 && (p - first) / r < slots; }
  RecordPosition position(int64_t slot) const { return static_cast<RecordPosition>(first + slot * r); }
};

FixedShape SHAPE_OF_OPEN_FILE() {
  const FileHeader& h = file_table[data_number].header;
  FixedShape s{h.record_length, 0, 0};
  s.first = FIRST_SLOT(static_cast<uint16_t>(s.r));
  const int64_t end = h.logical_end;
  s.slots = end + 1 >= s.first + s.r ? (end + 1 - s.first) / s.r : 0;
  return s;
}

// The slots of the open fixed file: counts the active and deleted records
// and, for each index of def, the active records that have a key there;
// tests active_count. false when the check cannot go on.
bool CHECK_SLOTS(const std::string& name, const FixedShape& s, const IsamFileDef* def, int64_t* deleted,
                 std::vector<int64_t>* keyed, std::vector<KeySums>* built_sums, Findings* f) {
  const FileHeader& h = file_table[data_number].header;
  SlotReader reader(s.r);
  uint8_t built[max_key_length];
  int64_t active = 0;
  *deleted = 0;
  const platform::ProgressWalk progress(name.c_str(), static_cast<uint64_t>(h.logical_end));
  for (int64_t slot = 0; slot < s.slots; ++slot) {
    const RecordPosition p = s.position(slot);
    platform::progress_tick(p);
    const uint8_t* record = reader.at(p);
    if (record == nullptr) return f->cannot("the record at " + std::to_string(p) + " cannot be read", name,
                                            platform::fs().last_error());
    if (record[0] == deleted_slot) {
      ++*deleted;
      continue;
    }
    ++active;
    if (def == nullptr) continue;
    for (int16_t k = 0; k < def->index_count; ++k) {
      if (RECORD_KEY(def->indexes[k], record, s.r, p, built) == 0) continue;
      ++(*keyed)[static_cast<size_t>(k)];
      (*built_sums)[static_cast<size_t>(k)].add(built, def->indexes[k].key_bytes, p);
    }
  }
  if (h.active_count != active)
    return f->add(name + ": the header counts " + std::to_string(h.active_count) + " active records, the file holds " +
                  std::to_string(active) + ": " + rebuild_advice(name) + " to recount them");
  return true;
}

// The chain of deleted records: every link a deleted slot, no loop, every
// deleted slot on it. A chain that takes more links than there are deleted
// slots goes round in a loop; the slot it stands on then is on the loop.
bool CHECK_CHAIN(const std::string& name, const FixedShape& s, int64_t deleted, Findings* f) {
  const std::string fix = ": " + rebuild_advice(name) + " to relink the chain";
  std::vector<uint8_t> record(s.r);
  int64_t chained = 0;
  for (uint32_t p = file_table[data_number].header.free_chain; p != 0;) {
    if (!s.is_slot(p))
      return f->add(name + ": the chain of deleted records leads to " + std::to_string(p) +
                    ", which is not a slot of the file" + fix);
    if (chained == deleted)
      return f->add(name + ": the chain of deleted records loops (at the record at " + std::to_string(p) + ")" + fix);
    if (READ_FIXED_RECORD(data_number, p, record.data()) != 0)
      return f->cannot("the record at " + std::to_string(p) + " cannot be read", name, platform::fs().last_error());
    if (record[0] != deleted_slot)
      return f->add(name + ": the chain of deleted records leads to the active record at " + std::to_string(p) + fix);
    ++chained;
    p = platform::get_le32(record.data() + 1);
  }
  if (chained != deleted)
    return f->add(name + ": " + std::to_string(deleted - chained) +
                  " deleted records are not on the chain of deleted records" + fix);
  return true;
}

const char* const tree_faults[] = {
    "",
    "a damaged node",
    "keys out of order",
    "a parent entry below its child's keys",
    "nodes that their parents do not lead to",
    "a broken link between nodes",
    "a node on the free chain that is not marked free",
    "a node used twice",
    "nodes in no tree and not on the free chain",
    "a node that cannot be read",
    "more nodes than the check can track",
};

struct TreeReport {
  const IsamFileDef* def;
  std::string index_name;
  std::string data_name;
  Findings* f;
};

// CHECK_INDEX's hook: one line per problem, under the index whose tree
// holds it.
bool REPORT_TREE(void* context, int16_t member, int16_t invariant, RecordPosition node, const char* detail) {
  auto* t = static_cast<TreeReport*>(context);
  if (invariant == check_read_failed || invariant == check_too_large) {
    t->f->cannot("the index cannot be checked (" + std::string(detail) + ")", t->index_name,
                 platform::fs().last_error());
    return false;
  }
  std::string where = t->index_name;
  if (member >= 0 && member < t->def->index_count) where += std::string(" ") + t->def->indexes[member].symbolic_name;
  const char* what = invariant > 0 && invariant < static_cast<int>(sizeof tree_faults / sizeof *tree_faults)
                         ? tree_faults[invariant]
                         : "a damaged tree";
  return t->f->add(where + ": " + what + " at node " + std::to_string(node) + " (" + detail + "): " +
                   rebuild_advice(t->data_name) + " to rebuild the index (tree invariant " +
                   std::to_string(invariant) + ")");
}

// The keys of index k of the definition against the records: each key
// must lead to an active record that builds it; when fewer keys pass than
// the records build, the records are looked up to name those without one.
bool CHECK_KEYS(const IsamFileDef& def, int16_t k, const std::string& index_name, const std::string& data_name,
                const FixedShape& s, int64_t keyed, const KeySums& built_sums, Findings* f) {
  const auto n = static_cast<int16_t>(index_number + k);
  const IndexDef& index = def.indexes[k];
  const uint16_t length = file_table[n].header.key_length;
  uint8_t key[max_key_length], built[max_key_length];
  // The keys the index holds against those the records build: equal sums
  // of equally many pairs, every key at a slot, is a sound index.
  KeySums held;
  bool at_slots = true;
  for (RecordPosition p = FIRST_KEY(n, key); p != 0; p = NEXT_KEY(n, key)) {
    at_slots = at_slots && s.is_slot(p);
    held.add(key, length, p);
  }
  if (engine_error == 0 && at_slots && static_cast<int64_t>(held.count) == keyed && held == built_sums) return true;
  const std::string what = index_name + " " + index.symbolic_name;
  const std::string fix = ": " + rebuild_advice(data_name) + " to rebuild the index";
  std::vector<uint8_t> record(s.r);
  int64_t sound = 0;
  for (RecordPosition p = FIRST_KEY(n, key); p != 0; p = NEXT_KEY(n, key)) {
    if (!s.is_slot(p)) {
      if (!f->add(what + ": the key " + hex(key, length) + " points at " + std::to_string(p) +
                  ", which is not a slot of the data file" + fix))
        return false;
      continue;
    }
    if (READ_FIXED_RECORD(data_number, p, record.data()) != 0)
      return f->cannot("the record at " + std::to_string(p) + " cannot be read", data_name,
                       platform::fs().last_error());
    if (record[0] == deleted_slot) {
      if (!f->add(what + ": the key " + hex(key, length) + " points at the deleted record at " + std::to_string(p) +
                  fix))
        return false;
      continue;
    }
    if (RECORD_KEY(index, record.data(), s.r, p, built) == 0 || std::memcmp(built, key, length) != 0) {
      if (!f->add(what + ": the key " + hex(key, length) + " is not the key of the record at " + std::to_string(p) +
                  fix))
        return false;
      continue;
    }
    ++sound;
  }
  if (engine_error != 0)
    return f->cannot("the index cannot be read (error " + std::to_string(engine_error) + ")", index_name,
                     platform::fs().last_error());
  // Keys ascend strictly and a record builds one key per index, so no two
  // sound keys lead to one record: as many sound keys as keyed records means
  // every record has its key.
  if (sound >= keyed) return true;
  SlotReader reader(s.r);
  for (int64_t slot = 0; slot < s.slots; ++slot) {
    const RecordPosition p = s.position(slot);
    const uint8_t* image = reader.at(p);
    if (image == nullptr)
      return f->cannot("the record at " + std::to_string(p) + " cannot be read", data_name,
                       platform::fs().last_error());
    if (image[0] == deleted_slot || RECORD_KEY(index, image, s.r, p, built) == 0) continue;
    const RecordPosition found = FIND_EQUAL(n, built);
    if (found == p) continue;
    if (engine_error != 0)
      return f->cannot("the index cannot be read (error " + std::to_string(engine_error) + ")", index_name,
                       platform::fs().last_error());
    const std::string held = found != 0 ? " (the key leads to the record at " + std::to_string(found) + ")" : "";
    if (!f->add(what + ": the record at " + std::to_string(p) + " has no key " + hex(built, length) + held + fix))
      return false;
  }
  return true;
}

// The index file of a fixed file of a definition.
void CHECK_INDEX_FILE(const std::string& name, const IsamFileDef& def, const FixedShape& s,
                      const std::vector<int64_t>& keyed, const std::vector<KeySums>& built_sums, Findings* f) {
  const std::string index_name = name.substr(0, name.rfind('.')) + ".IDX";
  const std::string fix = ": " + rebuild_advice(name) + " to rebuild it";
  uint16_t error = 0;
  if (!OPENS(index_name, &error)) {
    if (error == platform::dos_file_not_found) f->add(index_name + ": not found" + fix);
    else f->cannot("cannot be opened", index_name, error);
    return;
  }
  if (OPEN_FILE(index_number, index_name.c_str(), mode_read_only) != 0) {
    if (engine_error == err_open_failed || engine_error == err_read_failed || engine_error == err_seek_failed)
      f->cannot("cannot be read", index_name, platform::fs().last_error());
    else
      f->add(index_name + ": the record manager refuses its header (error " + std::to_string(engine_error) + ")" +
             fix);
    return;
  }
  const FileHeader& h = file_table[index_number].header;
  if (h.file_kind != kind_index || h.member_count + 1 != def.index_count) {
    f->add(index_name + ": not an index file of " + std::to_string(def.index_count) + " indexes" + fix);
    CLOSE_FILE(index_number);
    return;
  }
  TreeReport report{&def, index_name, name, f};
  IndexCheck tree{};
  CHECK_INDEX(index_number, &tree, REPORT_TREE, &report);
  for (int16_t k = 0; k < def.index_count && !f->stopped(); ++k) {
    if (tree.broken_members & (1u << k)) continue;  // reported once above
    const uint16_t length = file_table[index_number + k].header.key_length;
    if (length != def.indexes[k].key_bytes) {
      f->add(index_name + " " + def.indexes[k].symbolic_name + ": keys of " + std::to_string(length) +
             " bytes, not " + std::to_string(def.indexes[k].key_bytes) + fix);
      continue;
    }
    CHECK_KEYS(def, k, index_name, name, s, keyed[static_cast<size_t>(k)], built_sums[static_cast<size_t>(k)], f);
  }
  CLOSE_FILE(index_number);
}

const char* const space_faults[] = {
    "",
    "an area with a damaged mark",
    "areas that do not tile the file",
    "a free area missing from the free-space index",
    "an entry of the free-space index that names no free area",
    "a damaged free-space index",
};

void CHECK_VARIABLE(const std::string& name, Findings* f) {
  FreeSpaceCheck space{};
  if (CHECK_FREE_SPACE(data_number, &space) == 0) return;
  if (space.broken == space_read_failed || (space.broken == space_index && space.index_broken == check_too_large)) {
    f->cannot("cannot be read (" + std::string(space.detail) + ")", name, platform::fs().last_error());
    return;
  }
  // Damaged areas are records at stake: the rebuild refuses them.
  const bool areas = space.broken == space_marks || space.broken == space_extent;
  const std::string fix = areas ? "restore the file from its backup" : rebuild_advice(name) + " to rebuild its free-space index";
  std::string detail = "free space invariant " + std::to_string(space.broken);
  if (space.broken == space_index) detail += ", tree invariant " + std::to_string(space.index_broken);
  const char* what = space.broken > 0 && space.broken < static_cast<int>(sizeof space_faults / sizeof *space_faults)
                         ? space_faults[space.broken]
                         : "a damaged free-space index";
  f->add(name + ": " + what + " at " + std::to_string(space.area) + " (" + space.detail + "): " + fix + " (" + detail +
         ")");
}

}  // namespace

std::string DOS_REASON(uint16_t dos_error) {
  const char* words = nullptr;
  switch (dos_error) {
    case platform::dos_file_not_found: words = "not found"; break;
    case platform::dos_path_not_found: words = "the directory (or drive) does not exist"; break;
    case platform::dos_too_many_open_files: words = "too many files are open"; break;
    case platform::dos_access_denied: words = "permission denied"; break;
    case platform::dos_write_protected: words = "the disk is write-protected (read-only)"; break;
    case platform::dos_sharing_violation:
    case platform::dos_lock_violation: words = "it is held by another program"; break;
    case platform::dos_read_fault:
    case platform::dos_seek_error:
    case platform::dos_general_failure:
    case platform::dos_drive_not_ready: words = "the disk cannot be read"; break;
    case platform::dos_write_fault: words = "the disk cannot be written"; break;
    case platform::dos_disk_full: words = "the disk is full"; break;
    case platform::dos_not_enough_memory: words = "not enough memory"; break;
    default: break;
  }
  if (words == nullptr) return "DOS error " + std::to_string(dos_error);
  return std::string(words) + " (DOS error " + std::to_string(dos_error) + ")";
}

int CHECK_DATA_FILE(const std::string& name, const IsamFileDef* def, std::vector<std::string>* lines,
                    std::string* failure) {
  failure->clear();
  Findings f{lines, failure};
  uint16_t error = 0;
  int64_t size = 0;
  if (!OPENS(name, &error, &size)) {
    f.cannot("cannot be opened", name, error);
    return check_unreadable;
  }
  if (OPEN_FILE(data_number, name.c_str(), mode_read_only) != 0) {
    const int16_t code = engine_error;
    if (code == err_needs_rebuild)
      f.add(name + ": carries the rebuild mark (a pack or a rebuild did not finish): " + rebuild_advice(name));
    else if (code == err_open_failed || code == err_read_failed || code == err_seek_failed)
      f.cannot("cannot be read", name, platform::fs().last_error());
    else
      f.add(name + ": the record manager refuses its header (error " + std::to_string(code) +
            "): restore the file from its backup");
    return failure->empty() ? check_problems : check_unreadable;
  }
  const FileHeader& h = file_table[data_number].header;
  // A file cut short (a copy that did not finish) cannot be walked to its
  // end: that is damage, not a read that failed.
  if (h.file_kind != kind_index && int64_t{h.logical_end} + 1 > size) {
    f.add(name + ": the header counts " + std::to_string(int64_t{h.logical_end} + 1) + " bytes, the file holds " +
          std::to_string(size) + ": restore the file from its backup");
  } else if (h.file_kind == kind_variable) {
    CHECK_VARIABLE(name, &f);
  } else if (h.file_kind == kind_fixed) {
    const FixedShape s = SHAPE_OF_OPEN_FILE();
    int64_t deleted = 0;
    std::vector<int64_t> keyed(def != nullptr ? static_cast<size_t>(def->index_count) : 0);
    std::vector<KeySums> built_sums(keyed.size());
    // Each step goes on after the problems of the one before, unless the
    // file could not be read or the budget is spent.
    if (CHECK_SLOTS(name, s, def, &deleted, &keyed, &built_sums, &f) && CHECK_CHAIN(name, s, deleted, &f) &&
        def != nullptr)
      CHECK_INDEX_FILE(name, *def, s, keyed, built_sums, &f);
  } else {
    f.add(name + ": is an index file, not a data file: check its data file (.DAT)");
  }
  CLOSE_FILE(data_number);
  if (!failure->empty()) return check_unreadable;
  return f.problems == 0 ? check_sound : check_problems;
}
