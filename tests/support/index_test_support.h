// Helpers shared by the tests of the key indexes: index files made with
// CREATE_INDEX_FILE, keys built from text, and the structural check as a
// gtest assertion.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "indexes/index_check.h"
#include "indexes/index_file.h"
#include "indexes/node_cache.h"
#include "engine/engine.h"

namespace index_test {

// A key of `length` bytes: the text, then spaces.
inline std::string key_text(const std::string& text, size_t length) {
  std::string key = text.substr(0, length);
  key.resize(length, ' ');
  return key;
}

inline const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// CHECK_INDEX of the file number as an assertion result, with the detail.
inline ::testing::AssertionResult IndexSound(int16_t file_number) {
  IndexCheck check;
  if (CHECK_INDEX(file_number, &check) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "invariant " << check.broken << " at node " << check.node << ": "
                                       << check.detail;
}

inline IndexCheck check_of(int16_t file_number) {
  IndexCheck check;
  CHECK_INDEX(file_number, &check);
  return check;
}

// A node as the cache decodes it, for looking at the shape of a tree.
struct NodeView {
  RecordPosition position = 0;
  bool leaf = false;
  uint32_t right = 0;
  uint32_t left = 0;
  std::vector<std::string> keys;
  std::vector<RecordPosition> pointers;  // record positions or children
  std::string high;                      // a leaf's high key
};

inline NodeView view(int16_t file_number, RecordPosition position) {
  FileControlBlock* index = &file_table[file_number];
  NodeView v;
  NodeBuffer* node = GET_NODE(index, position);
  if (!node) return v;
  v.position = position;
  v.leaf = node->leaf_flag == 1;
  v.right = node->right_link;
  v.left = node->left_link;
  for (int16_t i = 1; i <= node->entry_count; ++i) {
    v.keys.emplace_back(reinterpret_cast<const char*>(ENTRY_AT(node, i)), index->header.key_length);
    v.pointers.push_back(v.leaf ? POSITION_AT(node, i) : CHILD_AT(node, i));
  }
  if (v.leaf) v.high.assign(reinterpret_cast<const char*>(HIGH_KEY_SLOT(node)), index->header.key_length);
  return v;
}

// The nodes of one level (0 = the root's), left to right.
inline std::vector<NodeView> level(int16_t file_number, int depth) {
  RecordPosition position = file_table[file_number].header.root_node;
  std::vector<NodeView> nodes;
  if (position == 0) return nodes;
  for (int d = 0; d < depth; ++d) position = view(file_number, position).pointers.at(0);
  while (position != 0) {
    nodes.push_back(view(file_number, position));
    position = nodes.back().right;
  }
  return nodes;
}

// The keys of each node of a level, e.g. {{"k01","k02"},{"k03"}}.
inline std::vector<std::vector<std::string>> level_keys(int16_t file_number, int depth) {
  std::vector<std::vector<std::string>> keys;
  for (const NodeView& v : level(file_number, depth)) keys.push_back(v.keys);
  return keys;
}

inline std::string ones(size_t length) { return std::string(length, '\xff'); }

}  // namespace index_test
