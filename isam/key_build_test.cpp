// Key building: the keys of the system's two definitions worked out by
// hand, every segment type and flag on a one-segment index, the order that
// the numeric types give, null suppression and the position suffix.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/isam_test_support.h"
#include "isam/key_build.h"
#include "platform/byte_order.h"
#include "engine/engine.h"

namespace {

using isam_test::bytes;
using isam_test::IsamTest;
using isam_test::member_record;
using isam_test::user_record;

// Checks built keys byte for byte, with the expected ones mostly spelled as hex text in which
// spaces between byte pairs are skipped. Every key is obtained through built, which calls
// BUILD_KEY on an open definition. The first test uses the user and member definitions with their
// real segments. The SegmentTest cases instead create and open a small one-index file for each
// key, so that a single segment type, flag or text field decides the result, and close it again
// before the next.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Returns exactly the bytes that BUILD_KEY reports, so a record without a key gives "". The buffer
// is filled with 0xEE first, so a byte that is counted in the length but never written shows up as
// a mismatch instead of as leftover stack contents.
std::string built(int16_t n, const std::string& record, RecordPosition position, uint32_t image_size = 0) {
  uint8_t key[64];
  std::memset(key, 0xEE, sizeof key);
  const int16_t length = BUILD_KEY(n, bytes(record), key, position, image_size);
  return std::string(reinterpret_cast<char*>(key), static_cast<size_t>(length));
}

std::string spaces(size_t n) { return std::string(n, ' '); }

class KeyBuildTest : public IsamTest {};

TEST_F(KeyBuildTest, KeysOfTheUserAndMemberDefinitions) {
  // Must come before the cases run: BUILD_KEY returns 0 for a key of a definition that isn't open,
  // which would look the same as a suppressed key.
  open_both();
  std::string blank_names = user_record("", "", "H", 5, 1);
  // Overwrites both 16-byte name fields completely. As smith below shows, a stored name ends in a
  // zero byte, and that one byte would be enough to keep the key from counting as all spaces.
  std::memset(&blank_names[0], ' ', 32);
  // The level is chosen so that its key bytes are spaces too. 0x5FDF is stored as DF 5F, reversed
  // to 5F DF, turned into DF DF by the sign flip and inverted to 20 20. With the last name
  // blanked, only the position differs from the pad byte, and it must not count.
  std::string blank_level = user_record("A", "", "H", 0x5FDF, 1);
  std::memset(&blank_level[16], ' ', 16);

  // The last name as it stands in the record and, copied unchanged, in the key: 15 characters
  // filled with spaces, then a zero byte.
  const std::string smith = std::string("Smith") + spaces(10) + std::string(1, '\0');
  struct Case {
    const char* what;
    int16_t key;  // index of the definition, 0-based
    bool member;
    std::string record;
    RecordPosition position;
    std::string expected;  // "" = no key
  } cases[] = {
      {"user_index: last, then first", user_index_k, false, user_record("John", "Smith", "JS", 5, 1), 0,
       smith + std::string("John") + spaces(11) + std::string(1, '\0')},
      {"user_index: all spaces has no key", user_index_k, false, blank_names, 0, ""},
      {"level_index: level -1, last, position", level_index_k, false, user_record("J", "Smith", "", -1, 1),
       0x01020304, unhex("8000") + smith + unhex("01020304")},
      {"level_index: level 0", level_index_k, false, user_record("J", "Smith", "", 0, 1), 414,
       unhex("7FFF") + smith + unhex("0000019E")},
      {"level_index: level 1", level_index_k, false, user_record("J", "Smith", "", 1, 1), 414,
       unhex("7FFE") + smith + unhex("0000019E")},
      {"level_index: level 90", level_index_k, false, user_record("J", "Smith", "", 90, 1), 414,
       unhex("7FA5") + smith + unhex("0000019E")},
      {"level_index: level -32768 sorts last", level_index_k, false, user_record("J", "Smith", "", -32768, 1),
       414, unhex("FFFF") + smith + unhex("0000019E")},
      {"level_index: level 32767 sorts first", level_index_k, false, user_record("J", "Smith", "", 32767, 1),
       414, unhex("0000") + smith + unhex("0000019E")},
      {"level_index: segment bytes all spaces, position not counted", level_index_k, false, blank_level, 414,
       ""},
      {"handle_index: upper-cased, bytes from 0x80 unchanged", handle_index_k, false,
       user_record("J", "S", "alpha beta\xE9z{", 5, 1), 0, "ALPHA BETA\xE9Z{  "},
      {"handle_index: all spaces has no key", handle_index_k, false, user_record("J", "S", "", 5, 1), 0, ""},
      {"handle_index: one letter is a key", handle_index_k, false, user_record("J", "S", "q", 5, 1), 0,
       std::string("Q") + spaces(14)},
      {"sequence_idx: as stored", sequence_idx_k, false, user_record("J", "S", "", 5, 0x01020304), 0,
       unhex("04030201")},
      {"sequence_idx: zero bytes are a key", sequence_idx_k, false, user_record("J", "S", "", 5, 0), 0,
       unhex("00000000")},
      {"usernum_idx: usernum and forum as stored", usernum_idx_k, true, member_record(7, 258), 0,
       unhex("07000000 0201")},
      {"usernum_idx: all zero has no key", usernum_idx_k, true, member_record(0, 0), 0, ""},
      {"forum_idx: forum and position", forum_idx_k, true, member_record(7, 3), 0x00ABCDEF,
       unhex("0300 00ABCDEF")},
      {"forum_idx: forum 0 has no key", forum_idx_k, true, member_record(7, 0), 130, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The keys of a definition are numbered directly after its data file, so key 0 is the data
    // file's number plus 1.
    const int16_t n = static_cast<int16_t>((c.member ? member() : user()) + 1 + c.key);
    EXPECT_EQ(built(n, c.record, c.position), c.expected);
  }
}

// One-segment indexes over a 32-byte record, one definition per segment.
class SegmentTest : public IsamTest {
 protected:
  // The key of `record` under a segment of mode and length at offset 0 (or
  // text field 0), read from an image of image_size bytes.
  std::string key_of(uint16_t mode, uint16_t length, const std::string& record, uint16_t record_length = 32,
                     uint32_t image_size = 0) {
    // A new name for each call gives each key its own files, even within one test.
    std::string base = "P";
    base += std::to_string(++files_);
    segment_[0] = {0, length, mode};
    index_ = {length, 0, 0, 0, 0, 1, segment_, "probe"};
    def_ = {nullptr, -1, record_length, 0, 50, 1, 0, 50, &index_, "a", "b", 0};
    // base is a local, so base_name has to point into names_ instead. A later push_back may move
    // the strings and leave that pointer dangling, which is why a definition must be closed before
    // the next one is set up.
    names_.push_back(base);
    def_.base_name = names_.back().c_str();
    isam_test::make_files(def_, base, record_length);
    // The text matches none of the expected keys in the type table, so a failed open is reported
    // there as a wrong key.
    if (ISAM_OPEN(&def_) != 0) return "open failed";
    std::string key = built(static_cast<int16_t>(def_.assigned_number + 1), record, 0, image_size);
    ISAM_CLOSE(&def_);
    return key;
  }
  // Pads with zeros to 32 bytes, the default record_length of key_of, so that a segment never
  // reads past the string.
  std::string record_with(const std::string& front) {
    std::string r = front;
    r.resize(32, '\0');
    return r;
  }

  // The segment, index and definition point to one another and are members, not locals of key_of,
  // so that they still exist when a fatal segment type leaves key_of by an exception.
  KeySegment segment_[1];
  IndexDef index_;
  IsamFileDef def_;
  std::vector<std::string> names_;
  int files_ = 0;
};

TEST_F(SegmentTest, EverySegmentTypeAndFlag) {
  struct Case {
    const char* what;
    uint16_t mode;
    std::string front;  // the record's first bytes
    std::string expected;
  } cases[] = {
      {"type 0: unchanged", 0, "ab\xFF", "ab\xFF"},
      {"type 1: reversed", 1, unhex("010203"), unhex("030201")},
      {"type 1 inverted", 0x11, unhex("010203"), unhex("FCFDFE")},
      {"type 2: a to z upper-cased only", 2, "az{`\xE9", "AZ{`\xE9"},
      {"type 3: unchanged", 3, unhex("04030201"), unhex("04030201")},
      {"type 8: -1", 8, unhex("FFFF"), unhex("7FFF")},
      {"type 8: 0", 8, unhex("0000"), unhex("8000")},
      {"type 8: 1", 8, unhex("0100"), unhex("8001")},
      {"type 8 inverted: -1", 0x18, unhex("FFFF"), unhex("8000")},
      {"type 8 inverted: 0", 0x18, unhex("0000"), unhex("7FFF")},
      {"type 8 inverted: 1", 0x18, unhex("0100"), unhex("7FFE")},
      {"type 8: 32-bit -2", 8, unhex("FEFFFFFF"), unhex("7FFFFFFE")},
      {"type 9: 1.0 gets its sign bit set", 9, unhex("0000803F"), unhex("BF800000")},
      {"type 9: -1.0 is complemented", 9, unhex("000080BF"), unhex("407FFFFF")},
      {"type 9 inverted: 1.0", 0x19, unhex("0000803F"), unhex("407FFFFF")},
      {"type 9 inverted: -1.0 is not complemented", 0x19, unhex("000080BF"), unhex("BF800000")},
      {"type 0 inverted", 0x10, unhex("00FF7F"), unhex("FF0080")},
      {"translate flag without a table: unchanged", 0x20, "aB", "aB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The segment length is taken from the expected key, as these types give one key byte for each
    // record byte.
    EXPECT_EQ(key_of(c.mode, static_cast<uint16_t>(c.expected.size()), record_with(c.front)), c.expected);
  }
}

TEST_F(SegmentTest, NumericTypesSortByValue) {
  std::vector<std::string> keys;
  // The values cross both the sign and a byte boundary. 255 is stored as FF 00 and 256 as 00 01,
  // which would sort the wrong way round as they stand; their keys are 80 FF and 81 00.
  for (int16_t v : {-32768, -300, -1, 0, 1, 255, 256, 32767}) {
    std::string r(2, '\0');
    platform::put_le16(bytes(r), static_cast<uint16_t>(v));
    keys.push_back(key_of(8, 2, record_with(r)));
  }
  // std::string compares its characters as unsigned bytes, the same order the keys are made for.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "signed integers";

  keys.clear();
  // Negatives of different size test the complement: -2.5 gives 3F DF FF FF, below 40 7F FF FF for
  // -1.0, and 0.0 gives 80 00 00 00, above them both.
  for (float v : {-1e30f, -2.5f, -1.0f, -0.25f, 0.0f, 0.25f, 1.0f, 2.5f, 1e30f}) {
    std::string r(4, '\0');
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    platform::put_le32(bytes(r), bits);
    keys.push_back(key_of(9, 4, record_with(r)));
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "floating point";

  keys.clear();
  // 40000 and 65535 have the top bit set and would count as negative under type 8. Type 1 with the
  // invert flag takes 255 to FF 00, 256 to FE FF and 40000 to 63 BF.
  for (uint16_t v : {0, 1, 255, 256, 40000, 65535}) {
    std::string r(2, '\0');
    platform::put_le16(bytes(r), v);
    keys.push_back(key_of(0x11, 2, record_with(r)));
  }
  // The reverse iterators make this a check for descending order.
  EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend())) << "inverted unsigned integers descend";
}

TEST_F(SegmentTest, TextFieldsOfTheVariablePart) {
  // An 8-byte fixed part, then the texts "abc", "defghij" and "".
  const std::string image = std::string("FIXED...") + "abc" + std::string(1, '\0') + "defghij" +
                            std::string(1, '\0') + std::string(1, '\0');
  // 21 bytes: "abc" starts at 8, "defghij" at 12 and the empty text at 20. An image size of 14
  // therefore ends after "de".
  const auto size = static_cast<uint32_t>(image.size());
  struct Case {
    const char* what;
    uint16_t mode;
    int16_t field;
    uint16_t length;
    uint32_t image_size;
    std::string expected;
  } cases[] = {
      {"a short field is filled with spaces", 4, 0, 5, size, "abc  "},
      {"a long field is cut", 4, 1, 4, size, "defg"},
      {"type 5 upper-cases", 5, 1, 8, size, "DEFGHIJ "},
      {"an empty field", 4, 2, 3, size, "   "},
      {"a field past the image's end", 4, 5, 3, size, "   "},
      {"the image ends inside a field", 4, 1, 6, 14, "de    "},
      {"a fixed-length image has no variable part", 4, 0, 3, 0, "   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = "T";
    base += std::to_string(++files_);
    // For types 4 and 5 the offset member holds the number of the text field, not a byte offset.
    KeySegment segment{c.field, c.length, c.mode};
    IndexDef index{c.length, 0, 0, 0, 0, 1, &segment, "text"};
    // The record length of 8 is what makes the variable part start right after "FIXED...".
    IsamFileDef def{nullptr, -1, 8, 0, 50, 1, 0, 50, &index, "a", "b", 0};
    names_.push_back(base);
    def.base_name = names_.back().c_str();
    isam_test::make_files(def, base, 8);
    ASSERT_EQ(ISAM_OPEN(&def), 0);
    EXPECT_EQ(built(static_cast<int16_t>(def.assigned_number + 1), image, 0, c.image_size), c.expected);
    ASSERT_EQ(ISAM_CLOSE(&def), 0);
  }
}

TEST_F(SegmentTest, UnknownSegmentTypesAreFatal) {
  for (uint16_t type : {6, 7, 10, 11, 12, 13, 14, 15}) {
    SCOPED_TRACE(type);
    try {
      key_of(type, 2, record_with("ab"));
      // Reached only when key_of returns, that is, when the type was accepted.
      ADD_FAILURE() << "no fatal error";
    } catch (const test_support::FatalError& e) {
      EXPECT_EQ(e.code, fatal_segment_mode);
    }
    // The exception skipped the close inside key_of, so the definition is still open here. It has
    // to be closed before the next round overwrites def_ and adds to names_.
    ISAM_CLOSE(&def_);
  }
}

}  // namespace
