// The job file: the INI reader and the job's steps.

#include "zuvedez/job_file.h"

#include <cctype>
#include <cstring>
#include <map>

#include "run/configuration.h"
#include "run/dos_files.h"
#include "run/run_options.h"
#include "isam/board_configuration.h"
#include "isam/isam_definitions.h"
#include "platform/file_system.h"

namespace {

// Turns a hand-written INI text into the ordered list of steps a job runs. READ_JOB loads the
// text, READ_INI splits it into sections with their line numbers, and JobReader checks those
// against the board's configuration and the files on disk, appending a step for each pack. Steps
// come out in a fixed order (users, members, message areas by number, files, check), whatever the
// order in the text. The first fault ends the reading with one refusal, and steps appended before
// it stay in the list, so a caller must not use the list after a false return.
std::string LOWER(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string TRIM(const std::string& text) {
  // The carriage return is in the set so that lines ending in CR LF, which READ_INI splits at the
  // line feed, lose it here.
  const size_t from = text.find_first_not_of(" \t\r");
  if (from == std::string::npos) return "";
  const size_t to = text.find_last_not_of(" \t\r");
  return text.substr(from, to - from + 1);
}

// Blanks inside reduced to one: "[messages   3]" is "messages 3".
std::string ONE_BLANK(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      // A tab becomes a space, and blanks before the first character are dropped because out is
      // still empty; one trailing space can remain, which TRIM takes off.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return TRIM(out);
}

// Fails on an open error, a read error or a text above 1 MiB; the text may then hold a part of the
// file. The size is tested after each block, so at most one block beyond the limit is held.
bool READ_TEXT(const char* path, std::string* text) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(path, platform::access_read_only | platform::share_deny_none);
  if (handle < 0) return false;
  char buffer[4096];
  bool sound = true;
  for (;;) {
    const int32_t got = fs.read(handle, buffer, sizeof buffer);
    if (got < 0) sound = false;
    if (got <= 0) break;
    text->append(buffer, static_cast<size_t>(got));
    if (text->size() > (1u << 20)) sound = false;  // no job file is that long
    if (!sound) break;
  }
  fs.close(handle);
  return sound;
}

// The settings of a message area: -1 for left out.
struct MessageValues {
  long days = -1;
  // Zero, not -1, marks this one as left out.
  char delete_private = 0;
  long keep_last = -1, keep_at_least = -1;
};

// Checks the sections of one job and builds its steps.
class JobReader {
 public:
  // The steps and the refusal go straight into the caller's objects, which must outlive the
  // reader.
  JobReader(const std::string& name, std::vector<JobStep>* steps, std::string* error)
      : name_(name), steps_(steps), error_(*error) {}
  bool READ(const std::vector<IniSection>& sections);

 private:
  // Returns false so that a check can refuse and leave in one statement.
  bool FAIL(int line, const std::string& what) {
    error_ = name_ + " line " + std::to_string(line) + ": " + what;
    return false;
  }
  // A whole number of digits within low..high into *value.
  bool NUMBER(const IniEntry& e, const std::string& section, long low, long high, long* value) {
    // Nine digits at most keep atol within a 32-bit long, and the digit test turns away signs,
    // blanks and fractions. Leading zeros pass: "007" is 7. On refusal *value keeps what it had.
    const size_t n = e.value.size();
    if (n == 0 || n > 9 || std::strspn(e.value.c_str(), "0123456789") != n || std::atol(e.value.c_str()) < low ||
        std::atol(e.value.c_str()) > high)
      return FAIL(e.line, e.key + " = " + e.value + " in [" + section + "] is not a number from " +
                              std::to_string(low) + " to " + std::to_string(high));
    *value = std::atol(e.value.c_str());
    return true;
  }
  bool YES_NO(const IniEntry& e, const std::string& section, char* value) {
    const std::string v = LOWER(e.value);
    if (v != "y" && v != "n" && v != "yes" && v != "no")
      return FAIL(e.line, e.key + " = " + e.value + " in [" + section + "] is neither Y nor N");
    *value = v[0] == 'y' ? 'Y' : 'N';
    return true;
  }
  bool UNKNOWN_KEY(const IniEntry& e, const std::string& section) {
    return FAIL(e.line, "unknown key '" + e.key + "' in [" + section + "]");
  }
  bool MESSAGE_KEYS(const IniSection& section, MessageValues* values);

  std::string name_;
  std::vector<JobStep>* steps_;
  std::string& error_;  // the refusal
};

// Writes just the fields whose keys are present, so the caller can pass in values already filled
// from [messages] and have the area's own laid over them.
bool JobReader::MESSAGE_KEYS(const IniSection& section, MessageValues* values) {
  for (const IniEntry& e : section.entries) {
    if (e.key == "days") {
      if (!NUMBER(e, section.name, 1, 9999, &values->days)) return false;
    } else if (e.key == "private") {
      if (!YES_NO(e, section.name, &values->delete_private)) return false;
    } else if (e.key == "keep-last") {
      if (!NUMBER(e, section.name, 0, 999999999, &values->keep_last)) return false;
    } else if (e.key == "keep-at-least") {
      if (!NUMBER(e, section.name, 0, 999999999, &values->keep_at_least)) return false;
    } else {
      return UNKNOWN_KEY(e, section.name);
    }
  }
  return true;
}

bool JobReader::READ(const std::vector<IniSection>& sections) {
  // Both maps point into the caller's vector, which must not change while they are in use.
  std::map<std::string, const IniSection*> by_name;
  std::map<long, const IniSection*> areas;
  for (const IniSection& section : sections) {
    // Names arrive lowered and with blanks reduced, so "[Users]" and "[users]" collide here.
    if (by_name.count(section.name) != 0) {
      FAIL(section.line, "section [" + section.name + "] is given twice");
      return false;
    }
    by_name[section.name] = &section;
    std::map<std::string, int> seen;
    for (const IniEntry& e : section.entries) {
      // A repeated "file" gets through in whatever section it stands; outside [files] it is
      // refused later as an unknown key.
      if (e.key != "file" && seen.count(e.key) != 0) {
        FAIL(e.line, "key '" + e.key + "' is given twice in [" + section.name + "]");
        return false;
      }
      seen[e.key] = e.line;
      if (e.value.empty()) {
        FAIL(e.line, "key '" + e.key + "' in [" + section.name + "] has no value");
        return false;
      }
    }
    const bool known = section.name == "users" || section.name == "members" || section.name == "messages" ||
                       section.name == "files" || section.name == "run";
    // The rfind at position 0 is a starts-with test; the prefix is 9 characters long, so the rest
    // is the area number.
    if (!known && section.name.rfind("messages ", 0) == 0) {
      const std::string number = section.name.substr(9);
      const long forums = bbs_config.forum_count();
      if (number.empty() || number.size() > 5 || std::strspn(number.c_str(), "0123456789") != number.size()) {
        FAIL(section.line, "[" + section.name + "] does not name a message area by its number");
      } else if (std::atol(number.c_str()) > forums) {
        // Area 0, the main board, passes, and so does a number equal to the forum count.
        FAIL(section.line, "forum " + number + " of [" + section.name + "] does not exist (the board has " +
                               std::to_string(forums) + " forums)");
      } else {
        areas[std::atol(number.c_str())] = &section;
        // Skips the unknown-section refusal below, since known is false for a numbered area.
        continue;
      }
      return false;
    }
    if (!known) {
      FAIL(section.line, "unknown section [" + section.name + "]");
      return false;
    }
  }

  // [run] first: its D goes on every step that takes it.
  bool delete_backup = false;
  char check = 'Y';
  if (const auto run = by_name.find("run"); run != by_name.end())
    for (const IniEntry& e : run->second->entries) {
      char value = 0;
      if (e.key == "delete-backup") {
        if (!YES_NO(e, "run", &value)) return false;
        delete_backup = value == 'Y';
      } else if (e.key == "check") {
        if (!YES_NO(e, "run", &check)) return false;
      } else {
        UNKNOWN_KEY(e, "run");
        return false;
      }
    }
  const std::vector<std::string> d = delete_backup ? std::vector<std::string>{"D"} : std::vector<std::string>{};

  if (const auto users = by_name.find("users"); users != by_name.end()) {
    long days = 365, level = 90;
    char locked = 'Y';
    for (const IniEntry& e : users->second->entries) {
      bool sound;
      if (e.key == "days") sound = NUMBER(e, "users", 1, 365, &days);
      else if (e.key == "level") sound = NUMBER(e, "users", 0, 32767, &level);
      else if (e.key == "locked") sound = YES_NO(e, "users", &locked);
      else sound = UNKNOWN_KEY(e, "users");
      if (!sound) return false;
    }
    JobStep step{"users", std::string(user_path) + ".DAT", "", {}, false};
    // For days = 120, locked = n and delete-backup = y, with level left out, the arguments after
    // the file are U N 120 90 D and the mode reads "U N 120 90 D".
    step.args = {"--", step.file, "U", std::string(1, locked), std::to_string(days), std::to_string(level)};
    step.args.insert(step.args.end(), d.begin(), d.end());
    step.mode = std::string("U ") + locked + " " + std::to_string(days) + " " + std::to_string(level) +
                (delete_backup ? " D" : "");
    if (FILE_MISSING(step.file.c_str()) != 0) return FAIL(users->second->line, "the user file " + step.file + " of [users] is not there");
    steps_->push_back(step);
  }

  if (const auto members = by_name.find("members"); members != by_name.end()) {
    // The section takes no keys, so its first entry is enough to refuse it. The delete-backup D is
    // not added to this step.
    if (!members->second->entries.empty()) {
      UNKNOWN_KEY(members->second->entries.front(), "members");
      return false;
    }
    JobStep step{"members", std::string(member_path) + ".DAT", "R", {}, false};
    step.args = {"--", step.file, "R"};
    if (FILE_MISSING(step.file.c_str()) != 0) return FAIL(members->second->line, "the member file " + step.file + " of [members] is not there");
    steps_->push_back(step);
  }

  // These keys are checked even when each area has a section of its own.
  MessageValues every;
  const auto messages = by_name.find("messages");
  if (messages != by_name.end() && !MESSAGE_KEYS(*messages->second, &every)) return false;
  // Counts from 0 through the forum count, so the main board comes first and areas run by number,
  // not in the order of their sections.
  for (long area = 0; area <= bbs_config.forum_count(); ++area) {
    const auto own = areas.find(area);
    if (own == areas.end() && messages == by_name.end()) continue;
    // A fresh copy per area keeps one area's values from reaching the next. With days = 60 in
    // [messages] and private = y in [messages 2], area 2 gets 60 and Y, the others 60 and N.
    MessageValues values = every;
    if (own != areas.end() && !MESSAGE_KEYS(*own->second, &values)) return false;
    // Without a section of its own the area got past the test above because [messages] exists, so
    // that iterator is valid here.
    const int line = own != areas.end() ? own->second->line : messages->second->line;
    // The area is handed to FIND_FORUM through the global pack_options, and data_name and
    // message_text are read afterwards, so this must come before the file test. The globals are
    // not restored when the loop ends.
    pack_options.area_number = static_cast<uint16_t>(area);
    if (!FIND_FORUM()) return FAIL(line, std::string("area ") + std::to_string(area) + ": " + message_text);
    // The main board always, a forum when its file exists, or when it has a
    // section of its own (then its file must be there).
    const bool missing = FILE_MISSING(data_name) != 0;
    if (missing && own == areas.end() && area > 0) continue;
    if (missing) return FAIL(line, "the message file " + std::string(data_name) + " of area " + std::to_string(area) + " is not there");
    // Defaults are applied last, after both sections, so that a left-out key can still be told
    // from a given one.
    const long days = values.days >= 0 ? values.days : 365;
    const char delete_private = values.delete_private != 0 ? values.delete_private : 'N';
    JobStep step{"messages " + std::to_string(area), data_name, "", {}, false};
    // Tested against 0 so that a given 0 is passed on as an option. The keep options must go in
    // ahead of "--"; the mode text below does not show them.
    if (values.keep_last >= 0) step.args.insert(step.args.end(), {"--keep-last", std::to_string(values.keep_last)});
    if (values.keep_at_least >= 0)
      step.args.insert(step.args.end(), {"--keep-at-least", std::to_string(values.keep_at_least)});
    step.args.insert(step.args.end(), {"--", "M", std::to_string(area), std::to_string(days), std::string(1, delete_private)});
    step.args.insert(step.args.end(), d.begin(), d.end());
    step.mode = "M " + std::to_string(area) + " " + std::to_string(days) + " " + delete_private + (delete_backup ? " D" : "");
    steps_->push_back(step);
  }

  if (const auto files = by_name.find("files"); files != by_name.end())
    for (const IniEntry& e : files->second->entries) {
      // The path is checked entry by entry, so steps follow the order of the lines, and a file
      // named twice gives two steps.
      if (e.key != "file") return UNKNOWN_KEY(e, "files");
      // A bare name is the main directory's.
      const bool bare = e.value.find_first_of("\\/:") == std::string::npos;
      const std::string path = bare && bbs_config.main_dir()[0] != '\0' ? std::string(bbs_config.main_dir()) + "\\" + e.value : e.value;
      // Equal length is refused too, which leaves a place for the terminating zero.
      if (path.size() >= file_name_size) return FAIL(e.line, "the file " + path + " has a path longer than 63 characters");
      if (FILE_MISSING(path.c_str()) != 0) return FAIL(e.line, "the file " + e.value + " of [files] is not there");
      steps_->push_back(JobStep{"file", path, "F", {"--", path, "F"}, false});
    }

  // Goes last so that it follows the packs. As check defaults to Y, an empty job file still yields
  // this one step; the refusal below needs check = n and nothing to pack.
  if (check == 'Y') steps_->push_back(JobStep{"check", "", "--check", {}, true});
  if (steps_->empty()) {
    error_ = name_ + ": the job names no step";
    return false;
  }
  return true;
}

}  // namespace

// Checks the form of the lines alone; names, repeats and empty values are left to JobReader. On
// failure the sections read so far stay in the vector.
bool READ_INI(const std::string& text, std::vector<IniSection>* sections, std::string* error) {
  sections->clear();
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line feed is still read; at then moves past the end and stops the
    // loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // Counted before blank and comment lines are skipped, so the number matches the line in the
    // file.
    ++number;
    // The cut comes before anything else is looked at, so neither a value nor a section name can
    // hold '#' or ';'.
    const size_t comment = line.find_first_of("#;");
    if (comment != std::string::npos) line.erase(comment);
    line = TRIM(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Refuses "[]" and text after the bracket, as in "[users] x". "[ ]" passes with an empty
      // name, which JobReader refuses as an unknown section.
      if (line.back() != ']' || line.size() < 3) {
        *error = "line " + std::to_string(number) + ": a section line must be [name]";
        return false;
      }
      sections->push_back(IniSection{LOWER(ONE_BLANK(line.substr(1, line.size() - 2))), number, {}});
      continue;
    }
    // The first '=' splits the line, so a value may contain more of them. "= 5" is refused for its
    // empty key, while "days =" is kept with an empty value for JobReader to refuse.
    const size_t equals = line.find('=');
    if (equals == std::string::npos || TRIM(line.substr(0, equals)).empty()) {
      *error = "line " + std::to_string(number) + ": neither [section] nor key = value";
      return false;
    }
    // Also guards the back() below, which needs at least one section.
    if (sections->empty()) {
      *error = "line " + std::to_string(number) + ": a key before the first [section]";
      return false;
    }
    sections->back().entries.push_back(
        IniEntry{LOWER(TRIM(line.substr(0, equals))), TRIM(line.substr(equals + 1)), number});
  }
  return true;
}

bool READ_JOB(const char* path, std::vector<JobStep>* steps, std::string* error) {
  steps->clear();
  std::string text;
  if (!READ_TEXT(path, &text)) {
    *error = std::string(path) + ": the job file cannot be read";
    return false;
  }
  std::vector<IniSection> sections;
  std::string ini_error;
  if (!READ_INI(text, &sections, &ini_error)) {
    *error = std::string(path) + " " + ini_error;
    return false;
  }
  // The path becomes the name in front of each refusal, as it is for the reading errors above.
  JobReader reader(path, steps, error);
  return reader.READ(sections);
}
