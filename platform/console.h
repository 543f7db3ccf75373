// Console services: the BIOS video services and the ANSI console, carried out
// with ANSI sequences on standard output. When NO_COLOR is set and not
// empty, colour sequences (ESC [ ... m) are left out of everything written
// through these routines; cursor moves, screen clears and cursor shape
// sequences stay. When standard output is not a terminal, every escape
// sequence (colours, screen clears, cursor shape and moves) and every BEL is
// left out, unless CLICOLOR_FORCE is set to anything but "" or "0", which
// writes them as on a terminal (NO_COLOR still leaves the colours out).
//
// Output is buffered: it reaches the host when the buffer fills, at
// console_flush, and at the end of the program. Flush before reading an
// answer, before another program runs, and before writing to standard
// error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

// Writes bytes to standard output, leaving out colour sequences under NO_COLOR.
void console_write(const char* text, size_t length);
void console_puts(const char* text);
// printf to standard output through console_write.
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int console_vprintf(const char* format, va_list args);
// Writes the buffered output.
void console_flush();

// Room for a line of at most `length` bytes straight in the console's
// buffer, for the line of every record that holds only bytes without ESC
// and BEL and its colours: given while the console leaves colours out and
// nothing is held back (the line then lands as ConsoleLine would leave it,
// its colours dropped); nullptr when the line must go through ConsoleLine.
// The caller puts the line's bytes there and gives their count to
// console_line_made.
char* console_line_room(size_t length);
void console_line_made(size_t length);

// A colour sequence for the lines of ConsoleLine (ESC [ ... m, as
// ansi_colour holds them), looked at once: a line then takes it without a
// look at its bytes. A sequence that is not one colour sequence of at most
// 16 bytes is taken by a line as text() takes it.
class ConsoleColour {
 public:
  explicit ConsoleColour(const char* sequence);

 private:
  friend class ConsoleLine;
  // Left unset, for the colour pieces that a line keeps of its text.
  ConsoleColour() = default;
  const char* sequence_;
  size_t length_;
  bool whole_;  // one colour sequence, copied into bytes_
  char bytes_[16];
};

// Text known when the program is built to hold no ESC and no BEL, for the
// pieces of ConsoleLine that need no look at their bytes when it runs.
class PlainText {
 public:
  template <size_t N>
  consteval PlainText(const char (&text)[N]) : text_(text), length_(N - 1) {
    for (size_t i = 0; i + 1 < N; ++i) {
      if (text[i] == '\033' || text[i] == '\a') throw "an escape in plain text";
      if (i < sizeof head_) head_[i] = text[i];
    }
  }

 private:
  friend class ConsoleLine;
  const char* text_;
  size_t length_;
  // The first bytes again, blanks after a short text: a short piece goes
  // into a line as a copy of a fixed size.
  char head_[16] = {};
};

// A screen line put together without printf, for the line of every record:
// text pieces, colours and decimal numbers right-aligned in a width, as
// printf's "%*ld" gives them. write() leaves on the screen what
// console_write of the whole line leaves. The colour pieces (those given
// through colour(), and text pieces that are each one whole colour
// sequence) are kept beside the other bytes: a line whose only escapes they
// are goes into the console's buffer without the filter's pass over its
// bytes, in one copy when the console leaves colours out.
class ConsoleLine {
 public:
  // Provided, so that ConsoleLine() does not first clear the whole buffer.
  ConsoleLine() {}
  // The colour pieces point into the line.
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;
  // Inline, so that a literal piece costs neither a length count nor a
  // look for escapes at run time.
  ConsoleLine& text(const char* piece) { return text(piece, std::char_traits<char>::length(piece)); }
  ConsoleLine& text(const char* piece, size_t length) {
    if (length > sizeof bytes_ - length_) return long_text(piece, length);
    if (!other_escapes_) {
      for (size_t i = 0; i < length; ++i) {
        if (piece[i] == '\033' || piece[i] == '\a') {
          if (note_escapes(piece, length)) return *this;
          break;
        }
      }
    }
    std::memcpy(bytes_ + length_, piece, length);
    length_ += length;
    return *this;
  }
  // A piece without escapes, or its first length bytes: no look at them.
  ConsoleLine& plain(PlainText piece) { return plain(piece, piece.length_); }
  ConsoleLine& plain(PlainText piece, size_t length) {
    if (length > piece.length_) length = piece.length_;
    if (length <= sizeof piece.head_ && sizeof bytes_ - length_ >= sizeof piece.head_) {
      std::memcpy(bytes_ + length_, piece.head_, sizeof piece.head_);
      length_ += length;
      return *this;
    }
    if (length > sizeof bytes_ - length_) return long_text(piece.text_, length);
    std::memcpy(bytes_ + length_, piece.text_, length);
    length_ += length;
    return *this;
  }
  // Bytes that the caller made and knows to hold no ESC and no BEL (digits
  // and blanks), the first length of piece: no look at them, and while the
  // room allows, one copy of the whole array's fixed size.
  template <size_t N>
  ConsoleLine& made(const char (&piece)[N], size_t length) {
    if (length > N) length = N;
    if (sizeof bytes_ - length_ >= N) {
      std::memcpy(bytes_ + length_, piece, N);
      length_ += length;
      return *this;
    }
    return long_text(piece, length);
  }
  // The colour, which must stay until the line is written.
  ConsoleLine& colour(const ConsoleColour& colour) {
    if (!colour.whole_ || other_escapes_ || colours_ == max_colours) return text(colour.sequence_, colour.length_);
    colour_at_[colours_] = static_cast<uint16_t>(length_);
    colour_bytes_[colours_++] = &colour;
    return *this;
  }
  // Inline, so that the length of a line being put together can stay in a
  // register from piece to piece.
  ConsoleLine& number(long long value, int width = 0);
  // Writes the line and starts a new one.
  void write();

 private:
  static constexpr size_t max_colours = 8;
  // write() of a line that is not short, or that the filter must see.
  void write_whole();
  // A piece longer than the room left.
  ConsoleLine& long_text(const char* piece, size_t length);
  // A number with more blanks before it, or more digits, than the room
  // left or the blanks at hand take: piece by piece, as text() takes them.
  ConsoleLine& wide_number(long long value, int width);
  // A piece that holds an ESC or a BEL, about to be added: true when it is
  // one colour sequence, kept as a colour piece; else the filter must look
  // at the line's every byte.
  bool note_escapes(const char* piece, size_t length);

  // The bytes of the line but its colour pieces.
  char bytes_[256];
  size_t length_ = 0;
  // The colour pieces, each before the byte of bytes_ at colour_at_; those
  // that came as text are kept in colour_text_.
  uint16_t colour_at_[max_colours];
  const ConsoleColour* colour_bytes_[max_colours];
  ConsoleColour colour_text_[max_colours];
  size_t colours_ = 0;
  bool other_escapes_ = false;
};

inline ConsoleLine& ConsoleLine::number(long long value, int width) {
  const bool negative = value < 0;
  unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value) : value;
  size_t length = negative ? 2 : 1;
  unsigned long long rest = magnitude;
  for (; rest >= 10000; rest /= 10000) length += 4;
  length += (rest >= 10) + (rest >= 100) + (rest >= 1000);
  const size_t pad = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
  static const char spaces[] = "                                ";
  constexpr size_t most_spaces = sizeof spaces - 1;
  if (pad <= most_spaces && sizeof bytes_ - length_ >= most_spaces + 24) {
    // The blanks as one copy of a fixed size (only pad of them count), then
    // the digits from the last one back, straight into the line.
    std::memcpy(bytes_ + length_, spaces, most_spaces);
    length_ += pad + length;
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* at = bytes_ + length_;
    for (; magnitude >= 100; magnitude /= 100) {
      at -= 2;
      std::memcpy(at, pairs + 2 * (magnitude % 100), 2);
    }
    if (magnitude >= 10) {
      at -= 2;
      std::memcpy(at, pairs + 2 * magnitude, 2);
    } else {
      *--at = static_cast<char>('0' + magnitude);
    }
    if (negative) *--at = '-';
    return *this;
  }
  return wide_number(value, width);
}

// Writes the buffered output with bare system calls only, for a signal
// handler that ends the program. A line being added when the signal came
// may be cut.
void console_flush_from_signal();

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

// Sets the escape filter explicitly (tests): strip_escapes leaves out every
// escape sequence and BEL. Normally chosen at the first output from standard
// output being a terminal and CLICOLOR_FORCE.
void set_escape_filter(bool strip_escapes);
// Chooses the escape filter again at the next output.
void escape_filter_from_environment();
// Whether escape sequences reach the screen (standard output a terminal, or
// CLICOLOR_FORCE): false when the escape filter leaves them out.
bool console_writes_escapes();

// Sets the colour filter explicitly (tests); normally read from NO_COLOR.
void set_colour_filter(bool strip_colours);
// Reads the colour filter from NO_COLOR again (otherwise read once, at the
// first output).
void colour_filter_from_environment();

// Sends console output to stream instead of standard output (nullptr puts
// standard output back), after writing what is buffered; the pending state
// of the filter and of the BIOS colour is dropped. A stream counts as a
// terminal. For tests.
void set_console_stream(std::FILE* stream);
// From now on everything written through these routines is dropped: a
// silent run shows nothing on standard output (what it says on standard
// error is its own).
void silence_console();

}  // namespace platform
