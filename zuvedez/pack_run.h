// The pack run and the file swap.
//
// Files around the pack of X.DAT: X.TMP is the temporary data file that
// the packer fills, X.BAK the backup that the old file becomes, X.IDX the
// index file, deleted after the swap so that the rebuild tool DIVADAVA
// makes it anew. Through a successful run:
//
//   moment           X.DAT        X.TMP        X.BAK      X.IDX
//   start            old data     leftover?    old bak?   old index
//   after COMPACT    old data     packed data  old bak?   old index
//   swap             packed data  none         old data   none
//
// When a rename fails the copy takes over and the source stays under its
// old name as well. When the packed file can take the data file's name
// neither by rename nor by copy, the old data goes back under the data
// file's name (X.BAK renamed or copied back) before the run ends with 7.
#pragma once

#include "packers/packers.h"

// Starts the record manager, opens the data file as file number 0, refuses
// a file that no packer of the mode handles (or that bears one of its own
// derived names, or a user or member pack of a file that is not the
// configuration's user or member file), makes sure that the rebuild tool
// of the hand-over can be found, deletes a leftover temporary file, runs the
// packer and closes file 0 (a dry run: the packer alone). Ends through
// ERROR_EXIT on every failure: 4 (no memory), 10 (open), 11 (kind or name),
// 1 (no rebuild tool: nothing was changed), or the packer's code.
void COMPACT(const char* path);
// Swaps the files after the pack and hands over to the rebuild tool with
// the arguments "N", "2" and "X 0" or "M <area>". Returns never: exit code
// 7 when a swap step can neither rename nor copy, 1 when the tool does not
// start.
[[noreturn]] void SWAP_AND_REBUILD();
// Set by a restore (zuvedez/restore.h): COMPACT runs it in place of the
// mode's packer, on a file that passed every check of the mode.
extern Packer restore_packer;
// The hand-over to the rebuild tool with "N", "2" and "X 0" or "M <area>"
// (the end of SWAP_AND_REBUILD, and of a restore that changed files).
[[noreturn]] void HAND_OVER_TO_REBUILD();
// The end of a dry run after COMPACT: the report put in place (exit code 12
// when it cannot be), "Dry run: nothing was changed", the closing line;
// exit code 0.
[[noreturn]] void END_OF_DRY_RUN();
// What every run that packed does at its end, before the hand-over: the
// counts handed back to a multi-area run, the closing line. (The removal
// report is in place before the swap: PUT_REPORT_IN_PLACE.)
void FINISH_RUN();

// The variable through which the run of one area of --all-areas hands its
// counts ("read removed kept") back.
inline constexpr const char* area_result_variable = "ZUVEDEZ_AREA_RESULT_FD";
// What the run of one area adds to its counts when the rebuild tool did not
// start (the run logs that itself).
inline constexpr const char* area_no_rebuild = "no rebuild\n";

inline constexpr const char* rebuild_tool = "DIVADAVA.EXE";
