// Text routines of the driver and the packers: trimming, extending with
// blanks, chopping, a case-insensitive search, the two-part name key and the
// conversion of a month/day/year date text into a day number.
//
// Texts are NUL-terminated byte strings in the caller's buffers; a routine
// that changes a text does so in place, and the buffer must have room.
#pragma once

#include <cstdint>

// The two-part name key that NAME_KEY fills: bytes 0-15 from the first text,
// 16-31 from the second.
inline constexpr int name_key_size = 32;
extern uint8_t name_key[name_key_size];

// The four-digit year at which the window of two-digit years ends: a year
// below 100 in a date text is read inside the hundred years that end with
// it. The entry routine sets it to the run's year when it takes `run_date`;
// while it is 0, DATE_TO_DAYS takes the year from the clock.
extern int16_t run_year;

// Removes the last character of a non-empty text.
void CHOP_LAST(char* text);
// Appends blanks up to width characters (lengths compared in 8 bits); a text
// as long as width or longer is left alone. Requires room for width + 1.
void PAD_RIGHT(char* text, uint8_t width);
// Removes trailing blanks (0x20 only) in place; returns the text.
char* TRIM_RIGHT(char* text);
// 1-based position of the first case-insensitive (ASCII) match of the
// pattern in the text; 0 when absent, when either is empty or when the
// pattern is longer than the text (lengths counted in 8 bits).
uint16_t FIND_TEXT(const char* text, const char* pattern);
// Clears name_key, pads both texts in place to 15 characters (each buffer
// needs room for 16 bytes) and copies the first 16 bytes of each into its
// half of name_key.
void NAME_KEY(char* first, char* second);
// The Julian Day Number of a date written month/day/year or month-day-year.
// A number missing from the text counts as 0; a year below 100 is windowed
// on run_year, a year from 100 to 999 has 2000 added.
int32_t DATE_TO_DAYS(const char* text);
