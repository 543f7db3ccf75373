// The clean-up of the forum member file when the user pack removes users:
// every member record of such a user goes, with its entries in both member
// indexes, through the ISAM layer.
//
// The pack only gathers the user numbers during its walk; the memberships
// are deleted once the new user file is whole (its header written), just
// before the swap, so that a run that fails earlier leaves the member file
// as it was, and in ascending order of the users' sequences (the order of
// the user file's walk where it lies in that order, as the system adds its
// users), which meets the member records and their index entries from the
// front of their files to the back.
#pragma once

#include <cstdint>

// Set while the member file is open through member_def for this run; the
// user pack sets it after a successful ISAM_OPEN and clears it at the close.
extern bool member_def_open;

// Forgets every user number gathered before.
void CLEAR_MEMBER_REMOVALS();
// Notes the user whose record image is given (its sequence, 4 bytes at
// offset 104) for REMOVE_GATHERED_MEMBERS.
void GATHER_MEMBER_REMOVAL(const uint8_t* user);
// Deletes the memberships of every user gathered, in ascending order of
// their sequences, and forgets
// them, the member file marked meanwhile (packers/in_place_mark.h). Does
// nothing unless member_def_open and a user was gathered. Returns 0, or the
// code of the first failure other than "no (more) record" (101); after a
// failed deletion the other users' memberships are still deleted; when the
// mark cannot be written nothing is deleted; when the deletions cannot be
// synced the mark stays.
int16_t REMOVE_GATHERED_MEMBERS();
// Deletes every member record whose usernum is the 4 bytes given (as
// stored). Returns 0 (also when there is none), or the code of the first
// failure other than 101; a record that fails to go stays and the walk goes
// on with the next one.
int16_t REMOVE_MEMBERS(const uint8_t* usernum);
