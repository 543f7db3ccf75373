// The rebuild: the checks of a data file's header, the walk of its slots or
// areas through a read window of its own, the bulk load of each index into
// a temporary index file (or of the free-space index into the file itself),
// and the order of syncs, rename and mark described in rebuild.h.

#include "divadava/rebuild.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "indexes/bulk_load.h"
#include "indexes/free_space.h"
#include "indexes/index_file.h"
#include "indexes/key_insert.h"
#include "indexes/node_cache.h"
#include "isam/key_build.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/progress.h"
#include "platform/stop_signals.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "divadava/record_key.h"

namespace {

constexpr uint32_t read_window_bytes = 256u << 10;
constexpr int max_indexes = 6;
// The largest node the tool's record manager takes (8 sectors of 128 bytes).
constexpr int largest_node = 8 * 128;

// The rebuild under way, for the clean-up after a fatal error.
std::string unfinished_base;

std::string dos_error_text(const char* what, const std::string& name) {
  return std::string(what) + " " + name + ", DOS error " + std::to_string(platform::fs().last_error());
}

std::string temp_index_name(const std::string& base) { return base + ".IXN"; }
std::string run_name(const std::string& base, int k) { return base + ".SR" + std::to_string(k); }

// A data file open for the rebuild, read through a window.
class DataFile {
 public:
  explicit DataFile(std::string name) : name_(std::move(name)) {}
  ~DataFile() { close(); }
  const std::string& name() const { return name_; }

  // Opens it; *absent is set when the file is not there in a directory that
  // is (then there is nothing to rebuild). "" or what failed.
  std::string open(bool writable, bool* absent) {
    platform::FileSystem& fs = platform::fs();
    const uint16_t mode = writable ? platform::access_read_write : (platform::access_read_only | platform::share_deny_none);
    handle_ = fs.open(name_.c_str(), mode);
    *absent = false;
    if (handle_ >= 0) {
      size_ = fs.seek(handle_, 0, platform::seek_from_end);
      if (size_ < 0) return dos_error_text("cannot find the size of", name_);
      return "";
    }
    const uint16_t error = fs.last_error();
    if (error == platform::dos_file_not_found) {
      *absent = true;
      return name_ + " not found";
    }
    if (error == platform::dos_path_not_found) return name_ + ": the directory (or drive) does not exist";
    return dos_error_text("cannot open", name_);
  }
  void close() {
    if (handle_ >= 0) {
      flush();
      platform::fs().close(handle_);
    }
    handle_ = -1;
  }
  // Opens it again for reading and writing; "" or what failed.
  std::string reopen_writable() {
    close();
    bool absent = false;
    return open(true, &absent);
  }
  int64_t size() const { return size_; }

  // The count bytes at offset (inside the file), through the window; nullptr
  // with failure set when they cannot be read.
  const uint8_t* at(int64_t offset, uint32_t count) {
    if (offset < window_start_ || offset + count > window_start_ + static_cast<int64_t>(window_.size())) {
      if (!flush()) return nullptr;
      window_.resize(std::max(read_window_bytes, count));
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(window_.size()), size_ - offset);
      if (want < count) {
        failure = name_ + ": " + std::to_string(count) + " bytes at " + std::to_string(offset) +
                  " lie beyond the end of the file";
        return nullptr;
      }
      platform::FileSystem& fs = platform::fs();
      if (fs.seek(handle_, offset, platform::seek_from_start) != offset ||
          fs.read(handle_, window_.data(), static_cast<uint32_t>(want)) != static_cast<int32_t>(want)) {
        failure = dos_error_text("cannot read", name_);
        window_.clear();
        return nullptr;
      }
      window_.resize(static_cast<size_t>(want));
      window_start_ = offset;
    }
    return window_.data() + (offset - window_start_);
  }

  // Writes bytes at offset, keeping the window in step; false with failure set.
  bool write(int64_t offset, const uint8_t* bytes, uint32_t count) {
    if (!flush()) return false;
    platform::FileSystem& fs = platform::fs();
    if (fs.seek(handle_, offset, platform::seek_from_start) != offset ||
        fs.write(handle_, bytes, count) != static_cast<int32_t>(count)) {
      failure = dos_error_text("cannot write", name_);
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const int64_t p = offset + i;
      if (p >= window_start_ && p < window_start_ + static_cast<int64_t>(window_.size()))
        window_[static_cast<size_t>(p - window_start_)] = bytes[i];
    }
    if (offset + count > size_) size_ = offset + count;
    return true;
  }
  // Changes bytes at offset in the window, to reach the file with the
  // window's other changes in one write: when the window moves, before any
  // other write or sync, at flush() and at the close. Bytes outside the
  // window are written at once. false with failure set.
  bool change(int64_t offset, const uint8_t* bytes, uint32_t count) {
    if (offset < window_start_ || offset + count > window_start_ + static_cast<int64_t>(window_.size()))
      return write(offset, bytes, count);
    std::memcpy(window_.data() + (offset - window_start_), bytes, count);
    changed_from_ = std::min(changed_from_, offset);
    changed_to_ = std::max(changed_to_, offset + count);
    return true;
  }
  // Writes the changes the window holds; false with failure set.
  bool flush() {
    if (changed_from_ >= changed_to_) return true;
    const int64_t from = changed_from_;
    const auto count = static_cast<uint32_t>(changed_to_ - changed_from_);
    changed_from_ = INT64_MAX;
    changed_to_ = 0;
    platform::FileSystem& fs = platform::fs();
    if (fs.seek(handle_, from, platform::seek_from_start) != from ||
        fs.write(handle_, window_.data() + (from - window_start_), count) != static_cast<int32_t>(count)) {
      failure = dos_error_text("cannot write", name_);
      return false;
    }
    return true;
  }
  bool sync() {
    if (!flush()) return false;
    if (platform::fs().sync(handle_) == 0) return true;
    failure = dos_error_text("cannot sync", name_);
    return false;
  }
  platform::Handle handle() const { return handle_; }

  std::string failure;

 private:
  std::string name_;
  platform::Handle handle_ = -1;
  int64_t size_ = 0;
  std::vector<uint8_t> window_;
  int64_t window_start_ = 0;
  // The bytes of the window changed but not yet written: [from, to).
  int64_t changed_from_ = INT64_MAX;
  int64_t changed_to_ = 0;
};

// What is wrong with a data file's header, or "". record_length 0 accepts
// any fixed record length.
std::string CHECK_DATA_HEADER(const std::string& name, const FileHeader& h, int64_t size, uint16_t kind,
                              uint16_t record_length) {
  if (h.signature != format_signature)
    return name + " is not a record-manager file (signature " + std::to_string(h.signature) + ")";
  if (h.file_kind != kind)
    return name + " is not a " + std::string(kind == kind_fixed ? "fixed" : "variable") + "-length data file (kind " +
           std::to_string(h.file_kind) + ")";
  if (h.update_flag != 0 && h.update_flag != rebuild_mark)
    return name + " has an unknown update flag " + std::to_string(h.update_flag);
  if (h.member_count != 0 || h.member_number != 0) return name + " is not a plain data file (members in its header)";
  // What OPEN_FILE refuses besides.
  if (h.node_size > largest_node) return name + " has a node size of " + std::to_string(h.node_size);
  if (h.key_length > max_key_length) return name + " has a key length of " + std::to_string(h.key_length);
  if (h.key_type == 2 || h.key_type == 3) return name + " has the key type " + std::to_string(h.key_type);
  int64_t first;
  if (kind == kind_fixed) {
    const uint32_t r = h.record_length;
    if (r < 5) return name + " has records of " + std::to_string(r) + " bytes";
    if (record_length != 0 && r != record_length)
      return name + " has records of " + std::to_string(r) + " bytes, not " + std::to_string(record_length);
    first = FIRST_SLOT(static_cast<uint16_t>(r));
  } else {
    if (h.node_size < 128 || h.node_size > largest_node)
      return name + " has a node size of " + std::to_string(h.node_size);
    if (h.key_length != space_key_length || h.key_type != 0 || h.allow_duplicates != 1)
      return name + " has a free-space index of another shape";
    FileHeader limits{};
    const IndexSpec layout{space_key_length, 0, true};
    if (INDEX_LIMITS(h.node_size, layout, &limits) != 0 || limits.leaf_byte_limit != h.leaf_byte_limit ||
        limits.node_byte_limit != h.node_byte_limit || limits.leaf_max_entries != h.leaf_max_entries ||
        limits.node_max_entries != h.node_max_entries)
      return name + " has free-space index limits that do not fit its node size";
    first = h.node_size;
  }
  const int64_t end = h.logical_end;
  if (end < first - 1)
    return name + ": logical_end " + std::to_string(end) + " lies below the first record at " + std::to_string(first);
  if (end >= size)
    return name + ": logical_end " + std::to_string(end) + " lies beyond the file's size " + std::to_string(size);
  return "";
}

// Reads and decodes the header; "" or what failed.
std::string READ_HEADER(DataFile& file, FileHeader* header) {
  const uint8_t* bytes = file.at(0, header_size);
  if (bytes == nullptr)
    return file.size() < header_size ? file.name() + " is not a record-manager file (shorter than its header)"
                                     : file.failure;
  DECODE_HEADER(bytes, header);
  return "";
}

// Writes the header image (update flag as in `header`); false with failure set.
bool WRITE_HEADER(DataFile& file, const FileHeader& header) {
  uint8_t bytes[header_size];
  ENCODE_HEADER(header, bytes);
  return file.write(0, bytes, header_size);
}

// Sets the mark (in the file, synced, and in the header image); false with
// failure set.
bool SET_MARK(DataFile& file, FileHeader* header) {
  const uint8_t mark = rebuild_mark;
  if (!file.write(update_flag_offset, &mark, 1) || !file.sync()) return false;
  header->update_flag = rebuild_mark;
  return true;
}

// Clears the mark and syncs; false with failure set.
bool CLEAR_MARK(DataFile& file) {
  const uint8_t zero = 0;
  return file.write(update_flag_offset, &zero, 1) && file.sync();
}

// Walks the slots of a fixed file: relinks the chain of deleted records in
// ascending order, recounts active_count and hands every active record to
// `each`; writes the header's count and chain when they differ. "" or what
// failed.
template <typename Each>
std::string WALK_SLOTS(DataFile& file, FileHeader& header, int64_t* active, Each each) {
  const uint32_t r = header.record_length;
  const int64_t end = header.logical_end;
  int64_t previous_deleted = 0;
  uint32_t first_deleted = 0;
  *active = 0;
  bool changed = false;
  const platform::ProgressWalk progress(file.name().c_str(), static_cast<uint64_t>(end));
  for (int64_t p = FIRST_SLOT(static_cast<uint16_t>(r)); p + r - 1 <= end; p += r) {
    platform::progress_tick(static_cast<uint64_t>(p));
    const uint8_t* record = file.at(p, r);
    if (record == nullptr) return file.failure;
    if (record[0] != slot_deleted) {
      ++*active;
      const std::string failure = each(record, static_cast<RecordPosition>(p));
      if (!failure.empty()) return failure;
      continue;
    }
    if (previous_deleted == 0) {
      first_deleted = static_cast<uint32_t>(p);
    } else {
      const uint8_t* before = file.at(previous_deleted, 5);
      if (before == nullptr) return file.failure;
      if (platform::get_le32(before + 1) != static_cast<uint32_t>(p)) {
        uint8_t link[4];
        platform::put_le32(link, static_cast<uint32_t>(p));
        if (!file.change(previous_deleted + 1, link, 4)) return file.failure;
        changed = true;
      }
    }
    previous_deleted = p;
  }
  if (previous_deleted != 0) {
    const uint8_t* last = file.at(previous_deleted, 5);
    if (last == nullptr) return file.failure;
    if (platform::get_le32(last + 1) != 0) {
      const uint8_t link[4] = {0, 0, 0, 0};
      if (!file.change(previous_deleted + 1, link, 4)) return file.failure;
      changed = true;
    }
  }
  if (header.active_count != static_cast<int32_t>(*active) || header.free_chain != first_deleted) {
    header.active_count = static_cast<int32_t>(*active);
    header.free_chain = first_deleted;
    if (!WRITE_HEADER(file, header)) return file.failure;
    changed = true;
  }
  if (changed && !file.sync()) return file.failure;
  return "";
}

// Hands every active record of a fixed file to `each`; "" or what failed.
template <typename Each>
std::string EACH_ACTIVE(DataFile& file, const FileHeader& header, Each each) {
  const uint32_t r = header.record_length;
  for (int64_t p = FIRST_SLOT(static_cast<uint16_t>(r)); p + r - 1 <= header.logical_end; p += r) {
    const uint8_t* record = file.at(p, r);
    if (record == nullptr) return file.failure;
    if (record[0] == slot_deleted) continue;
    const std::string failure = each(record, static_cast<RecordPosition>(p));
    if (!failure.empty()) return failure;
  }
  return "";
}

// The base and member headers of a fresh empty index file of the
// definition's shapes, made by the record manager under the temporary name
// (which it leaves closed). "" or what failed.
std::string CREATE_EMPTY_INDEX(IsamFileDef& def, const std::string& name) {
  std::vector<IndexSpec> shapes;
  for (int16_t k = 0; k < def.index_count; ++k) {
    const IndexDef& one = def.indexes[k];
    shapes.push_back({one.key_bytes, static_cast<uint8_t>(one.key_kind), one.duplicates == 1});
  }
  const int16_t d = ASSIGN_NUMBERS(&def);
  if (d < 0) return "no free file numbers for " + std::string(def.base_name) + ", error " + std::to_string(isam_error);
  const auto n = static_cast<int16_t>(d + 1);
  if (CREATE_INDEX_FILE(n, name.c_str(), rebuild_node_size, def.index_extension, def.index_mode, def.index_count,
                        shapes.data()) != 0) {
    const std::string failure = "cannot create " + name + ", error " + std::to_string(engine_error);
    if (file_table[n].state != 'n') CLOSE_FILE(n);
    return failure;
  }
  if (CLOSE_FILE(n) != 0) return "cannot close " + name + ", error " + std::to_string(engine_error);
  return "";
}

// Builds the trees of the temporary index file from sorts that `fill`
// (the sorters, the index of the first) fills with one walk of the data
// file: every index's sort in one walk when `together`, sharing the budget
// in proportion to the memory an entry of each takes (so that each holds as
// many entries), else one walk an index, each sort with the whole budget.
// The trees are loaded one index after the other, each sorter let go once
// its tree is in; syncs the file.
template <typename Fill>
std::string LOAD_INDEX_FILE(const IsamFileDef& def, const std::string& name, const std::string& base,
                            uint32_t budget, bool together, Fill fill) {
  const std::string index_name = platform::sibling_name(name, "IDX");  // what the temporary file becomes
  DataFile index(name);
  bool absent = false;
  std::string failure = index.open(true, &absent);
  if (!failure.empty()) return failure;
  std::vector<FileHeader> headers(static_cast<size_t>(def.index_count));
  for (int16_t k = 0; k < def.index_count; ++k) {
    const uint8_t* bytes = index.at(header_size * k, header_size);
    if (bytes == nullptr) return index.failure;
    DECODE_HEADER(bytes, &headers[static_cast<size_t>(k)]);
  }
  const uint16_t node_size = headers[0].node_size;
  IndexFilePlaces places(index.handle(), node_size, static_cast<RecordPosition>(headers[0].logical_end + 1));
  std::vector<uint8_t> key(max_key_length);
  for (int16_t first = 0; first < def.index_count;) {
    const int16_t last = together ? def.index_count : static_cast<int16_t>(first + 1);
    uint64_t entry_costs = 0;
    for (int16_t k = first; k < last; ++k) entry_costs += KeySorter::ENTRY_COST(def.indexes[k].key_bytes);
    std::vector<std::unique_ptr<KeySorter>> sorters;
    for (int16_t k = first; k < last; ++k) {
      const uint64_t share = uint64_t{budget} * KeySorter::ENTRY_COST(def.indexes[k].key_bytes) / entry_costs;
      sorters.push_back(std::make_unique<KeySorter>(def.indexes[k].key_bytes,
                                                    static_cast<uint8_t>(def.indexes[k].key_kind), run_name(base, k),
                                                    static_cast<uint32_t>(share)));
    }
    failure = fill(sorters, first);
    if (!failure.empty()) return failure;
    for (int16_t k = first; k < last; ++k) {
      std::unique_ptr<KeySorter>& sorter = sorters[static_cast<size_t>(k - first)];
      if (!sorter->finish()) return sorter->failure();
      TreeBuilder tree(headers[static_cast<size_t>(k)], node_size, places);
      RecordPosition position = 0, previous = 0;
      while (sorter->next(key.data(), &position)) {
        const int16_t rc = tree.add(key.data(), position);
        // Equal keys come in the order of their records: the one before is
        // the other record of the pair.
        if (rc == 2)
          return std::string(def.base_name) + ".DAT: the records at " + std::to_string(previous) + " and " +
                 std::to_string(position) + " have the same key in " + def.indexes[k].symbolic_name +
                 ", which takes no duplicates: change or delete one of them";
        if (rc != 0) return index_name + ": " + places.failure();
        previous = position;
      }
      if (!sorter->failure().empty()) return sorter->failure();
      if (tree.finish() != 0) return index_name + ": " + places.failure();
      headers[static_cast<size_t>(k)].root_node = tree.root();
      sorter.reset();
    }
    first = last;
  }
  if (!places.flush()) return index_name + ": " + places.failure();
  const RecordPosition end = places.last_byte();
  for (int16_t k = 0; k < def.index_count; ++k) {
    FileHeader& h = headers[static_cast<size_t>(k)];
    h.logical_end = static_cast<int32_t>(end);
    h.physical_end = std::max(h.physical_end, h.logical_end);
    uint8_t bytes[header_size];
    ENCODE_HEADER(h, bytes);
    if (!index.write(header_size * k, bytes, header_size)) return index.failure;
  }
  if (!index.sync()) return index.failure;
  index.close();
  return "";
}

// The node places of a variable file's free-space index: its old node areas
// first (ascending), then new areas at the end of the file. Nodes go out
// with their area headers through one gathering buffer.
class AreaPlaces : public NodePlaces {
 public:
  AreaPlaces(DataFile& file, uint16_t node_size, std::vector<RecordPosition> old_nodes, int64_t end)
      : file_(file), node_size_(node_size), old_(std::move(old_nodes)), end_(end) {}
  RecordPosition take() override {
    if (next_old_ < old_.size()) return old_[next_old_++];
    const int64_t position = end_ + area_header_size;
    if (position + node_size_ - 1 > largest_file_end) {
      failure_ = "the file would grow past 2 GiB, the largest file the record manager keeps";
      return 0;
    }
    end_ += area_header_size + node_size_;
    return static_cast<RecordPosition>(position);
  }
  bool write(RecordPosition position, const uint8_t* image) override {
    const int64_t start = static_cast<int64_t>(position) - area_header_size;
    if (buffer_.empty() || start != buffer_start_ + static_cast<int64_t>(buffer_.size()) ||
        buffer_.size() > (64u << 10)) {
      if (!flush()) return false;
      buffer_start_ = start;
    }
    uint8_t area[area_header_size];
    ENCODE_AREA_HEADER(AreaHeader{mark_node, node_size_, node_size_}, area);
    buffer_.insert(buffer_.end(), area, area + area_header_size);
    buffer_.insert(buffer_.end(), image, image + node_size_);
    return true;
  }
  std::string failure() const override { return failure_.empty() ? file_.failure : failure_; }
  bool flush() {
    if (buffer_.empty()) return true;
    if (!file_.write(buffer_start_, buffer_.data(), static_cast<uint32_t>(buffer_.size()))) return false;
    buffer_.clear();
    return true;
  }
  // The old node areas that the tree did not take.
  std::vector<RecordPosition> unused() const { return {old_.begin() + static_cast<long>(next_old_), old_.end()}; }
  int64_t end() const { return end_; }

 private:
  DataFile& file_;
  uint16_t node_size_;
  std::vector<RecordPosition> old_;
  size_t next_old_ = 0;
  int64_t end_;
  std::vector<uint8_t> buffer_;
  int64_t buffer_start_ = 0;
  std::string failure_;
};

// Walks the areas of a variable file from node_size to logical_end: each
// must carry a valid mark and lengths that fit it, and the last must end at
// logical_end. Free areas go to the sorter, node areas to `nodes`.
std::string WALK_AREAS(DataFile& file, const FileHeader& header, KeySorter* sorter,
                       std::vector<RecordPosition>* nodes, int64_t* free_areas) {
  const int64_t end = header.logical_end;
  int64_t at = header.node_size;
  *free_areas = 0;
  while (at <= end) {
    if (at + area_header_size - 1 > end)
      return file.name() + ": the area header at " + std::to_string(at) + " runs past logical_end " +
             std::to_string(end);
    const uint8_t* bytes = file.at(at, area_header_size);
    if (bytes == nullptr) return file.failure;
    const AreaHeader area = DECODE_AREA_HEADER(bytes);
    const uint16_t mark = area.mark;
    const uint16_t capacity = area.capacity;
    const uint16_t used = area.used;
    const auto position = static_cast<RecordPosition>(at + area_header_size);
    const std::string where = file.name() + ": the area at " + std::to_string(position);
    if (!KNOWN_AREA_MARK(mark)) return where + " has no valid mark (" + std::to_string(mark) + ")";
    if (at + area_header_size + capacity - 1 > end)
      return where + " (capacity " + std::to_string(capacity) + ") runs past logical_end " + std::to_string(end);
    if (mark == mark_active && used > capacity) return where + " holds more than its capacity";
    if (mark == mark_free && used != 0) return where + " is free but has a used length";
    if (mark == mark_node && (capacity != header.node_size || used != header.node_size))
      return where + " is an index node of another size";
    if (mark == mark_free) {
      uint8_t key[space_key_length];
      SPACE_KEY(key, capacity, position);
      if (!sorter->add(key, position)) return sorter->failure();
      ++*free_areas;
    } else if (mark == mark_node) {
      nodes->push_back(position);
    }
    at += area_header_size + capacity;
  }
  return "";
}

std::string REBUILD_VARIABLE(DataFile& file, FileHeader& header, uint32_t budget, int64_t* free_areas) {
  const std::string base = file.name().substr(0, file.name().rfind('.'));
  KeySorter sorter(space_key_length, 0, run_name(base, 0), budget);
  std::vector<RecordPosition> nodes;
  std::string failure = WALK_AREAS(file, header, &sorter, &nodes, free_areas);
  if (!failure.empty()) return failure;
  if (!sorter.finish()) return sorter.failure();

  AreaPlaces places(file, header.node_size, nodes, int64_t{header.logical_end} + 1);
  TreeBuilder tree(header, header.node_size, places);
  uint8_t key[space_key_length];
  RecordPosition position = 0;
  while (sorter.next(key, &position))
    if (tree.add(key, position) != 0) return file.name() + ": " + places.failure();
  if (!sorter.failure().empty()) return sorter.failure();
  if (tree.finish() != 0 || !places.flush()) return file.name() + ": " + places.failure();

  // Node areas the tree did not take become free nodes, chained.
  const std::vector<RecordPosition> spare = places.unused();
  std::vector<uint8_t> image(header.node_size, 0);
  RecordPosition chain = 0;
  for (auto it = spare.rbegin(); it != spare.rend(); ++it) {
    std::fill(image.begin(), image.end(), 0);
    ENCODE_NODE_HEADER(NodeHeader{chain, free_node_mark, 0, 0, 0, 0}, image.data());
    if (!file.write(*it, image.data(), header.node_size)) return file.failure;
    chain = *it;
  }
  header.root_node = tree.root();
  header.free_chain = chain;
  header.logical_end = static_cast<int32_t>(places.end() - 1);
  header.physical_end = std::max(header.physical_end, header.logical_end);
  if (!WRITE_HEADER(file, header) || !file.sync()) return file.failure;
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

void REMOVE_REBUILD_LEFTOVERS(const std::string& base) {
  platform::FileSystem& fs = platform::fs();
  fs.remove(temp_index_name(base).c_str());
  for (int k = 0; k < max_indexes; ++k) fs.remove(run_name(base, k).c_str());
}

uint64_t INDEX_ROOM(const IsamFileDef& def, int64_t old_index_size, int64_t data_size, uint16_t record_length) {
  if (old_index_size > 0) return static_cast<uint64_t>(old_index_size);
  uint64_t key_bytes = 0;
  for (int16_t k = 0; k < def.index_count; ++k) key_bytes += def.indexes[k].key_bytes + 4u;
  const uint64_t records = static_cast<uint64_t>(data_size) / (record_length != 0 ? record_length : 1) + 1;
  return 3 * records * key_bytes;
}

// Before anything is created or changed: "" when the new index fits in the
// free space of its file system (or the free space cannot be told), else
// the line that says how much is needed and free.
static std::string CHECK_INDEX_ROOM(const IsamFileDef& def, const std::string& index, int64_t old_index_size,
                                    int64_t data_size, uint16_t record_length) {
  const uint64_t needed = INDEX_ROOM(def, old_index_size, data_size, record_length);
  uint64_t free = 0;
  if (platform::fs().free_space(index.c_str(), &free) != 0 || free >= needed) return "";
  return index + ": not enough room on the disk for the new index: " + std::to_string(needed) + " bytes needed, " +
         std::to_string(free) + " free: nothing was changed";
}

std::string DATA_FILE_NAME(const IsamFileDef& def) {
  std::string spelled;
  platform::entry_spelling((std::string(def.base_name) + ".DAT").c_str(), &spelled);
  return spelled;
}

std::string INDEX_FILE_NAME(const IsamFileDef& def) { return platform::sibling_name(DATA_FILE_NAME(def), "IDX"); }

RebuildResult REBUILD_INDEX_FILE(IsamFileDef& def, bool always, uint32_t sort_budget) {
  RebuildResult result;
  // The files beside the data file are named after its entry.
  const std::string data_name = DATA_FILE_NAME(def);
  const std::string base = data_name.substr(0, data_name.size() - 4);
  const std::string index = platform::sibling_name(data_name, "IDX"), temp = platform::sibling_name(data_name, "IXN");
  // The sorts of all the indexes are filled in one walk when a record is
  // larger than the entries of its keys take together in memory: rereading
  // the records would cost more than the runs of sorts that share one
  // budget. Small records (a member's) are walked once an index, each sort
  // with the whole budget.
  uint16_t key_lengths[max_indexes];
  uint32_t entry_costs = 0;
  for (int16_t k = 0; k < def.index_count && k < max_indexes; ++k) {
    key_lengths[k] = def.indexes[k].key_bytes;
    entry_costs += KeySorter::ENTRY_COST(key_lengths[k]);
  }
  const bool together = def.data_record_length >= entry_costs;
  const uint32_t budget =
      sort_budget != 0 ? sort_budget
      : together       ? KeySorter::SHARED_BUDGET(key_lengths, std::min<int>(def.index_count, max_indexes))
                       : default_sort_budget;
  REMOVE_REBUILD_LEFTOVERS(base);

  DataFile data(data_name);
  bool absent = false;
  result.failure = data.open(false, &absent);
  result.absent = absent;
  if (absent) result.failure.clear();
  if (!result.failure.empty() || absent) return result;
  FileHeader header;
  result.failure = READ_HEADER(data, &header);
  if (result.failure.empty())
    result.failure = CHECK_DATA_HEADER(data.name(), header, data.size(), kind_fixed, def.data_record_length);
  if (!result.failure.empty()) return result;

  bool marked = header.update_flag == rebuild_mark;
  platform::FileSystem& fs = platform::fs();
  bool index_there = false;
  int64_t old_index_size = 0;
  {
    DataFile old(index);
    bool index_absent = false;
    const std::string failure = old.open(false, &index_absent);
    index_there = failure.empty();
    if (index_there) old_index_size = old.size();
    if (!index_there && !index_absent) {
      result.failure = failure;
      return result;
    }
  }
  if (!marked && index_there && !always) return result;
  result.rebuilt = true;
  result.failure = CHECK_INDEX_ROOM(def, index, old_index_size, data.size(), header.record_length);
  if (!result.failure.empty()) return result;
  // Read-only until there is something to change.
  result.failure = data.reopen_writable();
  if (!result.failure.empty()) return result;
  // A file rebuilt with its index in place is marked first, so that a run
  // cut short in its changes in place is seen (without an index file the
  // missing index shows it).
  if (!marked && index_there) {
    if (!SET_MARK(data, &header)) {
      result.failure = data.failure;
      return result;
    }
    marked = true;
  }
  unfinished_base = base;

  // The first walk relinks the chain; each walk hands each active record's
  // keys to the sorters it fills, of the indexes from `first` on.
  uint8_t key[max_key_length];
  auto feed = [&](std::vector<std::unique_ptr<KeySorter>>& sorters, int16_t first) {
    auto keys = [&](const uint8_t* record, RecordPosition p) {
      for (size_t i = 0; i < sorters.size(); ++i) {
        const IndexDef& one = def.indexes[first + static_cast<int16_t>(i)];
        if (RECORD_KEY(one, record, header.record_length, p, key) != 0 && !sorters[i]->add(key, p))
          return sorters[i]->failure();
      }
      return std::string();
    };
    if (first == 0) return WALK_SLOTS(data, header, &result.records, keys);
    return EACH_ACTIVE(data, header, keys);
  };
  // A stop signal takes the half-made index with it.
  platform::arm_stop_removal(temp.c_str());
  result.failure = CREATE_EMPTY_INDEX(def, temp);
  if (result.failure.empty())
    result.failure = LOAD_INDEX_FILE(def, temp, base, budget, together, feed);
  if (result.failure.empty() && index_there && fs.remove(index.c_str()) != 0)
    result.failure = dos_error_text("cannot delete the old", index);
  if (result.failure.empty() && fs.rename(temp.c_str(), index.c_str()) != 0)
    result.failure = dos_error_text(("cannot rename " + temp + " to").c_str(), index);
  platform::arm_stop_removal(nullptr);
  if (result.failure.empty() && fs.sync_directory(index.c_str()) != 0)
    result.failure = dos_error_text("cannot sync the directory of", index);
  if (result.failure.empty() && marked && !CLEAR_MARK(data)) result.failure = data.failure;
  if (!result.failure.empty()) REMOVE_REBUILD_LEFTOVERS(base);
  unfinished_base.clear();
  return result;
}

RebuildResult REBUILD_DATA_FILE(const std::string& name, bool always, uint32_t sort_budget) {
  RebuildResult result;
  const std::string base = name.substr(0, name.rfind('.'));
  const uint32_t budget = sort_budget != 0 ? sort_budget : default_sort_budget;
  REMOVE_REBUILD_LEFTOVERS(base);
  DataFile data(name);
  bool absent = false;
  result.failure = data.open(false, &absent);
  result.absent = absent;
  if (!result.failure.empty()) return result;
  FileHeader header;
  result.failure = READ_HEADER(data, &header);
  if (!result.failure.empty()) return result;
  const uint16_t kind = header.file_kind == kind_variable ? kind_variable : kind_fixed;
  result.failure = CHECK_DATA_HEADER(name, header, data.size(), kind, 0);
  if (!result.failure.empty()) return result;
  bool marked = header.update_flag == rebuild_mark;
  if (!marked && !always) return result;
  // A fixed-length file with an index file beside it is one whose keys this
  // rebuild would leave as they are (pointing at slots it may find
  // deleted): it is neither touched nor unmarked.
  platform::FileIdentity beside;
  if (kind == kind_fixed && platform::fs().file_identity((base + ".IDX").c_str(), &beside) == 0) {
    result.failure = name + ": the index file " + base + ".IDX" +
                     " stands beside it, and the configuration defines no index for this file (it is neither the "
                     "configuration's user file nor its member file): nothing was changed" +
                     (marked ? ", the mark is kept" : "");
    return result;
  }
  result.rebuilt = true;
  // Read-only until there is something to change; marked before the
  // changes in place, so that a run cut short is seen.
  result.failure = data.reopen_writable();
  if (!result.failure.empty()) return result;
  if (!marked) {
    if (!SET_MARK(data, &header)) {
      result.failure = data.failure;
      return result;
    }
    marked = true;
  }
  unfinished_base = base;
  if (kind == kind_variable) {
    result.failure = REBUILD_VARIABLE(data, header, budget, &result.records);
  } else {
    result.failure =
        WALK_SLOTS(data, header, &result.records, [](const uint8_t*, RecordPosition) { return std::string(); });
  }
  if (result.failure.empty() && marked && !CLEAR_MARK(data)) result.failure = data.failure;
  if (!result.failure.empty()) REMOVE_REBUILD_LEFTOVERS(base);
  unfinished_base.clear();
  return result;
}

std::string UNDO_UNFINISHED_REBUILD() {
  if (!unfinished_base.empty()) REMOVE_REBUILD_LEFTOVERS(unfinished_base);
  unfinished_base.clear();
  return "";
}
