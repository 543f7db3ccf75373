// The bulk load of an index: the keys of a whole file, sorted, become a
// B+-tree in one pass, in the record manager's node format (node_buffer.h),
// so that the engine afterwards reads and changes it like any other index.
//
// Sorting (KeySorter). Each entry is a key of key_length bytes followed by
// its record position (4 bytes, most significant first). Entries are kept in
// memory up to a fixed budget; a full memory is sorted and written as one
// sorted run to a temporary file, and the runs are merged when the entries
// are read back. Memory therefore stays within the budget (plus one read
// buffer per run, taken out of the same budget) whatever the number of keys.
// The order is the index's own: bytes from the first (key types 0, 4, 8, 12)
// or from the last (key type 1), then the position.
//
// Building (TreeBuilder). Entries arrive in ascending order. Leaves are
// filled left to right up to their byte limit; when a leaf is full and
// another entry comes, the leaf gets its right neighbour's place as
// right_link, its last key as high key, and is written once; its high key
// and place become an entry of the level above, which fills the same way.
// At the end the last node of each level gets right_link 0 (and, in a leaf,
// a high key of all 0xFF) and enters its parent under the key all 0xFF;
// the single node of the top level is the root. Only one node per level is
// held in memory. The result satisfies the invariants that CHECK_INDEX
// tests: keys ascending within and across nodes, a leaf's keys not above its
// high key, each non-leaf entry's key equal to its child's high key (the
// last key for a non-leaf child), leaves linked both ways, every path from
// the root of the same length.
//
// Node places come from a NodePlaces: the next position in an index file,
// or an area of a variable-length data file for its free-space index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "engine/file_control_block.h"

// The memory a sort holds: past it, sorted runs go to a file and are
// merged. Fixed, so that a rebuild takes the same memory whatever the size
// of the file; large enough that a file of a million members makes a few
// dozen runs, not a hundred, whose merge costs it little time.
inline constexpr uint32_t default_sort_budget = 4u << 20;
// What the sorts of all the indexes of one file, filled at once by one
// walk of its data file, may hold beyond what the largest of them would
// hold alone: until their budget is reached they hold every key of the
// file where a lone sort held one index's.
inline constexpr uint32_t shared_sort_margin = 1u << 20;

// Entries of fixed size kept for sorting, spilled to `run_file` in sorted
// runs beyond the budget.
class KeySorter {
 public:
  // key_type selects the order (1 = from the last byte); run_file is
  // created only when the budget is passed and deleted by finish() or the
  // destructor.
  KeySorter(uint16_t key_length, uint8_t key_type, std::string run_file, uint32_t budget = default_sort_budget);
  ~KeySorter();
  KeySorter(const KeySorter&) = delete;
  KeySorter& operator=(const KeySorter&) = delete;

  // Adds a key with its position; false with failure() set when a run
  // cannot be written.
  bool add(const uint8_t* key, RecordPosition position);
  // Ends the adding; false with failure() set when the last run or the
  // reopening of the run file fails.
  bool finish();
  // The next entry in order: true with key and *position filled, false at
  // the end or after a read failure (failure() then set).
  bool next(uint8_t* key, RecordPosition* position);
  // The budget of the sorts of keys of these lengths filled at once: the
  // largest such that, whatever the number of keys, they never hold more
  // than shared_sort_margin beyond the largest sort alone within
  // default_sort_budget; default_sort_budget for a single sort.
  static uint32_t SHARED_BUDGET(const uint16_t* key_lengths, int count);
  // The bytes of the budget that one entry of a key of key_length takes
  // while it is in memory (the entry and its places in the order).
  static uint32_t ENTRY_COST(uint16_t key_length) { return key_length + 4u + 2 * sizeof(Slot); }
  // Entries added.
  uint64_t count() const { return count_; }
  // Sorted runs written to the run file (0 when everything fitted).
  int runs() const { return static_cast<int>(runs_.size()); }
  const std::string& failure() const { return failure_; }

 private:
  struct Run;
  // An entry in memory: its first eight bytes in the order of comparison
  // (most sorts end there), and where it lies in memory_.
  struct Slot {
    uint64_t prefix;
    uint32_t index;
  };
  bool less(const uint8_t* a, const uint8_t* b) const;
  uint64_t prefix_of(const uint8_t* entry) const;
  void sort_memory();
  bool spill();
  bool refill(Run& run);

  uint16_t key_length_;
  uint8_t key_type_;
  uint32_t entry_size_;
  std::string run_file_;
  uint32_t budget_;
  // Taken once at the budget's size and never filled in advance, so that
  // only the pages in use are resident and nothing is copied to grow.
  std::unique_ptr<uint8_t[]> memory_;
  std::unique_ptr<Slot[]> order_;
  std::unique_ptr<Slot[]> spare_;  // the radix sort's second set of places
  size_t used_ = 0;                // entries in memory
  uint32_t capacity_ = 0;          // entries that the budget holds
  uint64_t count_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;
  std::vector<Run*> heap_;
  platform::Handle handle_ = -1;
  size_t memory_next_ = 0;
  bool finished_ = false;
  std::string failure_;
};

// Where the nodes of one tree go.
class NodePlaces {
 public:
  virtual ~NodePlaces() = default;
  // The position of a fresh node place, 0 when none can be had.
  virtual RecordPosition take() = 0;
  // Writes the node image (node_size bytes) at its place; false on failure.
  virtual bool write(RecordPosition position, const uint8_t* image) = 0;
  // What failed, for a message.
  virtual std::string failure() const = 0;
};

// The last byte a file of the record manager may have: its logical_end is
// a signed 32-bit number, so a file holds at most 2 GiB.
inline constexpr uint32_t largest_file_end = 0x7FFFFFFFu;

// Node places of an index file: one after another from `first`, written
// through a buffer that gathers neighbouring nodes into one write. No place
// is given that would end past largest_file_end.
class IndexFilePlaces : public NodePlaces {
 public:
  IndexFilePlaces(platform::Handle handle, uint16_t node_size, RecordPosition first);
  RecordPosition take() override;
  bool write(RecordPosition position, const uint8_t* image) override;
  std::string failure() const override { return failure_; }
  // Writes what is gathered; false on failure.
  bool flush();
  // The offset of the last byte of the last place taken.
  RecordPosition last_byte() const { return next_ - 1; }

 private:
  platform::Handle handle_;
  uint16_t node_size_;
  RecordPosition next_;
  std::vector<uint8_t> buffer_;
  RecordPosition buffer_start_ = 0;
  std::string failure_;
};

// Builds one tree of the index whose fields `index` carries (key_length,
// key_type, allow_duplicates, the four limits, member_number) with nodes of
// node_size bytes.
class TreeBuilder {
 public:
  TreeBuilder(const FileHeader& index, uint16_t node_size, NodePlaces& places);
  // Adds the next entry: for an index with duplicates the key already ends in
  // the position. Entries must ascend strictly; an equal key is refused.
  // 0, 2 (a key equal to the one before), or -1 when a node place cannot be
  // had or written (places.failure() says why).
  int16_t add(const uint8_t* key, RecordPosition position);
  // Writes the last node of every level; 0 or -1. root() is then the root
  // (0 for an empty index).
  int16_t finish();
  RecordPosition root() const { return root_; }
  uint64_t keys() const { return keys_; }
  int16_t levels() const { return static_cast<int16_t>(levels_.size()); }

 private:
  struct Level {
    std::vector<uint8_t> image;
    RecordPosition position = 0;
    RecordPosition left = 0;  // the node before on this level
    int16_t count = 0;
    uint16_t used = 0;
    uint8_t last_key[64];
    uint8_t last_pad = 0;
  };
  int16_t add_at(size_t level, const uint8_t* key, RecordPosition pointer);
  bool start(size_t level, RecordPosition left);
  int entry_size(const Level& l, bool leaf, const uint8_t* key, int* lead, int* pad) const;
  void put_entry(Level& l, bool leaf, const uint8_t* key, RecordPosition pointer, int lead, int pad);
  bool write(Level& l, bool leaf, RecordPosition right, const uint8_t* high_key);

  FileHeader index_;
  uint16_t node_size_;
  NodePlaces& places_;
  std::vector<Level> levels_;
  RecordPosition root_ = 0;
  uint64_t keys_ = 0;
  bool have_key_ = false;
  uint8_t previous_[64];
};
