// The mode choice, the options of modes U and M, the run's date and time
// and the derived names.
//
// Prompts show the question in yellow and the typed answer in white. An
// empty answer, end of input included, takes the question's default; the
// day counts fall back to 365 when they are 0, negative or out of range
// (mode U: above 365, mode M: above 9999); the keep level is taken as read.

#include "run/run_options.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <string>

#include "run/configuration.h"
#include "run/history_line.h"
#include "run/sysop_options.h"
#include "run/screen.h"
#include "run/text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/host_path.h"

PackOptions pack_options;
char run_date[date_text_size];
char data_name[file_name_size];
char temp_name[file_name_size];
char backup_name[file_name_size];
char index_name[file_name_size];
char message_text[message_text_size];

namespace {

constexpr size_t longest_data_name = file_name_size - 1;
constexpr size_t longest_option = answer_size - 1;
constexpr int32_t seconds_per_day = 86400;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool begins_with(const char* text, char letter) { return ascii_upper(text[0]) == letter; }

template <typename Unsigned>
Unsigned read_decimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  Unsigned value = 0;
  while (*p >= '0' && *p <= '9') value = static_cast<Unsigned>(value * 10u + static_cast<Unsigned>(*p++ - '0'));
  return negative ? static_cast<Unsigned>(0u - value) : value;
}

// The text of an option: the argument at the position when there is one,
// else the answer to the prompt, which is then shown.
const char* OPTION_TEXT(int argc, const char* const argv[], int position, const char* prompt, std::FILE* input,
                        char answer[answer_size], bool* prompted) {
  if (argc > position) return argv[position];
  platform::console_printf(prompt, ansi_colour[colour_yellow], ansi_colour[colour_bright_white]);
  platform::console_flush();
  READ_ANSWER(input, answer);
  *prompted = true;
  return answer;
}

// An empty text, or one beginning with a carriage return or a blank, takes
// the default.
const char* OR_DEFAULT(const char* text, const char* fallback) {
  return (text[0] == '\0' || text[0] == '\r' || text[0] == ' ') ? fallback : text;
}

// The screen clear after the prompts, written straight to the console.
void CLEAR_AFTER_PROMPTS() {
  for (const char* p = "\033[2J"; *p != '\0'; ++p) platform::direct_console_output(*p);
}

void TAKE_RUN_DATE() {
  platform::DosDateTime now = platform::clock().local_now();
  std::snprintf(run_date, sizeof run_date, "%02u/%02u/%02u", static_cast<unsigned>(now.month % 100),
                static_cast<unsigned>(now.day % 100), static_cast<unsigned>(now.year % 100));
  run_year = static_cast<int16_t>(now.year);
  pack_options.run_time = static_cast<int32_t>(platform::clock().calendar_time());
}

// Spells data_name as its directory entry does, so that every file the
// run makes or renames beside it keeps the board's own names whatever case
// the sysop typed. A data file that is missing (a swap cut off between its
// renames) is spelled after its X.TMP or X.BAK, the pieces the next run
// puts back together. False, with data_name as it was, when none is there.
bool SPELL_AS_THE_BOARD_DOES() {
  std::string spelled;
  if (!platform::entry_spelling(data_name, &spelled)) {
    const size_t length = std::strlen(data_name);
    if (length < 3) return false;
    char extension[4] = {};
    for (int i = 0; i < 3; ++i) extension[i] = ascii_upper(data_name[length - 3 + i]);
    bool found = false;
    for (const char* piece : {"TMP", "BAK"}) {
      std::string beside;
      if (!platform::entry_spelling(platform::sibling_name(data_name, piece).c_str(), &beside)) continue;
      spelled = platform::sibling_name(beside, extension);
      found = true;
      break;
    }
    if (!found) return false;
  }
  // Only the case of letters changed: the name is as long as it was.
  if (spelled.size() != std::strlen(data_name)) return false;
  std::strcpy(data_name, spelled.c_str());
  return true;
}

// The names beside the data file: after its entry, with the extension in
// the entry's case (platform::sibling_name); without one, the stem as
// given and the extension in upper case.
void DERIVE_NAMES() {
  const bool spelled = SPELL_AS_THE_BOARD_DOES();
  char stem[file_name_size];
  std::strcpy(stem, data_name);
  CHOP_LAST(stem);
  CHOP_LAST(stem);
  CHOP_LAST(stem);
  // data_name holds at most 63 characters, so the stem and three letters fit.
  for (auto [name, extension] : {std::pair{index_name, "IDX"}, {temp_name, "TMP"}, {backup_name, "BAK"}}) {
    if (spelled) {
      std::snprintf(name, file_name_size, "%s", platform::sibling_name(data_name, extension).c_str());
    } else {
      std::strcpy(name, stem);
      std::strcat(name, extension);
    }
  }
}

void READ_USER_OPTIONS(int argc, const char* const argv[], std::FILE* input) {
  char answer[answer_size];
  bool prompted = false;

  const char* text = OPTION_TEXT(argc, argv, 3, "\n%sKeep Locked Out Users? (Y/N) : %s", input, answer, &prompted);
  char keep = ascii_upper(text[0]);
  pack_options.keep_locked_out = (keep == 'Y' || keep == 'N') ? keep : 'Y';

  text = OPTION_TEXT(argc, argv, 4, "\n%sPurge Users Not Called In (365) Days : %s", input, answer, &prompted);
  int32_t days = READ_INT32(OR_DEFAULT(text, "365"));
  pack_options.purge_limit = (days <= 0 || days > 365) ? 365 : days;

  text = OPTION_TEXT(argc, argv, 5, "\n%sKeep Who's Security Greater Than or Equal To (90) : %s", input, answer,
                     &prompted);
  pack_options.keep_level = READ_INT16(OR_DEFAULT(text, "90"));

  if (argc > 6 && begins_with(argv[6], 'D')) ++pack_options.delete_backup;
  if (prompted) CLEAR_AFTER_PROMPTS();
}

void READ_MESSAGE_OPTIONS(int argc, const char* const argv[], std::FILE* input) {
  char answer[answer_size];
  bool prompted = false;

  const char* text = OPTION_TEXT(argc, argv, 3, "\n%sPurge Older Than (365) Days : %s", input, answer, &prompted);
  int32_t days = READ_INT32(OR_DEFAULT(text, "365"));
  if (days <= 0 || days > 9999) days = 365;
  pack_options.purge_limit = pack_options.run_time - days * seconds_per_day;

  text = OPTION_TEXT(argc, argv, 4, "\n%sDelete Private/Received Messages? (Y/N) : %s", input, answer, &prompted);
  char remove = ascii_upper(text[0]);
  pack_options.delete_private = (remove == 'Y' || remove == 'N') ? remove : 'N';

  if (argc > 5 && begins_with(argv[5], 'D')) ++pack_options.delete_backup;
  if (prompted) CLEAR_AFTER_PROMPTS();
}

// Whether an argument is longer than its buffer holds.
bool TOO_LONG(int argc, const char* const argv[]) {
  if (argc >= 2 && std::strlen(argv[1]) > longest_data_name) return true;
  for (int i = 2; i < argc; ++i)
    if (std::strlen(argv[i]) > longest_option) return true;
  return false;
}

}  // namespace

void USAGE_EXIT() {
  USAGE();
  platform::console_flush();
  if (sysop_options.silent) std::fprintf(stderr, "ZUVEDEZ: no pack selected (zuvedez --help shows the usage)\n");
  WRITE_HISTORY(exit_usage);
  std::exit(exit_usage);
}

bool COULD_BE_A_PACK(int argc, const char* const argv[]) {
  if (argc < 3 || TOO_LONG(argc, argv)) return false;
  if ((argv[1][0] == 'M' || argv[1][0] == 'm') && argv[1][1] == '\0') return true;
  return begins_with(argv[2], 'U') || begins_with(argv[2], 'R') || begins_with(argv[2], 'F');
}

void READ_ANSWER(std::FILE* input, char answer[answer_size]) {
  size_t kept = 0;
  answer[0] = '\0';
  for (;;) {
    int c = std::fgetc(input);
    if (c == EOF || c == '\n') break;
    if (c == '\r') {
      int next = std::fgetc(input);
      if (next == '\n' || next == EOF) break;
      std::ungetc(next, input);
    }
    if (kept < longest_option) answer[kept++] = static_cast<char>(c);
  }
  answer[kept] = '\0';
}

int16_t READ_INT16(const char* text) { return static_cast<int16_t>(read_decimal<uint16_t>(text)); }

int32_t READ_INT32(const char* text) { return static_cast<int32_t>(read_decimal<uint32_t>(text)); }

void READ_OPTIONS(int argc, const char* const argv[], std::FILE* input) {
  if (TOO_LONG(argc, argv)) USAGE_EXIT();

  if (argc >= 2) {
    if ((argv[1][0] == 'M' || argv[1][0] == 'm') && argv[1][1] == '\0') {
      if (argc >= 3) {
        pack_options.area_number = static_cast<uint16_t>(READ_INT16(argv[2]));
        if (pack_options.area_number <= bbs_config.forum_count()) pack_options.pack_messages = 1;
      }
    } else {
      std::strcpy(data_name, argv[1]);
    }
  }
  if (argc >= 3) {
    if (begins_with(argv[2], 'U')) pack_options.pack_users = 1;
    if (begins_with(argv[2], 'R')) pack_options.pack_members = 1;
    if (begins_with(argv[2], 'F')) {
      pack_options.pack_filebase = 1;
      for (char* p = data_name; *p != '\0'; ++p) *p = ascii_upper(*p);
      if (FIND_TEXT(data_name, "FILEK") != 0) pack_options.filekey_file = 1;
    }
  }
  if ((!pack_options.pack_messages && !pack_options.pack_users && !pack_options.pack_members &&
       !pack_options.pack_filebase) ||
      argc < 3)
    USAGE_EXIT();

  TAKE_RUN_DATE();
  if (pack_options.pack_messages) OPEN_FORUM();
  DERIVE_NAMES();

  if (pack_options.pack_users) READ_USER_OPTIONS(argc, argv, input);
  if (pack_options.pack_messages) READ_MESSAGE_OPTIONS(argc, argv, input);
  if (pack_options.pack_filebase || pack_options.pack_members) platform::console_printf("%s", "\033[2J");
}
