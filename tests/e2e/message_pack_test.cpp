// The pack of a message file (mode M) from the command line to the
// hand-over: which messages go, the renumbering and the cleared replies,
// the authors' counters in the user and member files, the attached files,
// and the ways it fails.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "isam/isam_open.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "tests/e2e/program_run.h"
#include "tests/e2e/report_json.h"
#include "make_board/user_board.h"
#include "make_board/variable_board.h"

namespace {

// The seconds of the clock the program reads its dates from (time() reads a
// coarser copy of it that can lag behind it at a second's turn).
int64_t real_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

using e2e::AFTER_BANNER;
using e2e::Board;
using e2e::header_of;
using e2e::MASK_DATE_AND_TIME;
using e2e::RunResult;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

const std::string white = "\033[1;37m", red = "\033[1;31m", green = "\033[1;32m";
constexpr int32_t days = 30;
constexpr int32_t day = 86400;
constexpr uint32_t date_correction = 2085892096u;

// The records of a packed file, checked to lie one after another from
// node_size to the logical end, each in an active area of its own length.
std::vector<std::string> packed_records(const std::string& bytes) {
  FileHeader header = header_of(bytes);
  std::vector<std::string> records;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = header.node_size;
  while (at < static_cast<size_t>(header.logical_end) + 1 && at + 6 <= bytes.size()) {
    const uint16_t capacity = platform::get_le16(b + at + 2);
    EXPECT_EQ(platform::get_le16(b + at), mark_active) << "at " << at;
    EXPECT_EQ(platform::get_le16(b + at + 4), capacity) << "at " << at;
    records.push_back(bytes.substr(at + 6, capacity));
    at += 6 + capacity;
  }
  EXPECT_EQ(at, static_cast<size_t>(header.logical_end) + 1);
  return records;
}

int16_t user_count(const std::string& users, int i) {
  return static_cast<int16_t>(platform::get_le16(reinterpret_cast<const uint8_t*>(users.data()) + 414 * (i + 1) + 387));
}
int16_t member_count(const std::string& members, int i) {
  return static_cast<int16_t>(platform::get_le16(reinterpret_cast<const uint8_t*>(members.data()) + 130 + 26 * i + 8));
}

// The part of the screen between the hidden cursor (and the colour reset
// after it) and the hand-over.
std::string pack_screen(const RunResult& run) {
  std::string rest;
  if (!AFTER_BANNER(run.screen, &rest)) return "no banner: " + run.screen;
  const std::string start = "\033[?25l\033[0m", end = "\033[?25h";
  size_t from = rest.find(start), to = rest.rfind(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return "no pack screen: " + rest;
  return rest.substr(from + start.size(), to - from - start.size());
}
std::string summary(const std::string& removed, const std::string& total) {
  return "\n\n" + red + removed + white + " Records Were Removed.\n" + red + total + white + " Total Messages In File.\n";
}

// The users: the first active record stands for SYSOP; MARY JONES is found
// by her handle only.
const std::vector<UserSample> users = {
    {.first = "ADA", .last = "LOVE", .handle = "ADA", .sequence = 1, .message_count = 10},
    {.first = "JOHN", .last = "SMITH", .handle = "JS", .sequence = 2, .message_count = 5},
    {.first = "MARY", .last = "JONES", .handle = "BIG MAMA", .sequence = 3, .message_count = 7},
    {.first = "ZERO", .last = "COUNT", .handle = "ZC", .sequence = 4, .message_count = 0},
    {.first = "LOW", .last = "COUNT", .handle = "LC", .sequence = 5, .message_count = -32768},
};
const std::vector<MemberSample> members = {
    {.usernum = 2, .forum = 1, .forum_messages = 3},
    {.usernum = 2, .forum = 2, .forum_messages = 8},
    {.usernum = 4, .forum = 1, .forum_messages = 0},
    {.usernum = 5, .forum = 1, .forum_messages = -32768},
};

class MessagePack : public ::testing::Test {
 protected:
  // A fresh board with the user and member files; the clock is read just
  // before the run, which is repeated until it stays within that second.
  void SetUp() override {
    board.config.attach_dir = board.path() + "/ATTACH";
    board.WRITE_CONFIG();
    ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"), {{"FORUM1", board.path()}, {"FORUM2", board.path()}}), "");
    ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
    ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), members), "");
    std::filesystem::create_directory(board.file("ATTACH"));
    board.ADD_REBUILD_TOOL();
  }
  std::string log() const { return MASK_DATE_AND_TIME(read_file(board.file("ZUVEDEZ.ERR"))); }

  // Writes the message file (made by make from the cut-off time) and runs
  // the pack in the same second as the cut-off was taken. A run that missed
  // the second has changed the board (counters, attachments, the swap):
  // every file of the board is put back as it was before the first attempt.
  // patch, when given, changes the file's bytes after it was made.
  template <typename Make>
  RunResult run_in_one_second(const std::string& file, const std::vector<std::string>& args, Make make,
                              const std::function<void(std::string&)>& patch = nullptr) {
    RunResult run{};
    const std::map<std::string, std::string> before = BOARD_FILES();
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) RESTORE_BOARD(before);
      std::filesystem::remove(board.file(file));
      std::filesystem::remove(board.file(file.substr(0, file.size() - 3) + "BAK"));
      const int64_t before_run = real_seconds();
      limit = static_cast<int32_t>(before_run) - days * day;
      std::vector<VariableSample> records = make(limit);
      EXPECT_EQ(MAKE_VARIABLE_FILE(board.file(file), records), "");
      if (patch) {
        std::string bytes = read_file(board.file(file));
        patch(bytes);
        write_file(board.file(file), bytes);
      }
      original = read_file(board.file(file));
      run = board.RUN(args);
      if (real_seconds() == before_run) return run;
    }
    ADD_FAILURE() << "the run never fitted in one second";
    return run;
  }

  // Every regular file under the board directory, by its relative path.
  std::map<std::string, std::string> BOARD_FILES() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(board.path()))
      if (entry.is_regular_file())
        files[std::filesystem::relative(entry.path(), board.path()).string()] = read_file(entry.path().string());
    return files;
  }
  void RESTORE_BOARD(const std::map<std::string, std::string>& files) const {
    for (const auto& [name, bytes] : BOARD_FILES())
      if (!files.count(name)) std::filesystem::remove(board.file(name));
    for (const auto& [name, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(board.file(name)).parent_path());
      write_file(board.file(name), bytes);
    }
  }

  Board board;
  int32_t limit = 0;
  std::string original;
};

std::string attach_body(const std::string& stored) {
  return ATTACHMENT_BODY("see the file", "GAME.ZIP", "1234", stored);
}

TEST_F(MessagePack, MainBoardDropsOldReceivedAndRemovedMessagesAndKeepsTheRest) {
  write_file(board.file("ATTACH/FILE0001"), "attached");
  write_file(board.file("ATTACH/FILE0002"), "another attachment");
  write_file(board.file("OUTSI"), "outside the attachment directory");
  std::vector<MessageSample> messages;
  RunResult run = run_in_one_second("MAIN.DAT", {"M", "0", "30", "Y"}, [&](int32_t cut) {
    messages = {
        {.from = "ADA LOVE", .number = 101, .posted_time = cut, .reply_to = 55, .ordinal = 9, .body = "boundary"},
        {.from = "JOHN SMITH", .number = 102, .posted_time = cut - 1, .body = "one second too old"},
        {.from = "SYSOP", .number = 103, .posted_time = 1000},
        {.from = "ADA LOVE", .number = 104, .posted_time = cut + 5, .reply_to = 102, .body = "replies to 102"},
        {.from = "ADA LOVE", .number = 105, .posted_time = cut + 5, .reply_to = 107, .body = "replies to 107"},
        {.from = "JOHN SMITH", .number = 106, .posted_time = 1000, .private_kind = 'R', .body = "unreceived"},
        {.status = 0x10, .from = "BIG MAMA", .number = 107, .posted_time = 1000, .private_kind = 'C'},
        {.from = "JOHN SMITH", .number = 108, .posted_time = cut + 9, .received = 'Y', .private_kind = 'R'},
        {.status = 0x80, .from = "JOHN SMITH", .number = 109, .posted_time = cut + 9},
        {.from = "ADA LOVE", .number = 110, .posted_time = static_cast<int32_t>(static_cast<uint32_t>(cut + day) -
                                                                             date_correction)},
        {.status = 0x40, .from = "ZERO COUNT", .number = 111, .posted_time = 1000, .body = attach_body("FILE0001")},
        {.status = 0x40, .from = "NOBODY HERE", .number = 112, .posted_time = 1000, .body = attach_body("../OUTSI")},
        {.status = 0x40, .from = "JOHN", .number = 113, .posted_time = 1000,
         .body = std::string("\x00\x40\xFF", 3) + "Attached File FILE0002"},
        {.from = "ADA LOVE", .number = 114, .posted_time = 1000},
    };
    std::vector<VariableSample> records;
    for (const MessageSample& m : messages) records.push_back({MESSAGE_RECORD_BYTES(m)});
    records.insert(records.begin() + 3, VariableSample{std::string(300, 'f'), true});  // free space
    return records;
  });

  EXPECT_EQ(run.exit_code, 42);
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "N\n2\nM 0\n");
  EXPECT_EQ(pack_screen(run), white + "    101\n" + red + "    102\n" + red + "    103\n" + white + "    104 - " +
                                  green + "Purified\n" + white + "    105\n" + white + "    106\n" + red +
                                  "    107\n" + red + "    108\n" + red + "    109\n" + white + "    110\n" + red +
                                  "    111\n" + red + "    112\n" + red + "    113\n" + red + "    114\n" +
                                  summary("      9", "      5"));

  // The kept messages, renumbered, with the corrected time and the replies
  // to removed messages cleared.
  auto expect = [&](size_t i, int32_t ordinal, int32_t reply_to, int32_t posted) {
    MessageSample m = messages[i];
    m.ordinal = ordinal;
    m.reply_to = reply_to;
    m.posted_time = posted;
    return MESSAGE_RECORD_BYTES(m);
  };
  const std::string packed = read_file(board.file("MAIN.DAT"));
  EXPECT_EQ(header_of(packed).update_flag, 99);
  EXPECT_EQ(packed_records(packed),
            (std::vector<std::string>{expect(0, 1, 0, limit), expect(3, 2, 0, limit + 5), expect(4, 3, 107, limit + 5),
                                      expect(5, 4, 0, 1000), expect(9, 5, 0, limit + day)}));

  // Counters: SYSOP (the first user, ADA) and 114 lower ADA twice, found
  // under two names, 102 lowers JOHN once (108 was received, 109 removed
  // before), 107 lowers MARY through her handle, and ZERO's counter stays 0.
  const std::string user_file = read_file(board.file("USERS.DAT"));
  EXPECT_EQ(user_count(user_file, 0), 8);
  EXPECT_EQ(user_count(user_file, 1), 4);
  EXPECT_EQ(user_count(user_file, 2), 6);
  EXPECT_EQ(user_count(user_file, 3), 0);
  const std::string member_file = read_file(board.file("MEMBER.DAT"));
  EXPECT_EQ(member_count(member_file, 0), 3);  // forum counters untouched on the main board

  // The attached file goes; a name reaching outside the directory and a
  // marker without its text delete nothing.
  EXPECT_FALSE(file_exists(board.file("ATTACH/FILE0001")));
  EXPECT_EQ(read_file(board.file("ATTACH/FILE0002")), "another attachment");
  EXPECT_EQ(read_file(board.file("OUTSI")), "outside the attachment directory");
  EXPECT_TRUE(file_exists(board.file("MAIN.BAK")));
}

// Without delete-private, a received private message goes only when old.
TEST_F(MessagePack, KeepsNewReceivedPrivateMessagesUnlessAsked) {
  RunResult run = run_in_one_second("MAIN.DAT", {"M", "0", "30", "N"}, [&](int32_t cut) {
    return std::vector<VariableSample>{
        {MESSAGE_RECORD_BYTES({.from = "A B", .number = 1, .posted_time = cut, .received = 'Y', .private_kind = 'R'})},
        {MESSAGE_RECORD_BYTES(
            {.from = "A B", .number = 2, .posted_time = cut - 1, .received = 'Y', .private_kind = 'C'})},
        {MESSAGE_RECORD_BYTES({.status = 0x20, .from = "A B", .number = 3, .posted_time = cut, .private_kind = 'R'})},
        {MESSAGE_RECORD_BYTES(
            {.status = 0x20, .from = "A B", .number = 4, .posted_time = cut - 1, .private_kind = 'R'})},
    };
  });
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_EQ(pack_screen(run), white + "      1\n" + red + "      2\n" + white + "      3\n" + red + "      4\n" +
                                  summary("      2", "      2"));
}

// A forum message lowers the author's membership of that forum only; an
// author who is no member of it changes nothing; a counter at the bottom
// of its range becomes 0 rather than wrapping.
TEST_F(MessagePack, ForumMessagesLowerTheMemberCounterOfThatForum) {
  RunResult run = run_in_one_second("FORUM1.DAT", {"M", "1", "30", "N"}, [&](int32_t) {
    return std::vector<VariableSample>{
        {MESSAGE_RECORD_BYTES({.from = "JOHN SMITH", .number = 7, .posted_time = 1000})},
        {MESSAGE_RECORD_BYTES({.from = "ZERO COUNT", .number = 8, .posted_time = 1000})},
        {MESSAGE_RECORD_BYTES({.from = "MARY JONES", .number = 9, .posted_time = 1000})},
        {MESSAGE_RECORD_BYTES({.from = "LOW COUNT", .number = 10, .posted_time = 1000})},
    };
  });
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "N\n2\nM 1\n");
  EXPECT_EQ(pack_screen(run), red + "      7\n" + red + "      8\n" + red + "      9\n" + red + "     10\n" +
                                  summary("      4", "      0"));
  const std::string member_file = read_file(board.file("MEMBER.DAT"));
  EXPECT_EQ(member_count(member_file, 0), 2);
  EXPECT_EQ(member_count(member_file, 1), 8);  // forum 2
  EXPECT_EQ(member_count(member_file, 2), 0);
  EXPECT_EQ(member_count(member_file, 3), 0);
  const std::string user_file = read_file(board.file("USERS.DAT"));
  EXPECT_EQ(user_count(user_file, 1), 5);
  EXPECT_TRUE(packed_records(read_file(board.file("FORUM1.DAT"))).empty());
}

// After 5000 removals a message that qualifies stays, marked removed, in
// white and renumbered; the next pack removes it. The run says so where it
// stops removing, under the summary and in the closing line, whether age
// or --keep-last took the messages.
TEST_F(MessagePack, RemovesAtMostFiveThousandMessagesAndSaysSo) {
  const std::string limit_line =
      red + "Removal Limit Of 5000 Reached: The Rest Stay Marked For The Next Pack" + white + "\n";
  const std::string marked_line = red + "      1" + white + " Messages Stay Marked For Removal: Run The Pack Again.\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    int32_t stays;    // the number of the message that stays unmarked
    int32_t marked;   // the number of the message left marked
    std::string tail; // the screen from the 5000th removal to the end of the summary
    std::string closing;
  } cases[] = {
      {"age", {"M", "0", "30", "N"}, 2, 5002,
       red + "   5001\n" + limit_line + white + "   5002\n" + summary("   5000", "      2") + marked_line, ""},
      {"keep-last", {"--keep-last", "1", "M", "0", "30", "N"}, 5002, 5001,
       red + "   5000\n" + limit_line + white + "   5001\n" + white + "   5002\n" + summary("   5000", "      2") +
           marked_line,
       " (M 0 30 N) --keep-last 1 - 5000 removed, the most a run removes: 1 more marked, run again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool by_age = c.stays == 2;
    RunResult run = run_in_one_second("MAIN.DAT", c.args, [&](int32_t cut) {
      std::vector<VariableSample> records;
      for (int32_t i = 1; i <= 5002; ++i)
        records.push_back({MESSAGE_RECORD_BYTES(
            {.from = "NOBODY", .number = i, .posted_time = by_age ? (i == 2 ? cut : 1000) : cut + i})});
      return records;
    });
    EXPECT_EQ(run.exit_code, 42);
    const std::string screen = pack_screen(run);
    const size_t tail = screen.size() >= c.tail.size() ? screen.size() - c.tail.size() : 0;
    EXPECT_EQ(screen.substr(tail), c.tail);
    EXPECT_EQ(screen.find("Removal Limit"), screen.rfind("Removal Limit")) << "one line where it stops";
    if (!c.closing.empty()) {
      EXPECT_NE(run.screen.find(c.closing), std::string::npos) << run.screen.substr(run.screen.size() - 300);
    }
    std::vector<std::string> packed = packed_records(read_file(board.file("MAIN.DAT")));
    ASSERT_EQ(packed.size(), 2u);
    const int32_t stays_time = by_age ? limit : limit + c.stays;
    const int32_t marked_time = by_age ? 1000 : limit + c.marked;
    const MessageSample stays = {.from = "NOBODY", .number = c.stays, .posted_time = stays_time};
    const MessageSample marked = {.status = 0x80, .from = "NOBODY", .number = c.marked, .posted_time = marked_time};
    std::vector<std::string> expected = {MESSAGE_RECORD_BYTES(stays), MESSAGE_RECORD_BYTES(marked)};
    if (c.marked < c.stays) std::swap(expected[0], expected[1]);
    for (size_t i = 0; i < 2; ++i) platform::put_le32(reinterpret_cast<uint8_t*>(expected[i].data()) + 107, i + 1);
    EXPECT_EQ(packed, expected);
  }
}

// Without the user or member file no counter is lowered and the pack goes
// on; a record shorter than a message header is judged on what it holds.
TEST_F(MessagePack, MissingCounterFilesAndShortRecordsDoNotStopThePack) {
  std::filesystem::remove(board.file("MEMBER.DAT"));
  std::string short_kept;
  RunResult run = run_in_one_second("MAIN.DAT", {"M", "0", "30", "N"}, [&](int32_t cut) {
    // Ends before reply_to and ordinal: written back as it was.
    short_kept = MESSAGE_RECORD_BYTES({.from = "JOHN SMITH", .number = 5, .posted_time = cut + 1}).substr(0, 100);
    return std::vector<VariableSample>{
        {MESSAGE_RECORD_BYTES({.from = "JOHN SMITH", .number = 3, .posted_time = 1000})},
        {std::string(1, '\0') + "SHORT"},  // number and time read as 0: old
        {short_kept},
    };
  });
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_EQ(pack_screen(run),
            red + "      3\n" + red + "      0\n" + white + "      5 - " + green + "Purified\n" +  // reply_to 0 = number 0
                summary("      2", "      1"));
  EXPECT_EQ(packed_records(read_file(board.file("MAIN.DAT"))), std::vector<std::string>{short_kept});
  EXPECT_EQ(user_count(read_file(board.file("USERS.DAT")), 1), 5);
}

// A data file but for its open-mode word (bytes 8 and 9), which an open may
// rewrite.
std::string OPEN_MODE_ASIDE(std::string bytes) { return bytes.erase(8, 2); }

// A user or member file that is there but does not open (its index gone,
// marked for rebuilding) ends the run with exit code 10 before anything is
// created, changed or deleted, naming the file and what to run; the next
// pack, once the file opens, lowers every counter.
TEST_F(MessagePack, ACounterFileThatDoesNotOpenEndsTheRunWithNothingChanged) {
  struct {
    const char* what;
    const char* file;  // USERS or MEMBER
    bool marked;       // marked for rebuilding instead of its index taken away
    const char* why;
  } cases[] = {
      {"no member index", "MEMBER", false, "it or its index is not sound or not there"},
      {"no user index", "USERS", false, "it or its index is not sound or not there"},
      {"user file marked", "USERS", true, "it is marked for rebuilding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"USERS.DAT", "USERS.IDX", "MEMBER.DAT", "MEMBER.IDX", "ZUVEDEZ.ERR"})
      std::filesystem::remove(board.file(name));
    ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
    ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), members), "");
    const std::string data = board.file(std::string(c.file) + ".DAT");
    if (c.marked) {
      std::string bytes = read_file(data);
      bytes[16] = 99;
      write_file(data, bytes);
    } else {
      std::filesystem::remove(board.file(std::string(c.file) + ".IDX"));
    }
    auto messages = [](int32_t) {
      return std::vector<VariableSample>{
          {MESSAGE_RECORD_BYTES({.from = "JOHN SMITH", .number = 3, .posted_time = 1000})},
          {MESSAGE_RECORD_BYTES({.from = "ADA LOVE", .number = 4, .posted_time = 1000})},
      };
    };
    std::map<std::string, std::string> before = [&] {
      std::filesystem::remove(board.file("MAIN.DAT"));
      EXPECT_EQ(MAKE_VARIABLE_FILE(board.file("MAIN.DAT"), messages(0)), "");
      return BOARD_FILES();
    }();
    RunResult run = board.RUN({"M", "0", "30", "N"});
    EXPECT_EQ(run.exit_code, 10);
    EXPECT_NE(run.errors.find("ZUVEDEZ: " + board.path() + "/" + c.file + ".DAT does not open (" + c.why),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("run DIVADAVA N 2 \"X 0\""), std::string::npos) << run.errors;
    EXPECT_NE(log().find("COMVAT : " + board.path() + "\\" + c.file + " Did Not Open, Nothing Was Changed"),
              std::string::npos)
        << log();
    // No MAIN.TMP, no MAIN.BAK, every counter as it was: the names of the
    // files that differ, or are there on one side only.
    std::map<std::string, std::string> after = BOARD_FILES();
    after.erase("ZUVEDEZ.ERR");
    after.erase(e2e::run_history);
    before.erase(e2e::run_history);
    std::vector<std::string> changed;
    for (const auto& [name, bytes] : after)
      if (!before.count(name) || (name == "MAIN.DAT" ? OPEN_MODE_ASIDE(before.at(name)) != OPEN_MODE_ASIDE(bytes)
                                                     : before.at(name) != bytes))
        changed.push_back(name);
    for (const auto& [name, bytes] : before)
      if (!after.count(name)) changed.push_back(name);
    EXPECT_EQ(changed, std::vector<std::string>{});

    // Repaired, the next pack lowers the counters that the refused one left.
    ASSERT_EQ(e2e::RUN_PROGRAM(DIVADAVA_PROGRAM, board.path(), {data}, {{"KIVCNF", board.path()}}, "").exit_code, 0);
    RunResult next = run_in_one_second("MAIN.DAT", {"M", "0", "30", "N"}, messages);
    EXPECT_EQ(next.exit_code, 42) << next.errors;
    const std::string user_file = read_file(board.file("USERS.DAT"));
    EXPECT_EQ(user_count(user_file, 1), 4);  // JOHN SMITH
    EXPECT_EQ(user_count(user_file, 0), 9);  // ADA LOVE
  }
}

// A counter change that fails otherwise than by not finding the author
// (here the user index leads to a record deleted behind its back) costs
// the pack nothing but that counter; it says so in red and in a warning
// entry of the log, naming the file and the code.
TEST_F(MessagePack, ACounterChangeThatFailsIsReported) {
  const std::string user = board.path() + "\\USERS";
  struct {
    const char* what;
    bool john_deleted;         // JOHN SMITH's user record deleted behind its index
    std::string late_warning;  // shown after the summary
    int code;
    int16_t john_count;        // his counter after the run
  } cases[] = {
      {"user record deleted behind its index", true, "COMVAT : Counter Not Lowered In " + user, err_deleted_record, 5},
      {"nothing wrong", false, "", 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"USERS.DAT", "USERS.IDX", "MEMBER.DAT", "MEMBER.IDX"})
      std::filesystem::remove(board.file(name));
    ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
    ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), members), "");
    std::filesystem::remove(board.file("ZUVEDEZ.ERR"));
    if (c.john_deleted) {
      std::string bytes = read_file(board.file("USERS.DAT"));
      bytes[414 * 2] = static_cast<char>(0xFF);
      write_file(board.file("USERS.DAT"), bytes);
    }
    RunResult run = run_in_one_second("MAIN.DAT", {"M", "0", "30", "N"}, [&](int32_t) {
      return std::vector<VariableSample>{
          {MESSAGE_RECORD_BYTES({.from = "JOHN SMITH", .number = 3, .posted_time = 1000})},
          {MESSAGE_RECORD_BYTES({.from = "ADA LOVE", .number = 4, .posted_time = 1000})},
      };
    });
    EXPECT_EQ(run.exit_code, 42);
    const std::string line =
        c.late_warning.empty() ? "" : red + c.late_warning + ", Error = " + std::to_string(c.code) + white + "\n";
    EXPECT_EQ(pack_screen(run), red + "      3\n" + red + "      4\n" + summary("      2", "      0") + line);
    EXPECT_EQ(log(), c.late_warning.empty() ? ""
                                            : "\r\nAn Error Occured Packing " + board.path() +
                                                  "\\MAIN.DAT, On MM/DD/YY At HH:MM:SS\r\n\r\n  " + c.late_warning +
                                                  "\r\n  Error = " + std::to_string(c.code) + "\r\n");
    const std::string user_file = read_file(board.file("USERS.DAT"));
    EXPECT_EQ(user_count(user_file, 1), c.john_count);
    EXPECT_EQ(user_count(user_file, 0), 9);  // ADA is found by the first search
  }
}

// The attachment directory may hold the run's own files: a stored name
// that is the data, temporary, backup or index file's, in any case, is
// never deleted, and the pack ends as it should.
TEST_F(MessagePack, StoredNameOfARunFileDeletesNothing) {
  board.config.attach_dir = board.path();
  board.WRITE_CONFIG();
  write_file(board.file("MAIN.BAK"), "old backup");
  write_file(board.file("FILE0003"), "attached");
  RunResult run = run_in_one_second("MAIN.DAT", {"M", "0", "30", "N"}, [&](int32_t cut) {
    std::vector<VariableSample> records;
    int32_t number = 1;
    for (const char* stored : {"MAIN.DAT", "main.tmp", "Main.Idx", "FILE0003"})
      records.push_back({MESSAGE_RECORD_BYTES(
          {.status = 0x40, .from = "NOBODY", .number = number++, .posted_time = 1000, .body = attach_body(stored)})});
    records.push_back({MESSAGE_RECORD_BYTES({.from = "NOBODY", .number = 9, .posted_time = cut})});
    return records;
  });
  EXPECT_EQ(run.exit_code, 42);
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "N\n2\nM 0\n");
  // The old data is the backup (the open may rewrite only its open-mode word).
  const std::string backup = read_file(board.file("MAIN.BAK"));
  EXPECT_TRUE(backup.substr(0, 8) == original.substr(0, 8) && backup.substr(10) == original.substr(10));
  EXPECT_EQ(packed_records(read_file(board.file("MAIN.DAT"))).size(), 1u);
  EXPECT_FALSE(file_exists(board.file("FILE0003")));
}

// With the attachment directory at the board's root, a stored name (at
// 8 characters, as the messages store them) that is one of the board's files or a link to one is
// never deleted, and the screen says so: the main board's message file and
// its backup, another forum's message file, the run's own temporary file in
// another case, and links to the user file, the member index, the
// configuration, the log and the forum definitions (whose names are longer
// than a stored name). A true attachment beside them goes.
TEST_F(MessagePack, StoredNameOfABoardFileDeletesNothing) {
  board.config.attach_dir = board.path();
  board.WRITE_CONFIG();
  ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"), {{"FRM1", board.path()}, {"FRM2", board.path()}}), "");
  write_file(board.file("ZUVEDEZ.ERR"), "earlier entry\r\n");
  write_file(board.file("MAIN.DAT"), "the main board's messages");
  write_file(board.file("MAIN.BAK"), "the main board's backup");
  write_file(board.file("FRM2.DAT"), "the second forum's messages");
  write_file(board.file("FILE0003"), "attached");
  const std::map<std::string, std::string> links = {{"LNKUSERS", "USERS.DAT"}, {"LNKMEMBR", "MEMBER.IDX"},
                                                    {"LINKCONF", "VOZOVA.CNF"}, {"LINKELOG", "ZUVEDEZ.ERR"},
                                                    {"LNKFORUM", "FORUMS.DAT"}};
  for (const auto& [link, target] : links) std::filesystem::create_hard_link(board.file(target), board.file(link));
  std::filesystem::create_symlink("USERS.IDX", board.file("SYMUSERS"));
  std::vector<std::string> board_files = {"MAIN.DAT", "MAIN.BAK", "FRM2.DAT", "frm1.tmp", "SYMUSERS"};
  for (const auto& [link, target] : links) board_files.push_back(link);
  std::map<std::string, std::string> before;
  for (const std::string& name : board_files)
    if (name != "frm1.tmp") before[name] = read_file(board.file(name));
  RunResult run = run_in_one_second("FRM1.DAT", {"M", "1", "30", "N"}, [&](int32_t cut) {
    std::vector<VariableSample> records;
    int32_t number = 1;
    std::vector<std::string> stored = board_files;
    stored.push_back("FILE0003");
    for (const std::string& name : stored)
      records.push_back({MESSAGE_RECORD_BYTES(
          {.status = 0x40, .from = "NOBODY", .number = number++, .posted_time = 1000, .body = attach_body(name)})});
    records.push_back({MESSAGE_RECORD_BYTES({.from = "NOBODY", .number = 99, .posted_time = cut})});
    return records;
  });
  EXPECT_EQ(run.exit_code, 42) << run.screen;
  const std::string screen = e2e::WITHOUT_COLOURS(run.screen);
  for (const std::string& name : board_files)
    EXPECT_NE(screen.find("\\" + name + " Not Deleted: A File Of The Board\n"), std::string::npos) << name << screen;
  EXPECT_EQ(screen.find("FILE0003 Not Deleted"), std::string::npos) << screen;
  for (const auto& [name, bytes] : before) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(board.file(name)))) << name;
    if (name != "LINKELOG") {
      EXPECT_EQ(read_file(board.file(name)), bytes) << name;
    }
  }
  EXPECT_EQ(read_file(board.file("ZUVEDEZ.ERR")).substr(0, 15), "earlier entry\r\n");
  EXPECT_FALSE(file_exists(board.file("FILE0003")));
  EXPECT_EQ(packed_records(read_file(board.file("FRM1.DAT"))).size(), 1u);
}

// The walk of the message file loses no message behind a damaged area (a
// free area whose capacity runs past the logical end, or an unknown mark),
// shows and counts the span it passed over and lists it in the report,
// where the backup's bytes at its position and length are the span; it
// passes over a never-written record (used length 0) without a line,
// counting it as removed.
TEST_F(MessagePack, DamagedAreasAreListedAndLoseNoMessage) {
  const size_t second = 256 + 6 + message_header_length;  // the header of the second area (node_size 256)
  const std::string damaged_lines = red + "Damaged Area At " + std::to_string(second) + ", " +
                                    std::to_string(6 + message_header_length) + " Bytes Passed Over" + white + "\n";
  const std::string damaged_count = red + "      1" + white + " Damaged Areas Passed Over.\n";
  struct {
    const char* what;
    size_t field;  // in the header of the second area: 2 capacity, 4 used length
    uint16_t mark;
    uint16_t value;
    std::string screen;
    bool damaged;
  } cases[] = {
      {"free area past the end", 2, mark_free, 60000,
       white + "      1\n" + damaged_lines + white + "      3\n" + summary("      0", "      2") + damaged_count, true},
      {"unknown mark", 2, 0x1234, message_header_length,
       white + "      1\n" + damaged_lines + white + "      3\n" + summary("      0", "      2") + damaged_count, true},
      {"never-written record", 4, mark_active, 0,
       white + "      1\n" + white + "      3\n" + summary("      1", "      2"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(board.file("r.json"));
    RunResult run = run_in_one_second(
        "MAIN.DAT", {"--report", "r.json", "M", "0", "30", "N"},
        [&](int32_t cut) {
          return std::vector<VariableSample>{
              {MESSAGE_RECORD_BYTES({.from = "NOBODY", .number = 1, .posted_time = cut})},
              {MESSAGE_RECORD_BYTES({.from = "NOBODY", .number = 2, .posted_time = cut})},
              {MESSAGE_RECORD_BYTES({.from = "NOBODY", .number = 3, .posted_time = cut})},
          };
        },
        [&](std::string& bytes) {
          ASSERT_EQ(header_of(bytes).node_size, 256);
          const size_t area = second;
          platform::put_le16(reinterpret_cast<uint8_t*>(bytes.data()) + area, c.mark);
          platform::put_le16(reinterpret_cast<uint8_t*>(bytes.data()) + area + c.field, c.value);
        });
    EXPECT_EQ(run.exit_code, 42);
    EXPECT_EQ(pack_screen(run), c.screen);
    std::vector<std::string> packed = packed_records(read_file(board.file("MAIN.DAT")));
    ASSERT_EQ(packed.size(), 2u);
    EXPECT_EQ(static_cast<int32_t>(platform::get_le32(reinterpret_cast<const uint8_t*>(packed[1].data()) + 91)), 3);

    std::vector<e2e::ReportLine> damaged;
    for (const std::string& line : e2e::REPORT_LINES(read_file(board.file("r.json")))) {
      e2e::ReportLine parsed;
      std::string why;
      ASSERT_TRUE(e2e::PARSE_REPORT_LINE(line, &parsed, &why)) << why << ": " << line;
      if (parsed.texts["rule"] == "damaged") damaged.push_back(parsed);
    }
    ASSERT_EQ(damaged.size(), c.damaged ? 1u : 0u);
    if (!c.damaged) continue;
    const long long position = damaged[0].numbers["position"], length = damaged[0].numbers["length"];
    EXPECT_EQ(position, static_cast<long long>(second));
    EXPECT_EQ(length, 6 + message_header_length);
    EXPECT_EQ(read_file(board.file("MAIN.BAK")).substr(position, length), original.substr(position, length));
    EXPECT_EQ(original.substr(position + 6, length - 6), MESSAGE_RECORD_BYTES({.from = "NOBODY", .number = 2,
                                                                               .posted_time = limit}));
  }
}

// The code points of a UTF-8 text; an empty list when it is not UTF-8.
std::vector<uint32_t> CODE_POINTS(const std::string& text) {
  std::vector<uint32_t> points;
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    const int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : -1;
    if (more < 0 || i + more >= text.size() + (more == 0 ? 1 : 0)) return {};
    uint32_t point = more == 0 ? c : more == 1 ? (c & 0x1F) : (c & 0x0F);
    for (int k = 1; k <= more; ++k) {
      const uint8_t next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return {};
      point = (point << 6) | (next & 0x3F);
    }
    points.push_back(point);
    i += 1 + more;
  }
  return points;
}

// Every line of the report is valid JSON whatever bytes the names hold:
// the data file's name is a host path, the authors hold every byte from 1
// to 255 between them (quotes, backslashes, control bytes, bytes above
// 0x7E), and each decodes back to one character for each byte of the
// record: the same below 0x80, the board's code page 437 above it (0x82 is
// é, so that "ANDR\x82" reads "ANDRé").
TEST_F(MessagePack, ReportLinesAreValidJsonWhateverTheNamesHold) {
  std::vector<std::string> authors = {"A \"QUOTED\" NAME", "BACK\\SLASH\\", "\\\"", "ANDR\x82"};
  for (int from = 1; from < 256; from += 30) {
    std::string author;
    for (int b = from; b < from + 30 && b < 256; ++b) author.push_back(static_cast<char>(b));
    authors.push_back(author);
  }
  RunResult run = run_in_one_second("MAIN.DAT", {"--report", "r.json", "M", "0", "30", "N"}, [&](int32_t) {
    std::vector<VariableSample> records;
    int32_t number = 1;
    for (const std::string& author : authors)
      records.push_back({MESSAGE_RECORD_BYTES({.from = author, .number = number++, .posted_time = 1000})});
    records.push_back({MESSAGE_RECORD_BYTES(
        {.status = 0x40, .from = "X", .number = number++, .posted_time = 1000, .body = attach_body("A\\\"B")})});
    return records;
  });
  EXPECT_EQ(run.exit_code, 42);
  const std::vector<std::string> lines = e2e::REPORT_LINES(read_file(board.file("r.json")));
  ASSERT_EQ(lines.size(), authors.size() + 2);
  EXPECT_EQ(lines.back().rfind("{\"summary\":\"pack\",", 0), 0u) << lines.back();
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    e2e::ReportLine line;
    std::string why;
    ASSERT_TRUE(e2e::PARSE_REPORT_LINE(lines[i], &line, &why)) << why;
    EXPECT_EQ(line.texts["file"], board.path() + "/MAIN.DAT");
    const std::string author = i < authors.size() ? authors[i] : "X";
    const std::vector<uint32_t> points = CODE_POINTS(line.texts["author"]);
    ASSERT_EQ(points.size(), author.size()) << "one character a byte, in UTF-8";
    for (size_t k = 0; k < author.size(); ++k) {
      const uint8_t byte = static_cast<uint8_t>(author[k]);
      if (byte < 0x80)
        EXPECT_EQ(points[k], byte);
      else
        EXPECT_GE(points[k], 0xA0u) << "byte " << static_cast<int>(byte) << " is a character of the code page";
    }
    if (author == "ANDR\x82") {
      EXPECT_EQ(line.texts["author"], "ANDR\xC3\xA9");
    }
    EXPECT_EQ(line.texts["attachment"], i < authors.size() ? "" : "A\\\"B)");
  }
}

// A failing read inside the file ends the run before the swap, and the
// message removed before the failure has changed nothing yet: its author's
// counter and its attached file stay until the new file is whole.
TEST_F(MessagePack, ReadErrorInsideTheFileEndsWithTwelveBeforeTheSwap) {
  write_file(board.file("ATTACH/FILE0001"), "attached");
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("MAIN.DAT"),
                               {{MESSAGE_RECORD_BYTES({.status = 0x40, .from = "JOHN SMITH", .number = 3,
                                                       .posted_time = 1000, .body = attach_body("FILE0001")})},
                                {MESSAGE_RECORD_BYTES({.from = "JOHN SMITH", .number = 4, .posted_time = 1000})}}),
            "");
  std::string cut = read_file(board.file("MAIN.DAT"));
  const size_t first_area = 6 + MESSAGE_RECORD_BYTES({.status = 0x40, .from = "JOHN SMITH", .number = 3,
                                                     .posted_time = 1000, .body = attach_body("FILE0001")})
                                    .size();
  cut.resize(header_of(cut).node_size + first_area + 6 + 10);  // inside the second message
  write_file(board.file("MAIN.DAT"), cut);
  RunResult run = board.RUN({"M", "0", "30", "N"});
  EXPECT_EQ(run.exit_code, 12);
  EXPECT_EQ(log(), "\r\nAn Error Occured Packing " + board.path() +
                       "\\MAIN.DAT, On MM/DD/YY At HH:MM:SS\r\n\r\n  COMVAT : Could not Read Existing Record\r\n  "
                       "Error = 36\r\n");
  EXPECT_FALSE(file_exists(board.file("MAIN.BAK")));
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
  EXPECT_EQ(user_count(read_file(board.file("USERS.DAT")), 1), 5);
  EXPECT_EQ(read_file(board.file("ATTACH/FILE0001")), "attached");
}

}  // namespace

namespace {

// An attachment that cannot be deleted (here a directory of that name that
// holds a file) is not forgotten: the run says so on the screen and in the
// log and ends with 16, its journal kept; once the obstacle is gone the
// rebuild tool's command finishes the clean-up and drops the journal.
TEST_F(MessagePack, AttachmentThatCannotBeDeletedLeavesTheCleanUpPending) {
  board.config.attach_dir = board.path();
  board.WRITE_CONFIG();
  std::filesystem::create_directories(board.file("FILE0004"));
  write_file(board.file("FILE0004/INSIDE"), "in the way");
  RunResult run = run_in_one_second("MAIN.DAT", {"M", "0", "30", "N"}, [&](int32_t cut) {
    return std::vector<VariableSample>{
        {MESSAGE_RECORD_BYTES({.status = 0x40, .from = "NOBODY", .number = 1, .posted_time = 1000,
                               .body = attach_body("FILE0004")})},
        {MESSAGE_RECORD_BYTES({.from = "NOBODY", .number = 2, .posted_time = cut})}};
  });
  EXPECT_EQ(run.exit_code, 16) << run.screen;
  EXPECT_EQ(board.TOOL_ARGUMENTS(), "");
  EXPECT_NE(run.screen.find("Clean-Up Left Pending In"), std::string::npos) << run.screen;
  const std::string log = read_file(board.file("ZUVEDEZ.ERR"));
  EXPECT_NE(log.find("cannot delete the attachment"), std::string::npos) << log;
  EXPECT_NE(log.find("Run DIVADAVA N 2 \"M 0\" To Finish It"), std::string::npos) << log;
  EXPECT_TRUE(file_exists(board.file("MAIN.JNL")));

  // The obstacle goes; the attached file is a plain file again.
  std::filesystem::remove_all(board.file("FILE0004"));
  write_file(board.file("FILE0004"), "attached");
  const RunResult tool = e2e::RUN_PROGRAM(DIVADAVA_PROGRAM, board.path(), {"N", "2", "M 0"},
                                          board.ENVIRONMENT({{"TZ", "UTC0"}}), "");
  EXPECT_EQ(tool.exit_code, 0) << tool.screen << tool.errors;
  EXPECT_FALSE(std::filesystem::exists(board.file("FILE0004")));
  EXPECT_FALSE(file_exists(board.file("MAIN.JNL")));
}

}  // namespace
