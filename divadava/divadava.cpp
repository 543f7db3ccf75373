// DIVADAVA, the rebuild tool of the board. Three forms:
//
//   DIVADAVA N 2 "X 0"       after a pack of the user file, the member file,
//   DIVADAVA N 2 X 0         a file base or any other data file
//   DIVADAVA N 2 "M <area>"  after a pack of the message file of an area
//   DIVADAVA N 2 M <area>    (0 = the main board)
//       ZUVEDEZ runs it in place of itself with the first spelling; the
//       second is the same command line as DOS hands it on. It reads the
//       board's configuration, rebuilds the index file of the user file and
//       of the member file wherever the data file is marked or the index file
//       missing (with the chain of deleted records and active_count
//       recounted), and makes the packed file usable again: in mode M the
//       area's message file, in mode X the file named by KIV_PACKED when it
//       is neither the user nor the member file (a variable-length file gets
//       its free-space index rebuilt, a fixed-length one its chain and
//       count; either has its mark cleared). Without KIV_PACKED (a
//       hand-over cut off, the tool run by hand) the marks tell: every
//       marked data file *.DAT of the current directory and of the main
//       directory that the configuration names for nothing else is rebuilt
//       so, each named on a line "Found <file> marked for rebuilding".
//   DIVADAVA FILE...         rebuilds each named data file, whatever its mark.
//   DIVADAVA --check [FILE...]
//       changes nothing; checks each named data file (default: the user and
//       member files, the main board's and every forum's message file, and
//       the marked data files found as above) and
//       prints one line per problem (what is wrong, where, what to run).
//       A file that cannot be checked (not opened, held by another
//       program, unreadable) gives its reason on standard error.
//
// The files of the configuration are known by what they are, not by how
// they are named: USERS.DAT, ./USERS.DAT and /board/USERS.DAT, in any case,
// are the user file when they reach the file that the configuration names
// (platform::same_file), in every form. Names in the tool's lines are
// written as a host program names them (platform::host_spelling).
//
// Every run but --help and --version appends its line to the board's run
// history (run/run_history.h): to the file in KIV_HISTORY (set by the
// pack that hands over), else ZUVEDEZ.LOG in the main directory of the
// configuration; a history that cannot be written is a warning. KIV_SILENT
// set and not empty (a silent pack's hand-over) writes nothing on standard
// output; failures still go to standard error.
//
// Exit codes: 0 done (or sound), 1 a failure (one line naming the file and
// the reason; the file keeps its mark; for the check: a file it could not
// check), 2 a command line of another form, 3 the check found a problem
// (and could check every file), 4 the clean-up of a pack (its journal X.JNL
// beside X.DAT) could not be finished; every form but --check finishes
// such journals first (run/side_effect_journal.h), once it holds its
// claims.
//
// The claim. Before it changes anything, a rebuild claims every file it may
// change (platform/run_lock.h), as a pack claims the files it packs and
// those it changes in place: each data file of the form, its X.TMP (which a
// pack holds through its swap, while the data file's name may be missing)
// and, for the user and member files, the index file. A file that another
// program holds (a pack, another rebuild) ends the run with exit code 1
// before any change, "<file> is in use by another program; nothing was
// changed"; a pack that comes while the rebuild holds its files is refused
// with exit code 10.
// The index file that a rebuild puts in place under its name later is
// covered by the data file's claim, which every pack and rebuild takes first.
// The check changes nothing and claims nothing.
//
// Stop signals. SIGINT, SIGTERM, SIGHUP and SIGPIPE end the tool as they end
// the utility (platform/stop_signals.h): one line on standard error,
// "DIVADAVA: stopped at HH:MM:SS by signal N; run DIVADAVA again to finish
// the rebuild", the new index under its temporary name deleted, exit code
// 128 + N. A rebuild is ordered so that a cut at any point leaves the file
// marked or its index missing until it is whole (divadava/rebuild.h), so the
// next run finds the work and does it again; sort runs left behind are
// deleted at its start.

#include <algorithm>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "isam/board_configuration.h"
#include "isam/isam_definitions.h"
#include "platform/environment.h"
#include "run/run_history.h"
#include "run/side_effect_journal.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/progress.h"
#include "platform/run_lock.h"
#include "platform/stop_signals.h"
#include "engine/engine.h"
#include "divadava/check_files.h"
#include "divadava/rebuild.h"

namespace {

constexpr int exit_done = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_problems = 3;
constexpr int exit_pending = 4;
constexpr int data_name_capacity = 63;

const char* const version_line = "DIVADAVA 2.0, the rebuild tool of the VOZOVA board\n";
const char* const usage_text =
    "Usage: DIVADAVA N 2 \"X 0\"        after a pack of the user, member or file-base file\n"
    "       DIVADAVA N 2 \"M <area>\"   after a pack of the messages of an area (0 = main board)\n"
    "       DIVADAVA FILE...          rebuild each named data file, whatever its mark\n"
    "       DIVADAVA --check [FILE...]  check without changing anything\n"
    "       DIVADAVA --help | --version\n"
    "The packed file of mode X is named by the environment variable KIV_PACKED.\n"
    "Exit codes: 0 done, 1 failure, 2 usage, 3 the check found a problem,\n"
    "4 a pack's clean-up (its .JNL journal) could not be finished.\n";

int16_t fatal_code = 0;

// The run's history line, written once at the end of main or of a fatal
// error.
RunRecord history;
bool configuration_loaded = false;

const char* MEANING(int code) {
  switch (code) {
    case exit_done: return "done";
    case exit_failed: return "a file could not be rebuilt or checked";
    case exit_usage: return "a command line of another form";
    case exit_problems: return "the check found a problem";
    case exit_pending: return "the clean-up of a pack left pending in its journal";
    default: return "ended";
  }
}

void WRITE_HISTORY(int code) {
  static bool written = false;
  if (written || history.started < 0) return;
  written = true;
  std::string path;
  if (const char* named = platform::get_env("KIV_HISTORY"); named != nullptr && named[0] != '\0')
    path = named;
  else if (configuration_loaded)
    path = bbs_config.main_dir()[0] != '\0' ? std::string(bbs_config.main_dir()) + "\\" + run_history_name
                                            : std::string(run_history_name);
  if (path.empty()) return;
  history.ended = platform::clock().calendar_time();
  history.code = code;
  history.meaning = MEANING(code);
  std::fflush(stdout);
  if (const uint16_t error = APPEND_RUN_HISTORY(path.c_str(), RUN_RECORD_JSON(history)); error != 0)
    std::fprintf(stderr, "DIVADAVA: warning: the history %s could not be written (DOS error %u)\n",
                 platform::host_spelling(path.c_str()).c_str(), static_cast<unsigned>(error));
}

void REPORT_FATAL(int16_t code, const char*) { fatal_code = code; }

// The files are left as they are (closing them could meet the same fault);
// what a rebuild began under temporary names goes.
[[noreturn]] void EXIT_FATAL(int16_t) {
  UNDO_UNFINISHED_REBUILD();
  std::fprintf(stderr, "DIVADAVA: record manager fatal error %d\n", static_cast<int>(fatal_code));
  WRITE_HISTORY(exit_failed);
  std::exit(exit_failed);
}

int FAIL(const std::string& line) {
  std::fprintf(stderr, "DIVADAVA: %s\n", line.c_str());
  return exit_failed;
}

// True for 1 to 5 digits of a value up to 65535.
bool IS_AREA(const char* digits) {
  const size_t length = std::strlen(digits);
  if (length == 0 || length > 5 || std::strspn(digits, "0123456789") != length) return false;
  return std::atol(digits) <= 65535;
}

std::string SPELLED(const std::string& name) { return platform::host_spelling(name.c_str()); }

// Reads the configuration as the utility does (KIVCNF set but empty counts
// as not set), with the tool's own failures (never the utility's error
// exit): "" or what failed.
std::string LOAD_CONFIGURATION() {
  const char* directory = platform::get_env("KIVCNF");
  const std::string name = directory != nullptr && directory[0] != '\0'
                               ? SPELLED(std::string(directory) + "\\VOZOVA.CNF")
                               : "VOZOVA.CNF";
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name.c_str(), platform::access_read_only);
  if (handle < 0) return "cannot open the configuration " + name + ", DOS error " + std::to_string(fs.last_error());
  const bool read = READ_BOARD_CONFIGURATION(handle);
  fs.close(handle);
  if (!read) return "cannot read the configuration " + name;
  const std::string users = std::string(bbs_config.main_dir()) + "\\" + bbs_config.user_file();
  const std::string members = std::string(bbs_config.main_dir()) + "\\MEMBER";
  for (const std::string& path : {users, members})
    if (path.size() >= config_path_size)
      return "the configuration " + name + " gives a path longer than " + std::to_string(config_path_size - 1) +
             " characters: " + path;
  std::strcpy(user_path, SPELLED(users).c_str());
  std::strcpy(member_path, SPELLED(members).c_str());
  return "";
}

// The message file of an area, found as the utility finds it; "" in
// *failure or what failed.
std::string MESSAGE_FILE(long area, std::string* failure) {
  std::string name;
  if (area == 0) {
    name = std::string(bbs_config.main_dir()) + "\\" + bbs_config.board_file() + ".DAT";
  } else {
    const std::string forums = std::string(bbs_config.main_dir()) + "\\" + bbs_config.forum_file() + ".DAT";
    platform::FileSystem& fs = platform::fs();
    const platform::Handle handle = fs.open(forums.c_str(), platform::access_read_only | platform::share_deny_none);
    if (handle < 0) {
      *failure = "cannot open the forum definitions " + forums + ", DOS error " + std::to_string(fs.last_error());
      return "";
    }
    const bool read = READ_FORUM_RECORD(handle, static_cast<uint16_t>(area));
    fs.close(handle);
    if (!read) {
      *failure = "cannot read forum " + std::to_string(area) + " from " + forums;
      return "";
    }
    name = std::string(forum_record.forum_dir()) + "\\" + forum_record.forum_msg_file() + ".DAT";
  }
  if (name.size() > data_name_capacity) {
    *failure = "the message file's path is longer than " + std::to_string(data_name_capacity) +
               " characters: " + name;
    return "";
  }
  return SPELLED(name);
}

// The definition whose data file the name reaches, or nullptr.
IsamFileDef* DEFINITION_OF(const std::string& name) {
  for (IsamFileDef* def : {&user_def, &member_def})
    if (user_path[0] != '\0' && platform::same_file(name.c_str(), (std::string(def->base_name) + ".DAT").c_str()))
      return def;
  return nullptr;
}

void SAY_REBUILT(const std::string& name, const RebuildResult& result, bool variable) {
  if (!result.rebuilt) return;
  if (variable)
    std::printf("Rebuilt the free-space index of %s: %lld free areas\n", name.c_str(),
                static_cast<long long>(result.records));
  else
    std::printf("Rebuilt %s: %lld records\n", name.c_str(), static_cast<long long>(result.records));
}

// A fixed-length file without a definition: checked, recounted and cleared.
void SAY_RECOUNTED(const std::string& name, const RebuildResult& result) {
  if (result.rebuilt)
    std::printf("Recounted %s: %lld active records\n", name.c_str(), static_cast<long long>(result.records));
}

// The header of the file at name, read without a claim; false when it
// cannot be read.
bool READ_HEADER_OF(const std::string& name, FileHeader* header) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name.c_str(), platform::access_read_only | platform::share_deny_none);
  if (handle < 0) return false;
  uint8_t bytes[header_size];
  const bool read = fs.read(handle, bytes, header_size) == header_size;
  fs.close(handle);
  if (read) DECODE_HEADER(bytes, header);
  return read;
}

// Whether the data file is variable-length, from its header; false when it
// cannot be read (the rebuild then says why).
bool IS_VARIABLE(const std::string& name) {
  FileHeader header;
  return READ_HEADER_OF(name, &header) && header.file_kind == kind_variable;
}

// Whether the file is a data file of the record manager (its signature,
// fixed or variable kind) that carries the rebuild mark, from its header.
bool MARKED_DATA_FILE(const std::string& name) {
  FileHeader header;
  if (!READ_HEADER_OF(name, &header)) return false;
  const bool data_kind = header.file_kind == kind_fixed || header.file_kind == kind_variable;
  return header.signature == format_signature && data_kind && header.update_flag == rebuild_mark;
}

// The data files that a pack left marked when the name of the packed file
// was lost (KIV_PACKED unset, as after a hand-over that was cut off): every
// *.DAT (in any case) of the current directory, where the utility runs the
// tool in its own place, and of the configuration's main directory, that
// carries the rebuild mark and is neither the user nor the member file nor
// an area's message file (those the configuration names). Each file once.
std::vector<std::string> MARKED_DATA_FILES() {
  std::vector<std::string> configured;
  if (user_path[0] != '\0') {
    configured = {std::string(user_path) + ".DAT", std::string(member_path) + ".DAT"};
    for (long area = 0; area <= bbs_config.forum_count(); ++area) {
      std::string failure;
      const std::string messages = MESSAGE_FILE(area, &failure);
      if (failure.empty()) configured.push_back(messages);
    }
  }
  std::vector<std::string> directories = {""};
  if (user_path[0] != '\0') directories.push_back(bbs_config.main_dir());
  std::vector<std::string> found;
  for (const std::string& directory : directories) {
    std::vector<std::string> names;
    if (!platform::list_regular_files(directory.c_str(), &names)) continue;
    for (const std::string& entry : names) {
      if (entry.size() < 5 || strcasecmp(entry.c_str() + entry.size() - 4, ".DAT") != 0) continue;
      const std::string name = directory.empty() ? entry : SPELLED(directory + "\\" + entry);
      auto same = [&](const std::string& other) { return platform::same_file(name.c_str(), other.c_str()); };
      if (std::any_of(configured.begin(), configured.end(), same) || std::any_of(found.begin(), found.end(), same))
        continue;
      if (MARKED_DATA_FILE(name)) found.push_back(name);
    }
  }
  return found;
}

// A data file without a definition: rebuilt when marked (or always). After
// a pack, a file that is not there (in a directory that is) leaves nothing
// to rebuild; named by hand, it is a failure.
int REBUILD_OTHER(const std::string& name, bool always) {
  const bool variable = IS_VARIABLE(name);
  const RebuildResult result = REBUILD_DATA_FILE(name, always);
  if (result.absent && !always) return exit_done;
  if (!result.failure.empty()) return FAIL(result.failure);
  if (variable)
    SAY_REBUILT(name, result, true);
  else
    SAY_RECOUNTED(name, result);
  return exit_done;
}

// The files a rebuild of the data file claims: the data file, the index
// file of a definition's, and X.TMP, which a pack holds while it swaps it in
// (the data file's name is then missing for a moment).
std::vector<std::string> FILES_OF(const std::string& name) {
  const std::string base = name.substr(0, name.rfind('.'));
  std::vector<std::string> files = {name, base + ".TMP"};
  if (DEFINITION_OF(name) != nullptr) files.push_back(base + ".IDX");
  return files;
}

// The files of the user and member rebuild.
std::vector<std::string> DEFINITION_FILES() {
  std::vector<std::string> files;
  for (const IsamFileDef* def : {&user_def, &member_def})
    for (const std::string& file : FILES_OF(std::string(def->base_name) + ".DAT")) files.push_back(file);
  return files;
}

// Claims every file for the rest of the run; "" or the failure line for
// the first that another program holds. A file that is not there (or
// cannot be opened) is left to the rebuild to find.
std::string CLAIM(const std::vector<std::string>& files) {
  for (const std::string& file : files)
    if (platform::claim_file(file.c_str()) == platform::dos_sharing_violation)
      return file + " is in use by another program; nothing was changed";
  return "";
}

// The user and member files: rebuilt where marked or without an index.
int REBUILD_DEFINITIONS() {
  for (IsamFileDef* def : {&user_def, &member_def}) {
    const RebuildResult result = REBUILD_INDEX_FILE(*def);
    if (!result.failure.empty()) return FAIL(result.failure);
    SAY_REBUILT(INDEX_FILE_NAME(*def), result, false);
  }
  return exit_done;
}

// Finishes the journal that a pack left beside each of the data files
// (run/side_effect_journal.h), before anything is rebuilt: a rebuild
// would change the file by which the journal knows whether its swap took
// place. exit_done, or exit_pending when one could not be finished (then
// nothing is rebuilt).
int FINISH_JOURNALS(std::vector<std::string> names) {
  if (user_path[0] != '\0') {
    names.push_back(std::string(user_path) + ".DAT");
    names.push_back(std::string(member_path) + ".DAT");
    for (long area = 0; area <= bbs_config.forum_count(); ++area) {
      std::string failure;
      const std::string messages = MESSAGE_FILE(area, &failure);
      if (failure.empty()) names.push_back(messages);
    }
  }
  if (const char* packed = platform::get_env("KIV_PACKED"); packed != nullptr && packed[0] != '\0')
    names.push_back(packed);
  int rc = exit_done;
  std::vector<std::string> done;
  for (const std::string& name : names) {
    std::string journal = JOURNAL_NAME(name);
    for (char& c : journal) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(done.begin(), done.end(), journal) != done.end()) continue;
    done.push_back(journal);
    const JournalResult result = FINISH_JOURNAL(name);
    if (result.outcome == JournalOutcome::applied)
      std::printf("Finished the clean-up of the pack of %s\n", SPELLED(name).c_str());
    else if (result.outcome == JournalOutcome::dropped)
      std::printf("Dropped the clean-up of a pack of %s that did not swap\n", SPELLED(name).c_str());
    else if (result.outcome != JournalOutcome::none) {
      std::fprintf(stderr, "DIVADAVA: the clean-up in %s is left pending: %s\n", SPELLED(JOURNAL_NAME(name)).c_str(),
                   result.failure.c_str());
      rc = exit_pending;
    }
  }
  return rc;
}

int AFTER_PACK(char mode, long area) {
  // The claims first, then the journals: finishing one changes the user and
  // member files, which the claims cover.
  std::vector<std::string> files = DEFINITION_FILES();
  if (mode == 'M') {
    std::string failure;
    const std::string messages = MESSAGE_FILE(area, &failure);
    if (!failure.empty()) return FAIL(failure);
    for (const std::string& file : FILES_OF(messages)) files.push_back(file);
    if (const std::string held = CLAIM(files); !held.empty()) return FAIL(held);
    if (const int pending = FINISH_JOURNALS({}); pending != exit_done) return pending;
    std::printf("No index definitions for message areas; nothing to rebuild for M %ld\n", area);
    const int rc = REBUILD_OTHER(messages, false);
    if (rc != exit_done) return rc;
    return REBUILD_DEFINITIONS();
  }
  // The packed file is named by KIV_PACKED; without it, the marks tell.
  const char* variable = platform::get_env("KIV_PACKED");
  std::vector<std::string> others;
  if (variable != nullptr && variable[0] != '\0') {
    if (DEFINITION_OF(SPELLED(variable)) == nullptr) others.push_back(SPELLED(variable));
  } else {
    others = MARKED_DATA_FILES();
    for (const std::string& name : others) std::printf("Found %s marked for rebuilding\n", name.c_str());
  }
  for (const std::string& other : others)
    for (const std::string& file : FILES_OF(other)) files.push_back(file);
  if (const std::string held = CLAIM(files); !held.empty()) return FAIL(held);
  if (const int pending = FINISH_JOURNALS(others); pending != exit_done) return pending;
  const int rc = REBUILD_DEFINITIONS();
  if (rc != exit_done) return rc;
  for (const std::string& other : others) {
    if (IS_VARIABLE(other))
      std::printf("No index definitions for %s; its index file is not rebuilt\n", other.c_str());
    if (const int other_rc = REBUILD_OTHER(other, false); other_rc != exit_done) return other_rc;
  }
  return exit_done;
}

int DIRECT(const std::vector<std::string>& names) {
  std::vector<std::string> files;
  for (const std::string& name : names)
    for (const std::string& file : FILES_OF(name)) files.push_back(file);
  if (const std::string held = CLAIM(files); !held.empty()) return FAIL(held);
  if (const int pending = FINISH_JOURNALS(names); pending != exit_done) return pending;
  for (const std::string& name : names) {
    IsamFileDef* def = DEFINITION_OF(name);
    if (def == nullptr) {
      const int rc = REBUILD_OTHER(name, true);
      if (rc != exit_done) return rc;
      continue;
    }
    const RebuildResult result = REBUILD_INDEX_FILE(*def, true);
    if (!result.failure.empty()) return FAIL(result.failure);
    if (!result.rebuilt) return FAIL(name + " not found");
    SAY_REBUILT(INDEX_FILE_NAME(*def), result, false);
  }
  return exit_done;
}

// Whether the file is not there in a directory that is.
bool ABSENT(const std::string& name) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(name.c_str(), platform::access_read_only | platform::share_deny_none);
  if (handle >= 0) {
    fs.close(handle);
    return false;
  }
  return fs.last_error() == platform::dos_file_not_found;
}

int CHECK(std::vector<std::string> names, bool configured) {
  // Of the files the configuration names, one that is not there (an area
  // without messages yet) has nothing to check; one named by hand must be.
  const bool by_configuration = names.empty();
  if (names.empty()) {
    if (!configured) return FAIL("no configuration, and no file named to check");
    names = {std::string(user_path) + ".DAT", std::string(member_path) + ".DAT"};
    for (long area = 0; area <= bbs_config.forum_count(); ++area) {
      std::string failure;
      const std::string messages = MESSAGE_FILE(area, &failure);
      if (!failure.empty()) return FAIL(failure);
      names.push_back(messages);
    }
    // And every other data file left marked (a file base cut off in its
    // hand-over), found as the form after a pack finds it.
    for (const std::string& marked : MARKED_DATA_FILES()) names.push_back(marked);
  }
  int worst = exit_done;
  for (const std::string& name : names) {
    if (by_configuration && ABSENT(name)) continue;
    std::vector<std::string> lines;
    std::string failure;
    const int rc = CHECK_DATA_FILE(name, DEFINITION_OF(name), &lines, &failure);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    // A file that could not be checked is a failure, not a problem found:
    // its reason goes to standard error, and the other files are checked.
    if (rc == check_unreadable) {
      std::fflush(stdout);
      FAIL(failure);
      worst = exit_failed;
    } else if (rc == check_problems && worst == exit_done) {
      worst = exit_problems;
    }
  }
  return worst;
}

int RUN(int argc, char* argv[]);

}  // namespace

int main(int argc, char* argv[]) {
  if (const char* silent = platform::get_env("KIV_SILENT"); silent != nullptr && silent[0] != '\0')
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return exit_failed;
  history.program = "DIVADAVA";
  history.version = "2.0";
  history.started = platform::clock().calendar_time();
  history.command.assign(argv, argv + argc);
  std::string mode;
  for (int i = 1; i < argc; ++i) mode += (i > 1 ? " " : "") + std::string(argv[i]);
  history.mode = mode;
  if (const char* packed = platform::get_env("KIV_PACKED"); packed != nullptr && packed[0] != '\0')
    history.file = platform::host_spelling(packed);
  const int code = RUN(argc, argv);
  WRITE_HISTORY(code);
  return code;
}

namespace {

int RUN(int argc, char* argv[]) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(usage_text, stdout);
    history.started = -1;
    return exit_done;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::fputs(version_line, stdout);
    history.started = -1;
    return exit_done;
  }

  // N 2 "X 0" / N 2 X 0, N 2 "M a" / N 2 M a.
  char mode = 0;
  long area = 0;
  // A first word N (in either case) is always the form after a pack.
  if (!args.empty() && (args[0] == "N" || args[0] == "n")) {
    std::string third;
    if (args.size() == 3) third = args[2];
    if (args.size() == 4) third = args[2] + " " + args[3];
    if (args[0] == "N" && args.size() >= 3 && args[1] == "2") {
      if (third == "X 0") mode = 'X';
      else if (third.size() > 2 && third[0] == 'M' && third[1] == ' ' && IS_AREA(third.c_str() + 2)) mode = 'M';
    }
    if (mode == 0) {
      std::fputs(usage_text, stderr);
      return exit_usage;
    }
    if (mode == 'M') area = std::atol(third.c_str() + 2);
  }
  const bool check = !args.empty() && args[0] == "--check";
  if (args.empty() || (!check && mode == 0 && args[0][0] == '-')) {
    std::fputs(usage_text, stderr);
    return exit_usage;
  }

  platform::install_stop_handler();
  platform::set_stop_screen(STDERR_FILENO);  // standard output carries the results
  platform::set_stop_report("", "DIVADAVA: stopped at ", " by signal ",
                            "; run DIVADAVA again to finish the rebuild\n", "", nullptr);
  // A pack that runs the tool in its place may hand the signals on held.
  platform::release_stop_signals();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // what was rebuilt is said before a stop

  // The progress line of the rebuild and the check: as the utility chose
  // it for the hand-over, else on a terminal.
  const char* progress = std::getenv(platform::progress_variable);
  platform::progress_enable(progress != nullptr && progress[0] != '\0' ? progress[0] == '1' : -1);
  const std::string config_failure = LOAD_CONFIGURATION();
  configuration_loaded = config_failure.empty();
  if (mode != 0 && !config_failure.empty()) return FAIL(config_failure);
  if (!config_failure.empty()) {
    user_path[0] = '\0';
    member_path[0] = '\0';
  }

  SET_FATAL_HOOKS(REPORT_FATAL, EXIT_FATAL);
  if (START_ENGINE(15, 64, 8) != 0)
    return FAIL("cannot start the record manager, error " + std::to_string(engine_error));

  std::vector<std::string> named;
  for (size_t i = check ? 1 : 0; mode == 0 && i < args.size(); ++i) named.push_back(SPELLED(args[i]));
  int rc;
  if (mode != 0) {
    rc = AFTER_PACK(mode, area);
  } else if (check) {
    rc = CHECK(named, config_failure.empty());
  } else {
    rc = DIRECT(named);
  }
  if (STOP_ENGINE() != 0 && rc == exit_done)
    return FAIL("cannot close the files, error " + std::to_string(engine_error));
  return rc;
}

}  // namespace
