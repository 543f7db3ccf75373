// A pack reached under another spelling of the data file's name: every file
// it makes, renames or deletes beside the data file (X.TMP, X.BAK, X.IDX,
// X.JNL, the rebuild tool's index) is named after the data file's entry as
// it stands in the directory, whatever case or path the sysop typed.

#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/demo_board.h"
#include "tests/e2e/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using e2e::DemoBoard;
using e2e::RunResult;
using e2e::WITHOUT_COLOURS;
using test_support::read_file;
using test_support::write_file;

// The names in a directory, exactly as they stand.
std::set<std::string> NAMES(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The names of the set that equal name but for the case of letters.
std::set<std::string> SPELLINGS(const std::set<std::string>& names, const std::string& name) {
  std::set<std::string> found;
  for (const std::string& one : names)
    if (strcasecmp(one.c_str(), name.c_str()) == 0) found.insert(one);
  return found;
}

std::string LOWER(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Renames the user file and its index to the entry's spelling.
void SPELL_USER_FILES(const DemoBoard& board, const std::string& data, const std::string& index) {
  std::filesystem::rename(board.file("USERS.DAT"), board.file("tmp-spelling"));
  std::filesystem::rename(board.file("tmp-spelling"), board.file(data));
  std::filesystem::rename(board.file("USERS.IDX"), board.file("tmp-spelling"));
  std::filesystem::rename(board.file("tmp-spelling"), board.file(index));
}

struct Entry {
  const char* data;    // the user file as the board holds it
  const char* backup;  // what the pack names its backup
  const char* temp;    // and its new file
  const char* index;   // what the rebuild names its index
  const char* resumed;  // the data file put back from Users.TMP and Users.BAK
};
const Entry entries[] = {
    {"USERS.DAT", "USERS.BAK", "USERS.TMP", "USERS.IDX", "USERS.DAT"},
    {"users.dat", "users.bak", "users.tmp", "users.idx", "users.dat"},
    // The pieces do not tell the case of the old extension: the one the
    // system writes.
    {"Users.Dat", "Users.BAK", "Users.TMP", "Users.IDX", "Users.DAT"},
};

// Typed name x entry's case: the pack leaves the data file under its own
// entry, the backup and the rebuilt index after it, and nothing under
// another case: an old backup and a leftover temporary file of other
// spellings are replaced, not kept beside the new ones.
TEST(PackSpelling, EveryTypedNameLeavesTheBoardsOwnNames) {
  for (const Entry& entry : entries) {
    DemoBoard probe;
    const std::string dir = probe.path();
    const std::string base = std::filesystem::path(dir).filename().string();
    const std::vector<std::string> typed = {"./users.dat", "USERS.DAT", "uSERS.dAT", dir + "/uSeRs.DaT",
                                            dir + "/../" + base + "/USERS.dat", dir + "\\users.DAT"};
    for (const std::string& name : typed) {
      SCOPED_TRACE(std::string(entry.data) + " typed as " + name);
      DemoBoard board;
      // Each board has its own directory: the typed names follow it.
      std::string spelled = name;
      if (spelled.rfind(dir, 0) == 0) spelled = board.path() + spelled.substr(dir.size());
      const std::string own_base = std::filesystem::path(board.path()).filename().string();
      if (const size_t at = spelled.find("/../" + base + "/"); at != std::string::npos)
        spelled.replace(at + 4, base.size(), own_base);
      SPELL_USER_FILES(board, entry.data, entry.index);
      write_file(board.file("uSERS.bAK"), "an old backup");
      write_file(board.file("uSERS.tMP"), "a leftover of a failed run");
      std::set<std::string> expected = NAMES(board.path());
      for (const char* gone : {"uSERS.bAK", "uSERS.tMP"}) expected.erase(gone);
      expected.insert({entry.backup, e2e::run_history});
      const std::string old_data = read_file(board.file(entry.data));

      const RunResult run = board.RUN({"-q", spelled, "U", "N", "120", "90"});
      EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen) << run.errors;
      EXPECT_EQ(NAMES(board.path()), expected);
      EXPECT_TRUE(read_file(board.file(entry.backup)) == e2e::with_open_mode_2(old_data));
      // What the run says it packed and what the tool says it rebuilt.
      const std::string plain = WITHOUT_COLOURS(run.screen);
      EXPECT_NE(plain.find(std::string(entry.data) + " (U N 120 90)"), std::string::npos) << plain;
      EXPECT_NE(plain.find("Rebuilt " + board.file(entry.index) + ": "), std::string::npos) << plain;
    }
  }
}

// Every mode, the runs of steps and the restore on a board whose files are
// all in lower case, packed under the configuration's upper-case names or
// typed in upper case: the backups, the indexes and whatever else the runs
// leave are in lower case too, and no name of the board gains a twin.
TEST(PackSpelling, EveryModeKeepsALowerCaseBoardInLowerCase) {
  DemoBoard board;
  for (const std::string& name : NAMES(board.path()))
    if (name != "VOZOVA.CNF" && name != "ATTACH") {
      std::filesystem::rename(board.file(name), board.file("tmp-spelling"));
      std::filesystem::rename(board.file("tmp-spelling"), board.file(LOWER(name)));
    }
  write_file(board.file("JOB.INI"), "[users]\ndays = 120\nlevel = 90\n[files]\nfile = FILES.DAT\n");
  const std::set<std::string> system_names = {"VOZOVA.CNF", "ATTACH", e2e::run_history, "JOB.INI", "R.JSON"};
  struct {
    std::vector<std::string> args;
    std::vector<std::string> backups;  // the backups the run leaves
  } runs[] = {
      {{"MEMBER.DAT", "R"}, {"member.bak"}},
      // The older generations of the backup follow its case.
      {{"--backups", "3", "MEMBER.DAT", "R"}, {"member.bak", "member.bk1"}},
      {{"M", "0", "30", "Y"}, {"main.bak"}},
      // The restore of a message pack swaps its new file in: the backup
      // that the pack's D deleted comes back.
      {{"--report", "R.JSON", "M", "1", "30", "Y", "D"}, {}},
      {{"--restore", "R.JSON"}, {"forum1.bak"}},
      {{"M", "2", "30", "N"}, {"forum2.bak"}},
      {{"FILEKEY.DAT", "F"}, {"filekey.bak"}},
      {{"--all-areas", "30", "N"}, {"main.bak", "forum1.bak", "forum2.bak"}},
      {{"--job", "JOB.INI"}, {"users.bak", "files.bak"}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    const RunResult run = board.RUN(r.args);
    EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen) << run.errors;
    const std::set<std::string> names = NAMES(board.path());
    for (const std::string& name : names) {
      if (system_names.count(name) != 0) continue;
      EXPECT_EQ(name, LOWER(name));
    }
    for (const std::string& backup : r.backups) EXPECT_EQ(names.count(backup), 1u) << backup;
    for (const char* index : {"users.idx", "member.idx"}) EXPECT_EQ(names.count(index), 1u) << index;
    if (r.args[0] == "--report") EXPECT_EQ(names.count("forum1.bak"), 0u);
    for (const char* piece : {"users.tmp", "member.tmp", "users.jnl", "main.jnl", "main.tmp"})
      EXPECT_EQ(SPELLINGS(names, piece).size(), 0u) << piece;
  }
  const RunResult check = board.TOOL({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.screen << check.errors;
}

// A swap cut off between its renames (the data file missing, the packed
// file under X.TMP and the old one under X.BAK) is finished by the next run
// under any spelling: the pieces are found in whatever case they stand, and
// the data file comes back under theirs.
TEST(PackSpelling, TheNextRunFinishesACutSwapUnderTheNamesOfItsPieces) {
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.data);
    DemoBoard board;
    const std::string old_data = read_file(board.file("USERS.DAT"));
    ASSERT_EQ(board.RUN({"-q", "USERS.DAT", "U", "N", "120", "90"}).exit_code, 0);
    const std::string new_data = read_file(board.file("USERS.DAT"));
    std::filesystem::remove(board.file("USERS.DAT"));
    std::filesystem::remove(board.file("USERS.BAK"));
    std::filesystem::remove(board.file("USERS.IDX"));
    write_file(board.file(entry.backup), old_data);
    const std::string temp = entry.temp;
    write_file(board.file(temp), new_data);
    std::set<std::string> expected = NAMES(board.path());
    expected.erase(temp);
    // The finish of the swap is said in the error log too.
    expected.insert({entry.resumed, entry.index, "ZUVEDEZ.ERR"});

    const RunResult run = board.RUN({"-q", "./uSeRs.dat", "U", "N", "120", "90"});
    EXPECT_EQ(run.exit_code, 0) << WITHOUT_COLOURS(run.screen) << run.errors;
    EXPECT_NE(WITHOUT_COLOURS(run.screen).find("Completed The Swap Of An Earlier Run: ./" + temp + " Became ./" +
                                               entry.resumed),
              std::string::npos)
        << WITHOUT_COLOURS(run.screen);
    EXPECT_EQ(NAMES(board.path()), expected);
    EXPECT_TRUE(read_file(board.file(entry.resumed)) == new_data);
    EXPECT_TRUE(read_file(board.file(entry.backup)) == old_data);
  }
}

}  // namespace
