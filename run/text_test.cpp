#include "run/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(TextRoutines, ChopPadTrim) {
  char text[32] = "USERS.DAT";
  CHOP_LAST(text);
  CHOP_LAST(text);
  CHOP_LAST(text);
  EXPECT_STREQ(text, "USERS.");
  char empty[4] = "";
  CHOP_LAST(empty);
  EXPECT_STREQ(empty, "");

  struct {
    const char* text;
    uint8_t width;
    const char* padded;
  } pads[] = {
      {"JOHN", 15, "JOHN           "},
      {"", 3, "   "},
      {"ABCDEFGHIJKLMNOP", 15, "ABCDEFGHIJKLMNOP"},  // longer than the width: left alone
      {"ABC", 3, "ABC"},
  };
  for (const auto& c : pads) {
    char buffer[32];
    std::strcpy(buffer, c.text);
    PAD_RIGHT(buffer, c.width);
    EXPECT_STREQ(buffer, c.padded) << "PAD_RIGHT(\"" << c.text << "\", " << int(c.width) << ")";
  }

  struct {
    const char* text;
    const char* trimmed;
  } trims[] = {{"AB  ", "AB"}, {"    ", ""}, {"", ""}, {"A\t", "A\t"}, {"A B ", "A B"}};
  for (const auto& c : trims) {
    char buffer[32];
    std::strcpy(buffer, c.text);
    EXPECT_EQ(TRIM_RIGHT(buffer), buffer);
    EXPECT_STREQ(buffer, c.trimmed) << "TRIM_RIGHT(\"" << c.text << "\")";
  }
}

TEST(TextRoutines, FindText) {
  struct {
    const char* text;
    const char* pattern;
    uint16_t position;
  } cases[] = {
      {"C:\\KIV\\FILEKEY.DAT", "FILEK", 8},
      {"c:\\kiv\\filekey.dat", "FILEK", 8},
      {"FILEK", "FILEKEY.DAT", 0},  // pattern longer than the text
      {"FILEKEY.DAT", "", 0},
      {"", "A", 0},
      {"ABABC", "abc", 3},  // a false start before the match
      {"USERS.DAT", "FILEK", 0},
      {"A[", "a{", 0},  // only letters match across case
      {"DATA", "data", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FIND_TEXT(c.text, c.pattern), c.position) << "FIND_TEXT(\"" << c.text << "\", \"" << c.pattern << "\")";
}

TEST(TextRoutines, NameKeyPadsBothHalves) {
  char first[32] = "JOHN";
  char second[32] = "SMITH";
  NAME_KEY(first, second);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name_key), 32),
            std::string("JOHN           \0SMITH          \0", 32));
  EXPECT_STREQ(first, "JOHN           ");  // padded in place

  char long_first[32] = "ABCDEFGHIJKLMNOPQRST";
  char short_second[32] = "";
  NAME_KEY(long_first, short_second);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name_key), 32),
            std::string("ABCDEFGHIJKLMNOP               \0", 32));
}

// Day numbers in a run in 2026 (and, where the window shows, in 1999).
TEST(DateToDays, TableOfDates) {
  struct {
    int16_t year_of_run;
    const char* text;
    int32_t days;
  } cases[] = {
      {2026, "07/07/95", 2449906},  // the worked example
      {2026, "03/01/95", 2449778},
      {2026, "02/28/95", 2449777},  // consecutive with the one before
      {2026, "1-1-70", 2440588},
      {2026, "12/31/99", 2451544},
      {2026, "07/07/1995", 2449906},  // four-digit years stay
      {2026, "1-1-1970", 2440588},
      // Two-digit years fall inside the hundred years ending with the run's.
      {2026, "01/01/00", 2451545},  // 2000, not 1900
      {2026, "01/01/26", 2461042},  // the run's own year
      {2026, "12/31/26", 2461406},
      {2026, "01/01/27", 2424882},  // 1927: a year after the run's cannot be
      {1999, "01/01/99", 2451180},
      {1999, "01/01/00", 2415021},  // in 1999, 00 is still 1900
      {2026, "01/01/150", 2506332},  // 100 to 999: 2000 added
      {2026, "7/7", 2451733},        // missing year reads 0, windowed to 2000
      {2026, "", 2451513},           // nothing readable: month 0 day 0 of 2000
  };
  for (const auto& c : cases) {
    run_year = c.year_of_run;
    EXPECT_EQ(DATE_TO_DAYS(c.text), c.days) << "DATE_TO_DAYS(\"" << c.text << "\") in " << c.year_of_run;
  }
  run_year = 0;
}

// A user who last called in 1995 is days in the past in a 2026 run, so the
// age test can purge him.
TEST(DateToDays, LastCallInTheNinetiesLiesBeforeTheRunDate) {
  run_year = 2026;
  EXPECT_GT(DATE_TO_DAYS("03/05/26") - 365, DATE_TO_DAYS("07/07/95"));
  run_year = 0;
}

}  // namespace
