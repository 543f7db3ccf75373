// The report's texts: base64 both ways, code page 437 as UTF-8, and the
// reading back of a line.

#include "run/report_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Points into the string's own storage, so the string must live as long as the pointer is used.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The lengths 0 to 6 cover whole groups and both kinds of padding. The last case has a zero byte,
// hence the explicit length 5, and its text contains both '+' and '/'.
TEST(ReportText, Base64OfTheStandardsExamplesAndBack) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TO_BASE64(U8(c.bytes), c.bytes.size()), c.text);
    std::string back;
    ASSERT_TRUE(FROM_BASE64(c.text, &back));
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(ReportText, Base64ThatIsNotWholeIsRefused) {
  // "Zg", "Zg=" and "Zm 9v" fail on their length; "Z===" and "=m9v" have '=' too early in the
  // group; "Zg==Zg==" pads a group that is not the last; '*' is outside the alphabet.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9*", "Zm 9v", "=m9v"}) {
    std::string bytes;
    EXPECT_FALSE(FROM_BASE64(text, &bytes)) << text;
  }
}

TEST(ReportText, TextsAreCodePage437AsUtf8AndJsonEscapes) {
  const struct {
    std::string bytes, json;
  } cases[] = {
      {"Andr\x82", "\"Andr\xC3\xA9\""},                 // é
      {"\x80\x9E\xE1", "\"\xC3\x87\xE2\x82\xA7\xC3\x9F\""},  // Ç ₧ ß
      {"\xB0\xFF", "\"\xE2\x96\x91\xC2\xA0\""},          // ░ no-break space
      {"A\"B\\C", "\"A\\\"B\\\\C\""},
      {"\x01\x1F\x7F", "\"\\u0001\\u001f\\u007f\""},
      {std::string("AB\0CD", 5), "\"AB\""},  // up to the zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JSON_TEXT(U8(c.bytes), c.bytes.size()), c.json);
  }
  // The temporary string lives until the end of the full expression, so the pointer is still valid
  // inside JSON_TEXT.
  EXPECT_EQ(JSON_TEXT(U8(std::string("ABCDEF")), 3), "\"ABC\"") << "at most limit bytes";
}

TEST(ReportText, LinesReadBackAsTheirMembers) {
  ReportFields fields;
  ASSERT_TRUE(READ_REPORT_FIELDS(
      R"({"file":"C:\\KIV\\USERS.DAT","position":828,"level":-3,"first":"Andr\u00e9","x":"\"\/"})", &fields));
  EXPECT_EQ(fields.text("file"), "C:\\KIV\\USERS.DAT");
  EXPECT_EQ(fields.number("position"), 828);
  EXPECT_EQ(fields.number("level"), -3);
  EXPECT_EQ(fields.text("first"), "Andr\xC3\xA9");
  EXPECT_EQ(fields.text("x"), "\"/");
  // Strings and integers are kept in separate maps: a number is not found as a text.
  EXPECT_FALSE(fields.has_text("position"));
  EXPECT_EQ(fields.number("missing", 7), 7);

  // Each line breaks one rule of the reader: an object left open, text after the brace, a comma
  // without a member, a value that is neither string nor integer, a raw control byte, an unknown
  // escape, a name without quotes, a surrogate.
  for (const char* bad : {"", "{", R"({"a":1)", R"({"a":1}x)", R"({"a":1,})", R"({"a":tru})", R"({"a":1.5})",
                          R"({"a":"x)", "{\"a\":\"\x01\"}", R"({"a":"\q"})", R"({a:1})", R"({"a":"\ud800"})"}) {
    EXPECT_FALSE(READ_REPORT_FIELDS(bad, &fields)) << bad;
  }
}

}  // namespace
