// The user and member file definitions. Their base names are the paths
// user_path and member_path, which the configuration fills.

#include "isam/isam_definitions.h"

// user_def and member_def point at these arrays, so filling an array names its file.
char user_path[config_path_size];
char member_path[config_path_size];

namespace {

const KeySegment user_index_segments[] = {{16, 16, 0}, {0, 16, 0}};
const KeySegment level_index_segments[] = {{102, 2, 0x18}, {16, 16, 0}};
const KeySegment handle_index_segments[] = {{32, 15, 2}};
const KeySegment sequence_idx_segments[] = {{104, 4, 3}};

// Array order fixes the key numbers and must match the _k constants. level_index, which allows
// duplicates, is four bytes longer than its segments: 2 + 16 = 18 against 22.
const IndexDef user_indexes[] = {
    {32, 0, 0, 1, 0x20, 2, user_index_segments, "user_index"},
    {22, 0, 1, 1, 0x20, 2, level_index_segments, "level_index"},
    {15, 0, 0, 1, 0x20, 1, handle_index_segments, "handle_index"},
    {4, 0, 0, 0, 0, 1, sequence_idx_segments, "sequence_idx"},
};

// usernum leads, so one user's memberships lie together and its 4 bytes alone select them.
const KeySegment usernum_idx_segments[] = {{1, 4, 0}, {5, 2, 0}};
const KeySegment forum_idx_segments[] = {{5, 2, 0}};

const IndexDef member_indexes[] = {
    {6, 0, 0, 1, 0, 2, usernum_idx_segments, "usernum_idx"},
    {6, 0, 1, 1, 0, 1, forum_idx_segments, "forum_idx"},
};

}  // namespace

// The 4 here and the 2 in member_def count the entries of their index arrays.
IsamFileDef user_def = {user_path, -1, 414, 4096, 50, 4, 4096, 50, user_indexes, "first", "fmes", 0};
IsamFileDef member_def = {member_path, -1, 26, 4096, 50, 2, 4096, 50, member_indexes, "seq", "ljoined", 0};
