// The clean-up of the forum member file when the user pack removes a user:
// every member record of that user goes, with its entries in both member
// indexes, through the ISAM layer. The changes are written at once and
// stay even when the pack fails later.
#pragma once

#include <cstdint>

// Set while the member file is open through member_def for this run; the
// user pack sets it after a successful ISAM_OPEN and clears it at the close.
extern bool member_def_open;

// Deletes every member record whose usernum is the sequence (4 bytes at
// offset 104) of the user record image. Does nothing unless
// member_def_open; every failure of the ISAM layer is silent (a record that
// fails to go stays, the walk goes on with the next one).
void REMOVE_MEMBERS(const uint8_t* user);
