// A pack cut off in its hand-over to the rebuild tool: the file is packed
// and marked, and the tool was never run. The tool run later as the utility
// runs it, without the name of the packed file, finds the file by its mark;
// the check reports it until then.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/crash_support.h"

namespace {

using namespace e2e;
using test_support::read_file;
using test_support::write_file;

const Mode& file_base_pack() {
  for (const Mode& mode : modes)
    if (std::string(mode.name) == "F") return mode;
  return modes[0];
}

RunResult TOOL(const Sweep& s, const std::vector<std::string>& args) {
  return RUN_PROGRAM(DIVADAVA_PROGRAM, s.board.path(), args, s.board.ENVIRONMENT(utc), "");
}

TEST(HandOver, AFileBaseLeftMarkedIsFoundByItsMarkReportedAndRepaired) {
  Sweep s(file_base_pack());  // the clean pack, handed over to a stand-in
  // A board of the main board alone: the check reads every area.
  s.board.config.forum_count = 0;
  s.board.WRITE_CONFIG();
  ASSERT_EQ(header_of(read_file(s.data())).update_flag, 99);
  EXPECT_EQ(s.board.RUN(s.mode.args, "", utc).exit_code, 10);  // refused while marked

  const RunResult check = TOOL(s, {"--check"});
  EXPECT_EQ(check.exit_code, 3) << check.screen << check.errors;
  EXPECT_NE(check.screen.find("FILES.DAT: carries the rebuild mark"), std::string::npos) << check.screen;
  EXPECT_NE(check.screen.find("run divadava "), std::string::npos) << check.screen;

  const RunResult tool = TOOL(s, {"N", "2", "X 0"});
  EXPECT_EQ(tool.exit_code, 0) << tool.screen << tool.errors;
  EXPECT_NE(tool.screen.find("Found FILES.DAT marked for rebuilding\n"), std::string::npos) << tool.screen;
  EXPECT_EQ(header_of(read_file(s.data())).update_flag, 0);
  EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
  const RunResult sound = TOOL(s, {"--check"});
  EXPECT_EQ(sound.exit_code, 0) << sound.screen << sound.errors;
  EXPECT_EQ(s.board.RUN(s.mode.args, "", utc).exit_code, handed_over);
}

// A marked fixed-length file with an index beside it and no definition is
// not touched (its index would stay stale behind a cleared mark): exit 1
// naming it, the mark kept.
TEST(HandOver, AMarkedFixedFileWithAnIndexAndNoDefinitionIsRefused) {
  Sweep s(modes[0]);  // R: MEMBER.DAT and MEMBER.IDX
  const RunResult rebuilt = TOOL(s, {"N", "2", "X 0"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.errors;
  std::filesystem::copy_file(s.board.file("MEMBER.DAT"), s.board.file("OTHER.DAT"));
  std::filesystem::copy_file(s.board.file("MEMBER.IDX"), s.board.file("OTHER.IDX"));
  std::string bytes = read_file(s.board.file("OTHER.DAT"));
  bytes[16] = 99;
  write_file(s.board.file("OTHER.DAT"), bytes);
  const RunResult tool = TOOL(s, {"N", "2", "X 0"});
  EXPECT_EQ(tool.exit_code, 1) << tool.screen << tool.errors;
  EXPECT_NE(tool.errors.find("OTHER.DAT"), std::string::npos) << tool.errors;
  EXPECT_EQ(read_file(s.board.file("OTHER.DAT")), bytes);
}

}  // namespace
