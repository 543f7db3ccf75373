// The file system in use: the host's behind its buffering, or one that a
// test installed.

#include "platform/file_system.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "platform/buffered_file_system.h"
#include "platform/host_path.h"

namespace platform {

namespace {
// Null while the buffered host is in use. Not owned: whoever installs a file system must keep it
// alive until another set_fs.
FileSystem* installed = nullptr;
}

// After either failure the caller holds no handle, since the open is tried once the close has
// succeeded. The open's own failure value is changed to reopen_open_failed so that the two cases
// stay apart.
Handle FileSystem::reopen(Handle handle, const char* path, uint16_t mode) {
  if (close(handle) != 0) return reopen_close_failed;
  const Handle reopened = open(path, mode);
  return reopened < 0 ? reopen_open_failed : reopened;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

// The directory part of a DOS path ("." when it has none) and its last
// component.
void SPLIT_PATH(const char* path, std::string* directory, std::string* name) {
  // The separator stays with the directory: "C:\DATA\X.DAT" gives "C:\DATA\" and "X.DAT", and
  // "C:X.DAT" gives "C:" and "X.DAT". A path that ends in a separator gives an empty name.
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p)
    if (is_separator(*p)) last = p;
  if (last == nullptr) {
    *directory = ".";
    *name = path;
    return;
  }
  *directory = std::string(path, last + 1);
  *name = last + 1;
}

}  // namespace

EntryKind entry_kind(const char* path) {
  FileIdentity identity;
  // Every failed lookup reads as missing, whatever its error code.
  if (fs().file_identity(path, &identity) != 0) return EntryKind::missing;
  return identity.regular ? EntryKind::regular : EntryKind::other;
}

bool same_file(const char* a, const char* b) {
  FileSystem& files = fs();
  FileIdentity first, second;
  const bool a_there = files.file_identity(a, &first) == 0;
  // Read before the next lookup, which may replace last_error.
  const uint16_t a_error = a_there ? 0 : files.last_error();
  const bool b_there = files.file_identity(b, &second) == 0;
  const uint16_t b_error = b_there ? 0 : files.last_error();
  if (a_there || b_there) return a_there && b_there && first == second;
  // Code 2 means the name is absent from a directory that exists; any other error leaves the
  // question open, so the answer is no.
  if (a_error != dos_file_not_found || b_error != dos_file_not_found) return false;
  std::string a_directory, a_name, b_directory, b_name;
  SPLIT_PATH(a, &a_directory, &a_name);
  SPLIT_PATH(b, &b_directory, &b_name);
  if (a_name.empty() || strcasecmp(a_name.c_str(), b_name.c_str()) != 0) return false;
  return files.file_identity(a_directory.c_str(), &first) == 0 &&
         files.file_identity(b_directory.c_str(), &second) == 0 && first == second;
}

bool same_entry(const char* a, const char* b) {
  std::string host_a, host_b;
  uint16_t error = 0;
  if (!resolve_path(a, false, &host_a, &error) || !resolve_path(b, false, &host_b, &error)) return false;
  const size_t cut_a = host_a.find_last_of('/');
  const size_t cut_b = host_b.find_last_of('/');
  const std::string name_a = cut_a == std::string::npos ? host_a : host_a.substr(cut_a + 1);
  const std::string name_b = cut_b == std::string::npos ? host_b : host_b.substr(cut_b + 1);
  if (name_a.empty() || name_a != name_b) return false;
  // A slash at position 0 means the root, where substr would give an empty string: "/X.DAT" lies
  // in "/", and a bare "X.DAT" in ".".
  const std::string dir_a = cut_a == std::string::npos ? "." : cut_a == 0 ? "/" : host_a.substr(0, cut_a);
  const std::string dir_b = cut_b == std::string::npos ? "." : cut_b == 0 ? "/" : host_b.substr(0, cut_b);
  FileIdentity first, second;
  FileSystem& files = fs();
  return files.file_identity(dir_a.c_str(), &first) == 0 && files.file_identity(dir_b.c_str(), &second) == 0 &&
         first == second;
}

// Chosen anew at each call, so a reference kept across set_fs still means the earlier file system.
FileSystem& fs() { return installed ? *installed : buffered_host_fs(); }

void set_fs(FileSystem* replacement) {
  // Handles opened through the buffering go on straight to the host, with
  // every byte written and at their file pointers.
  if (replacement && replacement != &buffered_host_fs()) release_buffered_files();
  installed = replacement;
}

}  // namespace platform
