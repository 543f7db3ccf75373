// The installed critical-error handler.

#include "platform/critical_error.h"

namespace platform {

namespace {
CriticalHandler installed_handler = nullptr;
// Unsigned, so it wraps to 0 after 4294967295; a handler can compare two serials for equality but
// not for order.
uint32_t call_serial = 0;
}  // namespace

uint32_t critical_call_serial() { return call_serial; }

void begin_critical_call() { ++call_serial; }

void set_critical_handler(CriticalHandler handler) { installed_handler = handler; }

CriticalHandler critical_handler() { return installed_handler; }

}  // namespace platform
