/*
 * Checks the tick count and its midnight flag against a hand-driven time source, then compares the
 * host's real clocks with each other. The fake-source tests share one nanosecond counter, so each
 * sets it before its clock's first read, which fixes the zero point of the span. Tests on real
 * time skip when midnight or a change of second could upset the comparison.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "platform/clock.h"
#include "platform/host_clock.h"

namespace {

using platform::HostClock;
using platform::ticks_per_day;

int64_t fake_ns = 0;
int64_t fake_monotonic() { return fake_ns; }
constexpr int64_t second = 1000000000;

TEST(TickClock, AdvancesAboutEighteenTicksASecondAndWrapsAtMidnight) {
  // A start other than zero shows that only time since the first read counts.
  fake_ns = 5 * second;
  HostClock clock(ticks_per_day - 10, fake_monotonic);
  platform::TickReading reading = clock.read_ticks();
  EXPECT_EQ(reading.ticks, ticks_per_day - 10);
  EXPECT_FALSE(reading.midnight_passed);

  fake_ns += second / 2;  // 9.1 ticks
  EXPECT_EQ(clock.read_ticks().ticks, ticks_per_day - 1);

  fake_ns += second / 2;  // 18.2 ticks from the start: past midnight
  reading = clock.read_ticks();
  EXPECT_EQ(reading.ticks, 8u);
  EXPECT_TRUE(reading.midnight_passed);
  reading = clock.read_ticks();  // the read cleared the flag
  EXPECT_EQ(reading.ticks, 8u);
  EXPECT_FALSE(reading.midnight_passed);

  // The span is now 3601 s, or 65561.5 ticks; cut to 65561 and added to the start, it passes
  // midnight by 65551.
  fake_ns += 3600 * second;  // one hour: 0x1800B0 / 24 ticks
  EXPECT_EQ(clock.read_ticks().ticks, 8u + 65543u);

  // This is the second midnight since the start, so the day count rises from 1 to 2 and raises the
  // flag again.
  fake_ns += 23 * 3600 * second;  // the rest of a day: back at the same count
  reading = clock.read_ticks();
  EXPECT_EQ(reading.ticks, 8u);
  EXPECT_TRUE(reading.midnight_passed);
}

TEST(TickClock, MidnightFlagSetByTheProgramIsReportedByTheNextRead) {
  // Time stands still here, so no midnight can raise the flag by itself.
  fake_ns = 0;
  HostClock clock(100, fake_monotonic);
  EXPECT_FALSE(clock.read_ticks().midnight_passed);
  clock.set_midnight_flag(1);
  EXPECT_EQ(clock.midnight_flag(), 1);
  EXPECT_TRUE(clock.read_ticks().midnight_passed);
  EXPECT_EQ(clock.midnight_flag(), 0);
  EXPECT_FALSE(clock.read_ticks().midnight_passed);
}

TEST(TickClock, HostTicksCountFromLocalMidnightAndNeverGoBack) {
  HostClock clock;
  const platform::DosDateTime now = clock.local_now();
  const platform::TickReading first = clock.read_ticks();
  const double seconds_since_midnight = now.hour * 3600.0 + now.minute * 60.0 + now.second;
  // Near midnight the count could wrap between reads, and the comparisons below would fail.
  if (seconds_since_midnight < 5 || seconds_since_midnight > 86395) GTEST_SKIP() << "midnight";
  EXPECT_NEAR(first.ticks / 18.2065, seconds_since_midnight, 2.0);

  uint32_t last = first.ticks;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t ticks = clock.read_ticks().ticks;
    EXPECT_GE(ticks, last);
    last = ticks;
  }
  const timespec pause = {0, 250000000};
  nanosleep(&pause, nullptr);
  EXPECT_GE(clock.read_ticks().ticks, first.ticks + 3);  // 4.5 ticks in 250 ms
}

TEST(Clock, LocalNowAgreesWithCalendarTime) {
  platform::Clock& clock = platform::clock();
  // Two calendar reads bracket local_now; if they are equal, all three fall in the same second.
  const time_t before = static_cast<time_t>(clock.calendar_time());
  const platform::DosDateTime now = clock.local_now();
  const time_t after = static_cast<time_t>(clock.calendar_time());
  tm local{};
  localtime_r(&before, &local);
  if (before != after) GTEST_SKIP() << "a second passed";
  EXPECT_EQ(now.year, local.tm_year + 1900);
  EXPECT_EQ(now.month, local.tm_mon + 1);
  EXPECT_EQ(now.day, local.tm_mday);
  EXPECT_EQ(now.hour, local.tm_hour);
  EXPECT_EQ(now.minute, local.tm_min);
  EXPECT_EQ(now.second, local.tm_sec);
  EXPECT_LT(now.hundredths, 100);
}

TEST(Clock, InstalledClockReplacesTheHostsUntilRemoved) {
  fake_ns = 0;
  HostClock test_clock(1234, fake_monotonic);
  platform::set_clock(&test_clock);
  EXPECT_EQ(&platform::clock(), &test_clock);
  EXPECT_EQ(platform::clock().read_ticks().ticks, 1234u);
  // The installed pointer must be removed before test_clock, a local, is destroyed.
  platform::set_clock(nullptr);
  EXPECT_EQ(&platform::clock(), &platform::host_clock());
}

}  // namespace
