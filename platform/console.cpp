// The console on standard output.
//
// Everything goes through one writer. Under a filter the writer holds back
// a started escape sequence (ESC, ESC [ and its parameter and intermediate
// bytes) until its final byte comes, possibly in a later call. The colour
// filter drops a sequence that ends in `m` (select graphic rendition) and
// writes any other out whole; the escape filter (output that is not a
// terminal) drops every sequence, every other ESC and every BEL. A
// sequence that grows past 32 bytes, or that a byte of another kind breaks,
// is written as it came (without its ESC under the escape filter).
//
// BIOS output tracks the attribute whose colour it last set; output of any
// other routine resets the colours first and forgets that attribute.
//
// Output is gathered in a buffer of the console's own and written to the
// host when it fills, at console_flush (before every prompt, before the
// hand-over to another program, before a hint on standard error, at every
// exit) and at the end of the program. console_flush_from_signal writes the
// buffer with a bare system call, so that a signal handler can call it.

#include "platform/console.h"
#include "platform/progress.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr char escape = '\033';

constexpr char bell = '\a';
constexpr size_t pending_size = 65536;

struct ConsoleState {
  std::FILE* stream = nullptr;  // nullptr: standard output
  int fd = STDOUT_FILENO;       // the stream's descriptor, -1 for none
  int strip = -1;               // -1: not yet read from NO_COLOR
  int strip_escapes = -1;       // -1: not yet read from the output and CLICOLOR_FORCE
  char held[32];                // a started escape sequence held back
  size_t held_length = 0;
  int bios_attribute = -1;      // attribute of the last BIOS colour, -1 none
  char pending[pending_size];   // output not yet written
  volatile size_t pending_length = 0;
  bool exit_flush_registered = false;
};

ConsoleState state;

bool stripping() {
  if (state.strip < 0) {
    const char* no_color = std::getenv("NO_COLOR");
    state.strip = no_color && *no_color ? 1 : 0;
  }
  return state.strip == 1;
}

bool forced_escapes() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  return force && *force && std::strcmp(force, "0") != 0;
}

// A stream that a test put in place counts as a terminal.
bool stripping_escapes() {
  if (state.strip_escapes < 0)
    state.strip_escapes = state.stream == nullptr && !isatty(STDOUT_FILENO) && !forced_escapes() ? 1 : 0;
  return state.strip_escapes == 1;
}

// Writes bytes to the descriptor with nothing but system calls.
void write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, bytes, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // nowhere to show it
    bytes += put;
    length -= static_cast<size_t>(put);
  }
}

void flush() {
  const size_t length = state.pending_length;
  if (state.stream) {
    if (length) std::fwrite(state.pending, 1, length, state.stream);
    state.pending_length = 0;
    std::fflush(state.stream);
    return;
  }
  std::fflush(stdout);  // anything written through stdio comes first
  state.pending_length = 0;
  if (length == 0) return;
  progress_before_screen_write();
  write_all(STDOUT_FILENO, state.pending, length);
  progress_after_screen_write(state.pending, length);
}

void flush_at_exit() { flush(); }

void emit_slowly(const char* bytes, size_t length) {
  if (!state.exit_flush_registered) {
    state.exit_flush_registered = true;
    std::atexit(flush_at_exit);
  }
  while (length > 0) {
    if (state.pending_length == pending_size) flush();
    const size_t room = pending_size - state.pending_length;
    const size_t piece = length < room ? length : room;
    std::memcpy(state.pending + state.pending_length, bytes, piece);
    state.pending_length = state.pending_length + piece;
    bytes += piece;
    length -= piece;
  }
}

// Bytes that fit the room left go in with one copy.
inline void emit(const char* bytes, size_t length) {
  const size_t at = state.pending_length;
  if (state.exit_flush_registered && length <= pending_size - at) {
    std::memcpy(state.pending + at, bytes, length);
    state.pending_length = at + length;
    return;
  }
  emit_slowly(bytes, length);
}

void filtered_write(const char* text, size_t length) {
  const bool all = stripping_escapes();
  if (!all && !stripping()) {
    emit(text, length);
    return;
  }
  // What a broken or overlong sequence leaves: all of it, or under the
  // escape filter all but its ESC.
  const auto release_held = [all]() {
    if (all) {
      emit(state.held + 1, state.held_length - 1);
    } else {
      emit(state.held, state.held_length);
    }
  };
  // Kept bytes go out in runs, between the bytes the filter looks at.
  for (size_t i = 0; i < length;) {
    const char c = text[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (state.held_length == 0) {
      const void* found = std::memchr(text + i, escape, length - i);
      size_t stop = found ? static_cast<size_t>(static_cast<const char*>(found) - text) : length;
      if (all) {
        const void* bell_found = std::memchr(text + i, bell, stop - i);
        if (bell_found) stop = static_cast<size_t>(static_cast<const char*>(bell_found) - text);
      }
      if (stop > i) {
        emit(text + i, stop - i);
        i = stop;
        continue;
      }
      if (c == escape) state.held[state.held_length++] = c;  // else a BEL, left out
      ++i;
    } else if (state.held_length == 1) {
      if (c == '[') {
        state.held[state.held_length++] = c;
        ++i;
      } else {
        if (!all) emit(&escape, 1);  // not a control sequence; c is looked at anew
        state.held_length = 0;
      }
    } else if (u >= 0x20 && u <= 0x3F && state.held_length < sizeof state.held) {
      state.held[state.held_length++] = c;
      ++i;
    } else if (u >= 0x40 && u <= 0x7E) {
      if (!all && c != 'm') {
        emit(state.held, state.held_length);
        emit(&c, 1);
      }
      state.held_length = 0;
      ++i;
    } else {
      release_held();  // broken or overlong; c anew
      state.held_length = 0;
    }
  }
}

void filtered_puts(const char* text) { filtered_write(text, std::char_traits<char>::length(text)); }

// Output of a routine other than the BIOS teletype: reset the BIOS colour.
void leave_bios_colour() {
  if (state.bios_attribute < 0) return;
  state.bios_attribute = -1;
  filtered_puts("\033[0m");
}

// The ANSI colour sequence of a screen attribute.
std::string attribute_colour(uint8_t attribute, int previous) {
  static const char ansi_of_dos[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
  const int foreground = attribute & 0x0F;
  const int background = (attribute >> 4) & 0x07;
  std::string sequence = "\033[";
  if (foreground & 0x08) {
    // "1;" keeps the background; clear one that the previous colour set.
    if (previous >= 0 && ((previous >> 4) & 0x07) != 0 && background == 0) sequence += "0;";
    sequence += "1;3";
  } else {
    sequence += "0;3";
  }
  sequence += ansi_of_dos[foreground & 0x07];
  if (background) {
    sequence += ";4";
    sequence += ansi_of_dos[background];
  }
  sequence += 'm';
  return sequence;
}

}  // namespace

void console_write(const char* text, size_t length) {
  leave_bios_colour();
  filtered_write(text, length);
}

void console_puts(const char* text) { console_write(text, std::char_traits<char>::length(text)); }

int console_vprintf(const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  if (length < 0) {
    va_end(again);
    return length;
  }
  if (static_cast<size_t>(length) < sizeof small) {
    console_write(small, static_cast<size_t>(length));
  } else {
    std::vector<char> large(static_cast<size_t>(length) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    console_write(large.data(), static_cast<size_t>(length));
  }
  va_end(again);
  return length;
}

int console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = console_vprintf(format, args);
  va_end(args);
  return length;
}

void console_flush() { flush(); }

namespace {

// Whether the piece is exactly one colour sequence short enough that the
// filter, holding nothing before it, takes it whole: ESC [, parameter or
// intermediate bytes, m.
bool one_colour_sequence(const char* piece, size_t length) {
  if (length < 3 || length > 16 || piece[0] != escape || piece[1] != '[' || piece[length - 1] != 'm') return false;
  for (size_t i = 2; i + 1 < length; ++i) {
    const unsigned char u = static_cast<unsigned char>(piece[i]);
    if (u < 0x20 || u > 0x3F) return false;
  }
  return true;
}

}  // namespace

ConsoleColour::ConsoleColour(const char* sequence)
    : sequence_(sequence), length_(std::strlen(sequence)), whole_(one_colour_sequence(sequence, length_)) {
  if (whole_) std::memcpy(bytes_, sequence, length_);
}

ConsoleLine& ConsoleLine::long_text(const char* piece, size_t length) {
  // What is gathered goes first.
  write();
  if (length > sizeof bytes_) {
    console_write(piece, length);
    return *this;
  }
  return text(piece, length);
}

bool ConsoleLine::note_escapes(const char* piece, size_t length) {
  if (colours_ < max_colours && one_colour_sequence(piece, length)) {
    ConsoleColour& kept = colour_text_[colours_];
    kept.sequence_ = kept.bytes_;
    kept.length_ = length;
    kept.whole_ = true;
    std::memcpy(kept.bytes_, piece, length);
    colour_at_[colours_] = static_cast<uint16_t>(length_);
    colour_bytes_[colours_++] = &kept;
    return true;
  }
  other_escapes_ = true;
  return false;
}

ConsoleLine& ConsoleLine::wide_number(long long value, int width) {
  static const char spaces[] = "                                ";
  constexpr size_t most_spaces = sizeof spaces - 1;
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const size_t length = static_cast<size_t>(result.ptr - digits);
  const size_t pad = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
  for (size_t rest = pad; rest > 0;) {
    const size_t piece = rest < most_spaces ? rest : most_spaces;
    text(spaces, piece);
    rest -= piece;
  }
  return text(digits, length);
}

char* console_line_room(size_t length) {
  if (state.bios_attribute >= 0 || state.held_length != 0 || !state.exit_flush_registered ||
      !(state.strip_escapes == 1 || state.strip == 1) || length > pending_size)
    return nullptr;
  if (pending_size - state.pending_length < length) flush();
  return state.pending + state.pending_length;
}

void console_line_made(size_t length) { state.pending_length = state.pending_length + length; }

void ConsoleLine::write() {
  const size_t length = length_;
  // Nothing held and no BIOS colour to end: the filter would pass every
  // byte but the colour pieces, which it drops whole when it drops colours.
  // A short line then goes in as a copy of a fixed size, which the compiler
  // makes a few moves: only its length counts of what lands.
  constexpr size_t short_line = 64;
  static_assert(sizeof bytes_ >= short_line, "the copy reads short_line bytes of the line");
  const size_t at = state.pending_length;
  if (length <= short_line && length != 0 && !other_escapes_ && state.bios_attribute < 0 &&
      state.held_length == 0 && state.exit_flush_registered && pending_size - at >= short_line &&
      (colours_ == 0 || state.strip_escapes == 1 || state.strip == 1)) {
    std::memcpy(state.pending + at, bytes_, short_line);
    state.pending_length = at + length;
    length_ = 0;
    colours_ = 0;
    return;
  }
  write_whole();
}

void ConsoleLine::write_whole() {
  const size_t length = length_;
  const size_t colours = colours_;
  const bool direct = !other_escapes_ && state.bios_attribute < 0 && state.held_length == 0;
  length_ = 0;
  colours_ = 0;
  other_escapes_ = false;
  if (length == 0 && colours == 0) return;
  if (direct && (colours == 0 || stripping_escapes() || stripping())) {
    emit(bytes_, length);
    return;
  }
  // The line whole, its colour pieces in their places.
  char whole[sizeof bytes_ + max_colours * sizeof ConsoleColour::bytes_];
  size_t at = 0;
  size_t from = 0;
  for (size_t i = 0; i < colours; ++i) {
    const size_t to = colour_at_[i];
    std::memcpy(whole + at, bytes_ + from, to - from);
    at += to - from;
    from = to;
    std::memcpy(whole + at, colour_bytes_[i]->bytes_, colour_bytes_[i]->length_);
    at += colour_bytes_[i]->length_;
  }
  std::memcpy(whole + at, bytes_ + from, length - from);
  at += length - from;
  if (direct) {
    emit(whole, at);
  } else {
    console_write(whole, at);
  }
}

void console_flush_from_signal() {
  if (state.fd < 0) return;
  const size_t length = state.pending_length;
  state.pending_length = 0;
  write_all(state.fd, state.pending, length);
}

void console_end_bios_colour() {
  leave_bios_colour();
  flush();
}

void direct_console_output(char c) {
  leave_bios_colour();
  filtered_write(&c, 1);
}

void bios_write_char(char c, uint8_t attribute) {
  if (c != '\a' && c != '\b' && c != '\n' && c != '\r' && state.bios_attribute != attribute) {
    filtered_puts(attribute_colour(attribute, state.bios_attribute).c_str());
    state.bios_attribute = attribute;
  }
  filtered_write(&c, 1);
}

void bios_cursor_visible(bool visible) { filtered_puts(visible ? "\033[?25h" : "\033[?25l"); }

uint8_t bios_video_mode() { return 3; }

void bios_clear_screen() {
  leave_bios_colour();  // the screen is blanked in the console's own colours
  filtered_puts("\033[2J\033[H");
}

void set_colour_filter(bool strip_colours) {
  if (!strip_colours && state.held_length) emit(state.held, state.held_length);
  state.held_length = 0;
  state.strip = strip_colours ? 1 : 0;
}

void set_escape_filter(bool strip_escapes) {
  state.held_length = 0;
  state.strip_escapes = strip_escapes ? 1 : 0;
}

void escape_filter_from_environment() {
  state.held_length = 0;
  state.strip_escapes = -1;
}

bool console_writes_escapes() { return !stripping_escapes(); }

void colour_filter_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  set_colour_filter(no_color && *no_color);
}

void set_console_stream(std::FILE* stream) {
  flush();
  state.stream = stream;
  state.fd = stream ? ::fileno(stream) : STDOUT_FILENO;
  state.held_length = 0;
  state.bios_attribute = -1;
  state.strip_escapes = -1;
}

void silence_console() {
  static std::FILE* nowhere = std::fopen("/dev/null", "w");
  if (nowhere != nullptr) set_console_stream(nowhere);
}

}  // namespace platform
