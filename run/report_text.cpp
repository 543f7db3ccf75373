// Code page 437, base64 and the reading of report lines.

#include "run/report_text.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Code page 437, 0x80 to 0xFF.
constexpr uint16_t upper_half[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes one to three bytes, enough for code points up to 0xFFFF; both callers stay within that,
// with a 16-bit table and four hex digits. 0xE9 becomes C3 A9 (0xE9 >> 6 is 3, the low six bits
// are 0x29), and 0x20A7 becomes E2 82 A7.
void ADD_UTF8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The inverse of alphabet: the letter's place, 0 to 63, or -1. '=' gives -1 too, so FROM_BASE64
// has to deal with padding before it asks here.
int SEXTET(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A reader of one JSON object of strings and integers.
struct Reader {
  // A reference, so the line must outlive the Reader. The position at moves forward and does not
  // pass s.size(). A failed read does not restore it, which is why the caller gives up at the
  // first false.
  const std::string& s;
  size_t at = 0;
  void blanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  }
  bool take(char c) {
    blanks();
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
  }
  bool hex4(uint32_t* value) {
    // The subtraction cannot wrap, since at is at most s.size().
    if (s.size() - at < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[at++];
      const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      *value = *value * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }
  bool string(std::string* out) {
    if (!take('"')) return false;
    out->clear();
    while (at < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[at++]);
      if (c == '"') return true;
      // JSON wants control bytes escaped inside a string, so a raw one makes the line invalid.
      // Bytes from 0x80 up are copied as they stand, without a check that they form UTF-8.
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (at >= s.size()) return false;
      const char e = s[at++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t code;
          if (!hex4(&code) || (code >= 0xD800 && code <= 0xDFFF)) return false;
          ADD_UTF8(code, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool integer(long long* value) {
    blanks();
    const size_t from = at;
    if (at < s.size() && s[at] == '-') ++at;
    const size_t digits = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // Eighteen digits fit a long long, whose largest value has nineteen, so strtoll cannot
    // overflow. Of "1.5" this takes the 1 and stops at the point, where the caller then finds
    // neither a comma nor a brace and refuses the line.
    if (at == digits || at - digits > 18) return false;
    *value = std::strtoll(s.c_str() + from, nullptr, 10);
    return true;
  }
};

}  // namespace

uint32_t CP437_CODE_POINT(uint8_t byte) { return byte < 0x80 ? byte : upper_half[byte - 0x80]; }

std::string JSON_TEXT(const uint8_t* bytes, size_t limit) {
  std::string out = "\"";
  // The limit is tested before the byte is read: a field that fills its whole width has no zero,
  // and the byte after it is not the field's.
  for (size_t i = 0; i < limit && bytes[i] != 0; ++i) {
    const uint8_t c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x80) {
      ADD_UTF8(CP437_CODE_POINT(c), &out);
    } else if (c < 0x20 || c == 0x7F) {
      char piece[8];
      std::snprintf(piece, sizeof piece, "\\u%04x", c);
      out += piece;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JSON_TEXT(const char* text) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return JSON_TEXT(bytes, n);
}

std::string TO_BASE64(const uint8_t* bytes, size_t length) {
  std::string out;
  // Four characters for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t a = bytes[i];
    // Bytes missing from the last group count as zero, and the places they leave empty become '='.
    // The single byte "f" (0x66) makes the group 0x660000, whose first two sextets are 25 and 32:
    // "Zg==".
    const uint32_t b = i + 1 < length ? bytes[i + 1] : 0;
    const uint32_t c = i + 2 < length ? bytes[i + 2] : 0;
    const uint32_t group = (a << 16) | (b << 8) | c;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < length ? alphabet[group & 63] : '=';
  }
  return out;
}

bool FROM_BASE64(const std::string& text, std::string* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted in the last two places of the last group. Anywhere else '=' goes on to
      // SEXTET, or meets the padding test below, and the text is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad != 0) return false;  // data after padding
      v[k] = SEXTET(c);
      if (v[k] < 0) return false;
    }
    const uint32_t group = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                           (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    *bytes += static_cast<char>((group >> 16) & 0xFF);
    // Each '=' takes one byte off the group: "Zm8=" has one and yields two bytes, "Zg==" has two
    // and yields one.
    if (pad < 2) *bytes += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) *bytes += static_cast<char>(group & 0xFF);
  }
  return true;
}

// An absent name and an empty string look the same here; has_text tells them apart.
std::string ReportFields::text(const char* name) const {
  const auto found = texts.find(name);
  return found == texts.end() ? std::string() : found->second;
}

long long ReportFields::number(const char* name, long long otherwise) const {
  const auto found = numbers.find(name);
  return found == numbers.end() ? otherwise : found->second;
}

// The fields are cleared first, so one object can serve for line after line. After a false they
// may still hold the members read before the fault, so use them just after a true. A name that
// occurs twice with the same kind of value keeps the later one.
bool READ_REPORT_FIELDS(const std::string& line, ReportFields* fields) {
  *fields = ReportFields{};
  Reader r{line};
  if (!r.take('{')) return false;
  if (!r.take('}')) {
    // After a comma the loop demands another member, so {"a":1,} fails at the missing name. The
    // empty object is let through above, without entering the loop.
    do {
      std::string name;
      if (!r.string(&name) || !r.take(':')) return false;
      r.blanks();
      if (r.at < line.size() && line[r.at] == '"') {
        std::string value;
        if (!r.string(&value)) return false;
        fields->texts[name] = value;
      } else {
        long long value;
        if (!r.integer(&value)) return false;
        fields->numbers[name] = value;
      }
    } while (r.take(','));
    if (!r.take('}')) return false;
  }
  r.blanks();
  return r.at == line.size();
}
