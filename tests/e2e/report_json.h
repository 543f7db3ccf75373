// Reads the lines of a removal report as a strict JSON reader would, for
// the tests that check what a restore from the report would see.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace e2e {

// One line of a report: an object of string and integer members. Strings
// are decoded (every \u00XX one byte), integers kept as written.
struct ReportLine {
  std::map<std::string, std::string> texts;
  std::map<std::string, long long> numbers;
};

// Parses one line as strict JSON (RFC 8259: no raw control byte inside a
// string, only the escapes it defines, nothing after the object). Returns
// false, with why, when the line is not valid JSON or holds a member other
// than a string or an integer, or a \u escape above 00FF.
bool PARSE_REPORT_LINE(const std::string& line, ReportLine* parsed, std::string* why);

// The lines of a report file's bytes (each ended by a line feed).
std::vector<std::string> REPORT_LINES(const std::string& bytes);

}  // namespace e2e
