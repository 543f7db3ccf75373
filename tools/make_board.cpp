// make_board DIR [--rebuild-stand-in]
//
// Makes a small sample board in DIR (created if missing): VOZOVA.CNF whose
// main directory is DIR, FORUMS.DAT with five forums, and MEMBER.DAT with
// sound members and every kind of record that the member pack drops
// (deleted, negative and too large user numbers, forums past the last).
// With --rebuild-stand-in it also writes DIVADAVA, a shell script that
// stands in for the index rebuild tool and prints its arguments.
//
// Then: cd DIR && ZUVEDEZ MEMBER.DAT R

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/board.h"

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
  std::filesystem::remove(dir + "/MEMBER.DAT", error);
  if (failure.empty()) failure = MAKE_MEMBER_FILE(dir + "/MEMBER.DAT", sample_members);
  if (failure.empty() && argc == 3) {
    failure = WRITE_WHOLE_FILE(dir + "/DIVADAVA", stand_in_script);
    std::filesystem::permissions(dir + "/DIVADAVA", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add, error);
  }
  if (!failure.empty()) return fail(failure);

  std::printf("Board made in %s: VOZOVA.CNF, FORUMS.DAT, MEMBER.DAT (%zu records)%s\n", dir.c_str(),
              sample_members.size(), argc == 3 ? ", DIVADAVA" : "");
  return 0;
}
