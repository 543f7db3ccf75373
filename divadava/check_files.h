// The check form of the rebuild tool: looks at a data file (and, for a file
// of a definition, its index file) without changing a byte, and lists each
// problem it finds as one line that says what is wrong, in which file, and
// what to run:
//   - the header as the record manager opens it (read-only), and the mark;
//   - fixed-length files: every active record indexed exactly once under
//     each key it builds, no key without its record (a key of a deleted
//     slot, or one its record does not build), each index tree's invariants
//     (CHECK_INDEX), the chain of deleted records (every link a deleted slot,
//     no loop, every deleted slot on it) and active_count;
//   - variable-length files: the areas and the free-space index against the
//     free areas (CHECK_FREE_SPACE).
// The memory the check takes does not grow with the file: the records are
// read a block at a time, each key is checked against its record, and the
// records are looked up in an index only when that index holds fewer sound
// keys than the records build. A broken index tree is reported once, under
// its own name, and the other indexes are still checked; the check of a file
// stops after check_problem_budget problems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isam/isam_open.h"

inline constexpr int check_sound = 0;
inline constexpr int check_unreadable = 1;
inline constexpr int check_problems = 3;
inline constexpr int check_problem_budget = 100;

// Checks the data file `name`; def, when given, is its definition, whose
// index file is the name with ".IDX" for ".DAT". Appends a line per problem
// and returns check_sound, check_problems, or check_unreadable: the file
// could not be checked (not opened, held by another program, a read failed);
// *failure then says why in words, and the lines hold what was found before.
// Needs the record manager started with file numbers 0 to 7 free.
int CHECK_DATA_FILE(const std::string& name, const IsamFileDef* def, std::vector<std::string>* lines,
                    std::string* failure);

// The host's reason for a DOS error code, in words ("permission denied").
std::string DOS_REASON(uint16_t dos_error);
