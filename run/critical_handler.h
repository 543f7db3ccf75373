// The program's critical-error handler. A failing device or disk operation
// is retried twice, about a second apart, and then failed, without putting
// any question to the operator. The handler remembers the code of the
// previous critical error across the whole run: a further error with the
// same code is retried once and fails on its next occurrence. Whatever the
// codes, the third critical error of one call fails it, so that a device
// whose codes alternate is not retried forever.
#pragma once

#include <cstdint>

// The handler's state: the code of the previous critical error (0 at start)
// and how often it has come back since it was first seen or last failed.
extern uint16_t critical_last_code;
extern uint8_t critical_repeats;
// The host call answered last (platform::critical_call_serial) and the
// critical errors it has met.
extern uint32_t critical_call;
extern uint8_t critical_call_errors;
inline constexpr uint8_t critical_errors_per_call = 3;

// Clock ticks waited before each answer (about one second).
inline constexpr uint16_t critical_wait_ticks = 18;

// Makes CRITICAL_HANDLER the host layer's critical-error handler.
void INSTALL_CRITICAL_HANDLER();
// Waits 18 ticks, then answers 1 (retry) or 3 (fail) for the error code.
int CRITICAL_HANDLER(uint16_t extended_error);
// Waits for count (at least 1) changes of the BIOS tick count's low word;
// puts the midnight flag back whenever a read reports that midnight passed.
void WAIT_TICKS(uint16_t count);
