// The frame shared by the fuzz targets: a work directory in which each
// input makes its files afresh, fatal hooks that turn ENGINE_FATAL into a
// C++ exception, and a started record manager around each input, stopped
// afterwards with every handle it still holds released.
//
// A target includes this header once and defines
//   void FUZZ_ONE(const uint8_t* data, size_t size);
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/file_system.h"
#include "engine/engine.h"

void FUZZ_ONE(const uint8_t* data, size_t size);

namespace fuzz_frame {

struct Fatal {};

inline void report(int16_t, const char*) {}
inline void end_run(int16_t) { throw Fatal{}; }

}  // namespace fuzz_frame

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mkdir("fuzz-work", 0700);
  if (chdir("fuzz-work") != 0) std::abort();
  SET_FATAL_HOOKS(fuzz_frame::report, fuzz_frame::end_run);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (START_ENGINE(3, 4, 2) != 0) std::abort();
  try {
    FUZZ_ONE(data, size);
  } catch (const fuzz_frame::Fatal&) {
  }
  for (int16_t i = 0; i < file_count; ++i) {
    if (file_table[i].state != 'n' && file_table[i].header.member_number == 0 &&
        file_table[i].os_handle >= 0)
      platform::fs().close(file_table[i].os_handle);
  }
  STOP_ENGINE();
  return 0;
}
