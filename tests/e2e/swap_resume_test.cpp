// The next run after a swap cut off between its renames: what it finishes,
// what it refuses, and that it never deletes the only complete new copy.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/crash_support.h"

namespace {

using namespace e2e;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

constexpr const std::string* absent = nullptr;

TEST(SwapResume, FinishesTheSwapOnlyWhenTheNewFileIsWholeBesideTheBackup) {
  Sweep s(modes[0]);  // R: MEMBER.DAT
  const std::string old_file = s.start.at("MEMBER.DAT");
  const std::string new_file = read_file(s.data());  // the clean pack's, marked for the rebuild
  // Cut inside the bytes in use (past them lies the fill of the growth).
  const std::string cut_new = new_file.substr(0, header_of(new_file).logical_end - 5);
  const std::string short_old = old_file.substr(0, header_of(old_file).logical_end - 5);
  // logical_end is the offset of the last byte in use: a file that long
  // lacks that byte, one byte longer holds every byte.
  const std::string one_byte_short = old_file.substr(0, header_of(old_file).logical_end);
  const std::string just_whole = old_file.substr(0, header_of(old_file).logical_end + 1);
  const std::string garbage = "not a data file";
  struct {
    const char* name;
    const std::string* dat;
    const std::string* tmp;
    const std::string* bak;
    bool resumed;  // else the run goes as it would without the cut
  } cases[] = {
      {"data file missing", absent, &new_file, &old_file, true},
      {"data file not one of the record manager", &garbage, &new_file, &old_file, true},
      {"data file shorter than its header counts", &short_old, &new_file, &old_file, true},
      {"data file one byte short of its logical end", &one_byte_short, &new_file, &old_file, true},
      {"data file ending at its logical end", &just_whole, &new_file, &old_file, false},
      // A copy of the new file over X.DAT cut off part-way: its header, the
      // new one, is marked for the rebuild and refused as such.
      {"data file a part of the new file", &cut_new, &new_file, &old_file, true},
      {"new file cut short", absent, &cut_new, &old_file, false},
      {"no backup", absent, &new_file, absent, false},
      {"data file whole", &old_file, &new_file, &old_file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files files = s.start;
    files.erase("MEMBER.DAT");
    if (c.dat) files["MEMBER.DAT"] = *c.dat;
    files["MEMBER.TMP"] = *c.tmp;
    if (c.bak) files["MEMBER.BAK"] = *c.bak;
    RESTORE(s.board, files);

    const RunResult run = s.board.RUN(s.mode.args, "", utc);
    const std::string log = MASK_DATE_AND_TIME(read_file(s.board.file("ZUVEDEZ.ERR")));
    std::remove(s.board.file("ZUVEDEZ.ERR").c_str());
    const std::string said = "Completed The Swap Of An Earlier Run: MEMBER.TMP Became MEMBER.DAT";
    if (c.resumed) {
      EXPECT_EQ(run.exit_code, handed_over) << run.screen;
      EXPECT_TRUE(read_file(s.data()) == new_file);
      EXPECT_TRUE(read_file(s.named(".BAK")) == old_file);
      EXPECT_FALSE(file_exists(s.named(".TMP")));
      EXPECT_NE(run.screen.find(said), std::string::npos) << run.screen;
      EXPECT_EQ(log, "\r\nAn Error Occured Packing MEMBER.DAT, On MM/DD/YY At HH:MM:SS\r\n\r\n  " + said + "\r\n");
    } else if (c.dat == absent) {
      // Refused, and the new file stays: it may be the only copy there is.
      EXPECT_EQ(run.exit_code, 10) << run.screen;
      EXPECT_TRUE(read_file(s.named(".TMP")) == files["MEMBER.TMP"]);
      EXPECT_EQ(run.screen.find(said), std::string::npos);
    } else {
      // X.DAT opened: the leftover goes and the pack runs.
      EXPECT_EQ(run.exit_code, handed_over) << run.screen;
      EXPECT_EQ(RECORDS(read_file(s.data())), s.packed);
      EXPECT_FALSE(file_exists(s.named(".TMP")));
      EXPECT_EQ(run.screen.find(said), std::string::npos);
    }
  }
}

}  // namespace
