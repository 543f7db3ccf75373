// APPEND_JSON_STRING and JSON_STRING.

#include "packers/json_text.h"

#include <cstdio>

// Writes bytes as a quoted JSON string of printable ASCII, ending at limit or at the first zero
// byte, whichever comes first. JSON_STRING passes a whole std::string through it, so that text too
// is cut at an embedded zero.
void APPEND_JSON_STRING(std::string* out, const uint8_t* bytes, size_t limit) {
  out->push_back('"');
  for (size_t i = 0; i < limit && bytes[i] != 0; ++i) {
    const uint8_t c = bytes[i];
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7E) {
      char piece[8];
      std::snprintf(piece, sizeof piece, "\\u%04x", c);
      out->append(piece, 6);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

std::string JSON_STRING(const std::string& text) {
  std::string out;
  APPEND_JSON_STRING(&out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return out;
}
