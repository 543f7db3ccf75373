// The memberships of the users that the user pack removes: gathered during
// the walk, in a form that costs the same memory however many users go, and
// handed to the run's journal (packers/pack_journal.h) once the new user
// file is whole; the member records go after the swap, in the member file's
// own order (run/side_effect_journal.h).
#pragma once

#include <cstdint>

#include "run/side_effect_journal.h"

// Forgets every user number gathered before.
void CLEAR_MEMBER_REMOVALS();
// Notes the user whose record image is given (its sequence, 4 bytes at
// offset 104).
void GATHER_MEMBER_REMOVAL(const uint8_t* user);
// The sequences gathered, as a map; forgets them.
UserMap GATHERED_MEMBER_REMOVALS();
