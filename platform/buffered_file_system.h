// Buffering of file transfers in the host layer, between fs() and the host
// file system, invisible to the callers of the file-system interface.
//
// BufferedFileSystem wraps another file system and forwards every call to
// it, holding some transfers back:
//
//   read-ahead   a read that continues where the handle's previous read or
//                one of its last four writes ended (a record read after the
//                record before it was written, with the header rewritten
//                in between), and is smaller than a block, fetches a whole block
//                (64 KiB) and serves the next reads from it, through any
//                handle of the file (the block is the file's). Every write
//                through any handle of the file updates or drops it, so a
//                read never sees stale bytes.
//   write-behind files that this program created (create, or extended_open
//                that created or replaced the file, a later open of the
//                same file by this program too) keep their writes in
//                memory, as a few runs of contiguous bytes (up to 256 KiB,
//                or 32 runs), and write them in order of offset when the
//                runs are full, and before a handle of the file is closed,
//                synced or has its time read or set, before the file is
//                renamed, and before another program runs in place of this
//                one (flush_buffered_files). Files opened in place stay
//                write-through (each write reaches the host at once) but
//                while their caller holds their writes (hold_writes), as a
//                pack does for a file it changes in place under the
//                rebuild mark, up to the sync before the mark is cleared.
//   write-back   a file held so whose handle reads through the read cache
//                (below) keeps its held writes as changed pages of that
//                cache instead of runs: many writes to one node cost one
//                host write. A write to a page not yet kept reads the page
//                first (a write of a whole page, or past the file's end,
//                needs no read; a page that cannot be read takes the write
//                through at once). At most 512 pages are changed at a time;
//                the write that changes one more writes every changed page
//                of every handle, in order of offset, runs of neighbouring
//                pages in one host write (kept unchanged pages, up to three
//                between two changed ones, go along with their host bytes).
//                Changed pages are written, like
//                held runs, before a handle of the file is closed or synced
//                or has its time read or set, before the file is renamed,
//                when the writes go through again (write_through), and
//                before another program runs (flush_buffered_files). The order of
//                the writes differs from the caller's: that is what the
//                rebuild mark on the disk allows.
//
//   read cache   reads through a handle that holds its file for writing
//                under a sharing lock (read-write or write-only, any
//                sharing mode but deny-none), so that no other process
//                writes the file while it is open here, are served from
//                pages of 1 KiB kept of the file as the host holds it:
//                a node read again costs no host call. Every write that
//                reaches the host through any handle updates the pages it
//                covers (a failed or short write drops them, as does a
//                write that reaches past a page's end of file); a create or
//                replace drops the file's pages. The close of its last
//                handle keeps them with the file's size and change times;
//                the next open keeps them only when the file still has
//                those (nothing wrote it meanwhile, as when the record
//                manager closes and reopens a file it has extended), and a
//                remove drops them. At most 1 MiB of pages are kept,
//                changed pages included, the least recently used unchanged
//                page going first, those read once before those read again
//                (a leaf on the way before the nodes above it; at most
//                five eighths of the pages count as read again), so that
//                a run's memory stays the same whatever the size of the
//                files. A read of pages not kept reads those it covers that
//                follow one another in one host read, with the missing pages
//                of their group of four while at least a quarter of the
//                pages so read are read afterwards (and now and then to
//                see). A read that goes on where the last one ended comes
//                from the pages kept too; only past them does it read
//                ahead a block. flush_all, release_all
//                and forget_cached_reads drop every unchanged page (another
//                program may write the files meanwhile).
//
// Positions are kept by the wrapper; a seek costs no host call except from
// the end of a file. Reads after writes, seeks past the end and writes
// there (the gap reads as zeros) behave as on the host.
//
// Failures: a failed write of held bytes is the failure of the call that
// caused it: the write that filled the runs or the changed pages returns -1 (or, when the disk
// became full, a short count: 0 stored, no error code); a close, sync,
// rename or file time call returns -1 (a full disk there reports
// dos_disk_full). A flush that no call of the file caused (flush_all,
// flush_buffered_files, the changed pages of another file filling the
// cache) is reported by the next write, sync or close of the file. Bytes
// not yet written stay held, so a close writes them again; the close of
// the file's last handle that may write drops what it could not write (it
// fails), as does release_all (it returns -1). Held bytes are never dropped
// without a failure reported.
//
// One file, many handles: what is held, the read cache's pages, the
// read-ahead block and the size belong to the file (found by its identity,
// file_identity of the file system below, at the open), shared by every
// handle of it; a handle keeps only its file pointer and its mode. So every
// handle sees the file as the host would show it: a read, a seek from the
// end, a size through one handle count what another holds, a sync through
// any handle commits them, a create or replace that empties the file drops
// them. A handle reads and writes as its mode allows (a write through a
// read-only handle fails as on the host). Held bytes are written through a
// handle of the file that may write. A file whose identity cannot be had
// counts as a file of its own for each handle.
//
// Layout: buffered_file_system.cpp the handles and files, the calls;
// buffered_page_table.cpp the read cache's pages (table, hash, ages);
// buffered_held_writes.cpp the held runs and changed pages and their
// writing; buffered_read_ahead.cpp the reads from the host (read-ahead
// block, pages read through the cache).
//
// Placement in tests: fs() is a BufferedFileSystem over the host unless a
// test installs another with set_fs. A FaultFileSystem installed there
// wraps the host directly and sees every call of its caller unbuffered; a
// BufferedFileSystem built over a FaultFileSystem shows what the host sees
// under buffering (fewer, larger calls) and how its failures come back.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace platform {

class BufferedFileSystem final : public FileSystem {
 public:
  static constexpr uint32_t read_block = 64 * 1024;
  static constexpr uint32_t held_bytes_limit = 256 * 1024;
  static constexpr size_t held_runs_limit = 32;
  static constexpr uint32_t cache_page = 1024;
  static constexpr size_t cache_pages_limit = 1024;
  static constexpr size_t changed_pages_limit = 512;
  static constexpr size_t write_back_pages = 64;  // pages in one host write at most
  static constexpr size_t missed_pages = 16;      // pages in one host read at most
  static constexpr uint32_t page_group = 4;       // pages read around a miss near the last ones

  explicit BufferedFileSystem(FileSystem& inner);
  ~BufferedFileSystem() override;
  BufferedFileSystem(const BufferedFileSystem&) = delete;
  BufferedFileSystem& operator=(const BufferedFileSystem&) = delete;

  Handle open(const char* path, uint16_t mode) override;
  Handle create(const char* path, uint16_t attributes) override;
  Handle extended_open(const char* path, uint16_t mode, uint16_t attributes,
                       uint16_t action) override;
  int32_t read(Handle handle, void* buffer, uint32_t count) override;
  int32_t write(Handle handle, const void* buffer, uint32_t count) override;
  int64_t seek(Handle handle, int64_t offset, int origin) override;
  int close(Handle handle) override;
  int get_file_time(Handle handle, uint16_t* date, uint16_t* time) override;
  int set_file_time(Handle handle, uint16_t date, uint16_t time) override;
  int rename(const char* old_path, const char* new_path) override;
  int remove(const char* path) override;
  int sync(Handle handle) override;
  int sync_directory(const char* path) override;
  // Forwarded: what reaches the host begins its way to the disk; bytes held
  // here stay held until their flush.
  void start_writeback(Handle handle) override { inner_.start_writeback(handle); }
  // Keeps a handle that holds its file under a sharing lock (read-write or
  // write-only, not deny-none) open, with its held bytes and the file's
  // read cache, when it is the file's only handle here, mode is the mode it
  // was opened with and path still names that file: the host has the file's size at every write, and the lock
  // kept lets no other program in meanwhile. "Still names" is the path the
  // handle was opened under, with no rename or remove since. Otherwise
  // close, then open.
  Handle reopen(Handle handle, const char* path, uint16_t mode) override;
  // The code of the last failure that this layer reported itself, else the
  // inner file system's.
  uint16_t last_error() override { return own_error_ ? last_error_ : inner_.last_error(); }
  // Forwarded: the identity of a file is the host's, held bytes or not.
  int file_identity(const char* path, FileIdentity* identity) override {
    const int result = inner_.file_identity(path, identity);
    if (result < 0) own_error_ = false;
    return result;
  }
  // Forwarded: the host's free space (bytes held here are not yet taken).
  int free_space(const char* path, uint64_t* bytes) override {
    const int result = inner_.free_space(path, bytes);
    if (result < 0) own_error_ = false;
    return result;
  }

  // Writes the held bytes of every file. Returns 0, or -1 when some could
  // not be written (each such file reports it at its next write, sync or
  // close).
  int flush_all();
  // Writes the held bytes, puts every inner handle at its caller's file
  // pointer and stops tracking the handles: from then on their calls go
  // straight to the inner file system, as when set_fs installs another file
  // system over handles opened before. Returns 0, or -1 (last_error set)
  // when held bytes could not be written: they are lost with the handles.
  int release_all();
  // Holds the writes of the file of handle back, through every handle of it
  // and those opened later, as for a file this program created (as changed
  // pages when handle holds the file under a sharing lock), until
  // write_through: for a file changed in place that carries the rebuild mark
  // (written and synced before), so that a run cut off meanwhile leaves a
  // file the rebuild tool repairs. Nothing for a handle this layer does not
  // follow.
  void hold_writes(Handle handle);
  // Writes what the file of handle holds and writes it through again from
  // then on. Returns 0, or -1 when held bytes could not be written (they stay
  // held, and the close writes them again).
  int write_through(Handle handle);
  // True while the handle holds bytes not yet written (tests).
  bool holds_bytes(Handle handle) const;
  // Drops every page of the read cache.
  void forget_cached_reads();
  // Checks the cache's own invariants (pages counted, changed pages counted
  // per file, the ages lists against the pages in use, the hash, each
  // file's holding state against what it holds). "" when they hold, else
  // the first that does not (tests call it after every call).
  std::string check() const;
  // Pages of the read cache, changed pages included (tests).
  size_t cached_pages() const { return used_pages_; }
  // Changed pages not yet written (tests).
  size_t changed_pages() const { return changed_count_; }

 private:
  using FileId = std::pair<uint64_t, uint64_t>;  // device and inode

  struct Run {
    int64_t offset;
    std::vector<uint8_t> bytes;
    int64_t end() const { return offset + static_cast<int64_t>(bytes.size()); }
  };

  // How a file's writes reach the host: at once, held as runs of bytes
  // (write-behind), or held as changed pages of the read cache
  // (write-back). Runs are held only in `runs`, changed pages only in
  // `pages`, which needs the file's identity.
  enum class Holding { through, runs, pages };

  // One open file, shared by every handle of it here.
  struct OpenFile {
    bool identified = false;
    FileId id{};
    Holding holding = Holding::through;
    size_t handles = 0;
    int64_t disk_size = 0;       // while holding: the file's size on the host
    std::vector<Run> held;       // runs: sorted, disjoint, not touching
    size_t held_bytes = 0;
    // The bytes of a run written out, kept for the next run: a file written
    // a run after another reuses the same memory instead of new pages.
    std::vector<uint8_t> spare;
    size_t changed = 0;          // pages: the pages changed
    int64_t changed_end = 0;     // pages: the file's end as they make it
    std::vector<uint8_t> ahead;  // read-ahead block: the file as it will be
    int64_t ahead_offset = 0;
    size_t ahead_length = 0;
    uint16_t deferred_error = 0;  // a flush no call of the file caused failed
    // Pages read around a miss (its group of page_group), and those of them
    // read later: a file read here and there stops reading around.
    uint32_t around_read = 0;
    uint32_t around_used = 0;
    uint32_t misses = 0;
  };

  // One handle: its file, its mode, its file pointer.
  struct Stream {
    std::shared_ptr<OpenFile> file;
    uint16_t mode = 0;           // as opened
    bool reads = true;           // the access of the mode
    bool writes = true;
    bool locked = false;         // writable under a sharing lock: reads may come from the read cache
    int64_t position = 0;        // the caller's file pointer
    int64_t inner_position = 0;  // the inner handle's, -1 when unknown
    int64_t last_read_end = 0;   // a first read from the start counts as sequential
    int64_t write_ends[4] = {-1, -1, -1, -1};  // where the last writes ended
    unsigned next_write_end = 0;
    std::string path;            // as opened; cleared by any rename or remove
  };

  // A page of the read cache: the host's bytes of
  // [index * cache_page, index * cache_page + valid) of the file id;
  // valid < cache_page only where the file ended when it was read. A
  // changed page holds the file as it will be up to valid (zeros past the
  // host's end), is written by its file's flush, and stands outside the
  // ages: it is never dropped unwritten. Pages are slots of one fixed
  // table, their bytes cache_page of one block, found through an open
  // hash of slot numbers; unchanged ones are linked from the most to the
  // least recently used.
  struct Page {
    FileId id{};
    int64_t index = 0;
    uint8_t* bytes = nullptr;
    uint32_t valid = 0;
    bool used = false;
    bool changed = false;
    bool again = false;  // read again since it came: in the ages of pages read again
    bool around = false;  // read around a miss and not read since
    int32_t newer = -1;  // ages of unchanged pages
    int32_t older = -1;
  };
  // Pages read again (index nodes near the root, say) are kept before pages
  // read once (a leaf on the way), up to this share of the unchanged pages.
  static constexpr size_t read_again_share[2] = {5, 8};
  static constexpr size_t hash_slots = 4096;  // a power of two, four times the pages at least
  static_assert((hash_slots & (hash_slots - 1)) == 0 && hash_slots >= 4 * cache_pages_limit);
  // A write adds at most a block's pages beyond the changed limit, so an
  // unchanged page is always there to make room.
  static_assert(changed_pages_limit + read_block / cache_page + 1 < cache_pages_limit);

  // Outcome of writing held bytes: done, failed with an error, or short.
  enum class Flush { done, failed, short_write };

  // Follows a handle just opened on path with mode: finds or makes its
  // file's record. emptied: the open emptied the file (create, replace);
  // created: the file is this program's own, its writes held.
  Handle track(Handle handle, const char* path, uint16_t mode, bool emptied, bool created);
  Stream* stream(Handle handle);
  // A handle of the file that may write, the preferred one when it may;
  // -1 when none.
  Handle writer(const OpenFile& f, Handle preferred) const;
  // Starts holding the writes of f, its host size read through handle;
  // stays write-through when that fails.
  void start_holding(OpenFile& f, Handle handle, Holding holding);
  // Writes every held byte of f (runs, then changed pages) through handle
  // (which may write), in order. Written bytes go; the rest stays held.
  Flush flush(Handle handle, OpenFile& f);
  // flush through a writer of f, preferring handle.
  Flush flush_file(Handle handle, OpenFile& f);
  // Puts the inner handle at position; false (last_error set) on failure.
  bool place(Handle handle, Stream& s, int64_t position);
  // Writes length bytes at offset through the inner file system, the
  // stream's host position following: the count written, or -1 (the host
  // position then unknown, the inner file system's code the one reported).
  int32_t put_at(Handle handle, Stream& s, int64_t offset, const void* bytes, uint32_t length);
  void hold(OpenFile& f, int64_t offset, const uint8_t* bytes, uint32_t count);
  // Copies what f holds (runs and changed pages) that falls in
  // [offset, offset + length).
  void overlay(const OpenFile& f, int64_t offset, uint8_t* bytes, size_t length) const;
  static bool holds(const OpenFile& f) { return !f.held.empty() || f.changed != 0; }
  // The file's end as f will leave it: the host's size at least.
  static int64_t held_end(const OpenFile& f, int64_t disk_size);
  // pages: the write of s at its file pointer into changed pages.
  // Returns false (last_error set) when a page written through failed.
  bool change_pages(Handle handle, Stream& s, const uint8_t* bytes, uint32_t count);
  // Writes the changed pages of f through handle in order of offset.
  // Written pages stay as unchanged pages; the rest stays changed.
  Flush write_pages(Handle handle, OpenFile& f);
  // Writes the changed pages of every file but f (their failures are
  // theirs, reported later).
  void write_other_pages(const OpenFile& f);
  // Drops what f holds and its pages: the host emptied the file.
  void empty_file(OpenFile& f);
  static constexpr int hash_bits = 12;
  static_assert(hash_slots == size_t{1} << hash_bits);
  static size_t page_home(const FileId& id, int64_t index) {
    // The high bits of a product: every bit of the page number counts.
    const uint64_t h = ((id.first * 0x9E3779B97F4A7C15ull ^ id.second) * 0xC2B2AE3D27D4EB4Full) ^
                       static_cast<uint64_t>(index);
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - hash_bits));
  }
  // The slot of the page, or -1.
  int32_t find_page(const FileId& id, int64_t index) const {
    if (used_pages_ == 0) return -1;
    for (size_t at = page_home(id, index);; at = (at + 1) & (hash_slots - 1)) {
      const int32_t slot = page_hash_[at];
      if (slot < 0) return -1;
      const Page& page = pages_[static_cast<size_t>(slot)];
      if (page.index == index && page.id == id) return slot;
    }
  }
  // A slot for a new unchanged page outside the ages (bytes unspecified),
  // made by dropping the least recently used unchanged page when the cache
  // is full.
  int32_t new_page(const FileId& id, int64_t index);
  // Drops a page, a changed one unwritten (the close that failed to write
  // it said so).
  void discard_page(int32_t slot);
  // Forgets a page: its slot is free again.
  void erase_page(int32_t slot);
  // The ages: the page becomes the most recently used of its kind (read
  // once, or again) / leaves them.
  void make_newest(int32_t slot);
  void leave_ages(int32_t slot);
  // A cached page read: it counts as read again, the most recently used.
  void touch_page(int32_t slot);
  // The changed pages of the file, in order of offset, into page_order_.
  void gather_changed(const FileId& id);
  // The record of the open file id, or nullptr.
  OpenFile* open_file(const FileId& id);
  int32_t inner_read(Handle handle, Stream& s, uint8_t* bytes, uint32_t count);
  // Reads from the host through the read-ahead block, from the caller's
  // file pointer, which it moves; the bytes read, or -1.
  int32_t read_disk(Handle handle, Stream& s, uint8_t* bytes, uint32_t wanted);
  // Fails the call when a flush no call of the file caused had failed.
  bool report_deferred(OpenFile& f);
  int fail(uint16_t code) {
    last_error_ = code;
    own_error_ = true;
    return -1;
  }
  // The identity of the file at path, through the file system below.
  bool identify(const char* path, FileId* id);
  // Serves a read of [position, position + wanted) of s's file from the
  // read cache, reading missing pages from the host; the bytes read, or -1.
  int32_t read_cached(Handle handle, Stream& s, uint8_t* bytes, uint32_t wanted);
  // The host now holds bytes at offset of f (put of them stored; asked
  // bytes in all): the pages covered take them, the rest are dropped.
  void note_stored(OpenFile& f, int64_t offset, const uint8_t* bytes, int32_t put, uint32_t asked);
  void drop_file_pages(const FileId& id);

  FileSystem& inner_;
  std::map<Handle, Stream> streams_;
  std::map<FileId, std::shared_ptr<OpenFile>> files_;  // the identified open files
  std::set<FileId> created_;
  std::set<FileId> held_in_place_;  // files changed in place under the rebuild mark
  std::vector<Page> pages_;              // cache_pages_limit slots
  std::vector<int32_t> page_hash_;       // hash_slots slot numbers, -1 free
  std::vector<int32_t> free_slots_;
  std::unique_ptr<uint8_t[]> page_store_;  // the bytes of every slot, taken at the first page
  std::vector<int32_t> page_order_;      // gather_changed
  std::vector<int32_t> run_pages_;       // write_pages: the pages of one host write
  size_t used_pages_ = 0;
  int32_t newest_[2] = {-1, -1};  // ages of pages read once [0] and again [1]
  int32_t oldest_[2] = {-1, -1};
  size_t aged_[2] = {0, 0};
  // Size and change times of files whose last handle closed with pages kept.
  struct Stamp {
    int64_t size;
    int64_t modified_s, modified_ns, changed_s, changed_ns;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const struct stat& info);
  std::map<FileId, Stamp> closed_;
  size_t changed_count_ = 0;
  std::vector<uint8_t> staging_;  // neighbouring pages written or read at once
  uint16_t last_error_ = 0;
  bool own_error_ = false;
};

// The file system that fs() gives unless a test installed another: a
// BufferedFileSystem over host_fs(), whose held bytes are written at exit.
BufferedFileSystem& buffered_host_fs();

// Releases the handles of the default file system (release_all); set_fs
// calls it before another file system takes over.
void release_buffered_files();

// Writes the held bytes of the file system that fs() gives by default;
// called before another program runs in place of this one and at exit.
// Returns 0, or -1 when some could not be written.
int flush_buffered_files();

// Drops the read cache of the default file system; called when another
// program has run beside this one and may have written its files.
void forget_cached_file_reads();

// hold_writes and write_through of the file system in use, when it buffers
// (a test's file system that does not buffer writes everything through).
void hold_file_writes(Handle handle);
int write_file_through(Handle handle);

}  // namespace platform
