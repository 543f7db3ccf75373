// The record files under injected faults: failed positioning, short reads
// and short writes, failures during growth, header writes and deletion.

#include <gtest/gtest.h>

#include <string>

#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::CallKind;
using test_support::EngineTest;
using test_support::FaultFileSystem;
using test_support::read_file;
using test_support::ScopedFileSystem;

// Slot 0 holds a file of four 26-byte records at 130, 156, 182 and 208, ending at 234. The tests
// install faults_ themselves after this setup, so its calls are neither counted nor made to fail.
class FaultTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(CREATE_DATA_FILE(0, "DATA.DAT", 26, 0, 2), 0);
    for (int i = 0; i < 4; ++i) ASSERT_NE(NEW_FIXED_RECORD(0), 0u);
    uint8_t record[26];
    for (RecordPosition p = 130; p < 234; p += 26) {
      // Each byte holds its own file offset (the last is 233, so none wraps), which lets a test
      // tell from the data where a read really took place.
      for (int i = 0; i < 26; ++i) record[i] = static_cast<uint8_t>(p + i);
      ASSERT_EQ(WRITE_FIXED_RECORD(0, p, record), 0);
    }
  }
  FileControlBlock* block() { return &file_table[0]; }

  FaultFileSystem faults_;
};

TEST_F(FaultTest, SequentialTransfersPositionOnce) {
  ScopedFileSystem scoped(faults_);
  uint8_t buffer[10];
  // The setup left the position at 234, so this read seeks. It ends at 110, where the next one
  // starts, and that one needs no seek.
  ASSERT_EQ(BLOCK_IO(io_read, block(), 100, buffer, 10), 0);
  ASSERT_EQ(BLOCK_IO(io_read, block(), 110, buffer, 10), 0);
  EXPECT_EQ(faults_.calls(CallKind::seek), 1u);

  faults_.reset();
  // The position is 110 after the reads, so the write seeks back to 100. It ends at 110 again, so
  // reading the same bytes needs a second seek.
  ASSERT_EQ(BLOCK_IO(io_write, block(), 100, buffer, 10), 0);
  ASSERT_EQ(BLOCK_IO(io_read, block(), 100, buffer, 10), 0);
  EXPECT_EQ(faults_.calls(CallKind::seek), 2u);
}

TEST_F(FaultTest, FailedTransfersForceANewPositioning) {
  struct Case {
    const char* what;
    int16_t direction;
    int16_t expected;
  } cases[] = {
      {"positioning fails", io_read, err_seek_failed},
      {"short read", io_read, err_read_failed},
      {"short write", io_write, err_write_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedFileSystem scoped(faults_);
    faults_.reset();
    // Start from a known position so that the failing transfer must seek.
    uint8_t buffer[26] = {};
    ASSERT_EQ(BLOCK_IO(io_read, block(), 130, buffer, 26), 0);
    // Calls are counted from the reset above. The read at 130 makes the first seek and the first
    // read, so number 2 strikes the transfer at 182.
    if (c.expected == err_seek_failed) faults_.fail_call(CallKind::seek, 2, platform::dos_seek_error);
    if (c.expected == err_read_failed) faults_.short_read(2, 5);
    if (c.expected == err_write_failed) faults_.disk_full_after(5);

    EXPECT_EQ(BLOCK_IO(c.direction, block(), 182, buffer, 26), c.expected);
    EXPECT_EQ(engine_error, c.expected);
    // After a failure the real file pointer is uncertain, so the cached position must be dropped.
    EXPECT_EQ(block()->cached_position, cached_position_invalid);

    faults_.reset();
    // The good read ended at 156. Had the failed transfer left that value cached, this read would
    // skip its seek and take bytes from the wrong place. Record 156 is also untouched by the
    // partial write at 182.
    ASSERT_EQ(BLOCK_IO(io_read, block(), 156, buffer, 26), 0);
    EXPECT_EQ(faults_.calls(CallKind::seek), 1u);
    EXPECT_EQ(buffer[0], 156 & 0xFF);
    EXPECT_EQ(block()->cached_position, 182u);
  }
}

TEST_F(FaultTest, ReadPastTheEndOfTheFileRepositions) {
  ScopedFileSystem scoped(faults_);
  uint8_t buffer[26];
  // The pointer stands at the end already, so the first read needs no seek.
  ASSERT_EQ(block()->cached_position, 234u);
  EXPECT_EQ(BLOCK_IO(io_read, block(), 234, buffer, 26), err_read_failed);
  EXPECT_EQ(faults_.calls(CallKind::seek), 0u);
  // Same position as before, yet it seeks, because the first failure made the cached position
  // invalid.
  EXPECT_EQ(BLOCK_IO(io_read, block(), 234, buffer, 26), err_read_failed);
  EXPECT_EQ(faults_.calls(CallKind::seek), 1u);
}

TEST_F(FaultTest, FailingFillDuringGrowthIsNoError) {
  ASSERT_EQ(CREATE_DATA_FILE(1, "GROW.DAT", 414, 4096, 2), 0);
  ScopedFileSystem scoped(faults_);
  // The first write of the call is the fill; the header write follows.
  faults_.fail_call(CallKind::write, 1, platform::dos_write_fault);
  // The allocation succeeds although the fill failed. Both ends name the last byte, 414 + 414 - 1
  // = 827, while the file on disk still has 414 bytes.
  EXPECT_EQ(NEW_FIXED_RECORD(1), 414u);
  EXPECT_EQ(engine_error, 0);
  EXPECT_EQ(file_table[1].header.logical_end, 827);
  EXPECT_EQ(file_table[1].header.physical_end, 827);
  EXPECT_EQ(read_file("GROW.DAT").size(), 414u);

  // The record's own write grows the file.
  uint8_t record[414] = {'R'};
  EXPECT_EQ(WRITE_FIXED_RECORD(1, 414, record), 0);
  EXPECT_EQ(read_file("GROW.DAT").size(), 828u);
}

TEST_F(FaultTest, FailedMarkWriteKeepsTheChain) {
  const std::string before = read_file("DATA.DAT");
  ScopedFileSystem scoped(faults_);
  // The mark in the record is the first write of a deletion. When it fails, the chain and the
  // active count must stay as they were, or the chain would lead to a record that was never
  // marked.
  faults_.fail_call(CallKind::write, 1, platform::dos_write_fault);
  EXPECT_EQ(DELETE_FIXED_RECORD(0, 156), err_write_failed);
  EXPECT_EQ(block()->header.free_chain, 0u);
  EXPECT_EQ(block()->header.active_count, 4);
  EXPECT_EQ(read_file("DATA.DAT"), before);
  // The file stays usable: the next allocation grows it.
  EXPECT_EQ(NEW_FIXED_RECORD(0), 234u);
}

TEST_F(FaultTest, FailedHeaderWriteAtOpenClosesTheFile) {
  // Closed before the faults are installed, so the one close counted below is the one the failed
  // open makes itself.
  ASSERT_EQ(CLOSE_FILE(0), 0);
  const std::string before = read_file("DATA.DAT");
  ScopedFileSystem scoped(faults_);
  faults_.fail_call(CallKind::write, 1, platform::dos_write_fault);
  // Mode 0x22 differs from the stored 2, so the open writes the header back.
  EXPECT_EQ(OPEN_FILE(0, "DATA.DAT", 0x22), err_write_failed);
  EXPECT_EQ(block()->state, 'n');
  EXPECT_EQ(faults_.calls(CallKind::close), 1u);
  EXPECT_EQ(read_file("DATA.DAT"), before);
}

TEST_F(FaultTest, CreateThatTheSystemRefuses) {
  ScopedFileSystem scoped(faults_);
  faults_.fail_call(CallKind::create, 1, platform::dos_access_denied);
  EXPECT_EQ(CREATE_DATA_FILE(2, "NEW.DAT", 26, 0, 2), err_create_failed);
  // A refused create must leave the slot in the same state as a closed one.
  EXPECT_EQ(file_table[2].state, 'n');
}

TEST_F(FaultTest, CloseThatTheSystemRefuses) {
  ScopedFileSystem scoped(faults_);
  faults_.fail_call(CallKind::close, 1, platform::dos_invalid_handle);
  EXPECT_EQ(CLOSE_FILE(0), err_close_failed);
  // The error is reported, but the slot is given up all the same.
  EXPECT_EQ(block()->state, 'n');
}

}  // namespace
