// A member file written byte by byte, as another program of the board
// would leave it (its own open mode, reserved bytes in use, a chain of
// deleted records, space grown ahead), packed by the program; the new file
// is checked against bytes worked out by hand, not by the record manager.

#include <gtest/gtest.h>

#include <string>

#include "platform/byte_order.h"
#include "tests/e2e/program_run.h"

namespace {

using e2e::AFTER_BANNER;
using e2e::Board;
using e2e::RunResult;
using platform::put_le16;
using platform::put_le32;
using test_support::read_file;
using test_support::write_file;

uint8_t* at(std::string& bytes, size_t offset) { return reinterpret_cast<uint8_t*>(bytes.data()) + offset; }

void put_member(std::string& file, size_t slot, int32_t usernum, uint16_t forum, const char* rest) {
  uint8_t* record = at(file, slot);
  record[0] = 0x01;
  put_le32(record + 1, static_cast<uint32_t>(usernum));
  put_le16(record + 5, forum);
  put_le16(record + 8, 12);
  for (int i = 0; rest[i] != '\0' && i < 16; ++i) record[10 + i] = static_cast<uint8_t>(rest[i]);
}

TEST(HandMadeBoard, MemberFileFromAnotherProgramPacksToTheBytesWorkedOutByHand) {
  Board board;
  board.WRITE_CONFIG();  // 5 forums
  board.ADD_REBUILD_TOOL();

  // Header: record length 26, growth by 512, open mode 50, four slots in
  // use up to 233, the file grown with 0xFF to 511, slot 182 deleted.
  std::string old_file(512, '\0');
  put_le16(at(old_file, 0), 97);
  put_le16(at(old_file, 4), 26);
  put_le16(at(old_file, 6), 512);
  put_le16(at(old_file, 8), 50);
  old_file.replace(12, 4, "ABCD");
  old_file[18] = 1;
  old_file[19] = 0x55;
  put_le32(at(old_file, 20), 3);
  put_le32(at(old_file, 24), 182);
  put_le32(at(old_file, 28), 233);
  put_le32(at(old_file, 32), 511);
  put_le32(at(old_file, 36), 4);
  for (size_t i = 64; i < 130; ++i) old_file[i] = 'h';
  put_member(old_file, 130, 100, 2, "FIRST");
  put_member(old_file, 156, 2000000, 1, "TOO HIGH");
  put_member(old_file, 182, 9, 1, "WAS DELETED");
  old_file[182] = '\xFF';
  put_le32(at(old_file, 183), 0);
  put_member(old_file, 208, 3, 4, "LAST");
  for (size_t i = 234; i < 512; ++i) old_file[i] = '\xFF';
  write_file(board.file("MEMBER.DAT"), old_file);
  write_file(board.file("MEMBER.IDX"), "index");

  RunResult run = board.RUN({"MEMBER.DAT", "R"});
  EXPECT_EQ(run.exit_code, 42);

  const std::string white = "\033[1;37m", red = "\033[1;31m";
  std::string rest;
  ASSERT_TRUE(AFTER_BANNER(run.screen, &rest));
  EXPECT_NE(rest.find(white + "  100 -     2\n" + red + "2000000 -     1\n" + white + "    3 -     4\n\n\n" + red +
                      "      2" + white + " Records Were Removed.\n" + red + "      2" + white +
                      " Total Records In File.\n"),
            std::string::npos)
      << rest;

  // The new file: a fresh header (mode 2, marked for the rebuild, two
  // records, grown to 511 by one step of 512), zero filler, the two kept
  // records in order, and the 0xFF of the growth after them.
  std::string expected(512, '\0');
  put_le16(at(expected, 0), 97);
  put_le16(at(expected, 4), 26);
  put_le16(at(expected, 6), 512);
  put_le16(at(expected, 8), 2);
  expected[16] = 99;
  expected[18] = 1;
  put_le32(at(expected, 20), 2);
  put_le32(at(expected, 28), 181);
  put_le32(at(expected, 32), 511);
  put_le32(at(expected, 36), 2);
  expected.replace(130, 26, old_file, 130, 26);
  expected.replace(156, 26, old_file, 208, 26);
  for (size_t i = 182; i < 512; ++i) expected[i] = '\xFF';
  EXPECT_EQ(read_file(board.file("MEMBER.DAT")), expected);

  // The backup is the old file, but for the open-mode word of the open.
  std::string backup = old_file;
  put_le16(at(backup, 8), 2);
  EXPECT_EQ(read_file(board.file("MEMBER.BAK")), backup);
  EXPECT_FALSE(test_support::file_exists(board.file("MEMBER.IDX")));
}

}  // namespace
