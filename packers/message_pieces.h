// Pieces of the message pack (COMVAT) that the restore of its removed
// messages uses as they are, so that both write the same new file, the same
// counters and the same journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Opens the member and user files for the counters (both stay open): true
// when both opened; false when one is not there at all. One that is there
// and does not open ends the run with exit code 10, the new file (file
// number 1) deleted when made is set.
bool OPEN_MESSAGE_COUNTER_FILES(bool made);
// The stored name of the file attached to the message record of n bytes
// (its marker and text found in the body), "" otherwise.
std::string MESSAGE_ATTACHMENT_NAME(const uint8_t* record, uint16_t n);
// With the counter files open: puts into the run's journal the counter of
// each author given (the 31 bytes of a message's from field, one entry per
// message) raised by one for each of that author's messages (at most 5000).
void JOURNAL_RAISED_COUNTERS(const std::vector<std::string>& authors, uint16_t area_number);
