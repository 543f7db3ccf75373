// The node buffer cache: lookup by (owning file number, node position),
// least-recently-used replacement by 16-bit stamps, node transfers through
// the base block of the owning index, and the entries of a node (layout and
// invariants in engine/node_buffer.h).
#pragma once

#include <cstdint>

#include "engine/file_control_block.h"
#include "engine/node_buffer.h"

// The buffer holding the node at position in F's index, read if not cached;
// nullptr with engine_error set when a write-back or the read fails.
// Position 0 is fatal_zero_node.
NodeBuffer* GET_NODE(FileControlBlock* index, RecordPosition position);
// Given nullptr, the least recently used buffer (earliest on ties), written
// back first when changed; nullptr when that write fails. Given a buffer,
// the same treatment of that buffer.
NodeBuffer* REUSE_BUFFER(NodeBuffer* buffer);
// Gives the buffer the next stamp, renumbering the pool when the clock wraps.
void TOUCH_BUFFER(NodeBuffer* buffer);
// Fills the buffer with the node at position of F's index; 0 or the transfer's
// code (the buffer then holds nothing). A node of another member is
// fatal_read_member; a node that cannot fit its node size is
// fatal_negative_count (negative entry count) or fatal_entry_overrun.
int16_t READ_NODE(NodeBuffer* buffer, RecordPosition position, FileControlBlock* index);
// Forgets the node the buffer holds (changes not stored included), so that
// its next fetch reads it from the file.
void DROP_BUFFER(NodeBuffer* buffer);

// Sets entry_count, stamps, marks changed and writes at once; 0 or the
// transfer's code, after which the buffer holds nothing (the cache agrees
// with the file again). A negative count is fatal_negative_count.
int16_t STORE_NODE(NodeBuffer* buffer, int16_t count);
// Address of a leaf's high key in the image (entries + leaf_byte_limit).
uint8_t* HIGH_KEY_SLOT(NodeBuffer* buffer);
// Child position of entry n of a non-leaf node; fatal_no_position_stored in
// layout 0.
RecordPosition CHILD_AT(NodeBuffer* buffer, int16_t n);
// Record position of entry n of a leaf.
RecordPosition POSITION_AT(NodeBuffer* buffer, int16_t n);

// Sets a buffer's level fields (leaf_flag, max_entries, byte_limit,
// entry_layout) from its index's header.
void SET_NODE_LEVEL(NodeBuffer* buffer, FileControlBlock* index, bool leaf);
// Whether the index's header limits keep entries and the high key inside
// its node size and the node size inside the node image; CHECK_NODE_SHAPE
// ends through ENGINE_FATAL (fatal_entry_overrun) when they do not.
bool NODE_SHAPE_FITS(FileControlBlock* index);
void CHECK_NODE_SHAPE(FileControlBlock* index);
