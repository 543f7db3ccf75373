// host_floor FILE.DAT RECORD_LENGTH: the host work of a pack of a
// fixed-length file done by the plainest program, for bench/run to set
// beside the pack: the file read in 64 KiB blocks, every record's bytes
// written to FILE.TMP beside it (its way to the disk begun every MiB), a
// screen line a record ("%5ld - %5d", the record's fields at offsets 1 and
// 5 as the member pack shows them) written to standard output 64 KiB at a
// time, FILE.TMP synced, FILE.DAT renamed to FILE.BAK and FILE.TMP to
// FILE.DAT, FILE.IDX deleted, the directory synced. No record is judged and
// nothing of the record manager runs: what a pack takes beyond this is its
// own work.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void write_all(int fd, const char* bytes, size_t length, const char* what) {
  while (length > 0) {
    const ssize_t put = ::write(fd, bytes, length);
    if (put <= 0) fail(what);
    bytes += put;
    length -= static_cast<size_t>(put);
  }
}

// value right-aligned in 5 places (more when it needs them) at `at`; the
// end of what it wrote.
char* put_number(char* at, long value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const size_t length = static_cast<size_t>(result.ptr - digits);
  for (size_t i = length; i < 5; ++i) *at++ = ' ';
  std::memcpy(at, digits, length);
  return at + length;
}

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host_floor FILE.DAT RECORD_LENGTH\n");
    return 2;
  }
  const std::string data = argv[1];
  const size_t r = std::strtoul(argv[2], nullptr, 10);
  if (data.size() < 4 || r < 7) {
    std::fprintf(stderr, "host_floor: a .DAT file and a record length of 7 or more\n");
    return 2;
  }
  const std::string stem = data.substr(0, data.size() - 3);
  const std::string temp = stem + "TMP", backup = stem + "BAK", index = stem + "IDX";
  const int in = ::open(data.c_str(), O_RDONLY);
  if (in < 0) fail(data);
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) fail(temp);

  std::vector<unsigned char> block(65536 / r * r);
  std::vector<char> screen(65536);
  size_t shown = 0;
  long long written = 0, started = 0;
  const size_t first = r * ((127 + r) / r);  // the header's slots
  size_t at = 0;
  char user_text[24];
  size_t user_length = 0;
  long user_of = 0;
  std::vector<std::string> forum_texts(65536);
  for (;;) {
    const ssize_t got = ::read(in, block.data(), block.size());
    if (got < 0) fail(data);
    if (got == 0) break;
    for (size_t p = 0; p + r <= static_cast<size_t>(got); p += r, at += r) {
      if (at < first) continue;
      // Each number made once: the usernum while it stays the same, the
      // forum's " - ..." text the first time that forum comes.
      const long usernum = static_cast<long>(le32(&block[p + 1]));
      const unsigned forum = block[p + 5] | block[p + 6] << 8;
      if (usernum != user_of || user_length == 0) {
        user_length = static_cast<size_t>(put_number(user_text, usernum) - user_text);
        user_of = usernum;
      }
      std::string& tail = forum_texts[forum];
      if (tail.empty()) {
        char text[32] = " - ";
        char* end = put_number(text + 3, forum);
        *end++ = '\n';
        tail.assign(text, end);
      }
      char line[48];
      std::memcpy(line, user_text, user_length);
      std::memcpy(line + user_length, tail.data(), tail.size());
      const int length = static_cast<int>(user_length + tail.size());
      if (shown + static_cast<size_t>(length) > screen.size()) {
        write_all(1, screen.data(), shown, "standard output");
        shown = 0;
      }
      std::memcpy(screen.data() + shown, line, static_cast<size_t>(length));
      shown += static_cast<size_t>(length);
    }
    write_all(out, reinterpret_cast<const char*>(block.data()), static_cast<size_t>(got), temp.c_str());
    written += got;
    if (written - started >= (1 << 20)) {
      ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
      started = written;
    }
  }
  write_all(1, screen.data(), shown, "standard output");
  if (::fsync(out) != 0) fail(temp);
  ::close(out);
  ::close(in);
  ::unlink(backup.c_str());
  if (::rename(data.c_str(), backup.c_str()) != 0) fail(backup);
  if (::rename(temp.c_str(), data.c_str()) != 0) fail(data);
  ::unlink(index.c_str());
  const size_t slash = data.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : data.substr(0, slash + 1);
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0 || ::fsync(dir) != 0) fail(directory);
  ::close(dir);
  return 0;
}
