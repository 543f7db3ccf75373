// A board that the account may read but not write (another owner's files,
// a read-only mount), emulated under the test's root account by the build
// whose file system refuses every change (ZUVEDEZ_READ_ONLY): a dry run
// judges it as on any board, and a real pack ends in plain words with
// nothing changed.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/crash_support.h"

namespace {

using namespace e2e;

const std::map<std::string, std::string> read_only = {{"TZ", "UTC0"}, {"ZUVEDEZ_READ_ONLY", "1"}};

TEST(ReadOnlyBoard, ADryRunJudgesItAndAPackSaysPermissionDenied) {
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    Sweep s(mode);
    RESTORE(s.board, s.start);
    std::vector<std::string> dry = {"--dry-run"};
    dry.insert(dry.end(), mode.args.begin(), mode.args.end());
    const RunResult judged = s.board.RUN(dry, "", read_only, CRASHABLE_PROGRAM);
    EXPECT_EQ(judged.exit_code, 0) << judged.screen << judged.errors;
    EXPECT_NE(judged.screen.find("Dry run: nothing was changed"), std::string::npos) << judged.screen;
    EXPECT_EQ(SNAPSHOT(s.board), s.start);

    const RunResult packed = s.board.RUN(mode.args, "", read_only, CRASHABLE_PROGRAM);
    EXPECT_EQ(packed.exit_code, 10) << packed.screen;
    EXPECT_NE(packed.errors.find("does not open: permission denied"), std::string::npos) << packed.errors;
    // The file named as the host spells it, whatever join the configuration gave.
    EXPECT_EQ(packed.errors.find('\\'), std::string::npos) << packed.errors;
    EXPECT_EQ(SNAPSHOT(s.board), s.start);
  }
}

}  // namespace
