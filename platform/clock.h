// Clock services: the DOS date and time, the C calendar time, and the BIOS
// tick count (about 18.2 ticks a second, counted from midnight, taken from a
// monotonic clock) with its midnight flag. A test may install its own clock.
#pragma once

#include <cstdint>

namespace platform {

struct DosDateTime {
  uint16_t year;    // four digits
  uint8_t month;    // 1-12
  uint8_t day;      // 1-31
  uint8_t hour;     // 0-23
  uint8_t minute;   // 0-59
  uint8_t second;   // 0-59
  uint8_t hundredths;
};

// BIOS ticks in a day (interrupt 1Ah wraps the count here).
inline constexpr uint32_t ticks_per_day = 0x1800B0;

struct TickReading {
  uint32_t ticks;         // ticks since midnight
  bool midnight_passed;   // midnight passed since the previous read (cleared by the read)
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual DosDateTime local_now() = 0;        // DOS functions 2Ah and 2Ch
  virtual int64_t calendar_time() = 0;        // seconds since 1 January 1970 (C time)
  virtual TickReading read_ticks() = 0;       // interrupt 1Ah function 00h
  // Sets the BIOS midnight flag (byte 0040:0070) so that DOS sees the change
  // of date at its next clock read.
  virtual void set_midnight_flag(uint8_t value) = 0;
};

Clock& clock();
// Installs a clock (not owned); nullptr puts the host's back.
void set_clock(Clock* replacement);

}  // namespace platform
