// APPEND_JSON_STRING and JSON_STRING.

#include "run/json_text.h"

#include "run/report_text.h"

#include <cstdio>

// Turns board text into quoted JSON by appending what JSON_TEXT makes of it; JSON_STRING does so
// for whole strings.
void APPEND_JSON_STRING(std::string* out, const uint8_t* bytes, size_t limit) { *out += JSON_TEXT(bytes, limit); }

std::string JSON_STRING(const std::string& text) {
  std::string out;
  APPEND_JSON_STRING(&out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return out;
}
