// The run's claim on the files it packs and swaps.
//
// A pack holds its data file from the open until it hands over to the rebuild
// tool, across the close of its record-manager handle and across the renames
// of the swap. The sharing locks of the file system (open_files.h) cannot do
// this: they are the process's record locks on one file, dropped and renewed
// whenever another handle of the file closes, and they stay with the old file
// when it is renamed to the backup. The claim is a whole-file flock taken on
// a descriptor of its own, which nothing in the program closes: it lasts
// until the program ends or runs another (the descriptor is close-on-exec).
// Claiming both the data file and the finished temporary file keeps the name
// of the data file claimed through every step of the swap.
//
// flock locks do not meet record locks on this host, so the claim is also
// what shows a lock that another program holds with flock.
#pragma once

#include <cstdint>

#include "platform/file_system.h"

namespace platform {

// Claims the file at the DOS path for the rest of the run. Returns 0 when
// claimed (or when this run holds the file already), dos_sharing_violation
// when another process holds a flock on it, or the DOS error of the open
// (dos_file_not_found for a missing file).
uint16_t claim_file(const char* path);

// True when handle is open on a file that this run has claimed.
bool is_claimed(Handle handle);

// The claim of a whole board, a flock on its main directory itself (no file
// is created, so a read-only board is claimed too): a job of the board holds
// it alone for the whole job (BoardClaim::job), every single pack holds it
// shared (BoardClaim::pack), so that a job is refused while a pack of the
// board runs and a pack while a job runs. The runs a job starts for its
// steps are known by the descriptor of the job's claim that they inherit,
// named by the variable board_claim_variable: they need no claim of their
// own. Returns 0 when claimed (or held by the job this run is a step of),
// dos_sharing_violation when another run holds it, or the DOS error of the
// open (a directory that is not there).
enum class BoardClaim { job, pack };
uint16_t claim_board(const char* directory, BoardClaim kind);
inline constexpr const char* board_claim_variable = "ZUVEDEZ_JOB_CLAIM_FD";

// Gives up every claim (tests in one process).
void release_claims();

}  // namespace platform
