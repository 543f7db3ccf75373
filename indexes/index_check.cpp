// The structural check of a file's indexes (invariants in index_check.h).
// Nodes are read into two private images and decoded here, independently
// of the node cache, so that nothing a damaged file holds can end the run.

#include "indexes/index_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "indexes/key_search.h"
#include "indexes/node_cache.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/file_access.h"

namespace {

using platform::get_be32;
using platform::get_le32;

// One decoded node: its raw bytes in image and the header fields read from them. CHECK_INDEX
// allocates the image and frees it at the end; read_node refills it for node after node, so
// anything wanted from an earlier node has to be copied out first. layout, byte_limit and
// max_entries are set only when read_node is given a member to match; after a free-chain read they
// still hold what an earlier node left there.
struct CheckNode {
  uint8_t* image = nullptr;
  RecordPosition position = 0;
  uint32_t right = 0;
  uint32_t left = 0;
  int16_t count = 0;
  uint16_t used = 0;
  uint8_t leaf = 0;
  uint8_t member = 0;
  uint8_t layout = 0;
  uint16_t byte_limit = 0;
  int16_t max_entries = 0;
};

// The bits of the node places, one per place, in blocks of reached_chunk
// bytes (the record manager's blocks stay below 64 KiB), taken for the
// places the file has: 1 KiB per 4 MiB of 512-byte nodes, at most enough
// for every place of a 4 GiB file with nodes of 32 bytes.
constexpr uint32_t reached_chunk = 32768;
constexpr uint32_t reached_chunks = 512;

// The state shared by the walks of one CHECK_INDEX call. The reached bits stay set from one walk
// to the next, so a node that two trees share, or that is both in a tree and on the free chain, is
// noticed. Node a is the one whose entries are being decoded, b the child looked at meanwhile; a
// single image for both would overwrite the entries under the decoder.
struct Walk {
  FileControlBlock* base = nullptr;
  IndexCheck* result = nullptr;
  uint8_t* reached[reached_chunks] = {};
  uint32_t places = 0;
  uint32_t first_place = 0;
  uint32_t stride = 0;
  uint16_t node_size = 0;
  CheckNode a;
  CheckNode b;
  // The problem of the walk under way (each walk stops at its first).
  int16_t code = 0;
  // Position of the node or area the problem was seen at, 0 when it belongs to no one place.
  RecordPosition at = 0;
  // As large as the result's own detail, because emit copies it over whole.
  char detail[sizeof IndexCheck::detail] = {};
  IndexProblemHook hook = nullptr;
  void* context = nullptr;
  bool stopped = false;  // the hook asked for no more
};

// Notes a problem for emit to pick up and returns false, so a test can end with "return
// fail(...)". A code already set is kept, so the cause noted first survives until emit clears it.
bool fail(Walk& w, int16_t code, RecordPosition node, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

bool fail(Walk& w, int16_t code, RecordPosition node, const char* format, ...) {
  if (w.code == 0) {
    w.code = code;
    w.at = node;
    va_list args;
    va_start(args, format);
    std::vsnprintf(w.detail, sizeof w.detail, format, args);
    va_end(args);
  }
  return false;
}

// Hands on the problem of the walk that just ended (member: the tree it
// walked, -1 for the free chain and the node places): the first of all goes
// into the result, each to the hook. False when the check is to stop.
bool emit(Walk& w, int16_t member) {
  // Also reached after a walk without a problem; the answer then depends only on whether the hook
  // has asked to stop earlier.
  if (w.code == 0) return !w.stopped;
  IndexCheck& r = *w.result;
  if (r.broken == 0) {
    r.broken = w.code;
    r.node = w.at;
    std::memcpy(r.detail, w.detail, sizeof r.detail);
  }
  ++r.problems;
  // The range test keeps -1, used for problems that belong to no single tree, and numbers past the
  // 32 bits out of the shift.
  if (member >= 0 && member < 32) r.broken_members |= 1u << member;
  if (w.hook != nullptr && !w.hook(w.context, member, w.code, w.at, w.detail)) w.stopped = true;
  // Clearing the code is what lets fail record again: without it the next walk's problem would be
  // dropped and this one reported a second time.
  w.code = 0;
  w.detail[0] = '\0';
  return !w.stopped;
}

// The byte that holds a place's bit. Place 300000 is in byte 37500, which is byte 4732 of block 1
// (37500 - 32768), bit 0. The caller passes a place below w.places, since blocks are allocated for
// those only.
uint8_t& reached_byte(Walk& w, uint32_t place) {
  const uint32_t byte = place / 8;
  return w.reached[byte / reached_chunk][byte % reached_chunk];
}

bool is_reached(Walk& w, uint32_t place) { return (reached_byte(w, place) & (1u << (place % 8))) != 0; }

// The node place of a position: its bit number; false when it is none.
bool place_of(Walk& w, RecordPosition position, uint32_t* place) {
  const FileHeader& h = w.base->header;
  if (position < w.first_place || position + w.node_size - 1u > static_cast<uint32_t>(h.logical_end)) {
    return fail(w, check_node_shape, position, "node at %u lies outside the file's nodes", position);
  }
  // In an index file nodes stand on a fixed grid, so arithmetic settles whether a position is a
  // node. In a variable file node areas lie among records of differing sizes, and only the mark in
  // the area header before the position can tell.
  if (h.file_kind == kind_index) {
    if ((position - w.first_place) % w.node_size != 0) {
      return fail(w, check_node_shape, position, "node at %u is not at a node place", position);
    }
  } else {
    uint8_t area[area_header_size];
    if (BLOCK_IO(io_read, w.base, position - area_header_size, area, area_header_size) != 0) {
      return fail(w, check_read_failed, position, "area header before %u unreadable", position);
    }
    if (DECODE_AREA_HEADER(area).mark != mark_node) {
      return fail(w, check_node_shape, position, "node at %u is not in a 0xFBFB area", position);
    }
  }
  *place = (position - w.first_place) / w.stride;
  return true;
}

// Sets the node's bit, and fails if it was set already. This is also what ends a walk over links
// that lead in a circle: the second arrival at a node is a problem, not another round.
bool mark_reached(Walk& w, RecordPosition position, uint32_t place) {
  uint8_t& byte = reached_byte(w, place);
  const uint8_t bit = static_cast<uint8_t>(1u << (place % 8));
  if (byte & bit) return fail(w, check_reached_twice, position, "node %u reached twice", position);
  byte |= bit;
  return true;
}

// Reads the node at position; member is the member it must name (-1: any).
bool read_node(Walk& w, FileControlBlock* index, RecordPosition position, int member, CheckNode& n) {
  uint32_t place;
  // The position comes from a link in the file, so it is tested before a whole node is read from
  // it.
  if (!place_of(w, position, &place)) return false;
  if (BLOCK_IO(io_read, w.base, position, n.image, w.node_size) != 0) {
    return fail(w, check_read_failed, position, "node %u unreadable", position);
  }
  n.position = position;
  const NodeHeader header = DECODE_NODE_HEADER(n.image);
  n.right = header.right_link;
  n.left = header.left_link;
  n.count = header.entry_count;
  n.used = header.bytes_used;
  n.leaf = header.leaf_flag;
  n.member = header.node_member;
  // Nodes of the free chain belong to no tree, so the leaf flag and the limits of an index mean
  // nothing for them; walk_free_chain tests the fields it needs itself.
  if (member < 0) return true;
  if (n.member != member) {
    return fail(w, check_node_shape, position, "node %u names member %u, not %d", position, n.member, member);
  }
  if (n.leaf > 1) return fail(w, check_node_shape, position, "node %u has leaf_flag %u", position, n.leaf);
  const FileHeader& h = index->header;
  const bool duplicates = h.allow_duplicates == 1;
  // The entry layout depends on the level as well as on the index: leaves and non-leaf nodes
  // differ, and so do indexes with and without duplicates.
  n.layout = LEVEL_LAYOUT(duplicates, n.leaf != 0);
  n.byte_limit = n.leaf ? h.leaf_byte_limit : h.node_byte_limit;
  n.max_entries = n.leaf ? h.leaf_max_entries : h.node_max_entries;
  return true;
}

// Decodes every entry of a node read by read_node, testing invariant 1, and
// calls visit(n, key, pointer) for each; false as soon as either fails.
template <typename Visit>
bool each_entry(Walk& w, FileControlBlock* index, const CheckNode& n, Visit visit) {
  const RecordPosition at = n.position;
  // An empty leaf is accepted, an empty non-leaf node is not: without an entry it would lead to no
  // child and have no last key to serve as its high key.
  if (n.count < 0) return fail(w, check_node_shape, at, "node %u has entry_count %d", at, n.count);
  if (n.count == 0 && !n.leaf) return fail(w, check_node_shape, at, "non-leaf node %u is empty", at);
  if (n.used > n.byte_limit) {
    return fail(w, check_node_shape, at, "node %u uses %u bytes, limit %u", at, n.used, n.byte_limit);
  }
  const int key_length = index->header.key_length;
  const uint16_t compression = index->header.key_type & (compress_lead | compress_pad);
  const bool lead_on = (compression & compress_lead) != 0;
  const bool pad_on = (compression & compress_pad) != 0;
  // Three layouts come out of these two flags: pointer then whole key (layout_position_key), key
  // with its last four bytes as the pointer (layout_key_suffix), and pointer, key and four-byte
  // suffix together.
  const bool position_first = n.layout != layout_key_suffix;
  const bool suffix = n.layout != layout_position_key;
  // c is the part of the key that lead and pad apply to. The four suffix bytes are stored in full,
  // so with key_length 6 and a suffix only the first 2 bytes can be shortened.
  const int c = n.layout == layout_position_key ? key_length : key_length - 4;
  const uint8_t* entries = n.image + node_header_size;
  // Kept across the entries on purpose, since an entry stores only what differs from the one
  // before: its lead bytes are those still standing here. A visitor that needs a key later must
  // copy it.
  uint8_t key[max_key_length] = {};
  int offset = 0;
  int previous_pad = 0;
  for (int16_t i = 1; i <= n.count; ++i) {
    // Bytes that must be present before the pointer and the lead and pad counts may be read; the
    // rest of the entry is measured once those counts are known.
    const int head = (position_first ? 4 : 0) + (lead_on ? 1 : 0) + (pad_on ? 1 : 0);
    if (offset + head > n.used) return fail(w, check_node_shape, at, "entry %d of node %u runs past bytes_used", i, at);
    const uint8_t* p = entries + offset;
    RecordPosition pointer = 0;
    int length = 0;
    if (position_first) {
      pointer = get_le32(p);
      length = 4;
    }
    const int lead = lead_on ? p[length++] : 0;
    const int pad = pad_on ? p[length++] : 0;
    // Keeps body from going negative, which as a size_t would become an enormous copy.
    if (lead + pad > c) return fail(w, check_node_shape, at, "entry %d of node %u: lead %d + pad %d > %d", i, at, lead, pad, c);
    if (i == 1 && lead != 0) return fail(w, check_node_shape, at, "first entry of node %u has lead %d", at, lead);
    // Pad bytes of the previous entry may not be counted as shared. With c = 8 and a previous key
    // of 4 bytes and 4 pads, lead may be at most 4. An entry with lead 2 and pad 5 then keeps
    // bytes 0 and 1, takes 1 byte from the node and fills bytes 3 to 7 with pad_char.
    if (lead > c - previous_pad) {
      return fail(w, check_node_shape, at, "entry %d of node %u shares pad bytes of the entry before", i, at);
    }
    const int body = c - lead - pad;
    if (offset + length + body + (suffix ? 4 : 0) > n.used) {
      return fail(w, check_node_shape, at, "entry %d of node %u runs past bytes_used", i, at);
    }
    std::memcpy(key + lead, p + length, static_cast<size_t>(body));
    length += body;
    std::memset(key + lead + body, pad_char, static_cast<size_t>(pad));
    if (suffix) {
      std::memcpy(key + c, p + length, 4);
      length += 4;
    }
    // This layout stores no separate pointer: the key's last four bytes, most significant first,
    // are the position, whereas a leading pointer is read least significant byte first.
    if (n.layout == layout_key_suffix) pointer = get_be32(key + key_length - 4);
    previous_pad = pad;
    offset += length;
    // A visitor that returns false has already recorded its problem through fail, so nothing is
    // added here.
    if (!visit(i, static_cast<const uint8_t*>(key), pointer)) return false;
  }
  // entry_count and bytes_used have to describe the same entries: the last one must end exactly
  // where bytes_used says.
  if (offset != n.used) {
    return fail(w, check_node_shape, at, "entries of node %u end at %d, bytes_used %u", at, offset, n.used);
  }
  return true;
}

// A leaf's high key in its image.
const uint8_t* high_key_slot(FileControlBlock* index, const CheckNode& n) {
  // The high key sits where the key of entry number max_entries would begin if entries had full
  // width, so its place does not depend on how many entries the leaf holds. With key_length 6, no
  // compression and max_entries 40 the offset is 6 * 39 = 234 for layout_key_suffix, and 10 * 39 +
  // 4 = 394 when a pointer precedes each key.
  int s = index->header.key_length;
  if (index->header.key_type & compress_lead) ++s;
  if (index->header.key_type & compress_pad) ++s;
  const int offset = n.layout == layout_key_suffix ? s * (n.max_entries - 1) : (s + 4) * (n.max_entries - 1) + 4;
  return n.image + node_header_size + offset;
}

bool all_ones(const uint8_t* key, int length) {
  for (int i = 0; i < length; ++i) {
    if (key[i] != 0xFF) return false;
  }
  return true;
}

// The high key of a node: a leaf's stored high key, a non-leaf node's last key.
bool high_key_of(Walk& w, FileControlBlock* index, const CheckNode& n, uint8_t* high) {
  const int key_length = index->header.key_length;
  if (n.leaf) {
    std::memcpy(high, high_key_slot(index, n), key_length);
    return true;
  }
  // Each entry overwrites high, so the last one remains. Decoding a child this way also tests its
  // entries, and a problem in them is reported at the child's position.
  return each_entry(w, index, n, [&](int16_t, const uint8_t* key, RecordPosition) {
    std::memcpy(high, key, key_length);
    return true;
  });
}

// Walks one index level by level from its root.
bool check_tree(Walk& w, FileControlBlock* index, int16_t* levels, int32_t* keys) {
  *levels = 0;
  *keys = 0;
  const int key_length = index->header.key_length;
  const int member = index->header.member_number;
  RecordPosition level_first = index->header.root_node;
  // An index without a root is empty and sound: 0 levels and 0 keys.
  if (level_first == 0) return true;
  bool leaf_level = false;
  for (int16_t depth = 1; !leaf_level; ++depth) {
    RecordPosition position = level_first;
    RecordPosition previous = 0;
    uint8_t previous_high[max_key_length];
    bool have_previous = false;
    // first_child is where the next level begins. child_expected is the node the next entry of
    // this level must lead to, carried from one node to its right neighbour because the children
    // form one chain below the whole level.
    RecordPosition first_child = 0;
    RecordPosition child_expected = 0;
    int child_leaf = -1;
    int level_leaf = -1;
    while (position != 0) {
      CheckNode& n = w.a;
      if (!read_node(w, index, position, member, n)) return false;
      uint32_t place;
      place_of(w, position, &place);
      if (!mark_reached(w, position, place)) return false;
      ++w.result->nodes;
      if (level_leaf < 0) level_leaf = n.leaf;
      if (n.leaf != level_leaf) return fail(w, check_children, position, "node %u: leaves and non-leaf nodes on one level", position);
      if (depth == 1 && n.right != 0) return fail(w, check_links, position, "root %u has a right link", position);
      // Only leaves are linked both ways; a non-leaf node must have left_link 0.
      if (n.leaf ? n.left != previous : n.left != 0) {
        return fail(w, check_links, position, "node %u: left_link %u, node before %u", position, n.left, previous);
      }
      uint8_t last[max_key_length];
      bool have_last = false;
      const bool ok = each_entry(w, index, n, [&](int16_t i, const uint8_t* key, RecordPosition pointer) {
        // The first entry of a node is compared with the high key of the node to its left, so keys
        // ascend strictly over the whole level and not just within a node.
        const uint8_t* before = have_last ? last : (have_previous ? previous_high : nullptr);
        if (before && COMPARE_KEYS(key, before, index) <= 0) {
          return fail(w, check_key_order, position, "entry %d of node %u is not above the key before it", i, position);
        }
        std::memcpy(last, key, key_length);
        have_last = true;
        if (n.leaf) {
          ++*keys;
          return true;
        }
        // Tested before the comparison with child_expected, which is 0 once the last child has
        // been seen and would then match. It also keeps 0 free to mean that first_child is not set
        // yet.
        if (pointer == 0) return fail(w, check_children, position, "entry %d of node %u has child 0", i, position);
        if (first_child == 0) child_expected = first_child = pointer;
        if (pointer != child_expected) {
          return fail(w, check_children, position, "entry %d of node %u leads to %u, the level goes on at %u", i,
                      position, pointer, child_expected);
        }
        // The child is only looked at here and gets its reached bit when its own level is walked;
        // marking it now would make that walk report every child as reached twice.
        if (!read_node(w, index, pointer, member, w.b)) return false;
        if (child_leaf < 0) child_leaf = w.b.leaf;
        if (w.b.leaf != child_leaf) return fail(w, check_children, pointer, "children of one level differ in level");
        uint8_t child_high[max_key_length];
        if (!high_key_of(w, index, w.b, child_high)) return false;
        // The parent's key may lie above the child's high key but not below it, or keys the child
        // may hold would fall outside the range the parent gives it.
        if (COMPARE_KEYS(key, child_high, index) < 0) {
          return fail(w, check_separator, position, "entry %d of node %u is below the high key of child %u", i,
                      position, pointer);
        }
        // If the entries lead to 20 and then 21, node 20 must name 21 as its right link. After 21,
        // with right link 0, any further entry is a problem.
        child_expected = w.b.right;
        return true;
      });
      if (!ok) return false;
      // The node's high key closes its key range.
      uint8_t high[max_key_length];
      if (n.leaf) {
        std::memcpy(high, high_key_slot(index, n), key_length);
        // An empty leaf has no last key to compare, but its high key still takes part in the two
        // tests below.
        if (have_last && COMPARE_KEYS(last, high, index) > 0) {
          return fail(w, check_key_order, position, "leaf %u holds a key above its high key", position);
        }
      } else {
        std::memcpy(high, last, key_length);
      }
      if (have_previous && COMPARE_KEYS(high, previous_high, index) <= 0) {
        return fail(w, check_key_order, position, "high key of node %u is not above the one before", position);
      }
      std::memcpy(previous_high, high, key_length);
      have_previous = true;
      // The end of a level must be open to the highest possible key, so its last node closes with
      // all 0xFF.
      if (n.right == 0 && !all_ones(high, key_length)) {
        return fail(w, check_links, position, "last node %u of level %d does not end in all 0xFF", position, depth);
      }
      previous = position;
      position = n.right;
    }
    *levels = depth;
    leaf_level = level_leaf == 1;
    if (!leaf_level) {
      // The last child still has a right neighbour, so the level below goes on past the nodes this
      // level has entries for.
      if (child_expected != 0) {
        return fail(w, check_children, child_expected, "node %u of level %d has no parent entry", child_expected,
                    depth + 1);
      }
      // Not 0 here: a non-leaf node without entries and an entry with child 0 have both been
      // refused above.
      level_first = first_child;
    }
  }
  return true;
}

// Follows the chain of unused nodes through their right links. A node on it must carry
// free_node_mark as its left link and have neither entries nor a member number. Run after the
// trees, it finds a node that is still in use as reached twice.
bool walk_free_chain(Walk& w) {
  RecordPosition position = w.base->header.free_chain;
  while (position != 0) {
    if (!read_node(w, w.base, position, -1, w.a)) return false;
    uint32_t place;
    place_of(w, position, &place);
    if (!mark_reached(w, position, place)) return false;
    if (w.a.left != free_node_mark || w.a.count != 0 || w.a.member != 0) {
      return fail(w, check_free_chain, position, "node %u on the free chain is not marked free", position);
    }
    ++w.result->free_nodes;
    position = w.a.right;
  }
  return true;
}

// Looks for nodes that neither a tree nor the free chain led to. It relies on the bits of all
// earlier walks, so it has to come last.
bool check_coverage(Walk& w) {
  const FileHeader& h = w.base->header;
  if (h.file_kind == kind_index) {
    uint32_t unreached = 0;
    RecordPosition first = 0;
    for (uint32_t place = 0; place < w.places; ++place) {
      if (is_reached(w, place)) continue;
      // Only the first such node is named and the others are counted, so one lost subtree gives
      // one problem. With first_place 1024 and stride 512, place 3 is the node at 2560.
      if (unreached++ == 0) first = w.first_place + place * w.stride;
    }
    if (unreached == 0) return true;
    return fail(w, check_unreached, first, "node %u is in no tree and not on the free chain (%u such nodes)", first,
                unreached);
  }
  // position is the start of an area's data, with its header just before it. From 262 with
  // capacity 100 the next one is 262 + 100 + 6 = 368.
  RecordPosition position = w.first_place;
  while (position - area_header_size <= static_cast<uint32_t>(h.logical_end)) {
    uint8_t bytes[area_header_size];
    if (BLOCK_IO(io_read, w.base, position - area_header_size, bytes, area_header_size) != 0) {
      return fail(w, check_read_failed, position, "area header before %u unreadable", position);
    }
    const AreaHeader area = DECODE_AREA_HEADER(bytes);
    const uint16_t mark = area.mark;
    const uint16_t capacity = area.capacity;
    if (!KNOWN_AREA_MARK(mark)) {
      return fail(w, check_unreached, position, "area at %u has mark %04X", position, mark);
    }
    if (mark == mark_node && !is_reached(w, (position - w.first_place) / w.stride)) {
      return fail(w, check_unreached, position, "node area at %u is in no tree and not on the free chain", position);
    }
    position += capacity + static_cast<uint32_t>(area_header_size);
  }
  return true;
}

}  // namespace

// Checks the whole file that the index belongs to, not only the index asked for: trees sharing a
// file share its node places and free chain, so a node can be called lost only after all of them
// were walked. Returns the code of the first problem, 0 if there was none; later ones are counted
// and go to the hook.
int16_t CHECK_INDEX(int16_t file_number, IndexCheck* result, IndexProblemHook hook, void* context) {
  std::memset(result, 0, sizeof *result);
  Walk w;
  w.result = result;
  w.hook = hook;
  w.context = context;
  FileControlBlock* index = LOCATE_FILE(file_number);
  if (!index) {
    fail(w, check_read_failed, 0, "file %d not available (%d)", file_number, engine_error);
    emit(w, -1);
    return result->broken;
  }
  w.base = BASE_BLOCK(index);
  const FileHeader& h = w.base->header;
  if (h.file_kind == kind_fixed) {
    SET_ENGINE_ERROR(err_wrong_kind);
    fail(w, check_read_failed, 0, "file %d holds no index", file_number);
    emit(w, -1);
    return result->broken;
  }
  w.node_size = h.node_size;
  // Member blocks follow the base block in memory, so w.base[j] is member j and the loops run from
  // 0 to members inclusive. A variable file has just the one index at 0.
  const int16_t members = h.file_kind == kind_index ? h.member_count : 0;
  uint32_t unfit = 0;  // members whose header does not fit the node size
  for (int16_t j = 0; j <= members; ++j) {
    // The mask drops bit 0x10, so key types 0 and 0x10 are treated alike here.
    const uint8_t type = w.base[j].header.key_type & 0xEF;
    if ((type != 0 && type != 1 && type != 4 && type != 8 && type != 12) || !NODE_SHAPE_FITS(&w.base[j])) {
      fail(w, check_node_shape, 0, "index %d: key type %u or limits do not fit node size %u", j,
           w.base[j].header.key_type, h.node_size);
      // A tree is decoded with the limits from its header, so an index whose header does not fit
      // is left out of the tree walks below.
      unfit |= 1u << j;
      if (!emit(w, j)) return result->broken;
    }
  }
  // Has to come before the places are worked out, because that divides by the node size.
  if (w.node_size == 0) {  // no node places at all: nothing more to walk
    if (result->problems == 0) {
      fail(w, check_node_shape, 0, "node size 0");
      emit(w, -1);
    }
    return result->broken;
  }
  if (h.file_kind == kind_index) {
    const uint32_t header_end = static_cast<uint32_t>(members + 1) * header_size;
    // Rounds the end of the headers up to a whole node: headers ending at 1536 with nodes of 1024
    // bytes put the first node at 2048.
    w.first_place = (header_end + w.node_size - 1) / w.node_size * w.node_size;
    w.stride = w.node_size;
    const uint32_t end = static_cast<uint32_t>(h.logical_end) + 1;
    w.places = end > w.first_place ? (end - w.first_place) / w.stride : 0;
  } else {
    w.first_place = w.node_size + static_cast<uint32_t>(area_header_size);
    w.stride = w.node_size + static_cast<uint32_t>(area_header_size);
    const uint32_t end = static_cast<uint32_t>(h.logical_end) + 1;
    // An upper bound rather than a count, as records take up part of the file; the extra place
    // covers the remainder of the division. With node size 256 and logical_end 835 this is (836 -
    // 262) / 262 + 1 = 3 places, and a node at 580 has place 1.
    w.places = end > w.first_place ? (end - w.first_place) / w.stride + 1 : 0;
  }
  const uint32_t bitmap_bytes = (w.places + 7) / 8;
  const uint32_t chunks = (bitmap_bytes + reached_chunk - 1) / reached_chunk;
  if (chunks > reached_chunks) {
    fail(w, check_too_large, 0, "%u node places", w.places);
    emit(w, -1);
    return result->broken;
  }
  bool allocated = true;
  for (uint32_t c = 0; c < chunks; ++c) {
    // The last block takes what is left: 40000 bytes of bits make one block of 32768 and one of
    // 7232.
    const uint32_t bytes = std::min(reached_chunk, bitmap_bytes - c * reached_chunk);
    w.reached[c] = static_cast<uint8_t*>(ENGINE_ALLOC(static_cast<uint16_t>(bytes), 1));
    allocated = allocated && w.reached[c] != nullptr;
  }
  w.a.image = static_cast<uint8_t*>(ENGINE_ALLOC(w.node_size, 1));
  w.b.image = static_cast<uint8_t*>(ENGINE_ALLOC(w.node_size, 1));
  // From the first allocation on there is no early return, so both branches come to the release at
  // the end.
  if (!allocated || !w.a.image || !w.b.image) {
    SET_ENGINE_ERROR(err_no_memory);
    fail(w, check_too_large, 0, "no memory for the check");
    emit(w, -1);
  } else {
    // Each tree is walked to its first problem; a broken tree leaves the
    // others checked. The places no walk reached tell something only when
    // every walk went through.
    bool going = true;
    for (int16_t j = 0; going && j <= members; ++j) {
      if (unfit & (1u << j)) continue;
      int16_t levels;
      int32_t keys;
      check_tree(w, &w.base[j], &levels, &keys);
      // All trees are walked, but levels and keys describe only the index of the file number that
      // was passed in. If its tree is broken they cover just the part walked before the problem.
      if (w.base + j == index) {
        result->levels = levels;
        result->keys = keys;
      }
      // The walks' own return values can be ignored, since a failed walk has left its code in w
      // and emit reads it there.
      going = emit(w, j);
    }
    if (going) {
      walk_free_chain(w);
      going = emit(w, -1);
    }
    if (going && result->problems == 0) {
      check_coverage(w);
      emit(w, -1);
    }
  }
  ENGINE_FREE(w.b.image);
  ENGINE_FREE(w.a.image);
  for (uint8_t* chunk : w.reached) ENGINE_FREE(chunk);
  return result->broken;
}
