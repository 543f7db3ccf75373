// The run's hold on its files, the swap that puts the packed file in place,
// and the finish of a swap that an earlier run began and did not end.
//
// The claim. From before the data file is opened until the hand-over, the
// run claims X.DAT (platform/run_lock.h); the finished X.TMP is claimed too
// before the first rename, so that whatever file bears the name X.DAT, and
// X.TMP while X.DAT is missing, is claimed by the run through the whole
// swap. A second pack of the file is refused with exit code 10 at any moment
// of the first. The files a pack changes in place are claimed beside the
// data file, so that the rebuild tool and a pack never change one at once.
//
// Backups (--backups N, 1 to 9, default 1): X.BAK is the newest, the older
// generations X.BK1 to X.BK8. Before the swap each moves one name on (the
// one past N is first renamed X.BKD); X.BKD is deleted only after the new
// file is in place and its directory synced.
//
// What must survive a power cut: the packer syncs X.TMP before it closes it
// (COMMIT_TEMP_FILE); the directory is synced after the renames and the
// deletion of X.IDX; only then does D delete the backup.
//
// A swap cut off between its renames leaves X.DAT missing (or, where a copy
// stood in for a rename, not a whole data file), X.BAK old and X.TMP new.
// The next run finishes it (RESUME_SWAP): X.TMP becomes X.DAT, X.IDX goes,
// and the run goes on to the hand-over as a pack would. X.TMP is deleted as
// a leftover only when X.DAT opened as a whole data file.
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

// Claims the data file at path before it is opened. Ends with exit code 10
// ("File %s is In Use") when another process holds it; a missing file is
// left to the open to report.
void CLAIM_DATA_FILE(const char* path);
// Claims the files that the pack of the run's mode changes in place, with
// their index files: the member file of a user pack, the user and member
// files of a message pack (whose counters it lowers). Ends with exit code
// 10 ("File %s is In Use") when another process holds one (the rebuild
// tool rebuilding it), before anything is changed; a missing file is left
// to the clean-up to find.
void CLAIM_IN_PLACE_FILES();
// After the data file opened as file number 0: ends with exit code 10 when
// the file that opened is not the one claimed (the name was swapped between
// the claim and the open).
void CHECK_DATA_FILE_CLAIMED(const char* path);

// Whether the last run of this file stopped between the renames of its
// swap: X.TMP a whole data file (consistent or marked for the rebuild),
// X.BAK present, and X.DAT missing or not a whole data file: not of the
// record manager, or shorter than its header counts (a copy cut off
// part-way), whatever OPEN_FILE said of it (open_result; when 0, file 0 is
// open on it). An X.DAT that is there but could not be opened (held by
// another process) is never taken for a cut-off swap.
bool SWAP_WAS_CUT_OFF(int16_t open_result);
// Finishes that swap (closing file 0 first when it is open): X.DAT, if any,
// is deleted, X.TMP renamed (or copied) to X.DAT, X.IDX deleted and the
// directory synced, then it is said on the screen and in the log. The
// stop signals are held from then on, until END_IF_STOPPED. Ends with exit
// code 10 when X.TMP is held by another process, 7 when it can be neither
// renamed nor copied.
void RESUME_SWAP();
// True once RESUME_SWAP has put the file in place: the run has nothing left
// to pack or swap, only the hand-over.
bool swap_resumed();

// Makes the packer's new file durable before its handle is closed: ends
// with exit code 12 and "<routine> : Could not Write New Record" (with
// engine_error 37, a failed write) when the file cannot be synced, before
// anything is swapped. Then puts the removal report in place
// (PUT_REPORT_IN_PLACE: exit code 12 when it cannot be written).
void COMMIT_TEMP_FILE(FileControlBlock* block, const char* routine);

// The generation of X.BKD, the one set aside for deletion.
inline constexpr int doomed_generation = 10;
// The name of the backup generation (0: X.BAK, 1 to 8: X.BK1 to X.BK8,
// doomed_generation: X.BKD) into name (file_name_size bytes).
void BACKUP_GENERATION_NAME(int generation, char* name);
// The file that the positions of this run's removal report point into, as
// the host spells it: the backup X.BAK after the swap, the data file in a
// dry run, "" once D has deleted the backup.
const char* RUN_BACKUP_NAME();

// The swap after COMPACT (nothing when RESUME_SWAP already did it): claims
// X.TMP, holds the stop signals, moves each backup generation one name on
// (ROTATE: exit code 7 when a rename fails), renames (or copies) X.DAT to
// X.BAK and X.TMP to X.DAT, deletes X.IDX, syncs the
// directory, deletes X.BKD and with D deletes the backup. Ends with exit code 7 when a
// step can neither rename nor copy or the directory cannot be synced (the
// backup then stays), 10 when X.TMP cannot be claimed. The stop signals stay
// held: the journal of the run's changes outside the packed file is applied
// next, and only then does END_IF_STOPPED end a stopped run.
void SWAP_FILES();

// After the swap and the journal of the run: a stop signal held since the
// swap ends the run now, with exit code 128 + the signal ("Interrupted By
// Signal N", the indexes still to rebuild); else the signals are released.
void END_IF_STOPPED();
