// SAME_FILE and ENTRY_KIND: host stat calls behind DOS paths.

#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/host_path.h"

namespace platform {

namespace {

// The host path of a DOS path: the existing file under any case of its
// name, or the name as given when none exists.
bool HOST_PATH(const char* path, std::string* host) {
  uint16_t error = 0;
  return resolve_path(path, false, host, &error) || resolve_path(path, true, host, &error);
}

bool SAME_NAME_ANY_CASE(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// The directory part of a host path ("." for a bare name) and its last
// component.
void SPLIT(const std::string& host, std::string* directory, std::string* name) {
  const size_t slash = host.find_last_of('/');
  *directory = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
  *name = slash == std::string::npos ? host : host.substr(slash + 1);
}

bool SAME_ENTRY(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool SAME_FILE(const char* a, const char* b) {
  std::string host_a, host_b;
  if (!HOST_PATH(a, &host_a) || !HOST_PATH(b, &host_b)) return false;
  struct stat info_a {}, info_b {};
  const bool present_a = ::stat(host_a.c_str(), &info_a) == 0, present_b = ::stat(host_b.c_str(), &info_b) == 0;
  if (present_a && present_b) return SAME_ENTRY(info_a, info_b);
  std::string directory_a, name_a, directory_b, name_b;
  SPLIT(host_a, &directory_a, &name_a);
  SPLIT(host_b, &directory_b, &name_b);
  struct stat dir_a {}, dir_b {};
  return SAME_NAME_ANY_CASE(name_a, name_b) && ::stat(directory_a.c_str(), &dir_a) == 0 &&
         ::stat(directory_b.c_str(), &dir_b) == 0 && SAME_ENTRY(dir_a, dir_b);
}

EntryKind ENTRY_KIND(const char* path) {
  std::string host;
  struct stat info {};
  if (!HOST_PATH(path, &host) || ::stat(host.c_str(), &info) != 0) return EntryKind::missing;
  return S_ISREG(info.st_mode) ? EntryKind::regular : EntryKind::other;
}

}  // namespace platform
