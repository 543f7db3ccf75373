// FOR TESTS ONLY: DIVADAVA over a file system that reports the free space a
// test chooses.
//
//   ZUVEDEZ_FREE_SPACE=n   the file systems have n bytes free, whatever the
//                          host has
//
// Everything else is the program as built: the same main routine, compiled
// under another name.
#include <cstdlib>

#include "platform/file_system.h"
#include "tests/support/fault_file_system.h"

#undef main
int divadava_main(int argc, char* argv[]);

int main(int argc, char* argv[]) {
  static test_support::FaultFileSystem faults(platform::host_fs());
  if (const char* free = std::getenv("ZUVEDEZ_FREE_SPACE")) faults.report_free_space(std::strtoull(free, nullptr, 10));
  platform::set_fs(&faults);
  return divadava_main(argc, argv);
}
