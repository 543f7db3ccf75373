// Boards, records and runs for the crash, claim and stop-signal tests.

#include "tests/e2e/crash_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "platform/byte_order.h"
#include "engine/engine.h"
#include "make_board/board.h"
#include "make_board/user_board.h"
#include "make_board/variable_board.h"

namespace e2e {

using test_support::read_file;
using test_support::write_file;

// Builds a small board for each pack mode, packs it once without interruption and keeps the result
// as the yardstick for runs that are cut off. The table of modes ties a command line to the maker
// that fills the board. Sweep calls that maker, takes a snapshot, runs the pack and reads the
// records back, so the snapshot has to come before the run. Tests then put the snapshot back
// before each cut and compare records, which are read straight from the file bytes without the
// engine's index.
const std::map<std::string, std::string> utc = {{"TZ", "UTC0"}};

int scale() {
  const char* text = std::getenv("CRASH_SWEEP_SCALE");
  const int n = text ? std::atoi(text) : 1;
  // atoi gives 0 for text that is no number, so such text falls back to 1 just as zero and
  // negative values do.
  return n > 0 ? n : 1;
}

std::vector<std::string> RECORDS(const std::string& bytes) {
  const FileHeader header = header_of(bytes);
  std::vector<std::string> records;
  // logical_end is the offset of the last byte in use, hence the + 1 for an exclusive end. The
  // minimum keeps a file cut short from being read past its bytes.
  const size_t end = std::min(bytes.size(), static_cast<size_t>(header.logical_end) + 1);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (header.file_kind == kind_fixed && header.record_length >= 5) {
    const size_t r = header.record_length;
    // Slots lie at multiples of the record length, and the first is the first multiple at or after
    // 128: length 50 gives 177 / 50 * 50 = 150, length 128 gives 128. The check for at least 5
    // above also keeps this division from meeting a zero.
    for (size_t at = (128 + r - 1) / r * r; at + r <= end; at += r)
      if (b[at] != 0xFF) records.push_back(bytes.substr(at, r));
  } else if (header.file_kind == kind_variable) {
    // Each area opens with 6 bytes: mark, capacity and used length, 2 bytes each. The loop
    // condition keeps that header inside the file before it is read.
    for (size_t at = header.node_size; at + 6 <= end;) {
      const uint16_t capacity = platform::get_le16(b + at + 2);
      if (platform::get_le16(b + at) == mark_active) records.push_back(bytes.substr(at + 6, platform::get_le16(b + at + 4)));
      if (capacity == 0) break;
      // The step goes by capacity, not by used length, because a record may fill only part of its
      // area.
      at += 6 + capacity;
    }
  }
  return records;
}

// Both lists are taken by value because set_difference needs them sorted and the callers' file
// order must survive. Repeats count: wanted A, A, B against had A gives 2.
size_t MISSING(std::vector<std::string> wanted, std::vector<std::string> had) {
  std::sort(wanted.begin(), wanted.end());
  std::sort(had.begin(), had.end());
  std::vector<std::string> missing;
  std::set_difference(wanted.begin(), wanted.end(), had.begin(), had.end(), std::back_inserter(missing));
  return missing.size();
}

bool WHOLE(const std::string& bytes) {
  const FileHeader header = header_of(bytes);
  // The last counted byte must exist: with logical_end 1023 a file of 1024 bytes passes and one of
  // 1023 fails.
  return header.signature == 97 && header.logical_end >= 0 &&
         bytes.size() > static_cast<size_t>(header.logical_end);
}

Files SNAPSHOT(const Board& board) {
  Files files;
  for (const std::string& name : board.FILES())
    if (name != "ZUVEDEZ.ERR" && std::filesystem::is_regular_file(board.file(name)))
      files[name] = read_file(board.file(name));
  return files;
}

void RESTORE(const Board& board, const Files& files) {
  // Everything goes first, so that swap files and journals of an earlier run cannot leak into the
  // next one. The error log goes too, as no snapshot holds it.
  for (const std::string& name : board.FILES()) std::filesystem::remove_all(board.file(name));
  for (const auto& [name, bytes] : files) write_file(board.file(name), bytes);
}

void MAKE_MEMBERS(Board& board) {
  std::vector<MemberSample> members;
  for (int i = 0; i < scale(); ++i) {
    members.push_back({.usernum = 17 + i, .forum = 1, .rest = "STAYS"});
    members.push_back({.usernum = 18 + i, .forum = 2, .deleted = true});
    members.push_back({.usernum = -1, .forum = 1});
    members.push_back({.usernum = 6 + i, .forum = 5, .rest = "LAST FORUM"});
    members.push_back({.usernum = 5, .forum = 6});
  }
  // ASSERT_EQ returns from this maker only; the Sweep constructor still goes on to its next step.
  ASSERT_EQ(MAKE_MEMBER_FILE(board.file("MEMBER.DAT"), members), "");
}

void MAKE_USERS(Board& board) {
  std::vector<UserSample> users;
  std::vector<MemberSample> members;
  for (int i = 0; i < scale(); ++i) {
    const std::string n = std::to_string(i);
    // Four users a round keep the sequence numbers unique: round 0 uses 1 to 4, round 1 uses 5 to
    // 8. The memberships below refer to these numbers, so s + 2 is BOB and s + 4 is DOT.
    const uint32_t s = static_cast<uint32_t>(4 * i);
    users.push_back({.first = "ANN" + n, .last = "SYSOP", .level = 99, .sequence = s + 1, .last_call = "01/01/95"});
    users.push_back({.first = "BOB" + n, .last = "OLD", .level = 10, .sequence = s + 2, .last_call = "01/01/95"});
    users.push_back({.first = "CY" + n, .last = "GONE", .sequence = s + 3, .deleted = true});
    users.push_back({.first = "DOT" + n, .last = "SENIOR", .level = 90, .sequence = s + 4, .last_call = "01/01/95"});
    members.push_back({.usernum = static_cast<int32_t>(s + 2), .forum = 1});
    members.push_back({.usernum = static_cast<int32_t>(s + 4), .forum = 1});
    members.push_back({.usernum = static_cast<int32_t>(s + 2), .forum = 2});
  }
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
  ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"), members), "");
}

void MAKE_FILEBASE(Board& board) {
  std::vector<VariableSample> entries;
  for (int i = 0; i < scale(); ++i) {
    // The zero byte is added as a string of its own because a literal converted to std::string
    // ends at its first zero.
    entries.push_back({"GAMES.ZIP" + std::string(1, '\0') + "a game " + std::to_string(i)});
    entries.push_back({"OLD.ARC" + std::string(1, '\0') + "gone", true});
    entries.push_back({"TOOLS.ZIP" + std::string(1, '\0') + std::string(300, 't')});
  }
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("FILES.DAT"), entries), "");
}

// The main board and forum 1 with the same messages: kept ones, old ones
// whose authors' counters go down (ADA LOVE through "SYSOP", the file's
// first user, and JOHN SMITH under his name), and old ones of JOHN SMITH
// with a file attached in the board directory.
void MAKE_MESSAGES(Board& board) {
  board.config.attach_dir = board.path();
  // Sweep wrote the configuration before calling the maker, so the new attach_dir needs a second
  // write.
  board.WRITE_CONFIG();
  ASSERT_EQ(WRITE_FORUM_FILE(board.file("FORUMS.DAT"), {{"FORUM1", board.path()}}), "");
  const int16_t n_runs = static_cast<int16_t>(scale());
  // Each round holds one old message per author, so lowering by one for each leaves n_runs + 1 and
  // n_runs + 2, never 0. The counters fit 16 bits up to a scale of 16382.
  std::vector<UserSample> users = {
      {.first = "ADA", .last = "LOVE", .handle = "ADA", .sequence = 1, .message_count = static_cast<int16_t>(2 * n_runs + 1)},
      {.first = "JOHN", .last = "SMITH", .handle = "JS", .sequence = 2, .message_count = static_cast<int16_t>(2 * n_runs + 2)}};
  ASSERT_EQ(MAKE_INDEXED_USER_FILE(board.file("USERS"), users), "");
  ASSERT_EQ(MAKE_INDEXED_MEMBER_FILE(board.file("MEMBER"),
                                     {{.usernum = 2, .forum = 1, .forum_messages = static_cast<int16_t>(2 * n_runs + 2)},
                                      {.usernum = 1, .forum = 1, .forum_messages = static_cast<int16_t>(2 * n_runs + 1)}}),
            "");
  std::vector<VariableSample> messages;
  constexpr int32_t future = 2147483000;  // after any cut-off until 2038
  for (int i = 0; i < scale(); ++i) {
    const int32_t n = 10 * i;
    std::string stored = std::to_string(i);
    // Round 7 gives ATT00007. The size test keeps the unsigned subtraction from wrapping once the
    // number has more than 5 digits.
    stored = "ATT" + std::string(stored.size() < 5 ? 5 - stored.size() : 0, '0') + stored;  // 8 characters
    write_file(board.file(stored), "attached " + std::to_string(i));
    messages.push_back({MESSAGE_RECORD_BYTES({.from = "ADA LOVE", .number = n + 1, .posted_time = future, .body = "kept"})});
    messages.push_back({MESSAGE_RECORD_BYTES({.from = "SYSOP", .number = n + 2, .posted_time = 1000, .body = "old"})});
    messages.push_back({MESSAGE_RECORD_BYTES(
        {.from = "ADA LOVE", .number = n + 3, .posted_time = future, .reply_to = n + 2, .body = "a reply"})});
    // The body must name the same stored file that was written above, since the tests compare
    // which ATT files remain.
    messages.push_back({MESSAGE_RECORD_BYTES({.status = 0x40, .from = "JOHN SMITH", .number = n + 4, .posted_time = 1000,
                                              .body = ATTACHMENT_BODY("see", "GAME.ZIP", "9", stored)})});
  }
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("MAIN.DAT"), messages), "");
  ASSERT_EQ(MAKE_VARIABLE_FILE(board.file("FORUM1.DAT"), messages), "");
}

// Rows without a last value keep counter_offset at -1, which for U means that member records are
// deleted rather than counters lowered.
const std::vector<Mode> modes = {
    {"R", {"MEMBER.DAT", "R"}, "MEMBER", "", MAKE_MEMBERS},
    {"U", {"USERS.DAT", "U", "N", "120", "90"}, "USERS", "MEMBER.DAT", MAKE_USERS},
    {"F", {"FILES.DAT", "F"}, "FILES", "", MAKE_FILEBASE},
    {"M", {"M", "0", "30", "N"}, "MAIN", "USERS.DAT", MAKE_MESSAGES, user_message_count_offset},
    {"M1", {"M", "1", "30", "N"}, "FORUM1", "MEMBER.DAT", MAKE_MESSAGES, member_forum_messages_offset},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Mode.
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// The mode is held by reference and must outlive the Sweep.
Sweep::Sweep(const Mode& m) : mode(m) {
  board.WRITE_CONFIG();
  mode.make(board);
  // Whatever this puts in the board directory must be there before the snapshot, because RESTORE
  // removes what start lacks.
  board.ADD_REBUILD_TOOL();
  start = SNAPSHOT(board);
  const RunResult clean = board.RUN(mode.args, "", utc);
  EXPECT_EQ(clean.exit_code, handed_over) << clean.screen;
  packed = RECORDS(read_file(data()));
  old = RECORDS(start.at(mode.base + ".DAT"));
  if (!mode.in_place.empty()) in_place = RECORDS(read_file(board.file(mode.in_place)));
  // A file-base pack keeps every record and drops only free space.
  if (std::string(mode.name) != "F") {
    EXPECT_NE(packed, old);
  }
  EXPECT_FALSE(packed.empty());
}

void LEAVE_FOR_REBUILD(const Board& board, const std::string& data_file) {
  std::string bytes = read_file(board.file(data_file));
  bytes[16] = 99;
  write_file(board.file(data_file), bytes);
  // Cuts the four characters of the extension, so USERS.DAT leads to USERS.IDX.
  std::filesystem::remove(board.file(data_file.substr(0, data_file.size() - 4) + ".IDX"));
}

pid_t START_PROGRAM(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& environment, const std::string& out_path) {
  return SPAWN_PROGRAM(program, dir, args, environment, "/dev/null", out_path, out_path);
}

int WAIT_FOR(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  // Exit codes stop at 255, so the offset keeps signals apart from them: SIGKILL gives 1009, the
  // value of killed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace e2e
