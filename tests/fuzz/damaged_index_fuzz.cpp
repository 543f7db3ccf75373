// Index lookups and changes on an index file whose nodes are arbitrary
// bytes. A damaged node may end the run through a fatal code, never with a
// read or write outside a buffer (the sanitizers watch for that), and no
// single lookup or change may run without end (the fuzzer's timeout).
//
// Input: byte 0 picks the index's shape (key length, key type, duplicates,
// node size), byte 1 the root among the nodes, bytes 2-17 a search key;
// the rest fills up to four nodes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "indexes/index_file.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"
#include "tests/fuzz/fuzz_engine.h"

namespace {

constexpr int nodes = 4;
constexpr int walk_limit = 64;

void run(const uint8_t* data, size_t size) {
  if (size < 18) return;
  static const uint8_t types[] = {0, 1, 4, 8, 12, 28};
  IndexSpec shape{};
  shape.key_length = static_cast<uint16_t>(4 + data[0] % 13);
  shape.key_type = types[(data[0] / 13) % 6];
  shape.allow_duplicates = (data[0] & 0x80) != 0;
  const uint16_t node_size = (data[1] & 0x80) ? 256 : 128;

  platform::fs().remove("F.IDX");
  if (CREATE_INDEX_FILE(0, "F.IDX", node_size, 0, mode_permanent, 1, &shape) != 0) return;
  FileControlBlock* index = &file_table[0];
  const uint32_t base = static_cast<uint32_t>(index->header.logical_end) + 1;

  uint8_t image[nodes * 256] = {};
  const size_t body = size - 18;
  std::memcpy(image, data + 18, body < sizeof image ? body : sizeof image);
  const uint32_t length = static_cast<uint32_t>(nodes) * node_size;
  if (BLOCK_IO(io_write, index, base, image, static_cast<uint16_t>(length)) != 0) return;
  index->header.logical_end = static_cast<int32_t>(base + length - 1);
  index->header.physical_end = index->header.logical_end;
  index->header.root_node = base + static_cast<uint32_t>(data[1] % nodes) * node_size;
  index->header.free_chain = (data[1] & 0x40) ? base + node_size : 0;

  uint8_t key[64] = {};
  std::memcpy(key, data + 2, 16 < shape.key_length ? 16 : shape.key_length);
  uint8_t found[64];
  FIND_EQUAL(0, key);
  FIND_GREATER_EQUAL(0, key, found);
  FIND_LESS(0, key, found);
  if (FIRST_KEY(0, found) != 0) {
    for (int j = 0; j < walk_limit && NEXT_KEY(0, found) != 0; ++j) {
    }
  }
  if (LAST_KEY(0, found) != 0) {
    for (int j = 0; j < walk_limit && PREVIOUS_KEY(0, found) != 0; ++j) {
    }
  }
  ADD_KEY(0, key, 0x1234, data[1] & 3);
  DELETE_KEY(0, key, 0x1234);
}

}  // namespace

void FUZZ_ONE(const uint8_t* data, size_t size) { run(data, size); }
