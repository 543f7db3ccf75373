// The message pack's deletion of attached files when the configuration
// names no attachment directory: no file call may reach the host's root,
// where the stored name would land.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "run/configuration.h"
#include "zuvedez/pack_run.h"
#include "run/run_options.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"
#include "make_board/variable_board.h"

namespace {

// Forwards every call, counting the opens and removes of paths that leave
// the current directory through a leading separator; those never reach the
// host.
class RootWatch : public test_support::FaultFileSystem {
 public:
  platform::Handle open(const char* path, uint16_t mode) override {
    if (IN_ROOT(path)) return refuse();
    return FaultFileSystem::open(path, mode);
  }
  int remove(const char* path) override {
    if (IN_ROOT(path)) return refuse();
    return FaultFileSystem::remove(path);
  }
  int root_calls = 0;

 private:
  static bool IN_ROOT(const char* path) { return path[0] == '\\' || path[0] == '/'; }
  int refuse() {
    ++root_calls;
    return -1;
  }
};

// Packs MAIN.DAT of the current directory, whose one old message carries
// an attachment, with attach_dir as given; ends with the number of file
// calls that aimed at the host's root.
[[noreturn]] void RUN_CHILD(const char* attach_dir) {
  platform::set_console_stream(std::fopen("/dev/null", "w"));
  std::strcpy(data_name, "MAIN.DAT");
  std::strcpy(temp_name, "MAIN.TMP");
  std::strcpy(backup_name, "MAIN.BAK");
  std::strcpy(index_name, "MAIN.IDX");
  std::strcpy(member_path, "NOMEMBER");
  std::strcpy(user_path, "NOUSERS");
  test_support::write_program("DIVADAVA", "#!/bin/sh\n");  // looked for before the pack
  std::memset(bbs_config.image, 0, sizeof bbs_config.image);
  std::strcpy(bbs_config.attach_dir(), attach_dir);
  pack_options = PackOptions{};
  pack_options.pack_messages = 1;
  pack_options.purge_limit = 2000;
  pack_options.delete_private = 'N';
  static RootWatch watch;
  platform::set_fs(&watch);
  COMPACT(data_name);
  std::exit(watch.root_calls);
}

TEST(MessagePackAttachments, EmptyOrBlankDirectoryDeletesNothing) {
  test_support::TempDir dir(true);
  ASSERT_EQ(MAKE_VARIABLE_FILE(dir.file("MAIN.DAT"),
                               {{MESSAGE_RECORD_BYTES({.status = 0x40, .from = "NOBODY", .number = 1, .posted_time = 1000,
                                                       .body = ATTACHMENT_BODY("see", "GAME.ZIP", "12", "FILE0001")})}}),
            "");
  for (const char* attach_dir : {"", "   "}) {
    SCOPED_TRACE(std::string("\"") + attach_dir + "\"");
    EXPECT_EXIT(RUN_CHILD(attach_dir), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
