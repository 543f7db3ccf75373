// The host's clock (clock.h): local time from the host, and a BIOS tick
// count that starts at the ticks since local midnight at its first read and
// then advances with the host's monotonic clock, 0x1800B0 ticks a day. When
// the count passes the end of a day it wraps to 0 and the midnight flag is
// set; a read reports the flag and clears it, as interrupt 1Ah does.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace platform {

class HostClock final : public Clock {
 public:
  // Nanoseconds of a monotonic clock.
  using MonotonicSource = int64_t (*)();

  HostClock();
  // For tests: the first read gives start_ticks, and time comes from source.
  HostClock(uint32_t start_ticks, MonotonicSource source);

  DosDateTime local_now() override;
  int64_t calendar_time() override;
  TickReading read_ticks() override;
  void set_midnight_flag(uint8_t value) override { midnight_flag_ = value; }

  // The BIOS midnight flag as it stands (0040:0070).
  uint8_t midnight_flag() const { return midnight_flag_; }

 private:
  MonotonicSource source_;
  bool fixed_start_;
  bool started_ = false;
  uint32_t start_ticks_;
  int64_t start_ns_ = 0;
  uint64_t days_seen_ = 0;
  uint8_t midnight_flag_ = 0;
};

// The host's clock, as clock() gives it when no test clock is installed.
HostClock& host_clock();

}  // namespace platform
