// make_board [--users N] [--members-per-user K] [--messages N] [--files N]
//            [--seed S] [--date MM/DD/YYYY] [--rebuild-stand-in] DIR
// make_board --demo [--date MM/DD/YYYY] DIR
//
// Without a size option: a small sample board in DIR (created if missing):
// VOZOVA.CNF whose main directory is DIR, FORUMS.DAT with five forums,
// MEMBER.DAT with its index MEMBER.IDX holding sound members and every kind
// of record that the member pack drops (deleted, negative and too large
// user numbers, forums past the last), and USERS.DAT with its index
// USERS.IDX holding users that the user pack keeps and users of each kind
// that it drops. Then: cd DIR && ZUVEDEZ MEMBER.DAT R, or
// ZUVEDEZ USERS.DAT U N 120 90.
//
// With sizes: a board of that many records drawn from the seed (see
// make_board/sized_board.h), the same bytes for the same seed and date.
//
// With --demo: the demo board of make_board/demo_board.h, on which every pack
// has something to do.
//
// With --rebuild-stand-in it also writes DIVADAVA, a shell script that
// stands in for the index rebuild tool and prints its arguments.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "make_board/board.h"
#include "make_board/demo_board.h"
#include "make_board/memory_files.h"
#include "make_board/sized_board.h"
#include "make_board/user_board.h"

namespace {

const std::vector<MemberSample> sample_members = {
    {.usernum = 1, .forum = 1, .forum_messages = 12},
    {.usernum = 1, .forum = 3, .forum_messages = 4},
    {.usernum = 2, .forum = 2, .forum_messages = 0, .deleted = true},
    {.usernum = -1, .forum = 2},
    {.usernum = 7, .forum = 6},
    {.usernum = 1000001, .forum = 1},
    {.usernum = 1000000, .forum = 5, .forum_messages = 1},
    {.usernum = 0, .forum = 0},
    {.usernum = 42, .forum = 4, .forum_messages = 3, .deleted = true},
    {.usernum = 42, .forum = 5, .forum_messages = 9},
};

// Users 1 and 42 keep their memberships; 2 (deleted), 7 (locked out) and
// 1000000 (not called since 1995) lose theirs.
const std::vector<UserSample> sample_users = {
    {.first = "SYSTEM", .last = "OPERATOR", .handle = "SYSOP", .level = 255, .sequence = 1,
     .last_call = "01/02/95", .purge_mark = 1},
    {.first = "GONE", .last = "USER", .handle = "GONE", .sequence = 2, .deleted = true},
    {.first = "LOCKED", .last = "OUT", .handle = "LOCK", .level = 0, .sequence = 7},
    {.first = "OLD", .last = "CALLER", .handle = "OLDIE", .level = 20, .sequence = 1000000,
     .last_call = "03/04/95"},
    {.first = "LONG", .last = "STANDING", .handle = "LS", .level = 90, .sequence = 42, .last_call = "05/06/95"},
    {.first = "DAMAGED", .last = "NAME", .handle = "DMG", .sequence = 8, .patches = {{15, 'X'}}},
};

const char* const stand_in_script =
    "#!/bin/sh\n"
    "# Stands in for the index rebuild tool of the sample board.\n"
    "echo \"DIVADAVA $*\"\n";

const char* const usage_text =
    "usage: make_board [--users N] [--members-per-user K] [--messages N] [--files N]\n"
    "                  [--seed S] [--date MM/DD/YYYY] [--rebuild-stand-in] DIR\n"
    "       make_board --demo [--date MM/DD/YYYY] DIR\n"
    "\n"
    "Makes the files of a board in DIR (created if missing).\n"
    "Without a size option: the small sample board (VOZOVA.CNF, FORUMS.DAT,\n"
    "MEMBER.DAT/IDX and USERS.DAT/IDX with users of each kind the user pack drops).\n"
    "\n"
    "  --users N             USERS.DAT/IDX with N users (at most 1000000), about 30%\n"
    "                        of them dropped by \"USERS.DAT U N 365 90\", and\n"
    "                        MEMBER.DAT/IDX with their memberships\n"
    "  --members-per-user K  memberships a user has on average (default 5)\n"
    "  --messages N          MAIN.DAT, the main board's messages, about 30% of them\n"
    "                        removed by \"M 0 365 Y\"\n"
    "  --files N             FILES.DAT (a file base) and FILEKEY.DAT with N records\n"
    "                        each, about 10% of them free space\n"
    "  --seed S              the seed of the records (default 1): the same seed and\n"
    "                        date make the same bytes\n"
    "  --date MM/DD/YYYY     the day that the board's dates count back from\n"
    "                        (default today)\n"
    "  --demo                the demo board: two forums, users, members, messages with\n"
    "                        replies, private mail and attachments, a file base, and\n"
    "                        records for every rule of every pack\n"
    "  --rebuild-stand-in    also write DIVADAVA, a script that prints its arguments\n"
    "  --help                this text\n";

constexpr int exit_made = 0, exit_failed = 1, exit_usage = 2;

int fail(const std::string& what) {
  std::fprintf(stderr, "make_board: %s\n", what.c_str());
  return exit_failed;
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "make_board: %s\n%s", what.c_str(), usage_text);
  return exit_usage;
}

struct Arguments {
  std::string dir;
  bool stand_in = false;
  bool sized = false;
  bool demo = false;
  BoardSizes sizes;
  std::string date;
};

// A whole decimal number from 0 to most, or false.
bool read_count(const char* text, int64_t most, int64_t* value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || n > most) return false;
  *value = n;
  return true;
}

// "" when the arguments read, else what is wrong. Options may stand
// before or after DIR; "--" ends them.
std::string READ_ARGUMENTS(int argc, char* argv[], Arguments* out, bool* help) {
  struct Count {
    const char* name;
    int64_t most;
    int64_t* value;
  };
  int64_t members = 5, seed = 1;
  const Count counts[] = {{"--users", 1000000, &out->sizes.users},
                          {"--members-per-user", 500, &members},
                          {"--messages", 10000000, &out->sizes.messages},
                          {"--files", 10000000, &out->sizes.files},
                          {"--seed", INT64_MAX, &seed}};
  bool options_end = false, members_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_end || arg.rfind("--", 0) != 0) {
      if (!out->dir.empty()) return "one directory only";
      out->dir = arg;
      continue;
    }
    if (arg == "--") {
      options_end = true;
    } else if (arg == "--help") {
      *help = true;
    } else if (arg == "--demo") {
      out->demo = true;
    } else if (arg == "--rebuild-stand-in") {
      out->stand_in = true;
    } else if (arg == "--date") {
      if (++i >= argc) return "--date needs a date";
      out->date = argv[i];
    } else {
      const Count* count = nullptr;
      for (const Count& c : counts)
        if (arg == c.name) count = &c;
      if (count == nullptr) return "unknown option " + arg;
      if (++i >= argc || !read_count(argv[i], count->most, count->value))
        return arg + " needs a number from 0 to " + std::to_string(count->most);
      if (count->value == &members) members_given = true;
      if (count->value != &members && count->value != &seed) out->sized = true;
    }
  }
  if (*help) return "";
  if (out->dir.empty()) return "no directory given";
  if (members_given && out->sizes.users < 0) return "--members-per-user needs --users";
  if (out->demo && (out->sized || members_given)) return "--demo takes no sizes";
  out->sizes.members_per_user = static_cast<int32_t>(members);
  out->sizes.seed = static_cast<uint64_t>(seed);
  return "";
}

std::string MAKE_SAMPLE_BOARD(const std::string& dir) {
  BoardConfig config;
  config.main_dir = dir;
  config.attach_dir = dir + "/ATTACH";
  std::vector<ForumDefinition> forums;
  for (int n = 1; n <= config.forum_count; ++n) forums.push_back({"FORUM" + std::to_string(n), dir});

  std::string failure = WRITE_BOARD_CONFIG(dir + "/VOZOVA.CNF", config);
  if (failure.empty()) failure = WRITE_FORUM_FILE(dir + "/FORUMS.DAT", forums);
  std::error_code error;
  for (const char* name : {"/MEMBER.DAT", "/MEMBER.IDX", "/USERS.DAT", "/USERS.IDX"})
    std::filesystem::remove(dir + name, error);
  if (failure.empty()) failure = MAKE_INDEXED_MEMBER_FILE(dir + "/MEMBER", sample_members);
  if (failure.empty()) failure = MAKE_INDEXED_USER_FILE(dir + "/USERS", sample_users);
  return failure;
}

}  // namespace

int main(int argc, char* argv[]) {
  Arguments arguments;
  bool help = false;
  const std::string wrong = READ_ARGUMENTS(argc, argv, &arguments, &help);
  if (help) {
    std::fputs(usage_text, stdout);
    return exit_made;
  }
  if (!wrong.empty()) return usage_error(wrong);

  BoardSizes& sizes = arguments.sizes;
  int64_t day = platform::clock().calendar_time() / 86400;
  if (!arguments.date.empty()) {
    day = PARSE_DATE(arguments.date);
    if (day < 0) return usage_error("--date needs a date MM/DD/YYYY from 1970 to 2099");
  }
  sizes.reference_time = day * 86400;

  std::error_code error;
  std::filesystem::create_directories(arguments.dir, error);
  if (error) return fail("cannot make " + arguments.dir);
  const std::string dir = std::filesystem::absolute(arguments.dir).lexically_normal().string();

  // The files are made in memory and written whole when each is closed.
  MemoryFiles files(platform::host_fs());
  platform::set_fs(&files);
  std::string failure = arguments.demo    ? MAKE_DEMO_BOARD(dir, sizes.reference_time)
                        : arguments.sized ? MAKE_SIZED_BOARD(dir, sizes)
                                          : MAKE_SAMPLE_BOARD(dir);
  if (files.FLUSH() != 0 && failure.empty()) failure = "cannot write the files back, DOS error " + std::to_string(files.last_error());
  platform::set_fs(nullptr);
  if (failure.empty() && arguments.stand_in) {
    failure = WRITE_WHOLE_FILE(dir + "/DIVADAVA", stand_in_script);
    std::filesystem::permissions(dir + "/DIVADAVA", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add, error);
  }
  if (!failure.empty()) return fail(failure);

  const char* stand_in = arguments.stand_in ? ", DIVADAVA" : "";
  if (arguments.demo) {
    std::printf("Demo board made in %s (dates back from %s): VOZOVA.CNF, FORUMS.DAT (2 forums), USERS.DAT and .IDX, "
                "MEMBER.DAT and .IDX, MAIN.DAT, FORUM1.DAT, FORUM2.DAT, ATTACH, FILES.DAT, FILEKEY.DAT%s\n",
                dir.c_str(), DATE_TEXT(day).c_str(), stand_in);
    return exit_made;
  }
  if (!arguments.sized) {
    std::printf("Board made in %s: VOZOVA.CNF, FORUMS.DAT, MEMBER.DAT and .IDX (%zu records), USERS.DAT and .IDX "
                "(%zu records)%s\n",
                dir.c_str(), sample_members.size(), sample_users.size(), stand_in);
    return exit_made;
  }
  std::printf("Board made in %s (seed %llu, dates back from %s): VOZOVA.CNF, FORUMS.DAT (%u forums)", dir.c_str(),
              static_cast<unsigned long long>(sizes.seed), DATE_TEXT(day).c_str(),
              static_cast<unsigned>(SIZED_FORUM_COUNT(sizes)));
  if (sizes.users > 0) std::printf(", USERS.DAT and .IDX (%lld users), MEMBER.DAT and .IDX", static_cast<long long>(sizes.users));
  if (sizes.messages > 0) std::printf(", MAIN.DAT (%lld messages)", static_cast<long long>(sizes.messages));
  if (sizes.files > 0) std::printf(", FILES.DAT and FILEKEY.DAT (%lld records each)", static_cast<long long>(sizes.files));
  std::printf("%s\n", stand_in);
  return exit_made;
}
