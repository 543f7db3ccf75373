// The room a pack needs, looked at before it creates, changes or deletes
// anything: the new data file X.TMP, the removal report and the backup must
// fit in the free space of their file systems, or the run ends with exit
// code 12 and a line naming the bytes needed and free.
//
// The bounds, each taken from the old data file:
//   new file   its size: a pack never makes a file larger than the old one
//   backup     nothing: X.DAT becomes X.BAK by a rename in its directory
//              (a copy stands in only where the rename fails)
//   report     one line of at most 256 bytes and twice the data file's
//              name for each record the file can hold: the slots of a fixed
//              file, one record in 64 bytes of a variable one
// The new file and the report count together when they share a file
// system. A dry run needs room for the report only.
#pragma once

#include <cstdint>

// The bytes the report of a pack of the file can take (the bound above),
// for a file of size bytes whose header holds record_length (0: variable).
uint64_t REPORT_ROOM(uint64_t size, uint16_t record_length, uint64_t name_length);
// Ends the run with exit code 12 when the room above is not free; nothing
// when the data file is not there (the open says so) or a file system
// cannot say its free space.
void CHECK_ROOM();
