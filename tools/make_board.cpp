// make_board DIR [--rebuild-stand-in]
//
// Makes a small sample board in DIR (created if missing): VOZOVA.CNF whose
// main directory is DIR, FORUMS.DAT with five forums, MEMBER.DAT with its
// index MEMBER.IDX holding sound members and every kind of record that the
// member pack drops (deleted, negative and too large user numbers, forums
// past the last), and USERS.DAT with its index USERS.IDX holding users that
// the user pack keeps and users of each kind that it drops.
// With --rebuild-stand-in it also writes DIVADAVA, a shell script that
// stands in for the index rebuild tool and prints its arguments.
//
// Then: cd DIR && ZUVEDEZ MEMBER.DAT R, or ZUVEDEZ USERS.DAT U N 120 90

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/board.h"
#include "tools/user_board.h"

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

int fail(const std::string& what) {
  std::fprintf(stderr, "make_board: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--rebuild-stand-in") != 0)) {
    std::fprintf(stderr, "usage: make_board DIR [--rebuild-stand-in]\n");
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(argv[1], error);
  if (error) return fail("cannot make " + std::string(argv[1]));
  const std::string dir = std::filesystem::absolute(argv[1]).lexically_normal().string();

  BoardConfig config;
  config.main_dir = dir;
  config.attach_dir = dir + "/ATTACH";
  std::vector<ForumDefinition> forums;
  for (int n = 1; n <= config.forum_count; ++n) forums.push_back({"FORUM" + std::to_string(n), dir});

  std::string failure = WRITE_BOARD_CONFIG(dir + "/VOZOVA.CNF", config);
  if (failure.empty()) failure = WRITE_FORUM_FILE(dir + "/FORUMS.DAT", forums);
  for (const char* name : {"/MEMBER.DAT", "/MEMBER.IDX", "/USERS.DAT", "/USERS.IDX"})
    std::filesystem::remove(dir + name, error);
  if (failure.empty()) failure = MAKE_INDEXED_MEMBER_FILE(dir + "/MEMBER", sample_members);
  if (failure.empty()) failure = MAKE_INDEXED_USER_FILE(dir + "/USERS", sample_users);
  if (failure.empty() && argc == 3) {
    failure = WRITE_WHOLE_FILE(dir + "/DIVADAVA", stand_in_script);
    std::filesystem::permissions(dir + "/DIVADAVA", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add, error);
  }
  if (!failure.empty()) return fail(failure);

  std::printf("Board made in %s: VOZOVA.CNF, FORUMS.DAT, MEMBER.DAT and .IDX (%zu records), USERS.DAT and .IDX (%zu "
              "records)%s\n",
              dir.c_str(), sample_members.size(), sample_users.size(), argc == 3 ? ", DIVADAVA" : "");
  return 0;
}
