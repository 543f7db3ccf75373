// Screen output of the driver and the packers: the sixteen ANSI colour
// sequences that every coloured line embeds through a %s, the usage text,
// text in a screen attribute, the cursor and the screen clear. Everything
// goes through the host layer's console (platform/console.h), so that
// NO_COLOR leaves the colours out.
#pragma once

#include <cstdint>

// Index: 0 black ... 7 white, 8 dark grey ... 15 bright white.
extern const char* const ansi_colour[16];
inline constexpr int colour_white = 7;
inline constexpr int colour_bright_red = 9;
inline constexpr int colour_bright_green = 10;
inline constexpr int colour_yellow = 11;
inline constexpr int colour_bright_white = 15;

// The lines of the usage text, ended by an empty entry.
extern const char* const usage_lines[];

// Writes the text at the cursor in the screen attribute; bell, backspace,
// carriage return and line feed only move the cursor.
void WRITE_ATTR(const char* text, uint8_t attribute);
// 0 in the low byte hides the cursor, anything else shows it.
void SET_CURSOR(uint16_t shown);
// Blanks the screen and puts the cursor home.
void CLEAR_SCREEN();
// Prints usage_lines, each followed by a line end.
void USAGE();
