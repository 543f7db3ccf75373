// The demo board's records, written out as tables so that a reader can
// see at a glance which record each pack keeps and why it drops the rest.

#include "make_board/demo_board.h"

#include <filesystem>
#include <vector>

#include "platform/byte_order.h"
#include "make_board/board.h"
#include "make_board/sized_board.h"
#include "make_board/user_board.h"
#include "make_board/variable_board.h"

namespace {

// Turns fixed tables of users, memberships, messages and file entries into the files of one board,
// with dates counted back from a reference time. MAKE_DEMO_BOARD writes the configuration and
// forum definitions, clears old data files, makes the attachment directory, and then passes each
// table to the maker for its file type. The tables refer to each other by plain numbers and names:
// memberships by user sequence, replies by message number, attachments by stored name. A change in
// one table may therefore need a matching change in another.
constexpr int64_t day_seconds = 86400;

// A message of the demo: posted days_back days (and some hours) before the
// reference day.
struct DemoMessage {
  // The message tables fill these fields by position, so a field inserted in the middle shifts the
  // values of every row.
  int32_t number;
  int32_t days_back;
  const char* from;
  // Number of an earlier message in the same table, or 0 for none. Main board message 7 answers 2,
  // which goes while 7 stays, so a kept reply can point at a removed message.
  int32_t reply_to = 0;
  char private_kind = ' ';
  char received = 'N';
  // In the tables 0x40 stands on exactly the messages with a stored attachment, 0x80 on those
  // already removed, and 0x10 on the private one marked to go when old.
  uint8_t status = 0;
  const char* attached = nullptr;  // stored name in ATTACH/
  const char* text = "";
};

std::vector<UserSample> demo_users(int64_t today) {
  // Works in whole days, not seconds: with today at 9131, call(10) gives the text of day 9121.
  auto call = [today](int64_t days_back) { return DATE_TEXT(today - days_back); };
  // The sequence is what demo_members uses as usernum, and it does not follow the order here: 15,
  // 12 and 11 stand before 6. Two rows test the level limit from both sides: level 90 stays after
  // 800 days without a call, level 89 goes after 400.
  return {
      // Kept: the first record (its purge mark never counts), callers of the
      // last year, and long-absent users at level 90 or above.
      {.first = "SYSTEM", .last = "OPERATOR", .handle = "SYSOP", .level = 255, .sequence = 1, .last_call = call(0),
       .purge_mark = 1, .message_count = 40},
      {.first = "ADA", .last = "LOVELL", .handle = "ADA", .level = 50, .sequence = 2, .last_call = call(10),
       .message_count = 12},
      {.first = "JOHN", .last = "SMITH", .handle = "JS", .level = 20, .sequence = 3, .last_call = call(30),
       .message_count = 5},
      // Messages signed "BOB PAULSON" find him by his handle only.
      {.first = "ROBERT", .last = "PAULSON", .handle = "BOB PAULSON", .level = 30, .sequence = 4,
       .last_call = call(45), .message_count = 9},
      {.first = "OLD", .last = "TIMER", .handle = "OLDTIMER", .level = 120, .sequence = 5, .last_call = call(2000),
       .message_count = 3},
      {.first = "GRACE", .last = "HOPPER", .handle = "AMAZING", .level = 90, .sequence = 15, .last_call = call(800)},
      {.first = "CAROL", .last = "DANVERS", .handle = "CAPTAIN", .level = 60, .sequence = 12, .last_call = call(100),
       .message_count = 2},
      {.first = "NEW", .last = "CALLER", .handle = "NEWBIE", .level = 10, .sequence = 11, .last_call = call(1)},
      // Dropped, one of each kind.
      {.first = "GONE", .last = "USER", .handle = "GONE", .sequence = 6, .last_call = call(20), .deleted = true},
      {.first = "DAMAGED", .last = "NAME", .handle = "DMG", .sequence = 7, .last_call = call(20),
       .patches = {{15, 'X'}}},
      {.first = "LOCKED", .last = "OUT", .handle = "LOCK", .level = 0, .sequence = 8, .last_call = call(5)},
      {.first = "PURGE", .last = "ME", .handle = "PURGEME", .level = 40, .sequence = 9, .last_call = call(3),
       .purge_mark = 1},
      {.first = "LONG", .last = "GONE", .handle = "LG", .level = 20, .sequence = 10, .last_call = call(900)},
      {.first = "EARL", .last = "GREY", .handle = "TEA", .level = 89, .sequence = 13, .last_call = call(400)},
  };
}

std::vector<MemberSample> demo_members() {
  // User numbers 6, 8 and 10 match users that the user pack drops. User 12 is kept, so that
  // membership is gone only through its own deleted mark. The last rows test the limits: 1000001
  // is just too large and 1000000 still passes, while forum 3 is one past the forum_count set in
  // MAKE_DEMO_BOARD.
  return {
      {.usernum = 1, .forum = 2, .forum_messages = 4},
      {.usernum = 2, .forum = 1, .forum_messages = 6},
      {.usernum = 2, .forum = 2, .forum_messages = 3},
      {.usernum = 3, .forum = 1, .forum_messages = 4},
      {.usernum = 4, .forum = 2, .forum_messages = 5},
      {.usernum = 5, .forum = 1, .forum_messages = 1},
      {.usernum = 6, .forum = 1, .forum_messages = 2},   // of a deleted user: goes with the user pack
      {.usernum = 8, .forum = 1},                        // of a locked-out user: the same
      {.usernum = 8, .forum = 2},
      {.usernum = 10, .forum = 2, .forum_messages = 1},  // of an inactive user: the same
      {.usernum = 12, .forum = 2, .forum_messages = 2, .deleted = true},
      {.usernum = -5, .forum = 1},
      {.usernum = 1000001, .forum = 2},
      {.usernum = 11, .forum = 3},  // the board has two forums
      {.usernum = 1000000, .forum = 0},
  };
}

// Main board: with "M 0 365 Y" numbers 1, 2, 4, 5, 8, 9, 10, 12 and 14 go.
const std::vector<DemoMessage> main_board = {
    {1, 2200, "SYSOP", 0, ' ', 'N', 0, nullptr, "Welcome to the board!"},
    {2, 1500, "ADA LOVELL", 1, ' ', 'N', 0, nullptr, "Thanks, glad to be here."},
    {3, 700, "JOHN SMITH", 0, 'R', 'N', 0, nullptr, "Private: still waiting for an answer."},
    {4, 650, "JOHN SMITH", 0, 'R', 'N', 0x10, nullptr, "Private, marked to go when old."},
    {5, 1200, "BOB PAULSON", 0, ' ', 'N', 0, nullptr, "Anyone for a game tonight?"},
    {6, 300, "ADA LOVELL", 0, ' ', 'N', 0, nullptr, "New upload in the file base."},
    {7, 250, "BOB PAULSON", 2, ' ', 'N', 0, nullptr, "Replying to an old thread."},
    {8, 800, "MARY JONES", 0, ' ', 'N', 0x40, "A0000002", "Here is the old list."},
    {9, 200, "CAROL DANVERS", 0, 'C', 'Y', 0, nullptr, "Private, read by its addressee."},
    {10, 120, "SYSOP", 0, ' ', 'N', 0x80, nullptr, "Removed by the sysop."},
    {11, 90, "JOHN SMITH", 6, ' ', 'N', 0x40, "A0000001", "My notes, attached."},
    {12, 1000, "GUEST VISITOR", 0, ' ', 'N', 0, nullptr, "Hello from nobody in particular."},
    {13, 60, "BOB PAULSON", 7, ' ', 'N', 0, nullptr, "Still replying."},
    {14, 30, "ADA LOVELL", 0, 'R', 'Y', 0, nullptr, "Private, received."},
    {15, 2, "NEW CALLER", 11, ' ', 'N', 0, nullptr, "Thanks for the notes!"},
};

// Forum 1: numbers 1, 2, 5 and 7 go.
const std::vector<DemoMessage> forum_1 = {
    {1, 1000, "ADA LOVELL", 0, ' ', 'N', 0, nullptr, "First post of the forum."},
    {2, 900, "JOHN SMITH", 1, ' ', 'N', 0, nullptr, "Second!"},
    {3, 100, "ADA LOVELL", 0, ' ', 'N', 0, nullptr, "Back after a long break."},
    {4, 50, "JOHN SMITH", 2, ' ', 'N', 0, nullptr, "About that old thread."},
    {5, 20, "ADA LOVELL", 0, 'R', 'Y', 0, nullptr, "Private, received."},
    {6, 5, "JOHN SMITH", 4, ' ', 'N', 0, nullptr, "And more."},
    {7, 3000, "ZED NOBODY", 0, ' ', 'N', 0, nullptr, "By no member at all."},
};

// Forum 2: numbers 1, 2 and 5 go.
const std::vector<DemoMessage> forum_2 = {
    {1, 4000, "SYSOP", 0, ' ', 'N', 0, nullptr, "Forum rules."},
    {2, 2500, "BOB PAULSON", 1, ' ', 'N', 0x40, "A0000003", "The old game, attached."},
    {3, 30, "ADA LOVELL", 0, ' ', 'N', 0, nullptr, "Is the game still around?"},
    {4, 3, "BOB PAULSON", 2, ' ', 'N', 0, nullptr, "It was attached to my old message."},
    {5, 10, "JOHN SMITH", 0, ' ', 'N', 0x80, nullptr, "Removed by the forum host."},
};

std::vector<VariableSample> message_records(const std::vector<DemoMessage>& messages, int64_t reference_time) {
  std::vector<VariableSample> records;
  // Counts records in table order from 1. The tables number their messages without gaps, so here
  // it equals number.
  int32_t ordinal = 0;
  for (const DemoMessage& m : messages) {
    // The hours taken off depend on the number and run from 8 to 14, so neighbouring messages
    // differ in time of day. Message 15, 2 days back, has 15 % 7 + 8 = 9 hours: 172800 + 32400 =
    // 205200 seconds before the reference time, which is 15:00 on the third day before it.
    MessageSample sample{.status = m.status,
                         .from = m.from,
                         .number = m.number,
                         .posted_time = static_cast<int32_t>(reference_time - m.days_back * day_seconds -
                                                             (m.number % 7 + 8) * 3600),
                         .reply_to = m.reply_to,
                         .ordinal = ++ordinal,
                         .received = m.received,
                         .private_kind = m.private_kind,
                         .body = m.text};
    // The attachment body takes the place of the plain text set above. The "120" matches the
    // length of the stored files that MAKE_DEMO_BOARD writes, so the two should change together.
    if (m.attached != nullptr) sample.body = ATTACHMENT_BODY(m.text, "FILE.TXT", "120", m.attached);
    records.push_back({MESSAGE_RECORD_BYTES(sample)});
  }
  return records;
}

std::vector<VariableSample> file_entries() {
  // Each freed entry has a kept one on both sides, which leaves separate gaps rather than one run
  // or a gap at the end.
  const struct {
    const char* name;
    const char* description;
    bool freed;
  } entries[] = {
      {"QMODEM.ZIP", "A terminal program", false}, {"GAMES1.ZIP", "Door games, part 1", true},
      {"GAMES2.ZIP", "Door games, part 2", false}, {"PKZ204G.EXE", "The packer", false},
      {"OLDLIST.TXT", "Last year's file list", true}, {"NODELIST.ZIP", "The network's node list", false},
      {"ANSIART.ZIP", "Screens for the board", false}, {"DRIVERS.ZIP", "Modem drivers", true},
      {"WELCOME.TXT", "Read this first", false},
  };
  std::vector<VariableSample> records;
  // Name and description are parted by one zero byte. It is added as a string of length 1 because
  // appending the literal "\0" would add nothing.
  for (const auto& e : entries)
    records.push_back({std::string(e.name) + std::string(1, '\0') + e.description, e.freed});
  return records;
}

std::vector<VariableSample> file_keys() {
  std::vector<VariableSample> records;
  for (int32_t key = 101; key <= 108; ++key) {
    uint8_t bytes[4];
    platform::put_le32(bytes, static_cast<uint32_t>(key));
    // The length 4 is needed because the key bytes contain zeros: 101 is stored as 65 00 00 00 in
    // hex, followed by "KEYWORD101", 14 bytes in all. Keys 103 and 106 become the free space.
    records.push_back({std::string(reinterpret_cast<const char*>(bytes), 4) + "KEYWORD" + std::to_string(key),
                       key == 103 || key == 106});
  }
  return records;
}

}  // namespace

std::string MAKE_DEMO_BOARD(const std::string& dir, int64_t reference_time) {
  BoardConfig config;
  config.main_dir = dir;
  config.attach_dir = dir + "/ATTACH";
  // Must agree with the two definitions written below, and makes the membership in forum 3 fall
  // past the last. The file names left at their defaults match the FORUMS, MAIN and USERS files
  // made here.
  config.forum_count = 2;
  std::string failure = WRITE_BOARD_CONFIG(dir + "/VOZOVA.CNF", config);
  if (failure.empty()) failure = WRITE_FORUM_FILE(dir + "/FORUMS.DAT", {{"FORUM1", dir}, {"FORUM2", dir}});

  // The removals share this code but their result is not looked at; a file that does not exist is
  // no error. create_directories clears it on success, so the test below speaks for the directory
  // alone, and one that already exists passes.
  std::error_code error;
  for (const char* name : {"MEMBER.DAT", "MEMBER.IDX", "USERS.DAT", "USERS.IDX", "MAIN.DAT", "FORUM1.DAT",
                           "FORUM2.DAT", "FILES.DAT", "FILEKEY.DAT"})
    std::filesystem::remove(dir + "/" + name, error);
  std::filesystem::create_directories(config.attach_dir, error);
  if (error) return "cannot make " + config.attach_dir;
  // These are the stored names used in the message tables. A0000001 belongs to a message that
  // stays, the other two to messages that go.
  for (const char* stored : {"A0000001", "A0000002", "A0000003"})
    if (failure.empty()) failure = WRITE_WHOLE_FILE(config.attach_dir + "/" + stored, std::string(120, 'x'));

  // Users need a day number, while messages take the reference time in seconds.
  const int64_t today = reference_time / day_seconds;
  // From here each step runs only if all before it succeeded, so the first failure is the one
  // returned and later files are not made. Users and members are named without an extension
  // because each makes a .DAT and an .IDX file.
  if (failure.empty()) failure = MAKE_INDEXED_USER_FILE(dir + "/USERS", demo_users(today));
  if (failure.empty()) failure = MAKE_INDEXED_MEMBER_FILE(dir + "/MEMBER", demo_members());
  if (failure.empty()) failure = MAKE_VARIABLE_FILE(dir + "/MAIN.DAT", message_records(main_board, reference_time));
  if (failure.empty()) failure = MAKE_VARIABLE_FILE(dir + "/FORUM1.DAT", message_records(forum_1, reference_time));
  if (failure.empty()) failure = MAKE_VARIABLE_FILE(dir + "/FORUM2.DAT", message_records(forum_2, reference_time));
  if (failure.empty()) failure = MAKE_VARIABLE_FILE(dir + "/FILES.DAT", file_entries());
  if (failure.empty()) failure = MAKE_VARIABLE_FILE(dir + "/FILEKEY.DAT", file_keys());
  return failure;
}
