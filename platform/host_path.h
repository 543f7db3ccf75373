// DOS paths on the host. `\` and `/` both separate components; an absolute
// host path works as given; a relative path starts at the current directory;
// a drive prefix `X:` maps to the host directory named by the environment
// variable KIV_DRIVE_X (upper-case letter). An unmapped drive fails like a
// missing path (error 3), with a one-line hint on standard error; a drive
// mapped to something that is not a directory fails with error 15 (invalid
// drive), hinted the same way. A component
// missing under its exact name is matched case-insensitively (exact case
// wins; among several matches the first in byte order). A file being created
// keeps the case of its name as built; only its directory is matched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Resolves a DOS path to a host path. When for_create is set, the last
// component is kept as given (only the directories are matched). Returns
// true with the host path, or false with the DOS error code (3 for an
// unmapped drive or a missing directory, 15 for a drive mapped to no
// directory, 2 for an empty path).
bool resolve_path(const char* dos_path, bool for_create, std::string* host, uint16_t* error);

// The path as a host program names it, for the texts that scripts and
// sysops copy: without a drive prefix, every `\` becomes `/` and a run of
// separators one (this layer reads them alike, so the text names the same
// file: "/srv/board\USERS.IDX" is "/srv/board/USERS.IDX"); a path with a
// drive prefix stands as it is, its directory being the sysop's mapping.
std::string host_spelling(const char* dos_path);
// host_spelling from the root: a relative path is taken from the current
// directory, for texts read later from elsewhere (the removal report).
std::string absolute_host_spelling(const char* dos_path);

// The DOS path with its last component spelled as the directory entry
// that resolve_path reaches (exact case first, else the first match in
// byte order), in *spelled; what comes before the last component stays as
// given. False, with the path as given, when no entry is there.
bool entry_spelling(const char* dos_path, std::string* spelled);

// The name of a file beside a data file (X.TMP, X.BAK, X.IDX, X.JNL ...):
// path with its last three characters replaced by extension, three
// upper-case letters (a path of fewer characters gives the extension alone). The extension is written in lower
// case when the last component's letters are all lower case ("users.dat"
// gives "users.bak"), else in upper case as the system writes ("USERS.DAT",
// "Users.Dat" and "users.DAT" give "USERS.BAK", "Users.BAK", "users.BAK"),
// so that the board's own names keep one case.
std::string sibling_name(const std::string& path, const char* extension);

// The names of the regular files in the directory at the DOS path dos_dir
// ("" = the current directory), in byte order; false when the directory
// cannot be read.
bool list_regular_files(const char* dos_dir, std::vector<std::string>* names);

}  // namespace platform
