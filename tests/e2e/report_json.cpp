// A strict reader for the lines of a removal report.

#include "tests/e2e/report_json.h"

#include <cstdlib>

namespace e2e {

namespace {

// Walks one report line with a single cursor: each step moves at past what it accepted, or leaves
// its complaint in why and returns false. PARSE_REPORT_LINE chains these steps so that the first
// failure ends the parse and its message reaches the caller. The line is held by reference and
// must outlive the reader.
struct Reader {
  const std::string& s;
  size_t at = 0;
  std::string why;

  bool fail(const std::string& what) {
    why = what + " at byte " + std::to_string(at);
    return false;
  }
  bool take(char c) {
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return fail(std::string("expected '") + c + "'");
  }
  bool string(std::string* out) {
    if (!take('"')) return false;
    out->clear();
    while (at < s.size()) {
      // Unsigned, so that bytes from 0x80 up don't turn negative where char is signed and fail the
      // control byte test below.
      const unsigned char c = static_cast<unsigned char>(s[at++]);
      if (c == '"') return true;
      if (c < 0x20) return fail("raw control byte in a string");
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unterminated string.
      if (at >= s.size()) break;
      const char e = s[at++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          if (at + 4 > s.size()) return fail("short \\u escape");
          const std::string hex = s.substr(at, 4);
          // Checked first because strtol would also take a sign, leading spaces or a 0x prefix.
          if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return fail("bad \\u escape");
          const long code = std::strtol(hex.c_str(), nullptr, 16);
          if (code > 0xFF) return fail("\\u escape above 00FF");
          out->push_back(static_cast<char>(code));
          at += 4;
          break;
        }
        default:
          --at;
          return fail("invalid escape");
      }
    }
    return fail("unterminated string");
  }
};

}  // namespace

bool PARSE_REPORT_LINE(const std::string& line, ReportLine* parsed, std::string* why) {
  Reader r{line, 0, {}};
  *parsed = ReportLine{};
  bool ok = r.take('{');
  for (bool first = true; ok; first = false) {
    // Only an empty object may close here; after a comma a key must follow, so {"a":1,} fails in
    // string().
    if (r.at < line.size() && line[r.at] == '}' && first) break;
    std::string key;
    ok = r.string(&key) && r.take(':');
    if (!ok) break;
    if (r.at < line.size() && line[r.at] == '"') {
      std::string text;
      ok = r.string(&text);
      parsed->texts[key] = text;
    } else {
      const size_t from = r.at;
      if (r.at < line.size() && line[r.at] == '-') ++r.at;
      // Marks the place after the sign, so a lone '-' counts as no digits and fails.
      const size_t digits = r.at;
      while (r.at < line.size() && line[r.at] >= '0' && line[r.at] <= '9') ++r.at;
      ok = r.at > digits || r.fail("neither a string nor an integer");
      if (ok) parsed->numbers[key] = std::stoll(line.substr(from, r.at - from));
    }
    if (!ok) break;
    if (r.at < line.size() && line[r.at] == ',') {
      ++r.at;
      continue;
    }
    break;
  }
  // Takes the closing brace for the empty object too, since the loop leaves it unread.
  ok = ok && r.take('}');
  if (ok && r.at != line.size()) ok = r.fail("bytes after the object");
  if (why != nullptr) *why = r.why;
  return ok;
}

std::vector<std::string> REPORT_LINES(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    // A last line without a line feed is still returned; "a\n\nb" gives "a", "" and "b", while a
    // final line feed adds no empty line.
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace e2e
