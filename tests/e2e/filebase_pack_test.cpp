// The pack of the file base (mode F), the file-base file and the file-key
// file, from the command line to the hand-over, and the ways it fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "engine/files.h"
#include "tests/e2e/program_run.h"
#include "tests/e2e/report_json.h"
#include "make_board/variable_board.h"

namespace {

using e2e::AFTER_BANNER;
using e2e::Board;
using e2e::header_of;
using e2e::MASK_DATE_AND_TIME;
using e2e::RunResult;
using e2e::WITHOUT_COLOURS;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

const std::string white = "\033[1;37m", red = "\033[1;31m";

// The marks of the areas of a variable file in file order, read byte by
// byte from its header's node_size to its logical end.
std::vector<uint16_t> area_marks(const std::string& bytes) {
  FileHeader header = header_of(bytes);
  std::vector<uint16_t> marks;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t at = header.node_size; at + 6 <= bytes.size() && at < static_cast<size_t>(header.logical_end) + 1;) {
    marks.push_back(platform::get_le16(b + at));
    at += 6 + platform::get_le16(b + at + 2);
  }
  return marks;
}

// A fresh variable file holding the records one after another: the header,
// filler to node_size, then each record as an area of exactly its length.
void expect_packed(const std::string& bytes, const std::string& old_bytes, const std::vector<std::string>& records,
                   int update_flag) {
  FileHeader header = header_of(bytes), old_header = header_of(old_bytes);
  EXPECT_EQ(header.signature, 97);
  EXPECT_EQ(header.file_kind, kind_variable);
  EXPECT_EQ(header.record_length, old_header.record_length);
  EXPECT_EQ(header.extension_size, old_header.extension_size);
  EXPECT_EQ(header.node_size, old_header.node_size);
  EXPECT_EQ(header.update_flag, update_flag);
  EXPECT_EQ(header.root_node, 0u);  // no free-space index
  size_t at = header.node_size;
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_GE(bytes.size(), at + 6 + records[i].size());
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    EXPECT_EQ(platform::get_le16(b), mark_active);
    EXPECT_EQ(platform::get_le16(b + 2), records[i].size());
    EXPECT_EQ(platform::get_le16(b + 4), records[i].size());
    EXPECT_EQ(bytes.substr(at + 6, records[i].size()), records[i]);
    at += 6 + records[i].size();
  }
  EXPECT_EQ(header.logical_end, static_cast<int32_t>(at) - 1);
}

// The file as it was with the open-mode word of its header as the pack
// opened it.
std::string with_open_mode(std::string bytes, uint16_t mode) {
  platform::put_le16(reinterpret_cast<uint8_t*>(bytes.data()) + 8, mode);
  return bytes;
}
constexpr uint16_t run_mode = mode_permanent | mode_variable;

const std::string long_entry = "DOOMSDAY.ZIP" + std::string(2990, 'd');  // longer than the record length
const std::vector<VariableSample> entries = {
    {"GAMES.ZIP" + std::string(1, '\0') + "a game archive"},
    {"OLD.ARC" + std::string(1, '\0') + "gone", true},
    {long_entry},
    {"TOOLONGNAME.TXT and more"},  // shows 12 characters
    {"GONE.TOO" + std::string(1, '\0'), true},
    {"AB"},  // shorter than a name field
};
const std::vector<std::string> kept_entries = {entries[0].bytes, entries[2].bytes, entries[3].bytes,
                                               entries[5].bytes};

class FilebasePack : public ::testing::Test {
 protected:
  void SetUp() override { board.WRITE_CONFIG(); }
  void make(const std::string& name, const std::vector<VariableSample>& records) {
    ASSERT_EQ(MAKE_VARIABLE_FILE(board.file(name), records), "");
    original = read_file(board.file(name));
  }
  std::string log() const { return MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))); }
  static std::string log_entry(const std::string& name, const std::string& message, int error) {
    return "\r\nAn Error Occured Packing " + name + ", On MM/DD/YY At HH:MM:SS\r\n\r\n  " + message + "\r\n" +
           (error ? "  Error = " + std::to_string(error) + "\r\n" : "");
  }
  // The part of the screen between the cleared screen and the hand-over.
  static std::string pack_screen(const RunResult& run) {
    std::string rest;
    if (!AFTER_BANNER(run.screen, &rest)) return "no banner: " + run.screen;
    const std::string start = "\033[2J\033[?25l", end = "\033[?25h";
    size_t from = rest.find(start);
    size_t to = rest.rfind(end);
    if (from == std::string::npos || to == std::string::npos || to < from) return "no pack screen: " + rest;
    return rest.substr(from + start.size(), to - from - start.size());
  }
  static std::string summary(const std::string& removed, const std::string& total) {
    return "\n\n" + red + removed + white + " Records Were Removed.\n" + red + total + white +
           " Total Records In File.\n";
  }

  // The red line of a span passed over, and the count under the summary.
  static std::string damaged_line(size_t at, size_t length) {
    return red + "Damaged Area At " + std::to_string(at) + ", " + std::to_string(length) + " Bytes Passed Over" +
           white + "\n";
  }
  static std::string damaged_count(int n) {
    return red + "      " + std::to_string(n) + white + " Damaged Areas Passed Over.\n";
  }
  // The report's lines of rule damaged, each checked to be valid JSON.
  std::vector<e2e::ReportLine> damaged_in_report(const std::string& name) const {
    std::vector<e2e::ReportLine> damaged;
    for (const std::string& line : e2e::REPORT_LINES(read_file(board.file(name)))) {
      e2e::ReportLine parsed;
      std::string why;
      EXPECT_TRUE(e2e::PARSE_REPORT_LINE(line, &parsed, &why)) << why << ": " << line;
      if (parsed.texts["rule"] == "damaged" && !parsed.texts.count("area")) damaged.push_back(parsed);
    }
    return damaged;
  }

  Board board;
  std::string original;
};

TEST_F(FilebasePack, CopiesEveryActiveRecordAndLeavesFreeSpaceAndIndexNodes) {
  make("FILES.DAT", entries);
  // Two free areas and the node of the free-space index go.
  ASSERT_EQ(area_marks(original), (std::vector<uint16_t>{mark_active, mark_free, mark_active, mark_active, mark_free,
                                                         mark_active, mark_node}));
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"FILES.DAT", "F"});

  EXPECT_EQ(run.exit_code, 42);
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "N\n2\nX 0\n");
  EXPECT_EQ(pack_screen(run), white + "GAMES.ZIP\n" + white + "DOOMSDAY.ZIP\n" + white + "TOOLONGNAME.\n" + white +
                                  "AB\n" + summary("      3", "      4"));
  EXPECT_NE(WITHOUT_COLOURS(run.screen).find("\033[?25h\r\nEnd of File Compaction\r\n"), std::string::npos);
  expect_packed(read_file(board.file("FILES.DAT")), original, kept_entries, 99);
  EXPECT_EQ(read_file(board.file("FILES.BAK")), with_open_mode(original, run_mode));
  EXPECT_EQ(board.FILES(), (std::vector<std::string>{"FILES.BAK", "FILES.DAT", "VOZOVA.CNF"}));
}

TEST_F(FilebasePack, FileKeyFileShowsKeyNumbers) {
  auto key = [](int32_t number, const std::string& rest) {
    std::string bytes(4, '\0');
    platform::put_le32(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(number));
    return bytes + rest;
  };
  make("FILEKEY.DAT", {{key(1, "first")},
                       {key(77, "freed"), true},
                       {key(-5, "negative")},
                       {key(2147483647, "")},
                       {std::string("\x07\x01", 2)}});  // shorter than a key number: 0x0107
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"FILEKEY.DAT", "F"});
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "N\n2\nX 0\n");
  EXPECT_EQ(pack_screen(run), white + "1\n" + white + "-5\n" + white + "2147483647\n" + white + "263\n" +
                                  summary("      2", "      4"));
  expect_packed(read_file(board.file("FILEKEY.DAT")), original,
                {key(1, "first"), key(-5, "negative"), key(2147483647, ""), std::string("\x07\x01", 2)}, 99);
}

// Without free space nothing counts as removed and the new file is not
// marked, although every record was written anew.
TEST_F(FilebasePack, FileWithoutFreeSpaceRemovesNothing) {
  struct {
    const char* what;
    std::vector<VariableSample> records;
    std::string lines;
    std::string total;
  } cases[] = {
      {"records only", {{"ONE.ZIP"}, {"TWO.ZIP"}}, white + "ONE.ZIP\n" + white + "TWO.ZIP\n", "      2"},
      {"empty file", {}, "", "      0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board fresh;
    fresh.WRITE_CONFIG();
    fresh.ADD_REBUILD_TOOL();
    ASSERT_EQ(MAKE_VARIABLE_FILE(fresh.file("FILES.DAT"), c.records), "");
    std::string before = read_file(fresh.file("FILES.DAT"));
    RunResult run = fresh.RUN({"FILES.DAT", "F"});
    EXPECT_EQ(run.exit_code, 42);
    EXPECT_EQ(pack_screen(run), c.lines + summary("      0", c.total));
    std::vector<std::string> kept;
    for (const VariableSample& r : c.records) kept.push_back(r.bytes);
    expect_packed(read_file(fresh.file("FILES.DAT")), before, kept, 0);
  }
}

// An area with no known mark is passed over up to the next active record
// that is followed by a known area (or ends the file): the span gets a red
// line, a count under the summary and a line in the report whose position
// and length are the span's bytes in the backup.
TEST_F(FilebasePack, DamagedAreaIsSkippedToTheNextRecordAndListed) {
  make("FILES.DAT", entries);
  FileHeader header = header_of(original);
  std::string damaged = original;
  // The first free area lies right after the first record.
  const size_t first_free = header.node_size + 6 + entries[0].bytes.size();
  ASSERT_EQ(platform::get_le16(reinterpret_cast<const uint8_t*>(damaged.data()) + first_free), mark_free);
  damaged[first_free] = 0;
  damaged[first_free + 1] = 0;
  // Passed over up to DOOMSDAY.ZIP's header.
  const size_t span = 6 + platform::get_le16(reinterpret_cast<const uint8_t*>(damaged.data()) + first_free + 2);
  write_file(board.file("FILES.DAT"), damaged);
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"--report", "r.json", "FILES.DAT", "F"});
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_EQ(pack_screen(run), white + "GAMES.ZIP\n" + damaged_line(first_free, span) + white + "DOOMSDAY.ZIP\n" +
                                  white + "TOOLONGNAME.\n" + white + "AB\n" + summary("      2", "      4") +
                                  damaged_count(1));
  expect_packed(read_file(board.file("FILES.DAT")), damaged, kept_entries, 99);
  const std::vector<e2e::ReportLine> listed = damaged_in_report("r.json");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].numbers.at("position"), static_cast<long long>(first_free));
  EXPECT_EQ(listed[0].numbers.at("length"), static_cast<long long>(span));
  EXPECT_EQ(damaged.substr(first_free + span, 6 + 12), std::string("\xFA\xFA", 2) + damaged.substr(first_free + span + 2, 4) +
                                                         "DOOMSDAY.ZIP")
      << "the span ends at the next record's header";
}

// A free area or index node whose capacity runs past the logical end, or
// lands where no known mark stands, is damaged: the walk resynchronises
// from its own start and keeps every record after it. A never-written
// record (an active area of used length 0) is passed over like free space
// and counts as removed. The file's free-space index node counts as one
// removed record in every case.
TEST_F(FilebasePack, DamagedFreeAreasAndNeverWrittenRecordsLoseNoRecord) {
  make("FILES.DAT", {{"ONE.ZIP"}, {"FREE.ARC", true}, {"TWO.ZIP"}, {"THREE.ZIP"}});
  const size_t free_area = header_of(original).node_size + 6 + 7;  // the header after ONE.ZIP
  const size_t two_area = free_area + 6 + 8;
  ASSERT_EQ(platform::get_le16(reinterpret_cast<const uint8_t*>(original.data()) + free_area), mark_free);
  const std::string passed_over = damaged_line(free_area, two_area - free_area);  // up to TWO.ZIP's header
  struct {
    const char* what;
    size_t area;       // the header patched
    uint16_t mark;     // its new mark
    size_t field;      // 2 capacity, 4 used length
    uint16_t value;
    std::string lines;
    std::vector<std::string> kept;
  } cases[] = {
      {"free area past the end", free_area, mark_free, 2, 60000,
       white + "ONE.ZIP\n" + passed_over + white + "TWO.ZIP\n" + white + "THREE.ZIP\n" + summary("      1", "      3") +
           damaged_count(1),
       {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP"}},
      {"free area onto no mark", free_area, mark_free, 2, 8 + 3,
       white + "ONE.ZIP\n" + passed_over + white + "TWO.ZIP\n" + white + "THREE.ZIP\n" + summary("      1", "      3") +
           damaged_count(1),
       {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP"}},
      {"index node onto no mark", free_area, mark_node, 2, 8 + 1,
       white + "ONE.ZIP\n" + passed_over + white + "TWO.ZIP\n" + white + "THREE.ZIP\n" + summary("      1", "      3") +
           damaged_count(1),
       {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP"}},
      {"never-written record", two_area, mark_active, 4, 0,
       white + "ONE.ZIP\n" + white + "THREE.ZIP\n" + summary("      3", "      2"), {"ONE.ZIP", "THREE.ZIP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = original;
    uint8_t* b = reinterpret_cast<uint8_t*>(damaged.data());
    platform::put_le16(b + c.area, c.mark);
    platform::put_le16(b + c.area + c.field, c.value);
    write_file(board.file("FILES.DAT"), damaged);
    std::filesystem::remove(board.file("FILES.BAK"));
    board.ADD_REBUILD_TOOL();
    RunResult run = board.RUN({"FILES.DAT", "F"});
    EXPECT_EQ(run.exit_code, 42);
    EXPECT_EQ(pack_screen(run), c.lines);
    expect_packed(read_file(board.file("FILES.DAT")), damaged, c.kept, 99);
  }
}

// A damaged area before the last record of the file: the record has no
// area after it and is still found.
TEST_F(FilebasePack, DamagedAreaBeforeTheLastRecordKeepsIt) {
  make("FILES.DAT", {{"ONE.ZIP"}, {"TWO.ZIP"}, {"LAST.ZIP"}});
  std::string damaged = original;
  const size_t second = header_of(original).node_size + 6 + 7;
  damaged[second] = 'x';
  write_file(board.file("FILES.DAT"), damaged);
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"FILES.DAT", "F"});
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_EQ(pack_screen(run), white + "ONE.ZIP\n" + damaged_line(second, 6 + 7) + white + "LAST.ZIP\n" +
                                  summary("      0", "      2") + damaged_count(1));
  expect_packed(read_file(board.file("FILES.DAT")), damaged, {"ONE.ZIP", "LAST.ZIP"}, 0);
}

// A file cut inside a record or inside an area header still claims the lost
// bytes in its header: the run ends with 12 before any swap.
TEST_F(FilebasePack, ReadErrorInsideTheFileEndsWithTwelveBeforeTheSwap) {
  make("FILES.DAT", entries);
  const size_t third_area = header_of(original).node_size + 6 + entries[0].bytes.size();  // the free area's header
  struct {
    const char* what;
    size_t size;
  } cases[] = {
      {"inside a record", header_of(original).node_size + 6u + 3u},
      {"inside an area header", third_area + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board fresh;
    fresh.WRITE_CONFIG();
    fresh.ADD_REBUILD_TOOL();
    std::string cut = original.substr(0, c.size);
    write_file(fresh.file("FILES.DAT"), cut);
    write_file(fresh.file("FILES.IDX"), "old index");
    RunResult run = fresh.RUN({"FILES.DAT", "F"});
    EXPECT_EQ(run.exit_code, 12);
    EXPECT_EQ(MASK_DATE_AND_TIME(read_file(fresh.file("ZUVEDEZ.ERR"))),
              log_entry("FILES.DAT", "PURGEFILE : Could not Read Existing Record", 36));
    EXPECT_EQ(read_file(fresh.file("FILES.DAT")), with_open_mode(cut, run_mode));
    EXPECT_EQ(read_file(fresh.file("FILES.IDX")), "old index");
    EXPECT_FALSE(file_exists(fresh.file("FILES.BAK")));
    EXPECT_EQ(fresh.TOOL_ARGUMENTS(), "");
  }
}

// An active area whose used length runs past its capacity cannot be read.
TEST_F(FilebasePack, RecordLongerThanItsAreaEndsWithTwelve) {
  make("FILES.DAT", {{"ONE.ZIP"}, {"TWO.ZIP"}});
  std::string damaged = original;
  platform::put_le16(reinterpret_cast<uint8_t*>(damaged.data()) + header_of(original).node_size + 4, 200);
  write_file(board.file("FILES.DAT"), damaged);
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"FILES.DAT", "F"});
  EXPECT_EQ(run.exit_code, 12);
  EXPECT_EQ(log(), log_entry("FILES.DAT", "PURGEFILE : Could not Read Existing Record", 148));
  EXPECT_EQ(read_file(board.file("FILES.DAT")), with_open_mode(damaged, run_mode));
  EXPECT_FALSE(file_exists(board.file("FILES.BAK")));
}

// The temporary file cannot be made: a directory stands in its place and
// the leftover cannot be deleted.
TEST_F(FilebasePack, TemporaryFileThatCannotBeCreatedEndsWithTwelve) {
  make("FILES.DAT", entries);
  std::filesystem::create_directory(board.file("FILES.TMP"));
  write_file(board.file("FILES.TMP/KEEP"), "x");
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"FILES.DAT", "F"});
  EXPECT_EQ(run.exit_code, 12);
  EXPECT_EQ(log(), log_entry("FILES.DAT", "PURGEFILE : Could not create Temporary Data File FILES.TMP", 17));
  EXPECT_EQ(read_file(board.file("FILES.DAT")).substr(header_size), original.substr(header_size));
  EXPECT_FALSE(file_exists(board.file("FILES.BAK")));
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
}

}  // namespace
