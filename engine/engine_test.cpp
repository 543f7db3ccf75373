// Engine start-up and shutdown, the file table lookup, use stamps, the
// allocator and the fatal handler.

#include "engine/engine.h"

#include <gtest/gtest.h>

#include "engine/node_buffer.h"
#include "engine/files.h"
#include "tests/support/engine_fixture.h"
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include "indexes/node_cache.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "engine/file_access.h"
#include "records/fixed_records.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::EngineTest;
using test_support::FatalError;
using test_support::ThrowingFatalHooks;

// Exercises the engine through its public calls and checks the globals they leave behind. Plain
// tests start and stop the engine themselves, so each must leave it stopped for the next; the
// stamp tests use a fixture and set stamps and counter by hand to reach the 16-bit wrap without
// 65535 real uses. Fatal paths are caught as exceptions thrown by test hooks, except for one death
// test that checks the real exit code. A second group covers the order of the start checks, a
// restart and stamps of member blocks.
struct StartCase {
  int16_t buffers, files, sectors;
  int16_t expected;
};

TEST(StartEngine, ArgumentsAndRestart) {
  // The refused rows each break one limit: 2 buffers, 0 sectors, -1 files. The row 3, 1, 1 has the
  // fewest buffers and sectors accepted, and 0 files is a valid start.
  const StartCase cases[] = {
      {2, 64, 8, err_bad_start},  {15, 64, 0, err_bad_start}, {15, -1, 8, err_bad_start},
      {3, 1, 1, 0},               {15, 0, 8, 0},              {15, 64, 8, 0},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.buffers << "," << c.files << "," << c.sectors);
    EXPECT_EQ(START_ENGINE(c.buffers, c.files, c.sectors), c.expected);
    EXPECT_EQ(engine_error, c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(START_ENGINE(c.buffers, c.files, c.sectors), err_already_started);
      EXPECT_EQ(STOP_ENGINE(), 0);
    }
    // Holds on both paths: a refused start sets up nothing, and an accepted one has been stopped
    // by now.
    EXPECT_EQ(file_table, nullptr);
    EXPECT_EQ(file_count, 0);
  }
}

TEST(StartEngine, PoolTooLargeForOneBlockFailsCleanly) {
  // 60 images of 8 sectors exceed one 64 KiB block.
  EXPECT_EQ(START_ENGINE(60, 64, 8), err_no_memory);
  EXPECT_EQ(file_table, nullptr);
  // Succeeds only if the failed start left no table behind; otherwise it would give
  // err_already_started.
  EXPECT_EQ(START_ENGINE(15, 64, 8), 0);
  STOP_ENGINE();
}

TEST(StartEngine, BuffersAndBlocksStartEmpty) {
  ASSERT_EQ(START_ENGINE(4, 3, 2), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(node_buffers[i].owner_file, -1);
    EXPECT_EQ(node_buffers[i].changed, 'n');
    EXPECT_EQ(node_buffers[i].lru_stamp, 0);
    EXPECT_EQ(node_buffers[i].image, node_pool + i * NODE_IMAGE_SIZE(2));
    // The 14 is written out rather than taken from node_header_size, so a change of the header's
    // size shows up here.
    EXPECT_EQ(node_buffers[i].entries, node_buffers[i].image + 14);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(file_table[i].state, 'n');
  STOP_ENGINE();
}

TEST(StopEngine, BeforeStartClearsError) {
  // A leftover code, to show that stopping an idle engine still clears the error word.
  engine_error = 99;
  EXPECT_EQ(STOP_ENGINE(), 0);
  EXPECT_EQ(engine_error, 0);
}

TEST(LocateFile, NumbersAndStates) {
  ASSERT_EQ(START_ENGINE(15, 0, 8), 0);
  EXPECT_EQ(LOCATE_FILE(0), nullptr);
  // The engine runs here, but with 0 files the lookup cannot tell that from a stopped one.
  EXPECT_EQ(engine_error, err_not_started);
  STOP_ENGINE();

  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  // Valid numbers run from 0 to 63, so 64 is the first one past the table.
  EXPECT_EQ(LOCATE_FILE(64), nullptr);
  EXPECT_EQ(engine_error, err_bad_file_number);
  EXPECT_EQ(LOCATE_FILE(-1), nullptr);
  EXPECT_EQ(engine_error, err_bad_file_number);
  EXPECT_EQ(LOCATE_FILE(3), nullptr);
  EXPECT_EQ(engine_error, err_not_open);
  {
    // The hooks throw instead of ending the process, so the failure below is reached only if
    // LOCATE_FILE returns.
    ThrowingFatalHooks hooks;
    file_table[5].state = 'x';
    try {
      LOCATE_FILE(5);
      ADD_FAILURE() << "a bad state letter must be fatal";
    } catch (const FatalError& fatal) {
      EXPECT_EQ(fatal.code, fatal_block_state);
    }
    file_table[5].state = 'n';
  }
  STOP_ENGINE();
}

TEST(EngineAlloc, SizesAndZeroFill) {
  // 256 x 256 is exactly 65536, the first size refused; the next call asks for the largest one
  // allowed.
  EXPECT_EQ(ENGINE_ALLOC(256, 256), nullptr);
  void* largest = ENGINE_ALLOC(1, 65535);
  EXPECT_NE(largest, nullptr);
  ENGINE_FREE(largest);
  auto* bytes = static_cast<uint8_t*>(ENGINE_ALLOC(100, 7));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(bytes[i], 0) << i;
  ENGINE_FREE(bytes);
  // A zero count gives one byte, not null, so callers need not treat it as running out of memory.
  void* one = ENGINE_ALLOC(0, 500);
  EXPECT_NE(one, nullptr);
  ENGINE_FREE(one);
  ENGINE_FREE(nullptr);
}

class StampTest : public EngineTest {};

TEST_F(StampTest, PermanentFileCarriesNoStamp) {
  ASSERT_EQ(CREATE_DATA_FILE(0, "PERM.DAT", 26, 0, mode_permanent), 0);
  const uint16_t before = stamp_counter;
  ASSERT_NE(LOCATE_FILE(0), nullptr);
  EXPECT_EQ(file_table[0].use_stamp, 0);
  // The lookup does go through STAMP_USE, but a permanent file must not use up a stamp.
  EXPECT_EQ(stamp_counter, before);
}

TEST_F(StampTest, WrapRenumbersFromTheOldestStamp) {
  // Three non-permanent base blocks with stamps 5, 9 and 0 (none).
  file_table[0].use_stamp = 5;
  file_table[1].use_stamp = 9;
  file_table[2].use_stamp = 0;
  stamp_counter = 0xFFFF;
  // The counter wraps from 65535 to 0. The oldest stamp is 5, so 4 is taken off each nonzero
  // stamp, and the new one is 65536 - 5 + 1 = 65532.
  EXPECT_EQ(STAMP_USE(&file_table[3]), 65532);
  EXPECT_EQ(file_table[0].use_stamp, 1);
  EXPECT_EQ(file_table[1].use_stamp, 5);
  // A block without a stamp stays so; subtracting from 0 would wrap and make it look recently
  // used.
  EXPECT_EQ(file_table[2].use_stamp, 0);
  EXPECT_EQ(file_table[3].use_stamp, 65532);
  EXPECT_EQ(stamp_counter, 65532);
}

TEST_F(StampTest, WrapWithOldestAtOneLeavesStampZero) {
  file_table[0].use_stamp = 1;
  file_table[1].use_stamp = 700;
  stamp_counter = 0xFFFF;
  EXPECT_EQ(STAMP_USE(&file_table[2]), 0);
  EXPECT_EQ(stamp_counter, 0);
  EXPECT_EQ(file_table[0].use_stamp, 1);
  EXPECT_EQ(file_table[1].use_stamp, 700);
  EXPECT_EQ(file_table[2].use_stamp, 0);
}

TEST_F(StampTest, FatalCallsBothHooksWithTheCode) {
  try {
    ENGINE_FATAL(fatal_tree_depth);
    ADD_FAILURE() << "ENGINE_FATAL returned";
  } catch (const FatalError& fatal) {
    // The exit hook is handed 0, so this code can only have come through the report hook.
    EXPECT_EQ(fatal.code, fatal_tree_depth);
  }
}

}  // namespace

namespace {

TEST(EngineFatalDeathTest, DefaultHooksEndTheProgramWithCode13) {
  // Null puts the default hooks back, so that the exit code seen is the engine's own.
  SET_FATAL_HOOKS(nullptr, nullptr);
  // The call runs in a child process, so its exit does not end the test program; the empty pattern
  // accepts any error output.
  EXPECT_EXIT(ENGINE_FATAL(fatal_negative_count), testing::ExitedWithCode(13), "");
}

}  // namespace

// The checks of start-up and of the stamps that choose a file to close.
namespace start_checks {
namespace {

using platform::get_le16;
using platform::get_le32;
using platform::put_le16;
using platform::put_le32;
using test_support::CallKind;
using test_support::EngineTest;
using test_support::FaultFileSystem;
using test_support::read_file;
using test_support::ScopedFileSystem;
using test_support::write_file;

// ---- engine start-up ----

TEST(StartEngine, BadArgumentsAreRefusedBeforeTheRunningCheck) {
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  FileControlBlock* table = file_table;
  // Both refusals apply here, and the bad argument wins over the running engine.
  EXPECT_EQ(START_ENGINE(2, 64, 8), err_bad_start);
  EXPECT_EQ(START_ENGINE(15, 64, 8), err_already_started);
  // The same pointer and count show that neither refused start replaced the table in use.
  EXPECT_EQ(file_table, table);
  EXPECT_EQ(file_count, 64);
  STOP_ENGINE();
}

TEST(StartEngine, RestartBeginsWithFreshCounters) {
  ASSERT_EQ(START_ENGINE(15, 64, 8), 0);
  stamp_counter = 700;
  open_count = 3;
  lru_clock = 900;
  STOP_ENGINE();
  // Set after the stop, so only the next start can bring back 97.
  format_signature = 5;
  // Sizes differ from the first start, so a value left over from it would fail the checks below.
  ASSERT_EQ(START_ENGINE(4, 8, 2), 0);
  EXPECT_EQ(stamp_counter, 0);
  EXPECT_EQ(open_count, 0);
  EXPECT_EQ(lru_clock, 0);
  EXPECT_EQ(format_signature, 97);
  EXPECT_EQ(buffer_count, 4);
  EXPECT_EQ(file_count, 8);
  EXPECT_EQ(sector_count, 2);
  STOP_ENGINE();
}

TEST_F(StampTest, WrapTakesTheOldestStampAmongBaseBlocksOnly) {
  file_table[0].use_stamp = 5;
  file_table[1].use_stamp = 9;
  // A member block's stamp does not decide how far the stamps drop.
  file_table[2].header.member_number = 1;
  file_table[2].use_stamp = 2;
  stamp_counter = 0xFFFF;
  // Had the member's stamp 2 counted as the oldest, only 1 would be taken off: the results would
  // be 65535 here and 4 and 8 below.
  EXPECT_EQ(STAMP_USE(&file_table[3]), 65532);
  EXPECT_EQ(file_table[0].use_stamp, 1);
  EXPECT_EQ(file_table[1].use_stamp, 5);
  file_table[2].header.member_number = 0;
}

}  // namespace
}  // namespace start_checks
