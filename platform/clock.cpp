// The host clock and the installed clock.

#include <time.h>

#include "platform/host_clock.h"

namespace platform {

namespace {

constexpr int64_t ns_per_second = 1000000000;
constexpr int64_t seconds_per_day = 86400;

int64_t host_monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * ns_per_second + now.tv_nsec;
}

// Ticks in a span of nanoseconds: span * 0x1800B0 / one day, without
// overflow for any span a run can see.
uint64_t ticks_in(int64_t span_ns) {
  const uint64_t seconds = static_cast<uint64_t>(span_ns / ns_per_second);
  const uint64_t rest_ns = static_cast<uint64_t>(span_ns % ns_per_second);
  const uint64_t scaled = seconds * ticks_per_day + rest_ns * ticks_per_day / ns_per_second;
  return scaled / seconds_per_day;
}

uint32_t ticks_since_local_midnight() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  const int64_t seconds = local.tm_hour * 3600 + local.tm_min * 60 + (local.tm_sec % 60);
  const uint64_t ticks = ticks_in(seconds * ns_per_second + now.tv_nsec);
  return static_cast<uint32_t>(ticks % ticks_per_day);
}

Clock* installed = nullptr;

}  // namespace

HostClock::HostClock() : source_(host_monotonic_ns), fixed_start_(false), start_ticks_(0) {}

HostClock::HostClock(uint32_t start_ticks, MonotonicSource source)
    : source_(source), fixed_start_(true), start_ticks_(start_ticks % ticks_per_day) {}

DosDateTime HostClock::local_now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  DosDateTime result;
  result.year = static_cast<uint16_t>(local.tm_year + 1900);
  result.month = static_cast<uint8_t>(local.tm_mon + 1);
  result.day = static_cast<uint8_t>(local.tm_mday);
  result.hour = static_cast<uint8_t>(local.tm_hour);
  result.minute = static_cast<uint8_t>(local.tm_min);
  result.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  result.hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
  return result;
}

// The calendar time is read from the same clock as local_now: the C library's
// time() reads a coarser copy that can still show the last second for a few
// milliseconds after the date and time of day have passed into the next one.
int64_t HostClock::calendar_time() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

TickReading HostClock::read_ticks() {
  if (!started_) {
    started_ = true;
    start_ns_ = source_();
    if (!fixed_start_) start_ticks_ = ticks_since_local_midnight();
  }
  int64_t span = source_() - start_ns_;
  if (span < 0) span = 0;
  const uint64_t total = start_ticks_ + ticks_in(span);
  const uint64_t days = total / ticks_per_day;
  if (days > days_seen_) {
    days_seen_ = days;
    midnight_flag_ = 1;
  }
  TickReading reading{static_cast<uint32_t>(total % ticks_per_day), midnight_flag_ != 0};
  midnight_flag_ = 0;
  return reading;
}

HostClock& host_clock() {
  static HostClock* instance = new HostClock;  // lives to the end of the program
  return *instance;
}

Clock& clock() { return installed ? *installed : host_clock(); }

void set_clock(Clock* replacement) { installed = replacement; }

}  // namespace platform
