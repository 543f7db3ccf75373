// The critical-error hook of the host layer, standing in for interrupt 24h.
// When a host call fails at the device level (I/O error, read-only file
// system, no medium, ...) the layer calls the installed handler with the DOS
// extended error code of the failure; the handler answers with an action
// code, and the layer retries the call (critical_retry) or fails it
// (critical_fail, the call then returns its failure with that code in
// last_error). Without a handler, device failures fail at once.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr int critical_ignore = 0;
inline constexpr int critical_retry = 1;
inline constexpr int critical_fail = 3;

using CriticalHandler = int (*)(uint16_t extended_error);

// The number of the host call that the handler is answering. The layer
// moves it on (begin_critical_call) when a call meets its first critical
// error, so that a handler can tell the retries of one call from a new one.
uint32_t critical_call_serial();
void begin_critical_call();

// Installs the handler (nullptr removes it).
void set_critical_handler(CriticalHandler handler);
CriticalHandler critical_handler();

}  // namespace platform
