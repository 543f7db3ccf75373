// Text routines: CHOP_LAST, PAD_RIGHT, TRIM_RIGHT, FIND_TEXT, NAME_KEY and
// DATE_TO_DAYS.
//
// DATE_TO_DAYS reads its three numbers as the 16-bit integers of the
// board's own date texts, so that no text however damaged can overflow the
// 32-bit day arithmetic. Two-digit years are read inside the hundred years
// that end with the year of the run: in a run in 2026, 95 is 1995, 26 is
// 2026, 27 is 1927 and 0 is 2000. Reading them as 1900 plus the number made
// a user whose last call was in 1995 look, after 1999, as if he had called
// in the future, so that he was never purged.

#include "run/text.h"

#include <cstring>

#include "platform/clock.h"

uint8_t name_key[name_key_size];
int16_t run_year = 0;

void CHOP_LAST(char* text) {
  size_t length = std::strlen(text);
  if (length > 0) text[length - 1] = '\0';
}

void PAD_RIGHT(char* text, uint8_t width) {
  uint8_t length = static_cast<uint8_t>(std::strlen(text));
  if (length >= width) return;
  std::memset(text + length, ' ', width - length);
  text[width] = '\0';
}

char* TRIM_RIGHT(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
  return text;
}

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// One directive "%d" of the C scanner, on 16-bit integers: blanks are
// skipped, an optional sign, at least one digit. Returns false (and leaves
// the place alone) when no number stands at the cursor.
bool scan_number(const char*& cursor, int16_t* place) {
  const char* p = cursor;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (*p < '0' || *p > '9') return false;
  uint16_t value = 0;
  while (*p >= '0' && *p <= '9') value = static_cast<uint16_t>(value * 10u + static_cast<uint16_t>(*p++ - '0'));
  if (negative) value = static_cast<uint16_t>(0u - value);
  *place = static_cast<int16_t>(value);
  cursor = p;
  return true;
}

// The scanner's "%d<sep>%d<sep>%d": returns how many numbers were stored.
int scan_date(const char* text, char separator, int16_t* month, int16_t* day, int16_t* year) {
  int16_t* places[3] = {month, day, year};
  int stored = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (*text != separator) break;
      ++text;
    }
    if (!scan_number(text, places[i])) break;
    ++stored;
  }
  return stored;
}

}  // namespace

uint16_t FIND_TEXT(const char* text, const char* pattern) {
  uint8_t text_length = static_cast<uint8_t>(std::strlen(text));
  uint8_t pattern_length = static_cast<uint8_t>(std::strlen(pattern));
  if (pattern_length == 0 || text_length == 0 || pattern_length > text_length) return 0;
  for (int start = 0; start + pattern_length <= text_length; ++start) {
    int i = 0;
    while (i < pattern_length && ascii_upper(text[start + i]) == ascii_upper(pattern[i])) ++i;
    if (i == pattern_length) return static_cast<uint16_t>(start + 1);
  }
  return 0;
}

void NAME_KEY(char* first, char* second) {
  std::memset(name_key, 0, sizeof name_key);
  PAD_RIGHT(first, 15);
  PAD_RIGHT(second, 15);
  std::memcpy(name_key, first, 16);
  std::memcpy(name_key + 16, second, 16);
}

int32_t DATE_TO_DAYS(const char* text) {
  int16_t month = 0, day = 0, year_read = 0;
  if (scan_date(text, '/', &month, &day, &year_read) < 3) scan_date(text, '-', &month, &day, &year_read);

  int32_t year = year_read;
  if (year < 100) {
    int32_t window_end = run_year != 0 ? run_year : platform::clock().local_now().year;
    int32_t back = (window_end - year) % 100;
    if (back < 0) back += 100;
    year = window_end - back;
  } else if (year < 1000) {
    year += 2000;
  }

  int32_t m, y;
  if (month > 2) {
    m = month - 3;
    y = year;
  } else {
    m = month + 9;
    y = year - 1;
  }
  int32_t c = y / 100;
  int32_t a = y - 100 * c;
  return 146097 * c / 4 + 1461 * a / 4 + (153 * m + 2) / 5 + day + 1721119;
}
