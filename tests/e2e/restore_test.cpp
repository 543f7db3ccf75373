// The restore of a pack's report the morning after, on the demo board with
// the real rebuild tool: the whole round trip with the backup gone, one
// user with only his memberships, a key taken by another record, the
// reports it refuses, and a restore cut off at every change it makes.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "run/report_text.h"
#include "platform/byte_order.h"
#include "tests/e2e/demo_board.h"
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

// The lines of the board's run history.
std::vector<std::string> HISTORY_LINES(const std::string& board_dir) {
  const std::string path = board_dir + "/" + e2e::run_history;
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  const std::string text = read_file(path);
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string LAST_HISTORY_LINE(const std::string& board_dir) {
  const std::vector<std::string> lines = HISTORY_LINES(board_dir);
  return lines.empty() ? "" : lines.back();
}

// The raw JSON value of key in a one-line object ("" when it is not there).
std::string FIELD(const std::string& line, const std::string& key) {
  std::smatch m;
  const std::regex value("\"" + key + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|[^,}]*)");
  return std::regex_search(line, m, value) ? m[1].str() : "";
}

uint32_t AT32(const std::string& record, size_t offset) {
  return platform::get_le32(reinterpret_cast<const uint8_t*>(record.data()) + offset);
}

// The messages of a message file, each as its bytes with number, reply_to
// and ordinal zeroed (what a pack or a restore renumbers), those marked
// removed left out, sorted: what the area holds whatever their numbers.
std::vector<std::string> MESSAGES(const std::string& bytes) {
  const FileHeader header = e2e::header_of(bytes);
  std::vector<std::string> messages;
  for (size_t p = header.node_size + 6; p <= static_cast<size_t>(header.logical_end) && p + 6 <= bytes.size() + 6;) {
    const auto* area = reinterpret_cast<const uint8_t*>(bytes.data()) + p - 6;
    const uint16_t mark = platform::get_le16(area), capacity = platform::get_le16(area + 2),
                   used = platform::get_le16(area + 4);
    if (mark == 0xFAFA && used > 0 && p + used <= bytes.size() && (static_cast<uint8_t>(bytes[p]) & 0x80) == 0) {
      std::string message = bytes.substr(p, used);
      for (size_t offset : {91, 103, 107})
        if (message.size() >= offset + 4) message.replace(offset, 4, 4, '\0');
      messages.push_back(message);
    }
    p += capacity + 6;
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

// The demo board, and its active users and members.
struct DemoBoard : e2e::DemoBoard {
  std::vector<std::string> USERS() const { return ACTIVE(test_support::read_file(file("USERS.DAT"))); }
  std::vector<std::string> MEMBERS() const { return ACTIVE(test_support::read_file(file("MEMBER.DAT"))); }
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
    auto unchanged = before;
    for (const char* log : {"ZUVEDEZ.ERR", e2e::run_history}) {
      after.erase(log);
      unchanged.erase(log);
    }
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

// A report that is cut, damaged, of a dry run or of another board is
// refused before anything changes; one of a file-base pack has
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
    auto before = files_in(board.path());
    RunResult run = board.RUN({"--restore", "r.json"});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors << WITHOUT_COLOURS(run.screen);
    if (c.says != nullptr) {
      EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    }
    // Nothing changed but the run's own line in the history.
    const std::string history = LAST_HISTORY_LINE(board.path());
    EXPECT_EQ(FIELD(history, "mode"), "\"restore\"") << history;
    EXPECT_EQ(FIELD(history, "from"), "\"r.json\"") << history;
    EXPECT_EQ(FIELD(history, "code"), std::to_string(c.exit_code)) << history;
    if (c.says != nullptr) {
      EXPECT_EQ(FIELD(history, "meaning").rfind("\"refused: ", 0), 0u) << history;
    }
    auto after = files_in(board.path());
    before.erase(e2e::run_history);
    after.erase(e2e::run_history);
    EXPECT_EQ(after, before);
  }
}

// Every restore writes its line in the run history: the report it restores,
// what became of its records, its code and meaning; one that hands over is
// followed by the rebuild tool's line.
TEST(Restore, EveryRestoreWritesItsLineInTheHistory) {
  DemoBoard board;
  ASSERT_EQ(board.RUN(PLUS({"-q", "--report", "r.json"}, user_pack)).exit_code, 0);
  // The line of the restore: the last, or the one before the rebuild tool's.
  const auto restore_line = [&board] {
    std::vector<std::string> lines = HISTORY_LINES(board.path());
    if (lines.empty()) return std::string();
    if (FIELD(lines.back(), "program") == "\"DIVADAVA\"") lines.pop_back();
    return lines.empty() ? std::string() : lines.back();
  };
  const struct {
    const char* what;
    std::vector<std::string> options;
    const char* meaning;
  } cases[] = {
      {"a dry run", {"-n"}, "\"judged, nothing changed\""},
      {"the restore", {}, "\"restored, handed over to the rebuild tool\""},
      {"the same again", {}, "\"nothing added: every record already there or not to be added\""},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult run = board.RUN(PLUS(PLUS({"-q"}, c.options), {"--restore", "r.json"}));
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    const std::string line = restore_line();
    EXPECT_EQ(FIELD(line, "program"), "\"ZUVEDEZ\"") << line;
    EXPECT_EQ(FIELD(line, "mode"), "\"restore\"") << line;
    EXPECT_EQ(FIELD(line, "from"), "\"r.json\"") << line;
    EXPECT_EQ(FIELD(line, "key_taken"), "0") << line;
    EXPECT_EQ(FIELD(line, "code"), "0") << line;
    EXPECT_EQ(FIELD(line, "meaning"), c.meaning) << line;
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u);
  // What the dry run would add the restore adds, and the next finds there.
  EXPECT_NE(FIELD(lines[0], "added"), "0");
  EXPECT_EQ(FIELD(lines[0], "added"), FIELD(lines[1], "added"));
  EXPECT_EQ(FIELD(lines[1], "already_there"), "0");
  EXPECT_EQ(FIELD(lines[2], "added"), "0");
  EXPECT_EQ(FIELD(lines[2], "already_there"), FIELD(lines[1], "added"));
}

const std::vector<std::string> message_pack = {"M", "0", "365", "Y"};

// The message pack's round trip: the area holds the same messages (numbers,
// ordinals and reply links aside), their authors' counters are as before the
// pack, and the check passes; the same restore again adds nothing.
TEST(Restore, RoundTripOfMessagesBringsBackTheMessagesAndTheirCounters) {
  DemoBoard board;
  const std::vector<std::string> messages = MESSAGES(read_file(board.file("MAIN.DAT")));
  const std::vector<std::string> users = board.USERS();
  ASSERT_EQ(board.RUN(PLUS({"-q", "--report", "r.json"}, message_pack)).exit_code, 0);
  std::filesystem::remove(board.file("MAIN.BAK"));
  ASSERT_LT(MESSAGES(read_file(board.file("MAIN.DAT"))).size(), messages.size());
  ASSERT_NE(board.USERS(), users) << "the pack lowered counters";

  RunResult restored = board.RUN({"--restore", "r.json", "--report", "back.json"});
  ASSERT_EQ(restored.exit_code, handed_over_and_rebuilt) << WITHOUT_COLOURS(restored.screen) << restored.errors;
  const std::string data = read_file(board.file("MAIN.DAT"));
  EXPECT_EQ(MESSAGES(data), messages);
  EXPECT_EQ(board.USERS(), users);
  RunResult check = board.TOOL({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.screen << check.errors;
  // Appended in posting order with the next free numbers, without reply
  // links; ordinals are places in the file.
  const FileHeader header = e2e::header_of(data);
  std::vector<std::string> in_order;
  for (size_t p = header.node_size + 6; p <= static_cast<size_t>(header.logical_end);) {
    const auto* area = reinterpret_cast<const uint8_t*>(data.data()) + p - 6;
    if (platform::get_le16(area) == 0xFAFA) in_order.push_back(data.substr(p, platform::get_le16(area + 4)));
    p += platform::get_le16(area + 2) + 6;
  }
  const std::string back = read_file(board.file("back.json"));
  int32_t last_number = 0;
  uint32_t last_posted = 0;
  bool after_kept = false;
  for (size_t i = 0; i < in_order.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    EXPECT_EQ(AT32(in_order[i], 107), i + 1);
    EXPECT_GT(static_cast<int32_t>(AT32(in_order[i], 91)), last_number);
    last_number = static_cast<int32_t>(AT32(in_order[i], 91));
    const std::string new_number = "\"new_number\":" + std::to_string(last_number);
    const bool restored_one = back.find(new_number + ",") != std::string::npos ||
                              back.find(new_number + "}") != std::string::npos;
    if (restored_one) {
      EXPECT_EQ(AT32(in_order[i], 103), 0u);
      if (after_kept) {
        EXPECT_GE(AT32(in_order[i], 95), last_posted);
      }
      last_posted = AT32(in_order[i], 95);
      after_kept = true;
    } else {
      EXPECT_FALSE(after_kept) << "a kept message after the restored ones";
    }
  }
  EXPECT_TRUE(after_kept);

  const std::string before = read_file(board.file("MAIN.DAT"));
  RunResult again = board.RUN({"--restore", "r.json"});
  EXPECT_EQ(again.exit_code, 0) << again.errors;
  EXPECT_NE(WITHOUT_COLOURS(again.screen).find("      0 Records Were Restored."), std::string::npos)
      << WITHOUT_COLOURS(again.screen);
  EXPECT_EQ(read_file(board.file("MAIN.DAT")), before);
  EXPECT_EQ(board.USERS(), users);
}

// --only by author and by a range of posting dates (either end open, a
// single day), fields together and repeats of one field.
TEST(Restore, MessagesAreChosenByAuthorAndPostingDate) {
  // The demo's main board: the pack "M 0 365 Y" removes 1 SYSOP 11/21/20,
  // 2 ADA LOVELL 10/22/22, 4 JOHN SMITH 02/18/25, 5 BOB PAULSON 08/18/23,
  // 8 MARY JONES 09/21/24, 9 CAROL DANVERS 05/14/26, 10 SYSOP (removed
  // before), 12 GUEST VISITOR 03/05/24, 14 ADA LOVELL 12/2026.
  const struct {
    std::vector<std::string> only;
    std::set<long> added;  // their numbers in the report
  } cases[] = {
      {{"author=john smith"}, {4}},
      {{"posted_time=01/01/24..12/31/24"}, {8, 12}},
      {{"posted_time=..12/31/22"}, {1, 2}},
      {{"posted_time=09/21/24"}, {8}},
      {{"author=ADA LOVELL", "posted_time=01/01/26.."}, {14}},
      {{"author=ADA LOVELL", "author=SYSOP"}, {1, 2, 14}},
      {{"number=5..9"}, {5, 8, 9}},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& only : c.only) what += " --only " + only;
    SCOPED_TRACE(what);
    DemoBoard board;
    ASSERT_EQ(board.RUN(PLUS({"-q", "--report", "r.json"}, message_pack)).exit_code, 0);
    std::vector<std::string> args = {"-q", "--restore", "r.json", "--report", "back.json"};
    for (const std::string& only : c.only) args = PLUS(args, {"--only", only});
    RunResult run = board.RUN(args);
    ASSERT_EQ(run.exit_code, handed_over_and_rebuilt) << run.errors;
    std::set<long> added;
    const std::string back = read_file(board.file("back.json"));
    const std::regex added_line(R"("number":(\d+),.*"outcome":"added")");
    for (auto it = std::sregex_iterator(back.begin(), back.end(), added_line); it != std::sregex_iterator(); ++it)
      added.insert(std::stol((*it)[1]));
    EXPECT_EQ(added, c.added) << back;
    EXPECT_NE(back.find("\"added\":" + std::to_string(c.added.size()) + ","), std::string::npos) << back;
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

// A message restore killed before each of its changes (the new file, the
// journal of the counters, the swap, the clean-up), then the rebuild tool
// and the same restore again: the area and the counters are those of a clean
// restore, no message twice.
TEST(Restore, AKilledMessageRestoreIsFinishedByTheRebuildAndTheNextRestore) {
  DemoBoard clean;
  ASSERT_EQ(clean.RUN(PLUS({"-q", "--report", "r.json"}, message_pack)).exit_code, 0);
  ASSERT_EQ(clean.RUN({"-q", "--restore", "r.json"}).exit_code, handed_over_and_rebuilt);
  const std::vector<std::string> messages = MESSAGES(read_file(clean.file("MAIN.DAT")));
  const std::vector<std::string> users = clean.USERS();
  int cuts = 0;
  for (int k = 1; k < 400; ++k) {
    SCOPED_TRACE("killed before change " + std::to_string(k));
    DemoBoard board;
    ASSERT_EQ(board.RUN(PLUS({"-q", "--report", "r.json"}, message_pack)).exit_code, 0);
    RunResult cut = board.RUN({"-q", "--restore", "r.json"}, {{"ZUVEDEZ_KILL_AT", std::to_string(k)}},
                              CRASHABLE_PROGRAM);
    if (cut.exit_code != 1000 + 9) {
      EXPECT_EQ(cut.exit_code, handed_over_and_rebuilt) << cut.errors;
      EXPECT_EQ(MESSAGES(read_file(board.file("MAIN.DAT"))), messages);
      EXPECT_EQ(board.USERS(), users);
      break;
    }
    ++cuts;
    RunResult rebuilt = board.TOOL({"N", "2", "M 0"});
    EXPECT_EQ(rebuilt.exit_code, 0) << rebuilt.screen << rebuilt.errors;
    RunResult again = board.RUN({"-q", "--restore", "r.json"});
    EXPECT_TRUE(again.exit_code == 0 || again.exit_code == handed_over_and_rebuilt) << again.errors;
    EXPECT_EQ(MESSAGES(read_file(board.file("MAIN.DAT"))), messages);
    EXPECT_EQ(board.USERS(), users);
    EXPECT_EQ(board.TOOL({"--check"}).exit_code, 0);
  }
  EXPECT_GT(cuts, 3) << "the restore changes files at several points";
}

}  // namespace
