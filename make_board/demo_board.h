// The demo board: a small complete board on which every pack has
// something to do, for `make demo` and for a sysop to try the programs on.
//
//   VOZOVA.CNF, FORUMS.DAT  two forums, both with a message file
//   USERS.DAT/IDX           users the user pack keeps and one of each kind
//                           it drops with "U N 365 90": deleted, damaged
//                           name, locked out, purge mark, not called for
//                           over a year below level 90
//   MEMBER.DAT/IDX          memberships, some of dropped users (deleted by
//                           the user pack), and one of each kind the member
//                           purge drops: deleted, negative user number, user
//                           number above 1000000, forum past the last
//   MAIN.DAT, FORUM1.DAT,   messages posted over eleven years, with replies
//   FORUM2.DAT              (some to messages that go: "Purified"), private
//                           mail received and not, old private mail marked
//                           for removal, messages removed before, authors
//                           found by name, by handle, as SYSOP and not at
//                           all; with "M <area> 365 Y" each rule removes some
//   ATTACH/                 the files attached to messages, kept and removed
//   FILES.DAT, FILEKEY.DAT  a file base and its file-key file with free
//                           space between records for the squeeze
//
// The dates count back from the reference day, so the same day gives the
// same bytes.
#pragma once

#include <cstdint>
#include <string>

// Writes the demo board into dir (which must exist), replacing files of the
// same names. reference_time: seconds since 1970 of the reference day's
// midnight (UTC). "" or what failed.
std::string MAKE_DEMO_BOARD(const std::string& dir, int64_t reference_time);
