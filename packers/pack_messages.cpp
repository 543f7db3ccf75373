// COMVAT: the pack of the message file of one area (mode M), the main
// board (area 0) or a forum, a variable-length data file.
//
// MessageHeader, the first 126 bytes of each message record, little-endian;
// the body follows; bytes not listed are copied unchanged:
//
//   off size field         meaning
//    0   1   status        0x80 removed, 0x40 a file is attached, 0x10 or
//                          0x20 lets age remove an unreceived private message
//    1  31   from          author, "first last", zero-ended by byte 32
//   91   4   number        message number, signed
//   95   4   posted_time   seconds since 1 January 1970, signed; a negative
//                          value counts from 31 December 1899 and is
//                          corrected by the pack
//  103   4   reply_to      number of the message replied to, 0 = none
//  107   4   ordinal       1-based place in the file, rewritten by the pack
//  111   1   received      'Y' = received
//  112   1   private_kind  'R' or 'C' = private
//
// The body may hold the attachment marker 00 40 FF followed by the
// zero-ended text "Attached File : <name>  -  <size> Bytes.    (<stored>)";
// the stored name (8 characters) is a file of the attachment directory.
//
// The walk is the one of every variable-length pack (variable_walk.h),
// with its resynchronisation after a damaged area, shown, reported and
// counted (PASS_OVER_DAMAGED). An active area of used length 0 (a record
// never written) holds no message: it is passed over like free space,
// without a line, and counts as removed. A message goes when
// it is old (purge_limit > posted_time, both unsigned), when it is private
// and received and the run deletes such messages (an unreceived private
// message goes only when old and its status has 0x10 or 0x20), or when it
// was already marked removed. At most 5000 go in one run; later ones stay
// with status 0x80: the first of them brings a red line ("Removal Limit Of
// 5000 Reached: ..."), the summary counts them and asks for another pack
// ("<n> Messages Stay Marked For Removal: Run The Pack Again."), and the
// closing line notes it. Removing a message lowers its author's counter (unless
// it was marked before) and deletes its attached file. A kept message gets
// its ordinal anew and loses a reply_to that names a message removed earlier
// in the walk; the first kept message always loses it.
//
// Counters and attachments are changed only after the swap: the walk
// gathers the authors of the messages it removes (those not marked before)
// and the stored names of their attachments, at most 5000 each; once the new
// file's header is written and synced the pack works out each author's new
// counter (the counter as it stands less that author's removed messages,
// with a floor at 0) and the attachments' paths, and writes them to the
// run's journal (packers/pack_journal.h), which marks the file whose
// counters change until they are applied right after the swap. A run cut
// off before the swap leaves them as they were (the next run drops the
// journal); one cut off after it leaves a journal that the next run of the
// utility or the rebuild tool applies: every counter ends as one clean run
// leaves it, never lowered twice. The user and member files are opened
// before the temporary file is created: one that is there but does not open
// (held by another program, marked, its index missing) ends the run with
// exit code 10 before anything is created, changed or deleted, so that no
// counter is forgotten: the next pack lowers them all once it opens. One
// that is not there at all has no counters to lower, and the pack goes on.
// A read that fails during an author's search ends the run with exit code
// 12 before the swap, the new file deleted. A search that fails otherwise
// than by not finding the author (the index leads to a deleted record)
// costs that counter alone: the pack says so in red and in a warning entry
// of the log.
//
// The numbers removed so far are kept in a hash set, so that each kept
// message asks in constant time whether its reply_to went.
//
// A record shorter than its header is judged with the missing header bytes
// taken as 0 and written back at its own length. The stored name of an
// attachment may name only a file inside the attachment directory: a name
// with a path separator, a drive or ".." deletes nothing, nor does any name
// while the attachment directory is empty or blank (the path would reach
// the host's root), nor a name that is one of the board's own files
// (attachment_guard.h): the screen says so.
//
// The limits of an area (--keep-last N, --keep-at-least N) need to know
// which messages are the newest before the walk that writes: a first walk
// judges every message by the rules above and ranks by newness (posting
// time, then place in the file) those that stay and those that go by age
// alone. The newest of the latter stay while fewer than the floor would;
// then of all that stay only the newest N do, the others going "over the
// limit" as an old message goes (counter, attachment, renumbering).
// Messages marked removed before, and those that go as received private
// mail, are never spared.
//
// The walk ends when the position passes the file's logical end. Any other
// failure to read the old file ends the run with exit code 12 before any
// swap: a shorter new file must never replace the old one.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run/configuration.h"
#include "run/dos_files.h"
#include "run/error_exit.h"
#include "run/file_swap.h"
#include "run/run_options.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "run/text.h"
#include "isam/isam_definitions.h"
#include "packers/attachment_guard.h"
#include "packers/clean_up_failure.h"
#include "packers/message_layout.h"
#include "packers/message_pieces.h"
#include "packers/pack_journal.h"
#include "packers/packers.h"
#include "run/removal_report.h"
#include "packers/author_counter.h"
#include "packers/variable_walk.h"
#include "platform/byte_order.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "records/variable_records.h"

namespace {

using namespace message_layout;

constexpr int private_kind_offset = 112;
constexpr uint8_t status_age_private = 0x30;
constexpr uint16_t removed_limit = 5000;
constexpr int stored_name_length = 8;

// The numbers removed so far: an open-addressing hash set of fixed size,
// at most half full, so that each kept message asks in constant time
// whether its reply_to went.
struct RemovedNumbers {
  static constexpr uint32_t slots = 16384;
  int32_t removed_numbers[slots]{};
  bool used[slots]{};

  static uint32_t SLOT_OF(int32_t number) {
    return (static_cast<uint32_t>(number) * 2654435761u) >> 18;  // 14 bits: 16384 slots
  }
  void NOTE_REMOVED(int32_t number) {
    uint32_t slot = SLOT_OF(number);
    while (used[slot] && removed_numbers[slot] != number) slot = (slot + 1) % slots;
    used[slot] = true;
    removed_numbers[slot] = number;
  }
  bool HOLDS(int32_t number) const {
    for (uint32_t slot = SLOT_OF(number); used[slot]; slot = (slot + 1) % slots)
      if (removed_numbers[slot] == number) return true;
    return false;
  }
};

// What the removed messages change in other files, gathered by the walk and
// put into the run's journal after it: the authors (one entry a message)
// and the stored names of their attachments, at most 5000 each.
struct Gathered {
  uint8_t authors[removed_limit][from_length]{};
  uint16_t author_count = 0;
  char attachments[removed_limit][stored_name_length + 1]{};
  uint16_t attachment_count = 0;
};

// A stored name that reaches no file outside the attachment directory.
bool PLAIN_FILE_NAME(const char* name) {
  if (name[0] == '\0') return false;
  if (std::strpbrk(name, "\\/:") != nullptr) return false;
  return std::strstr(name, "..") == nullptr;
}

// The stored name of the file attached to the record of n bytes, when its
// marker and text are found in the body; "" otherwise.
std::string ATTACHMENT_NAME(const uint8_t* record, uint16_t n) {
  static const uint8_t marker[3] = {0x00, 0x40, 0xFF};
  if (n < message_header_size + 3) return "";
  const uint8_t* end = record + n;
  const uint8_t* found = std::search(record + message_header_size, end, marker, marker + 3);
  if (found == end) return "";
  const uint8_t* text_start = found + 3;
  const std::string text(text_start, std::find(text_start, end, 0));
  std::string stored(text.size() + 1, '\0');  // a word of the text fits
  if (std::sscanf(text.c_str(), "Attached File : %*s  -  %*d Bytes.    (%s", stored.data()) != 1) return "";
  stored.resize(std::min<size_t>(std::strlen(stored.c_str()), stored_name_length));
  return stored;
}

// Notes the attachment of the record of n bytes for JOURNAL_ATTACHMENTS.
void GATHER_ATTACHMENT(Gathered& gathered, const uint8_t* record, uint16_t n) {
  const std::string stored = ATTACHMENT_NAME(record, n);
  if (stored.empty() || gathered.attachment_count >= removed_limit) return;
  std::snprintf(gathered.attachments[gathered.attachment_count++], stored_name_length + 1, "%s", stored.c_str());
}

// Puts the paths of the gathered attachments that lie inside the attachment
// directory and are none of the board's own files into the run's journal.
void JOURNAL_ATTACHMENTS(Gathered& gathered) {
  const char* directory = bbs_config.attach_dir();
  const bool blank = std::strspn(directory, " ") == std::strlen(directory);
  BoardFiles board_files;
  for (uint16_t i = 0; i < gathered.attachment_count; ++i) {
    const char* stored = gathered.attachments[i];
    if (blank || !PLAIN_FILE_NAME(stored)) continue;
    char path[attach_dir_length + 1 + stored_name_length + 1];
    std::snprintf(path, sizeof path, "%.*s\\%s", attach_dir_length, directory, stored);
    if (ATTACHMENT_IS_BOARD_FILE(board_files, path)) continue;
    pack_journal.attachments.push_back(path);
  }
  gathered.attachment_count = 0;
}

// Puts the new counters of the gathered authors into the run's journal: one
// value a record, the counter as it stands plus step for each of that
// author's messages (the pack: -1 for each removed one, floor 0; the
// restore: +1 for each added one, at most 32767). The first failed search in
// each of the two files is reported.
void JOURNAL_COUNTERS(Gathered& gathered, uint16_t area_number, int32_t step = -1) {
  if (gathered.author_count == 0) return;
  const bool forum = area_number != 0;
  // In the order of the user index: each search then finds its way in the
  // nodes the one before it read.
  uint8_t header[message_header_size] = {};
  static uint8_t author_keys[removed_limit][name_key_size];
  static uint16_t order[removed_limit];
  for (uint16_t i = 0; i < gathered.author_count; ++i) {
    std::memcpy(header + from_offset, gathered.authors[i], from_length);
    AUTHOR_KEY(header, author_keys[i]);
    order[i] = i;
  }
  std::sort(order, order + gathered.author_count, [](uint16_t a, uint16_t b) {
    const int by_key = std::memcmp(author_keys[a], author_keys[b], name_key_size);
    return by_key != 0 ? by_key < 0 : a < b;
  });
  struct Counted {
    CounterPlace place;
    int32_t removed = 0;
  };
  std::vector<Counted> counted;  // in the order found; by position once all are found
  counted.reserve(gathered.author_count);
  bool reported[2] = {false, false};
  bool found_last = false;  // the search for the message before found its counter
  for (uint16_t i = 0; i < gathered.author_count; ++i) {
    // The same author as the message before (the order puts an author's
    // messages together): the counter found for it counts this one too.
    if (i > 0 && std::memcmp(gathered.authors[order[i]], gathered.authors[order[i - 1]], from_length) == 0) {
      if (found_last) ++counted.back().removed;
      continue;
    }
    std::memcpy(header + from_offset, gathered.authors[order[i]], from_length);
    CounterPlace place;
    const int16_t code = FIND_COUNTER(header, area_number, &place);
    found_last = code == 0;
    if (code == 0) {
      counted.push_back({place, 1});
      continue;
    }
    if (code == 101 || reported[place.in_member_file]) continue;
    // A read that fails is work that cannot be done now: the run ends before
    // the swap, the new file deleted, and the next pack lowers every counter.
    if (code == err_read_failed) {
      platform::fs().remove(temp_name);
      std::snprintf(message_text, sizeof message_text, "COMVAT : Could Not Read A Counter In %s, Nothing Was Changed",
                    place.in_member_file ? member_path : user_path);
      ERROR_EXIT(12, message_text);
    }
    reported[place.in_member_file] = true;
    CLEAN_UP_FAILED("COMVAT : Counter Not Lowered In %s", place.in_member_file ? member_path : user_path, code);
  }
  gathered.author_count = 0;
  if (counted.empty()) return;
  // One entry a record, by position, with the count of that author's
  // messages: the first found of each record stands for it.
  std::stable_sort(counted.begin(), counted.end(),
                   [](const Counted& a, const Counted& b) { return a.place.position < b.place.position; });
  size_t kept = 0;
  for (size_t i = 0; i < counted.size(); ++i) {
    if (kept > 0 && counted[kept - 1].place.position == counted[i].place.position)
      counted[kept - 1].removed += counted[i].removed;
    else
      counted[kept++] = counted[i];
  }
  counted.resize(kept);
  char changed_data[config_path_size + 4];
  std::snprintf(changed_data, sizeof changed_data, "%s.DAT", forum ? member_path : user_path);
  const auto file = static_cast<uint8_t>(pack_journal.changed.size());
  pack_journal.changed.push_back({changed_data, false});
  for (const Counted& c : counted) {
    CounterEntry entry;
    entry.file = file;
    entry.position = c.place.position;
    entry.id_offset = c.place.id_offset;
    entry.id.assign(reinterpret_cast<const char*>(c.place.id), c.place.id_length);
    entry.counter_offset = c.place.counter_offset;
    entry.value = static_cast<uint16_t>(std::clamp<int32_t>(c.place.value + step * c.removed, 0, 32767));
    pack_journal.counters.push_back(entry);
  }
}

// What the age and private rules say of a message (its header, posted_time
// already corrected), whatever its removed mark. A message that goes by age
// alone may be spared by --keep-at-least; one that stays may go by
// --keep-last.
enum class Verdict { stays, age, private_received };

Verdict JUDGE(const uint8_t* message_copy, uint32_t purge_limit, bool delete_private) {
  const bool old = purge_limit > platform::get_le32(message_copy + posted_time_offset);
  const bool is_private = message_copy[private_kind_offset] == 'R' || message_copy[private_kind_offset] == 'C';
  const bool received = message_copy[received_offset] == 'Y';
  Verdict goes = Verdict::stays;
  if (is_private && !received) {
    if (old && (message_copy[status_offset] & status_age_private) != 0) goes = Verdict::age;
  } else if (is_private && delete_private) {
    goes = Verdict::private_received;
  } else if (old) {
    goes = Verdict::age;
  }
  return goes;
}

// The order of "newest" for the message limits: the posting time, then the
// place in the file (of two messages posted in the same second the later
// one is the newer).
uint64_t NEWNESS(const uint8_t* message_copy, uint32_t walk_index) {
  return (static_cast<uint64_t>(platform::get_le32(message_copy + posted_time_offset)) << 32) | walk_index;
}

// The bounds that the limits set, found by a first walk: a message that
// goes by age alone stays when its newness is at least spare_from; one that
// stays goes "over the limit" when its newness is below keep_from (or when
// none may stay).
struct Limits {
  bool active = false;
  uint64_t spare_from = UINT64_MAX;
  bool spare_all = false;
  uint64_t keep_from = 0;
  bool none_stay = false;
};

// The newness from which the count newest of keys lie (count >= 1 and
// below the number of keys).
uint64_t NEWEST_FROM(std::vector<uint64_t>& keys, size_t count) {
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count - 1), keys.end(),
                   std::greater<uint64_t>());
  return keys[count - 1];
}

Limits FIND_LIMITS(std::vector<uint64_t>& staying, std::vector<uint64_t>& aged) {
  Limits limits;
  limits.active = true;
  const int32_t at_least = sysop_options.keep_at_least;
  if (at_least >= 0 && staying.size() < static_cast<size_t>(at_least)) {
    const size_t need = static_cast<size_t>(at_least) - staying.size();
    if (need >= aged.size()) {
      limits.spare_all = true;
      staying.insert(staying.end(), aged.begin(), aged.end());
    } else {
      limits.spare_from = NEWEST_FROM(aged, need);
      for (uint64_t key : aged)
        if (key >= limits.spare_from) staying.push_back(key);
    }
  }
  const int32_t last = sysop_options.keep_last;
  if (last >= 0 && staying.size() > static_cast<size_t>(last)) {
    if (last == 0)
      limits.none_stay = true;
    else
      limits.keep_from = NEWEST_FROM(staying, static_cast<size_t>(last));
  }
  return limits;
}

}  // namespace

namespace {

// A user or member file (base_path without ".DAT") whose open gave code,
// with dos the host's error of that open: nothing when the data file is not
// there at all (no counters to lower); else the run ends with exit code 10,
// saying on standard error which file and why, with the new file (file
// number 1) deleted when made is set: nothing is left changed.
void REFUSE_COUNTER_FILE(const char* base_path, int16_t code, uint16_t dos, bool made) {
  char data_path[config_path_size + 4];
  std::snprintf(data_path, sizeof data_path, "%s.DAT", base_path);
  if (FILE_MISSING(data_path) != 0) return;
  if (made) {
    CLOSE_FILE(1);
    platform::fs().remove(temp_name);
  }
  const bool held = code == err_file_in_use || dos == platform::dos_sharing_violation ||
                    dos == platform::dos_lock_violation;
  platform::console_flush();
  if (held)
    std::fprintf(stderr, "ZUVEDEZ: %s is held by another program: its counters cannot be lowered now; nothing "
                 "was changed, the next pack lowers them\n", platform::host_spelling(data_path).c_str());
  else
    std::fprintf(stderr, "ZUVEDEZ: %s does not open (%s, error %d): run DIVADAVA N 2 \"X 0\" to rebuild it, "
                 "then pack again; nothing was changed\n", platform::host_spelling(data_path).c_str(),
                 code == err_needs_rebuild ? "it is marked for rebuilding" : "it or its index is not sound or not there",
                 static_cast<int>(code));
  SET_ENGINE_ERROR(code);
  std::snprintf(message_text, sizeof message_text, "COMVAT : %s Did Not Open, Nothing Was Changed", base_path);
  ERROR_EXIT(10, message_text);
}

// Opens the member and user files for the counters: true when both opened;
// false when one is not there at all (no counters are lowered); one that is
// there and does not open ends the run (REFUSE_COUNTER_FILE).
bool OPEN_COUNTER_FILES(bool made) {
  const int16_t member_open = ISAM_OPEN(&member_def);
  const uint16_t member_dos = platform::fs().last_error();
  if (member_open != 0) {
    REFUSE_COUNTER_FILE(member_path, member_open, member_dos, made);
    return false;
  }
  const int16_t user_open = ISAM_OPEN(&user_def);
  const uint16_t user_dos = platform::fs().last_error();
  if (user_open == 0) return true;
  ISAM_CLOSE(&member_def);
  REFUSE_COUNTER_FILE(user_path, user_open, user_dos, made);
  return false;
}

}  // namespace

namespace {

// The state of one message pack, handed to both walks: the ranking walk of
// the limits (ranking set: every message judged, those that stay and those
// that go by age alone ranked by newness, damaged areas passed over
// silently) and the walk that packs (each message judged, shown, reported,
// kept or removed, what it changes elsewhere gathered).
struct MessagePack {
  explicit MessagePack(VariableWalk& w) : walk(w) {}

  VariableWalk& walk;
  const bool dry_run = sysop_options.dry_run;
  uint32_t purge_limit = 0;
  bool delete_private = false;
  bool ranking = false;

  uint8_t message_copy[message_header_size]{};  // the header of the message being judged
  RemovedNumbers removed_numbers;
  Gathered gathered;

  // The ranking walk's findings and the bounds drawn from them.
  std::vector<uint64_t> staying, aged;
  Limits limits;

  const platform::ConsoleColour red_line{ansi_colour[colour_bright_red]};
  const platform::ConsoleColour green_line{ansi_colour[colour_bright_green]};
  const platform::ConsoleColour white_line{ansi_colour[colour_bright_white]};
  uint16_t removed = 0;
  uint32_t left_marked = 0;    // would go, stay marked past the limit
  uint32_t kept_count = 0;
  uint32_t walk_index = 0;     // messages judged by this walk
  uint32_t never_written = 0;  // active areas of used length 0
  bool first_kept = false;

  // The header of the record of n bytes in the walk's buffer into
  // message_copy, missing bytes as 0, posted_time corrected.
  void TAKE_HEADER(uint16_t n) {
    std::memset(message_copy, 0, sizeof message_copy);
    std::memcpy(message_copy, walk.record, std::min(n, message_header_size));
    uint32_t posted = platform::get_le32(message_copy + posted_time_offset);
    if (static_cast<int32_t>(posted) < 0) {
      posted += date_correction;
      platform::put_le32(message_copy + posted_time_offset, posted);
    }
  }

  bool MARKED_REMOVED() const { return (message_copy[status_offset] & status_removed) != 0; }

  // Whether reply_to of message_copy is among the numbers removed so far.
  bool WAS_REMOVED() const {
    return removed_numbers.HOLDS(static_cast<int32_t>(platform::get_le32(message_copy + reply_to_offset)));
  }

  void RECORD(RecordPosition p, uint16_t n) {
    TAKE_HEADER(n);
    if (ranking)
      RANK();
    else
      PACK(p, n);
  }

  void SPARE(RecordPosition, const AreaHeader& area) {
    if (area.mark == mark_active) ++never_written;
  }

  RecordPosition DAMAGED(RecordPosition p) {
    return ranking ? FIND_NEXT_AREA(&file_table[0], p) : PASS_OVER_DAMAGED(walk, p);
  }

  void RANK() {
    const Verdict verdict = JUDGE(message_copy, purge_limit, delete_private);
    if (!MARKED_REMOVED() && verdict == Verdict::stays) staying.push_back(NEWNESS(message_copy, walk_index));
    if (!MARKED_REMOVED() && verdict == Verdict::age) aged.push_back(NEWNESS(message_copy, walk_index));
    ++walk_index;
  }

  void PACK(RecordPosition p, uint16_t n) {
    uint8_t* const record = walk.record;
    const uint16_t header_bytes = std::min(n, message_header_size);
    const bool attachment = (message_copy[status_offset] & status_attached) != 0;
    const bool removed_before = (message_copy[status_offset] & status_removed) != 0;
    Verdict verdict = JUDGE(message_copy, purge_limit, delete_private);
    const char* rule = removed_before                         ? rule_already_removed
                       : verdict == Verdict::private_received ? rule_private_received
                                                              : rule_age;
    if (limits.active && !removed_before) {
      const uint64_t newness = NEWNESS(message_copy, walk_index);
      if (verdict == Verdict::age && (limits.spare_all || newness >= limits.spare_from)) verdict = Verdict::stays;
      if (verdict == Verdict::stays && (limits.none_stay || newness < limits.keep_from)) {
        verdict = Verdict::age;  // goes as an old message goes
        rule = rule_over_limit;
      }
    }
    ++walk_index;
    if (verdict != Verdict::stays) message_copy[status_offset] = status_removed;

    const int32_t number = static_cast<int32_t>(platform::get_le32(message_copy + number_offset));
    platform::ConsoleLine screen_line;
    if ((message_copy[status_offset] & status_removed) != 0 && removed >= removed_limit) {
      // It stays, marked: the next pack removes it.
      if (left_marked++ == 0)
        platform::console_printf("%sRemoval Limit Of %u Reached: The Rest Stay Marked For The Next Pack%s\n",
                                 ansi_colour[colour_bright_red], static_cast<unsigned>(removed_limit),
                                 ansi_colour[colour_bright_white]);
    }
    if ((message_copy[status_offset] & status_removed) != 0 && removed < removed_limit) {
      removed_numbers.NOTE_REMOVED(number);
      ++removed;
      screen_line.colour(red_line).number(number, 7);
      if (!removed_before && counters_open && message_copy[received_offset] != 'Y')
        std::memcpy(gathered.authors[gathered.author_count++], message_copy + from_offset, from_length);
      if (attachment && !dry_run) GATHER_ATTACHMENT(gathered, record, n);
      if (removal_report_open())
        REPORT_MESSAGE(p, n, message_copy, record, attachment ? ATTACHMENT_NAME(record, n).c_str() : "", rule);
    } else {
      screen_line.colour(white_line).number(number, 7);
      ++kept_count;
      platform::put_le32(message_copy + ordinal_offset, kept_count);
      if (removed > 0 && WAS_REMOVED()) {
        platform::put_le32(message_copy + reply_to_offset, 0);
        screen_line.plain(" - ").colour(green_line).plain("Purified");
      }
      if (!first_kept) {
        platform::put_le32(message_copy + reply_to_offset, 0);
        first_kept = true;
      }
      if (!dry_run) {
        std::memcpy(record, message_copy, header_bytes);
        KEEP_VARIABLE_RECORD(walk, record, n);
      }
    }
    if (!sysop_options.quiet) screen_line.plain("\n").write();
  }
};

}  // namespace

bool OPEN_MESSAGE_COUNTER_FILES(bool made) { return OPEN_COUNTER_FILES(made); }

std::string MESSAGE_ATTACHMENT_NAME(const uint8_t* record, uint16_t n) { return ATTACHMENT_NAME(record, n); }

void JOURNAL_RAISED_COUNTERS(const std::vector<std::string>& authors, uint16_t area_number) {
  const auto gathered = std::make_unique<Gathered>();
  for (const std::string& author : authors) {
    if (gathered->author_count >= removed_limit) break;
    std::memcpy(gathered->authors[gathered->author_count++], author.data(), from_length);
  }
  JOURNAL_COUNTERS(*gathered, area_number, +1);
}

void COMVAT() {
  FileControlBlock& old_file = file_table[0];
  const uint16_t r = old_file.header.record_length;
  const uint16_t mode = static_cast<uint16_t>(old_file.header.open_mode | mode_variable);

  VariableWalk walk("COMVAT");
  const auto state = std::make_unique<MessagePack>(walk);
  MessagePack& pack = *state;
  const bool dry_run = pack.dry_run;
  pack_journal = SideEffectJournal{};

  // The user and member files are tried before anything is created (and
  // closed again: the temporary file takes file number 1): a file that is
  // there but does not open ends the run with nothing changed, so that the
  // next pack lowers every counter once it opens. A dry run leaves them
  // alone: not even opened.
  counters_open = false;
  if (!dry_run && OPEN_COUNTER_FILES(false)) {
    ISAM_CLOSE(&member_def);
    ISAM_CLOSE(&user_def);
  }

  if (!dry_run && (CREATE_DATA_FILE(1, temp_name, r, old_file.header.extension_size, mode) != 0 ||
                   CLOSE_FILE(1) != 0 || OPEN_FILE(1, temp_name, mode) != 0)) {
    std::snprintf(message_text, sizeof message_text, "COMVAT : Could not create Temporary Data File %s",
                  temp_name);
    ERROR_EXIT(12, message_text);
  }
  // The files the run holds claimed cannot have changed since: a second
  // open that fails all the same takes the new file with it.
  if (!dry_run) counters_open = OPEN_COUNTER_FILES(true);

  pack.purge_limit = static_cast<uint32_t>(pack_options.purge_limit);
  pack.delete_private = pack_options.delete_private == 'Y';

  // With --keep-last or --keep-at-least a first walk ranks the messages by
  // newness, so that the second knows which of them the limits take or spare.
  if (sysop_options.limits()) {
    pack.ranking = true;
    walk.progress = false;
    WALK_VARIABLE_AREAS(walk, pack);
    pack.ranking = false;
    walk.progress = true;
    pack.limits = FIND_LIMITS(pack.staying, pack.aged);
    // Needed no more: their memory goes back before the walk that packs.
    std::vector<uint64_t>().swap(pack.staying);
    std::vector<uint64_t>().swap(pack.aged);
    pack.walk_index = 0;
    pack.never_written = 0;
  }

  WALK_VARIABLE_AREAS(walk, pack);

  const uint16_t removed = pack.removed;
  const uint32_t never_written = pack.never_written;
  const uint32_t kept_count = pack.kept_count;
  FileControlBlock& new_file = file_table[1];
  new_file.header.update_flag = removed != 0 || never_written != 0 ? 99 : 0;
  platform::console_printf("\n\n%s%7lu%s Records Were Removed.\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned long>(removed + never_written), ansi_colour[colour_bright_white]);
  platform::console_printf("%s%7lu%s Total Messages In File.\n", ansi_colour[colour_bright_red],
                           static_cast<unsigned long>(kept_count), ansi_colour[colour_bright_white]);
  SHOW_DAMAGED_COUNT(walk.damaged);
  if (pack.left_marked != 0)
    platform::console_printf("%s%7lu%s Messages Stay Marked For Removal: Run The Pack Again.\n",
                             ansi_colour[colour_bright_red], static_cast<unsigned long>(pack.left_marked),
                             ansi_colour[colour_bright_white]);
  packed_counts = {pack.walk_index + never_written, static_cast<uint32_t>(removed + never_written), kept_count,
                   pack.left_marked};
  if (dry_run) return;
  ADD_KEPT_RECORDS(walk);
  if (WRITE_HEADERS(&new_file) != 0) ERROR_EXIT(15, "COMVAT : Could Not Write Header Record");
  COMMIT_TEMP_FILE(&new_file, "COMVAT");
  // The close writes what the host layer still holds of the new file.
  if (OS_CLOSE(&new_file) != 0) {
    SET_ENGINE_ERROR(err_close_failed);
    ERROR_EXIT(15, "COMVAT : Could Not Write Header Record");
  }
  JOURNAL_ATTACHMENTS(pack.gathered);
  if (counters_open) {
    JOURNAL_COUNTERS(pack.gathered, pack_options.area_number);
    ISAM_CLOSE(&member_def);
    ISAM_CLOSE(&user_def);
    counters_open = false;
  }
  COMMIT_PACK_JOURNAL("COMVAT");
}
