// DOS packed date and time.

#include "platform/dos_time.h"

namespace platform {

void to_dos_time(std::time_t when, uint16_t* date, uint16_t* time) {
  std::tm local{};
  if (!localtime_r(&when, &local)) {
    *date = (1 << 5) | 1;  // 1 January 1980
    *time = 0;
    return;
  }
  const int year = local.tm_year + 1900;
  if (year < 1980) {
    *date = (1 << 5) | 1;
    *time = 0;
    return;
  }
  // 1980 + 127 = 2107 fills the seven year bits; 2108 would wrap round to 1980. The 29 in the
  // seconds field stands for 58.
  if (year > 2107) {
    *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    *time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *date = static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  // A leap second (tm_sec 60) is shown as 58.
  const int seconds = local.tm_sec > 59 ? 59 : local.tm_sec;
  *time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (seconds / 2));
}

std::time_t from_dos_time(uint16_t date, uint16_t time) {
  std::tm local{};
  // tm_year counts from 1900, so a stored 44 gives 124, the year 2024.
  local.tm_year = ((date >> 9) & 0x7F) + 1980 - 1900;
  local.tm_mon = ((date >> 5) & 0x0F) - 1;
  local.tm_mday = date & 0x1F;
  local.tm_hour = (time >> 11) & 0x1F;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  // Leaves it to mktime whether daylight saving time applies on that date; a fixed 0 would shift
  // summer times by the saving.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

}  // namespace platform
