// Several handles of one file through the buffering: every handle sees the
// file as the host would show it, whatever another handle holds back. Each
// call is made twice, on a file under the buffering and on its twin under
// the plain host file system, and the two answers must agree.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/buffered_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::BufferedFileSystem;
using platform::Handle;

platform::FileSystem& host() { return platform::host_fs(); }

// The bytes on the disk, read past every layer of this program.
std::string disk_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "" when the two files hold the same bytes, else where they part.
std::string difference(const std::string& b, const std::string& h) {
  if (b == h) return "";
  size_t at = 0;
  while (at < b.size() && at < h.size() && b[at] == h[at]) ++at;
  return "buffered " + std::to_string(b.size()) + " bytes, host " + std::to_string(h.size()) +
         " bytes, first difference at " + std::to_string(at);
}

enum class Opening { open, create, create_or_open, replace };

constexpr uint16_t rw = platform::access_read_write;
constexpr uint16_t ro = platform::access_read_only;
constexpr uint16_t wo = platform::access_write_only;

// Three files and five handles, each file once under the buffering (b/) and
// once under the host file system (h/).
class Twin {
 public:
  static constexpr int files = 3;
  static constexpr int slots = 5;

  Twin() : buffered_(host()) {
    ::mkdir(dir_.file("b").c_str(), 0700);
    ::mkdir(dir_.file("h").c_str(), 0700);
    after = [this] { EXPECT_EQ(buffered_.check(), ""); };
  }
  ~Twin() {
    for (int slot = 0; slot < slots; ++slot) {
      if (open_[slot].b >= 0) buffered_.close(open_[slot].b);
      if (open_[slot].h >= 0) host().close(open_[slot].h);
    }
  }

  BufferedFileSystem& buffered() { return buffered_; }
  std::string b_path(int file) const { return dir_.file("b/F" + std::to_string(file) + ".DAT"); }
  std::string h_path(int file) const { return dir_.file("h/F" + std::to_string(file) + ".DAT"); }
  bool is_open(int slot) const { return open_[slot].b >= 0 || open_[slot].h >= 0; }
  int file_of(int slot) const { return open_[slot].file; }
  bool file_in_use(int file) const {
    for (int slot = 0; slot < slots; ++slot) {
      if (is_open(slot) && open_[slot].file == file) return true;
    }
    return false;
  }
  // Called after every call on both sides: the buffering's own checks.
  std::function<void()> after;

  void open(int slot, Opening how, int file, uint16_t mode) {
    SCOPED_TRACE(what("open", slot));
    const Handle b = open_one(buffered_, how, b_path(file), mode);
    const Handle h = open_one(host(), how, h_path(file), mode);
    EXPECT_EQ(b >= 0, h >= 0);
    if (b < 0 && h < 0) {
      EXPECT_EQ(buffered_.last_error(), host().last_error());
    }
    open_[slot] = {b, h, file};
    after();
  }
  void close(int slot) {
    SCOPED_TRACE(what("close", slot));
    const int b = open_[slot].b >= 0 ? buffered_.close(open_[slot].b) : 0;
    const int h = open_[slot].h >= 0 ? host().close(open_[slot].h) : 0;
    EXPECT_EQ(b, h);
    open_[slot] = Open{};
    after();
  }
  void write(int slot, const std::string& bytes) {
    SCOPED_TRACE(what("write", slot));
    const uint32_t count = static_cast<uint32_t>(bytes.size());
    const int32_t b = buffered_.write(open_[slot].b, bytes.data(), count);
    const int32_t h = host().write(open_[slot].h, bytes.data(), count);
    EXPECT_EQ(b, h);
    if (b < 0 && h < 0) {
      EXPECT_EQ(buffered_.last_error(), host().last_error());
    }
    after();
  }
  void read(int slot, uint32_t count) {
    SCOPED_TRACE(what("read", slot));
    std::string b(count, '\0'), h(count, '\0');
    const int32_t got_b = buffered_.read(open_[slot].b, b.data(), count);
    const int32_t got_h = host().read(open_[slot].h, h.data(), count);
    EXPECT_EQ(got_b, got_h);
    if (got_b == got_h && got_b > 0) {
      EXPECT_EQ(difference(b.substr(0, got_b), h.substr(0, got_h)), "");
    }
    if (got_b < 0 && got_h < 0) {
      EXPECT_EQ(buffered_.last_error(), host().last_error());
    }
    after();
  }
  void seek(int slot, int64_t offset, int origin) {
    SCOPED_TRACE(what("seek", slot) + " origin " + std::to_string(origin));
    EXPECT_EQ(buffered_.seek(open_[slot].b, offset, origin), host().seek(open_[slot].h, offset, origin));
    after();
  }
  // A sync commits the file: its bytes on the disk are the host's.
  void sync(int slot) {
    SCOPED_TRACE(what("sync", slot));
    const int b = buffered_.sync(open_[slot].b);
    const int h = host().sync(open_[slot].h);
    EXPECT_EQ(b, h);
    if (b == 0 && h == 0) {
      EXPECT_EQ(difference(disk_bytes(b_path(open_[slot].file)), disk_bytes(h_path(open_[slot].file))), "");
    }
    after();
  }
  void reopen(int slot, uint16_t mode) {
    SCOPED_TRACE(what("reopen", slot));
    const int file = open_[slot].file;
    const Handle b = buffered_.reopen(open_[slot].b, b_path(file).c_str(), mode);
    const Handle h = host().reopen(open_[slot].h, h_path(file).c_str(), mode);
    EXPECT_EQ(b >= 0, h >= 0);
    open_[slot] = {b, h, b >= 0 || h >= 0 ? file : -1};
    after();
  }
  // The buffering alone: the writes of the slot's file are held, or written
  // through again (the host has nothing to hold).
  void hold(int slot) {
    buffered_.hold_writes(open_[slot].b);
    after();
  }
  void write_through(int slot) {
    SCOPED_TRACE(what("write_through", slot));
    EXPECT_EQ(buffered_.write_through(open_[slot].b), 0);
    after();
  }
  // Another program writes a file that no handle here has open, in place or
  // as a new file put in its place, and gives it a time of its own.
  void write_outside(int file, int64_t offset, const std::string& bytes, bool new_file = false) {
    ++outside_writes_;
    for (const std::string& path : {b_path(file), h_path(file)}) {
      const std::string written = new_file ? path + ".NEW" : path;
      if (new_file) {
        std::ifstream old(path, std::ios::binary);
        std::ofstream copy(written, std::ios::binary | std::ios::trunc);
        copy << old.rdbuf();
      }
      const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
      const struct timespec times[2] = {{1000000000 + outside_writes_, 0}, {1000000000 + outside_writes_, 0}};
      ASSERT_EQ(::futimens(fd, times), 0);
      ::close(fd);
      if (new_file) ASSERT_EQ(std::rename(written.c_str(), path.c_str()), 0);
    }
    after();
  }
  void remove(int file) {
    SCOPED_TRACE("remove " + std::to_string(file));
    const int b = buffered_.remove(b_path(file).c_str());
    const int h = host().remove(h_path(file).c_str());
    EXPECT_EQ(b, h);
    after();
  }
  void close_all() {
    for (int slot = 0; slot < slots; ++slot) {
      if (is_open(slot)) close(slot);
    }
  }
  void expect_files_equal() {
    for (int file = 0; file < files; ++file) {
      SCOPED_TRACE("file " + std::to_string(file));
      EXPECT_EQ(difference(disk_bytes(b_path(file)), disk_bytes(h_path(file))), "");
    }
  }

 private:
  struct Open {
    Handle b = -1;
    Handle h = -1;
    int file = -1;
  };
  static Handle open_one(platform::FileSystem& files, Opening how, const std::string& path, uint16_t mode) {
    switch (how) {
      case Opening::open:
        return files.open(path.c_str(), mode);
      case Opening::create:
        return files.create(path.c_str(), 0);
      case Opening::create_or_open:
        return files.extended_open(path.c_str(), mode, 0,
                                   platform::action_open_if_exists | platform::action_create_if_absent);
      case Opening::replace:
        return files.extended_open(path.c_str(), mode, 0,
                                   platform::action_replace_if_exists | platform::action_create_if_absent);
    }
    return -1;
  }
  std::string what(const char* call, int slot) const {
    return std::string(call) + " slot " + std::to_string(slot) + " file " + std::to_string(open_[slot].file);
  }

  test_support::TempDir dir_;
  BufferedFileSystem buffered_;
  Open open_[slots];
  int outside_writes_ = 0;
};

// Two handles of one file, one of them holding bytes back: every call the
// other makes sees the file as the host shows it.
TEST(BufferedSharedFileTest, EveryHandleOfAFileSeesWhatAnotherHolds) {
  const std::string fifty(50, 'a');
  struct Case {
    const char* name;
    std::function<void(Twin&)> script;
  };
  const Case cases[] = {
      {"a seek from the end counts the bytes another handle holds, so an append follows them",
       [&](Twin& t) {
         t.open(0, Opening::create, 0, rw);
         t.open(1, Opening::open, 0, rw);
         t.write(0, fifty);
         t.seek(1, 0, platform::seek_from_end);
         t.write(1, std::string(10, 'b'));
         t.seek(0, 0, platform::seek_from_start);
         t.read(0, 100);
       }},
      {"held bytes another handle wrote out are read past the end this handle knew",
       [&](Twin& t) {
         t.open(0, Opening::create, 0, rw);
         t.write(0, fifty);
         t.open(1, Opening::open, 0, rw);
         t.close(0);
         t.write(1, "x");
         t.seek(1, 0, platform::seek_from_start);
         t.read(1, 100);
       }},
      {"a sync through one handle commits what another holds",
       [&](Twin& t) {
         t.open(0, Opening::create, 0, rw);
         t.open(1, Opening::open, 0, rw);
         t.write(0, fifty);
         t.sync(1);
       }},
      {"a sync through a handle opened in place commits what a handle held in place holds",
       [&](Twin& t) {
         t.write_outside(0, 0, std::string(4000, 'o'));
         t.open(0, Opening::open, 0, rw);
         t.open(1, Opening::open, 0, rw | platform::share_deny_none);
         t.hold(0);
         t.seek(0, 1500, platform::seek_from_start);
         t.write(0, fifty);
         t.sync(1);
       }},
      {"a reopen as write-only leaves no handle that reads",
       [&](Twin& t) {
         t.write_outside(0, 0, fifty);
         t.open(0, Opening::open, 0, rw);
         t.reopen(0, wo);
         t.read(0, 10);
         t.write(0, "w");
       }},
      {"a reopen as read-write leaves no write-only handle",
       [&](Twin& t) {
         t.write_outside(0, 0, fifty);
         t.open(0, Opening::open, 0, wo);
         t.reopen(0, rw);
         t.read(0, 10);
       }},
      {"a read-only handle of a file whose writes are held cannot write",
       [&](Twin& t) {
         t.write_outside(0, 0, fifty);
         t.open(0, Opening::open, 0, rw);
         t.open(1, Opening::open, 0, ro);
         t.hold(0);
         t.write(1, "r");
         t.write(1, "");
       }},
      {"a write-only handle of a created file cannot read its held bytes",
       [&](Twin& t) {
         t.open(0, Opening::create, 0, rw);
         t.write(0, fifty);
         t.open(1, Opening::open, 0, wo);
         t.read(1, 10);
       }},
      {"a create empties the file of what another handle held",
       [&](Twin& t) {
         t.open(0, Opening::create, 0, rw);
         t.write(0, fifty);
         t.open(1, Opening::create, 0, rw);
         t.seek(1, 0, platform::seek_from_end);
         t.read(0, 10);
       }},
      {"a replace empties the file of what another handle held",
       [&](Twin& t) {
         t.write_outside(0, 0, std::string(3000, 'o'));
         t.open(0, Opening::open, 0, rw);
         t.hold(0);
         t.write(0, fifty);
         t.open(1, Opening::replace, 0, rw);
         t.seek(0, 0, platform::seek_from_start);
         t.read(0, 100);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Twin twin;
    c.script(twin);
    twin.close_all();
    twin.expect_files_equal();
  }
}

int64_t env_number(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

// A random mix of every call on three files through five handles: opens of
// each kind in every access and sharing mode, reopens, held writes written
// through again, files written and removed by another program while closed
// here. Every answer, every byte read and every file after a sync and at the
// end is the host's. ZUVEDEZ_SHARED_STEPS sets the number of calls (the
// default is a short run), ZUVEDEZ_SHARED_SEED the seed.
TEST(BufferedSharedFileTest, RandomCallsOnSharedFilesAnswerAsTheHostDoes) {
  const int64_t steps = env_number("ZUVEDEZ_SHARED_STEPS", 20000);
  const uint32_t seed = static_cast<uint32_t>(env_number("ZUVEDEZ_SHARED_SEED", 18));
  std::mt19937 random(seed);
  std::vector<char> data(200000);
  for (char& byte : data) byte = static_cast<char>('A' + random() % 58);
  const auto bytes = [&](uint32_t size) {
    const size_t from = random() % (data.size() - size);
    return std::string(data.data() + from, size);
  };
  const uint32_t sizes[] = {1, 26, 100, 512, 1024, 3000, 70000};
  const auto size = [&] { return sizes[random() % 6 == 0 ? random() % 7 : random() % 6]; };
  const uint16_t accesses[] = {ro, wo, rw, rw};
  const uint16_t shares[] = {platform::share_compatibility, platform::share_deny_all, platform::share_deny_write,
                             platform::share_deny_read, platform::share_deny_none};
  const auto mode = [&] {
    return static_cast<uint16_t>(accesses[random() % 4] | shares[random() % 5]);
  };

  Twin twin;
  for (int file = 0; file < Twin::files; ++file) twin.write_outside(file, 0, bytes(5000));
  for (int64_t step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + " seed " + std::to_string(seed));
    const int slot = static_cast<int>(random() % Twin::slots);
    const int file = static_cast<int>(random() % Twin::files);
    const unsigned pick = random() % 100;
    if (!twin.is_open(slot)) {
      if (pick < 60) {
        // Mostly files opened in place, so that their writes may be held
        // as pages; files this program made hold theirs as runs.
        const unsigned kind = random() % 50;
        const Opening how = kind < 44 ? Opening::open
                            : kind < 46 ? Opening::create_or_open
                            : kind < 48 ? Opening::replace
                                        : Opening::create;
        twin.open(slot, how, file, mode());
      } else if (pick < 70 && !twin.file_in_use(file)) {
        twin.write_outside(file, random() % 8000, bytes(size() % 4000 + 1), random() % 2 == 0);
      } else if (pick < 73 && !twin.file_in_use(file)) {
        twin.remove(file);
      }
      continue;
    }
    if (pick < 25) {
      twin.write(slot, bytes(size()));
    } else if (pick < 50) {
      twin.read(slot, size());
    } else if (pick < 62) {
      twin.seek(slot, static_cast<int64_t>(random() % 80000), platform::seek_from_start);
    } else if (pick < 68) {
      twin.seek(slot, static_cast<int64_t>(random() % 4000) - 3000, platform::seek_from_current);
    } else if (pick < 76) {
      twin.seek(slot, static_cast<int64_t>(random() % 3500) - 3000, platform::seek_from_end);
    } else if (pick < 80) {
      twin.sync(slot);
    } else if (pick < 85) {
      twin.close(slot);
    } else if (pick < 88) {
      twin.reopen(slot, mode());
    } else if (pick < 94) {
      twin.hold(slot);
    } else if (pick < 97) {
      twin.write_through(slot);
    } else {
      // A header rewritten, then back to the end.
      twin.seek(slot, 0, platform::seek_from_start);
      twin.write(slot, bytes(64));
      twin.seek(slot, 0, platform::seek_from_end);
    }
  }
  twin.close_all();
  twin.expect_files_equal();
}

}  // namespace
