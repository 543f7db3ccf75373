// A temporary directory for a test, made by the constructor and removed with
// everything in it by the destructor. Optionally the test's current
// directory while it lives.
#pragma once

#include <string>

namespace test_support {

class TempDir {
 public:
  // Makes a fresh directory under $TMPDIR (or /tmp). With enter set, it
  // becomes the current directory until destruction.
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
  std::string previous_cwd_;
};

// Whole-file helpers for byte-exact checks. read_file first writes what the
// default file system holds back for open handles; write_file first
// releases those handles (platform::release_buffered_files), so a file
// changed behind an open handle is read anew.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Writes a shell script at path that the owner may run (a stand-in for a
// program that a run looks for).
void write_program(const std::string& path, const std::string& script);

}  // namespace test_support
