// The pack of the forum member file (mode R) from the command line to the
// hand-over, and the ways it fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "engine/files.h"
#include "tests/e2e/program_run.h"

namespace {

using e2e::AFTER_BANNER;
using e2e::Board;
using e2e::header_of;
using e2e::with_open_mode_2;
using e2e::MASK_DATE_AND_TIME;
using e2e::RunResult;
using e2e::WITHOUT_COLOURS;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

const std::string white = "\033[1;37m", red = "\033[1;31m";

// Forum count 5: one record of each kind that goes, around four that stay.
const std::vector<MemberSample> members = {
    {.usernum = 17, .forum = 1, .forum_messages = 3, .rest = "JOINED 01/02/95"},
    {.usernum = 18, .forum = 2, .deleted = true},
    {.usernum = -1, .forum = 1},
    {.usernum = 1000001, .forum = 1},
    {.usernum = 1000000, .forum = 5, .rest = "LAST OF RANGE"},
    {.usernum = 0, .forum = 0, .rest = "FORUM ZERO"},
    {.usernum = 5, .forum = 6},
    {.usernum = 6, .forum = 5, .forum_messages = -2, .rest = "LAST FORUM"},
    {.usernum = 7, .forum = 3, .deleted = true},
    {.usernum = 8, .forum = 65535},
};
const size_t kept[] = {0, 4, 5, 7};

const std::string pack_lines = white + "   17 -     1\n" + red + "   -1 -     1\n" + red + "1000001 -     1\n" +
                               white + "1000000 -     5\n" + white + "    0 -     0\n" + red + "    5 -     6\n" +
                               white + "    6 -     5\n" + red + "    8 - 65535\n" + "\n\n" + red + "      6" + white +
                               " Records Were Removed.\n" + red + "      4" + white + " Total Records In File.\n";

class MemberPack : public ::testing::Test {
 protected:
  void SetUp() override {
    board.WRITE_CONFIG();
    ASSERT_EQ(MAKE_MEMBER_FILE(board.file("MEMBER.DAT"), members), "");
    write_file(board.file("MEMBER.IDX"), "old index");
    original = read_file(board.file("MEMBER.DAT"));
  }
  std::string log() const { return MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))); }
  static std::string log_entry(const std::string& message, int error = 0) {
    return "\r\nAn Error Occured Packing MEMBER.DAT, On MM/DD/YY At HH:MM:SS\r\n\r\n  " + message + "\r\n" +
           (error ? "  Error = " + std::to_string(error) + "\r\n" : "");
  }
  // The packed file: the kept records in their old order in a fresh file,
  // marked for the rebuild.
  void expect_packed(const std::string& bytes) const {
    FileHeader header = header_of(bytes);
    EXPECT_EQ(header.signature, 97);
    EXPECT_EQ(header.file_kind, kind_fixed);
    EXPECT_EQ(header.record_length, member_record_length);
    EXPECT_EQ(header.extension_size, member_extension_size);
    EXPECT_EQ(header.open_mode, 2);
    EXPECT_EQ(header.update_flag, 99);
    EXPECT_EQ(header.active_count, 4);
    EXPECT_EQ(header.serial_number, 4u);
    EXPECT_EQ(header.free_chain, 0u);
    EXPECT_EQ(header.logical_end, 130 + 4 * 26 - 1);
    ASSERT_GE(bytes.size(), 130u + 4 * 26);
    for (size_t i = 0; i < std::size(kept); ++i) {
      std::vector<uint8_t> record = MEMBER_RECORD_BYTES(members[kept[i]]);
      EXPECT_EQ(bytes.substr(130 + 26 * i, 26), std::string(record.begin(), record.end())) << "record " << i;
    }
  }

  Board board;
  std::string original;
};

TEST_F(MemberPack, DropsEachKindOfBadRecordAndHandsOverToTheRebuild) {
  board.ADD_REBUILD_TOOL();
  RunResult run = board.RUN({"MEMBER.DAT", "R", "D"});  // a D in mode R is ignored

  EXPECT_EQ(run.exit_code, 42);  // the rebuild tool's own
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "N\n2\nX 0\n");
  std::string rest;
  ASSERT_TRUE(AFTER_BANNER(run.screen, &rest)) << run.screen;
  EXPECT_EQ(WITHOUT_COLOURS(rest), "\033[2J\033[?25l" + WITHOUT_COLOURS(pack_lines) +
                                       "\033[?25h\r\nEnd of File Compaction\r\n");
  EXPECT_NE(rest.find("\033[2J\033[?25l" + pack_lines + "\033[?25h"), std::string::npos) << rest;

  expect_packed(read_file(board.file("MEMBER.DAT")));
  EXPECT_EQ(read_file(board.file("MEMBER.BAK")), with_open_mode_2(original));
  EXPECT_EQ(board.FILES(), (std::vector<std::string>{"MEMBER.BAK", "MEMBER.DAT", "VOZOVA.CNF"}));
}

TEST_F(MemberPack, LeftoverTemporaryFileIsDeletedFirst) {
  board.ADD_REBUILD_TOOL();
  write_file(board.file("MEMBER.TMP"), "what an earlier run left");
  write_file(board.file("MEMBER.BAK"), "an old backup");
  EXPECT_EQ(board.RUN({"MEMBER.DAT", "R"}).exit_code, 42);
  expect_packed(read_file(board.file("MEMBER.DAT")));
  EXPECT_EQ(read_file(board.file("MEMBER.BAK")), with_open_mode_2(original));
  EXPECT_FALSE(file_exists(board.file("MEMBER.TMP")));
}

// Without a rebuild tool to hand over to, nothing is packed: the run ends
// with 1 before anything is created, renamed or deleted, so that the board
// never stands without its index unnoticed, and says so on standard error
// too.
TEST_F(MemberPack, WithoutTheRebuildToolNothingIsPacked) {
  RunResult run = board.RUN({"MEMBER.DAT", "R"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(log(), log_entry("Could Not Find DIVADAVA.EXE\r\n  Nothing Was Changed"));
  EXPECT_NE(run.errors.find("DIVADAVA was found neither beside ZUVEDEZ, nor on PATH, nor in the current directory"),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(WITHOUT_COLOURS(run.screen).find("End of File Compaction"), std::string::npos);
  EXPECT_EQ(read_file(board.file("MEMBER.DAT")), with_open_mode_2(original));
  EXPECT_EQ(read_file(board.file("MEMBER.IDX")), "old index");
  EXPECT_EQ(board.FILES(), (std::vector<std::string>{"MEMBER.DAT", "MEMBER.IDX", "VOZOVA.CNF", "ZUVEDEZ.ERR"}));
}

// Where the hand-over finds the tool: beside the program first (the build's
// own tool, found without PATH), then on PATH, and only then in the current
// directory, where a file of that name never shadows the installed tool.
TEST(RebuildToolLookup, BesideTheProgramThenPathThenTheCurrentDirectory) {
  struct {
    const char* what;
    const char* program;
    bool on_path;
    bool in_board;
    int exit_code;  // 0: the build's tool; 42: the one on PATH; 43: the board's
  } cases[] = {
      {"beside the program", ZUVEDEZ_BESIDE_TOOL, true, true, 0},
      {"on PATH before the current directory", ZUVEDEZ_PROGRAM, true, true, 42},
      {"the current directory last", ZUVEDEZ_PROGRAM, false, true, 43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    board.WRITE_CONFIG();
    ASSERT_EQ(MAKE_MEMBER_FILE(board.file("MEMBER.DAT"), members), "");
    if (c.on_path) board.ADD_REBUILD_TOOL();
    if (c.in_board) test_support::write_program(board.file("DIVADAVA"), "#!/bin/sh\nexit 43\n");
    RunResult run = board.RUN({"MEMBER.DAT", "R"}, "", {}, c.program);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
    if (c.exit_code == 0) EXPECT_EQ(header_of(read_file(board.file("MEMBER.DAT"))).update_flag, 0);
  }
}

// A directory in the backup's place can be neither replaced nor copied
// over: the run ends before the data file is touched.
TEST_F(MemberPack, BackupThatCanBeNeitherReplacedNorCopiedEndsWithSeven) {
  board.ADD_REBUILD_TOOL();
  std::filesystem::create_directory(board.file("MEMBER.BAK"));
  write_file(board.file("MEMBER.BAK/KEEP"), "x");
  RunResult run = board.RUN({"MEMBER.DAT", "R"});
  EXPECT_EQ(run.exit_code, 7);
  EXPECT_EQ(log(), log_entry("Could Not Rename or Copy MEMBER.DAT to MEMBER.BAK"));
  EXPECT_EQ(read_file(board.file("MEMBER.DAT")), with_open_mode_2(original));
  EXPECT_EQ(read_file(board.file("MEMBER.IDX")), "old index");
  expect_packed(read_file(board.file("MEMBER.TMP")));  // left for the sysop
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
}

// A failing read that is not the end of the file ends the run before the
// swap: a shorter file must not replace the old one.
TEST_F(MemberPack, ReadErrorInsideTheFileEndsWithTwelveBeforeTheSwap) {
  board.ADD_REBUILD_TOOL();
  std::filesystem::resize_file(board.file("MEMBER.DAT"), 130 + 26 * 7 + 10);  // cuts the eighth record
  original = read_file(board.file("MEMBER.DAT"));
  RunResult run = board.RUN({"MEMBER.DAT", "R"});
  EXPECT_EQ(run.exit_code, 12);
  EXPECT_EQ(log(), log_entry("PURGEMEM : Could not Read Existing Record", err_read_failed));
  EXPECT_EQ(read_file(board.file("MEMBER.DAT")), with_open_mode_2(original));
  EXPECT_EQ(read_file(board.file("MEMBER.IDX")), "old index");
  EXPECT_FALSE(file_exists(board.file("MEMBER.BAK")));
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
  // The seven records before the cut are judged, shown and kept as a walk
  // slot by slot does, though the file is read in blocks.
  const std::string before_cut = pack_lines.substr(0, pack_lines.find(white + "    6 -     5\n"));
  EXPECT_NE(run.screen.find("\033[?25l" + before_cut + "\n" + red + "\nAn Error Occured"), std::string::npos) << run.screen;
  const std::string left = read_file(board.file("MEMBER.TMP"));
  EXPECT_EQ(header_of(left).active_count, 3);
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> record = MEMBER_RECORD_BYTES(members[kept[i]]);
    EXPECT_EQ(left.substr(130 + 26 * i, 26), std::string(record.begin(), record.end())) << "record " << i;
  }
}

// Files the run refuses before it creates, renames or deletes anything.
TEST_F(MemberPack, RefusedFilesLeaveEveryFileAsItWas) {
  board.ADD_REBUILD_TOOL();
  write_file(board.file("MEMBER.TMP"), "leftover");
  write_file(board.file("MEMBER.BAK"), "old backup");

  auto patched = [&](size_t offset, uint16_t value) {
    std::string bytes = original;
    platform::put_le16(reinterpret_cast<uint8_t*>(bytes.data()) + offset, value);
    return bytes;
  };
  std::string variable_file;
  {
    ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
    ASSERT_EQ(CREATE_DATA_FILE(0, board.file("MESSAGES.DAT").c_str(), 200, 4096, mode_permanent | mode_variable), 0);
    CLOSE_FILE(0);
    STOP_ENGINE();
    variable_file = read_file(board.file("MESSAGES.DAT"));
    std::filesystem::remove(board.file("MESSAGES.DAT"));
  }

  const std::string cannot_open = "ZUVEDEZ: MEMBER.DAT does not open: ";
  struct {
    const char* what;
    std::string data;  // MEMBER.DAT before the run; empty: no such file
    int exit_code;
    std::string message;
    int error;
    std::string data_after;
    std::string errors;  // standard error: why the file did not open
    bool held = false;   // another program holds the file open
  } cases[] = {
      {"missing file", "", 10, "File MEMBER.DAT is In Use", err_open_failed, "", cannot_open + "it was not found\n"},
      {"marked for rebuilding", patched(16, 99), 10, "File MEMBER.DAT is In Use", err_needs_rebuild,
       patched(16, 99), cannot_open + "it is marked for rebuilding: run DIVADAVA N 2 \"X 0\" first\n"},
      {"held by another program", original, 10, "File MEMBER.DAT is In Use", err_open_failed, original,
       cannot_open + "it is held by another program\n", true},
      {"foreign file", "not a data file of the record manager", 10, "File MEMBER.DAT is In Use", err_read_failed,
       "not a data file of the record manager", cannot_open + "it is not a sound data file (error 36)\n"},
      {"index file", patched(10, kind_index), 11, "File is Not a VOZOVA file that is recognizable", 0,
       with_open_mode_2(patched(10, kind_index)), ""},
      {"variable-length file", variable_file, 11, "File is Not a VOZOVA file that is recognizable", 0,
       variable_file, ""},
      {"record length 0", patched(4, 0), 11, "File is Not a VOZOVA file that is recognizable", 0,
       with_open_mode_2(patched(4, 0)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(board.file("MEMBER.DAT"));
    std::filesystem::remove(board.file("ZUVEDEZ.ERR"));
    if (!c.data.empty()) write_file(board.file("MEMBER.DAT"), c.data);
    platform::Handle holder = -1;
    if (c.held) holder = platform::fs().open(board.file("MEMBER.DAT").c_str(), platform::access_read_write);
    if (c.held) {
      ASSERT_GE(holder, 0);
    }
    RunResult run = board.RUN({"MEMBER.DAT", "R"});
    if (holder >= 0) platform::fs().close(holder);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(log(), log_entry(c.message, c.error));
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(file_exists(board.file("MEMBER.DAT")), !c.data.empty());
    if (!c.data.empty()) {
      EXPECT_EQ(read_file(board.file("MEMBER.DAT")), c.data_after);
    }
    EXPECT_EQ(read_file(board.file("MEMBER.TMP")), "leftover");
    EXPECT_EQ(read_file(board.file("MEMBER.BAK")), "old backup");
    EXPECT_EQ(read_file(board.file("MEMBER.IDX")), "old index");
    EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
  }
}

// An index file named as the data file: its own name is the index name.
TEST_F(MemberPack, IndexFileGivenAsTheDataFileEndsWithEleven) {
  std::string index = original;
  platform::put_le16(reinterpret_cast<uint8_t*>(index.data()) + 10, kind_index);
  write_file(board.file("MEMBER.IDX"), index);
  RunResult run = board.RUN({"MEMBER.IDX", "R"});
  EXPECT_EQ(run.exit_code, 11);
  EXPECT_TRUE(file_exists(board.file("MEMBER.IDX")));
  EXPECT_EQ(read_file(board.file("MEMBER.DAT")), original);
}

// A member file kept under a name that the run derives from it (its own
// temporary, backup or index name, in any case) is refused before anything
// is opened: the swap would delete it or put the packed data in its place.
TEST_F(MemberPack, DataFileUnderADerivedNameIsRefusedUntouched) {
  board.ADD_REBUILD_TOOL();
  std::filesystem::remove(board.file("MEMBER.IDX"));
  for (const char* name : {"MEMBER.TMP", "member.bak", "MEMBER.IDX", "TMP"}) {
    SCOPED_TRACE(name);
    std::filesystem::rename(board.file("MEMBER.DAT"), board.file(name));
    std::filesystem::remove(board.file("ZUVEDEZ.ERR"));
    RunResult run = board.RUN({name, "R"});
    EXPECT_EQ(run.exit_code, 11);
    EXPECT_EQ(MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))),
              "\r\nAn Error Occured Packing " + std::string(name) +
                  ", On MM/DD/YY At HH:MM:SS\r\n\r\n  File is Not a VOZOVA file that is recognizable\r\n");
    EXPECT_TRUE(read_file(board.file(name)) == original) << "the member file changed";
    std::vector<std::string> files = {name, "VOZOVA.CNF", "ZUVEDEZ.ERR"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(board.FILES(), files);
    EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
    std::filesystem::rename(board.file(name), board.file("MEMBER.DAT"));
  }
}

// A member file of more records than one read of the walk takes, with
// records that go all through it: the records that stay keep their old
// order, every record not deleted has its line, and the new file holds the
// bytes that appending the kept records one by one leaves (its growth and
// fill as well).
TEST_F(MemberPack, RecordsAcrossManyReadsKeepTheirOrderAndTheirLines) {
  board.ADD_REBUILD_TOOL();
  std::vector<MemberSample> many, kept;
  std::string lines;
  for (int i = 0; i < 6000; ++i) {
    MemberSample member{.usernum = i + 1, .forum = static_cast<uint16_t>(i % 7), .rest = std::to_string(i)};
    member.deleted = i % 3 == 1 || (i >= 2600 && i < 2700);  // a stretch that goes whole
    many.push_back(member);
    if (member.deleted) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%s%5d - %5d\n", (member.forum > 5 ? red : white).c_str(), member.usernum,
                  member.forum);
    lines += line;
    if (member.forum <= 5) kept.push_back(member);
  }
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  std::filesystem::remove(board.file("MEMBER.DAT"));
  ASSERT_EQ(MAKE_MEMBER_FILE(board.file("MEMBER.DAT"), many), "");
  ASSERT_EQ(MAKE_MEMBER_FILE(board.file("KEPT.DAT"), kept), "");
  STOP_ENGINE();
  RunResult run = board.RUN({"MEMBER.DAT", "R"});
  EXPECT_EQ(run.exit_code, 42);
  char summary[160];
  std::snprintf(summary, sizeof summary, "\n\n%s%7zu%s Records Were Removed.\n%s%7zu%s Total Records In File.\n",
                red.c_str(), many.size() - kept.size(), white.c_str(), red.c_str(), kept.size(), white.c_str());
  EXPECT_NE(run.screen.find("\033[2J\033[?25l" + lines + summary + "\033[?25h"), std::string::npos);

  const std::string packed = read_file(board.file("MEMBER.DAT"));
  const std::string one_by_one = read_file(board.file("KEPT.DAT"));
  const FileHeader header = header_of(packed), expected = header_of(one_by_one);
  EXPECT_EQ(header.active_count, static_cast<int32_t>(kept.size()));
  EXPECT_EQ(header.active_count, expected.active_count);
  EXPECT_EQ(header.serial_number, expected.serial_number);
  EXPECT_EQ(header.logical_end, expected.logical_end);
  EXPECT_EQ(header.physical_end, expected.physical_end);
  EXPECT_EQ(header.update_flag, 99);
  EXPECT_TRUE(packed.substr(64) == one_by_one.substr(64)) << packed.size() << " bytes, one by one " << one_by_one.size();
}

// A user's memberships lie together: the lines of one usernum on both
// colours, forums past any the pack has shown before, deleted records at
// the start and end of a user's run.
TEST_F(MemberPack, LinesOfOneUserOnBothColours) {
  board.ADD_REBUILD_TOOL();
  std::vector<MemberSample> many;
  std::string lines;
  const uint16_t forums[] = {1, 6, 5, 0, 1, 2000, 1023, 1024, 3};
  for (int user = 0; user < 4; ++user) {
    const int usernum = user == 3 ? 123456 : user * 99999;
    for (size_t f = 0; f < std::size(forums); ++f) {
      MemberSample member{.usernum = usernum, .forum = forums[f]};
      member.deleted = user == 1 && (f == 0 || f + 1 == std::size(forums));
      many.push_back(member);
      if (member.deleted) continue;
      char line[64];
      std::snprintf(line, sizeof line, "%s%5d - %5d\n", (forums[f] > 5 ? red : white).c_str(), usernum, forums[f]);
      lines += line;
    }
  }
  std::filesystem::remove(board.file("MEMBER.DAT"));
  ASSERT_EQ(MAKE_MEMBER_FILE(board.file("MEMBER.DAT"), many), "");
  RunResult run = board.RUN({"MEMBER.DAT", "R"});
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_NE(run.screen.find("\033[2J\033[?25l" + lines + "\n\n"), std::string::npos) << run.screen;
}

// The counts of the screen go past 65535 records without wrapping.
TEST_F(MemberPack, CountsPastSixtyFiveThousandRecords) {
  board.ADD_REBUILD_TOOL();
  std::vector<MemberSample> many(65540, MemberSample{.usernum = 3, .forum = 1});
  many[0].forum = 9;  // one to remove
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  std::filesystem::remove(board.file("MEMBER.DAT"));
  ASSERT_EQ(MAKE_MEMBER_FILE(board.file("MEMBER.DAT"), many), "");
  STOP_ENGINE();
  RunResult run = board.RUN({"MEMBER.DAT", "R"});
  EXPECT_EQ(run.exit_code, 42);
  std::string plain = WITHOUT_COLOURS(run.screen);
  EXPECT_NE(plain.find("\n\n      1 Records Were Removed.\n  65539 Total Records In File.\n"), std::string::npos);
  EXPECT_EQ(header_of(read_file(board.file("MEMBER.DAT"))).active_count, 65539);
}

}  // namespace
