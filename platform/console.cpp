// The console on standard output.
//
// Everything goes through one writer. Under the colour filter the writer
// holds back a started escape sequence (ESC, ESC [ and its parameter and
// intermediate bytes) until its final byte comes, possibly in a later call:
// a sequence that ends in `m` (select graphic rendition) is dropped, any
// other is written out whole. A sequence that grows past 32 bytes, or that
// a byte of another kind breaks, is written as it came.
//
// BIOS output tracks the attribute whose colour it last set; output of any
// other routine resets the colours first and forgets that attribute.
//
// Each routine flushes what it wrote, as the DOS console shows output at
// once: prompts, the hints on standard error and the hand-over to another
// program keep their order.

#include "platform/console.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr char escape = '\033';

struct ConsoleState {
  std::FILE* stream = nullptr;  // nullptr: standard output
  int strip = -1;               // -1: not yet read from NO_COLOR
  char held[32];                // a started escape sequence held back
  size_t held_length = 0;
  int bios_attribute = -1;      // attribute of the last BIOS colour, -1 none
};

ConsoleState state;

std::FILE* out() { return state.stream ? state.stream : stdout; }

bool stripping() {
  if (state.strip < 0) {
    const char* no_color = std::getenv("NO_COLOR");
    state.strip = no_color && *no_color ? 1 : 0;
  }
  return state.strip == 1;
}

void emit(const char* bytes, size_t length) {
  if (length) std::fwrite(bytes, 1, length, out());
}

void flush() { std::fflush(out()); }

void filtered_write(const char* text, size_t length) {
  if (!stripping()) {
    emit(text, length);
    return;
  }
  std::string kept;
  kept.reserve(length);
  for (size_t i = 0; i < length;) {
    const char c = text[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (state.held_length == 0) {
      if (c == escape) {
        state.held[state.held_length++] = c;
      } else {
        kept.push_back(c);
      }
      ++i;
    } else if (state.held_length == 1) {
      if (c == '[') {
        state.held[state.held_length++] = c;
        ++i;
      } else {
        kept.push_back(escape);  // not a control sequence; c is looked at anew
        state.held_length = 0;
      }
    } else if (u >= 0x20 && u <= 0x3F && state.held_length < sizeof state.held) {
      state.held[state.held_length++] = c;
      ++i;
    } else if (u >= 0x40 && u <= 0x7E) {
      if (c != 'm') {
        kept.append(state.held, state.held_length);
        kept.push_back(c);
      }
      state.held_length = 0;
      ++i;
    } else {
      kept.append(state.held, state.held_length);  // broken or overlong; c anew
      state.held_length = 0;
    }
  }
  emit(kept.data(), kept.size());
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
  flush();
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

void console_end_bios_colour() {
  leave_bios_colour();
  flush();
}

void direct_console_output(char c) {
  leave_bios_colour();
  filtered_write(&c, 1);
  flush();
}

void bios_write_char(char c, uint8_t attribute) {
  if (c != '\a' && c != '\b' && c != '\n' && c != '\r' && state.bios_attribute != attribute) {
    filtered_puts(attribute_colour(attribute, state.bios_attribute).c_str());
    state.bios_attribute = attribute;
  }
  filtered_write(&c, 1);
  flush();
}

void bios_cursor_visible(bool visible) {
  filtered_puts(visible ? "\033[?25h" : "\033[?25l");
  flush();
}

uint8_t bios_video_mode() { return 3; }

void bios_clear_screen() {
  leave_bios_colour();  // the screen is blanked in the console's own colours
  filtered_puts("\033[2J\033[H");
  flush();
}

void set_colour_filter(bool strip_colours) {
  if (!strip_colours && state.held_length) emit(state.held, state.held_length);
  state.held_length = 0;
  state.strip = strip_colours ? 1 : 0;
}

void colour_filter_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  set_colour_filter(no_color && *no_color);
}

void set_console_stream(std::FILE* stream) {
  flush();
  state.stream = stream;
  state.held_length = 0;
  state.bios_attribute = -1;
}

}  // namespace platform
