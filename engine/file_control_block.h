// The 64-byte header of every record-manager file and the in-memory block of
// a file number, whose first part is the header image.
//
// FileHeader, little-endian on disk:
//
//   off size field             meaning
//    0   2   signature         97 (61 00)
//    2   2   node_size         bytes per index node (index file, variable file)
//    4   2   record_length     fixed: bytes per record (>= 5); variable: typical length
//    6   2   extension_size    bytes by which the file grows ahead of need
//    8   2   open_mode         mode bits of the last open
//   10   2   file_kind         0 fixed data, 1 index, 2 variable data
//   12   4   reserved
//   16   1   update_flag       0 consistent, 99 must be rebuilt
//   17   1   key_type          key type bits (4 lead, 8 pad compression)
//   18   1   allow_duplicates  1 = equal keys allowed, made unique by position
//   19   1   reserved
//   20   4   active_count      fixed file: records in use
//   24   4   free_chain        first deleted record / first free node
//   28   4   logical_end       offset of the last byte in use
//   32   4   physical_end      offset of the last byte grown to
//   36   4   serial_number     serial of the last new record
//   40   4   root_node         root of the index, 0 = empty
//   44   4   reserved
//   48   2   reserved
//   50   2   leaf_byte_limit
//   52   2   node_byte_limit
//   54   2   leaf_max_entries
//   56   2   node_max_entries
//   58   2   key_length        at most 64
//   60   2   member_count      index file: members after the first (<= 31)
//   62   2   member_number     0 at offset 0; j in the header of member j
//
// The reserved bytes are kept as read, so a header written back differs from
// the one read only in the fields that changed.
#pragma once

#include <cstdint>

#include "platform/byte_order.h"

using RecordPosition = uint32_t;

inline constexpr int header_size = 64;

struct FileHeader {
  uint16_t signature;
  uint16_t node_size;
  uint16_t record_length;
  uint16_t extension_size;
  uint16_t open_mode;
  int16_t file_kind;
  uint8_t reserved_12[4];
  uint8_t update_flag;
  uint8_t key_type;
  uint8_t allow_duplicates;
  uint8_t reserved_19;
  int32_t active_count;
  uint32_t free_chain;
  int32_t logical_end;
  int32_t physical_end;
  uint32_t serial_number;
  uint32_t root_node;
  uint8_t reserved_44[4];
  uint8_t reserved_48[2];
  uint16_t leaf_byte_limit;
  uint16_t node_byte_limit;
  int16_t leaf_max_entries;
  int16_t node_max_entries;
  uint16_t key_length;
  int16_t member_count;
  int16_t member_number;
};

// Byte image <-> header.
void DECODE_HEADER(const uint8_t bytes[header_size], FileHeader* header);
void ENCODE_HEADER(const FileHeader& header, uint8_t bytes[header_size]);

// update_flag values, and where the flag stands in the header.
inline constexpr uint8_t update_flag_consistent = 0;
inline constexpr uint8_t update_flag_rebuild = 99;
inline constexpr int update_flag_offset = 16;

// The first record slot of a fixed file of record length r (r > 0): the
// smallest multiple of r that is at least 128, the header area taking the
// bytes before it. Slots of r bytes follow up to logical_end.
inline constexpr uint32_t FIRST_SLOT(uint16_t r) { return static_cast<uint32_t>(r) * ((127u + r) / r); }
// The first byte of a deleted slot of a fixed file (and of the fill of a
// slot never written); its next four bytes link the next deleted slot.
inline constexpr uint8_t slot_deleted = 0xFF;

// open_mode bits.
inline constexpr uint16_t mode_plain = 1;
inline constexpr uint16_t mode_permanent = 2;
inline constexpr uint16_t mode_variable = 4;
inline constexpr uint16_t mode_read_only = 8;

// file_kind values.
inline constexpr int16_t kind_fixed = 0;
inline constexpr int16_t kind_index = 1;
inline constexpr int16_t kind_variable = 2;

// Area marks of variable-length files.
inline constexpr uint16_t mark_active = 0xFAFA;
inline constexpr uint16_t mark_free = 0xFDFD;
inline constexpr uint16_t mark_node = 0xFBFB;

// The 6-byte area header before each area's data part: mark, capacity and
// used length, each 2 bytes little-endian.
inline constexpr int area_header_size = 6;
struct AreaHeader {
  uint16_t mark;
  uint16_t capacity;
  uint16_t used;
};
inline AreaHeader DECODE_AREA_HEADER(const uint8_t bytes[area_header_size]) {
  return AreaHeader{platform::get_le16(bytes), platform::get_le16(bytes + 2), platform::get_le16(bytes + 4)};
}
inline void ENCODE_AREA_HEADER(const AreaHeader& header, uint8_t bytes[area_header_size]) {
  platform::put_le16(bytes, header.mark);
  platform::put_le16(bytes + 2, header.capacity);
  platform::put_le16(bytes + 4, header.used);
}
// Whether the mark is one of the three area marks.
inline bool KNOWN_AREA_MARK(uint16_t mark) { return mark == mark_active || mark == mark_free || mark == mark_node; }

inline constexpr uint32_t cached_position_invalid = 0xFFFFFFFFu;

struct FileControlBlock {
  FileHeader header;          // the header image; member j's sits j blocks on
  char file_name[64];         // path given at create or open
  uint32_t cached_position;   // where the file pointer stands, all ones = invalid
  uint32_t current_node;      // node of the current key of sequential access
  int16_t file_number;        // the block's own number
  uint16_t use_stamp;         // 0 = none
  uint16_t pin_count;         // never raised; nonzero blocks are never closed virtually
  int16_t current_entry;      // entry of the current key in current_node
  uint16_t serial_offset;     // 1 + offset of the ISAM serial number, 0 = none
  char state;                 // 'n' free, 'y' open, 'v' virtually closed
  int16_t os_handle;          // -1 in member blocks
};
