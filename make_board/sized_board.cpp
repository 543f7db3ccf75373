// The sized board: records drawn from the seed, one stream per file, so
// that asking for more messages leaves the user file's bytes as they were.

#include "make_board/sized_board.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/byte_order.h"

namespace {

constexpr int64_t day_seconds = 86400;

const char* const first_names[] = {"ADAM",  "BETTY", "CARL",  "DIANA", "EDGAR", "FIONA", "GEORGE", "HELEN",
                                   "IVAN",  "JUDY",  "KEVIN", "LINDA", "MARTIN", "NORA",  "OSCAR",  "PAULA",
                                   "QUINN", "ROSE",  "SAM",   "TINA",  "ULRICH", "VERA",  "WALTER", "YVONNE"};
const char* const last_names[] = {"ABBOTT", "BAKER", "CARTER", "DAWSON", "ELLIS", "FISHER", "GRANT", "HOLMES",
                                  "IRVING", "JONES", "KELLER", "LAWSON", "MILLER", "NOLAN", "OWENS", "PARKER"};

// Distinct streams for the files, from one seed.
enum Stream : uint64_t { users_stream = 1, members_stream = 2, messages_stream = 3, files_stream = 4, keys_stream = 5 };

BoardRandom stream(const BoardSizes& sizes, Stream which) {
  return BoardRandom(sizes.seed * 0x100000001B3ull + which * 0x9E3779B97F4A7C15ull);
}

// Whole days since 1 January 1970, the count that DATE_TEXT takes.
int64_t reference_day(const BoardSizes& sizes) { return sizes.reference_time / day_seconds; }

// The last name of user i: a family name and a letter code of i, so that
// every user's name (the unique key of the user index) differs.
std::string last_name(uint64_t i, uint32_t family) {
  // Five base-26 digits, the lowest last: i = 27 in family 2 gives CARTERAAABB. The codes differ
  // for i below 26^5 = 11,881,376 and then start again.
  std::string code;
  for (int n = 0; n < 5; ++n, i /= 26) code.insert(code.begin(), static_cast<char>('A' + i % 26));
  return std::string(last_names[family]) + code;
}

struct Name {
  std::string first, last;
};

// The name of user i: drawn from the seed and i alone, so that a message's
// author can be named without making the user file.
Name name_of(const BoardSizes& sizes, int64_t i) {
  if (i == 0) return {"SYSTEM", "OPERATOR"};
  // The multiplier is odd, so under one seed different i give different starting states. The
  // bounds 24 and 16 below are the lengths of first_names and last_names and must change with
  // them.
  BoardRandom random(sizes.seed ^ (static_cast<uint64_t>(i) * 0xD1B54A32D192ED03ull));
  const uint32_t first = random.below(24), family = random.below(16);
  return {first_names[first], last_name(static_cast<uint64_t>(i), family)};
}

}  // namespace

// This is SplitMix64: the state moves by a fixed odd step, so it visits all 2^64 values before
// repeating, and the shifts and multiplications mix the bits of that counter. A change here
// changes the boards made from every seed.
uint64_t BoardRandom::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Spends one draw and gives 0 to bound - 1. The bound must not be 0, which would divide by zero;
// callers whose range can be empty test for that first.
uint32_t BoardRandom::below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }

uint16_t SIZED_FORUM_COUNT(const BoardSizes& sizes) {
  // 1 membership per user gives 5 forums, 20 give 40 and 700 give 1000.
  return static_cast<uint16_t>(std::clamp<int32_t>(2 * sizes.members_per_user, 5, 1000));
}

// Day 0 is 1 January 1970: z = 719468 lies in era 4 at day 135080, which is year 369 of the era
// and day 306 counted from 1 March. Month index 10 is January, already in the next calendar year,
// so the text is 01/01/70. The two-digit year drops the century.
std::string DATE_TEXT(int64_t day_number) {
  // Civil date from a day count (days from 1 March of year 0, eras of 400 years).
  const int64_t z = day_number + 719468;
  // Rounds down for negative z too, which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counting from March puts the leap day last, and five months from there have 153 days, so a
  // division finds the month without a table; mp 0 is March and 11 is February.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", static_cast<int>(month), static_cast<int>(day),
                static_cast<int>(year % 100));
  return text;
}

int64_t PARSE_DATE(const std::string& text) {
  int month = 0, day = 0, year = 0;
  char end = 0;
  // The %c catches anything after the year: 01/02/1999x reads four items, not three, and is
  // refused.
  if (std::sscanf(text.c_str(), "%2d/%2d/%4d%c", &month, &day, &year, &end) != 3) return -1;
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970 || year > 2099) return -1;
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  // 02/30/2024 comes back as 03/01 and so does not match. The comparison also demands leading
  // zeros: 1/5/2024 is refused because its first five characters are not 01/05.
  return DATE_TEXT(days).substr(0, 5) == text.substr(0, 5) ? days : -1;  // refuses 02/30 and the like
}

// No draw depends on sizes.users, so a larger board begins with the same users as a smaller one of
// the same seed and reference time.
std::vector<UserSample> SIZED_USERS(const BoardSizes& sizes) {
  std::vector<UserSample> users;
  if (sizes.users <= 0) return users;
  users.reserve(static_cast<size_t>(sizes.users));
  BoardRandom random = stream(sizes, users_stream);
  const int64_t today = reference_day(sizes);
  for (int64_t i = 0; i < sizes.users; ++i) {
    const Name name = name_of(sizes, i);
    // Drawn for each user, the first included, before the kind is looked at. Levels of 10 to 89
    // and calls less than 300 days back leave higher levels and older calls to the special cases
    // below.
    const uint32_t kind = random.below(100), days_back = random.below(300), level = 10 + random.below(80);
    UserSample user{.first = name.first,
                    .last = name.last,
                    .level = static_cast<int16_t>(level),
                    .sequence = static_cast<uint32_t>(i + 1),
                    .last_call = DATE_TEXT(today - days_back),
                    .message_count = static_cast<int16_t>(random.below(60))};
    user.handle = user.first.substr(0, 3) + std::to_string(i + 1);
    if (i == 0) {
      // The first record: never dropped by its purge mark.
      user = {.first = "SYSTEM", .last = "OPERATOR", .handle = "SYSOP", .level = 255, .sequence = 1,
              .last_call = DATE_TEXT(today), .purge_mark = 1, .message_count = 100};
    } else if (kind < 5) {
      // The limits on kind are cumulative: of 100 users about 5 are deleted, 2 damaged, 5 at level
      // 0, 5 marked for purging, 13 inactive and 6 inactive with a high level; the other 64 stay
      // as drawn.
      user.deleted = true;
    } else if (kind < 7) {
      user.patches = {{15, 'X'}};  // damaged: the first name runs into its terminator
    } else if (kind < 12) {
      user.level = 0;  // locked out
    } else if (kind < 17) {
      user.purge_mark = 1;
    } else if (kind < 30) {
      user.last_call = DATE_TEXT(today - 400 - random.below(3000));  // inactive, below level 90
    } else if (kind < 36) {
      user.last_call = DATE_TEXT(today - 400 - random.below(3000));  // inactive but kept by the level
      user.level = static_cast<int16_t>(90 + random.below(160));
    }
    users.push_back(std::move(user));
  }
  return users;
}

// A user gets 0 to most memberships, on average members_per_user until the forum count caps it:
// with 700 wanted, most is 1000 and the average 500. No pair of user number and forum comes twice.
std::vector<MemberSample> SIZED_MEMBERS(const BoardSizes& sizes) {
  std::vector<MemberSample> members;
  if (sizes.users <= 0) return members;
  BoardRandom random = stream(sizes, members_stream);
  const uint16_t forums = SIZED_FORUM_COUNT(sizes);
  const uint32_t most = static_cast<uint32_t>(std::min<int32_t>(2 * sizes.members_per_user, forums));
  members.reserve(static_cast<size_t>(sizes.users * sizes.members_per_user));
  std::vector<uint16_t> order(forums);
  for (int64_t i = 0; i < sizes.users; ++i) {
    const auto usernum = static_cast<int32_t>(i + 1);
    const uint32_t count = random.below(most + 1);
    for (uint16_t f = 0; f < forums; ++f) order[f] = static_cast<uint16_t>(f + 1);
    for (uint32_t m = 0; m < count; ++m) {
      // A partial shuffle: slot m takes a forum from slots m and up, so earlier picks cannot
      // return. With 1 2 3 4 5 and a first draw of 3 the order becomes 4 2 3 1 5, and forum 4 is
      // out of reach for the next m. As count never exceeds forums, the bound stays above 0.
      std::swap(order[m], order[m + random.below(forums - m)]);
      MemberSample member{.usernum = usernum, .forum = order[m],
                          .forum_messages = static_cast<int16_t>(random.below(40))};
      const uint32_t kind = random.below(100);
      if (kind < 3) member.deleted = true;
      members.push_back(member);
    }
    // Now and then a record that the member purge drops: a forum past the
    // last, or a user number that no user can have.
    const uint32_t bad = random.below(100);
    // One draw serves both cases, each met by about one user in a hundred.
    if (bad < 1)
      members.push_back({.usernum = usernum, .forum = static_cast<uint16_t>(forums + 1)});
    else if (bad < 2)
      members.push_back({.usernum = -usernum, .forum = 1});
  }
  return members;
}

namespace {

// Text of the given length for a message body or a description.
std::string filler(BoardRandom& random, size_t length) {
  static const char* const words[] = {"the", "board", "file", "upload", "modem", "call", "forum", "reply",
                                      "night", "door", "game", "thanks", "anyone", "know", "new", "old"};
  std::string text;
  while (text.size() < length) {
    text += words[random.below(16)];
    // A word and its separator take at most 7 characters, fewer than the 8 that match here, so no
    // stretch of 70 passes without a line break. A length of 72 after a word gives 2 and breaks
    // the line.
    text += text.size() % 70 < 8 ? '\r' : ' ';
  }
  // Cuts the overshoot, in the middle of a word if need be, so the length is exact.
  text.resize(length);
  return text;
}

}  // namespace

std::vector<VariableSample> SIZED_MESSAGES(const BoardSizes& sizes) {
  std::vector<VariableSample> records;
  if (sizes.messages <= 0) return records;
  const int64_t n = sizes.messages;
  records.reserve(static_cast<size_t>(n));
  BoardRandom random = stream(sizes, messages_stream);
  // The oldest quarter spreads over the five years before the last 400
  // days; the rest over the last 330 days, in posting order.
  const int64_t old_count = n / 4;
  for (int64_t i = 0; i < n; ++i) {
    // With 1000 messages, old_count is 250: message 0 lies 1825 days back, 249 lies 405, 250 lies
    // 330 and 999 lies 0. Below four messages old_count is 0, and the first branch, which divides
    // by it, is not taken.
    int64_t days_back = i < old_count ? 400 + (old_count - i) * (5 * 365 - 400) / old_count
                                      : (n - i) * 330 / std::max<int64_t>(1, n - old_count);
    // The random seconds spread messages over the day and only move them back, so none is later
    // than the reference time.
    MessageSample message{.number = static_cast<int32_t>(i + 1),
                          .posted_time = static_cast<int32_t>(sizes.reference_time - days_back * day_seconds -
                                                              random.below(day_seconds)),
                          .ordinal = static_cast<int32_t>(i + 1)};
    const uint32_t author = random.below(100);
    if (author < 5) {
      message.from = "SYSOP";
    } else if (author < 8 || sizes.users <= 1) {
      // Also taken when there is no user besides the first, since the draw below would then have a
      // bound of 0.
      message.from = "GUEST VISITOR";
    } else {
      // Picks user 1 to users - 1; name_of gives the same name that SIZED_USERS writes for that
      // user.
      const Name name = name_of(sizes, 1 + random.below(static_cast<uint32_t>(sizes.users - 1)));
      message.from = name.first + " " + name.last;
    }
    const uint32_t kind = random.below(100);
    if (kind < 3) {
      message.status = 0x80;  // removed by the board, gone at the next pack
    } else if (kind < 8) {
      message.private_kind = 'R';
      message.received = 'Y';
    } else if (kind < 11) {
      message.private_kind = 'C';  // private, not received: stays however old
    }
    // A reply points 1 to 50 messages back, never before the first: number 100 answers one of 50
    // to 99, number 2 only number 1. The first message has nothing to answer, and i > 0 keeps the
    // bound above 0.
    if (i > 0 && random.below(100) < 30)
      message.reply_to = static_cast<int32_t>(i + 1 - (1 + random.below(static_cast<uint32_t>(std::min<int64_t>(i, 50)))));
    message.body = filler(random, 40 + random.below(260));
    records.push_back({MESSAGE_RECORD_BYTES(message)});
  }
  return records;
}

std::vector<VariableSample> SIZED_FILE_ENTRIES(const BoardSizes& sizes) {
  std::vector<VariableSample> records;
  if (sizes.files <= 0) return records;
  records.reserve(static_cast<size_t>(sizes.files));
  BoardRandom random = stream(sizes, files_stream);
  for (int64_t i = 0; i < sizes.files; ++i) {
    char name[16];
    // The remainder holds the number to seven digits, so the name has exactly the 12 characters
    // copied below; the first is F0000001.ZIP.
    std::snprintf(name, sizeof name, "F%07lld.ZIP", static_cast<long long>((i + 1) % 10000000));
    std::string bytes = std::string(name, 12) + std::string(1, '\0') + filler(random, 20 + random.below(60));
    records.push_back({bytes, random.below(100) < 10});
  }
  return records;
}

std::vector<VariableSample> SIZED_FILE_KEYS(const BoardSizes& sizes) {
  std::vector<VariableSample> records;
  if (sizes.files <= 0) return records;
  records.reserve(static_cast<size_t>(sizes.files));
  BoardRandom random = stream(sizes, keys_stream);
  for (int64_t i = 0; i < sizes.files; ++i) {
    uint8_t key[4];
    platform::put_le32(key, static_cast<uint32_t>(i + 1));
    // The length is given because the key holds zero bytes: number 1 is 01 00 00 00, and a plain C
    // string would end after the first.
    std::string bytes(reinterpret_cast<const char*>(key), 4);
    bytes += filler(random, 12 + random.below(20));
    records.push_back({bytes, random.below(100) < 10});
  }
  return records;
}

// Returns an empty text on success, else a description of what failed, and a failure keeps the
// later data files from being made. A size of 0 skips its files and leaves those already in dir as
// they are.
std::string MAKE_SIZED_BOARD(const std::string& dir, const BoardSizes& sizes) {
  BoardConfig config;
  config.main_dir = dir;
  config.attach_dir = dir + "/ATTACH";
  // SIZED_MEMBERS uses the same count, so its regular records name forums defined here and forums
  // + 1 is truly past the last.
  config.forum_count = SIZED_FORUM_COUNT(sizes);
  std::vector<ForumDefinition> forums;
  for (int n = 1; n <= config.forum_count; ++n) forums.push_back({"FORUM" + std::to_string(n), dir});

  std::string failure = WRITE_BOARD_CONFIG(dir + "/VOZOVA.CNF", config);
  if (failure.empty()) failure = WRITE_FORUM_FILE(dir + "/FORUMS.DAT", forums);
  std::error_code error;
  std::filesystem::create_directories(config.attach_dir, error);
  if (error) return "cannot make " + config.attach_dir;
  if (failure.empty() && sizes.users > 0) {
    // Old files go first; one that does not exist is no error for remove, and the error code is
    // not looked at.
    for (const char* name : {"/MEMBER.DAT", "/MEMBER.IDX", "/USERS.DAT", "/USERS.IDX"})
      std::filesystem::remove(dir + name, error);
    failure = MAKE_INDEXED_USER_FILE(dir + "/USERS", SIZED_USERS(sizes));
    if (failure.empty()) failure = MAKE_INDEXED_MEMBER_FILE(dir + "/MEMBER", SIZED_MEMBERS(sizes));
  }
  if (failure.empty() && sizes.messages > 0) {
    std::filesystem::remove(dir + "/MAIN.DAT", error);
    failure = MAKE_VARIABLE_FILE(dir + "/MAIN.DAT", SIZED_MESSAGES(sizes));
  }
  if (failure.empty() && sizes.files > 0) {
    std::filesystem::remove(dir + "/FILES.DAT", error);
    std::filesystem::remove(dir + "/FILEKEY.DAT", error);
    failure = MAKE_VARIABLE_FILE(dir + "/FILES.DAT", SIZED_FILE_ENTRIES(sizes));
    if (failure.empty()) failure = MAKE_VARIABLE_FILE(dir + "/FILEKEY.DAT", SIZED_FILE_KEYS(sizes));
  }
  return failure;
}
