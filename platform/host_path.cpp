// DOS paths on the host.
//
// A path is cut into its components at every `\` or `/`; empty components
// are skipped. Where the path starts:
//   X:...      the host directory in KIV_DRIVE_X (the drive's root and its
//              current directory are both that directory); an unmapped drive
//              fails with error 3, a drive mapped to no directory with 15,
//              each with a hint on standard error once per drive
//   \... /...  the host root
//   anything   the current directory
// Each component is looked up under its exact name first; when that is
// missing, the directory is listed and the entries equal to it but for the
// case of ASCII letters are taken, the first of them in byte order. The last
// component of a file being created is kept as it was built.

#include "platform/host_path.h"

#include <unistd.h>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"

namespace platform {

namespace {

bool drive_hinted[26];

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The entry of directory `dir` ("" = current directory) whose name equals
// `name` ignoring ASCII case; the first such in byte order. False if none.
bool match_entry(const std::string& dir, const std::string& name, std::string* found) {
  DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
  if (!listing) return false;
  bool any = false;
  while (const dirent* entry = readdir(listing)) {
    if (strcasecmp(entry->d_name, name.c_str()) != 0) continue;
    if (!any || std::strcmp(entry->d_name, found->c_str()) < 0) *found = entry->d_name;
    any = true;
  }
  closedir(listing);
  return any;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool resolve_path(const char* dos_path, bool for_create, std::string* host, uint16_t* error) {
  if (!*dos_path) {
    *error = dos_file_not_found;
    return false;
  }
  const char* rest = dos_path;
  std::string base;
  if (std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    const std::string variable = std::string("KIV_DRIVE_") + letter;
    const char* mapped = std::getenv(variable.c_str());
    if (!mapped || !*mapped) {
      if (!drive_hinted[letter - 'A']) {
        drive_hinted[letter - 'A'] = true;
        console_flush();  // the hint follows what the screen shows
        std::fprintf(stderr, "drive %c: is not mapped; set %s to a host directory\n", letter,
                     variable.c_str());
      }
      *error = dos_path_not_found;
      return false;
    }
    base = mapped;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    struct stat info;
    if (stat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      if (!drive_hinted[letter - 'A']) {
        drive_hinted[letter - 'A'] = true;
        console_flush();
        std::fprintf(stderr, "drive %c: is mapped to %s, which is not a directory\n", letter,
                     mapped);
      }
      *error = dos_invalid_drive;
      return false;
    }
    rest += 2;
  } else if (is_separator(rest[0])) {
    base = "/";
  }

  std::vector<std::string> components;
  for (const char* p = rest; *p;) {
    while (*p && is_separator(*p)) ++p;
    const char* start = p;
    while (*p && !is_separator(*p)) ++p;
    if (p > start) components.emplace_back(start, p);
  }

  // Where the host finds the path under the names as given (the directories
  // at least, for a file being created), each component exists under its
  // exact name, which wins: one look instead of one a component.
  if (!components.empty()) {
    std::string directory = base;
    for (size_t i = 0; i + 1 < components.size(); ++i) directory = join(directory, components[i]);
    const std::string exact = join(directory, components.back());
    struct stat info;
    const bool found = for_create ? stat(directory.empty() ? "." : directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
                                  : stat(exact.c_str(), &info) == 0;
    if (found) {
      *host = exact;
      return true;
    }
  }

  std::string path = base;
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    std::string exact = join(path, components[i]);
    struct stat info;
    if ((last && for_create) || stat(exact.c_str(), &info) == 0 || errno != ENOENT) {
      path = std::move(exact);
      continue;
    }
    std::string found;
    if (match_entry(path, components[i], &found)) {
      path = join(path, found);
    } else if (last) {
      path = std::move(exact);  // a missing file: the open reports it
    } else {
      *error = dos_path_not_found;
      return false;
    }
  }
  if (path.empty()) path.push_back('.');
  *host = std::move(path);
  return true;
}

std::string host_spelling(const char* dos_path) {
  // The file as the host names it where it is there (a DOS name reaches
  // its file in any case), else its directory's host name and the name.
  std::string resolved;
  uint16_t error;
  if (dos_path[0] != '\0' &&
      (resolve_path(dos_path, false, &resolved, &error) || resolve_path(dos_path, true, &resolved, &error)))
    return resolved;
  if (std::isalpha(static_cast<unsigned char>(dos_path[0])) && dos_path[1] == ':') return dos_path;
  std::string spelled;
  for (const char* p = dos_path; *p != '\0'; ++p) {
    if (!is_separator(*p)) {
      spelled.push_back(*p);
    } else if (spelled.empty() || spelled.back() != '/') {
      spelled.push_back('/');
    }
  }
  return spelled;
}

std::string absolute_host_spelling(const char* dos_path) {
  std::string spelled = host_spelling(dos_path);
  if (spelled.empty() || spelled[0] == '/' || (spelled.size() > 1 && spelled[1] == ':')) return spelled;
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr) return spelled;
  if (spelled.rfind("./", 0) == 0) spelled.erase(0, 2);
  return std::string(here) + "/" + spelled;
}

namespace {

// Where the last component of a DOS path begins: after its last separator,
// else after a drive prefix.
size_t last_component(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  if (separator != std::string::npos) return separator + 1;
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return 2;
  return 0;
}

}  // namespace

bool entry_spelling(const char* dos_path, std::string* spelled) {
  *spelled = dos_path;
  std::string host;
  uint16_t error;
  if (!resolve_path(dos_path, false, &host, &error)) return false;
  struct stat info;
  if (::stat(host.c_str(), &info) != 0) return false;
  const std::string entry = host.substr(host.find_last_of('/') + 1);
  const size_t from = last_component(*spelled);
  // The entry matched the component ignoring case, so it is as long.
  if (entry.size() != spelled->size() - from || strcasecmp(entry.c_str(), spelled->c_str() + from) != 0) return false;
  spelled->replace(from, std::string::npos, entry);
  return true;
}

std::string sibling_name(const std::string& path, const char* extension) {
  // A name of fewer than three characters loses them all: the extension alone.
  if (path.size() < 3) return extension;
  const std::string stem = path.substr(0, path.size() - 3);
  bool lower = false;
  for (size_t i = last_component(path); i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (std::isupper(c)) return stem + extension;
    if (std::islower(c)) lower = true;
  }
  std::string name = stem + extension;
  if (lower)
    for (size_t i = stem.size(); i < name.size(); ++i)
      name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  return name;
}

bool list_regular_files(const char* dos_dir, std::vector<std::string>* names) {
  names->clear();
  std::string dir;
  uint16_t error;
  if (dos_dir[0] == '\0') {
    dir = ".";
  } else if (!resolve_path(dos_dir, false, &dir, &error)) {
    return false;
  }
  DIR* listing = opendir(dir.c_str());
  if (!listing) return false;
  while (const dirent* entry = readdir(listing)) {
    struct stat info;
    if (::stat(join(dir, entry->d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) names->push_back(entry->d_name);
  }
  closedir(listing);
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace platform
