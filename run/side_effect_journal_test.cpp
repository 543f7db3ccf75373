// The journal of side effects: what tells a whole journal from a torn one,
// and that its entries give the same files when applied twice.

#include "run/side_effect_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "tests/support/temp_dir.h"
#include "make_board/board.h"

namespace {

using test_support::read_file;
using test_support::write_file;

// A journal of each kind of entry over a member file made of members.
SideEffectJournal SAMPLE(const test_support::TempDir& dir) {
  SideEffectJournal j;
  j.data_path = dir.file("USERS.DAT");
  j.new_file.header[0] = 1;
  j.new_file.length = 1000;
  j.old_file.header[0] = 2;
  j.old_file.length = 2000;
  j.changed = {{dir.file("MEMBER.DAT"), true}, {dir.file("COUNTED.DAT"), false}};
  j.memberships = {{0, 5}, {0, 7}};
  j.counters = {{1, 130, 1, std::string("\x09\0\0\0\x01\0", 6), 8, 3}};
  j.attachments = {dir.file("ATT00001")};
  return j;
}

TEST(SideEffectJournal, EveryTornOrDamagedJournalIsRefusedAndAWholeOneReadsBack) {
  test_support::TempDir dir;
  const SideEffectJournal j = SAMPLE(dir);
  const std::string bytes = ENCODE_JOURNAL(j);
  SideEffectJournal back;
  ASSERT_TRUE(DECODE_JOURNAL(bytes, &back));
  EXPECT_EQ(back.data_path, j.data_path);
  EXPECT_TRUE(back.new_file == j.new_file);
  EXPECT_TRUE(back.old_file == j.old_file);
  ASSERT_EQ(back.changed.size(), 2u);
  EXPECT_TRUE(back.changed[0].keep_mark);
  EXPECT_FALSE(back.changed[1].keep_mark);
  ASSERT_EQ(back.counters.size(), 1u);
  EXPECT_EQ(back.counters[0].id, j.counters[0].id);
  EXPECT_EQ(back.counters[0].value, 3);
  ASSERT_EQ(back.memberships.size(), 2u);
  EXPECT_EQ(back.memberships[1].usernum, 7u);
  EXPECT_EQ(back.attachments, j.attachments);
  // Every length short of the whole, and every byte changed, is refused.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DECODE_JOURNAL(bytes.substr(0, n), &back));
    std::string damaged = bytes;
    damaged[n] = static_cast<char>(damaged[n] ^ 0x20);
    EXPECT_FALSE(DECODE_JOURNAL(damaged, &back));
  }
}

// Applied twice (a run cut off after the first), the member records of the
// users go once, the counter gets its value, the attachment goes; the file
// whose index the deletions leave behind stays marked.
TEST(SideEffectJournal, ApplyingTwiceLeavesWhatApplyingOnceLeaves) {
  test_support::TempDir dir;
  ASSERT_EQ(MAKE_MEMBER_FILE(dir.file("MEMBER.DAT"),
                             {{.usernum = 5, .forum = 1}, {.usernum = 6, .forum = 1}, {.usernum = 7, .forum = 2},
                              {.usernum = 5, .forum = 3}}),
            "");
  ASSERT_EQ(MAKE_MEMBER_FILE(dir.file("COUNTED.DAT"), {{.usernum = 9, .forum = 1, .forum_messages = 10}}), "");
  write_file(dir.file("ATT00001"), "attached");
  SideEffectJournal j = SAMPLE(dir);
  std::string once_members, once_counted;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    write_file(JOURNAL_NAME(j.data_path), ENCODE_JOURNAL(j));
    EXPECT_EQ(APPLY_JOURNAL(j).outcome, JournalOutcome::applied);
    EXPECT_FALSE(test_support::file_exists(JOURNAL_NAME(j.data_path)));
    EXPECT_FALSE(test_support::file_exists(dir.file("ATT00001")));
    const std::string members = read_file(dir.file("MEMBER.DAT"));
    const std::string counted = read_file(dir.file("COUNTED.DAT"));
    if (round == 1) {
      once_members = members;
      once_counted = counted;
    }
    EXPECT_TRUE(members == once_members);
    EXPECT_TRUE(counted == once_counted);
    const auto* m = reinterpret_cast<const uint8_t*>(members.data());
    EXPECT_EQ(m[16], 99);
    EXPECT_EQ(platform::get_le32(m + 20), 1u);  // active_count: user 6 alone
    for (uint32_t slot = 130; slot < 130 + 4 * 26; slot += 26)
      EXPECT_EQ(m[slot] == 0xFF, slot != 130 + 26) << slot;
    const auto* c = reinterpret_cast<const uint8_t*>(counted.data());
    EXPECT_EQ(c[16], 0);
    EXPECT_EQ(platform::get_le16(c + 130 + 8), 3);
  }
}

// Counters close together (one read of the file for them) and far apart,
// in any order: each counted record gets its value, a record that is no
// longer the one counted (deleted, or another member's now) and every byte
// around the counters stay as they were.
TEST(SideEffectJournal, CountersNearAndFarGetTheirValuesAndNothingElseChanges) {
  test_support::TempDir dir;
  std::vector<MemberSample> members;
  // More records than one window of the apply reads (256 KiB): the last
  // ones lie in a window of their own.
  for (int i = 0; i < 12000; ++i)
    members.push_back({.usernum = i + 1, .forum = static_cast<uint16_t>(i % 9), .forum_messages = 50,
                       .deleted = i == 2, .rest = "R" + std::to_string(i)});
  ASSERT_EQ(MAKE_MEMBER_FILE(dir.file("COUNTED.DAT"), members), "");
  const std::string before = read_file(dir.file("COUNTED.DAT"));
  const auto id_of = [](int i) {
    std::string id(6, '\0');
    platform::put_le32(reinterpret_cast<uint8_t*>(id.data()), static_cast<uint32_t>(i + 1));
    platform::put_le16(reinterpret_cast<uint8_t*>(id.data()) + 4, static_cast<uint16_t>(i % 9));
    return id;
  };
  struct Case {
    int record;
    int id_of_record;  // the member the journal took the record for
    uint16_t value;
    bool changes;
  } cases[] = {
      {11999, 11999, 700, true}, {5999, 5999, 701, true}, {0, 0, 1, true},    {1, 1, 50, false},     {2, 2, 9, false},  // deleted
      {3, 4, 9, false},  // another member's record now
      {4, 4, 0, true},       {2519, 2519, 3, true}, {2520, 2520, 32767, true}, {3000, 3000, 1200, true},
  };
  SideEffectJournal j;
  j.data_path = dir.file("MAIN.DAT");
  j.changed = {{dir.file("COUNTED.DAT"), false}};
  std::string expected = before;
  for (const Case& c : cases) {
    const uint32_t position = 130 + 26 * static_cast<uint32_t>(c.record);
    j.counters.push_back({0, position, 1, id_of(c.id_of_record), 8, c.value});
    if (c.changes) platform::put_le16(reinterpret_cast<uint8_t*>(expected.data()) + position + 8, c.value);
  }
  write_file(JOURNAL_NAME(j.data_path), ENCODE_JOURNAL(j));
  EXPECT_EQ(APPLY_JOURNAL(j).outcome, JournalOutcome::applied);
  const std::string after = read_file(dir.file("COUNTED.DAT"));
  ASSERT_EQ(after.size(), expected.size());
  for (size_t at = 0; at < after.size(); ++at) {
    if (after[at] != expected[at]) {
      ADD_FAILURE() << "byte " << at << " (record " << (static_cast<long>(at) - 130) / 26 << ")";
      break;
    }
  }
}

// The users asked for are looked up in each member record whether their
// numbers lie close together or far apart (a usernum read from a damaged
// record may be anything), in any order and repeated.
TEST(SideEffectJournal, MembershipsAreFoundAndDeletedWhateverTheSpreadOfTheUsers) {
  const uint32_t far = 4000000000u;
  struct Case {
    const char* what;
    std::vector<uint32_t> asked;
    std::vector<uint32_t> found;
  } cases[] = {
      {"close together", {5, 7, 9}, {5, 7}},
      {"far apart", {far, 9, 5}, {5, far}},
      {"repeated, out of order", {7, 5, 7, 6, 5}, {5, 6, 7}},
      {"none of them there", {1, 8, far - 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    const std::string members = dir.file("MEMBER.DAT");
    ASSERT_EQ(MAKE_MEMBER_FILE(members, {{.usernum = 5, .forum = 1},
                                         {.usernum = 6, .forum = 1},
                                         {.usernum = 7, .forum = 2, .deleted = true},
                                         {.usernum = 5, .forum = 3},
                                         {.usernum = static_cast<int32_t>(far), .forum = 1},
                                         {.usernum = 7, .forum = 1}}),
              "");
    EXPECT_EQ(USERS_WITH_MEMBERSHIPS(members, c.asked), c.found);

    SideEffectJournal j;
    j.data_path = dir.file("USERS.DAT");
    j.changed = {{members, true}};
    for (const uint32_t user : c.asked) j.memberships.push_back({0, user});
    write_file(JOURNAL_NAME(j.data_path), ENCODE_JOURNAL(j));
    ASSERT_EQ(APPLY_JOURNAL(j).outcome, JournalOutcome::applied);
    const std::string after = read_file(members);
    const auto* m = reinterpret_cast<const uint8_t*>(after.data());
    // The records left active are those of the users not asked for.
    std::vector<uint32_t> active;
    for (uint32_t slot = 130; slot + 26 <= after.size(); slot += 26)
      if (m[slot] != 0xFF) active.push_back(platform::get_le32(m + slot + 1));
    std::vector<uint32_t> expected;
    for (const uint32_t user : {5u, 6u, 5u, far, 7u})
      if (std::find(c.asked.begin(), c.asked.end(), user) == c.asked.end()) expected.push_back(user);
    EXPECT_EQ(active, expected);
    EXPECT_EQ(platform::get_le32(m + 20), expected.size());  // active_count
  }
}

}  // namespace

namespace {

uint32_t TEST_CRC32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    crc ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// The usernums of the active records of a member file, in file order.
std::vector<uint32_t> ACTIVE_MEMBERS(const std::string& after) {
  const auto* m = reinterpret_cast<const uint8_t*>(after.data());
  std::vector<uint32_t> active;
  for (uint32_t slot = 130; slot + 26 <= after.size(); slot += 26)
    if (m[slot] != 0xFF) active.push_back(platform::get_le32(m + slot + 1));
  return active;
}

}  // namespace

// A map of usernums holds the edges of its range, and a number above it in
// its list; a journal carries the map whole, and one of the first version
// (no map entries) still reads.
TEST(SideEffectJournal, AMapOfUsersReadsBackAndAFirstVersionJournalStillReads) {
  test_support::TempDir dir;
  SideEffectJournal j = SAMPLE(dir);
  MembershipMapEntry entry;
  entry.file = 0;
  for (const uint32_t user : {0u, 7u, 8u, 999999u, 1000000u, 1000001u}) entry.users.add(user);
  for (const uint32_t user : {0u, 7u, 8u, 999999u, 1000000u, 1000001u}) EXPECT_TRUE(entry.users.contains(user)) << user;
  for (const uint32_t user : {1u, 6u, 9u, 999998u, 1000002u, 0xFFFFFFFFu})
    EXPECT_FALSE(entry.users.contains(user)) << user;
  EXPECT_EQ(entry.users.above(), std::vector<uint32_t>{1000001u});
  j.membership_maps.push_back(entry);

  SideEffectJournal back;
  ASSERT_TRUE(DECODE_JOURNAL(ENCODE_JOURNAL(j), &back));
  ASSERT_EQ(back.membership_maps.size(), 1u);
  EXPECT_EQ(back.membership_maps[0].file, 0);
  for (const uint32_t user : {0u, 7u, 8u, 999999u, 1000000u}) EXPECT_TRUE(back.membership_maps[0].users.contains(user));
  EXPECT_FALSE(back.membership_maps[0].users.contains(1u));
  // The list above the map is not written: those numbers go as entries.
  EXPECT_FALSE(back.membership_maps[0].users.contains(1000001u));
  ASSERT_EQ(back.memberships.size(), 2u);

  // The same journal as the first version wrote it: version 1, no count of
  // map entries before the attachments.
  j.membership_maps.clear();
  std::string old = ENCODE_JOURNAL(j);
  old.resize(old.size() - 4);
  const std::string attachments_and_after = [&] {
    std::string tail;
    uint8_t n[4];
    platform::put_le32(n, static_cast<uint32_t>(j.attachments.size()));
    tail.append(reinterpret_cast<const char*>(n), 4);
    for (const std::string& a : j.attachments) {
      uint8_t l[2];
      platform::put_le16(l, static_cast<uint16_t>(a.size()));
      tail.append(reinterpret_cast<const char*>(l), 2);
      tail += a;
    }
    return tail;
  }();
  ASSERT_EQ(old.substr(old.size() - attachments_and_after.size()), attachments_and_after);
  ASSERT_EQ(old[old.size() - attachments_and_after.size() - 1], '\0');  // no map entries
  old.erase(old.size() - attachments_and_after.size() - 1, 1);
  old[8] = 1;
  old[9] = 0;
  uint8_t crc[4];
  platform::put_le32(crc, TEST_CRC32(old));
  old.append(reinterpret_cast<const char*>(crc), 4);
  SideEffectJournal first;
  ASSERT_TRUE(DECODE_JOURNAL(old, &first));
  EXPECT_TRUE(first.membership_maps.empty());
  ASSERT_EQ(first.memberships.size(), 2u);
  EXPECT_EQ(first.memberships[1].usernum, 7u);
  EXPECT_EQ(first.attachments, j.attachments);
}

// The pass over the member file finds, in a map, the users asked that have
// an active record, and a map entry deletes exactly their records, the same
// when applied twice.
TEST(SideEffectJournal, AMapEntryDeletesTheRecordsOfItsUsersOnceWhateverTheRepeats) {
  const uint32_t far = 2000000;
  test_support::TempDir dir;
  const std::string members = dir.file("MEMBER.DAT");
  ASSERT_EQ(MAKE_MEMBER_FILE(members, {{.usernum = 0, .forum = 1},
                                       {.usernum = 6, .forum = 1},
                                       {.usernum = 1000000, .forum = 2},
                                       {.usernum = 7, .forum = 2, .deleted = true},
                                       {.usernum = 0, .forum = 3},
                                       {.usernum = static_cast<int32_t>(far), .forum = 1},
                                       {.usernum = 999999, .forum = 1}}),
            "");
  UserMap asked;
  for (const uint32_t user : {0u, 7u, 8u, 1000000u, far}) asked.add(user);
  const UserMap found = USERS_WITH_MEMBERSHIPS(members, asked);
  for (const uint32_t user : {0u, 1000000u, far}) EXPECT_TRUE(found.contains(user)) << user;
  for (const uint32_t user : {6u, 7u, 8u, 999999u}) EXPECT_FALSE(found.contains(user)) << user;
  EXPECT_TRUE(USERS_WITH_MEMBERSHIPS(dir.file("NONE.DAT"), asked) == asked);  // cannot tell: all of them

  SideEffectJournal j;
  j.data_path = dir.file("USERS.DAT");
  j.changed = {{members, true}};
  for (const uint32_t user : found.above()) j.memberships.push_back({0, user});
  j.membership_maps.push_back({0, found});
  write_file(JOURNAL_NAME(j.data_path), ENCODE_JOURNAL(j));
  ASSERT_EQ(APPLY_JOURNAL(j).outcome, JournalOutcome::applied);
  const std::string once = read_file(members);
  EXPECT_EQ(ACTIVE_MEMBERS(once), (std::vector<uint32_t>{6, 999999}));
  EXPECT_EQ(platform::get_le32(reinterpret_cast<const uint8_t*>(once.data()) + 20), 2u);  // active_count
  EXPECT_EQ(static_cast<uint8_t>(once[16]), 99);  // the mark stays for the rebuild
  write_file(JOURNAL_NAME(j.data_path), ENCODE_JOURNAL(j));
  ASSERT_EQ(APPLY_JOURNAL(j).outcome, JournalOutcome::applied);
  EXPECT_TRUE(read_file(members) == once);
}
