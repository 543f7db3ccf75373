/*
 * Builds raw record and key images byte by byte, creates data and index files to hold them, and
 * cross-checks those files after a test has changed them. Images from user_record or member_record
 * go to add_record, and active_records and LayerSound read the result back through the engine.
 * These three need an open definition: its assigned_number is the data file's number in
 * file_table, and index k sits at that number plus 1 plus k. make_files works before the open,
 * with numbers at the end of the table.
 */
#include "tests/support/isam_test_support.h"

#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "run/configuration.h"
#include "indexes/index_check.h"
#include "indexes/index_file.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "indexes/node_cache.h"
#include "isam/key_build.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "records/fixed_records.h"

namespace isam_test {

namespace {

// Cuts the text to 15 characters, then pads it: "Ann" becomes Ann, 12 spaces and a zero. The
// result has 16 bytes whatever the input, which the 16-byte replacements in user_record rely on.
std::string name_field(const std::string& text) {
  std::string field = text.substr(0, 15);
  field.resize(15, ' ');
  field.push_back('\0');
  return field;
}

// The loop variable has to be unsigned: a byte of 0x80 or above in a signed char would give a
// negative index into digits.
std::string hex(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// Each replacement puts in as many bytes as it takes out, so the length stays 414 and the later
// offsets hold. Bytes not set here stay zero.
std::string user_record(const std::string& first, const std::string& last, const std::string& handle,
                        int16_t level, uint32_t sequence, int16_t messages) {
  std::string r(414, '\0');
  r.replace(0, 16, name_field(first));
  r.replace(16, 16, name_field(last));
  std::string h = handle.substr(0, 15);
  h.resize(15, ' ');
  r.replace(32, 15, h);
  platform::put_le16(bytes(r) + 102, static_cast<uint16_t>(level));
  platform::put_le32(bytes(r) + 104, sequence);
  platform::put_le16(bytes(r) + 387, static_cast<uint16_t>(messages));
  return r;
}

// usernum fills bytes 1 to 4 and forum bytes 5 and 6; byte 7 stays zero. Byte 0 must not be 0xFF,
// which active_records and LayerSound take for a deleted slot.
std::string member_record(uint32_t usernum, uint16_t forum, int16_t messages) {
  std::string r(26, '\0');
  r[0] = 1;
  platform::put_le32(bytes(r) + 1, usernum);
  platform::put_le16(bytes(r) + 5, forum);
  platform::put_le16(bytes(r) + 8, static_cast<uint16_t>(messages));
  return r;
}

// Low bytes come first: usernum 258 with forum 3 gives 02 01 00 00 03 00, the same layout as bytes
// 1 to 6 of member_record.
std::string usernum_key(uint32_t usernum, uint16_t forum) {
  std::string k(6, '\0');
  platform::put_le32(bytes(k), usernum);
  platform::put_le16(bytes(k) + 4, forum);
  return k;
}

std::string name_key(const std::string& first, const std::string& last) {
  return name_field(last) + name_field(first);
}

// ASSERT_EQ returns from this function only, so after a failure the caller carries on unless it
// checks for one.
void make_files(const IsamFileDef& def, const std::string& base, uint16_t record_length,
                uint16_t node_size) {
  const auto data = static_cast<int16_t>(file_count - 2);
  const auto index = static_cast<int16_t>(file_count - 1);
  ASSERT_EQ(CREATE_DATA_FILE(data, (base + ".DAT").c_str(), record_length, 4096, 50), 0);
  // The data file has to be closed before the index file is made, because the index numbers end at
  // file_count - 1 and, with two or more indexes, take in data's number too. With 64 files and 4
  // indexes they are 60 to 63, and data is 62.
  ASSERT_EQ(CLOSE_FILE(data), 0);
  if (def.index_count <= 0) return;
  std::vector<IndexSpec> specs;
  for (int16_t k = 0; k < def.index_count; ++k) {
    const IndexDef& x = def.indexes[k];
    specs.push_back({x.key_bytes, static_cast<uint8_t>(x.key_kind), x.duplicates == 1});
  }
  ASSERT_EQ(CREATE_INDEX_FILE(static_cast<int16_t>(index - def.index_count + 1), (base + ".IDX").c_str(),
                              node_size, 4096, 50, def.index_count, specs.data()),
            0);
  ASSERT_EQ(CLOSE_FILE(static_cast<int16_t>(index - def.index_count + 1)), 0);
}

RecordPosition add_record(const IsamFileDef& def, const std::string& image) {
  const int16_t d = def.assigned_number;
  const RecordPosition p = NEW_FIXED_RECORD(d);
  if (p == 0 || WRITE_FIXED_RECORD(d, p, image.data()) != 0) return 0;
  for (int16_t k = 0; k < def.index_count; ++k) {
    const auto n = static_cast<int16_t>(d + 1 + k);
    uint8_t key[64];
    // A zero from BUILD_KEY means that the record has no entry in this index, which is no failure;
    // a zero from ADD_KEY is one.
    if (BUILD_KEY(n, bytes(image), key, p) != 0 && ADD_KEY(n, key, p, 0) != 0) return 0;
  }
  return p;
}

std::map<RecordPosition, std::string> active_records(const IsamFileDef& def) {
  std::map<RecordPosition, std::string> records;
  const int16_t d = def.assigned_number;
  const FileHeader& h = file_table[d].header;
  const uint32_t r = h.record_length;
  std::string image(r, '\0');
  // The first slot is the lowest multiple of r that is at least 128: 414 for r = 414 (541 / 414 =
  // 1), 130 for r = 26 (153 / 26 = 5). logical_end is an inclusive offset, so a slot counts when
  // its last byte, p + r - 1, does not pass it.
  for (RecordPosition p = r * ((r + 127) / r); p + r - 1 <= static_cast<uint32_t>(h.logical_end); p += r) {
    // An unreadable slot ends the walk, and the map keeps what came before it; LayerSound reports
    // such a slot as a failure instead.
    if (READ_FIXED_RECORD(d, p, image.data()) != 0) break;
    if (static_cast<uint8_t>(image[0]) != 0xFF) records[p] = image;
  }
  return records;
}

::testing::AssertionResult LayerSound(const IsamFileDef& def) {
  const int16_t d = def.assigned_number;
  const FileHeader& h = file_table[d].header;
  const uint32_t r = h.record_length;

  // The data file: every slot up to logical_end is active or on the chain.
  std::map<RecordPosition, std::string> active;
  std::set<RecordPosition> deleted;
  std::string image(r, '\0');
  for (RecordPosition p = r * ((r + 127) / r); p + r - 1 <= static_cast<uint32_t>(h.logical_end); p += r) {
    if (READ_FIXED_RECORD(d, p, image.data()) != 0) {
      return ::testing::AssertionFailure() << "slot " << p << " unreadable: " << engine_error;
    }
    if (static_cast<uint8_t>(image[0]) == 0xFF) {
      deleted.insert(p);
    } else {
      active[p] = image;
    }
  }
  std::set<RecordPosition> chained;
  // Position 0 ends the chain. A repeated position stops the walk, so it ends even when the links
  // form a loop.
  for (RecordPosition q = h.free_chain; q != 0;) {
    if (!deleted.count(q)) return ::testing::AssertionFailure() << "the chain reaches slot " << q << ", not deleted";
    if (!chained.insert(q).second) return ::testing::AssertionFailure() << "the chain runs in a circle at " << q;
    uint8_t mark[5];
    READ_FIXED_RECORD(d, q, image.data());
    std::memcpy(mark, image.data(), 5);
    // A deleted slot holds its mark in byte 0 and the position of the next deleted slot,
    // little-endian, in bytes 1 to 4.
    q = platform::get_le32(mark + 1);
  }
  // Every chained slot was found in deleted above, so a difference here means deleted slots that
  // the chain misses.
  if (chained != deleted) {
    return ::testing::AssertionFailure() << deleted.size() << " deleted slots, " << chained.size() << " on the chain";
  }
  if (h.active_count != static_cast<int32_t>(active.size())) {
    return ::testing::AssertionFailure() << "active_count " << h.active_count << ", " << active.size()
                                         << " active slots";
  }

  for (int16_t k = 0; k < def.index_count; ++k) {
    const auto n = static_cast<int16_t>(d + 1 + k);
    IndexCheck check;
    if (CHECK_INDEX(n, &check) != 0) {
      return ::testing::AssertionFailure() << "index " << k << ": invariant " << check.broken << " at node "
                                           << check.node << ": " << check.detail;
    }
    for (int16_t i = 0; i < buffer_count; ++i) {
      if (node_buffers[i].owner_file == n && node_buffers[i].changed == 'y') {
        return ::testing::AssertionFailure() << "index " << k << ": node " << node_buffers[i].node_position
                                             << " changed in the cache, not on disk";
      }
    }
    const uint16_t key_length = file_table[n].header.key_length;
    std::set<std::pair<std::string, RecordPosition>> expected;
    for (const auto& [p, record] : active) {
      uint8_t key[64];
      if (BUILD_KEY(n, bytes(record), key, p) != 0) {
        expected.emplace(std::string(reinterpret_cast<char*>(key), key_length), p);
      }
    }
    std::set<std::pair<std::string, RecordPosition>> stored;
    uint8_t key[64];
    for (RecordPosition p = FIRST_KEY(n, key); p != 0; p = NEXT_KEY(n, key)) {
      stored.emplace(std::string(reinterpret_cast<char*>(key), key_length), p);
    }
    // Key and position are compared together: a right key that points to the wrong slot shows up
    // as one extra and one missing entry.
    if (stored != expected) {
      auto failure = ::testing::AssertionFailure() << "index " << k << " holds " << stored.size()
                                                   << " entries, the records give " << expected.size() << ":";
      for (const auto& e : stored) {
        if (!expected.count(e)) failure << " extra " << hex(e.first) << "@" << e.second;
      }
      for (const auto& e : expected) {
        if (!stored.count(e)) failure << " missing " << hex(e.first) << "@" << e.second;
      }
      return failure;
    }
  }
  return ::testing::AssertionSuccess();
}

void IsamTest::SetUp() {
  EngineTest::SetUp();
  make_definition_files();
}

// Removes everything in the current directory, so that has to be the test's own. The definitions
// are not reopened here; a test calls open_both again before it uses them.
void IsamTest::restart(int16_t files) {
  EngineTest::TearDown();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(entry.path(), ignored);
  ASSERT_EQ(START_ENGINE(15, files, 8), 0);
  make_definition_files();
}

// The lengths 414 and 26 match the images from user_record and member_record. make_files reads
// file_count and creates files through the engine, so the engine has to be started first.
void IsamTest::make_definition_files() {
  std::strcpy(user_path, "USERS");
  std::strcpy(member_path, "MEMBER");
  make_files(user_def, "USERS", 414);
  make_files(member_def, "MEMBER", 26);
}

void IsamTest::open_both() {
  ASSERT_EQ(ISAM_OPEN(&member_def), 0);
  ASSERT_EQ(ISAM_OPEN(&user_def), 0);
}

}  // namespace isam_test
