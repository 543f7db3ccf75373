// Whether two DOS paths name one file on the host, and what kind of entry a
// path names, for the checks that keep a run from writing over a file it
// must not touch.
#pragma once

namespace platform {

// True when a and b name the same file: both present and the same file by
// identity (device and inode: a hard link, a symbolic link or another case
// of the name is the same file), or, when either is missing, names of one
// directory (by identity) that are equal but for the case of ASCII letters,
// as DOS takes a name. False when a path does not resolve.
bool SAME_FILE(const char* a, const char* b);

// What stands at a DOS path (symbolic links followed).
enum class EntryKind { missing, regular, other };
EntryKind ENTRY_KIND(const char* path);

}  // namespace platform
