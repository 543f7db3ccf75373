#include "run/critical_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "platform/critical_error.h"

namespace {

// A clock whose tick count moves on by one every `reads_per_tick` reads and
// reports midnight on one chosen read.
class SteppingClock : public platform::Clock {
 public:
  platform::DosDateTime local_now() override { return {2026, 3, 5, 10, 20, 30, 0}; }
  int64_t calendar_time() override { return 0; }
  platform::TickReading read_ticks() override {
    ++reads;
    if (reads % reads_per_tick == 0) ++ticks;
    return {ticks, reads == midnight_on_read};
  }
  void set_midnight_flag(uint8_t value) override { midnight_flags.push_back(value); }

  uint32_t ticks = 0xFFFF0;  // near a wrap of the low word
  uint32_t reads = 0;
  uint32_t reads_per_tick = 1;
  uint32_t midnight_on_read = 0;
  std::vector<uint8_t> midnight_flags;
};

class CriticalHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&clock);
    critical_last_code = 0;
    critical_repeats = 0;
  }
  void TearDown() override { platform::set_clock(nullptr); }
  SteppingClock clock;
};

TEST_F(CriticalHandler, WaitCountsChangesOfTheTickCount) {
  clock.reads_per_tick = 3;
  const uint32_t start = clock.ticks;
  WAIT_TICKS(18);
  EXPECT_EQ(clock.ticks - start, 18u);  // across the wrap of the low word
  EXPECT_LE(clock.reads, 18u * 3 + 1);
}

TEST_F(CriticalHandler, WaitPutsTheMidnightFlagBack) {
  clock.midnight_on_read = 5;
  WAIT_TICKS(10);
  EXPECT_EQ(clock.midnight_flags, std::vector<uint8_t>{1});
}

// The same code at the start of a run: two retries, then a failure; the
// code stays remembered, so in the next call its first coming is retried
// and the second fails. Another code starts afresh. Whatever the codes, the
// third critical error of one call fails it.
TEST_F(CriticalHandler, RetriesTwiceThenFailsWithTheRememberedCode) {
  struct {
    bool new_call;  // the host layer begins a call before this error
    uint16_t code;
    int answer;
  } sequence[] = {
      {true, 21, platform::critical_retry},  {false, 21, platform::critical_retry},
      {false, 21, platform::critical_fail},  {true, 21, platform::critical_retry},
      {false, 21, platform::critical_fail},  {true, 19, platform::critical_retry},
      {false, 21, platform::critical_retry}, {false, 21, platform::critical_fail},
      {true, 21, platform::critical_retry},  {true, 19, platform::critical_retry},
      {false, 21, platform::critical_retry}, {false, 19, platform::critical_fail},
      {true, 19, platform::critical_retry},
  };
  for (size_t i = 0; i < std::size(sequence); ++i) {
    if (sequence[i].new_call) platform::begin_critical_call();
    const uint32_t reads_before = clock.reads;
    EXPECT_EQ(CRITICAL_HANDLER(sequence[i].code), sequence[i].answer) << "occurrence " << i + 1;
    // One reading to start from, then one for each of the 18 ticks waited.
    EXPECT_EQ(clock.reads - reads_before, critical_wait_ticks + 1u) << "each answer waits about a second";
  }
}

TEST_F(CriticalHandler, InstalledInTheHostLayer) {
  INSTALL_CRITICAL_HANDLER();
  EXPECT_EQ(platform::critical_handler(), &CRITICAL_HANDLER);
  platform::set_critical_handler(nullptr);
}

}  // namespace
