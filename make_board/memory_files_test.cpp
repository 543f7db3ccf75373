// The board maker's in-memory files against the host's own: the same calls
// in both, every result and every byte read compared, and after FLUSH the
// same files on disk.

#include "make_board/memory_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "make_board/sized_board.h"

namespace {

using test_support::read_file;
using test_support::TempDir;

// Runs one script of calls against a file system in dir; what each call
// returned and every byte read go into the trace.
class Script {
 public:
  Script(platform::FileSystem& files, const std::string& dir) : files_(files), dir_(dir) {}

  std::string path(int name) const { return dir_ + "/F" + std::to_string(name) + ".DAT"; }

  void create(int name) { keep(name, files_.create(path(name).c_str(), 0)); }
  void open(int name) { keep(name, files_.open(path(name).c_str(), platform::access_read_write)); }
  void write(int name, int64_t at, const std::string& bytes) {
    const platform::Handle h = handles_.at(name);
    trace_ += "seek " + std::to_string(files_.seek(h, at, platform::seek_from_start));
    trace_ += " write " + std::to_string(files_.write(h, bytes.data(), static_cast<uint32_t>(bytes.size()))) + "\n";
  }
  void append(int name, const std::string& bytes) {
    const platform::Handle h = handles_.at(name);
    trace_ += "end " + std::to_string(files_.seek(h, 0, platform::seek_from_end));
    trace_ += " write " + std::to_string(files_.write(h, bytes.data(), static_cast<uint32_t>(bytes.size()))) + "\n";
  }
  void read(int name, int64_t at, uint32_t count) {
    const platform::Handle h = handles_.at(name);
    std::string buffer(count, '\0');
    trace_ += "seek " + std::to_string(files_.seek(h, at, platform::seek_from_start));
    const int32_t got = files_.read(h, buffer.data(), count);
    trace_ += " read " + std::to_string(got) + " [" + buffer.substr(0, got > 0 ? got : 0) + "]\n";
  }
  void close(int name) {
    trace_ += "close " + std::to_string(files_.close(handles_.at(name))) + "\n";
    handles_.erase(name);
  }
  void rename(int from, int to) {
    trace_ += "rename " + std::to_string(files_.rename(path(from).c_str(), path(to).c_str())) + "\n";
  }
  void remove(int name) { trace_ += "remove " + std::to_string(files_.remove(path(name).c_str())) + "\n"; }
  bool is_open(int name) const { return handles_.count(name) != 0; }
  const std::string& trace() const { return trace_; }

 private:
  void keep(int name, platform::Handle handle) {
    trace_ += "open " + std::to_string(handle >= 0) + "\n";
    if (handle >= 0) handles_[name] = handle;
  }

  platform::FileSystem& files_;
  std::string dir_;
  std::map<int, platform::Handle> handles_;
  std::string trace_;
};

std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename().string()] = read_file(entry.path().string());
  return files;
}

// A random script over eight names: more files closed than the images
// kept, so that images are put out and taken again; writes inside, at and
// past the end of a file, reads across its end, renames and removes of
// closed files with changes not yet on disk, creates over existing files.
void RUN_RANDOM_SCRIPT(Script& script, uint64_t seed) {
  BoardRandom random(seed);
  constexpr int names = 8;
  for (int step = 0; step < 3000; ++step) {
    const int name = static_cast<int>(random.below(names));
    const uint32_t what = random.below(100);
    const int64_t at = random.below(30000);
    const std::string bytes(1 + random.below(5000), static_cast<char>('a' + random.below(26)));
    if (!script.is_open(name)) {
      if (what < 50) script.open(name);  // fails while the file is missing
      else if (what < 70) script.create(name);
      else if (what < 80) script.remove(name);
      else if (what < 90 && !script.is_open((name + 1) % names)) script.rename(name, (name + 1) % names);
    } else if (what < 35) {
      script.write(name, at, bytes);
    } else if (what < 55) {
      script.append(name, bytes);
    } else if (what < 80) {
      script.read(name, at, 1 + random.below(6000));
    } else {
      script.close(name);
    }
  }
  for (int name = 0; name < names; ++name)
    if (script.is_open(name)) script.close(name);
}

TEST(MemoryFiles, RandomScriptsGiveTheHostsResultsAndFiles) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir host_dir, memory_dir;
    Script host(platform::host_fs(), host_dir.path());
    RUN_RANDOM_SCRIPT(host, seed);

    MemoryFiles memory_files(platform::host_fs());
    Script memory(memory_files, memory_dir.path());
    RUN_RANDOM_SCRIPT(memory, seed);
    ASSERT_EQ(memory_files.FLUSH(), 0);

    EXPECT_EQ(memory.trace(), host.trace());
    EXPECT_EQ(files_in(memory_dir.path()), files_in(host_dir.path()));
    EXPECT_GT(files_in(host_dir.path()).size(), 0u);
  }
}

TEST(MemoryFiles, AFileChangedOnDiskBehindAnUnchangedImageIsReadAgain) {
  TempDir dir;
  MemoryFiles files(platform::host_fs());
  const std::string path = dir.file("A.DAT");
  platform::Handle h = files.create(path.c_str(), 0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(files.write(h, "old", 3), 3);
  ASSERT_EQ(files.close(h), 0);
  ASSERT_EQ(files.FLUSH(), 0);
  test_support::write_file(path, "changed behind");

  h = files.open(path.c_str(), platform::access_read_only);
  ASSERT_GE(h, 0);
  char buffer[32] = {};
  EXPECT_EQ(files.read(h, buffer, sizeof buffer), 14);
  EXPECT_STREQ(buffer, "changed behind");
  EXPECT_EQ(files.close(h), 0);
}

}  // namespace
