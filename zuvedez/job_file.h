// The job file of zuvedez --job: the whole board in one run, as plain INI
// that a sysop writes by hand.
//
//   [users]             the user pack: days (1-365, 365), level (0-32767,
//                       90), locked (Y keeps locked-out users, N drops them;
//                       Y)
//   [members]           the member pack (no keys)
//   [messages]          every message area, the main board and each forum
//                       whose file exists: days (1-9999, 365), private (Y
//                       removes received private messages; N), keep-last and
//                       keep-at-least (0-999999999, none)
//   [messages N]        area N (0 = the main board) with its own values;
//                       keys left out take [messages]'s, then the defaults.
//                       Without [messages], only the areas given a section
//                       of their own are packed.
//   [files]             file = NAME, once per file of the file base packed
//                       (mode F); a name without a directory is in the
//                       board's main directory
//   [run]               delete-backup (Y: D on the steps whose pack takes it,
//                       U and M; N), check (Y: divadava --check at the end;
//                       Y)
//
// Lines: "[section]", "key = value", blank, or a comment from '#' or ';'
// (also after a value). Keys and section names in any case. A section left
// out skips its step. Everything is checked before anything runs: an
// unknown section or key, a line of another form, a section or key given
// twice, a value out of range, a forum that does not exist, a file that is
// not there; the refusal names the file and the line.
#pragma once

#include <string>
#include <vector>

struct IniEntry {
  std::string key;  // lower case
  std::string value;
  int line;
};

struct IniSection {
  std::string name;  // lower case, blanks inside reduced to one
  int line;
  std::vector<IniEntry> entries;
};

// Reads INI text into its sections. false, with "line N: what" in *error,
// for a line of another form or a key before the first section.
bool READ_INI(const std::string& text, std::vector<IniSection>* sections, std::string* error);

struct JobStep {
  std::string step;               // "users", "members", "messages 2", "file", "check"
  std::string file;               // the data file (DOS path), "" for the check
  std::string mode;               // "U N 120 90 D", "M 2 30 Y", "F", ...
  std::vector<std::string> args;  // the step's own options and positional arguments
  bool check = false;             // the rebuild tool's check
};

// Reads the job file at path (host or DOS path) and turns it into its steps
// in the order they run, checked against the board's configuration (which
// must be read: OPEN_CNF). false, with the refusal in *error ("JOB.INI
// line 7: unknown key 'dayz' in [users]"), when it cannot be read or is not
// sound.
bool READ_JOB(const char* path, std::vector<JobStep>* steps, std::string* error);
