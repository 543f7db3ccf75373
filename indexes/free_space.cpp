// The free-space key and the check that a variable file's areas and its
// free-space index agree (layout and invariants in free_space.h).

#include "indexes/free_space.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "indexes/index_check.h"
#include "indexes/key_search.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/files.h"

// Shared by the whole program and overwritten for each free area that check_areas meets, so a key
// built here does not survive a call of CHECK_FREE_SPACE.
uint8_t space_work_key[space_key_length];
// Also carries the place of the walk in find_stray_entry: NEXT_KEY goes on from the key that the
// call before left here.
uint8_t space_found_key[space_key_length];

// With both numbers most significant byte first, comparing bytes compares capacity, then position.
// Capacity 300 at position 1000 gives 01 2C 00 00 03 E8. The caller provides room for 6 bytes.
int16_t SPACE_KEY(uint8_t* key, uint16_t length, uint32_t position) {
  platform::put_be16(key, length);
  platform::put_be32(key + 2, position);
  return space_key_length;
}

bool SPACE_INDEX_FITS(const FileControlBlock* block) {
  const FileHeader& h = block->header;
  return h.key_length == space_key_length && h.key_type == 0 && h.allow_duplicates == 1;
}

namespace {

// Declared apart from its definition because GCC takes the attribute only on a declaration. The
// format is parameter 4 and its values start at 5.
bool fail(FreeSpaceCheck* result, int16_t code, RecordPosition area, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Always returns false, so a check can record its finding and leave in one statement. Text too
// long for detail is cut off, and a later call replaces an earlier finding.
bool fail(FreeSpaceCheck* result, int16_t code, RecordPosition area, const char* format, ...) {
  result->broken = code;
  result->area = area;
  va_list args;
  va_start(args, format);
  std::vsnprintf(result->detail, sizeof result->detail, format, args);
  va_end(args);
  return false;
}

// The area headers of a walk in ascending order, read a span of the file
// at a time (the areas between them come along): one transfer for many
// headers. A span that cannot be read gives way to the header's own read.
class AreaHeaders {
 public:
  AreaHeaders(FileControlBlock* block, uint64_t end) : block_(block), end_(end) {}
  // The header of the area whose data begins at position; 0 or the code of
  // READ_AREA_HEADER.
  int16_t read(RecordPosition position, AreaHeader* area) {
    const uint64_t at = position - 6u;
    if (at < start_ || at + 6 > start_ + held_) {
      const uint64_t want = std::min<uint64_t>(sizeof bytes_, end_ - at);
      held_ = 0;
      if (want < 6 || BLOCK_IO(io_read, block_, static_cast<uint32_t>(at), bytes_, static_cast<uint16_t>(want)) != 0) {
        engine_error = 0;
        return READ_AREA_HEADER(block_, position, area);
      }
      start_ = at;
      held_ = want;
    }
    const uint8_t* bytes = bytes_ + (at - start_);
    area->mark = platform::get_le16(bytes);
    area->capacity = platform::get_le16(bytes + 2);
    area->used = platform::get_le16(bytes + 4);
    return 0;
  }

 private:
  FileControlBlock* block_;
  uint64_t end_;
  uint64_t start_ = 0;
  uint64_t held_ = 0;
  uint8_t bytes_[32768];
};

// Walks the areas from the first to logical_end: invariants 1 and 2, with
// the areas counted; with lookup set, invariant 3 (once the tree is sound).
bool check_areas(int16_t file_number, FileControlBlock* block, FreeSpaceCheck* result, bool lookup) {
  const FileHeader& h = block->header;
  const uint64_t end = static_cast<uint64_t>(static_cast<uint32_t>(h.logical_end)) + 1;
  uint64_t start = h.node_size;  // offset of the next area header
  const auto headers = std::make_unique<AreaHeaders>(block, end);
  while (start < end) {
    const RecordPosition position = static_cast<RecordPosition>(start + 6);
    if (start + 6 > end) {
      return fail(result, space_extent, position, "%u bytes before logical_end hold no area header",
                  static_cast<unsigned>(end - start));
    }
    AreaHeader area;
    if (headers->read(position, &area) != 0) {
      return fail(result, space_read_failed, position, "area header before %u unreadable", position);
    }
    if (area.mark != mark_active && area.mark != mark_free && area.mark != mark_node) {
      return fail(result, space_marks, position, "area at %u has mark %04X", position, area.mark);
    }
    if (start + 6 + area.capacity > end) {
      return fail(result, space_extent, position, "area at %u of capacity %u runs past logical_end %d",
                  position, area.capacity, h.logical_end);
    }
    if (area.mark == mark_active) {
      if (area.used > area.capacity) {
        return fail(result, space_extent, position, "record at %u uses %u of capacity %u", position,
                    area.used, area.capacity);
      }
      ++result->records;
    } else if (area.mark == mark_node) {
      if (area.capacity != h.node_size || area.used != h.node_size) {
        return fail(result, space_extent, position, "node area at %u has lengths %u and %u", position,
                    area.capacity, area.used);
      }
      ++result->node_areas;
    } else {
      if (area.used != 0) {
        return fail(result, space_extent, position, "free area at %u has used length %u", position, area.used);
      }
      SPACE_KEY(space_work_key, area.capacity, position);
      if (lookup && FIND_EQUAL(file_number, space_work_key) != position) {
        if (engine_error != 0) {
          return fail(result, space_read_failed, position, "index lookup for %u failed", position);
        }
        return fail(result, space_unindexed, position, "free area at %u of capacity %u has no entry", position,
                    area.capacity);
      }
      ++result->free_areas;
      result->free_bytes += area.capacity;
    }
    start += 6u + area.capacity;
  }
  return true;
}

// With every free area found under its own key, a surplus of entries means
// entries that name no free area: find the first for the report.
void find_stray_entry(int16_t file_number, FileControlBlock* block, FreeSpaceCheck* result) {
  // Here end is the last byte itself, not one past it as in check_areas.
  const uint32_t end = static_cast<uint32_t>(block->header.logical_end);
  for (RecordPosition position = FIRST_KEY(file_number, space_found_key); position != 0;
       position = NEXT_KEY(file_number, space_found_key)) {
    const uint16_t capacity = platform::get_be16(space_found_key);
    AreaHeader area{};
    // The whole area header must lie in the file before it is read; its last byte is at position -
    // 1. The loop has already excluded position 0, so the subtraction cannot wrap.
    const bool inside = position >= block->header.node_size + 6u && position - 1u <= end;
    if (!inside || READ_AREA_HEADER(block, position, &area) != 0 || area.mark != mark_free ||
        area.capacity != capacity) {
      // An entry that leads to an unreadable place is reported as stray, so the error code of that
      // read must not remain as if a transfer were the finding.
      engine_error = 0;
      fail(result, space_stray_entry, position, "entry (%u, %u) names no free area of that capacity",
           capacity, position);
      return;
    }
  }
  // Reached when no single entry is at fault by itself; the two counts are then the only evidence,
  // and no area can be named.
  fail(result, space_stray_entry, 0, "%d entries for %d free areas", result->entries, result->free_areas);
}

}  // namespace

int16_t CHECK_FREE_SPACE(int16_t file_number, FreeSpaceCheck* result) {
  std::memset(result, 0, sizeof *result);
  FileControlBlock* block = LOCATE_FILE(file_number);
  if (!block) {
    fail(result, space_read_failed, 0, "file %d not available (%d)", file_number, engine_error);
    return result->broken;
  }
  if (block->header.file_kind != kind_variable || !SPACE_INDEX_FITS(block)) {
    SET_ENGINE_ERROR(err_wrong_kind);
    fail(result, space_read_failed, 0, "file %d holds no free-space index", file_number);
    return result->broken;
  }
  // The areas are walked without lookups first, since FIND_EQUAL can be relied on only after
  // CHECK_INDEX has found the tree sound.
  if (!check_areas(file_number, block, result, false)) return result->broken;
  IndexCheck tree;
  if (CHECK_INDEX(file_number, &tree) != 0) {
    result->index_broken = tree.broken;
    fail(result, tree.broken == check_read_failed ? space_read_failed : space_index, tree.node,
         "free-space index: invariant %d: %s", tree.broken, tree.detail);
    return result->broken;
  }
  result->entries = tree.keys;
  // The second walk adds to the same counters, so 10 records would become 20; the counts of the
  // first walk are kept here and put back after it.
  const FreeSpaceCheck counted = *result;
  if (!check_areas(file_number, block, result, true)) return result->broken;
  *result = counted;
  // Every free area has been found by now, so 12 entries for 10 free areas mean two that name
  // none, and the walk reports the first.
  if (result->entries != result->free_areas) find_stray_entry(file_number, block, result);
  return result->broken;
}
