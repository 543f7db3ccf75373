// The texts of the removal report: the board's code page 437 written as
// UTF-8 inside JSON strings, a record's bytes as base64 (RFC 4648, with
// padding), and the reading back of one report line, a flat JSON object of
// strings and integers, for the restore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The Unicode code point of a byte of code page 437 (0x80..0xFF from the
// page's table; below 0x80 the byte itself).
uint32_t CP437_CODE_POINT(uint8_t byte);
// A JSON string (quotes included) of the bytes up to the first zero, at most
// limit of them: 0x20..0x7E as they stand (" and \ escaped), 0x80..0xFF as
// the UTF-8 of their code page 437 character, the rest as \u00XX.
std::string JSON_TEXT(const uint8_t* bytes, size_t limit);
std::string JSON_TEXT(const char* text);

std::string TO_BASE64(const uint8_t* bytes, size_t length);
// False when text is not base64 of whole groups of 4 (padding only at its end).
bool FROM_BASE64(const std::string& text, std::string* bytes);

// One line of a report read back: its strings (escapes resolved: \uXXXX as
// UTF-8) and its integers, by member name.
struct ReportFields {
  std::map<std::string, std::string> texts;
  std::map<std::string, long long> numbers;
  bool has_text(const char* name) const { return texts.count(name) != 0; }
  bool has_number(const char* name) const { return numbers.count(name) != 0; }
  std::string text(const char* name) const;
  long long number(const char* name, long long otherwise = -1) const;
};
// Reads a line (without its line end): one JSON object whose members are
// strings or integers, nothing after it. False when it is not.
bool READ_REPORT_FIELDS(const std::string& line, ReportFields* fields);
