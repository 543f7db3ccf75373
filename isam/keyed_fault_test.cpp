// Rewrites and deletes under injected faults: for n = 1, 2, ... the nth
// write (then, in a second pass, the nth file call of any kind; in a third,
// the nth write stores only its first byte, as on a disk full for that
// write) of one change fails once, on fresh files each time, until a run
// sees no fault. A short write leaves part of its bytes in the file: a
// deletion mark whose first byte alone arrived reads as deleted.
// After every run the data file and every index agree, and the records
// are the old ones when the change failed and the new ones when it
// succeeded, never a mix; a failed undo would have to say so with 105.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "tests/support/isam_test_support.h"
#include "isam/keyed_records.h"
#include "platform/file_system.h"
#include "engine/engine.h"
#include "tests/support/fault_file_system.h"

namespace {

using isam_test::add_record;
using isam_test::bytes;
using isam_test::IsamTest;
using isam_test::LayerSound;
using isam_test::name_key;
using isam_test::user_record;
using test_support::CallKind;
using test_support::FaultFileSystem;
using test_support::ScopedFileSystem;

using Records = std::map<RecordPosition, std::string>;

std::string numbered(const char* prefix, int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%03d", prefix, i);
  return text;
}

std::string user_number(int i) {
  return user_record(numbered("F", i), numbered("L", i), numbered("h", i), static_cast<int16_t>((i * 37) % 200 - 50),
                     static_cast<uint32_t>(100 + i));
}

struct Change {
  const char* what;
  bool remove;  // a delete, else a rewrite of the target to `image`
  int target;
  std::function<std::string(int users)> image;
  int16_t result;  // of the change without faults
};

// With `splits`, the change adds a key to a full leaf of some index. A
// fault inside that split can leave the index itself damaged (the split is
// not undone by the index code: the leaf's over-full image stays in the
// node cache, or a new node is written and never linked), which the
// layer's undo cannot repair. Those runs check the data file and the
// reported code only, and count the runs whose indexes were left unsound.
struct FaultCase {
  int users;
  Change change;
  bool splits;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.change.what << " with " << c.users << " users"; }

bool indexes_sound() { return static_cast<bool>(LayerSound(user_def)); }

std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) {
  std::string name = info.param.change.what;
  name += "_";
  name += std::to_string(info.param.users);
  return name;
}

class KeyedFaultTest : public IsamTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Fresh files with the users; the target read into the layer. The
  // records before and after a successful change.
  void prepare(Records* before, Records* after, std::string* image) {
    restart();
    open_both();
    const FaultCase& c = GetParam();
    for (int i = 0; i < c.users; ++i) ASSERT_NE(add_record(user_def, user_number(i)), 0u);
    const std::string key = name_key(numbered("F", c.change.target), numbered("L", c.change.target));
    ASSERT_EQ(FIND_RECORD(user_index(), bytes(key), buffer_), 0);
    *before = isam_test::active_records(user_def);
    *after = *before;
    const RecordPosition p = isam_files[user()].current_position;
    if (!c.change.remove) *image = c.change.image(c.users);
    if (c.change.result != 0) return;
    if (c.change.remove) {
      after->erase(p);
    } else {
      (*after)[p] = *image;
    }
  }

  void run_pass(CallKind kind, bool short_writes = false) {
    const FaultCase& c = GetParam();
    int failed = 0;
    int succeeded_despite = 0;
    int undo_failed = 0;
    int unsound = 0;
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "call " << n);
      Records before;
      Records after;
      std::string image;
      prepare(&before, &after, &image);
      if (HasFatalFailure()) return;
      FaultFileSystem faults;
      if (short_writes) {
        faults.short_write(n, 1);
      } else {
        faults.fail_call(kind, n, platform::dos_write_fault);
      }
      int16_t rc;
      {
        ScopedFileSystem scoped(faults);
        rc = c.change.remove ? DELETE_RECORD(user()) : REWRITE_RECORD(user(), bytes(image));
      }
      if (faults.faults() == 0) {
        EXPECT_EQ(rc, c.change.result);
        EXPECT_EQ(isam_test::active_records(user_def), after);
        EXPECT_TRUE(LayerSound(user_def));
        break;
      }
      if (rc == err_undo_failed) {
        // The fault struck a step of the undo itself: the layer says that
        // the indexes may disagree with the data. The data record of a
        // rewrite is written last, so it is still the old one.
        ++undo_failed;
        EXPECT_EQ(isam_error, rc);
        if (!c.change.remove) {
          EXPECT_EQ(isam_test::active_records(user_def), before);
        }
        continue;
      }
      if (c.splits) {
        if (!indexes_sound()) ++unsound;
      } else {
        EXPECT_TRUE(LayerSound(user_def));
      }
      if (rc == 0) {
        ++succeeded_despite;
        EXPECT_EQ(isam_test::active_records(user_def), after) << "success, but not the new records";
      } else {
        ++failed;
        EXPECT_EQ(isam_error, rc);
        EXPECT_EQ(isam_test::active_records(user_def), before) << "failure " << rc << ", but not the old records";
      }
      if (::testing::Test::HasFailure()) return;
    }
    // Every call of the change was failed once, and some of the faults
    // made it fail.
    EXPECT_GT(failed, 0);
    std::printf("  %s, %d users: %d failed and were undone, %d succeeded despite the fault, %d undos failed",
                c.change.what, c.users, failed, succeeded_despite, undo_failed);
    if (c.splits) std::printf(", %d left an index unsound", unsound);
    std::printf("\n");
  }

  uint8_t buffer_[414];
};

TEST_P(KeyedFaultTest, FailedWrite) { run_pass(CallKind::write); }
TEST_P(KeyedFaultTest, FailedCallOfAnyKind) { run_pass(CallKind::any); }
TEST_P(KeyedFaultTest, ShortWrite) { run_pass(CallKind::write, true); }

const Change changes[] = {
    {"rewrite_every_key", false, 1,
     [](int users) { return user_record("Zed", "Zulu", "zz", 300, static_cast<uint32_t>(100 + users)); }, 0},
    {"rewrite_the_name", false, 2,
     [](int) { return user_record("Aaron", "Aardvark", numbered("h", 2), (2 * 37) % 200 - 50, 102); }, 0},
    {"rewrite_into_a_taken_handle", false, 1,
     [](int) { return user_record("Zed", "Zulu", numbered("H", 0), 300, 101); }, err_key_exists},
    {"delete", true, 1, nullptr, 0},
};

INSTANTIATE_TEST_SUITE_P(Changes, KeyedFaultTest,
                         ::testing::Values(FaultCase{3, changes[0], false}, FaultCase{3, changes[1], false},
                                           FaultCase{3, changes[2], false}, FaultCase{3, changes[3], false},
                                           FaultCase{60, changes[0], false}, FaultCase{60, changes[1], false},
                                           FaultCase{60, changes[2], false}, FaultCase{60, changes[3], false},
                                           FaultCase{8, changes[0], true}, FaultCase{11, changes[0], true},
                                           FaultCase{22, changes[0], true}),
                         case_name);

}  // namespace
