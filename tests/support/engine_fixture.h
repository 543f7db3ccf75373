// A started record manager in a fresh current directory, for tests of the
// record files and indexes, and fatal hooks that turn ENGINE_FATAL into a
// C++ exception so that fatal paths can be tested in-process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/temp_dir.h"

namespace test_support {

// Thrown by the test exit hook; carries the code ENGINE_FATAL reported.
struct FatalError {
  int16_t code;
};

// Installs hooks that throw FatalError; restores the defaults on destruction.
class ThrowingFatalHooks {
 public:
  ThrowingFatalHooks();
  ~ThrowingFatalHooks();
};

// Starts the engine with the run's figures (15 buffers, 64 files, 8 sectors)
// in a temporary current directory; closes what is left open and stops the
// engine afterwards.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : dir_(true) {}
  void SetUp() override;
  void TearDown() override;

  TempDir dir_;
  ThrowingFatalHooks hooks_;
};

}  // namespace test_support
