// Variable-length record operations on a file whose areas and free-space
// index nodes are arbitrary bytes. A damaged file may make an operation
// fail or end the run through a fatal code, never read or write outside a
// buffer (the sanitizers watch) or run without end (the fuzzer's timeout).
//
// Input: byte 0 picks the root among the node places and the free chain,
// bytes 1-8 the lengths and positions of the operations; the rest is the
// file's body from its first area on (at most 2048 bytes).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "records/variable_records.h"
#include "tests/fuzz/fuzz_engine.h"

namespace {

constexpr uint32_t body_limit = 2048;

void run(const uint8_t* data, size_t size) {
  if (size < 9) return;
  platform::fs().remove("V.DAT");
  if (CREATE_DATA_FILE(0, "V.DAT", 40, 0, mode_permanent | mode_variable) != 0) return;
  FileControlBlock* file = &file_table[0];
  const uint32_t first = file->header.node_size;  // the first area header
  const uint32_t body = static_cast<uint32_t>(size - 9) < body_limit ? static_cast<uint32_t>(size - 9)
                                                                      : body_limit;
  if (body > 0 &&
      BLOCK_IO(io_write, file, first, const_cast<uint8_t*>(data + 9), static_cast<uint16_t>(body)) != 0)
    return;
  file->header.logical_end = static_cast<int32_t>(first + body - 1);
  file->header.physical_end = file->header.logical_end;
  // Node places: every 64 bytes of the body may be taken for a node's area.
  const uint32_t places = body / 64 + 1;
  file->header.root_node = (data[0] & 0x80) ? first + 6 + (data[0] % places) * 64 : 0;
  file->header.free_chain = (data[0] & 0x40) ? first + 6 + ((data[0] >> 2) % places) * 64 : 0;

  uint8_t buffer[512];
  std::memset(buffer, 'r', sizeof buffer);
  auto position_of = [&](uint8_t byte) { return first + 6 + static_cast<uint32_t>(byte) * 8; };
  READ_VARIABLE_RECORD(0, position_of(data[1]), buffer, sizeof buffer);
  VARIABLE_RECORD_LENGTH(0, position_of(data[2]), buffer, sizeof buffer);
  FREE_VARIABLE_SPACE(0, position_of(data[3]));
  const RecordPosition fresh = NEW_VARIABLE_RECORD(0, static_cast<uint16_t>(data[4] * 2 + 1));
  if (fresh != 0) WRITE_VARIABLE_RECORD(0, fresh, buffer, static_cast<uint16_t>(data[5] * 2));
  WRITE_VARIABLE_RECORD(0, position_of(data[6]), buffer, static_cast<uint16_t>(data[7]));
  FREE_VARIABLE_SPACE(0, position_of(data[8]));
  NEW_VARIABLE_RECORD(0, static_cast<uint16_t>(data[8]));
}

}  // namespace

void FUZZ_ONE(const uint8_t* data, size_t size) { run(data, size); }
