// File routines of the driver above the host layer's file calls: a copy
// that keeps the file's date and time, the extended error code of the last
// failure, and a test whether a file is absent.
#pragma once

#include <cstdint>

// The size of one copy transfer: a 64 KiB block less one paragraph.
inline constexpr uint32_t copy_buffer_size = 65520;

// Copies source over destination (created, or emptied if present) with the
// source's date and time. 0 on success, else the DOS extended error code
// (2 for a missing source, which creates no destination; 39 when the
// destination took fewer bytes than were read; the close's code when the
// destination's close fails). A destination partly written stays on disk.
uint16_t COPY_FILE(const char* source, const char* destination);
// The DOS extended error code of the last failing file call.
uint16_t DOS_ERROR();
// 0 when the file is there (also when it opens with access denied), 1 when
// it is absent.
uint16_t FILE_MISSING(const char* path);
// Deletes the file at path under every case of its last component that
// the directory holds (a DOS name reaches them all), so that a file made
// under the name next stands alone; what is missing or not deletable is
// left. The directory is not synced.
void REMOVE_EVERY_SPELLING(const char* path);
