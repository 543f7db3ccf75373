// The restore of a pack's report the morning after, on the demo board with
// the real rebuild tool: the whole round trip with the backup gone, one
// user with only his memberships, a key taken by another record, the
// reports it refuses, and a restore cut off at every change it makes.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "run/report_text.h"
#include "platform/byte_order.h"
#include "tests/e2e/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using e2e::RUN_PROGRAM;
using e2e::RunResult;
using e2e::WITHOUT_COLOURS;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr int handed_over_and_rebuilt = 0;

std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

// The active records of a fixed-length data file (first byte not 0xFF),
// sorted: what the board holds whatever slots they took.
std::vector<std::string> ACTIVE(const std::string& bytes) {
  const FileHeader header = e2e::header_of(bytes);
  const size_t r = header.record_length;
  std::vector<std::string> records;
  if (r == 0) return records;
  for (size_t at = r * ((r + 127) / r); at + r <= static_cast<size_t>(header.logical_end) + 1 && at + r <= bytes.size();
       at += r)
    if (static_cast<uint8_t>(bytes[at]) != 0xFF) records.push_back(bytes.substr(at, r));
  std::sort(records.begin(), records.end());
  return records;
}

uint32_t AT32(const std::string& record, size_t offset) {
  return platform::get_le32(reinterpret_cast<const uint8_t*>(record.data()) + offset);
}

class DemoBoard {
 public:
  DemoBoard() {
    RunResult made = RUN_PROGRAM(MAKE_BOARD_PROGRAM, dir_.path(), {"--demo", "--date", "12/01/2026", "board"}, {}, "");
    EXPECT_EQ(made.exit_code, 0) << made.screen << made.errors;
  }
  std::string path() const { return dir_.file("board"); }
  std::string file(const std::string& name) const { return path() + "/" + name; }
  std::map<std::string, std::string> ENVIRONMENT(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> environment = {
        {"KIVCNF", path()}, {"PATH", std::filesystem::path(DIVADAVA_PROGRAM).parent_path().string()}, {"TZ", "UTC0"}};
    for (const auto& [name, value] : extra) environment[name] = value;
    return environment;
  }
  RunResult RUN(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                const std::string& program = ZUVEDEZ_PROGRAM) const {
    return RUN_PROGRAM(program, path(), args, ENVIRONMENT(extra), "");
  }
  RunResult TOOL(const std::vector<std::string>& args) const {
    return RUN_PROGRAM(DIVADAVA_PROGRAM, path(), args, ENVIRONMENT(), "");
  }
  std::vector<std::string> USERS() const { return ACTIVE(read_file(file("USERS.DAT"))); }
  std::vector<std::string> MEMBERS() const { return ACTIVE(read_file(file("MEMBER.DAT"))); }

 private:
  TempDir dir_;
};

const std::vector<std::string> user_pack = {"USERS.DAT", "U", "N", "365", "90", "D"};
const std::vector<std::string> member_pack = {"MEMBER.DAT", "R"};

std::vector<std::string> PLUS(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Pack with a report, the backup gone, everything restored: the board holds
// the records it held before the pack (a record deleted before the pack
// stays deleted) and passes the check; the same restore again adds nothing
// and changes not a byte.
TEST(Restore, RoundTripOfEveryFixedModeBringsBackTheSameRecords) {
  for (const auto& pack : {user_pack, member_pack}) {
    SCOPED_TRACE(pack[0]);
    DemoBoard board;
    const std::vector<std::string> users = board.USERS(), members = board.MEMBERS();
    RunResult packed = board.RUN(PLUS({"-q", "--report", "r.json"}, pack));
    ASSERT_EQ(packed.exit_code, 0) << packed.errors;
    std::filesystem::remove(board.file(pack[0].substr(0, pack[0].size() - 3) + "BAK"));
    ASSERT_NE(board.USERS().size() + board.MEMBERS().size(), users.size() + members.size()) << "the pack removed some";

    RunResult restored = board.RUN({"--restore", "r.json"});
    EXPECT_EQ(restored.exit_code, handed_over_and_rebuilt) << WITHOUT_COLOURS(restored.screen) << restored.errors;
    EXPECT_EQ(board.USERS(), users);
    EXPECT_EQ(board.MEMBERS(), members);
    RunResult check = board.TOOL({"--check"});
    EXPECT_EQ(check.exit_code, 0) << check.screen << check.errors;

    const auto before = files_in(board.path());
    RunResult again = board.RUN({"--restore", "r.json"});
    EXPECT_EQ(again.exit_code, 0) << again.errors;
    EXPECT_NE(WITHOUT_COLOURS(again.screen).find("      0 Records Were Restored."), std::string::npos)
        << WITHOUT_COLOURS(again.screen);
    auto after = files_in(board.path());
    after.erase("ZUVEDEZ.ERR");
    auto unchanged = before;
    unchanged.erase("ZUVEDEZ.ERR");
    EXPECT_EQ(after, unchanged);
  }
}

// --only sequence=N brings back that user and his memberships, nothing of
// the other users; the restore's report lists what it put back.
TEST(Restore, OneUserComesBackWithOnlyHisMemberships) {
  DemoBoard board;
  ASSERT_EQ(board.RUN(PLUS({"-q", "--report", "r.json"}, user_pack)).exit_code, 0);
  const std::vector<std::string> users = board.USERS(), members = board.MEMBERS();
  // A removed user with memberships: the last membership line's user (the
  // first is the demo's user deleted before the pack).
  const std::string report = read_file(board.file("r.json"));
  const std::regex membership(R"("rule":"user removed","usernum":(\d+))");
  uint32_t chosen = 0;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), membership); it != std::sregex_iterator(); ++it)
    chosen = static_cast<uint32_t>(std::stoul((*it)[1]));
  ASSERT_NE(chosen, 0u);

  RunResult run = board.RUN({"--restore", "r.json", "--only", "sequence=" + std::to_string(chosen), "--report",
                             "back.json"});
  ASSERT_EQ(run.exit_code, handed_over_and_rebuilt) << run.errors;
  std::vector<std::string> new_users, new_members;
  for (const std::string& u : board.USERS())
    if (!std::binary_search(users.begin(), users.end(), u)) new_users.push_back(u);
  for (const std::string& r : board.MEMBERS())
    if (!std::binary_search(members.begin(), members.end(), r)) new_members.push_back(r);
  ASSERT_EQ(new_users.size(), 1u);
  EXPECT_EQ(AT32(new_users[0], 104), chosen);
  ASSERT_FALSE(new_members.empty());
  for (const std::string& r : new_members) EXPECT_EQ(AT32(r, 1), chosen);
  EXPECT_EQ(board.USERS().size(), users.size() + 1);

  const std::string back = read_file(board.file("back.json"));
  EXPECT_EQ(std::count(back.begin(), back.end(), '\n'), static_cast<long>(1 + new_members.size() + 1));
  EXPECT_NE(back.find("\"summary\":\"restore\""), std::string::npos);
  EXPECT_NE(back.find("\"added\":" + std::to_string(1 + new_members.size())), std::string::npos) << back;
  EXPECT_EQ(board.TOOL({"--check"}).exit_code, 0);
}

// A user whose handle another user has taken since is not added: the run
// lists it and adds the others.
TEST(Restore, ARecordWhoseKeyIsTakenIsListedAndNotAdded) {
  DemoBoard board;
  ASSERT_EQ(board.RUN(PLUS({"-q", "--report", "r.json"}, user_pack)).exit_code, 0);
  const std::string kept = board.USERS().front();
  std::string report = read_file(board.file("r.json"));
  // The last removed user's bytes get the handle of a kept user.
  std::smatch m;
  const std::regex user_bytes(R"(("sequence":\d+,"first":"[^"]*".*?"bytes":")([^"]+)("\}\n\{"file":"[^"]*MEMBER))");
  ASSERT_TRUE(std::regex_search(report, m, user_bytes)) << report;
  std::string bytes;
  ASSERT_TRUE(FROM_BASE64(m[2], &bytes));
  bytes.replace(32, 15, kept.substr(32, 15));
  report.replace(m.position(2), m.length(2), TO_BASE64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  write_file(board.file("r.json"), report);
  const size_t before = board.USERS().size();

  RunResult run = board.RUN({"--restore", "r.json"});
  EXPECT_EQ(run.exit_code, handed_over_and_rebuilt) << run.errors;
  const std::string screen = WITHOUT_COLOURS(run.screen);
  EXPECT_NE(screen.find("      1 Not Added: Their Key Is Taken By Another Record."), std::string::npos) << screen;
  EXPECT_NE(screen.find("Key taken"), std::string::npos) << screen;
  const std::vector<std::string> users = board.USERS();
  EXPECT_EQ(std::count(users.begin(), users.end(), bytes), 0);
  EXPECT_GT(users.size(), before);
  EXPECT_EQ(board.TOOL({"--check"}).exit_code, 0);
}

// A report that is cut, damaged, of a dry run, of messages or of another
// board is refused before anything changes; one of a file-base pack has
// nothing to restore.
TEST(Restore, ReportsThatCannotBeRestoredChangeNothing) {
  DemoBoard source;
  ASSERT_EQ(source.RUN(PLUS({"-q", "--report", "u.json"}, user_pack)).exit_code, 0);
  ASSERT_EQ(source.RUN({"-q", "-n", "--report", "dry.json", "MEMBER.DAT", "R"}).exit_code, 0);
  ASSERT_EQ(source.RUN({"-q", "--report", "f.json", "FILES.DAT", "F"}).exit_code, 0);
  const std::string whole = read_file(source.file("u.json"));
  const size_t last_line = whole.rfind('\n', whole.size() - 2) + 1;
  const struct {
    const char* what;
    std::string report;
    int exit_code;
    const char* says;
  } cases[] = {
      {"no summary line", whole.substr(0, last_line), 5, "cut off"},
      {"a last line cut", whole.substr(0, whole.size() - 5), 5, "cut off"},
      {"a line that is not a report line", "{\"x\":1}\n" + whole, 5, "line 1 is not"},
      {"bytes that are not base64", std::regex_replace(whole, std::regex("\"bytes\":\"[^\"]+\""), "\"bytes\":\"@@@@\"",
                                                       std::regex_constants::format_first_only), 5, "not base64"},
      {"a dry run's report", read_file(source.file("dry.json")), 5, "dry run"},
      {"another board's report", whole, 11, "not of this board"},
      {"a file-base pack's report", read_file(source.file("f.json")), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DemoBoard board;
    // The report names the source board's files: only the "another board"
    // case keeps them; the others are moved onto this board.
    std::string report = c.report;
    if (std::string(c.what) != "another board's report")
      report = std::regex_replace(report, std::regex(source.path()), board.path());
    write_file(board.file("r.json"), report);
    const auto before = files_in(board.path());
    RunResult run = board.RUN({"--restore", "r.json"});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors << WITHOUT_COLOURS(run.screen);
    if (c.says != nullptr) {
      EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    }
    EXPECT_EQ(files_in(board.path()), before);
  }
}

// A restore killed before each of its changes, then the rebuild tool and the
// same restore again: the board holds the records of a clean restore, none
// twice, and passes the check.
TEST(Restore, AKilledRestoreIsFinishedByTheRebuildAndTheNextRestore) {
  DemoBoard clean;
  ASSERT_EQ(clean.RUN(PLUS({"-q", "--report", "r.json"}, user_pack)).exit_code, 0);
  ASSERT_EQ(clean.RUN({"-q", "--restore", "r.json"}).exit_code, handed_over_and_rebuilt);
  const std::vector<std::string> users = clean.USERS(), members = clean.MEMBERS();
  int cuts = 0;
  for (int k = 1; k < 400; ++k) {
    SCOPED_TRACE("killed before change " + std::to_string(k));
    DemoBoard board;
    ASSERT_EQ(board.RUN(PLUS({"-q", "--report", "r.json"}, user_pack)).exit_code, 0);
    RunResult cut = board.RUN({"-q", "--restore", "r.json"}, {{"ZUVEDEZ_KILL_AT", std::to_string(k)}},
                              CRASHABLE_PROGRAM);
    if (cut.exit_code != 1000 + 9) {
      EXPECT_EQ(cut.exit_code, handed_over_and_rebuilt) << cut.errors;
      EXPECT_EQ(board.USERS(), users);
      EXPECT_EQ(board.MEMBERS(), members);
      break;
    }
    ++cuts;
    RunResult rebuilt = board.TOOL({"N", "2", "X 0"});
    EXPECT_EQ(rebuilt.exit_code, 0) << rebuilt.screen << rebuilt.errors;
    RunResult again = board.RUN({"-q", "--restore", "r.json"});
    EXPECT_TRUE(again.exit_code == 0 || again.exit_code == handed_over_and_rebuilt) << again.errors;
    EXPECT_EQ(board.USERS(), users);
    EXPECT_EQ(board.MEMBERS(), members);
    EXPECT_EQ(board.TOOL({"--check"}).exit_code, 0);
  }
  EXPECT_GT(cuts, 5) << "the restore changes files at several points";
}

}  // namespace
