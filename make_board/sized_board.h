// Makes a board of a chosen size from a seed, for the benchmarks and for
// trying the packs on many records: a user file, a member file, the main
// board's message file and a file base with its file-key file, each with a
// mix of records that the packs keep and records that they drop.
//
// The same seed and the same reference day give the same bytes. Every date
// of the board (last calls, posting times) is counted back from the
// reference day, so that the mix that a pack keeps stays the same whatever
// day the board is made on; the mix is meant for the runs
//   USERS.DAT U N 365 90      about 30% dropped
//   MEMBER.DAT R              about 5% dropped
//   M 0 365 Y                 about 30% removed
//   FILES.DAT F, FILEKEY.DAT F about 10% free areas squeezed out
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "make_board/board.h"
#include "make_board/user_board.h"
#include "make_board/variable_board.h"

// A small deterministic generator (splitmix64): the same seed gives the
// same numbers on every host, unlike the distributions of the library.
class BoardRandom {
 public:
  explicit BoardRandom(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // A number from 0 to bound - 1 (bound > 0).
  uint32_t below(uint32_t bound);

 private:
  uint64_t state_;
};

struct BoardSizes {
  int64_t users = -1;  // -1: no user or member file
  int32_t members_per_user = 5;
  int64_t messages = -1;  // -1: no message file
  int64_t files = -1;     // -1: no file base
  uint64_t seed = 1;
  int64_t reference_time = 0;  // seconds since 1970 of the reference day's midnight (UTC)
};

// The number of forums a sized board defines: at least 5, and room for
// twice the memberships a user has on average, so that each user's
// memberships lie in different forums.
uint16_t SIZED_FORUM_COUNT(const BoardSizes& sizes);

// The date text "MM/DD/YY" of a day counted from 1 January 1970.
std::string DATE_TEXT(int64_t day_number);
// The day number (from 1 January 1970) of a date "MM/DD/YYYY", or -1 when
// the text is no such date.
int64_t PARSE_DATE(const std::string& text);

// The records of each file of the board. The user with sequence 1 is the
// system operator; user i + 1 has sequence i + 1. Members refer to users by
// sequence; message authors are users' names (or SYSOP).
std::vector<UserSample> SIZED_USERS(const BoardSizes& sizes);
std::vector<MemberSample> SIZED_MEMBERS(const BoardSizes& sizes);
std::vector<VariableSample> SIZED_MESSAGES(const BoardSizes& sizes);
std::vector<VariableSample> SIZED_FILE_ENTRIES(const BoardSizes& sizes);
std::vector<VariableSample> SIZED_FILE_KEYS(const BoardSizes& sizes);

// Writes the files that the sizes ask for into dir (which must exist), the
// configuration and the forum definitions always: VOZOVA.CNF, FORUMS.DAT,
// USERS.DAT/IDX, MEMBER.DAT/IDX, MAIN.DAT, FILES.DAT, FILEKEY.DAT. Files of
// the same names are replaced. "" or what failed.
std::string MAKE_SIZED_BOARD(const std::string& dir, const BoardSizes& sizes);
