// FIND_COUNTER: where the author's counter of a removed message lives.
//
// The author is the from field of the message header: first name, one
// space, last name, at most 31 characters. "SYSOP" (exactly) is the first
// active record of the user file. Any other name is looked up under
// user_index (last name then first name, each blank-padded to 15 and
// zero-ended) and, when that key is absent, under handle_index as
// "first last" blank-padded to 15 characters, searched as written.
//
// Counters are signed 16-bit; the message pack works out each new value in
// a wider type with a floor at 0, so a counter of 0 stays 0 and one of
// -32768 becomes 0 (it never wraps to 32767).

#include "packers/author_counter.h"

#include <cstdio>
#include <cstring>

#include "packers/message_layout.h"
#include "run/text.h"
#include "isam/isam_definitions.h"
#include "isam/isam_open.h"
#include "isam/keyed_records.h"
#include "platform/byte_order.h"

namespace {

using namespace message_layout;

constexpr int user_record_size = 414;
constexpr int user_sequence_offset = 104;
constexpr int user_message_count_offset = 387;
constexpr int member_record_size = 26;
constexpr int member_usernum_offset = 1;  // usernum, then forum
constexpr int member_messages_offset = 8;
constexpr int16_t not_found = 101;
constexpr uint8_t handle_length = 15;

// The author's user record and member record as read.
uint8_t user_buffer[user_record_size];
uint8_t member_buffer[member_record_size];

// The author's first and last name, each in a buffer with room for the
// blanks of NAME_KEY (16 bytes at least).
struct AuthorName {
  char first[from_length + 1] = {};
  char last[from_length + 1] = {};
};

AuthorName SPLIT_AUTHOR(const char* from) {
  AuthorName name;
  const char* space = std::strchr(from, ' ');
  if (space == nullptr) {
    std::strcpy(name.first, from);
  } else {
    std::memcpy(name.first, from, static_cast<size_t>(space - from));
    std::strcpy(name.last, space + 1);
  }
  return name;
}

// Reads the author's user record into user_buffer: 0, 101 when the author
// is not found, or the code of another failure.
int16_t FIND_AUTHOR(const uint8_t* message) {
  char from[from_length + 1] = {};
  std::memcpy(from, message + from_offset, from_length);
  const int16_t user_file = user_def.assigned_number;
  if (std::strcmp(from, "SYSOP") == 0) return FIRST_RECORD(user_file, user_buffer);

  AuthorName name = SPLIT_AUTHOR(from);
  char* first = name.first;
  char* last = name.last;
  NAME_KEY(last, first);
  const int16_t code = FIND_RECORD(static_cast<int16_t>(user_file + 1 + user_index_k), name_key, user_buffer);
  if (code != not_found) return code;

  TRIM_RIGHT(first);
  TRIM_RIGHT(last);
  char handle[2 * from_length + 2] = {};
  std::snprintf(handle, sizeof handle, "%s %s", first, last);
  PAD_RIGHT(handle, handle_length);
  return FIND_RECORD(static_cast<int16_t>(user_file + 1 + handle_index_k), reinterpret_cast<uint8_t*>(handle),
                     user_buffer);
}

}  // namespace

bool counters_open = false;

int16_t FIND_COUNTER(const uint8_t* message, uint16_t area_number, CounterPlace* place) {
  *place = CounterPlace{};
  if (!counters_open || message[received_offset] == 'Y') return not_found;
  const int16_t found = FIND_AUTHOR(message);
  if (found != 0) return found;
  if (area_number == 0) {
    const int16_t user_file = user_def.assigned_number;
    place->position = isam_files[user_file].current_position;
    std::memcpy(place->id, user_buffer + user_sequence_offset, 4);
    place->id_length = 4;
    place->id_offset = user_sequence_offset;
    place->counter_offset = user_message_count_offset;
    place->value = static_cast<int16_t>(platform::get_le16(user_buffer + user_message_count_offset));
    return 0;
  }
  place->in_member_file = true;
  uint8_t key[6];
  std::memcpy(key, user_buffer + user_sequence_offset, 4);
  platform::put_le16(key + 4, area_number);
  const int16_t member_file = member_def.assigned_number;
  const int16_t member = FIND_RECORD(static_cast<int16_t>(member_file + 1 + usernum_idx_k), key, member_buffer);
  if (member != 0) return member;
  place->position = isam_files[member_file].current_position;
  std::memcpy(place->id, member_buffer + member_usernum_offset, 6);
  place->id_length = 6;
  place->id_offset = member_usernum_offset;
  place->counter_offset = member_messages_offset;
  place->value = static_cast<int16_t>(platform::get_le16(member_buffer + member_messages_offset));
  return 0;
}

void AUTHOR_KEY(const uint8_t* message, uint8_t* key) {
  char from[from_length + 1] = {};
  std::memcpy(from, message + from_offset, from_length);
  AuthorName name = SPLIT_AUTHOR(from);
  NAME_KEY(name.last, name.first);
  std::memcpy(key, name_key, name_key_size);
}
