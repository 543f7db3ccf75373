#include "platform/buffered_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::BufferedFileSystem;
using platform::Handle;
using test_support::CallKind;
using test_support::FaultFileSystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

platform::FileSystem& host() { return platform::host_fs(); }

// How the file under test comes to be open.
enum class Opening { created, replaced, reopened_after_create, in_place, held_in_place };

Handle open_as(platform::FileSystem& files, Opening opening, const std::string& path) {
  switch (opening) {
    case Opening::created:
      return files.create(path.c_str(), 0);
    case Opening::replaced:
      return files.extended_open(path.c_str(), platform::access_read_write, 0,
                                 platform::action_replace_if_exists | platform::action_create_if_absent);
    case Opening::reopened_after_create: {
      const Handle first = files.create(path.c_str(), 0);
      if (first < 0 || files.write(first, "start", 5) != 5 || files.close(first) != 0) return -1;
      return files.open(path.c_str(), platform::access_read_write);
    }
    case Opening::in_place:
    case Opening::held_in_place:  // the caller holds the writes of the buffered one
      return files.open(path.c_str(), platform::access_read_write);
  }
  return -1;
}

// Every call on the buffered file returns what the same call on the host
// returns, reads deliver the same bytes, and the files end equal: a random
// mix of small and large writes and reads, seeks from each origin, seeks
// past the end and writes there, rewrites of the first bytes (as a header
// is rewritten) and appends. A file changed in place with its writes held
// keeps them as changed pages, many more than the cache takes at once.
TEST(BufferedFileSystemTest, EveryCallAnswersAsTheHostDoes) {
  const Opening openings[] = {Opening::created, Opening::replaced, Opening::reopened_after_create,
                              Opening::in_place, Opening::held_in_place};
  for (const Opening opening : openings) {
    SCOPED_TRACE(static_cast<int>(opening));
    TempDir dir;
    const std::string seed_bytes(3000, 'q');
    write_file(dir.file("BUF.DAT"), seed_bytes);
    write_file(dir.file("HOST.DAT"), seed_bytes);
    BufferedFileSystem buffered(host());
    const Handle b = open_as(buffered, opening, dir.file("BUF.DAT"));
    const Handle h = open_as(host(), opening, dir.file("HOST.DAT"));
    ASSERT_GE(b, 0);
    ASSERT_GE(h, 0);
    if (opening == Opening::held_in_place) buffered.hold_writes(b);
    size_t most_changed = 0;

    std::mt19937 random(1234 + static_cast<int>(opening));
    std::vector<uint8_t> data(200000);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    std::vector<uint8_t> got_b(200000), got_h(200000);
    for (int step = 0; step < 4000; ++step) {
      SCOPED_TRACE(step);
      const uint32_t sizes[] = {1, 26, 64, 512, 4096, 70000};
      uint32_t size = sizes[random() % 6];
      // A large write takes held pages through with it: few of them, so
      // that the changed pages fill the cache in between.
      if (opening == Opening::held_in_place && size >= BufferedFileSystem::read_block && step % 100 != 0) size = 512;
      switch (random() % 8) {
        case 0:
        case 1: {
          const uint32_t from = static_cast<uint32_t>(random() % (data.size() - size));
          ASSERT_EQ(buffered.write(b, data.data() + from, size), host().write(h, data.data() + from, size));
          break;
        }
        case 2:
        case 3:
          ASSERT_EQ(buffered.read(b, got_b.data(), size), host().read(h, got_h.data(), size));
          ASSERT_EQ(0, std::memcmp(got_b.data(), got_h.data(), size));
          break;
        case 4: {
          // Over more pages than the changed pages may be, so that they fill.
          const int64_t to = static_cast<int64_t>(
              random() % (3 * BufferedFileSystem::changed_pages_limit * BufferedFileSystem::cache_page));
          ASSERT_EQ(buffered.seek(b, to, platform::seek_from_start), host().seek(h, to, platform::seek_from_start));
          break;
        }
        case 5: {
          const int64_t by = static_cast<int64_t>(random() % 2000) - 1500;
          ASSERT_EQ(buffered.seek(b, by, platform::seek_from_current),
                    host().seek(h, by, platform::seek_from_current));
          break;
        }
        case 6: {
          const int64_t by = static_cast<int64_t>(random() % 3000) - 2500;
          ASSERT_EQ(buffered.seek(b, by, platform::seek_from_end), host().seek(h, by, platform::seek_from_end));
          break;
        }
        case 7:  // a header rewrite, then back to the end
          ASSERT_EQ(buffered.seek(b, 0, platform::seek_from_start), 0);
          ASSERT_EQ(host().seek(h, 0, platform::seek_from_start), 0);
          ASSERT_EQ(buffered.write(b, data.data() + step, 64), host().write(h, data.data() + step, 64));
          ASSERT_EQ(buffered.seek(b, 0, platform::seek_from_end), host().seek(h, 0, platform::seek_from_end));
          break;
      }
      ASSERT_LE(buffered.cached_pages(), BufferedFileSystem::cache_pages_limit);
      ASSERT_LE(buffered.changed_pages(), BufferedFileSystem::changed_pages_limit);
      most_changed = std::max(most_changed, buffered.changed_pages());
    }
    if (opening == Opening::held_in_place) {
      // The cache filled up to within one write of its limit, and was written.
      EXPECT_GT(most_changed + 4096 / BufferedFileSystem::cache_page + 1, BufferedFileSystem::changed_pages_limit);
      EXPECT_EQ(buffered.write_through(b), 0);
      EXPECT_EQ(buffered.changed_pages(), 0u);
      EXPECT_EQ(read_file(dir.file("BUF.DAT")), read_file(dir.file("HOST.DAT")));
    }
    EXPECT_EQ(buffered.close(b), 0);
    EXPECT_EQ(host().close(h), 0);
    EXPECT_EQ(read_file(dir.file("BUF.DAT")), read_file(dir.file("HOST.DAT")));
  }
}

// The host sees few large transfers for the files this program creates and
// for sequential reads; files opened in place get every write at once.
TEST(BufferedFileSystemTest, CreatedFilesAndSequentialReadsCostFewHostCalls) {
  TempDir dir;
  FaultFileSystem counting;
  BufferedFileSystem buffered(counting);
  const std::string record(26, 'r');

  const Handle created = buffered.create(dir.file("NEW.TMP").c_str(), 0);
  ASSERT_GE(created, 0);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(buffered.seek(created, 0, platform::seek_from_start), 0);
    ASSERT_EQ(buffered.write(created, "header", 6), 6);
    ASSERT_EQ(buffered.seek(created, 64 + 26 * i, platform::seek_from_start), 64 + 26 * i);
    ASSERT_EQ(buffered.write(created, record.data(), 26), 26);
  }
  EXPECT_LE(counting.calls(CallKind::write), 4u);  // 260 KiB in at most two flushes of two runs
  EXPECT_EQ(buffered.close(created), 0);
  const std::string written = read_file(dir.file("NEW.TMP"));
  ASSERT_EQ(written.size(), 64u + 26u * 10000u);
  EXPECT_EQ(written.substr(0, 6), "header");
  EXPECT_EQ(std::string(58, '\0'), written.substr(6, 58));
  EXPECT_EQ(written.substr(64), std::string(26u * 10000u, 'r'));

  counting.reset();
  const Handle in_place = buffered.open(dir.file("NEW.TMP").c_str(), platform::access_read_only);
  ASSERT_GE(in_place, 0);
  char buffer[26];
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(buffered.read(in_place, buffer, 26), 26);
  EXPECT_LE(counting.calls(CallKind::read), 6u);
  EXPECT_EQ(buffered.close(in_place), 0);

  write_file(dir.file("OLD.DAT"), std::string(2600, 'o'));
  counting.reset();
  const Handle old = buffered.open(dir.file("OLD.DAT").c_str(), platform::access_read_write);
  ASSERT_GE(old, 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(buffered.write(old, record.data(), 26), 26);
  EXPECT_EQ(counting.calls(CallKind::write), 100u);
  EXPECT_EQ(read_file(dir.file("OLD.DAT")), std::string(2600, 'r'));  // before the close
  EXPECT_EQ(buffered.close(old), 0);
}

// Held bytes reach the file before anything else could look at it: another
// handle's read, a rename, a sync, the time being set, the exit flush.
TEST(BufferedFileSystemTest, HeldBytesAreWrittenBeforeTheFileIsLookedAt) {
  TempDir dir;
  BufferedFileSystem buffered(host());
  const std::string path = dir.file("NEW.TMP");
  const Handle writer = buffered.create(path.c_str(), 0);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(buffered.write(writer, "abcdef", 6), 6);
  EXPECT_TRUE(buffered.holds_bytes(writer));
  EXPECT_EQ(read_file(path), "");

  const Handle reader = buffered.open(path.c_str(), platform::access_read_only);
  ASSERT_GE(reader, 0);
  char got[8] = {};
  EXPECT_EQ(buffered.read(reader, got, 8), 6);
  EXPECT_EQ(std::string(got, 6), "abcdef");
  // A write through one handle shows in the other's read-ahead.
  ASSERT_EQ(buffered.seek(writer, 1, platform::seek_from_start), 1);
  ASSERT_EQ(buffered.write(writer, "XY", 2), 2);
  ASSERT_EQ(buffered.seek(reader, 0, platform::seek_from_start), 0);
  EXPECT_EQ(buffered.read(reader, got, 8), 6);
  EXPECT_EQ(std::string(got, 6), "aXYdef");
  EXPECT_EQ(buffered.close(reader), 0);

  ASSERT_EQ(buffered.write(writer, "gh", 2), 2);
  ASSERT_EQ(buffered.rename(path.c_str(), dir.file("NEW.DAT").c_str()), 0);
  EXPECT_EQ(read_file(dir.file("NEW.DAT")), "aXYghf");

  ASSERT_EQ(buffered.write(writer, "ij", 2), 2);
  // Starting the host's writeback is no flush: the held bytes wait for the
  // sync, and it loses none of them.
  buffered.start_writeback(writer);
  EXPECT_TRUE(buffered.holds_bytes(writer));
  ASSERT_EQ(buffered.sync(writer), 0);
  EXPECT_EQ(read_file(dir.file("NEW.DAT")), "aXYghij");

  ASSERT_EQ(buffered.write(writer, "k", 1), 1);
  ASSERT_EQ(buffered.set_file_time(writer, (46 << 9) | (6 << 5) | 15, (12 << 11) | (30 << 5)), 0);
  EXPECT_FALSE(buffered.holds_bytes(writer));
  uint16_t date = 0, time = 0;
  ASSERT_EQ(buffered.get_file_time(writer, &date, &time), 0);
  EXPECT_EQ(date, (46 << 9) | (6 << 5) | 15);  // no later write moved it

  ASSERT_EQ(buffered.write(writer, "l", 1), 1);
  EXPECT_EQ(buffered.flush_all(), 0);
  EXPECT_EQ(read_file(dir.file("NEW.DAT")), "aXYghijkl");
  EXPECT_EQ(buffered.close(writer), 0);
}

// A failed write of held bytes is the failure of the call that caused it:
// the write that filled the buffer, or the close, sync or rename. Bytes not
// written stay held and a later call writes them.
TEST(BufferedFileSystemTest, AFailedFlushFailsTheCallThatCausedIt) {
  const std::string chunk(64 * 1024, 'c');
  struct Case {
    const char* name;
    int writes;  // 64 KiB writes before the ending call; the fourth fills the buffer
    bool disk_full;
  };
  const Case cases[] = {
      {"the write that fills the buffer fails", 4, false},
      {"the write that fills the buffer meets a full disk", 4, true},
      {"the close fails", 2, false},
      {"the close meets a full disk", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem faults;
    BufferedFileSystem buffered(faults);
    const std::string path = dir.file("NEW.TMP");
    const Handle h = buffered.create(path.c_str(), 0);
    ASSERT_GE(h, 0);
    if (c.disk_full) {
      faults.disk_full_after(1000);
    } else {
      faults.fail_call(CallKind::write, 1, platform::dos_write_fault);
    }
    for (int i = 1; i < c.writes; ++i) ASSERT_EQ(buffered.write(h, chunk.data(), 65536), 65536);
    EXPECT_EQ(faults.calls(CallKind::write), 0u);
    if (c.writes == 4) {
      EXPECT_EQ(buffered.write(h, chunk.data(), 65536), c.disk_full ? 0 : -1);
      if (!c.disk_full) {
        EXPECT_EQ(buffered.last_error(), platform::dos_write_fault);
      }
      EXPECT_TRUE(buffered.holds_bytes(h));
      faults.reset();  // the disk has room again: the close writes the rest
      EXPECT_EQ(buffered.close(h), 0);
      EXPECT_EQ(read_file(path), std::string(4 * 65536, 'c'));
    } else {
      EXPECT_EQ(buffered.close(h), -1);
      EXPECT_EQ(buffered.last_error(), c.disk_full ? platform::dos_disk_full : platform::dos_write_fault);
      EXPECT_EQ(read_file(path).size(), c.disk_full ? 1000u : 0u);
    }
  }
}

TEST(BufferedFileSystemTest, RenameAndSyncFailWhenTheHeldBytesCannotBeWritten) {
  TempDir dir;
  FaultFileSystem faults;
  BufferedFileSystem buffered(faults);
  const std::string path = dir.file("NEW.TMP");
  const Handle h = buffered.create(path.c_str(), 0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(buffered.write(h, "abc", 3), 3);
  faults.fail_call(CallKind::write, 1, platform::dos_write_fault);
  EXPECT_EQ(buffered.rename(path.c_str(), dir.file("NEW.DAT").c_str()), -1);
  EXPECT_EQ(faults.calls(CallKind::rename), 0u);  // the file stays where it was
  EXPECT_TRUE(test_support::file_exists(path));
  faults.reset();
  faults.disk_full_after(1);
  EXPECT_EQ(buffered.sync(h), -1);
  EXPECT_EQ(buffered.last_error(), platform::dos_disk_full);
  EXPECT_EQ(faults.calls(CallKind::sync), 0u);
  faults.reset();
  EXPECT_EQ(buffered.sync(h), 0);
  EXPECT_EQ(read_file(path), "abc");
  EXPECT_EQ(buffered.close(h), 0);
}

// A flush that no call of the file caused (the one before another program
// runs) is reported by the file's next write, sync or close: a sync that
// then wrote the bytes again and committed them would hide that they had
// once failed. A handle opened meanwhile costs the held bytes no write.
TEST(BufferedFileSystemTest, AFlushThatNoCallOfTheFileCausedFailsItsNextCall) {
  struct Case {
    const char* call;
    std::function<int(platform::FileSystem& files, Handle h)> next;
  };
  const Case cases[] = {
      {"write", [](platform::FileSystem& files, Handle h) { return static_cast<int>(files.write(h, "d", 1)); }},
      {"sync", [](platform::FileSystem& files, Handle h) { return files.sync(h); }},
      {"close", [](platform::FileSystem& files, Handle h) { return files.close(h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    TempDir dir;
    FaultFileSystem faults;
    BufferedFileSystem buffered(faults);
    const std::string path = dir.file("NEW.TMP");
    const Handle writer = buffered.create(path.c_str(), 0);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(buffered.write(writer, "abc", 3), 3);
    const Handle reader = buffered.open(path.c_str(), platform::access_read_only);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(buffered.close(reader), 0);
    EXPECT_EQ(faults.calls(CallKind::write), 0u);
    faults.fail_call(CallKind::write, 1, platform::dos_write_fault);
    EXPECT_EQ(buffered.flush_all(), -1);
    const bool closed = std::string(c.call) == "close";
    EXPECT_EQ(c.next(buffered, writer), -1);
    EXPECT_EQ(buffered.last_error(), platform::dos_write_fault);
    if (closed) continue;
    EXPECT_EQ(buffered.close(writer), 0);  // reported once; the held bytes went at the close
    EXPECT_EQ(read_file(path), "abc");
  }
}

}  // namespace

namespace read_cache {

constexpr uint32_t page = BufferedFileSystem::cache_page;
constexpr uint32_t node = page / 4;  // a node inside a page

// A file of `pages` pages, page i filled with the byte 'a' + i % 26.
std::string paged_bytes(uint32_t pages) {
  std::string bytes;
  for (uint32_t i = 0; i < pages; ++i) bytes.append(page, static_cast<char>('a' + i % 26));
  return bytes;
}

// A file of `pages` pages opened read-write through a buffered file system
// over a counting one.
struct PagedFile {
  PagedFile(const char* name, uint32_t pages) : buffered(counting) {
    write_file(dir.file(name), paged_bytes(pages));
    handle = buffered.open(dir.file(name).c_str(), platform::access_read_write);
  }
  TempDir dir;
  FaultFileSystem counting;
  BufferedFileSystem buffered;
  Handle handle = -1;
};

std::string read_at(platform::FileSystem& files, Handle handle, int64_t offset, uint32_t count) {
  std::string bytes(count, '\0');
  if (files.seek(handle, offset, platform::seek_from_start) != offset) return "seek failed";
  const int32_t got = files.read(handle, bytes.data(), count);
  if (got < 0) return "read failed";
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

}  // namespace read_cache

// A node read again through a handle that holds its file for writing costs
// no host call, and still shows every write made since through any handle
// of the file; a failed write leaves nothing cached of what it covered, so
// the next read asks the host. Pages outlive a close only while the file
// stays as it was.
TEST(BufferedFileSystemTest, TheReadCacheServesRepeatedReadsAndFollowsEveryWrite) {
  using namespace read_cache;
  TempDir dir;
  write_file(dir.file("NODES.IDX"), paged_bytes(16));
  FaultFileSystem counting;
  BufferedFileSystem buffered(counting);
  const Handle reader = buffered.open(dir.file("NODES.IDX").c_str(), platform::access_read_write);
  const Handle writer = buffered.open(dir.file("NODES.IDX").c_str(), platform::access_read_write);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);

  counting.reset();
  EXPECT_EQ(read_at(buffered, reader, 5 * page + node, node), std::string(node, 'f'));
  EXPECT_EQ(read_at(buffered, reader, 2 * page, node), std::string(node, 'c'));
  EXPECT_EQ(read_at(buffered, reader, 5 * page + node, node), std::string(node, 'f'));
  EXPECT_EQ(read_at(buffered, reader, 5 * page, 2 * node), std::string(2 * node, 'f'));
  EXPECT_EQ(counting.calls(CallKind::read), 2u);

  // A write across the end of page 2 into page 3, through the other handle.
  const std::string change(600, 'Z');
  ASSERT_EQ(buffered.seek(writer, 3 * page - 300, platform::seek_from_start), 3 * page - 300);
  ASSERT_EQ(buffered.write(writer, change.data(), 600), 600);
  EXPECT_EQ(read_at(buffered, reader, 2 * page + page - 400, 400), std::string(100, 'c') + std::string(300, 'Z'));
  EXPECT_EQ(counting.calls(CallKind::read), 2u);
  EXPECT_EQ(read_at(buffered, reader, 3 * page, 400), std::string(300, 'Z') + std::string(100, 'd'));
  EXPECT_EQ(counting.calls(CallKind::read), 3u);

  // A failed write over page 5: the page is read from the host again.
  counting.fail_call(CallKind::write, counting.calls(CallKind::write) + 1, platform::dos_write_fault);
  ASSERT_EQ(buffered.seek(writer, 5 * page + node, platform::seek_from_start), 5 * page + node);
  EXPECT_EQ(buffered.write(writer, change.data(), 600), -1);
  EXPECT_EQ(read_at(buffered, reader, 5 * page + node, node), std::string(node, 'f'));
  EXPECT_EQ(counting.calls(CallKind::read), 4u);
  // A failed read of a page not cached fails the read.
  counting.fail_call(CallKind::read, counting.calls(CallKind::read) + 1, platform::dos_read_fault);
  EXPECT_EQ(read_at(buffered, reader, 13 * page, 100), "read failed");

  EXPECT_EQ(buffered.close(writer), 0);
  EXPECT_EQ(buffered.close(reader), 0);
  EXPECT_EQ(read_file(dir.file("NODES.IDX")).substr(3 * page - 300, 600), change);

  // Closed and opened again unchanged (as the record manager does after
  // extending a file): the pages still serve.
  Handle again = buffered.open(dir.file("NODES.IDX").c_str(), platform::access_read_write);
  ASSERT_GE(again, 0);
  counting.reset();
  EXPECT_EQ(read_at(buffered, again, 2 * page, 100), std::string(100, 'c'));
  EXPECT_EQ(counting.calls(CallKind::read), 0u);
  EXPECT_EQ(buffered.close(again), 0);
  // Written by someone else while no handle was open: read from the host.
  write_file(dir.file("NODES.IDX"), std::string(3 * page, 'W'));
  again = buffered.open(dir.file("NODES.IDX").c_str(), platform::access_read_write);
  ASSERT_GE(again, 0);
  counting.reset();
  EXPECT_EQ(read_at(buffered, again, 2 * page, 100), std::string(100, 'W'));
  EXPECT_EQ(counting.calls(CallKind::read), 1u);
  EXPECT_EQ(buffered.close(again), 0);
  // Removed: nothing of it stays.
  ASSERT_EQ(buffered.remove(dir.file("NODES.IDX").c_str()), 0);
  EXPECT_EQ(buffered.cached_pages(), 0u);
}

// Only a handle that keeps other processes from writing its file reads
// through the cache: a read-only handle or a deny-none one asks the host
// each time. The end of the file is never cached, so a file that grows
// shows its new bytes; a file emptied by a create loses its pages.
TEST(BufferedFileSystemTest, TheReadCacheKeepsOnlyWhatNoOtherWriterCanChange) {
  using namespace read_cache;
  struct Case {
    uint16_t mode;
    uint32_t host_reads;  // for three reads of one node
  };
  const Case cases[] = {
      {platform::access_read_write | platform::share_compatibility, 1},
      {platform::access_read_write | platform::share_deny_write, 1},
      {platform::access_read_write | platform::share_deny_none, 3},
      {platform::access_read_only | platform::share_compatibility, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    write_file(dir.file("NODES.IDX"), paged_bytes(4));
    FaultFileSystem counting;
    BufferedFileSystem buffered(counting);
    const Handle handle = buffered.open(dir.file("NODES.IDX").c_str(), c.mode);
    ASSERT_GE(handle, 0);
    counting.reset();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_at(buffered, handle, page + node, 100), std::string(100, 'b'));
    EXPECT_EQ(counting.calls(CallKind::read), c.host_reads);
    EXPECT_EQ(buffered.close(handle), 0);
  }

  TempDir dir;
  write_file(dir.file("NODES.IDX"), paged_bytes(2) + std::string(1000, 'e'));
  BufferedFileSystem buffered(host());
  const Handle handle = buffered.open(dir.file("NODES.IDX").c_str(), platform::access_read_write);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(read_at(buffered, handle, 2 * page + 900, 200), std::string(100, 'e'));
  const std::string more(2000, 'G');
  ASSERT_EQ(buffered.seek(handle, 2 * page + 1000, platform::seek_from_start), 2 * page + 1000);
  ASSERT_EQ(buffered.write(handle, more.data(), 2000), 2000);
  EXPECT_EQ(read_at(buffered, handle, 2 * page + 900, 200), std::string(100, 'e') + std::string(100, 'G'));

  EXPECT_EQ(read_at(buffered, handle, page, 10), std::string(10, 'b'));
  const Handle emptied = buffered.create(dir.file("NODES.IDX").c_str(), 0);
  ASSERT_GE(emptied, 0);
  EXPECT_EQ(read_at(buffered, handle, page, 10), "");
  EXPECT_EQ(buffered.close(emptied), 0);
  EXPECT_EQ(buffered.close(handle), 0);
}

// A page read again outlasts any number of pages read once after it (the
// root of an index against the leaves on the way); the least recently used
// of those read once goes first.
TEST(BufferedFileSystemTest, TheReadCacheKeepsPagesReadAgainBeforePagesReadOnce) {
  using namespace read_cache;
  const uint32_t pages = 3 * static_cast<uint32_t>(BufferedFileSystem::cache_pages_limit);
  PagedFile file("BIG.IDX", pages);
  auto& [dir, counting, buffered, handle] = file;
  ASSERT_GE(handle, 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read_at(buffered, handle, 8, 8), std::string(8, 'a'));
  for (uint32_t i = pages; i-- > 8;) {
    ASSERT_EQ(read_at(buffered, handle, int64_t{i} * page + 8, 8), std::string(8, static_cast<char>('a' + i % 26)));
  }
  counting.reset();
  EXPECT_EQ(read_at(buffered, handle, 8, 8), std::string(8, 'a'));
  EXPECT_EQ(counting.calls(CallKind::read), 0u);
  EXPECT_EQ(read_at(buffered, handle, int64_t{pages - 1} * page, 8), std::string(8, 'a' + (pages - 1) % 26));
  EXPECT_EQ(counting.calls(CallKind::read), 1u);
  EXPECT_EQ(buffered.close(handle), 0);
}

// A miss reads the pages of its group with it while a good share of such
// pages are read afterwards (nodes close together), and stops doing so for
// a file read here and there.
TEST(BufferedFileSystemTest, TheReadCacheReadsAroundAMissWhileThatPays) {
  using namespace read_cache;
  constexpr uint32_t group = BufferedFileSystem::page_group;
  constexpr uint32_t groups = 400;
  PagedFile file("NODES.IDX", groups * group);
  auto& [dir, counting, buffered, handle] = file;
  ASSERT_GE(handle, 0);
  // Two neighbouring nodes of a group, for 16 groups: one host read each.
  auto read_pairs = [&](uint32_t from_group) {
    counting.reset();
    for (uint32_t g = from_group; g < from_group + 16; ++g) {
      const int64_t at = int64_t{g} * group * page + page;
      EXPECT_EQ(read_at(buffered, handle, at, 8), std::string(8, static_cast<char>('a' + (g * group + 1) % 26)));
      EXPECT_EQ(read_at(buffered, handle, at + page, 8), std::string(8, static_cast<char>('a' + (g * group + 2) % 26)));
    }
    return counting.calls(CallKind::read);
  };
  EXPECT_EQ(read_pairs(0), 16u);
  // One node of each of many groups: their neighbours are never read.
  for (uint32_t g = 16; g < 300; ++g) ASSERT_EQ(read_at(buffered, handle, int64_t{g} * group * page, 8).size(), 8u);
  // Now each node costs its own host read, but for the odd one read around
  // to see whether that pays again.
  EXPECT_GE(read_pairs(300), 30u);
  EXPECT_EQ(buffered.close(handle), 0);
}

// A node read where the node before it ended (the next node of the file,
// as a split or a merge reads it) comes from the pages the cache keeps
// when they are there, not from a new read-ahead block of 64 KiB; a walk
// on into pages not kept still reads ahead in blocks.
TEST(BufferedFileSystemTest, TheReadCacheServesTheNextNodeFromItsPages) {
  using namespace read_cache;
  constexpr uint32_t blocks = BufferedFileSystem::read_block / page;  // pages of a read-ahead block
  constexpr uint32_t spacing = blocks + 16;  // nodes further apart than a block
  constexpr uint32_t pages = 17 * spacing;
  PagedFile file("NODES.IDX", pages);
  auto& [dir, counting, buffered, handle] = file;
  ASSERT_GE(handle, 0);
  counting.reset();
  for (uint32_t g = 1; g <= 16; ++g) {
    const uint32_t first = g * spacing;  // a group's first page
    ASSERT_EQ(read_at(buffered, handle, int64_t{first} * page, page), std::string(page, static_cast<char>('a' + first % 26)));
    std::string next(page, '\0');
    ASSERT_EQ(buffered.read(handle, next.data(), page), static_cast<int32_t>(page));
    EXPECT_EQ(next, std::string(page, static_cast<char>('a' + (first + 1) % 26)));
  }
  EXPECT_EQ(counting.calls(CallKind::read), 16u);  // one read of each group, around its first page
  // A walk through the whole file from its start, in blocks.
  ASSERT_EQ(buffered.seek(handle, 0, platform::seek_from_start), 0);
  counting.reset();
  std::string node(page, '\0');
  for (uint32_t p = 0; p < pages; ++p) {
    ASSERT_EQ(buffered.read(handle, node.data(), page), static_cast<int32_t>(page));
    ASSERT_EQ(node, std::string(page, static_cast<char>('a' + p % 26)));
  }
  EXPECT_LE(counting.calls(CallKind::read), 1 + (pages + blocks - 1) / blocks);
  EXPECT_EQ(buffered.close(handle), 0);
}

// The cache keeps at most its limit of pages, dropping the least recently
// used: the page read first comes from the host again, the last one not.
TEST(BufferedFileSystemTest, TheReadCacheDropsTheLeastRecentlyUsedPagesBeyondItsLimit) {
  using namespace read_cache;
  const uint32_t pages = static_cast<uint32_t>(BufferedFileSystem::cache_pages_limit) + 16;
  PagedFile file("BIG.IDX", pages);
  auto& [dir, counting, buffered, handle] = file;
  ASSERT_GE(handle, 0);
  // Backwards, so that no read continues where the one before ended.
  for (uint32_t i = pages; i-- > 0;) {
    ASSERT_EQ(read_at(buffered, handle, int64_t{i} * page + 8, 8), std::string(8, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(buffered.cached_pages(), BufferedFileSystem::cache_pages_limit);
  counting.reset();
  EXPECT_EQ(read_at(buffered, handle, 8, 8), std::string(8, 'a'));
  EXPECT_EQ(counting.calls(CallKind::read), 0u);
  const uint32_t last = pages - 1;
  EXPECT_EQ(read_at(buffered, handle, int64_t{last} * page + 8, 8), std::string(8, static_cast<char>('a' + last % 26)));
  EXPECT_EQ(counting.calls(CallKind::read), 1u);
  EXPECT_EQ(buffered.close(handle), 0);
}

// A file opened in place whose writes are held (a file changed under the
// rebuild mark): its writes stay off the host, through a handle opened
// later too, while its own reads see them; write_through writes them and
// from then on every write reaches the host at once again.
TEST(BufferedFileSystemTest, HeldWritesOfAFileChangedInPlaceReachTheHostAtWriteThrough) {
  TempDir dir;
  write_file(dir.file("MEMBER.DAT"), std::string(100, 'o'));
  FaultFileSystem counting;
  BufferedFileSystem buffered(counting);
  const Handle handle = buffered.open(dir.file("MEMBER.DAT").c_str(), platform::access_read_write);
  ASSERT_GE(handle, 0);
  buffered.hold_writes(handle);
  counting.reset();
  ASSERT_EQ(buffered.seek(handle, 10, platform::seek_from_start), 10);
  ASSERT_EQ(buffered.write(handle, "NEW", 3), 3);
  ASSERT_EQ(buffered.seek(handle, 120, platform::seek_from_start), 120);  // past the end
  ASSERT_EQ(buffered.write(handle, "END", 3), 3);
  EXPECT_EQ(counting.calls(CallKind::write), 0u);
  ASSERT_EQ(buffered.seek(handle, 8, platform::seek_from_start), 8);
  char bytes[8] = {};
  ASSERT_EQ(buffered.read(handle, bytes, 6), 6);
  EXPECT_EQ(std::string(bytes, 6), "ooNEWo");
  // A second handle of the file, opened now, holds its writes as well, with
  // the file's; its close writes them.
  const Handle other = buffered.open(dir.file("MEMBER.DAT").c_str(), platform::access_read_write);
  ASSERT_GE(other, 0);
  ASSERT_EQ(buffered.seek(other, 0, platform::seek_from_start), 0);
  ASSERT_EQ(buffered.write(other, "H", 1), 1);
  EXPECT_EQ(counting.calls(CallKind::write), 0u);
  EXPECT_TRUE(buffered.holds_bytes(other));
  ASSERT_EQ(buffered.close(other), 0);
  EXPECT_EQ(read_file(dir.file("MEMBER.DAT")).substr(0, 13), "H" + std::string(9, 'o') + "NEW");
  ASSERT_EQ(buffered.seek(handle, 120, platform::seek_from_start), 120);
  ASSERT_EQ(buffered.write(handle, "END", 3), 3);

  EXPECT_EQ(buffered.write_through(handle), 0);
  EXPECT_FALSE(buffered.holds_bytes(handle));
  std::string expected = "H" + std::string(9, 'o') + "NEW" + std::string(87, 'o') + std::string(20, '\0') + "END";
  EXPECT_EQ(read_file(dir.file("MEMBER.DAT")), expected);
  counting.reset();
  ASSERT_EQ(buffered.seek(handle, 0, platform::seek_from_start), 0);
  ASSERT_EQ(buffered.write(handle, "W", 1), 1);
  EXPECT_EQ(counting.calls(CallKind::write), 1u);
  ASSERT_EQ(buffered.close(handle), 0);
  EXPECT_EQ(read_file(dir.file("MEMBER.DAT")).substr(0, 1), "W");
}

namespace write_back {

constexpr uint32_t page = BufferedFileSystem::cache_page;
constexpr uint32_t node = 512;

// A file changed in place, its writes held as changed pages: the fixture
// opens FILE.DAT (pages_in_file pages of 'o') through a buffered file system
// over a counting one, and holds the handle's writes.
class WriteBackTest : public ::testing::Test {
 protected:
  static constexpr uint32_t pages_in_file = BufferedFileSystem::changed_pages_limit + 8;
  void SetUp() override {
    write_file(path(), std::string(pages_in_file * page, 'o'));
    handle = buffered.open(path().c_str(), platform::access_read_write);
    ASSERT_GE(handle, 0);
    buffered.hold_writes(handle);
    faults.reset();
  }
  std::string path() const { return dir.file("FILE.DAT"); }
  // Writes node number n of page p with the byte mark.
  int32_t write_node(uint32_t p, uint32_t n, char mark) {
    const std::string bytes(node, mark);
    const int64_t at = int64_t{p} * page + int64_t{n} * node;
    if (buffered.seek(handle, at, platform::seek_from_start) != at) return -2;
    return buffered.write(handle, bytes.data(), node);
  }
  // The file as the host has it, page p node n.
  std::string on_disk(uint32_t p, uint32_t n) const { return read_file(path()).substr(p * page + n * node, node); }

  TempDir dir;
  FaultFileSystem faults;
  BufferedFileSystem buffered{faults};
  Handle handle = -1;
};

// Many writes to the nodes of a few pages cost one host write for each run
// of neighbouring pages, made at the sync (before the host's sync); until
// then the file's reads, through any handle of it, see the changes and the
// host has none of them.
TEST_F(WriteBackTest, ChangedPagesReachTheHostAtTheSyncAndShowInEveryHandlesReads) {
  for (int round = 0; round < 50; ++round) {
    for (uint32_t p : {2u, 3u, 4u, 9u}) {
      ASSERT_EQ(write_node(p, round % (page / node), static_cast<char>('a' + round % 26)), 512);
    }
  }
  EXPECT_EQ(faults.calls(CallKind::write), 0u);
  EXPECT_EQ(on_disk(9, 49 % (page / node)), std::string(node, 'o'));
  char bytes[node];
  const int64_t last = 9 * page + (49 % (page / node)) * node;
  ASSERT_EQ(buffered.seek(handle, last, platform::seek_from_start), last);
  ASSERT_EQ(buffered.read(handle, bytes, node), 512);
  EXPECT_EQ(std::string(bytes, node), std::string(node, 'a' + 49 % 26));

  ASSERT_EQ(buffered.sync(handle), 0);
  EXPECT_EQ(faults.calls(CallKind::write), 2u);  // pages 2 to 4, then page 9
  EXPECT_EQ(faults.calls(CallKind::sync), 1u);
  EXPECT_EQ(on_disk(9, 49 % (page / node)), std::string(node, 'a' + 49 % 26));
  EXPECT_EQ(on_disk(2, 48 % (page / node)), std::string(node, 'a' + 48 % 26));
  EXPECT_EQ(buffered.changed_pages(), 0u);

  // Another handle of the file reads the changes the host does not have yet.
  const Handle reader = buffered.open(path().c_str(), platform::access_read_only | platform::share_deny_none);
  ASSERT_GE(reader, 0);
  faults.reset();
  ASSERT_EQ(write_node(5, 3, 'Z'), 512);
  EXPECT_EQ(faults.calls(CallKind::write), 0u);
  ASSERT_EQ(buffered.seek(reader, 5 * page + 3 * node, platform::seek_from_start), 5 * page + 3 * node);
  ASSERT_EQ(buffered.read(reader, bytes, node), 512);
  EXPECT_EQ(std::string(bytes, node), std::string(node, 'Z'));
  EXPECT_EQ(faults.calls(CallKind::write), 0u);
  EXPECT_EQ(on_disk(5, 3), std::string(node, 'o'));
  EXPECT_EQ(buffered.close(reader), 0);
  EXPECT_EQ(buffered.close(handle), 0);
  EXPECT_EQ(faults.calls(CallKind::write), 1u);
  EXPECT_EQ(on_disk(5, 3), std::string(node, 'Z'));
}

// Kept pages between two changed ones go along in the write of the pair
// (the host has their bytes): one host write. A page not kept in between
// parts them.
TEST_F(WriteBackTest, KeptPagesBetweenChangedOnesGoAlongInOneWrite) {
  char bytes[node];
  ASSERT_EQ(buffered.seek(handle, 6 * page, platform::seek_from_start), 6 * page);
  ASSERT_EQ(buffered.read(handle, bytes, node), 512);
  ASSERT_EQ(write_node(5, 0, 'F'), 512);
  ASSERT_EQ(write_node(7, 1, 'S'), 512);
  ASSERT_EQ(write_node(20, 0, 'T'), 512);
  ASSERT_EQ(write_node(22, 1, 'U'), 512);
  faults.reset();
  ASSERT_EQ(buffered.sync(handle), 0);
  EXPECT_EQ(faults.calls(CallKind::read), 0u);
  EXPECT_EQ(faults.calls(CallKind::write), 3u);  // pages 5 to 7, page 20, page 22
  std::string expected(pages_in_file * page, 'o');
  expected.replace(5 * page, node, node, 'F');
  expected.replace(7 * page + node, node, node, 'S');
  expected.replace(20 * page, node, node, 'T');
  expected.replace(22 * page + node, node, node, 'U');
  EXPECT_EQ(read_file(path()), expected);
  EXPECT_EQ(buffered.close(handle), 0);
}

// A page read around a miss, then changed and read, stays changed however
// many pages are read after it: its change reaches the host at the sync.
TEST(BufferedFileSystemTest, AChangedPageReadAroundAMissIsNeverDroppedUnwritten) {
  using namespace read_cache;
  const uint32_t pages = 3 * static_cast<uint32_t>(BufferedFileSystem::cache_pages_limit);
  PagedFile file("FILE.DAT", pages);
  auto& [dir, counting, buffered, handle] = file;
  ASSERT_GE(handle, 0);
  buffered.hold_writes(handle);
  ASSERT_EQ(read_at(buffered, handle, 0, 8), std::string(8, 'a'));
  counting.reset();
  const std::string change(node, 'Z');
  ASSERT_EQ(buffered.seek(handle, page, platform::seek_from_start), page);
  ASSERT_EQ(buffered.write(handle, change.data(), node), static_cast<int32_t>(node));
  EXPECT_EQ(counting.calls(CallKind::read), 0u);  // page 1 came with page 0
  EXPECT_EQ(read_at(buffered, handle, page, node), change);
  for (uint32_t i = 4; i < pages; ++i) ASSERT_EQ(read_at(buffered, handle, int64_t{i} * page, 8).size(), 8u);
  EXPECT_EQ(buffered.changed_pages(), 1u);
  EXPECT_EQ(read_at(buffered, handle, page, node), change);
  ASSERT_EQ(buffered.sync(handle), 0);
  EXPECT_EQ(buffered.close(handle), 0);
  EXPECT_EQ(read_file(dir.file("FILE.DAT")).substr(page, node), change);
}

// The write that changes one page more than the cache holds writes them
// all; its failure is that write's (a full disk: 0 stored, no error code),
// the pages stay changed and a later sync writes them. A sync or close that
// cannot write them fails.
TEST_F(WriteBackTest, AFailedWriteBackFailsTheCallThatCausedIt) {
  struct Case {
    const char* name;
    bool disk_full;
    enum { filling_write, sync, close } call;
  };
  const Case cases[] = {
      {"the write that fills the cache fails", false, Case::filling_write},
      {"the write that fills the cache meets a full disk", true, Case::filling_write},
      {"the sync fails", false, Case::sync},
      {"the sync meets a full disk", true, Case::sync},
      {"the close fails", false, Case::close},
  };
  char mark = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++mark;  // each case writes its own bytes
    if (handle < 0) {
      handle = buffered.open(path().c_str(), platform::access_read_write);
      ASSERT_GE(handle, 0);
      buffered.hold_writes(handle);
    }
    const uint32_t pages = c.call == Case::filling_write ? BufferedFileSystem::changed_pages_limit : 3;
    for (uint32_t p = 0; p < pages; ++p) ASSERT_EQ(write_node(p, 1, mark), 512);
    faults.reset();
    if (c.disk_full) {
      faults.disk_full_after(page + 100);
    } else {
      faults.fail_call(CallKind::write, 1, platform::dos_write_fault);
    }
    switch (c.call) {
      case Case::filling_write:
        EXPECT_EQ(write_node(pages + 2, 1, mark), c.disk_full ? 0 : -1);
        if (!c.disk_full) { EXPECT_EQ(buffered.last_error(), platform::dos_write_fault); }
        EXPECT_TRUE(buffered.holds_bytes(handle));
        faults.reset();
        EXPECT_EQ(buffered.sync(handle), 0);
        EXPECT_EQ(on_disk(pages + 2, 1), std::string(node, mark));
        break;
      case Case::sync:
        EXPECT_EQ(buffered.sync(handle), -1);
        EXPECT_EQ(buffered.last_error(), c.disk_full ? platform::dos_disk_full : platform::dos_write_fault);
        EXPECT_EQ(faults.calls(CallKind::sync), 0u);
        EXPECT_TRUE(buffered.holds_bytes(handle));
        faults.reset();
        EXPECT_EQ(buffered.sync(handle), 0);
        break;
      case Case::close:
        EXPECT_EQ(buffered.close(handle), -1);
        EXPECT_EQ(buffered.last_error(), platform::dos_write_fault);
        EXPECT_EQ(buffered.changed_pages(), 0u);  // gone with the handle
        handle = -1;
        continue;
    }
    for (uint32_t p = 0; p < pages; ++p) EXPECT_EQ(on_disk(p, 1), std::string(node, mark)) << p;
    EXPECT_EQ(buffered.changed_pages(), 0u);
  }
}

// Letting the handles go (as before another file system takes over) writes
// what they hold; what cannot be written is reported, not dropped unseen:
// held runs of a created file and changed pages of a file held in place.
TEST(BufferedFileSystemTest, ReleasingTheHandlesReportsHeldBytesThatCouldNotBeWritten) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "changed pages" : "held runs");
    TempDir dir;
    const std::string path = dir.file("FILE.DAT");
    write_file(path, std::string(4 * page, 'o'));
    FaultFileSystem faults;
    BufferedFileSystem buffered(faults);
    const Handle h = in_place ? buffered.open(path.c_str(), platform::access_read_write) : buffered.create(path.c_str(), 0);
    ASSERT_GE(h, 0);
    if (in_place) buffered.hold_writes(h);
    ASSERT_EQ(buffered.seek(h, page + 10, platform::seek_from_start), page + 10);
    ASSERT_EQ(buffered.write(h, "lost", 4), 4);
    ASSERT_TRUE(buffered.holds_bytes(h));
    faults.reset();
    faults.fail_call(CallKind::write, 1, platform::dos_write_fault, true);
    EXPECT_EQ(buffered.release_all(), -1);
    EXPECT_EQ(buffered.last_error(), platform::dos_write_fault);
    EXPECT_EQ(buffered.changed_pages(), 0u);
    faults.reset();
    EXPECT_EQ(faults.close(h), 0);
  }
}

}  // namespace write_back
// A reopen of a file held under its sharing lock keeps the handle, its held
// bytes and its position at 0, costing the host nothing; any other reopen
// closes and opens, and a failure of either is told apart.
TEST(BufferedFileSystemTest, AReopenKeepsOnlyAHandleThatHoldsItsFileLocked) {
  struct Case {
    const char* what;
    uint16_t mode;
    bool second_handle;
    bool renamed;
    bool kept;
  } cases[] = {
      {"read-write in compatibility mode", platform::access_read_write, false, false, true},
      {"deny-none holds no lock", platform::access_read_write | platform::share_deny_none, false, false, false},
      {"another handle has the file", platform::access_read_write, true, false, false},
      {"a rename since the open", platform::access_read_write, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("GROW.DAT");
    write_file(path, "0123456789");
    FaultFileSystem counted;
    BufferedFileSystem buffered(counted);
    const Handle h = buffered.open(path.c_str(), c.mode);
    ASSERT_GE(h, 0);
    const Handle other = c.second_handle ? buffered.open(path.c_str(), platform::access_read_only) : -1;
    if (c.renamed) {
      write_file(dir.file("OTHER"), "x");
      ASSERT_EQ(buffered.rename(dir.file("OTHER").c_str(), dir.file("ELSE").c_str()), 0);
    }
    ASSERT_EQ(buffered.seek(h, 10, platform::seek_from_start), 10);
    ASSERT_EQ(buffered.write(h, "abc", 3), 3);
    counted.reset();
    const Handle again = buffered.reopen(h, path.c_str(), c.mode);
    ASSERT_GE(again, 0);
    EXPECT_EQ(counted.calls(CallKind::close) == 0 && counted.calls(CallKind::open) == 0, c.kept);
    if (c.kept) { EXPECT_EQ(again, h); }
    char start[4] = {};
    ASSERT_EQ(buffered.read(again, start, 3), 3) << "the file pointer is at 0";
    EXPECT_STREQ(start, "012");
    ASSERT_EQ(buffered.close(again), 0);
    if (other >= 0) { ASSERT_EQ(buffered.close(other), 0); }
    EXPECT_EQ(read_file(path), "0123456789abc");
  }

  TempDir dir;
  const std::string path = dir.file("GROW.DAT");
  write_file(path, "0123456789");
  for (const CallKind kind : {CallKind::close, CallKind::open}) {
    FaultFileSystem faults;
    const Handle h = faults.open(path.c_str(), platform::access_read_write);
    ASSERT_GE(h, 0);
    faults.reset();
    faults.fail_call(kind, 1, platform::dos_access_denied);
    EXPECT_EQ(faults.reopen(h, path.c_str(), platform::access_read_write),
              kind == CallKind::close ? platform::reopen_close_failed : platform::reopen_open_failed);
    EXPECT_EQ(faults.last_error(), platform::dos_access_denied);
  }
}
