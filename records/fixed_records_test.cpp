// Fixed-length records: allocation, the chain of deleted records, growth
// with its 0xFF fill, transfers and their checks.

#include "records/fixed_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"
#include <cstdint>
#include <functional>
#include "indexes/node_cache.h"
#include "platform/file_system.h"
#include "engine/file_access.h"
#include "tests/support/fault_file_system.h"

namespace {

using test_support::EngineTest;
using test_support::read_file;

class FixedRecordsTest : public EngineTest {
 protected:
  void create(uint16_t record_length = 414, uint16_t extension = 4096) {
    ASSERT_EQ(CREATE_DATA_FILE(1, "USERS.TMP", record_length, extension, 2), 0);
  }
  const FileHeader& header() { return file_table[1].header; }
  FileHeader on_disk() {
    FileHeader h{};
    const std::string file = read_file("USERS.TMP");
    EXPECT_GE(file.size(), 64u);
    DECODE_HEADER(reinterpret_cast<const uint8_t*>(file.data()), &h);
    return h;
  }
};

TEST_F(FixedRecordsTest, FirstRecordGrowsTheFileAheadWithFill) {
  create();
  EXPECT_EQ(NEW_FIXED_RECORD(1), 414u);
  EXPECT_EQ(header().logical_end, 827);
  EXPECT_EQ(header().physical_end, 4095);
  std::string file = read_file("USERS.TMP");
  ASSERT_EQ(file.size(), 4096u);
  EXPECT_EQ(file.substr(414), std::string(4096 - 414, '\xFF'));

  EXPECT_EQ(NEW_FIXED_RECORD(1), 828u);
  file = read_file("USERS.TMP");
  EXPECT_EQ(file.substr(414), std::string(4096 - 414, '\xFF'));
  const FileHeader h = on_disk();
  EXPECT_EQ(h.logical_end, 1241);
  EXPECT_EQ(h.physical_end, 4095);
  EXPECT_EQ(h.active_count, 2);
  EXPECT_EQ(h.serial_number, 2u);
  EXPECT_EQ(last_serial, 2u);

  // Growth past the first step adds another extension_size.
  for (int i = 0; i < 7; ++i) NEW_FIXED_RECORD(1);
  EXPECT_EQ(header().logical_end, 4139);
  EXPECT_EQ(header().physical_end, 8191);
  EXPECT_EQ(read_file("USERS.TMP").size(), 8192u);
}

TEST_F(FixedRecordsTest, WithoutExtensionEachSlotFollowsTheLast) {
  create(26, 0);
  EXPECT_EQ(NEW_FIXED_RECORD(1), 130u);
  EXPECT_EQ(NEW_FIXED_RECORD(1), 156u);
  EXPECT_EQ(header().physical_end, 181);
  // Nothing was filled: the file holds only the header area.
  EXPECT_EQ(read_file("USERS.TMP").size(), 130u);
  const uint8_t record[26] = {'A'};
  EXPECT_EQ(WRITE_FIXED_RECORD(1, 156, record), 0);
  EXPECT_EQ(read_file("USERS.TMP").size(), 182u);
}

TEST_F(FixedRecordsTest, DeletedRecordsFormAStack) {
  create();
  ASSERT_EQ(NEW_FIXED_RECORD(1), 414u);
  ASSERT_EQ(NEW_FIXED_RECORD(1), 828u);
  uint8_t record[414];
  for (int i = 0; i < 414; ++i) record[i] = static_cast<uint8_t>('a' + i % 26);
  ASSERT_EQ(WRITE_FIXED_RECORD(1, 414, record), 0);
  ASSERT_EQ(WRITE_FIXED_RECORD(1, 828, record), 0);

  EXPECT_EQ(DELETE_FIXED_RECORD(1, 414), 0);
  EXPECT_EQ(DELETE_FIXED_RECORD(1, 828), 0);
  EXPECT_EQ(header().free_chain, 828u);
  EXPECT_EQ(header().active_count, 0);
  const std::string file = read_file("USERS.TMP");
  EXPECT_EQ(file.substr(828, 5), std::string("\xFF\x9E\x01\x00\x00", 5));
  EXPECT_EQ(file.substr(833, 409), std::string(reinterpret_cast<char*>(record) + 5, 409));
  EXPECT_EQ(on_disk().free_chain, 828u);

  EXPECT_EQ(DELETE_FIXED_RECORD(1, 828), err_already_deleted);
  EXPECT_EQ(header().active_count, 0);

  EXPECT_EQ(NEW_FIXED_RECORD(1), 828u);
  EXPECT_EQ(NEW_FIXED_RECORD(1), 414u);
  EXPECT_EQ(header().free_chain, 0u);
  EXPECT_EQ(NEW_FIXED_RECORD(1), 1242u);
  EXPECT_EQ(on_disk().active_count, 3);
}

// A slot whose first byte is 0xFF is deleted already (or was never written):
// chaining it again would turn the chain of deleted records into a loop.
TEST_F(FixedRecordsTest, ARecordMarkedDeletedIsNotDeletedAgain) {
  create();
  uint8_t record[414];
  for (int i = 0; i < 414; ++i) record[i] = static_cast<uint8_t>('a' + i % 26);
  for (RecordPosition p : {414u, 828u, 1242u}) {
    ASSERT_EQ(NEW_FIXED_RECORD(1), p);
    ASSERT_EQ(WRITE_FIXED_RECORD(1, p, record), 0);
  }
  ASSERT_EQ(NEW_FIXED_RECORD(1), 1656u);  // handed out, never written: all 0xFF
  ASSERT_EQ(DELETE_FIXED_RECORD(1, 414), 0);
  ASSERT_EQ(DELETE_FIXED_RECORD(1, 828), 0);
  const std::string before = read_file("USERS.TMP");
  struct Case {
    const char* what;
    RecordPosition position;
  } cases[] = {
      {"the first on the chain", 828},
      {"further down the chain", 414},
      {"a slot never written", 1656},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DELETE_FIXED_RECORD(1, c.position), err_already_deleted);
    EXPECT_EQ(engine_error, err_already_deleted);
    EXPECT_EQ(header().free_chain, 828u);
    EXPECT_EQ(header().active_count, 2);
    EXPECT_EQ(read_file("USERS.TMP"), before);
  }
  // The chain still ends: 828, 414, then new space.
  EXPECT_EQ(NEW_FIXED_RECORD(1), 828u);
  EXPECT_EQ(NEW_FIXED_RECORD(1), 414u);
  EXPECT_EQ(NEW_FIXED_RECORD(1), 2070u);
}

TEST_F(FixedRecordsTest, ChainToAnUnmarkedRecordIsRefused) {
  create();
  ASSERT_EQ(NEW_FIXED_RECORD(1), 414u);
  uint8_t record[414] = {'J'};
  ASSERT_EQ(WRITE_FIXED_RECORD(1, 414, record), 0);
  file_table[1].header.free_chain = 414;
  const int32_t active = header().active_count;
  EXPECT_EQ(NEW_FIXED_RECORD(1), 0u);
  EXPECT_EQ(engine_error, err_chain_broken);
  EXPECT_EQ(header().active_count, active);
  EXPECT_EQ(last_serial, 0u);
}

TEST_F(FixedRecordsTest, PositionAndBufferChecks) {
  create();
  ASSERT_EQ(NEW_FIXED_RECORD(1), 414u);
  uint8_t record[414] = {};
  struct Case {
    RecordPosition position;
    void* buffer;
    int16_t expected;
  } cases[] = {
      {828, record, err_past_end}, {0, record, err_zero_position}, {414, nullptr, err_no_buffer},
      {414, record, 0},
      // Only the start of a slot is a record position: never the header
      // area, never a place between slots, even below logical_end.
      {1, record, err_zero_position}, {413, record, err_zero_position}, {415, record, err_zero_position},
      {827, record, err_zero_position},
      // Positions compare unsigned: one with the top bit set is past the end.
      {0x80000000u, record, err_past_end}, {0xFFFFFFFFu, record, err_past_end},
  };
  const std::string header_area = read_file("USERS.TMP").substr(0, 414);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(READ_FIXED_RECORD(1, c.position, c.buffer), c.expected);
    EXPECT_EQ(WRITE_FIXED_RECORD(1, c.position, c.buffer), c.expected);
    EXPECT_EQ(engine_error, c.expected);
  }
  EXPECT_EQ(read_file("USERS.TMP").substr(0, 414), header_area) << "nothing was written into the header area";
  EXPECT_EQ(DELETE_FIXED_RECORD(1, 828), err_past_end);
  EXPECT_EQ(DELETE_FIXED_RECORD(1, 0), err_zero_position);
  EXPECT_EQ(DELETE_FIXED_RECORD(1, 1), err_zero_position);
  EXPECT_EQ(READ_FIXED_RECORD(5, 414, record), err_not_open);
}

TEST_F(FixedRecordsTest, KindAndReadOnlyChecks) {
  ASSERT_EQ(CREATE_DATA_FILE(2, "VAR.DAT", 100, 0, 2 | 4), 0);
  EXPECT_EQ(NEW_FIXED_RECORD(2), 0u);
  EXPECT_EQ(engine_error, err_wrong_kind);
  EXPECT_EQ(DELETE_FIXED_RECORD(2, 200), err_wrong_kind);

  create();
  ASSERT_EQ(NEW_FIXED_RECORD(1), 414u);
  ASSERT_EQ(CLOSE_FILE(1), 0);
  ASSERT_EQ(OPEN_FILE(1, "USERS.TMP", 2 | 8), 0);
  uint8_t record[414] = {};
  EXPECT_EQ(NEW_FIXED_RECORD(1), 0u);
  EXPECT_EQ(engine_error, err_read_only);
  EXPECT_EQ(WRITE_FIXED_RECORD(1, 414, record), err_read_only);
  EXPECT_EQ(DELETE_FIXED_RECORD(1, 414), err_read_only);
  EXPECT_EQ(READ_FIXED_RECORD(1, 414, record), 0);
}

TEST_F(FixedRecordsTest, SerialNumberWrap) {
  create();
  file_table[1].header.serial_number = 0xFFFFFFFFu;
  EXPECT_EQ(NEW_FIXED_RECORD(1), 0u);
  EXPECT_EQ(engine_error, err_serial_overflow);
  EXPECT_EQ(header().serial_number, 0u);
  EXPECT_EQ(header().active_count, 0);
  EXPECT_EQ(last_serial, 0u);
  EXPECT_EQ(NEW_FIXED_RECORD(1), 414u);
  EXPECT_EQ(last_serial, 1u);
}

TEST_F(FixedRecordsTest, GrowthPastTheLargestPositionIsRefused) {
  create(26, 0);
  file_table[1].header.logical_end = 0x7FFFFFF0;
  file_table[1].header.physical_end = 0x7FFFFFF0;
  EXPECT_EQ(NEW_FIXED_RECORD(1), 0u);
  EXPECT_EQ(engine_error, err_file_full);
  // The end stays where it was, so a header written later is not damaged.
  EXPECT_EQ(header().logical_end, 0x7FFFFFF0);
}

TEST_F(FixedRecordsTest, ReleaseRecordOnlyClearsTheError) {
  engine_error = 30;
  EXPECT_EQ(RELEASE_RECORD(1, 0, 414), 0);
  EXPECT_EQ(engine_error, 0);
}

// Records appended in numbers leave the file that appending them one at a
// time leaves: the same slots, the same header, the same growth and fill,
// whatever the record length and extension, with a deleted slot waiting on
// the chain, and with the serial number close to its wrap.
// Three roads to the same file: a slot at a time, slots in numbers, and
// records added in numbers at the end (with one slot at a time where a
// deleted slot waits or the serial numbers run out).
TEST_F(FixedRecordsTest, SlotsInNumbersLeaveWhatSlotsOneByOneLeave) {
  struct Case {
    uint16_t record_length, extension;
    int records;
    uint16_t wanted;  // slots asked for at a time
    bool deleted_first = false;
    uint32_t serial = 0;
  } cases[] = {
      {26, 4096, 1000, 2520}, {26, 4096, 1000, 7},  {414, 4096, 300, 158}, {26, 0, 50, 9},
      {26, 30, 50, 9},        {26, 52, 50, 5},      {26, 77, 50, 9},  // grown space a byte short of two slots
      {26, 4096, 400, 100, true},
      {26, 4096, 20, 16, false, 0xFFFFFFFFu - 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.record_length << "/" << c.extension << " by " << c.wanted
                                    << (c.deleted_first ? " after a delete" : ""));
    std::string files[3];
    std::string slots[3];
    for (int numbers = 0; numbers < 3; ++numbers) {
      ASSERT_EQ(CREATE_DATA_FILE(1, "ONE.DAT", c.record_length, c.extension, 2), 0);
      file_table[1].header.serial_number = c.serial;
      std::vector<uint8_t> record(c.record_length);
      auto fill = [&](int n) {
        for (size_t b = 0; b < record.size(); ++b) record[b] = static_cast<uint8_t>(n * 7 + b);
      };
      if (c.deleted_first) {
        // Two records, the first deleted again: a slot waits on the chain.
        for (int n = 0; n < 2; ++n) {
          const RecordPosition slot = NEW_FIXED_RECORD(1);
          fill(1000 + n);
          ASSERT_EQ(WRITE_FIXED_RECORD(1, slot, record.data()), 0);
        }
        ASSERT_EQ(DELETE_FIXED_RECORD(1, 130), 0);
      }
      std::vector<uint16_t> counts;  // slots the numbered appends got each time
      std::vector<RecordPosition> given;
      int n = 0;
      while (n < c.records) {
        if (numbers == 0) {
          const RecordPosition slot = NEW_FIXED_RECORD(1);
          if (slot == 0) break;
          given.push_back(slot);
          fill(n);
          ASSERT_EQ(WRITE_FIXED_RECORD(1, slot, record.data()), 0);
          ++n;
          continue;
        }
        if (numbers == 2) {
          const uint16_t wanted =
              static_cast<uint16_t>(std::min<int>({c.wanted, c.records - n, 0xFFFF / c.record_length}));
          std::vector<uint8_t> many;
          for (uint16_t k = 0; k < wanted; ++k) {
            fill(n + k);
            many.insert(many.end(), record.begin(), record.end());
          }
          uint16_t added = 0;
          bool write_failed = true;
          const int16_t rc = ADD_FIXED_RECORDS(1, many.data(), wanted, &added, &write_failed);
          EXPECT_FALSE(write_failed);
          n += added;
          if (rc != 0) {
            EXPECT_LT(added, wanted);
            break;
          }
          EXPECT_EQ(added, wanted);
          continue;
        }
        uint16_t got = 0;
        const uint16_t wanted = static_cast<uint16_t>(std::min<int>(c.wanted, c.records - n));
        const RecordPosition slot = NEW_FIXED_RECORDS(1, wanted, &got);
        if (slot == 0) {
          EXPECT_EQ(got, 0);
          break;
        }
        ASSERT_GE(got, 1);
        ASSERT_LE(got, wanted);
        counts.push_back(got);
        std::vector<uint8_t> many;
        for (uint16_t k = 0; k < got; ++k) {
          given.push_back(slot + k * c.record_length);
          fill(n + k);
          many.insert(many.end(), record.begin(), record.end());
        }
        ASSERT_EQ(WRITE_FIXED_RECORDS(1, slot, many.data(), got), 0);
        n += got;
      }
      const int16_t stopped = engine_error;
      const uint32_t serial = last_serial;
      ASSERT_EQ(CLOSE_FILE(1), 0);
      files[numbers] = read_file("ONE.DAT");
      std::ostringstream outcome;
      outcome << "/stopped " << stopped << " at " << n << " serial " << serial;
      files[numbers] += outcome.str();
      for (const RecordPosition p : given) slots[numbers] += " " + std::to_string(p);
      std::remove("ONE.DAT");
      // The numbers were used: more than one slot at a time where the grown
      // space held them.
      if (numbers == 1 && c.extension >= 4 * c.record_length && !c.serial) {
        EXPECT_GT(*std::max_element(counts.begin(), counts.end()), 1);
      }
    }
    for (int numbers = 1; numbers < 3; ++numbers)
      EXPECT_TRUE(files[numbers] == files[0]) << numbers << ": " << files[0].substr(files[0].find("/stopped")) << "\n"
                                              << files[numbers].substr(files[numbers].find("/stopped"));
    EXPECT_EQ(slots[1], slots[0]);
  }
}

// Slots read in numbers are the slots READ_FIXED_RECORD reads, up to the
// last that starts at or before logical_end; the first position is checked
// as READ_FIXED_RECORD checks it, and a file cut short fails the whole read.
TEST_F(FixedRecordsTest, SlotsReadInNumbers) {
  create(26, 0);
  uint8_t record[26];
  for (int n = 0; n < 10; ++n) {
    const RecordPosition slot = NEW_FIXED_RECORD(1);
    ASSERT_EQ(slot, 130u + 26u * n);
    std::memset(record, 'a' + n, sizeof record);
    ASSERT_EQ(WRITE_FIXED_RECORD(1, slot, record), 0);
  }
  uint8_t many[26 * 12];
  struct Case {
    RecordPosition position;
    uint16_t wanted;
    int16_t expected;
    uint16_t got;
  } cases[] = {
      {130, 4, 0, 4},   {130, 12, 0, 10},  {364, 100, 0, 1}, {156, 0, 0, 1},
      {390, 4, err_past_end, 0}, {0, 4, err_zero_position, 0}, {131, 4, err_zero_position, 0},
      {0xFFFFFFFFu, 4, err_past_end, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + " x " + std::to_string(c.wanted));
    std::memset(many, 0, sizeof many);
    uint16_t got = 99;
    EXPECT_EQ(READ_FIXED_RECORDS(1, c.position, many, c.wanted, &got), c.expected);
    EXPECT_EQ(engine_error, c.expected);
    ASSERT_EQ(got, c.got);
    for (uint16_t k = 0; k < got; ++k) {
      const RecordPosition p = c.position + 26u * k;
      ASSERT_EQ(READ_FIXED_RECORD(1, p, record), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(many) + 26 * k, 26), std::string(reinterpret_cast<char*>(record), 26))
          << "slot " << p;
    }
  }
  uint16_t got = 99;
  EXPECT_EQ(READ_FIXED_RECORDS(1, 130, nullptr, 4, &got), err_no_buffer);
  EXPECT_EQ(got, 0);
  // A logical end that passes the file's bytes: the slots that are there
  // do not count as read.
  ASSERT_EQ(CLOSE_FILE(1), 0);
  std::filesystem::resize_file("USERS.TMP", 130 + 26 * 7 + 10);
  ASSERT_EQ(OPEN_FILE(1, "USERS.TMP", 2), 0);
  EXPECT_EQ(READ_FIXED_RECORDS(1, 130, many, 12, &got), err_read_failed);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(READ_FIXED_RECORDS(1, 130, many, 7, &got), 0);
  EXPECT_EQ(got, 7);
}

// The checks of a numbered write: both ends of the run of slots.
TEST_F(FixedRecordsTest, SlotsWrittenInNumbersAreChecked) {
  create(26, 4096);
  uint16_t got = 0;
  ASSERT_EQ(NEW_FIXED_RECORDS(1, 3, &got), 130u);  // the file grows for one slot
  ASSERT_EQ(got, 1);
  ASSERT_EQ(NEW_FIXED_RECORDS(1, 2, &got), 156u);  // the grown space gives the rest
  ASSERT_EQ(got, 2);
  const std::string before = read_file("USERS.TMP");
  uint8_t many[26 * 4];
  std::memset(many, 'w', sizeof many);
  struct Case {
    RecordPosition position;
    uint16_t count;
    int16_t expected;
  } cases[] = {
      {130, 4, err_past_end}, {156, 3, err_past_end}, {131, 2, err_zero_position}, {0, 1, err_zero_position},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + " x " + std::to_string(c.count));
    EXPECT_EQ(WRITE_FIXED_RECORDS(1, c.position, many, c.count), c.expected);
    EXPECT_EQ(engine_error, c.expected);
  }
  EXPECT_EQ(WRITE_FIXED_RECORDS(1, 130, nullptr, 3), err_no_buffer);
  EXPECT_EQ(WRITE_FIXED_RECORDS(1, 130, many, 2521), err_record_too_big);  // more than one transfer takes
  EXPECT_EQ(WRITE_FIXED_RECORDS(1, 130, many, 0), 0);
  EXPECT_TRUE(read_file("USERS.TMP") == before) << "nothing was written";
  EXPECT_EQ(WRITE_FIXED_RECORDS(1, 156, many, 2), 0);
  EXPECT_EQ(read_file("USERS.TMP").substr(156, 52), std::string(52, 'w'));
}

}  // namespace

// The order of the checks of the record operations, growth ahead of need in
// its four branches, and what stays changed in memory when a transfer fails.
namespace fixed_checks {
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

uint8_t* bytes_of(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// ---- fixed records: order of the checks ----

class FixedRecordChecks : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(CREATE_DATA_FILE(1, "FIX.DAT", 26, 0, mode_permanent), 0);
    ASSERT_EQ(NEW_FIXED_RECORD(1), 130u);
    const uint8_t record[26] = {'A'};
    ASSERT_EQ(WRITE_FIXED_RECORD(1, 130, record), 0);
    ASSERT_EQ(CLOSE_FILE(1), 0);
    ASSERT_EQ(CREATE_DATA_FILE(2, "VAR.DAT", 100, 0, mode_permanent | mode_variable), 0);
    ASSERT_EQ(CLOSE_FILE(2), 0);
  }
  FileHeader on_disk(const char* name) {
    std::string file = read_file(name);
    FileHeader h{};
    if (file.size() >= 64) DECODE_HEADER(bytes_of(file), &h);
    return h;
  }
};

TEST_F(FixedRecordChecks, FirstFailingCheckWins) {
  ASSERT_EQ(OPEN_FILE(1, "FIX.DAT", mode_permanent | mode_read_only), 0);
  ASSERT_EQ(OPEN_FILE(2, "VAR.DAT", mode_permanent | mode_read_only), 0);
  ASSERT_EQ(OPEN_FILE(3, "FIX.DAT", mode_permanent), 0);
  ASSERT_EQ(OPEN_FILE(4, "VAR.DAT", mode_permanent), 0);
  uint8_t record[26] = {};
  uint8_t* r = record;
  struct Case {
    const char* what;
    std::function<int16_t()> call;
    int16_t expected;
  } cases[] = {
      {"new: read-only before kind", [] { return NEW_FIXED_RECORD(2) == 0 ? engine_error : int16_t{0}; },
       err_read_only},
      {"delete: read-only before position", [] { return DELETE_FIXED_RECORD(1, 0); }, err_read_only},
      {"delete: position before kind", [] { return DELETE_FIXED_RECORD(4, 0); }, err_zero_position},
      {"delete: past the end before kind", [] { return DELETE_FIXED_RECORD(4, 256); }, err_past_end},
      {"delete: kind of a variable file", [] { return DELETE_FIXED_RECORD(4, 255); }, err_wrong_kind},
      {"write: read-only before position", [r] { return WRITE_FIXED_RECORD(1, 0, r); }, err_read_only},
      {"write: position before buffer", [] { return WRITE_FIXED_RECORD(3, 0, nullptr); },
       err_zero_position},
      {"write: past the end before buffer", [] { return WRITE_FIXED_RECORD(3, 156, nullptr); },
       err_past_end},
      {"read: position before buffer", [] { return READ_FIXED_RECORD(1, 0, nullptr); },
       err_zero_position},
      {"read: the last slot is in range", [] { return READ_FIXED_RECORD(3, 130, nullptr); },
       err_no_buffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(engine_error, c.expected);
  }
}

TEST_F(FixedRecordChecks, PositionsAreComparedUnsigned) {
  // A position with the top bit set lies past every end.
  ASSERT_EQ(OPEN_FILE(3, "FIX.DAT", mode_permanent), 0);
  EXPECT_EQ(CHECK_POSITION(&file_table[3], 0x80000000u), err_past_end);
  EXPECT_EQ(CHECK_POSITION(&file_table[3], 0x7FFFFFFFu), err_past_end);
}

// ---- growth ahead of need ----

TEST_F(FixedRecordChecks, GrowthByExtensionSize) {
  struct Case {
    uint16_t record_length, extension;
    int32_t physical_end;
    size_t file_size;
    uint32_t fill_writes;
  } cases[] = {
      {414, 4096, 4095, 4096, 8},  // 3682 bytes: seven of 512 and the rest
      {414, 414, 827, 414, 0},     // a step no larger than the record
      {414, 500, 827, 414, 0},     // one step does not reach the new end
      {414, 0, 827, 414, 0},
      {100, 150, 349, 350, 1},     // a step on from the header area
      {26, 200, 199, 200, 1},      // the first step makes extension_size bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.record_length << "/" << c.extension);
    ASSERT_EQ(CREATE_DATA_FILE(5, "GROW.DAT", c.record_length, c.extension, mode_permanent), 0);
    const int32_t header_end = file_table[5].header.logical_end;
    FaultFileSystem faults;
    {
      ScopedFileSystem scoped(faults);
      EXPECT_EQ(NEW_FIXED_RECORD(5), static_cast<RecordPosition>(header_end + 1));
    }
    EXPECT_EQ(engine_error, 0);
    EXPECT_EQ(file_table[5].header.logical_end, header_end + c.record_length);
    EXPECT_EQ(file_table[5].header.physical_end, c.physical_end);
    EXPECT_EQ(faults.calls(CallKind::write), c.fill_writes + 1);  // and the header
    // A filled file is closed and opened again so that its new length holds.
    EXPECT_EQ(faults.calls(CallKind::open), c.fill_writes ? 1u : 0u);
    const std::string file = read_file("GROW.DAT");
    EXPECT_EQ(file.size(), c.file_size);
    if (c.file_size > static_cast<size_t>(header_end + 1)) {
      EXPECT_EQ(file.substr(header_end + 1), std::string(c.file_size - header_end - 1, '\xFF'));
    }
    EXPECT_EQ(on_disk("GROW.DAT").physical_end, c.physical_end);
    ASSERT_EQ(CLOSE_FILE(5), 0);
    std::remove("GROW.DAT");
  }
}

TEST_F(FixedRecordChecks, SlotEndingAtTheGrownEndTakesNoNewStep) {
  // 128-byte records from 128: the 31st slot ends at byte 4095.
  ASSERT_EQ(CREATE_DATA_FILE(5, "EXACT.DAT", 128, 4096, mode_permanent), 0);
  for (int i = 1; i <= 31; ++i) ASSERT_EQ(NEW_FIXED_RECORD(5), 128u * i) << i;
  EXPECT_EQ(file_table[5].header.logical_end, 4095);
  EXPECT_EQ(file_table[5].header.physical_end, 4095);
  EXPECT_EQ(read_file("EXACT.DAT").size(), 4096u);
  EXPECT_EQ(NEW_FIXED_RECORD(5), 4096u);
  EXPECT_EQ(file_table[5].header.physical_end, 8191);
  EXPECT_EQ(read_file("EXACT.DAT").size(), 8192u);
}

TEST_F(FixedRecordChecks, FailedReopenAfterGrowthGivesNoSlot) {
  struct Case {
    const char* what;
    CallKind kind;
  } cases[] = {{"close fails", CallKind::close}, {"open fails", CallKind::open}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(CREATE_DATA_FILE(5, "GROW.DAT", 414, 4096, mode_permanent), 0);
    const std::string before = read_file("GROW.DAT");
    FaultFileSystem faults;
    {
      ScopedFileSystem scoped(faults);
      faults.fail_call(c.kind, 1, platform::dos_access_denied);
      EXPECT_EQ(NEW_FIXED_RECORD(5), 0u);
    }
    EXPECT_EQ(engine_error, err_reopen_after_extend);
    EXPECT_EQ(file_table[5].header.active_count, 0);
    EXPECT_EQ(last_serial, 0u);
    // The header on disk was not written.
    EXPECT_EQ(read_file("GROW.DAT").substr(0, 64), before.substr(0, 64));
    // The handle is gone either way; only the number is left to release.
    file_table[5].state = 'n';
    std::remove("GROW.DAT");
  }
}

// ---- what a failed transfer leaves in memory ----

TEST_F(FixedRecordChecks, FailedAllocationGivesBackTheCountButNotTheSerial) {
  ASSERT_EQ(OPEN_FILE(3, "FIX.DAT", mode_permanent), 0);
  ASSERT_EQ(NEW_FIXED_RECORD(3), 156u);
  ASSERT_EQ(DELETE_FIXED_RECORD(3, 130), 0);
  const FileHeader start = file_table[3].header;
  struct Case {
    const char* what;
    CallKind kind;
    int16_t expected;
  } cases[] = {
      {"chain slot cannot be read", CallKind::read, err_read_failed},
      {"header cannot be written", CallKind::write, err_write_failed},
  };
  uint32_t serial = start.serial_number;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem faults;
    ScopedFileSystem scoped(faults);
    faults.fail_call(c.kind, 1, platform::dos_read_fault);
    EXPECT_EQ(NEW_FIXED_RECORD(3), 0u);
    EXPECT_EQ(engine_error, c.expected);
    EXPECT_EQ(file_table[3].header.active_count, start.active_count);
    EXPECT_EQ(file_table[3].header.serial_number, ++serial);
    EXPECT_EQ(last_serial, 0u);
  }
}

TEST_F(FixedRecordChecks, FailedHeaderWriteAfterDeletionKeepsTheChainInMemory) {
  ASSERT_EQ(OPEN_FILE(3, "FIX.DAT", mode_permanent), 0);
  FaultFileSystem faults;
  ScopedFileSystem scoped(faults);
  faults.fail_call(CallKind::write, 2, platform::dos_write_fault);  // the header
  EXPECT_EQ(DELETE_FIXED_RECORD(3, 130), err_write_failed);
  EXPECT_EQ(file_table[3].header.free_chain, 130u);
  EXPECT_EQ(file_table[3].header.active_count, 1);
  EXPECT_EQ(read_file("FIX.DAT").substr(130, 5), std::string("\xFF\0\0\0\0", 5));
}

}  // namespace
}  // namespace fixed_checks
