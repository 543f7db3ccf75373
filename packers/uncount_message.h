// The clean-up of the author's message counter when the message pack
// removes a message: message_count in the author's user record for a
// main-board message, forum_messages in the author's member record of the
// forum for a forum message, rewritten in place through the ISAM layer.
#pragma once

#include <cstdint>

// Set while member_def and user_def are both open for this run; the message
// pack sets it after both opens succeeded and clears it at their close.
extern bool counters_open;

// Lowers the counter of the author of the message whose 126-byte header is
// given (from at 1, received at 111) for area area_number (0 main board,
// else a forum), with a floor at 0. Does nothing unless counters_open, for
// a received message, or when the author or membership is not found (all
// giving 0). Returns 0, or the ISAM layer's code of a search or rewrite
// that failed otherwise; in_member_file then tells whether it failed in the
// member file (else the user file). The counter stays as it was then.
int16_t UNCOUNT_MESSAGE(const uint8_t* message, uint16_t area_number, bool* in_member_file);

// The key under which UNCOUNT_MESSAGE first looks the author of the
// message header up (last name, then first name, each blank-padded to 15
// and zero-ended): changes made in this key's order find their authors in
// neighbouring index nodes, one after another.
void AUTHOR_KEY(const uint8_t* message, uint8_t* key);
