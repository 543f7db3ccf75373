// The walk of the variable-length packs over a small file with every kind
// of area: what it hands to the pack, in order, when areas are damaged.

#include "packers/variable_walk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/files.h"
#include "make_board/variable_board.h"
#include "platform/byte_order.h"
#include "tests/support/engine_fixture.h"

namespace {

// Notes each area the walk hands over: "R <first 8 bytes>/<length><last
// byte>" a record, "S free",
// "S node", "S unwritten" spare room, "D <offset of its header>" a damaged
// area (passed over silently, as the ranking walk does).
struct Recorder {
  VariableWalk& walk;
  std::vector<std::string> seen;

  void RECORD(RecordPosition, uint16_t n) {
    const std::string bytes(reinterpret_cast<char*>(walk.record), n);
    seen.push_back("R " + bytes.substr(0, 8) + "/" + std::to_string(n) + bytes.substr(n - 1));
  }
  void SPARE(RecordPosition, const AreaHeader& area) {
    seen.push_back(area.mark == mark_free ? "S free" : area.mark == mark_node ? "S node" : "S unwritten");
  }
  RecordPosition DAMAGED(RecordPosition p) {
    seen.push_back("D " + std::to_string(p - area_header_size));
    return FIND_NEXT_AREA(&file_table[0], p);
  }
};

std::string READ(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WRITE(const char* path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class VariableWalkTest : public test_support::EngineTest {
 protected:
  std::vector<std::string> WALK() {
    EXPECT_EQ(OPEN_FILE(0, "V.DAT", mode_permanent | mode_read_only), 0);
    VariableWalk walk("TEST");
    walk.progress = false;
    Recorder recorder{walk, {}};
    WALK_VARIABLE_AREAS(walk, recorder);
    EXPECT_EQ(CLOSE_FILE(0), 0);
    return recorder.seen;
  }
};

TEST_F(VariableWalkTest, DamagedAreasLoseNoRecordAfterThem) {
  const std::string longer(3000, 'L');  // longer than the file's typical length: the buffer grows
  ASSERT_EQ(MAKE_VARIABLE_FILE("V.DAT", {{"ONE.ZIP"}, {"FREE.ARC", true}, {"TWO.ZIP"}, {longer}, {"LAST.ZIP"}}), "");
  const std::string original = READ("V.DAT");
  const size_t first = platform::get_le16(reinterpret_cast<const uint8_t*>(original.data()) + 2);  // node_size
  const size_t free_area = first + 6 + 7;
  const size_t two = free_area + 6 + 8;
  const size_t long_area = two + 6 + 7;
  ASSERT_EQ(platform::get_le16(reinterpret_cast<const uint8_t*>(original.data()) + free_area), mark_free);
  ASSERT_EQ(platform::get_le16(reinterpret_cast<const uint8_t*>(original.data()) + two), mark_active);

  const std::string R1 = "R ONE.ZIP/7P", R2 = "R TWO.ZIP/7P", RL = "R LLLLLLLL/3000L", RLAST = "R LAST.ZIP/8P";
  // Where the file's free-space index node stands is the record manager's
  // choice: the clean walk shows it, and every case keeps it where it is.
  const std::vector<std::string> clean = WALK();
  std::vector<std::string> without_node = clean;
  std::erase(without_node, "S node");
  ASSERT_EQ(without_node, (std::vector<std::string>{R1, "S free", R2, RL, RLAST}));
  ASSERT_EQ(clean.size(), without_node.size() + 1);
  const auto with_node = [&](std::vector<std::string> seen) {
    if (clean.back() == "S node") seen.push_back("S node");
    if (clean.front() == "S node") seen.insert(seen.begin(), "S node");
    return seen;
  };

  struct {
    const char* what;
    size_t area;    // the header patched
    size_t field;   // 0 mark, 2 capacity, 4 used length
    uint16_t value;
    std::vector<std::string> seen;
  } cases[] = {
      // The free area before it now stands before no known mark: damaged
      // too, and the walk goes on at the next whole record.
      {"record's mark wiped", two, 0, 0, {R1, "D " + std::to_string(free_area), RL, RLAST}},
      {"mark wiped before the last record", long_area, 0, 0x1234, {R1, "S free", R2, "D " + std::to_string(long_area), RLAST}},
      {"free area past the end", free_area, 2, 60000, {R1, "D " + std::to_string(free_area), R2, RL, RLAST}},
      {"free area onto no mark", free_area, 2, 8 + 3, {R1, "D " + std::to_string(free_area), R2, RL, RLAST}},
      {"record never written", two, 4, 0, {R1, "S free", "S unwritten", RL, RLAST}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = original;
    platform::put_le16(reinterpret_cast<uint8_t*>(damaged.data()) + c.area + c.field, c.value);
    WRITE("V.DAT", damaged);
    EXPECT_EQ(WALK(), with_node(c.seen));
  }
}

}  // namespace
