// Model-based randomized test of the key indexes: long random sequences of
// ADD_KEY and DELETE_KEY against an ordered map, with every lookup compared
// after each step, over both leaf layouts (with and without duplicates),
// every compression (none, lead, pad, both), the reverse comparison, and
// small nodes so that trees grow several levels deep, split, collapse and
// reuse freed nodes. After each batch the structural check walks the file,
// the whole index is scanned both ways, and the file is closed, reopened
// and scanned again.
//
// ZUVEDEZ_MODEL_OPS sets the operations per configuration (default 6000),
// ZUVEDEZ_MODEL_BATCH the operations between structural checks (default
// 250), ZUVEDEZ_MODEL_SEED shifts the fixed seeds, and ZUVEDEZ_MODEL_TRACE
// prints the shape of the index after each batch. A failure names its
// configuration, seed and step, so it reproduces.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/index_test_support.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "tests/support/engine_fixture.h"

namespace {

using index_test::bytes;

struct Config {
  const char* name;
  uint8_t key_type;
  bool duplicates;
};

// Orders stored keys as COMPARE_KEYS does: forward, or from the last byte.
struct KeyOrder {
  bool reverse = false;
  bool operator()(const std::string& a, const std::string& b) const {
    if (!reverse) return std::memcmp(a.data(), b.data(), a.size()) < 0;
    for (size_t i = a.size(); i-- > 0;) {
      const auto x = static_cast<uint8_t>(a[i]);
      const auto y = static_cast<uint8_t>(b[i]);
      if (x != y) return x < y;
    }
    return false;
  }
};

using Model = std::map<std::string, RecordPosition, KeyOrder>;

constexpr uint16_t key_length = 12;

int64_t env_number(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

// Nodes that hold about five entries of the largest stored size.
uint16_t node_size_for(const Config& c) {
  int k = key_length;
  if (c.key_type & 4) ++k;
  if (c.key_type & 8) ++k;
  return static_cast<uint16_t>(14 + 5 * (k + 4));
}

class IndexModelTest : public test_support::EngineTest, public ::testing::WithParamInterface<Config> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    config_ = GetParam();
    order_.reverse = (config_.key_type & 0xEF) == 1;
    model_ = Model(order_);
    const IndexSpec shape{key_length, config_.key_type, config_.duplicates};
    ASSERT_EQ(CREATE_INDEX_FILE(0, "MODEL.IDX", node_size_for(config_), 0, 2, 1, &shape), 0);
  }

  // A pool of key values sharing prefixes and trailing pads, with bytes
  // below, at and above the pad character and 0xFF.
  void make_pool(std::mt19937& random, int count) {
    static const char alphabet[] = {'\x01', '\x1f', ' ', ' ', 'a', 'b', 'c', 'z', '\xff'};
    static const char* prefixes[] = {"", "ab", "ab a", "\xff\xff", "zzzzzz"};
    const int value_length = config_.duplicates ? key_length - 4 : key_length;
    for (int i = 0; i < count; ++i) {
      std::string v = prefixes[random() % 5];
      const int body = static_cast<int>(random() % (value_length + 1));
      while (static_cast<int>(v.size()) < body) v += alphabet[random() % sizeof alphabet];
      v.resize(value_length, ' ');
      if (config_.duplicates) v.resize(key_length, '\0');
      pool_.push_back(v);
    }
  }

  // The stored key of a value and position: with duplicates the position
  // becomes the last 4 bytes, most significant byte first.
  std::string stored(const std::string& value, RecordPosition position) const {
    std::string key = value;
    if (config_.duplicates) platform::put_be32(reinterpret_cast<uint8_t*>(key.data()) + key_length - 4, position);
    return key;
  }

  std::string out_text(const uint8_t* out) const { return std::string(reinterpret_cast<const char*>(out), key_length); }

  // Compares every lookup for the probe with the model.
  void compare_lookups(const std::string& probe, const std::string& where) {
    uint8_t out[max_key_length];
    const auto equal = model_.find(probe);
    EXPECT_EQ(FIND_EQUAL(0, bytes(probe)), equal == model_.end() ? 0u : equal->second) << where;

    const auto lower = model_.lower_bound(probe);
    const RecordPosition ge = FIND_GREATER_EQUAL(0, bytes(probe), out);
    if (lower == model_.end()) {
      EXPECT_EQ(ge, 0u) << where;
      EXPECT_EQ(out[0], 0) << where;
      EXPECT_EQ(PREVIOUS_KEY(0, out), 0u) << where << " (position cleared)";
    } else {
      EXPECT_EQ(ge, lower->second) << where;
      EXPECT_EQ(out_text(out), lower->first) << where;
      auto next = std::next(lower);
      EXPECT_EQ(NEXT_KEY(0, out), next == model_.end() ? 0u : next->second) << where << " NEXT";
      FIND_GREATER_EQUAL(0, bytes(probe), out);
      EXPECT_EQ(PREVIOUS_KEY(0, out), lower == model_.begin() ? 0u : std::prev(lower)->second) << where << " PREV";
    }

    const auto upper = model_.upper_bound(probe);
    EXPECT_EQ(FIND_GREATER(0, bytes(probe), out), upper == model_.end() ? 0u : upper->second) << where;
    if (upper != model_.end()) {
      EXPECT_EQ(out_text(out), upper->first) << where;
    }

    EXPECT_EQ(FIND_LESS(0, bytes(probe), out), lower == model_.begin() ? 0u : std::prev(lower)->second) << where;
    const RecordPosition le = FIND_LESS_EQUAL(0, bytes(probe), out);
    EXPECT_EQ(le, upper == model_.begin() ? 0u : std::prev(upper)->second) << where;
    if (upper != model_.begin()) {
      EXPECT_EQ(out_text(out), std::prev(upper)->first) << where;
    }
  }

  // Scans the whole index forward and backward against the model.
  void compare_scans(const std::string& where) {
    uint8_t out[max_key_length];
    auto it = model_.begin();
    for (RecordPosition p = FIRST_KEY(0, out); p != 0; p = NEXT_KEY(0, out), ++it) {
      ASSERT_NE(it, model_.end()) << where << ": the index holds more keys than the model";
      ASSERT_EQ(p, it->second) << where;
      ASSERT_EQ(out_text(out), it->first) << where;
    }
    ASSERT_EQ(engine_error, 0) << where;
    ASSERT_EQ(it, model_.end()) << where << ": the index lacks keys";
    auto back = model_.rbegin();
    for (RecordPosition p = LAST_KEY(0, out); p != 0; p = PREVIOUS_KEY(0, out), ++back) {
      ASSERT_NE(back, model_.rend()) << where;
      ASSERT_EQ(p, back->second) << where;
    }
    ASSERT_EQ(engine_error, 0) << where;
    ASSERT_EQ(back, model_.rend()) << where;
  }

  Config config_;
  KeyOrder order_;
  Model model_;
  std::vector<std::string> pool_;
};

TEST_P(IndexModelTest, RandomAddsAndDeletesAgreeWithAnOrderedMap) {
  const int64_t operations = env_number("ZUVEDEZ_MODEL_OPS", 6000);
  const uint32_t seed = static_cast<uint32_t>(env_number("ZUVEDEZ_MODEL_SEED", 0)) + 1000u +
                        config_.key_type * 2u + (config_.duplicates ? 1u : 0u);
  std::mt19937 random(seed);
  make_pool(random, 1500);

  int16_t max_levels = 0;
  bool collapsed = false;
  bool freed = false;
  bool reused = false;
  int16_t last_levels = 0;
  int32_t last_free = 0;
  size_t target = 300;
  size_t floor = 0;
  bool growing = true;
  const int64_t batch = env_number("ZUVEDEZ_MODEL_BATCH", 250);

  for (int64_t step = 1; step <= operations; ++step) {
    const std::string where = std::string(config_.name) + " seed " + std::to_string(seed) + " step " +
                              std::to_string(step);
    if (growing && model_.size() >= target) growing = false;
    if (!growing && model_.size() <= floor) {
      // Every other shrink empties the index, so that the root collapses.
      growing = true;
      target = 150 + random() % 250;
      floor = floor == 0 ? 5 : 0;
    }
    const bool add = random() % 100 < (growing ? 85u : 15u);
    if (add) {
      const std::string& value = pool_[random() % pool_.size()];
      const RecordPosition position = config_.duplicates ? 1 + random() % 6 : 1 + random() % 0xFFFFFF;
      const std::string key = stored(value, position);
      const bool present = model_.count(key) != 0;
      ASSERT_EQ(ADD_KEY(0, bytes(value), position, 0), present ? err_key_exists : 0) << where << " add";
      if (!present) model_[key] = position;
    } else if (!model_.empty() && random() % 10 < 8) {
      auto it = model_.begin();
      std::advance(it, random() % model_.size());
      std::string value = it->first;
      const RecordPosition position = it->second;
      if (!config_.duplicates && random() % 8 == 0) {
        ASSERT_EQ(DELETE_KEY(0, bytes(value), position + 1), err_key_mismatch) << where << " wrong position";
      } else {
        ASSERT_EQ(DELETE_KEY(0, bytes(value), position), 0) << where << " delete";
        model_.erase(it);
      }
    } else {
      const std::string& value = pool_[random() % pool_.size()];
      const RecordPosition position = config_.duplicates ? 1 + random() % 6 : 1 + random() % 0xFFFFFF;
      const auto it = model_.find(stored(value, position));
      int16_t expected = err_key_not_found;
      if (it != model_.end()) expected = it->second == position ? 0 : err_key_mismatch;
      ASSERT_EQ(DELETE_KEY(0, bytes(value), position), expected) << where << " delete of a chosen key";
      if (expected == 0) model_.erase(stored(value, position));
    }

    // Probes: a key of the pool with a random suffix, and a stored key.
    std::string probe = stored(pool_[random() % pool_.size()], random() % 8);
    compare_lookups(probe, where + " probe");
    if (!model_.empty()) {
      auto it = model_.begin();
      std::advance(it, random() % model_.size());
      compare_lookups(it->first, where + " stored probe");
    }
    if (HasFailure()) return;

    if (step % batch == 0 || step == operations) {
      const IndexCheck check = index_test::check_of(0);
      ASSERT_EQ(check.broken, 0) << where << ": invariant " << check.broken << " at node " << check.node << ": "
                                 << check.detail;
      ASSERT_EQ(check.keys, static_cast<int32_t>(model_.size())) << where;
      if (check.levels > max_levels) max_levels = check.levels;
      if (check.levels < last_levels) collapsed = true;
      if (check.free_nodes > 0) freed = true;
      if (check.free_nodes < last_free) reused = true;
      if (std::getenv("ZUVEDEZ_MODEL_TRACE")) std::printf("%s levels %d keys %d nodes %d free %d\n", where.c_str(), check.levels, check.keys, check.nodes, check.free_nodes);
      last_levels = check.levels;
      last_free = check.free_nodes;
      compare_scans(where + " scan");
      ASSERT_EQ(CLOSE_FILE(0), 0) << where;
      ASSERT_EQ(OPEN_FILE(0, "MODEL.IDX", 2), 0) << where;
      compare_scans(where + " scan after reopening");
      if (HasFailure()) return;
    }
  }
  EXPECT_GE(max_levels, 4) << "the trees did not grow four levels deep";
  // Under compression an emptied leaf stays whenever an ancestor that the
  // repair would change is nearly full, so the root need not collapse.
  if (!(config_.key_type & 12)) {
    EXPECT_TRUE(collapsed) << "no root collapse was seen";
  }
  EXPECT_TRUE(freed) << "no node was given up";
  EXPECT_TRUE(reused) << "no freed node was reused";
  ASSERT_EQ(CLOSE_FILE(0), 0);
}

const Config configs[] = {
    {"unique_plain", 0, false},  {"unique_lead", 4, false},      {"unique_pad", 8, false},
    {"unique_both", 12, false},  {"unique_reverse", 1, false},   {"unique_both_bit16", 28, false},
    {"dups_plain", 0, true},     {"dups_lead", 4, true},         {"dups_pad", 8, true},
    {"dups_both", 12, true},     {"dups_reverse", 1, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, IndexModelTest, ::testing::ValuesIn(configs),
                         [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
