// The bulk load: the sorter with its runs, the node places of an index
// file, and the tree built bottom-up one node per level.

#include "indexes/bulk_load.h"

#include <algorithm>
#include <cstring>

#include "indexes/node_cache.h"
#include "platform/byte_order.h"

namespace {

// Builds an index from keys that arrive in any order: a sorter puts them in order and a builder
// packs them into tree nodes from the leaves upward. KeySorter takes its add calls first, then
// finish, then next until that returns false; keys beyond its memory go to a file as sorted runs,
// which next merges. TreeBuilder needs its keys strictly ascending and then finish; it takes node
// positions from NodePlaces and hands the finished images back. IndexFilePlaces gathers
// neighbouring nodes in a buffer, so a flush must follow the last write.
constexpr uint32_t write_gather_bytes = 64u << 10;
constexpr uint32_t smallest_run_buffer = 4096;

std::string dos_failure(const char* what, const std::string& name) {
  return std::string(what) + " " + name + ", DOS error " + std::to_string(platform::fs().last_error());
}

// Writes count bytes at offset; false on failure or a short write.
bool WRITE_AT(platform::Handle handle, uint64_t offset, const uint8_t* bytes, uint32_t count) {
  platform::FileSystem& fs = platform::fs();
  // The seek must answer with the very offset asked for, or the bytes would land somewhere else in
  // the file.
  if (fs.seek(handle, static_cast<int64_t>(offset), platform::seek_from_start) != static_cast<int64_t>(offset))
    return false;
  return fs.write(handle, bytes, count) == static_cast<int32_t>(count);
}

}  // namespace

// ---- KeySorter ----------------------------------------------------------

struct KeySorter::Run {
  // Renewed by refill and next whenever the current entry changes, since the heap compares it
  // before it looks at the bytes.
  uint64_t prefix = 0;   // of the current entry
  uint64_t next_offset;  // in the run file
  uint64_t left;         // entries not yet read into the buffer
  uint8_t* buffer = nullptr;  // a share of the sorter's memory
  uint32_t buffer_size = 0;
  uint32_t filled = 0;   // bytes of the buffer holding entries
  uint32_t at = 0;       // offset of the current entry in the buffer
  const uint8_t* current() const { return buffer + at; }
};

KeySorter::KeySorter(uint16_t key_length, uint8_t key_type, std::string run_file, uint32_t budget)
    : key_length_(key_length),
      key_type_(key_type),
      entry_size_(key_length + 4u),
      run_file_(std::move(run_file)),
      budget_(budget) {
  // Each entry in memory costs its bytes and its place in the order.
  // (the radix sort needs a second set of places while it runs).
  const uint32_t capacity = std::max<uint32_t>(budget_ / ENTRY_COST(key_length), 2);
  capacity_ = capacity;
  memory_.reset(new uint8_t[size_t{capacity} * entry_size_]);
  order_.reset(new Slot[capacity]);
  spare_.reset(new Slot[capacity]);
}

uint32_t KeySorter::SHARED_BUDGET(const uint16_t* key_lengths, int count) {
  // With n keys each, the sorts together hold min(n * all, budget) and the
  // largest alone min(n * largest, default_sort_budget): the difference is
  // greatest where n * all reaches the budget, budget * (all - largest) / all.
  uint64_t all = 0, largest = 0;
  for (int i = 0; i < count; ++i) {
    all += ENTRY_COST(key_lengths[i]);
    largest = std::max<uint64_t>(largest, ENTRY_COST(key_lengths[i]));
  }
  if (all == largest) return default_sort_budget;
  return static_cast<uint32_t>(std::min<uint64_t>(default_sort_budget, shared_sort_margin * all / (all - largest)));
}

KeySorter::~KeySorter() {
  // A handle exists only once a spill has created the run file, so a sort that stayed in memory
  // has nothing to remove.
  if (handle_ >= 0) {
    platform::fs().close(handle_);
    platform::fs().remove(run_file_.c_str());
  }
}

bool KeySorter::less(const uint8_t* a, const uint8_t* b) const {
  if ((key_type_ & 0xEF) == 1) {
    for (int i = key_length_ - 1; i >= 0; --i)
      if (a[i] != b[i]) return a[i] < b[i];
    return std::memcmp(a + key_length_, b + key_length_, 4) < 0;
  }
  // The position follows the key most significant byte first: key and
  // position compare as one run of bytes.
  return std::memcmp(a, b, entry_size_) < 0;
}

uint64_t KeySorter::prefix_of(const uint8_t* entry) const {
  const bool backward = (key_type_ & 0xEF) == 1;
  // Read forward, key and position are the entry's bytes as they lie (an
  // entry has at least eight).
  if (!backward && entry_size_ >= 8)
    return uint64_t{platform::get_be32(entry)} << 32 | platform::get_be32(entry + 4);
  uint64_t prefix = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    uint8_t byte = 0;
    if (i < key_length_)
      byte = entry[backward ? key_length_ - 1 - i : i];
    else if (i < entry_size_)
      byte = entry[i];
    prefix = (prefix << 8) | byte;
  }
  return prefix;
}

// Sorts the slots by prefix with a least-significant-byte radix sort
// (passes over a byte that all prefixes share are skipped), then each
// group of equal prefixes by the whole entry.
void KeySorter::sort_memory() {
  const size_t n = used_;
  if (n < 2) return;
  Slot* from = order_.get();
  Slot* to = spare_.get();
  for (int shift = 0; shift < 64; shift += 8) {
    size_t counts[256] = {};
    for (size_t i = 0; i < n; ++i) ++counts[(from[i].prefix >> shift) & 0xFF];
    if (counts[(from[0].prefix >> shift) & 0xFF] == n) continue;
    // Turns the counts into the first place of each byte value: counts 3, 0, 2 become 0, 3, 3.
    size_t at = 0;
    for (size_t& count : counts) {
      const size_t c = count;
      count = at;
      at += c;
    }
    // Taking the slots in their present order keeps those with the same byte as the earlier passes
    // left them; without that the order by the lower bytes would be lost.
    for (size_t i = 0; i < n; ++i) to[counts[(from[i].prefix >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  // After an odd number of passes the result stands in spare_, while spill and next read order_.
  if (from != order_.get()) std::copy(from, from + n, order_.get());
  const uint8_t* base = memory_.get();
  const uint32_t size = entry_size_;
  auto by_entry = [&](const Slot& x, const Slot& y) {
    return less(base + size_t{x.index} * size, base + size_t{y.index} * size);
  };
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && order_[j].prefix == order_[i].prefix) ++j;
    if (j - i > 1) std::sort(order_.get() + i, order_.get() + j, by_entry);
    i = j;
  }
}

// Sorts the entries in memory and appends them to the run file as one run. The memory counts as
// empty again only when every write has succeeded.
bool KeySorter::spill() {
  platform::FileSystem& fs = platform::fs();
  if (handle_ < 0) {
    handle_ = fs.create(run_file_.c_str(), 0);
    if (handle_ < 0) {
      failure_ = dos_failure("cannot create", run_file_);
      return false;
    }
  }
  sort_memory();
  auto run = std::make_unique<Run>();
  // The new run starts where the last one ends. That run's left is still its full count, because
  // refill, which lowers it, runs only after the last spill.
  run->next_offset = runs_.empty() ? 0 : runs_.back()->next_offset + runs_.back()->left * entry_size_;
  run->left = used_;
  std::vector<uint8_t> out(write_gather_bytes);
  // Whole entries only: 20-byte entries go out 3276 at a time, in 65520 bytes.
  const size_t per_write = write_gather_bytes / entry_size_;
  uint64_t offset = run->next_offset;
  for (size_t i = 0; i < used_;) {
    const size_t count = std::min(per_write, used_ - i);
    uint8_t* to = out.data();
    // The sort moved only the slots, so each entry is fetched through its index.
    for (size_t j = 0; j < count; ++j, to += entry_size_)
      std::memcpy(to, memory_.get() + size_t{order_[i + j].index} * entry_size_, entry_size_);
    const auto bytes = static_cast<uint32_t>(count * entry_size_);
    if (!WRITE_AT(handle_, offset, out.data(), bytes)) {
      failure_ = dos_failure("cannot write", run_file_);
      return false;
    }
    offset += bytes;
    i += count;
  }
  runs_.push_back(std::move(run));
  used_ = 0;
  return true;
}

// Spills only when a further key arrives, so keys that just fill the memory are sorted without a
// file. Not to be called after finish, which may have released the slots.
bool KeySorter::add(const uint8_t* key, RecordPosition position) {
  if (used_ == capacity_ && !spill()) return false;
  uint8_t* entry = memory_.get() + used_ * entry_size_;
  std::memcpy(entry, key, key_length_);
  platform::put_be32(entry + key_length_, position);
  order_[used_] = {prefix_of(entry), static_cast<uint32_t>(used_)};
  ++used_;
  ++count_;
  return true;
}

// Loads the run's next entries and makes the first of them current. True with filled at 0 means
// that the run is used up; false means that reading failed.
bool KeySorter::refill(Run& run) {
  run.at = 0;
  run.filled = 0;
  if (run.left == 0) return true;
  const uint64_t entries = std::min<uint64_t>(run.left, run.buffer_size / entry_size_);
  const auto bytes = static_cast<uint32_t>(entries * entry_size_);
  platform::FileSystem& fs = platform::fs();
  if (fs.seek(handle_, static_cast<int64_t>(run.next_offset), platform::seek_from_start) !=
          static_cast<int64_t>(run.next_offset) ||
      fs.read(handle_, run.buffer, bytes) != static_cast<int32_t>(bytes)) {
    failure_ = dos_failure("cannot read", run_file_);
    return false;
  }
  run.next_offset += bytes;
  run.left -= entries;
  run.filled = bytes;
  run.prefix = prefix_of(run.current());
  return true;
}

bool KeySorter::finish() {
  finished_ = true;
  if (runs_.empty()) {
    sort_memory();
    return true;
  }
  // Once a run is in the file the remaining entries must follow, since the merge reads from runs
  // alone.
  if (used_ != 0 && !spill()) return false;
  // The runs are read back once each, in order: through a read-only handle,
  // which the host layer keeps no cache pages for.
  platform::FileSystem& fs = platform::fs();
  const int closed = fs.close(handle_);  // writes what the host layer holds
  handle_ = closed == 0 ? fs.open(run_file_.c_str(), platform::access_read_only | platform::share_deny_none) : -1;
  if (handle_ < 0) {
    // The message is made before the remove, which could change the last error. The remove is
    // needed here because the destructor skips the file when handle_ is negative.
    failure_ = dos_failure(closed == 0 ? "cannot open" : "cannot write", run_file_);
    fs.remove(run_file_.c_str());
    return false;
  }
  // The memory of the sort is shared out among the runs' read buffers.
  order_.reset();
  spare_.reset();
  const size_t memory_bytes = size_t{capacity_} * entry_size_;
  const uint32_t share = std::max<uint32_t>(static_cast<uint32_t>(memory_bytes / runs_.size()), smallest_run_buffer);
  // Rounds the share down to whole entries: 4096 bytes hold 204 entries of 20 bytes, so 4080 are
  // used. With many runs the smallest share can add up to more than the sort's memory; a larger
  // block then replaces it, which loses nothing because the entries are in the file.
  const uint32_t per_run = std::max<uint32_t>(share / entry_size_, 1) * entry_size_;
  if (size_t{per_run} * runs_.size() > memory_bytes) memory_.reset(new uint8_t[size_t{per_run} * runs_.size()]);
  uint8_t* next_buffer = memory_.get();
  // The library's heap keeps its largest element in front, so the reversed comparison brings the
  // smallest entry there.
  auto greater = [this](const Run* a, const Run* b) {
    if (a->prefix != b->prefix) return a->prefix > b->prefix;
    return less(b->current(), a->current());
  };
  for (auto& run : runs_) {
    run->buffer = next_buffer;
    run->buffer_size = per_run;
    next_buffer += per_run;
    if (!refill(*run)) return false;
    if (run->filled > 0) heap_.push_back(run.get());
  }
  std::make_heap(heap_.begin(), heap_.end(), greater);
  return true;
}

bool KeySorter::next(uint8_t* key, RecordPosition* position) {
  if (!finished_ || !failure_.empty()) return false;
  if (runs_.empty()) {
    if (memory_next_ >= used_) return false;
    const uint8_t* entry = memory_.get() + size_t{order_[memory_next_++].index} * entry_size_;
    std::memcpy(key, entry, key_length_);
    *position = platform::get_be32(entry + key_length_);
    return true;
  }
  if (heap_.empty()) return false;
  auto greater = [this](const Run* a, const Run* b) {
    if (a->prefix != b->prefix) return a->prefix > b->prefix;
    return less(b->current(), a->current());
  };
  // The run at the top holds the least entry; once it has moved on (or
  // ended, the last run taking its place) it sinks to its place: one pass
  // down the heap for each entry, not a pop and a push.
  Run* run = heap_.front();
  std::memcpy(key, run->current(), key_length_);
  *position = platform::get_be32(run->current() + key_length_);
  run->at += entry_size_;
  if (run->at >= run->filled) {
    if (!refill(*run)) return false;
  } else {
    run->prefix = prefix_of(run->current());
  }
  if (run->filled == 0) {
    run = heap_.back();
    heap_.pop_back();
    if (heap_.empty()) return true;
  }
  const size_t n = heap_.size();
  size_t at = 0;
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && greater(heap_[child], heap_[child + 1])) ++child;
    if (!greater(run, heap_[child])) break;
    heap_[at] = heap_[child];
    at = child;
  }
  heap_[at] = run;
  return true;
}

// ---- IndexFilePlaces ----------------------------------------------------

IndexFilePlaces::IndexFilePlaces(platform::Handle handle, uint16_t node_size, RecordPosition first)
    : handle_(handle), node_size_(node_size), next_(first) {
  buffer_.reserve(write_gather_bytes);
}

RecordPosition IndexFilePlaces::take() {
  const RecordPosition place = next_;
  // The header's logical_end is signed: a node whose last byte lies past
  // largest_file_end would make it negative.
  if (static_cast<uint64_t>(place) + node_size_ - 1 > largest_file_end) {
    failure_ = "the index file would grow past 2 GiB, the largest file the record manager keeps";
    return 0;
  }
  next_ += node_size_;
  return place;
}

bool IndexFilePlaces::write(RecordPosition position, const uint8_t* image) {
  // Only a node that starts where the buffer ends can join it. Counted in nodes, the first leaves
  // get places 0, 1 and 3, since the level above takes place 2; the third leaf therefore forces a
  // flush.
  const bool follows = !buffer_.empty() && position == buffer_start_ + buffer_.size();
  if (!follows || buffer_.size() + node_size_ > write_gather_bytes) {
    if (!flush()) return false;
    buffer_start_ = position;
  }
  buffer_.insert(buffer_.end(), image, image + node_size_);
  return true;
}

bool IndexFilePlaces::flush() {
  if (buffer_.empty()) return true;
  if (!WRITE_AT(handle_, buffer_start_, buffer_.data(), static_cast<uint32_t>(buffer_.size()))) {
    failure_ = "cannot write the index nodes, DOS error " + std::to_string(platform::fs().last_error());
    return false;
  }
  buffer_.clear();
  return true;
}

// ---- TreeBuilder --------------------------------------------------------

TreeBuilder::TreeBuilder(const FileHeader& index, uint16_t node_size, NodePlaces& places)
    : index_(index), node_size_(node_size), places_(places) {}

int TreeBuilder::entry_size(const Level& l, bool leaf, const uint8_t* key, int* lead, int* pad) const {
  const EntryShape shape =
      ENTRY_SHAPE(LEVEL_LAYOUT(index_.allow_duplicates == 1, leaf), index_.key_type, index_.key_length);
  int shared = 0;
  if (shape.lead_on && l.count > 0) {
    while (shared < index_.key_length && key[shared] == l.last_key[shared]) ++shared;
  }
  ENTRY_COUNTS(shape, key, shared, l.last_pad, lead, pad);
  return STORED_SIZE(shape, *lead, *pad);
}

void TreeBuilder::put_entry(Level& l, bool leaf, const uint8_t* key, RecordPosition pointer, int lead, int pad) {
  const EntryShape shape =
      ENTRY_SHAPE(LEVEL_LAYOUT(index_.allow_duplicates == 1, leaf), index_.key_type, index_.key_length);
  const int size = ENCODE_ENTRY(l.image.data() + node_header_size + l.used, shape, key, pointer, lead, pad);
  l.used = static_cast<uint16_t>(l.used + size);
  ++l.count;
  std::memcpy(l.last_key, key, index_.key_length);
  l.last_pad = static_cast<uint8_t>(pad);
}

// Opens the first node of a new level; add_at opens the later ones itself.
bool TreeBuilder::start(size_t level, RecordPosition left) {
  const RecordPosition place = places_.take();
  if (place == 0) return false;
  Level& l = levels_[level];
  l.image.assign(node_size_, 0);
  l.position = place;
  l.left = left;
  l.count = 0;
  l.used = 0;
  l.last_pad = 0;
  return true;
}

bool TreeBuilder::write(Level& l, bool leaf, RecordPosition right, const uint8_t* high_key) {
  uint8_t* image = l.image.data();
  ENCODE_NODE_HEADER(NodeHeader{right, leaf ? l.left : 0, l.count, l.used, static_cast<uint8_t>(leaf ? 1 : 0),
                                static_cast<uint8_t>(index_.member_number)},
                     image);
  if (leaf) {
    uint8_t* slot = image + node_header_size + index_.leaf_byte_limit;
    if (high_key != nullptr)
      std::memcpy(slot, high_key, index_.key_length);
    else
      std::memset(slot, 0xFF, index_.key_length);
  }
  return places_.write(l.position, image);
}

// Appends an entry to the level's open node. A full node is written first, and its last key and
// position go to the level above, which may fill up in turn. Returns -1 when a place or a write
// fails.
int16_t TreeBuilder::add_at(size_t level, const uint8_t* key, RecordPosition pointer) {
  if (level == levels_.size()) {
    levels_.emplace_back();
    if (!start(level, 0)) return -1;
  }
  const bool leaf = level == 0;
  const uint16_t limit = leaf ? index_.leaf_byte_limit : index_.node_byte_limit;
  const int16_t most = leaf ? index_.leaf_max_entries : index_.node_max_entries;
  int lead = 0, pad = 0;
  int size = entry_size(levels_[level], leaf, key, &lead, &pad);
  Level* l = &levels_[level];
  // With a limit of 100 and 96 bytes used, a 7-byte entry makes 103 and opens the next node. An
  // empty node takes its entry untested, since another empty one would offer no more room.
  if (l->count > 0 && (l->used + size > limit || l->count + 1 > most)) {
    // Taken before the full node is written, because that node's header links to its right
    // neighbour.
    const RecordPosition right = places_.take();
    if (right == 0) return -1;
    // Bounds key_length at 64 bytes, as top_key does in finish.
    uint8_t high[64];
    std::memcpy(high, l->last_key, index_.key_length);
    const RecordPosition full = l->position;
    if (!write(*l, leaf, right, high)) return -1;
    l->image.assign(node_size_, 0);
    l->position = right;
    l->left = full;
    l->count = 0;
    l->used = 0;
    l->last_pad = 0;
    const int16_t rc = add_at(level + 1, high, full);
    if (rc != 0) return rc;
    // The call may have added a level, so the pointer is taken afresh. The node is empty now and
    // shares nothing, so the size is worked out again too.
    l = &levels_[level];
    size = entry_size(*l, leaf, key, &lead, &pad);
  }
  put_entry(*l, leaf, key, pointer, lead, pad);
  return 0;
}

// Answers 2 to a key equal to or below the one before it and leaves the tree as it was. The bytes
// are compared in the same order as in KeySorter::less, but without the position.
int16_t TreeBuilder::add(const uint8_t* key, RecordPosition position) {
  if (have_key_) {
    bool ascending;
    if ((index_.key_type & 0xEF) == 1) {
      int i = index_.key_length - 1;
      while (i >= 0 && key[i] == previous_[i]) --i;
      ascending = i >= 0 && key[i] > previous_[i];
    } else {
      const int r = std::memcmp(key, previous_, index_.key_length);
      ascending = r > 0;
    }
    if (!ascending) return 2;
  }
  std::memcpy(previous_, key, index_.key_length);
  have_key_ = true;
  const int16_t rc = add_at(0, key, position);
  if (rc == 0) ++keys_;
  return rc;
}

// Closes the open node of each level from the leaves up. With leaves A, B and C, level 1 holds the
// last keys of A and B, and C enters under a key of FF bytes. That entry can fill its node and add
// a level, so the loop reads the number of levels anew each time. Without any key nothing is
// written and root_ is not set.
int16_t TreeBuilder::finish() {
  uint8_t top_key[64];
  std::memset(top_key, 0xFF, sizeof top_key);
  for (size_t level = 0; level < levels_.size(); ++level) {
    const bool leaf = level == 0;
    if (!write(levels_[level], leaf, 0, nullptr)) return -1;
    const RecordPosition done = levels_[level].position;
    if (level + 1 == levels_.size()) {
      root_ = done;
      break;
    }
    const int16_t rc = add_at(level + 1, top_key, done);
    if (rc != 0) return rc;
  }
  return 0;
}
