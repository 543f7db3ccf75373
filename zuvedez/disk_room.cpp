// The room check before a pack.

#include "zuvedez/disk_room.h"

#include <cstdio>
#include <string>

#include "run/error_exit.h"
#include "run/run_options.h"
#include "run/sysop_options.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "engine/file_control_block.h"

namespace {

// Weighs a pack's worst-case need for disk space against what is free. CHECK_ROOM takes size and
// record length from the data file's header, has REPORT_ROOM bound the removal report, and adds
// both needs together when they land on one device. A shortage goes to NO_ROOM, which does not
// return; a lookup that fails lets the run go on.
constexpr uint64_t report_line_bytes = 256;
constexpr uint64_t smallest_variable_record = 64;

// The directory part of a path as the file system reads it ("." for none).
std::string DIRECTORY_OF(const char* path) {
  const std::string text(path);
  const std::string::size_type cut = text.find_last_of("/\\");
  // A drive without a slash keeps its drive: "C:X.DAT" gives "C:.", the current directory there.
  if (cut == std::string::npos) return text.size() >= 2 && text[1] == ':' ? text.substr(0, 2) + "." : ".";
  return cut == 0 ? text.substr(0, 1) : text.substr(0, cut);
}

// The size and record length of the data file; false when it cannot be
// looked at.
bool LOOK_AT_DATA(uint64_t* size, uint16_t* record_length) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(data_name, platform::access_read_only | platform::share_deny_none);
  if (handle < 0) return false;
  uint8_t bytes[header_size];
  const bool read = fs.read(handle, bytes, header_size) == header_size;
  const int64_t end = fs.seek(handle, 0, platform::seek_from_end);
  fs.close(handle);
  // A file shorter than its header also counts as not looked at, so CHECK_ROOM then returns
  // without checking.
  if (!read || end < 0) return false;
  FileHeader header;
  DECODE_HEADER(bytes, &header);
  *size = static_cast<uint64_t>(end);
  *record_length = header.file_kind == kind_fixed ? header.record_length : 0;
  return true;
}

[[noreturn]] void NO_ROOM(const char* where, uint64_t needed, uint64_t free) {
  platform::console_flush();
  std::fprintf(stderr,
               "ZUVEDEZ: not enough room on the disk of %s: %llu bytes needed, %llu free: nothing was changed\n",
               platform::host_spelling(where).c_str(), static_cast<unsigned long long>(needed),
               static_cast<unsigned long long>(free));
  // The log entry keeps the path as passed in, while the line on stderr uses the host's spelling.
  std::snprintf(message_text, sizeof message_text, "Not Enough Room For %s: %llu Bytes Needed, %llu Free", where,
                static_cast<unsigned long long>(needed), static_cast<unsigned long long>(free));
  ERROR_EXIT(12, message_text);
}

}  // namespace

uint64_t REPORT_ROOM(uint64_t size, uint16_t record_length, uint64_t name_length) {
  // The added 1 covers a partial last record and keeps the result above zero, which CHECK_ROOM
  // relies on to tell that a report is wanted. With 100000 bytes, records of 250 and a name of 20:
  // 401 records times 296 is 118696 bytes; with length 0 it is 1563 times 296.
  const uint64_t records = size / (record_length != 0 ? record_length : smallest_variable_record) + 1;
  return records * (report_line_bytes + 2 * name_length);
}

void CHECK_ROOM() {
  uint64_t size = 0;
  uint16_t record_length = 0;
  if (!LOOK_AT_DATA(&size, &record_length)) return;
  platform::FileSystem& fs = platform::fs();
  const uint64_t new_file = sysop_options.dry_run ? 0 : size;
  uint64_t report = 0;
  std::string report_directory;
  if (sysop_options.report_path != nullptr) {
    report = REPORT_ROOM(size, record_length, platform::host_spelling(data_name).size());
    report_directory = DIRECTORY_OF(sysop_options.report_path);
  }
  // One sum where both go to one file system.
  platform::FileIdentity data_place, report_place;
  // If either identity cannot be read, the two needs are checked separately.
  const bool together = report != 0 && fs.file_identity(DIRECTORY_OF(data_name).c_str(), &data_place) == 0 &&
                        fs.file_identity(report_directory.c_str(), &report_place) == 0 &&
                        data_place.device == report_place.device;
  uint64_t free = 0;
  const uint64_t here = new_file + (together ? report : 0);
  // Free space equal to the need passes. When the sum falls short, the refusal names the temporary
  // file even if the report tips it over.
  if (here != 0 && fs.free_space(temp_name, &free) == 0 && free < here) NO_ROOM(temp_name, here, free);
  if (report != 0 && !together && fs.free_space(sysop_options.report_path, &free) == 0 && free < report)
    NO_ROOM(sysop_options.report_path, report, free);
}
