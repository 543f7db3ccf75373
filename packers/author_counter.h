// The author's message counter that the removal of a message lowers (and its
// restore raises): message_count in the author's user record for a
// main-board message, forum_messages in the author's member record of the
// forum for a forum message, found through the ISAM layer; the new values go
// to the run's journal (packers/pack_journal.h).
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"

// Set while member_def and user_def are both open for this run; the message
// pack sets it after both opens succeeded and clears it at their close.
extern bool counters_open;

// Where the counter that the message's removal lowers lives.
struct CounterPlace {
  bool in_member_file = false;  // else the user file
  RecordPosition position = 0;  // of the record in its data file
  uint8_t id[6] = {};           // the record's sequence (user) or usernum and forum (member)
  uint8_t id_length = 0;
  uint16_t id_offset = 0;
  uint16_t counter_offset = 0;
  int16_t value = 0;  // the counter as it stands
};

// Finds the counter of the author of the message whose 126-byte header is
// given (from at 1, received at 111) for area area_number (0 main board,
// else a forum). 0 with *place filled; 101 when there is none to lower (not
// counters_open, a received message, the author or membership not found);
// or the ISAM layer's code of a search that failed otherwise
// (place->in_member_file then tells in which file).
int16_t FIND_COUNTER(const uint8_t* message, uint16_t area_number, CounterPlace* place);

// The key under which FIND_COUNTER first looks the author of the
// message header up (last name, then first name, each blank-padded to 15
// and zero-ended): changes made in this key's order find their authors in
// neighbouring index nodes, one after another.
void AUTHOR_KEY(const uint8_t* message, uint8_t* key);
