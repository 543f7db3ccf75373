// The restore of the records a pack's report lists: the report read and
// checked, the selection, the judging and adding through the ISAM layer,
// the marks and the hand-over.

#include "zuvedez/restore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run/error_exit.h"
#include "run/history_line.h"
#include "zuvedez/pack_run.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "run/screen.h"
#include "run/sysop_options.h"
#include "run/text.h"
#include "indexes/key_search.h"
#include "isam/isam_definitions.h"
#include "isam/isam_open.h"
#include "isam/key_build.h"
#include "isam/keyed_records.h"
#include "packers/pack_journal.h"
#include "run/removal_report.h"
#include "run/report_text.h"
#include "packers/restore_messages.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/run_lock.h"
#include "engine/engine.h"
#include "engine/files.h"

namespace {

constexpr int exit_refused = 5;
constexpr int exit_other_board = 11;
constexpr uint16_t user_length = 414;
constexpr uint16_t member_length = 26;
constexpr uint8_t deleted_mark = 0xFF;
constexpr uint8_t rebuild_flag = 99;

// One record line of the report, and what became of it.
struct Line {
  std::string text;  // as the report has it
  ReportFields fields;
  std::string bytes;
  bool membership = false;  // in the member file (R, or the clean-up of U)
  const char* outcome = nullptr;
};

std::vector<Line> lines;
ReportFields summary;
char mode_letter = 0;
unsigned long added = 0, already_there = 0, key_taken = 0, not_restored = 0;
bool messages_built = false;  // the new message file is made: the swap follows

[[noreturn]] void REFUSE(int code, const std::string& why) {
  platform::console_flush();
  std::fprintf(stderr, "ZUVEDEZ: --restore %s refused: %s: nothing was changed\n", sysop_options.restore_path,
               why.c_str());
  WRITE_HISTORY(code, ("refused: " + why).c_str());
  std::exit(code);
}

// The report's bytes; exit 5 when it cannot be read.
std::string READ_WHOLE(const char* path) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle in = fs.open(path, platform::access_read_only | platform::share_deny_none);
  if (in < 0) REFUSE(exit_refused, "it cannot be read");
  std::string bytes;
  char block[65536];
  for (;;) {
    const int32_t n = fs.read(in, block, sizeof block);
    if (n < 0) REFUSE(exit_refused, "it cannot be read");
    if (n == 0) break;
    bytes.append(block, static_cast<size_t>(n));
  }
  fs.close(in);
  return bytes;
}

// Reads and checks the report: whole, of one pack, every line sound.
void READ_REPORT(const char* path) {
  const std::string bytes = READ_WHOLE(path);
  if (bytes.empty() || bytes.back() != '\n') REFUSE(exit_refused, "it is cut off (its last line is not whole)");
  std::vector<std::string> texts;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\n', at);
    texts.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    ReportFields fields;
    if (!READ_REPORT_FIELDS(texts[i], &fields) || !REPORT_LINE(texts[i].data(), texts[i].size()))
      REFUSE(exit_refused, "line " + std::to_string(i + 1) + " is not a line of a report");
    const bool last = i + 1 == texts.size();
    if (fields.has_text("summary") != last)
      REFUSE(exit_refused, last ? "it is cut off (no summary line at its end)"
                                : "it holds more than one pack (a summary on line " + std::to_string(i + 1) + ")");
    if (last) {
      summary = fields;
      break;
    }
    Line line;
    line.text = texts[i];
    line.fields = fields;
    line.membership = fields.text("rule") == rule_user_removed;
    if (fields.has_text("bytes") && !FROM_BASE64(fields.text("bytes"), &line.bytes))
      REFUSE(exit_refused, "line " + std::to_string(i + 1) + " holds bytes that are not base64");
    lines.push_back(line);
  }
  if (summary.text("summary") != "pack") REFUSE(exit_refused, "it is not the report of a pack");
  if (summary.text("options").find("--dry-run") != std::string::npos)
    REFUSE(exit_refused, "it is the report of a dry run, which removed nothing");
  const std::string mode = summary.text("mode");
  mode_letter = mode.empty() ? 0 : mode[0];
}

// The positional arguments of the pack that the summary names, with the
// configuration's own file: what READ_OPTIONS takes.
void TAKE_MODE() {
  static char file[config_path_size + 8];
  static std::vector<std::string> words;
  const std::string mode = summary.text("mode");
  for (size_t at = 0; at < mode.size();) {
    const size_t end = std::min(mode.find(' ', at), mode.size());
    words.push_back(mode.substr(at, end - at));
    at = end + 1;
  }
  std::snprintf(file, sizeof file, "%s.DAT", mode_letter == 'U' ? user_path : member_path);
  static std::vector<const char*> argv;
  argv = {"ZUVEDEZ"};
  if (mode_letter != 'M') argv.push_back(file);  // a message pack names its area, not its file
  for (const std::string& word : words) argv.push_back(word.c_str());
  if (mode_letter == 'M' && argv.size() > 5) argv.resize(5);
  if (mode_letter == 'M' && argv.size() != 5) REFUSE(exit_refused, "its summary names no whole message pack");
  if (mode_letter == 'U' && argv.size() > 6) argv.resize(6);  // D of the pack is not the restore's
  if (mode_letter == 'U' && argv.size() != 6) REFUSE(exit_refused, "its summary names no whole user pack");
  if (mode_letter == 'R') argv.resize(3);
  argv.push_back(nullptr);
  READ_OPTIONS(static_cast<int>(argv.size()) - 1, argv.data(), stdin);
  pack_options.delete_backup = 0;
}

// Every record line is of the configuration's own files and of the length
// of their records.
void CHECK_FILES() {
  char members[config_path_size + 8];
  std::snprintf(members, sizeof members, "%s.DAT", member_path);
  const std::string file = summary.text("file");
  if (!platform::same_file(file.c_str(), data_name))
    REFUSE(exit_other_board, "it is of " + file + ", not of this board's " + platform::host_spelling(data_name));
  // A damaged span that a message pack passed over is no message.
  if (mode_letter == 'M')
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const Line& line) { return line.fields.text("rule") == rule_damaged; }),
                lines.end());
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const std::string where = "line " + std::to_string(i + 1);
    const char* own = line.membership ? members : data_name;
    const std::string named = line.fields.text("file");
    if (line.membership && mode_letter != 'U') REFUSE(exit_refused, where + " is a membership of a user pack");
    if (named != file && !platform::same_file(named.c_str(), own))
      REFUSE(exit_other_board, where + " is of " + named + ", not of this board's " + platform::host_spelling(own));
    if (mode_letter == 'M') {
      if (line.bytes.empty() || line.bytes.size() > 0xFFFF ||
          static_cast<long long>(line.bytes.size()) != line.fields.number("length"))
        REFUSE(exit_other_board, where + " holds no message record of its length");
      continue;
    }
    const uint16_t length = (line.membership || mode_letter == 'R') ? member_length : user_length;
    if (line.bytes.size() != length || line.fields.number("length") != length)
      REFUSE(exit_other_board, where + " holds no record of " + std::to_string(length) + " bytes");
  }
}

// ---- --only ----

std::string UPPER_TRIMMED(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool ALL_DIGITS(const std::string& text) {
  const size_t from = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > from && text.find_first_not_of("0123456789", from) == std::string::npos;
}

// The day of a message's posted_time (seconds since 1970) in the numbering
// of DATE_TO_DAYS.
int32_t POSTED_DAY(long long seconds) {
  static const int32_t day_1970 = DATE_TO_DAYS("01/01/1970");
  return day_1970 + static_cast<int32_t>(seconds / 86400);
}

// Whether value fits one selection's text: equal (names without case or
// trailing blanks), or inside A..B (either end may be left off): numbers,
// or dates MM/DD/YY for last_call and posted_time (a single date: that day).
bool FITS(const ReportFields& fields, const std::string& name, const std::string& wanted) {
  const size_t dots = wanted.find("..");
  if (name == "posted_time" && fields.has_number("posted_time") && wanted.find('/') != std::string::npos) {
    const int32_t day = POSTED_DAY(fields.number("posted_time"));
    const std::string from = dots == std::string::npos ? wanted : wanted.substr(0, dots);
    const std::string to = dots == std::string::npos ? wanted : wanted.substr(dots + 2);
    return (from.empty() || day >= DATE_TO_DAYS(from.c_str())) && (to.empty() || day <= DATE_TO_DAYS(to.c_str()));
  }
  if (fields.has_number(name.c_str())) {
    const long long value = fields.number(name.c_str());
    if (dots == std::string::npos) return ALL_DIGITS(wanted) && std::atoll(wanted.c_str()) == value;
    const std::string from = wanted.substr(0, dots), to = wanted.substr(dots + 2);
    return (from.empty() || (ALL_DIGITS(from) && value >= std::atoll(from.c_str()))) &&
           (to.empty() || (ALL_DIGITS(to) && value <= std::atoll(to.c_str())));
  }
  if (!fields.has_text(name.c_str())) return false;
  const std::string value = fields.text(name.c_str());
  if (dots == std::string::npos) return UPPER_TRIMMED(value) == UPPER_TRIMMED(wanted);
  if (name != "last_call") return false;
  const std::string from = wanted.substr(0, dots), to = wanted.substr(dots + 2);
  const int32_t day = DATE_TO_DAYS(value.c_str());
  return (from.empty() || day >= DATE_TO_DAYS(from.c_str())) && (to.empty() || day <= DATE_TO_DAYS(to.c_str()));
}

// The --only selections: of different fields all, of one field any.
bool SELECTED(const ReportFields& fields) {
  std::map<std::string, bool> by_field;
  for (const char* selection : sysop_options.only) {
    const char* equals = std::strchr(selection, '=');
    const std::string name(selection, equals), wanted(equals + 1);
    by_field[name] = by_field[name] || FITS(fields, name, wanted);
  }
  for (const auto& [name, fits] : by_field)
    if (!fits) return false;
  return true;
}

// ---- judging and adding ----

struct Target {
  IsamFileDef* def = nullptr;
  IsamFileDef read_only{};
  bool open = false;
  bool marked = false;
  std::string path;  // its data file
};
Target users_target, members_target;

void OPEN_TARGET(Target* target, IsamFileDef& def) {
  IsamFileDef* used = &def;
  if (sysop_options.dry_run) {
    target->read_only = def;
    target->read_only.data_mode |= mode_read_only;
    target->read_only.index_mode |= mode_read_only;
    used = &target->read_only;
  }
  target->path = std::string(def.base_name) + ".DAT";
  if (!sysop_options.dry_run && platform::claim_file(target->path.c_str()) == platform::dos_sharing_violation) {
    std::snprintf(message_text, sizeof message_text, "File %s is In Use", target->path.c_str());
    ERROR_EXIT(10, message_text);
  }
  const int16_t code = ISAM_OPEN(used);
  if (code != 0) {
    platform::console_flush();
    if (code == err_needs_rebuild)
      std::fprintf(stderr, "ZUVEDEZ: %s is marked for rebuilding: run DIVADAVA N 2 \"X 0\", then the restore again\n",
                   platform::host_spelling(target->path.c_str()).c_str());
    std::snprintf(message_text, sizeof message_text, "File %s Did Not Open For The Restore (%d)", target->path.c_str(),
                  static_cast<int>(code));
    ERROR_EXIT(10, message_text);
  }
  target->def = used;
  target->open = true;
}

// Marks the target's data file before its first change (synced).
void MARK(Target* target) {
  if (target->marked) return;
  FileControlBlock& block = file_table[target->def->assigned_number];
  block.header.update_flag = rebuild_flag;
  if (WRITE_HEADERS(&block) != 0 || platform::fs().sync(static_cast<platform::Handle>(block.os_handle)) != 0) {
    std::snprintf(message_text, sizeof message_text, "RESTORE : Could Not Mark %s", target->path.c_str());
    ERROR_EXIT(12, message_text);
  }
  target->marked = true;
}

// Syncs the file at path through a handle of its own; false when it cannot.
bool SYNC_PATH(const std::string& path) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(path.c_str(), platform::access_read_write | platform::share_deny_none);
  if (handle < 0) return false;
  const bool synced = fs.sync(handle) == 0;
  return fs.close(handle) == 0 && synced;
}

// Writes and closes the target, its data file still marked for the rebuild
// tool, and syncs both of its files.
void CLOSE_TARGET(Target* target) {
  if (!target->open) return;
  FileControlBlock& block = file_table[target->def->assigned_number];
  bool sound = true;
  if (target->marked) {
    sound = WRITE_HEADERS(&block) == 0;
    // The close would clear the mark; the rebuild tool clears it instead.
    block.header.update_flag = 0;
  }
  sound = ISAM_CLOSE(target->def) == 0 && sound;
  target->open = false;
  if (target->marked)
    sound = sound && SYNC_PATH(target->path) && SYNC_PATH(std::string(target->def->base_name) + ".IDX");
  if (!sound) {
    std::snprintf(message_text, sizeof message_text, "RESTORE : Could Not Write %s\n  You Must Rebuild Indexes!",
                  target->path.c_str());
    ERROR_EXIT(12, message_text);
  }
}

// Judges one record and, unless it is a dry run, adds it: its outcome. The
// identity key: the index whose key says which record this is.
const char* PUT_BACK(Target* target, int16_t identity_k, const std::string& bytes) {
  const auto* image = reinterpret_cast<const uint8_t*>(bytes.data());
  if (image[0] == deleted_mark) return "deleted before";
  const int16_t d = target->def->assigned_number;
  const int16_t identity = static_cast<int16_t>(d + 1 + identity_k);
  static uint8_t found[user_length];
  uint8_t key[64];
  if (BUILD_KEY(identity, image, key, 0) != 0) {
    const int16_t code = FIND_RECORD(identity, key, found);
    if (code == 0) return std::memcmp(found, image, bytes.size()) == 0 ? "already there" : "key taken";
    if (code != err_no_more_records) {
      std::snprintf(message_text, sizeof message_text, "RESTORE : Could Not Search %s (%d)", target->path.c_str(),
                    static_cast<int>(code));
      ERROR_EXIT(13, message_text);
    }
  }
  if (sysop_options.dry_run) {
    for (int16_t k = 0; k < target->def->index_count; ++k) {
      const int16_t n = static_cast<int16_t>(d + 1 + k);
      if (file_table[n].header.allow_duplicates != 0 || BUILD_KEY(n, image, key, 0) == 0) continue;
      if (FIND_EQUAL(n, key) != 0) return "key taken";
    }
    return "added";
  }
  MARK(target);
  const int16_t code = ADD_RECORD(d, image);
  if (code == err_key_exists) return "key taken";
  if (code != 0) {
    std::snprintf(message_text, sizeof message_text,
                  "RESTORE : Could Not Add A Record To %s (%d)\n  You Must Rebuild Indexes!", target->path.c_str(),
                  static_cast<int>(code));
    ERROR_EXIT(13, message_text);
  }
  return "added";
}

void COUNT_AND_SHOW(Line* line, const char* outcome, const std::string& note = "") {
  line->outcome = outcome;
  const bool is_added = std::strcmp(outcome, "added") == 0;
  const bool there = std::strcmp(outcome, "already there") == 0;
  const bool taken = std::strcmp(outcome, "key taken") == 0;
  if (is_added) ++added;
  else if (there) ++already_there;
  else if (taken) ++key_taken;
  else ++not_restored;
  RECORD_RESTORE_IN_HISTORY(sysop_options.restore_path, added, already_there, key_taken);
  if (removal_report_open()) {
    std::string text = line->text;
    text.insert(text.size() - 1, ",\"outcome\":\"" + std::string(outcome) + "\"" + note);
    REPORT_LINE_AS_IS(text);
  }
  if (sysop_options.quiet) return;
  const char* colour = is_added ? ansi_colour[colour_bright_white]
                       : there  ? ansi_colour[colour_bright_green]
                                : ansi_colour[colour_bright_red];
  std::string what;
  const ReportFields& f = line->fields;
  if (mode_letter == 'M')
    what = "Message " + std::to_string(f.number("number")) + " By " + UPPER_TRIMMED(f.text("author"));
  else if (line->membership || mode_letter == 'R')
    what = "User " + std::to_string(f.number("usernum")) + " In Forum " + std::to_string(f.number("forum"));
  else
    what = UPPER_TRIMMED(f.text("first")) + " " + UPPER_TRIMMED(f.text("last")) + " (" +
           std::to_string(f.number("sequence")) + ")";
  std::string shown = outcome;
  shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
  shown.resize(14, ' ');
  if (note.find("attachment gone") != std::string::npos) what += " - Attachment Gone";
  platform::console_printf("%s%s%s%s\n", colour, shown.c_str(), what.c_str(), ansi_colour[colour_bright_white]);
}

// The messages selected, in posting order (then the report's), into the
// area's new file.
void RESTORE_AREA() {
  std::vector<Line*> chosen;
  for (Line& line : lines)
    if (SELECTED(line.fields)) chosen.push_back(&line);
  std::stable_sort(chosen.begin(), chosen.end(), [](const Line* a, const Line* b) {
    return a->fields.number("posted_time") < b->fields.number("posted_time");
  });
  std::vector<RestoredMessage> messages(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) messages[i].bytes = chosen[i]->bytes;
  const uint32_t count = RESTORE_MESSAGES(messages, [&](size_t i) {
    const RestoredMessage& message = messages[i];
    std::string note;
    if (std::strcmp(message.outcome, "added") == 0) note = ",\"new_number\":" + std::to_string(message.number);
    if (message.attachment_gone) note += ",\"note\":\"attachment gone\"";
    COUNT_AND_SHOW(chosen[i], message.outcome, note);
  });
  messages_built = count != 0 && !sysop_options.dry_run;
}

std::string RESTORE_SUMMARY_LINE() {
  return "{\"summary\":\"restore\",\"file\":" + JSON_TEXT(platform::host_spelling(data_name).c_str()) +
         ",\"from\":" + JSON_TEXT(sysop_options.restore_path) + ",\"options\":" + JSON_TEXT(OPTIONS_TEXT()) +
         ",\"added\":" + std::to_string(added) + ",\"already_there\":" + std::to_string(already_there) +
         ",\"key_taken\":" + std::to_string(key_taken) + ",\"not_restored\":" + std::to_string(not_restored) + "}";
}

// The packer that COMPACT runs for a restore: file 0 is the data file,
// checked as the mode's; the records go in through the ISAM layer.
void RESTORE_RECORDS() {
  // Users and memberships go in through the ISAM layer; messages into a new
  // file made from file 0 as a pack makes it.
  if (mode_letter != 'M') CLOSE_FILE(0);
  std::vector<Line*> main_lines, membership_lines;
  for (Line& line : lines) (line.membership ? membership_lines : main_lines).push_back(&line);

  if (mode_letter == 'M') {
    RESTORE_AREA();
  } else if (mode_letter == 'U') {
    OPEN_TARGET(&users_target, user_def);
    std::set<long long> back;  // the sequences whose memberships come back
    for (Line* line : main_lines) {
      if (!SELECTED(line->fields)) continue;
      const char* outcome = PUT_BACK(&users_target, sequence_idx_k, line->bytes);
      COUNT_AND_SHOW(line, outcome);
      // The memberships follow the user unless another user holds his key
      // (they would be that user's); those of a user deleted before the pack
      // come back as the pack found them.
      if (std::strcmp(outcome, "key taken") != 0) back.insert(line->fields.number("sequence"));
    }
    bool any = false;
    for (Line* line : membership_lines) any = any || back.count(line->fields.number("usernum")) != 0;
    if (any) OPEN_TARGET(&members_target, member_def);
    for (Line* line : membership_lines) {
      if (back.count(line->fields.number("usernum")) == 0) continue;
      COUNT_AND_SHOW(line, PUT_BACK(&members_target, usernum_idx_k, line->bytes));
    }
  } else {
    OPEN_TARGET(&members_target, member_def);
    for (Line* line : main_lines) {
      if (!SELECTED(line->fields)) continue;
      COUNT_AND_SHOW(line, PUT_BACK(&members_target, usernum_idx_k, line->bytes));
    }
  }
  const bool changed = users_target.marked || members_target.marked || messages_built;
  CLOSE_TARGET(&users_target);
  CLOSE_TARGET(&members_target);

  const char* red = ansi_colour[colour_bright_red];
  const char* white = ansi_colour[colour_bright_white];
  platform::console_printf("\n\n%s%7lu%s Records Were Restored.\n", red, added, white);
  platform::console_printf("%s%7lu%s Were Already There.\n", red, already_there, white);
  platform::console_printf("%s%7lu%s Not Added: Their Key Is Taken By Another Record.\n", red, key_taken, white);
  if (not_restored != 0)
    platform::console_printf("%s%7lu%s Not Added: Deleted Before The Pack.\n", red, not_restored, white);
  if (sysop_options.dry_run) END_OF_DRY_RUN();
  // The messages' new file is in place of the swap, with the report.
  if (messages_built) return;

  PUT_REPORT_IN_PLACE();
  KEEP_REMOVAL_REPORT();
  if (!changed) {
    WRITE_CLOSING_LINE();
    WRITE_HISTORY(0, "nothing added: every record already there or not to be added");
    std::exit(0);
  }
  WRITE_CLOSING_LINE();
  HAND_OVER_TO_REBUILD();
}

}  // namespace

void RECORD_RESTORE_IN_HISTORY(const char*, unsigned long added, unsigned long already_there,
                               unsigned long key_taken) {
  NOTE_RESTORE_COUNTS(added, already_there, key_taken);
}

void RESTORE_RUN(int board_argc) {
  NOTE_RESTORE(sysop_options.restore_path);
  if (board_argc != 0) {
    std::fprintf(stderr, "ZUVEDEZ: --restore takes no mode: the report names its pack\n");
    USAGE_EXIT();
  }
  READ_REPORT(sysop_options.restore_path);
  if (mode_letter == 'F') {
    platform::console_printf("\nNothing To Restore: A File-Base Pack Removes Free Space Alone\n");
    WRITE_HISTORY(0, "nothing to restore: a file-base pack removes free space alone");
    std::exit(0);
  }
  if (mode_letter != 'U' && mode_letter != 'R' && mode_letter != 'M') REFUSE(exit_refused, "its summary names no pack mode");
  TAKE_MODE();
  CHECK_FILES();

  if (sysop_options.report_path != nullptr) {
    if (platform::same_file(sysop_options.report_path, sysop_options.restore_path))
      REFUSE(exit_refused, "--report names the report being restored");
    START_REMOVAL_REPORT();
    summary_line = RESTORE_SUMMARY_LINE;
  }
  engine_error = 0;
  SET_CURSOR(0);
  restore_packer = RESTORE_RECORDS;
  COMPACT(data_name);
  if (messages_built) SWAP_AND_REBUILD();
  // COMPACT returns without running the restore only after finishing the
  // swap of a pack that was cut off: the file is marked for its rebuild.
  std::fprintf(stderr, "ZUVEDEZ: run %s, then the restore again\n", REPAIR_COMMAND());
  HAND_OVER_TO_REBUILD();
}
