/*
 * Brackets a test with engine start and stop, and turns a fatal stop into a FatalError whose code
 * the report hook leaves in last_fatal_code for the exit hook to throw.
 */
#include "tests/support/engine_fixture.h"

#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"

namespace test_support {

namespace {

int16_t last_fatal_code = 0;

void report_hook(int16_t code, const char*) { last_fatal_code = code; }
void exit_hook(int16_t) { throw FatalError{last_fatal_code}; }

}  // namespace

ThrowingFatalHooks::ThrowingFatalHooks() { SET_FATAL_HOOKS(report_hook, exit_hook); }
ThrowingFatalHooks::~ThrowingFatalHooks() { SET_FATAL_HOOKS(nullptr, nullptr); }

void EngineTest::SetUp() { ASSERT_EQ(START_ENGINE(15, 64, 8), 0); }

// gtest calls this even when SetUp has failed, so the loop must cope with a null file_table.
void EngineTest::TearDown() {
  // Release every handle still held, without writing anything back.
  for (int16_t i = 0; file_table && i < file_count; ++i) {
    FileControlBlock& b = file_table[i];
    if (b.state == 'y' && b.header.member_number == 0 && b.os_handle >= 0) {
      platform::fs().close(b.os_handle);
    }
    b.state = 'n';
  }
  STOP_ENGINE();
}

}  // namespace test_support
