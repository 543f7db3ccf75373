// Console services: the BIOS video services and the ANSI console, carried out
// with ANSI sequences on standard output. When NO_COLOR is set and not
// empty, colour sequences (ESC [ ... m) are left out of everything written
// through these routines; cursor moves, screen clears and cursor shape
// sequences stay.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// Writes bytes to standard output, leaving out colour sequences under NO_COLOR.
void console_write(const char* text, size_t length);
void console_puts(const char* text);
// printf to standard output through console_write.
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int console_vprintf(const char* format, va_list args);
void console_flush();

// DOS direct console output (function 06h): one character, unfiltered but
// for colour sequences under NO_COLOR.
void direct_console_output(char c);

// BIOS teletype output (interrupt 10h function 0Eh) of one byte in the given
// screen attribute (foreground in bits 0-3, background in bits 4-6).
// Bell, backspace, carriage return and line feed move the cursor only.
// The colour sequence of the attribute is written when the attribute
// changes; the next output of another routine first resets the colours
// (ESC[0m), since the console's own colour is not the BIOS attribute.
void bios_write_char(char c, uint8_t attribute);
// BIOS cursor shape (function 01h): hidden (ESC[?25l) or shown (ESC[?25h).
void bios_cursor_visible(bool visible);
// BIOS video mode (function 0Fh): 3 (colour text) on the host.
uint8_t bios_video_mode();
// BIOS scroll-up of the whole screen and cursor home: ESC[2J ESC[H.
void bios_clear_screen();

// Ends a colour left by the BIOS routines, so that what follows (another
// program's output after an exec) starts in the console's own colours.
void console_end_bios_colour();

// Sets the colour filter explicitly (tests); normally read from NO_COLOR.
void set_colour_filter(bool strip_colours);
// Reads the colour filter from NO_COLOR again (otherwise read once, at the
// first output).
void colour_filter_from_environment();

// Sends console output to stream instead of standard output (nullptr puts
// standard output back); the pending state of the filter and of the BIOS
// colour is dropped. For tests.
void set_console_stream(std::FILE* stream);

}  // namespace platform
