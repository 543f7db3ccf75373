// The report of a change in another file that the pack could not make.
#pragma once

#include <cstdint>

// Reports a failure of a change in another file that the pack survives: a
// red line and a warning entry in the log, format formatted with the base
// path (the definition's path without extension). A data file that is not
// there at all (a board without it) needs no change and says nothing.
void CLEAN_UP_FAILED(const char* format, const char* base_path, int16_t code);
