// The environment and the execution of another program in place of this one.
//
// The program is looked for in the directory of this program's own
// executable, then in each directory of PATH (host form: directories
// separated by `:`, an empty one meaning the current directory), then in the
// current directory. The tools of one build or one install stand together,
// so the one beside this program wins; the current directory, a board's
// directory where anyone may have left a file of that name, comes last and
// never shadows the installed tool. A name that holds a directory is looked
// for in that directory only. In each directory the DOS name comes first, then the name
// without its extension; each matches an entry equal to it but for ASCII
// case, the exact case first, then the first such entry in byte order, and
// only a regular file with an execute bit counts.

#include "platform/environment.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/buffered_file_system.h"
#include "platform/console.h"
#include "platform/dos_error.h"
#include "platform/file_system.h"
#include "platform/host_path.h"

namespace platform {

namespace {

bool runnable(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The runnable entry of dir named name but for case, or "".
std::string find_in(const std::string& dir, const std::string& name) {
  const std::string exact = join(dir, name);
  if (runnable(exact)) return exact;
  std::string best;
  if (DIR* listing = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      if (strcasecmp(entry->d_name, name.c_str()) != 0) continue;
      if (!best.empty() && std::strcmp(entry->d_name, best.c_str()) >= 0) continue;
      if (runnable(join(dir, entry->d_name))) best = entry->d_name;
    }
    closedir(listing);
  }
  return best.empty() ? std::string() : join(dir, best);
}

std::string search(const char* dos_name) {
  std::string name = dos_name;
  std::vector<std::string> dirs;
  const size_t cut = name.find_last_of("\\/:");
  if (cut != std::string::npos) {
    std::string dir = name.substr(0, cut + 1);
    name.erase(0, cut + 1);
    std::string host;
    uint16_t error;
    if (!resolve_path(dir.c_str(), false, &host, &error)) return std::string();
    dirs.push_back(host);
  } else {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
      const std::string own(self, static_cast<size_t>(length));
      const size_t slash = own.find_last_of('/');
      if (slash != std::string::npos) dirs.push_back(slash == 0 ? std::string("/") : own.substr(0, slash));
    }
    if (const char* path = std::getenv("PATH")) {
      const char* p = path;
      for (;;) {
        const char* end = std::strchr(p, ':');
        std::string dir = end ? std::string(p, end) : std::string(p);
        dirs.push_back(dir.empty() ? "." : dir);
        if (!end) break;
        p = end + 1;
      }
    }
    dirs.push_back(".");
  }
  if (name.empty()) return std::string();
  const size_t dot = name.rfind('.');
  const std::string bare = dot != std::string::npos && dot > 0 ? name.substr(0, dot) : "";
  for (const std::string& dir : dirs) {
    std::string found = find_in(dir, name);
    if (found.empty() && !bare.empty()) found = find_in(dir, bare);
    if (!found.empty()) return found;
  }
  return std::string();
}

}  // namespace

const char* get_env(const char* name) { return std::getenv(name); }

int set_env(const char* name, const char* value) { return ::setenv(name, value, 1) == 0 ? 0 : -1; }

const char* find_program(const char* dos_name, char* buffer, unsigned size) {
  if (!buffer || size == 0) return "";
  const std::string found = search(dos_name);
  if (found.size() >= size) {
    buffer[0] = '\0';  // a path cut short would name another file
  } else {
    std::memcpy(buffer, found.c_str(), found.size() + 1);
  }
  return buffer;
}

int exec_program(const char* dos_name, const char* const argv[]) {
  const std::string found = search(dos_name);
  if (found.empty()) {
    set_host_last_error(dos_file_not_found);
    return -1;
  }
  // What this program wrote comes before the other's, on the screen and in
  // the files it hands on.
  console_flush();
  std::fflush(nullptr);
  if (flush_buffered_files() != 0) {
    set_host_last_error(dos_write_fault);  // the other program would see a file cut short
    return -1;
  }
  const char* const fallback[] = {dos_name, nullptr};
  ::execv(found.c_str(), const_cast<char* const*>(argv ? argv : fallback));
  switch (errno) {
    case ENOENT:
      set_host_last_error(dos_file_not_found);
      break;
    case EACCES:
    case EPERM:
      set_host_last_error(dos_access_denied);
      break;
    case ENOMEM:
    case E2BIG:
      set_host_last_error(dos_not_enough_memory);
      break;
    case ENOEXEC:
      set_host_last_error(dos_bad_format);
      break;
    default:
      set_host_last_error(dos_general_failure);
      break;
  }
  return -1;
}

}  // namespace platform
