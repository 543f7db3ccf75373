// Keyed record operations on a small user file and member file: set walks,
// exact and first reads, rewrites that change some keys and not others,
// deletes, the refusals with their codes, and the calls of the cross-file
// clean-up.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/isam_test_support.h"
#include "isam/key_build.h"
#include "isam/keyed_records.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "tests/support/fault_file_system.h"

namespace {

using isam_test::add_record;
using isam_test::bytes;
using isam_test::IsamTest;
using isam_test::LayerSound;
using isam_test::member_record;
using isam_test::name_key;
using isam_test::user_record;
using isam_test::usernum_key;

std::string padded(const std::string& text, size_t n) {
  std::string s = text;
  s.resize(n, ' ');
  return s;
}

uint16_t forum_of(const uint8_t* member) { return platform::get_le16(member + 5); }
uint32_t usernum_of(const uint8_t* member) { return platform::get_le32(member + 1); }
uint32_t sequence_of(const uint8_t* user) { return platform::get_le32(user + 104); }

class KeyedTest : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    open_both();
    const std::string users[] = {
        user_record("Ann", "Archer", "ACE", 90, 6),  user_record("Bob", "Baker", "bobby", 10, 7),
        user_record("Cy", "Cole", "", 10, 8),         user_record("Di", "Dean", "DD", 255, 9),
    };
    for (const std::string& u : users) user_at_.push_back(add_record(user_def, u));
    const uint32_t members[][2] = {{7, 3}, {7, 1}, {6, 2}, {7, 256}, {8, 1}, {7, 2}};
    for (const auto& m : members) {
      member_at_[{m[0], static_cast<uint16_t>(m[1])}] = add_record(member_def, member_record(m[0], static_cast<uint16_t>(m[1])));
    }
    ASSERT_TRUE(LayerSound(user_def));
    ASSERT_TRUE(LayerSound(member_def));
  }

  std::string user_on_disk(RecordPosition p) {
    std::string r(414, '\0');
    READ_FIXED_RECORD(user(), p, r.data());
    return r;
  }

  std::vector<RecordPosition> user_at_;
  std::map<std::pair<uint32_t, uint16_t>, RecordPosition> member_at_;
  uint8_t member_buffer_[26];
  uint8_t user_buffer_[414];
};

TEST_F(KeyedTest, SetOfAUsersMembershipsInKeyOrder) {
  const std::string target = usernum_key(7, 0);
  ASSERT_EQ(FIRST_IN_SET(usernum_idx(), bytes(target), member_buffer_, 4), 0);
  // The forum bytes compare as stored, low byte first: 256 (00 01) first.
  std::vector<uint16_t> forums{forum_of(member_buffer_)};
  EXPECT_EQ(isam_files[member()].current_position, (member_at_[{7, 256}]));
  EXPECT_EQ(isam_files[member()].current_image, member_buffer_);
  int16_t rc;
  while ((rc = NEXT_IN_SET(usernum_idx(), member_buffer_)) == 0) {
    EXPECT_EQ(usernum_of(member_buffer_), 7u);
    forums.push_back(forum_of(member_buffer_));
    EXPECT_EQ(isam_files[member()].current_position, (member_at_[{7, forums.back()}]));
  }
  EXPECT_EQ(rc, err_no_more_records);
  EXPECT_EQ(forums, (std::vector<uint16_t>{256, 1, 2, 3}));
  EXPECT_EQ(set_index, -1);
  EXPECT_EQ(NEXT_IN_SET(usernum_idx(), member_buffer_), err_no_set);

  // A set on the index with duplicates: forum 1's members by position.
  const std::string forum1 = usernum_key(0, 1).substr(4);
  ASSERT_EQ(FIRST_IN_SET(forum_idx(), bytes(forum1), member_buffer_, 2), 0);
  EXPECT_EQ(usernum_of(member_buffer_), 7u);
  ASSERT_EQ(NEXT_IN_SET(forum_idx(), member_buffer_), 0);
  EXPECT_EQ(usernum_of(member_buffer_), 8u);
  EXPECT_EQ(NEXT_IN_SET(forum_idx(), member_buffer_), err_no_more_records);
}

TEST_F(KeyedTest, DeletingEachRecordOfASetRemovesTheWholeSet) {
  // The removal of a user's memberships: delete, then read on.
  const std::string target = usernum_key(7, 0);
  int deleted = 0;
  if (FIRST_IN_SET(usernum_idx(), bytes(target), member_buffer_, 4) == 0) {
    do {
      EXPECT_EQ(DELETE_RECORD(member()), 0);
      ++deleted;
    } while (NEXT_IN_SET(usernum_idx(), member_buffer_) == 0);
  }
  EXPECT_EQ(deleted, 4);
  EXPECT_EQ(isam_error, err_no_more_records);
  EXPECT_TRUE(LayerSound(member_def));
  std::vector<std::pair<uint32_t, uint16_t>> left;
  for (const auto& [p, image] : isam_test::active_records(member_def)) {
    left.emplace_back(usernum_of(bytes(image)), forum_of(bytes(image)));
  }
  EXPECT_EQ(left, (std::vector<std::pair<uint32_t, uint16_t>>{{6, 2}, {8, 1}}));
  EXPECT_EQ(FIRST_IN_SET(usernum_idx(), bytes(target), member_buffer_, 4), err_no_more_records);

  // A user without memberships changes nothing.
  const std::string nobody = usernum_key(99, 0);
  EXPECT_EQ(FIRST_IN_SET(usernum_idx(), bytes(nobody), member_buffer_, 4), err_no_more_records);
  EXPECT_EQ(isam_test::active_records(member_def).size(), 2u);
}

TEST_F(KeyedTest, NextInSetWithoutAnOpenSetForThatKey) {
  EXPECT_EQ(NEXT_IN_SET(usernum_idx(), member_buffer_), err_no_set) << "before any set";
  const std::string nobody = usernum_key(99, 0);
  ASSERT_EQ(FIRST_IN_SET(usernum_idx(), bytes(nobody), member_buffer_, 4), err_no_more_records);
  EXPECT_EQ(NEXT_IN_SET(usernum_idx(), member_buffer_), err_no_set) << "after a set that found nothing";
  const std::string target = usernum_key(7, 0);
  ASSERT_EQ(FIRST_IN_SET(usernum_idx(), bytes(target), member_buffer_, 4), 0);
  EXPECT_EQ(NEXT_IN_SET(forum_idx(), member_buffer_), err_no_set) << "another key number";
  EXPECT_EQ(NEXT_IN_SET(usernum_idx(), member_buffer_), 0) << "the set stays open";
}

TEST_F(KeyedTest, SetPrefixLengthIsBoundedByTheKey) {
  const std::string whole = usernum_key(7, 2);
  ASSERT_EQ(FIRST_IN_SET(usernum_idx(), bytes(whole), member_buffer_, 40), 0);
  EXPECT_EQ(set_length, 6);
  EXPECT_EQ(forum_of(member_buffer_), 2);
  EXPECT_EQ(NEXT_IN_SET(usernum_idx(), member_buffer_), err_no_more_records);
  // Prefix 0: every record in key order.
  ASSERT_EQ(FIRST_IN_SET(usernum_idx(), bytes(whole), member_buffer_, -3), 0);
  int count = 1;
  while (NEXT_IN_SET(usernum_idx(), member_buffer_) == 0) ++count;
  EXPECT_EQ(count, 6);
}

TEST_F(KeyedTest, FindRecordByTheWholeKey) {
  const std::string key = name_key("Bob", "Baker");
  ASSERT_EQ(FIND_RECORD(user_index(), bytes(key), user_buffer_), 0);
  EXPECT_EQ(sequence_of(user_buffer_), 7u);
  EXPECT_EQ(isam_files[user()].current_position, user_at_[1]);

  // An absent key: 101, the buffer and the current record as they were.
  const std::string absent = name_key("Bob", "Bakers");
  uint8_t other[414];
  std::memset(other, 0x5A, sizeof other);
  EXPECT_EQ(FIND_RECORD(user_index(), bytes(absent), other), err_no_more_records);
  EXPECT_EQ(other[0], 0x5A);
  EXPECT_EQ(isam_files[user()].current_position, user_at_[1]);
  EXPECT_EQ(isam_files[user()].current_image, user_buffer_);

  // The handle is searched as written: the index holds it upper-cased.
  EXPECT_EQ(FIND_RECORD(handle_index(), bytes(padded("bobby", 15)), other), err_no_more_records);
  ASSERT_EQ(FIND_RECORD(handle_index(), bytes(padded("BOBBY", 15)), other), 0);
  EXPECT_EQ(sequence_of(other), 7u);
}

TEST_F(KeyedTest, FirstRecordInFileOrderAndByKey) {
  ASSERT_EQ(FIRST_RECORD(user(), user_buffer_), 0);
  EXPECT_EQ(sequence_of(user_buffer_), 6u);
  EXPECT_EQ(isam_files[user()].current_position, 414u);

  // By key number: the record of the smallest key, the highest level.
  ASSERT_EQ(FIRST_RECORD(level_index(), user_buffer_), 0);
  EXPECT_EQ(sequence_of(user_buffer_), 9u);

  // The first records deleted: the first one not marked.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(FIRST_RECORD(user(), user_buffer_), 0);
    ASSERT_EQ(DELETE_RECORD(user()), 0);
  }
  ASSERT_EQ(FIRST_RECORD(user(), user_buffer_), 0);
  EXPECT_EQ(sequence_of(user_buffer_), 8u);
  EXPECT_EQ(isam_files[user()].current_position, user_at_[2]);

  // Every record deleted: none.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(FIRST_RECORD(user(), user_buffer_), 0);
    ASSERT_EQ(DELETE_RECORD(user()), 0);
  }
  EXPECT_EQ(FIRST_RECORD(user(), user_buffer_), err_no_more_records);
  EXPECT_EQ(FIRST_RECORD(level_index(), user_buffer_), err_no_more_records);
  EXPECT_TRUE(LayerSound(user_def));
}

TEST_F(KeyedTest, FirstRecordOfAnEmptyOrVariableFile) {
  restart();
  open_both();
  EXPECT_EQ(FIRST_RECORD(user(), user_buffer_), err_no_more_records);
  EXPECT_EQ(FIRST_RECORD(user_index(), user_buffer_), err_no_more_records);

  ASSERT_EQ(CREATE_DATA_FILE(40, "MSGS.DAT", 200, 4096, 50 | 4), 0);
  ASSERT_EQ(CLOSE_FILE(40), 0);
  IsamFileDef messages{"MSGS", -1, 0, 0, 50, 0, 0, 50, nullptr, "a", "b", 0};
  ASSERT_EQ(ISAM_OPEN(&messages), 0);
  EXPECT_EQ(FIRST_RECORD(messages.assigned_number, user_buffer_), err_wrong_kind);
  EXPECT_EQ(ISAM_CLOSE(&messages), 0);
}

TEST_F(KeyedTest, AnIndexLeadingToADeletedRecord) {
  const std::string key = name_key("Ann", "Archer");
  ASSERT_EQ(FIND_RECORD(user_index(), bytes(key), user_buffer_), 0);
  // Deleted behind the layer's back: its keys stay.
  ASSERT_EQ(DELETE_FIXED_RECORD(user(), user_at_[3]), 0);
  const std::string dean = name_key("Di", "Dean");
  uint8_t other[414];
  EXPECT_EQ(FIND_RECORD(user_index(), bytes(dean), other), err_deleted_record);
  EXPECT_EQ(other[0], 0xFF);
  EXPECT_EQ(isam_files[user()].current_position, user_at_[0]) << "not made current";
  EXPECT_EQ(FIRST_RECORD(level_index(), other), err_deleted_record);
}

TEST_F(KeyedTest, SetSearchOnKeysComparedFromTheLastByte) {
  static const KeySegment segment[] = {{1, 4, 0}};
  for (uint16_t kind : {1, 0x11}) {
    SCOPED_TRACE(kind);
    const IndexDef index{4, kind, 0, 0, 0, 1, segment, "reverse"};
    std::string base = "R";
    base += std::to_string(kind);
    IsamFileDef def{nullptr, -1, 26, 0, 50, 1, 0, 50, &index, "a", "b", 0};
    def.base_name = base.c_str();
    isam_test::make_files(def, base, 26);
    ASSERT_EQ(ISAM_OPEN(&def), 0);
    const std::string target = usernum_key(7, 0);
    EXPECT_EQ(FIRST_IN_SET(static_cast<int16_t>(def.assigned_number + 1), bytes(target), member_buffer_, 4),
              err_key_type_search);
    EXPECT_EQ(set_index, -1);
    ASSERT_EQ(ISAM_CLOSE(&def), 0);
  }
}

TEST_F(KeyedTest, RewriteChangesTheKeysThatChangedAndNoOthers) {
  struct Case {
    const char* what;
    int record;         // of the fixture's users
    std::string image;  // the new image
    uint32_t writes;    // writes to disk: the record, and node writes
  } cases[] = {
      {"a counter outside every key: the record only", 0, user_record("Ann", "Archer", "ACE", 90, 6, 41), 1},
      {"the level: level_index only", 1, user_record("Bob", "Baker", "bobby", 11, 7), 3},
      {"the last name: user_index and level_index", 2, user_record("Cy", "Colt", "", 10, 8), 5},
      {"a blank handle: its entry goes", 0, user_record("Ann", "Archer", "", 90, 6), 2},
      {"a handle where there was none: an entry comes", 2, user_record("Cy", "Colt", "cc", 10, 8), 2},
      {"every key", 3, user_record("Dora", "Deane", "dora", -5, 19), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordPosition p = user_at_[c.record];
    std::string read(414, '\0');
    ASSERT_EQ(READ_FIXED_RECORD(user(), p, read.data()), 0);
    const std::string key = name_key(read.substr(0, 15), read.substr(16, 15));
    ASSERT_EQ(FIND_RECORD(user_index(), bytes(key), user_buffer_), 0);
    std::string image = c.image;
    test_support::FaultFileSystem counting;
    {
      test_support::ScopedFileSystem scoped(counting);
      EXPECT_EQ(REWRITE_RECORD(user(), bytes(image)), 0);
    }
    EXPECT_EQ(counting.calls(test_support::CallKind::write), c.writes);
    EXPECT_EQ(user_on_disk(p), image);
    EXPECT_EQ(isam_files[user()].current_image, bytes(image));
    EXPECT_EQ(isam_files[user()].current_position, p);
    EXPECT_TRUE(LayerSound(user_def));
    // The record stays current for the next rewrite, from the new image.
    std::string again = image;
    again[387] = 7;
    EXPECT_EQ(REWRITE_RECORD(user(), bytes(again)), 0);
    EXPECT_EQ(user_on_disk(p), again);
    EXPECT_TRUE(LayerSound(user_def));
  }
}

TEST_F(KeyedTest, RewriteIntoAKeyThatAnotherRecordHoldsChangesNothing) {
  const std::string key = name_key("Ann", "Archer");
  ASSERT_EQ(FIND_RECORD(user_index(), bytes(key), user_buffer_), 0);
  const std::string before = user_on_disk(user_at_[0]);
  // New name and level (two indexes changed first), then Bob's handle.
  std::string image = user_record("Anne", "Arch", "BOBBY", 91, 6);
  EXPECT_EQ(REWRITE_RECORD(user(), bytes(image)), err_key_exists);
  EXPECT_EQ(isam_error, err_key_exists);
  EXPECT_EQ(user_on_disk(user_at_[0]), before);
  EXPECT_TRUE(LayerSound(user_def));
  EXPECT_EQ(FIND_RECORD(user_index(), bytes(name_key("Anne", "Arch")), user_buffer_), err_no_more_records);
  // Still current, from the old image: a sound rewrite goes through.
  std::string fine = user_record("Anne", "Arch", "ANNE", 91, 6);
  EXPECT_EQ(REWRITE_RECORD(user(), bytes(fine)), 0);
  EXPECT_TRUE(LayerSound(user_def));

  // A user without a handle takes a handle that is taken: the handle index
  // gets no entry of his, old or new.
  ASSERT_EQ(FIND_RECORD(user_index(), bytes(name_key("Cy", "Cole")), user_buffer_), 0);
  std::string taken = user_record("Cy", "Cole", "dd", 10, 8);
  EXPECT_EQ(REWRITE_RECORD(user(), bytes(taken)), err_key_exists);
  EXPECT_TRUE(LayerSound(user_def));
}

// An added record gets its key in every index and reuses a deleted slot; one
// whose key in any unique index is taken (the name, the handle in another
// case, the sequence) changes nothing at all.
TEST_F(KeyedTest, AddPutsTheKeysInEveryIndexOrChangesNothingWhenAKeyIsTaken) {
  ASSERT_EQ(FIND_RECORD(user_index(), bytes(name_key("Bob", "Baker")), user_buffer_), 0);
  ASSERT_EQ(DELETE_RECORD(user()), 0);
  const std::string eve = user_record("Eve", "Evans", "EVE", 20, 12);
  EXPECT_EQ(ADD_RECORD(user(), bytes(eve)), 0);
  EXPECT_EQ(isam_files[user()].current_position, user_at_[1]) << "the deleted slot is taken again";
  EXPECT_EQ(user_on_disk(user_at_[1]), eve);
  EXPECT_TRUE(LayerSound(user_def));
  EXPECT_EQ(FIND_RECORD(user_index(), bytes(name_key("Eve", "Evans")), user_buffer_), 0);

  const struct {
    const char* what;
    std::string image;
  } taken[] = {
      {"the name", user_record("Ann", "Archer", "NEW", 20, 13)},
      {"the handle, in another case", user_record("New", "Name", "dd", 20, 13)},
      {"the sequence", user_record("New", "Name", "NEW", 20, 9)},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.what);
    const std::map<RecordPosition, std::string> before = isam_test::active_records(user_def);
    const int32_t count = file_table[user()].header.active_count;
    EXPECT_EQ(ADD_RECORD(user(), bytes(c.image)), err_key_exists);
    EXPECT_EQ(isam_test::active_records(user_def), before);
    EXPECT_EQ(file_table[user()].header.active_count, count);
    EXPECT_TRUE(LayerSound(user_def));
  }
  // A member in a forum where the user is already a member is refused; in
  // another forum it goes in (the forum index allows duplicates).
  EXPECT_EQ(ADD_RECORD(member(), bytes(member_record(7, 3))), err_key_exists);
  EXPECT_EQ(ADD_RECORD(member(), bytes(member_record(6, 3))), 0);
  EXPECT_TRUE(LayerSound(member_def));
}

// Writes of a whole user record (414 bytes) stop short: the first one after
// storing 100 bytes, and, with `second_too`, the next one after 10.
class ShortRecordWrites : public test_support::FaultFileSystem {
 public:
  explicit ShortRecordWrites(bool second_too) : second_too_(second_too) {}
  int32_t write(platform::Handle handle, const void* buffer, uint32_t count) override {
    if (count == 414 && ++record_writes_ <= (second_too_ ? 2 : 1)) {
      const uint32_t stored = record_writes_ == 1 ? 100 : 10;
      FaultFileSystem::write(handle, buffer, stored);
      return static_cast<int32_t>(stored);
    }
    return FaultFileSystem::write(handle, buffer, count);
  }
  int record_writes_ = 0;

 private:
  bool second_too_;
};

TEST_F(KeyedTest, ARewriteWhoseRecordWriteStopsShortPutsTheOldRecordBack) {
  struct Case {
    const char* what;
    bool write_back_fails;
    int16_t expected;
  } cases[] = {
      {"the old image goes back over the slot", false, err_write_failed},
      {"the old image cannot go back either", true, err_undo_failed},
  };
  uint8_t found[414];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordPosition p = user_at_[1];
    ASSERT_EQ(FIND_RECORD(user_index(), bytes(name_key("Bob", "Baker")), user_buffer_), 0);
    const std::string before = user_on_disk(p);
    // Every key changes, so every index is changed before the record write.
    std::string image = user_record("Zed", "Zulu", "zz", 300, 77);
    ShortRecordWrites faults(c.write_back_fails);
    int16_t rc;
    {
      test_support::ScopedFileSystem scoped(faults);
      rc = REWRITE_RECORD(user(), bytes(image));
    }
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(isam_error, c.expected);
    EXPECT_EQ(faults.record_writes_, 2) << "the old image is written back once";
    // The keys are the old ones in every case.
    EXPECT_EQ(FIND_RECORD(handle_index(), bytes(padded("ZZ", 15)), found), err_no_more_records);
    EXPECT_EQ(FIND_RECORD(handle_index(), bytes(padded("BOBBY", 15)), found), 0);
    if (!c.write_back_fails) {
      EXPECT_EQ(user_on_disk(p), before) << "not a half-new record";
      EXPECT_TRUE(LayerSound(user_def));
    } else {
      // The slot holds what the failed writes left; put it right for the
      // next case.
      ASSERT_EQ(WRITE_FIXED_RECORD(user(), p, before.data()), 0);
      EXPECT_TRUE(LayerSound(user_def));
    }
  }
}

TEST_F(KeyedTest, DeleteRemovesEveryKeyAndOnlyOnce) {
  ASSERT_EQ(FIND_RECORD(handle_index(), bytes(padded("DD", 15)), user_buffer_), 0);
  const RecordPosition p = user_at_[3];
  ASSERT_EQ(DELETE_RECORD(user()), 0);
  EXPECT_EQ(isam_files[user()].current_position, p) << "the deleted record stays current";
  EXPECT_EQ(static_cast<uint8_t>(user_on_disk(p)[0]), 0xFF);
  EXPECT_EQ(file_table[user()].header.free_chain, p);
  EXPECT_TRUE(LayerSound(user_def));
  EXPECT_EQ(isam_test::active_records(user_def).size(), 3u);

  // Again without a read: its key is gone from the first index.
  EXPECT_EQ(DELETE_RECORD(user()), err_key_not_found);
  EXPECT_TRUE(LayerSound(user_def));
  EXPECT_EQ(file_table[user()].header.free_chain, p);
  // A rewrite would write over the deleted slot's link in the chain.
  std::string image = user_record("Di", "Dean", "DD", 255, 9, 1);
  EXPECT_EQ(REWRITE_RECORD(user(), bytes(image)), err_deleted_record);
  EXPECT_EQ(static_cast<uint8_t>(user_on_disk(p)[0]), 0xFF);
  EXPECT_TRUE(LayerSound(user_def));
}

TEST_F(KeyedTest, ASecondDeleteOfARecordWithoutKeysIsRefused) {
  // A member record of user 0 in forum 0 has no key in either index, so
  // no index stops a second delete of it.
  restart();
  open_both();
  const RecordPosition p = add_record(member_def, member_record(0, 0));
  const RecordPosition q = add_record(member_def, member_record(7, 1));
  ASSERT_EQ(FIRST_RECORD(member(), member_buffer_), 0);
  ASSERT_EQ(isam_files[member()].current_position, p);
  ASSERT_EQ(DELETE_RECORD(member()), 0);
  // Another slot deleted behind the layer's back: p is no longer first on
  // the chain, so the record manager would take it a second time.
  ASSERT_EQ(DELETE_FIXED_RECORD(member(), q), 0);
  EXPECT_EQ(DELETE_RECORD(member()), err_deleted_record);
  uint8_t link[26];
  EXPECT_EQ(file_table[member()].header.free_chain, q);
  ASSERT_EQ(READ_FIXED_RECORD(member(), q, link), 0);
  EXPECT_EQ(platform::get_le32(link + 1), p);
  ASSERT_EQ(READ_FIXED_RECORD(member(), p, link), 0);
  EXPECT_EQ(platform::get_le32(link + 1), 0u);
}

TEST_F(KeyedTest, ChangesNeedACurrentRecordOfALayerDataFile) {
  std::string image = user_record("X", "Y", "Z", 1, 1);
  struct Case {
    const char* what;
    int16_t file;
    int16_t expected;
  } cases[] = {
      {"no record read yet", user(), err_no_current},
      {"an index file", user_index(), err_wrong_kind},
      {"a number outside the table", 64, err_bad_file_number},
      {"a free number", 30, err_not_open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(REWRITE_RECORD(c.file, bytes(image)), c.expected);
    EXPECT_EQ(isam_error, c.expected);
    EXPECT_EQ(DELETE_RECORD(c.file), c.expected);
  }
  // A data file opened by number, not through the layer, has no current
  // record of the layer; its key numbers are none of the layer's.
  ASSERT_EQ(CREATE_DATA_FILE(30, "PLAIN.DAT", 414, 0, 2), 0);
  ASSERT_EQ(CREATE_DATA_FILE(27, "HIGH.DAT", 414, 0, 2), 0);
  EXPECT_EQ(FIRST_RECORD(30, user_buffer_), err_bad_file_number);
  EXPECT_EQ(REWRITE_RECORD(27, bytes(image)), err_bad_file_number);
  EXPECT_EQ(FIND_RECORD(30, bytes(image), user_buffer_), err_bad_file_number);
  ASSERT_EQ(CREATE_DATA_FILE(20, "LOW.DAT", 414, 0, 2), 0);
  EXPECT_EQ(FIRST_RECORD(20, user_buffer_), err_not_open);
  EXPECT_EQ(FIND_RECORD(20, bytes(image), user_buffer_), err_not_open);
  EXPECT_EQ(REWRITE_RECORD(20, bytes(image)), err_no_current);
  EXPECT_TRUE(LayerSound(user_def));
}

TEST_F(KeyedTest, CallsOfTheCrossFileCleanUp) {
  // A message by "Bob Baker" in forum 1: found under user_index through the
  // name key, the counter lowered; his membership's counter too.
  const std::string key = name_key("Bob", "Baker");
  ASSERT_EQ(FIND_RECORD(user_index(), bytes(key), user_buffer_), 0);
  uint8_t user_copy[414];
  std::memcpy(user_copy, user_buffer_, sizeof user_copy);
  platform::put_le16(user_copy + 387, 4);
  ASSERT_EQ(REWRITE_RECORD(user(), user_copy), 0);
  const std::string forum_key = usernum_key(sequence_of(user_buffer_), 1);
  ASSERT_EQ(FIND_RECORD(usernum_idx(), bytes(forum_key), member_buffer_), 0);
  uint8_t member_copy[26];
  std::memcpy(member_copy, member_buffer_, sizeof member_copy);
  platform::put_le16(member_copy + 8, 2);
  ASSERT_EQ(REWRITE_RECORD(member(), member_copy), 0);
  EXPECT_EQ(platform::get_le16(bytes(user_on_disk(user_at_[1])) + 387), 4);
  EXPECT_TRUE(LayerSound(user_def));
  EXPECT_TRUE(LayerSound(member_def));

  // "Di Dean" is not found as a name with a typo but as the handle
  // "Di Dean" once a user has it.
  ASSERT_EQ(FIND_RECORD(handle_index(), bytes(padded("DD", 15)), user_buffer_), 0);
  std::memcpy(user_copy, user_buffer_, sizeof user_copy);
  std::memcpy(user_copy + 32, padded("DI DEAN", 15).data(), 15);
  ASSERT_EQ(REWRITE_RECORD(user(), user_copy), 0);
  EXPECT_EQ(FIND_RECORD(user_index(), bytes(name_key("Di", "Deen")), user_buffer_), err_no_more_records);
  ASSERT_EQ(FIND_RECORD(handle_index(), bytes(padded("DI DEAN", 15)), user_buffer_), 0);
  EXPECT_EQ(sequence_of(user_buffer_), 9u);

  // "SYSOP": the first active record of the user file.
  ASSERT_EQ(FIRST_RECORD(user(), user_buffer_), 0);
  EXPECT_EQ(sequence_of(user_buffer_), 6u);
}

}  // namespace
