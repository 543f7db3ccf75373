// The places in the message header (the first 126 bytes of each message
// record) that the message pack, its restore and the author counters read;
// the layout, field by field, heads packers/pack_messages.cpp.
#pragma once

#include <cstdint>

namespace message_layout {

inline constexpr uint16_t message_header_size = 126;
inline constexpr int status_offset = 0;
inline constexpr int from_offset = 1;
inline constexpr int from_length = 31;
inline constexpr int number_offset = 91;
inline constexpr int posted_time_offset = 95;
inline constexpr int reply_to_offset = 103;
inline constexpr int ordinal_offset = 107;
inline constexpr int received_offset = 111;
inline constexpr uint8_t status_removed = 0x80;
inline constexpr uint8_t status_attached = 0x40;
inline constexpr uint32_t date_correction = 2085892096u;  // 2^32 - 2209075200
// The attachment directory's place in the configuration.
inline constexpr int attach_dir_length = 126;

}  // namespace message_layout
