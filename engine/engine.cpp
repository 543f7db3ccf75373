// Engine start-up and shutdown, the file table lookup, use stamps, the error
// word, the fatal handler and the engine's allocator.

#include "engine/engine.h"

#include <cstdlib>
#include <cstring>

#include "engine/node_buffer.h"
#include "platform/console.h"
#include "engine/file_access.h"
#include "engine/files.h"

// Holds the record manager's process-wide state and takes it from start to stop. Starting
// allocates the file table, the buffer descriptors and one pool for their images; the presence of
// file_table is what marks the engine as running. Lookups by file number then stamp each use,
// reopen a file that was closed virtually, and leave their failure code in engine_error. Stopping
// lets the layer above close its files before the memory goes. A broken invariant ends the program
// through two replaceable hooks.
int16_t buffer_count = 0;
int16_t file_count = 0;
int16_t sector_count = 0;
FileControlBlock* file_table = nullptr;
NodeBuffer* node_buffers = nullptr;
uint8_t* node_pool = nullptr;
int16_t engine_error = 0;
int16_t open_count = 0;
uint16_t stamp_counter = 0;
uint16_t format_signature = 97;
uint8_t scratch_block[512];
uint32_t last_serial = 0;

namespace {

void default_fatal_report(int16_t, const char*) {}

[[noreturn]] void default_fatal_exit(int16_t) {
  platform::console_flush();
  std::exit(13);
}

FatalReportHook fatal_report = default_fatal_report;
FatalExitHook fatal_exit = default_fatal_exit;

// ENGINE_ALLOC with the product computed before it is narrowed, so that a
// block of 64 KiB or more is refused rather than wrapped.
void* alloc_checked(uint32_t count, uint32_t size) {
  // A start with 0 files still needs a table that is not null, since file_table marks the engine
  // as started.
  if (count == 0 || size == 0) return ENGINE_ALLOC(1, 1);
  // Must come before the casts: 65537 narrowed to 16 bits would pass as 1.
  if (count > 0xFFFF || size > 0xFFFF) return nullptr;
  return ENGINE_ALLOC(static_cast<uint16_t>(count), static_cast<uint16_t>(size));
}

}  // namespace

// A null hook becomes the default, so ENGINE_FATAL can call both without a test.
void SET_FATAL_HOOKS(FatalReportHook report, FatalExitHook exit_hook) {
  fatal_report = report ? report : default_fatal_report;
  fatal_exit = exit_hook ? exit_hook : default_fatal_exit;
}

void* ENGINE_ALLOC(uint16_t count, uint16_t size) {
  // Widened first: even 65535 x 65535 fits in 32 bits, so the limit below sees the true product.
  uint32_t bytes = static_cast<uint32_t>(count) * size;
  if (count == 0 || size == 0) bytes = 1;
  if (bytes >= 65536u) return nullptr;
  return std::calloc(1, bytes);
}

void ENGINE_FREE(void* memory) { std::free(memory); }

int16_t SET_ENGINE_ERROR(int16_t code) {
  engine_error = code;
  return code;
}

void ENGINE_FATAL(int16_t code) {
  platform::console_printf("\nrecord manager fatal error #%d.\n\a\a\a\a\a\a\a\a\a\a\a\a\a\a", code);
  platform::console_flush();
  fatal_report(code, "Fatal");
  fatal_exit(0);
  // The exit hook must not return; end the run all the same if it does.
  platform::console_flush();
  std::exit(13);
}

FileControlBlock* BASE_BLOCK(FileControlBlock* block) {
  // Block 7 with member number 2 leads to block 5; a base block has member number 0 and leads to
  // itself.
  return block - block->header.member_number;
}

int16_t START_ENGINE(int16_t buffers, int16_t files, int16_t sectors) {
  // These two are reset even when the call is then refused because the engine already runs.
  format_signature = 97;
  engine_error = 0;
  if (buffers < 3 || sectors < 1 || files < 0) return SET_ENGINE_ERROR(err_bad_start);
  if (file_table) return SET_ENGINE_ERROR(err_already_started);

  auto* buffers_block = static_cast<NodeBuffer*>(alloc_checked(
      static_cast<uint32_t>(buffers), sizeof(NodeBuffer)));
  auto* table = buffers_block ? static_cast<FileControlBlock*>(alloc_checked(
                                    static_cast<uint32_t>(files), sizeof(FileControlBlock)))
                              : nullptr;
  const uint32_t image_size = NODE_IMAGE_SIZE(sectors);
  auto* pool = table ? static_cast<uint8_t*>(alloc_checked(static_cast<uint32_t>(buffers),
                                                           image_size))
                     : nullptr;
  // Each allocation is tried only if the one before succeeded, so a null pool stands for a failure
  // of any of the three. No global has been set yet, and the frees accept null.
  if (!pool) {
    ENGINE_FREE(table);
    ENGINE_FREE(buffers_block);
    return SET_ENGINE_ERROR(err_no_memory);
  }

  node_buffers = buffers_block;
  file_table = table;
  node_pool = pool;
  buffer_count = buffers;
  file_count = files;
  sector_count = sectors;
  stamp_counter = 0;
  open_count = 0;
  lru_clock = 0;

  for (int16_t i = 0; i < buffers; ++i) {
    NodeBuffer& buffer = node_buffers[i];
    buffer.owner_file = -1;
    buffer.changed = 'n';
    buffer.lru_stamp = 0;
    buffer.image = node_pool + static_cast<uint32_t>(i) * image_size;
    buffer.entries = buffer.image + node_header_size;
  }
  for (int16_t i = 0; i < files; ++i) {
    file_table[i].use_stamp = 0;
    file_table[i].state = 'n';
  }
  return 0;
}

namespace {
EngineShutdownHook shutdown_hook = nullptr;
}  // namespace

// The hook outlives STOP_ENGINE, so it also serves the next start.
void SET_ENGINE_SHUTDOWN_HOOK(EngineShutdownHook hook) { shutdown_hook = hook; }

int16_t STOP_ENGINE() {
  if (!file_table) {
    engine_error = 0;
    return 0;
  }
  // Files opened directly by number are their opener's to close; the layer
  // above closes its own.
  const int16_t result = shutdown_hook ? shutdown_hook() : 0;
  ENGINE_FREE(node_pool);
  ENGINE_FREE(file_table);
  ENGINE_FREE(node_buffers);
  node_pool = nullptr;
  file_table = nullptr;
  node_buffers = nullptr;
  // Makes LOCATE_FILE answer err_not_started instead of indexing the freed table.
  file_count = 0;
  return result;
}

uint16_t STAMP_USE(FileControlBlock* block) {
  FileControlBlock* base = BASE_BLOCK(block);
  // A permanent file returns before the counter moves, and its block is not written here.
  if (base->header.open_mode & mode_permanent) return 0;

  ++stamp_counter;
  if (stamp_counter == 0) {
    // Renumber so that the order survives and the oldest stamp becomes 1.
    uint16_t oldest = 0xFFFF;
    for (int16_t i = 0; i < file_count; ++i) {
      const FileControlBlock& b = file_table[i];
      if (b.header.member_number == 0 && b.use_stamp != 0 && b.use_stamp < oldest) {
        oldest = b.use_stamp;
      }
    }
    const uint16_t drop = static_cast<uint16_t>(oldest - 1);
    for (int16_t i = 0; i < file_count; ++i) {
      if (file_table[i].use_stamp != 0) {
        file_table[i].use_stamp = static_cast<uint16_t>(file_table[i].use_stamp - drop);
      }
    }
    // With stamps 5 and 9, drop is 4 and they become 1 and 5. The counter becomes 65536 - 5 =
    // 65531 and then 65532, above both, so the new use still counts as the latest.
    stamp_counter = static_cast<uint16_t>(65536u - oldest);
    ++stamp_counter;
  }
  block->use_stamp = stamp_counter;
  return stamp_counter;
}

FileControlBlock* LOCATE_FILE(int16_t file_number) {
  engine_error = 0;
  if (file_count == 0) {
    SET_ENGINE_ERROR(err_not_started);
    return nullptr;
  }
  if (file_number < 0 || file_number >= file_count) {
    SET_ENGINE_ERROR(err_bad_file_number);
    return nullptr;
  }
  FileControlBlock* block = &file_table[file_number];
  switch (block->state) {
    case 'y':
      // STAMP_USE writes the block itself except for a permanent file, where this assignment
      // stores the 0.
      block->use_stamp = STAMP_USE(block);
      return block;
    case 'n':
      SET_ENGINE_ERROR(err_not_open);
      return nullptr;
    case 'v': {
      FileControlBlock* base = BASE_BLOCK(block);
      base->use_stamp = 0;
      const int16_t handle = OS_OPEN(base, base->header.open_mode);
      if (handle < 0) {
        SET_ENGINE_ERROR(err_reopen_failed);
        return nullptr;
      }
      base->os_handle = handle;
      // Stamps the block asked for and gives its base the same stamp.
      base->use_stamp = STAMP_USE(block);
      // The bound is inclusive: a base with 3 members has 4 blocks, which must change state
      // together because the reopened file serves them all.
      for (int16_t j = 0; j <= base->header.member_count; ++j) base[j].state = 'y';
      return block;
    }
    default:
      ENGINE_FATAL(fatal_block_state);
  }
}
