// The rebuild of a data file cut off by a power cut right after each of its
// changes, on a disk that lost the oldest write since each file's last sync
// and kept the later ones. A file the rebuild changes in place must carry
// the mark on the disk before any change reaches it: after every cut the
// file is as it was, as a clean rebuild leaves it, or marked; and the
// rebuild that follows a pack then leaves it sound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_control_block.h"
#include "engine/files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/power_cut_file_system.h"
#include "tests/support/temp_dir.h"
#include "make_board/board.h"
#include "divadava/check_files.h"
#include "divadava/rebuild.h"

namespace {

using test_support::FatalError;
using test_support::PowerCutFileSystem;
using test_support::read_file;
using test_support::ScopedFileSystem;
using test_support::write_file;

// One rebuild on a started record manager, stopped afterwards with every
// handle released unwritten; "" or what failed. always: the direct form.
std::string REBUILD_ONCE(const std::string& name, bool always, std::vector<std::string>* check = nullptr) {
  if (START_ENGINE(15, 64, 8) != 0) return "no engine";
  std::string failure;
  try {
    failure = REBUILD_DATA_FILE(name, always).failure;
    std::string unchecked;
    if (check && CHECK_DATA_FILE(name, nullptr, check, &unchecked) != check_sound && check->empty())
      check->push_back(unchecked.empty() ? "unsound" : unchecked);
  } catch (const FatalError& fatal) {
    UNDO_UNFINISHED_REBUILD();
    failure = "fatal " + std::to_string(fatal.code);
  }
  for (int16_t i = 0; file_table && i < file_count; ++i) {
    FileControlBlock& b = file_table[i];
    if (b.state == 'y' && b.header.member_number == 0 && b.os_handle >= 0) platform::fs().close(b.os_handle);
    b.state = 'n';
  }
  STOP_ENGINE();
  return failure;
}

bool MARKED(const std::string& bytes) {
  return bytes.size() > update_flag_offset && static_cast<uint8_t>(bytes[update_flag_offset]) == rebuild_mark;
}

// Members deleted one after another, the chain of deleted records then
// turned round to run from the last slot down (a sound file all the same):
// the rebuild relinks the chain in ascending order.
std::string MAKE_MEMBERS(const std::string& path) {
  std::vector<MemberSample> members;
  for (int i = 0; i < 12; ++i) members.push_back({.usernum = i + 1, .forum = 1, .deleted = i % 3 != 0});
  const std::string made = MAKE_MEMBER_FILE(path, members);
  if (!made.empty()) return made;
  std::string bytes = read_file(path);
  FileHeader header;
  DECODE_HEADER(reinterpret_cast<const uint8_t*>(bytes.data()), &header);
  const uint32_t r = header.record_length;
  uint32_t next = 0;
  for (uint32_t at = r * ((r + 127) / r); at + r <= static_cast<uint32_t>(header.logical_end) + 1; at += r) {
    if (static_cast<uint8_t>(bytes[at]) != 0xFF) continue;
    platform::put_le32(reinterpret_cast<uint8_t*>(bytes.data()) + at + 1, next);
    next = at;
  }
  header.free_chain = next;
  ENCODE_HEADER(header, reinterpret_cast<uint8_t*>(bytes.data()));
  write_file(path, bytes);
  return "";
}

class RebuildPowerCutTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{true};
  test_support::ThrowingFatalHooks hooks;
};

TEST_F(RebuildPowerCutTest, EveryCutLeavesTheFileAsItWasRebuiltOrMarked) {
  const std::string name = "MEMBER.DAT";
  ASSERT_EQ(MAKE_MEMBERS(name), "");
  const std::string start = read_file(name);
  ASSERT_EQ(REBUILD_ONCE(name, true), "");
  const std::string clean = read_file(name);
  ASSERT_TRUE(clean != start);  // the rebuild changes the file in place
  int cuts = 0;
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE("cut after change " + std::to_string(k));
    write_file(name, start);
    PowerCutFileSystem power(true);
    power.cut_after(k);
    std::string failure;
    {
      ScopedFileSystem installed(power);
      failure = REBUILD_ONCE(name, true);
    }
    if (!power.was_cut()) {
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(read_file(name) == clean);
      break;
    }
    ++cuts;
    const std::string left = read_file(name);
    EXPECT_TRUE(left == start || left == clean || MARKED(left)) << "unmarked and changed";
    // The rebuild after a pack repairs a marked file and leaves others.
    std::vector<std::string> problems;
    EXPECT_EQ(REBUILD_ONCE(name, false, &problems), "");
    EXPECT_EQ(problems, std::vector<std::string>{});
    const std::string repaired = read_file(name);
    EXPECT_TRUE(repaired == start || repaired == clean);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(cuts, 3);
  std::printf("  %d cut points\n", cuts);
}

}  // namespace
