// DOS packed file date and time (function 57h) and host time.
//
//   date: bits 15-9 year - 1980, bits 8-5 month (1-12), bits 4-0 day (1-31)
//   time: bits 15-11 hour, bits 10-5 minute, bits 4-0 seconds / 2
//
// Both are local time. DOS cannot show a moment before 1 January 1980 or after
// 31 December 2107 23:59:58; such host times are clamped to the nearest end.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Packs a host time (seconds since 1970) as local DOS date and time.
void to_dos_time(std::time_t when, uint16_t* date, uint16_t* time);

// The host time of a DOS date and time taken as local time. Fields out of
// range are carried over as the C library's mktime does.
std::time_t from_dos_time(uint16_t date, uint16_t time);

}  // namespace platform
