// JSON strings of the system's texts, for the removal report and the run
// history alike: one encoder, so that a script reads both the same way.
//
// The bytes up to the first zero (at most limit of them) between double
// quotes, as JSON_TEXT writes them (run/report_text.h): board texts are
// code page 437, written as UTF-8; '"' and '\' escaped, control bytes as
// \u00XX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends the JSON string of the bytes to out.
void APPEND_JSON_STRING(std::string* out, const uint8_t* bytes, size_t limit);
// The JSON string of a text.
std::string JSON_STRING(const std::string& text);
