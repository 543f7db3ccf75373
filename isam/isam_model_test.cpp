// Model-based randomized test of the layer: users and memberships are
// added (a slot, the image and ADD_KEY for each index, as the record
// manager's callers add records), rewritten and deleted through the layer
// against an in-memory model, with names, handles and forums drawn from
// small pools so that unique keys collide. After every batch each index is
// checked against the data file, the data file against the model, and a
// set walk on level_index and a handle lookup against the model.
//
// ZUVEDEZ_ISAM_MODEL_OPS sets the operations (default 4000) and
// ZUVEDEZ_ISAM_MODEL_SEED the seed; a failure names seed and step.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "indexes/index_check.h"
#include "tests/support/isam_test_support.h"
#include "isam/key_build.h"
#include "isam/keyed_records.h"
#include "platform/byte_order.h"
#include "engine/engine.h"

namespace {

using isam_test::add_record;
using isam_test::bytes;
using isam_test::IsamTest;
using isam_test::LayerSound;
using isam_test::member_record;
using isam_test::user_record;
using isam_test::usernum_key;

// An unset or empty variable gives the fallback. Other text is read as a decimal number, and text
// that does not begin with one counts as 0, not as the fallback.
int64_t env_number(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

// The model's copy of one user record. The sequence is the key in users_ and not a field here, so
// image() takes it as an argument; that lets rewrite_user build the record under a new number
// before the model changes.
struct User {
  std::string first, last, handle;
  int16_t level;
  int16_t messages;
  RecordPosition position;
  std::string image(uint32_t sequence) const { return user_record(first, last, handle, level, sequence, messages); }
};

struct Member {
  int16_t messages;
  RecordPosition position;
};

// Folds ASCII letters as handle_index does, so the model sees "ax3" and "aX3" as the same key,
// "AX3".
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class IsamModelTest : public IsamTest {
 protected:
  // Every random choice draws from this one generator, so an added or removed pick() changes all
  // later steps of a seed.
  std::mt19937 random_;
  std::map<uint32_t, User> users_;                               // by sequence
  std::map<std::pair<uint32_t, uint16_t>, Member> members_;      // by (usernum, forum)
  // Starts at 1 because collides() takes 0 as "no record of its own". A number is used up even
  // when add_user then skips the user, which leaves gaps in the sequence.
  uint32_t next_sequence_ = 1;
  uint8_t buffer_[414];
  uint8_t member_buffer_[26];
  int refused_ = 0;      // rewrites refused for a taken unique key
  int walked_ = 0;       // records read through set walks
  int most_users_ = 0;

  // Gives 0 to n - 1. n must not be 0, so callers that pick from users_ or members_ return early
  // when the map is empty.
  int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

  User random_user() {
    static const char* firsts[] = {"Ann", "Bob", "Cy", "Di", "Ed", "Flo", "Gus", "Hal", "Ida", "Jo", "Kit", "Lou"};
    static const char* lasts[] = {"Archer", "Baker", "Cole", "Dean", "Eliot", "Frost", "Grey", "Hale", "Ives", "Jones",
                                  "Kerr", "Lang", "Moss", "Nash", "Oakes", "Penn", "Quill", "Rowe", "Shaw", "Tate"};
    User u;
    u.first = firsts[pick(12)];
    u.last = lasts[pick(20)];
    u.handle = pick(4) == 0 ? "" : std::string(1, static_cast<char>('a' + pick(26))) + (pick(2) ? "x" : "X") +
                                       std::to_string(pick(20));
    // Levels run from -50 to 340 in steps of 10. The negative ones exercise the signed key
    // segment, and with only 40 values many users share a level.
    u.level = static_cast<int16_t>(pick(40) * 10 - 50);
    u.messages = static_cast<int16_t>(pick(100));
    return u;
  }

  // Whether u (as record `sequence`) would take a unique key of another user.
  bool collides(const User& u, uint32_t sequence, uint32_t own) const {
    for (const auto& [s, other] : users_) {
      // A record does not collide with itself: a rewrite passes its present sequence as own, an
      // addition passes 0.
      if (s == own) continue;
      if (s == sequence) return true;
      if (other.first == u.first && other.last == u.last) return true;
      // Two empty handles do not collide, because handle_index is null-suppressed and holds no
      // entry for them.
      if (!u.handle.empty() && upper(other.handle) == upper(u.handle)) return true;
    }
    return false;
  }

  // Besides filling buffer_, the read makes the record current, and the rewrite or delete that
  // follows acts on that current record.
  bool read_user(uint32_t sequence) {
    uint8_t key[4];
    platform::put_le32(key, sequence);
    return FIND_RECORD(sequence_idx(), key, buffer_) == 0;
  }

  void add_user() {
    const User u = random_user();
    const uint32_t sequence = next_sequence_++;
    // A colliding user is dropped before the file is touched, so refusals for a taken key are
    // tested through the rewrites alone.
    if (collides(u, sequence, 0)) return;
    User stored = u;
    stored.position = add_record(user_def, u.image(sequence));
    ASSERT_NE(stored.position, 0u);
    users_[sequence] = stored;
    if (static_cast<int>(users_.size()) > most_users_) most_users_ = static_cast<int>(users_.size());
  }

  // Reads a record, changes a copy of its model entry and rewrites it. The model, still unchanged
  // at that point, then tells whether the layer had to refuse.
  void rewrite_user() {
    if (users_.empty()) return;
    auto it = std::next(users_.begin(), pick(static_cast<int>(users_.size())));
    const uint32_t sequence = it->first;
    ASSERT_TRUE(read_user(sequence));
    User changed = it->second;
    // The cases touch different indexes: messages none, level only level_index, handle only
    // handle_index, the last name both user_index and level_index, and the default possibly all
    // three.
    switch (pick(5)) {
      case 0: changed.messages = static_cast<int16_t>(changed.messages + 1); break;
      case 1: changed.level = static_cast<int16_t>(pick(40) * 10 - 50); break;
      case 2: changed.handle = random_user().handle; break;
      case 3: changed.last = random_user().last; break;
      default: changed = random_user(); break;
    }
    // Now and then the record takes another serial number.
    uint32_t new_sequence = sequence;
    // Half of these take a fresh number, half the lowest one in use. With users 3, 5 and 9, giving
    // 3 to user 5 must be refused, while giving it to user 3 changes nothing.
    if (pick(8) == 0) new_sequence = pick(2) ? next_sequence_++ : users_.begin()->first;
    uint8_t copy[414];
    const std::string image = changed.image(new_sequence);
    // The new image has a buffer of its own, so that buffer_, into which the record was read,
    // still holds the old image during the rewrite.
    std::memcpy(copy, image.data(), sizeof copy);
    const int16_t rc = REWRITE_RECORD(user(), copy);
    if (collides(changed, new_sequence, sequence)) {
      // The model stays as it was, so the next check_against_model shows whether a refused rewrite
      // left the record and its index entries untouched.
      ASSERT_EQ(rc, err_key_exists);
      ++refused_;
      return;
    }
    ASSERT_EQ(rc, 0);
    // A rewrite must leave the record in its slot; the check compares records by position and
    // would show a move.
    changed.position = it->second.position;
    // The old entry goes first: when the number is unchanged, erasing after the insertion would
    // remove the new entry.
    users_.erase(it);
    users_[new_sequence] = changed;
    // Its memberships keep the old number; the model follows the file.
    if (new_sequence != sequence) remove_memberships_of(sequence);
  }

  // The removal of a user's memberships: a set on usernum_idx, deleted.
  void remove_memberships_of(uint32_t sequence) {
    // The forum in the target does not matter, since the set compares only the first 4 of the 6
    // key bytes, the usernum.
    const std::string target = usernum_key(sequence, 0);
    if (FIRST_IN_SET(usernum_idx(), bytes(target), member_buffer_, 4) == 0) {
      do {
        ASSERT_EQ(DELETE_RECORD(member()), 0);
      } while (NEXT_IN_SET(usernum_idx(), member_buffer_) == 0);
    }
    // Both a user without memberships and a finished walk end with this code; any other means the
    // walk broke off on an error.
    ASSERT_EQ(isam_error, err_no_more_records);
    for (auto m = members_.begin(); m != members_.end();) {
      m = m->first.first == sequence ? members_.erase(m) : std::next(m);
    }
  }

  void delete_user() {
    if (users_.empty()) return;
    auto it = std::next(users_.begin(), pick(static_cast<int>(users_.size())));
    ASSERT_TRUE(read_user(it->first));
    ASSERT_EQ(DELETE_RECORD(user()), 0);
    // Copied before the erase, which invalidates the iterator.
    const uint32_t sequence = it->first;
    users_.erase(it);
    remove_memberships_of(sequence);
  }

  void add_membership() {
    if (users_.empty()) return;
    const uint32_t usernum = std::next(users_.begin(), pick(static_cast<int>(users_.size())))->first;
    const auto forum = static_cast<uint16_t>(1 + pick(6));
    if (members_.count({usernum, forum})) return;
    const RecordPosition p = add_record(member_def, member_record(usernum, forum));
    ASSERT_NE(p, 0u);
    members_[{usernum, forum}] = {0, p};
  }

  void rewrite_membership() {
    if (members_.empty()) return;
    auto it = std::next(members_.begin(), pick(static_cast<int>(members_.size())));
    // These are copies of the map key, so they are still valid after the entry is erased below.
    const auto [usernum, forum] = it->first;
    const std::string key = usernum_key(usernum, forum);
    ASSERT_EQ(FIND_RECORD(usernum_idx(), bytes(key), member_buffer_), 0);
    uint8_t copy[26];
    std::memcpy(copy, member_buffer_, sizeof copy);
    // About one rewrite in three draws a forum, which may be the old one again. A changed forum
    // moves the entry in both indexes of the file.
    const auto new_forum = static_cast<uint16_t>(pick(3) == 0 ? 1 + pick(6) : forum);
    const auto messages = static_cast<int16_t>(it->second.messages + 1);
    platform::put_le16(copy + 5, new_forum);
    platform::put_le16(copy + 8, static_cast<uint16_t>(messages));
    const int16_t rc = REWRITE_RECORD(member(), copy);
    if (new_forum != forum && members_.count({usernum, new_forum})) {
      ASSERT_EQ(rc, err_key_exists);
      ++refused_;
      return;
    }
    ASSERT_EQ(rc, 0);
    const Member m{messages, it->second.position};
    members_.erase(it);
    members_[{usernum, new_forum}] = m;
  }

  // The indexes are checked against the data file first, then the records against the model, and
  // last the lookups through the layer.
  void check_against_model() {
    ASSERT_TRUE(LayerSound(user_def));
    ASSERT_TRUE(LayerSound(member_def));
    std::map<RecordPosition, std::string> expected;
    for (const auto& [sequence, u] : users_) expected[u.position] = u.image(sequence);
    ASSERT_EQ(isam_test::active_records(user_def), expected);
    std::map<RecordPosition, std::string> expected_members;
    for (const auto& [key, m] : members_) {
      expected_members[m.position] = member_record(key.first, key.second, m.messages);
    }
    ASSERT_EQ(isam_test::active_records(member_def), expected_members);

    // The users of one level through a set on level_index: by last name,
    // then by position.
    const auto level = static_cast<int16_t>(pick(40) * 10 - 50);
    // Ordered like the level_index keys within one level, where the record position separates
    // users with equal last names.
    std::map<std::pair<std::string, RecordPosition>, uint32_t> same_level;
    for (const auto& [sequence, u] : users_) {
      if (u.level == level) same_level[{u.last, u.position}] = sequence;
    }
    std::vector<uint32_t> wanted;
    for (const auto& [order, sequence] : same_level) wanted.push_back(sequence);
    std::vector<uint32_t> walked;
    // A record with only the level filled in lets BUILD_KEY produce the inverted level bytes; the
    // set then compares just those 2 bytes.
    const std::string probe = user_record("", "", "", level, 0);
    uint8_t target[64];
    ASSERT_NE(BUILD_KEY(level_index(), bytes(probe), target, 0), 0);
    if (FIRST_IN_SET(level_index(), target, buffer_, 2) == 0) {
      do {
        walked.push_back(platform::get_le32(buffer_ + 104));
      } while (NEXT_IN_SET(level_index(), buffer_) == 0);
    }
    // Also holds when no user has the level: the first call then fails with this code and both
    // lists are empty.
    ASSERT_EQ(isam_error, err_no_more_records);
    ASSERT_EQ(walked, wanted) << "level " << level;
    walked_ += static_cast<int>(walked.size());

    // A handle lookup.
    if (!users_.empty()) {
      const auto& [sequence, u] = *std::next(users_.begin(), pick(static_cast<int>(users_.size())));
      std::string handle = upper(u.handle);
      handle.resize(15, ' ');
      const int16_t rc = FIND_RECORD(handle_index(), bytes(handle), buffer_);
      if (u.handle.empty()) {
        // The key is 15 spaces here, and null suppression keeps such keys out of the index, so the
        // user must not be found.
        ASSERT_EQ(rc, err_no_more_records);
      } else {
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(platform::get_le32(buffer_ + 104), sequence);
      }
    }
  }
};

TEST_F(IsamModelTest, RandomChangesKeepEveryIndexInStep) {
  // Small nodes, so that the indexes grow several levels and give up nodes.
  restart();
  std::remove("USERS.IDX");
  std::remove("USERS.DAT");
  std::remove("MEMBER.IDX");
  std::remove("MEMBER.DAT");
  isam_test::make_files(user_def, "USERS", 414, 160);
  isam_test::make_files(member_def, "MEMBER", 26, 64);
  open_both();

  const auto seed = static_cast<uint32_t>(env_number("ZUVEDEZ_ISAM_MODEL_SEED", 5));
  const int64_t ops = env_number("ZUVEDEZ_ISAM_MODEL_OPS", 4000);
  random_.seed(seed);
  for (int64_t step = 0; step < ops; ++step) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
    // Early on, 0-44 adds a user, 45-59 a membership, 60-84 rewrites a user and 85-99 a
    // membership, so nothing is deleted by choice. After the first third the bounds are 25, 40, 65
    // and 80, which leaves 80-99 for deletions.
    const int op = pick(100);
    // More additions early, so that the files grow before they shrink.
    const int add_share = step < ops / 3 ? 45 : 25;
    if (op < add_share) {
      add_user();
    } else if (op < add_share + 15) {
      add_membership();
    } else if (op < add_share + 40) {
      rewrite_user();
    } else if (op < add_share + 55) {
      rewrite_membership();
    } else {
      delete_user();
    }
    // A failed ASSERT only leaves the helper it stands in, so the loop has to stop by itself
    // before model and file drift further apart.
    if (HasFatalFailure()) return;
    if (step % 100 == 99) {
      check_against_model();
      if (HasFatalFailure()) return;
    }
  }
  // Covers the steps after the last full hundred, and the empty files when the number of
  // operations is 0.
  check_against_model();
  IndexCheck shape;
  CHECK_INDEX(user_index(), &shape);
  std::printf("  %lld steps: at most %d users, %d at the end in %d levels of user_index, %d rewrites refused, "
              "%d records read in set walks\n",
              static_cast<long long>(ops), most_users_, static_cast<int>(users_.size()), shape.levels, refused_,
              walked_);
}

}  // namespace
