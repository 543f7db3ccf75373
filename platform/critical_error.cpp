// The installed critical-error handler.

#include "platform/critical_error.h"

namespace platform {

namespace {
CriticalHandler installed_handler = nullptr;
}

void set_critical_handler(CriticalHandler handler) { installed_handler = handler; }

CriticalHandler critical_handler() { return installed_handler; }

}  // namespace platform
