// CRITICAL_HANDLER and WAIT_TICKS. The handler runs inside a file call of
// the host layer; it touches only its own remembered code and count and
// the tick count, and calls no file service.

#include "run/critical_handler.h"

#include <thread>

#include "platform/clock.h"
#include "platform/critical_error.h"

uint16_t critical_last_code = 0;
uint8_t critical_repeats = 0;
uint32_t critical_call = 0;
uint8_t critical_call_errors = 0;

void INSTALL_CRITICAL_HANDLER() { platform::set_critical_handler(CRITICAL_HANDLER); }

int CRITICAL_HANDLER(uint16_t extended_error) {
  WAIT_TICKS(critical_wait_ticks);
  const uint32_t call = platform::critical_call_serial();
  if (call != critical_call) {
    critical_call = call;
    critical_call_errors = 0;
  }
  // A device whose codes alternate would never repeat one: the third
  // critical error of one call fails it whatever its codes.
  const bool third_of_call = ++critical_call_errors >= critical_errors_per_call;
  if (extended_error != critical_last_code) {
    critical_last_code = extended_error;
    critical_repeats = 0;
    return third_of_call ? platform::critical_fail : platform::critical_retry;
  }
  if (++critical_repeats >= 2 || third_of_call) {
    critical_repeats = 0;
    return platform::critical_fail;
  }
  return platform::critical_retry;
}

void WAIT_TICKS(uint16_t count) {
  platform::Clock& clock = platform::clock();
  platform::TickReading reading = clock.read_ticks();
  if (reading.midnight_passed) clock.set_midnight_flag(1);
  uint16_t last = static_cast<uint16_t>(reading.ticks);
  while (count > 0) {
    reading = clock.read_ticks();
    if (reading.midnight_passed) clock.set_midnight_flag(1);
    uint16_t now = static_cast<uint16_t>(reading.ticks);
    if (now != last) {
      last = now;
      --count;
    } else {
      std::this_thread::yield();
    }
  }
}
