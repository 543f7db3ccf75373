// The one file-system interface of the system. Every file call of the record
// manager, the driver and the tools passes through `platform::fs()`; nothing
// else talks to the host file system. A test replaces the interface with
// `set_fs` (see fault_file_system.h) to fail a chosen call.
//
// The calls follow the DOS services they stand in for:
//
//   open           function 3Dh  open an existing file (mode byte below)
//   create         function 3Ch  create, or empty an existing file; read-write
//   extended_open  function 6Ch  open/create with an action code
//   read / write   functions 3Fh / 40h
//   seek           function 42h
//   close          function 3Eh
//   get/set_file_time  function 57h
//   rename         function 56h
//   remove         function 41h
//   sync           function 68h  commit a file's data to the disk
//   sync_directory (no DOS call)  commit a directory's entries (renames,
//                  creates, deletes) to the disk; DOS writes them at once
//   last_error     function 59h  extended error code of the last failure
//   free_space     function 36h  free bytes on the disk that holds a path
//
// Paths are DOS paths, resolved on the host as host_path.h describes. A name
// is one file whatever its case: create, extended_open and the target of
// rename find an existing file under any case of its name (create empties it,
// rename refuses it); only a file that comes into being takes the name as
// given.
//
// Handles are host file descriptors, closed when another program is run in
// place of this one (environment.h), which releases their locks too.
//
// Open mode byte (functions 3Dh and 6Ch): bits 0-2 access, bits 4-6 sharing,
// bit 7 not inherited; for 6Ch also bit 13 (0x2000): report critical errors
// as failures instead of handing them to the critical-error handler.
//
// Sharing is emulated with advisory locks so that two processes of this
// system never both hold a data file open for writing: compatibility, deny-all
// and deny-write opens of a writable file take an exclusive lock, read-only
// opens in those modes a shared lock, deny-none opens no lock. A lock that
// another process holds fails the open with error 32 (sharing violation).
// Locks of one process never conflict with each other.
//
// Short transfers: read returns the bytes it could read (0 at the end of the
// file); the bytes of the buffer beyond the count returned are unspecified.
// write returns the bytes stored; fewer than asked means the disk is full
// (no error code is set for a short write, as under DOS).
//
// Critical errors: a device-level host failure (I/O error, read-only file
// system, no medium, ...) is handed to the installed critical-error handler
// (critical_error.h), and the call is retried or failed as the handler
// answers. Without a handler the call fails at once. open_fail_on_critical,
// given to open or extended_open, stays with the handle: its transfers report
// device failures directly too. A close is never retried; the handle is gone
// after it whatever it returns. Nor is a sync (of a file or a directory): it
// fails at once, without the handler, since a host that failed to write
// bytes back may have dropped them, and a sync that then succeeds would
// commit a file without them.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

// DOS extended error codes that the layer reports.
inline constexpr uint16_t dos_invalid_function = 1;
inline constexpr uint16_t dos_file_not_found = 2;
inline constexpr uint16_t dos_path_not_found = 3;
inline constexpr uint16_t dos_too_many_open_files = 4;
inline constexpr uint16_t dos_access_denied = 5;
inline constexpr uint16_t dos_invalid_handle = 6;
inline constexpr uint16_t dos_not_enough_memory = 8;
inline constexpr uint16_t dos_bad_format = 11;           // exec: not a runnable program
inline constexpr uint16_t dos_invalid_access = 12;       // access or sharing bits out of range
inline constexpr uint16_t dos_invalid_drive = 15;
inline constexpr uint16_t dos_not_same_device = 17;
inline constexpr uint16_t dos_write_protected = 19;
inline constexpr uint16_t dos_drive_not_ready = 21;
inline constexpr uint16_t dos_seek_error = 25;
inline constexpr uint16_t dos_write_fault = 29;
inline constexpr uint16_t dos_read_fault = 30;
inline constexpr uint16_t dos_general_failure = 31;
inline constexpr uint16_t dos_sharing_violation = 32;
inline constexpr uint16_t dos_lock_violation = 33;
inline constexpr uint16_t dos_sharing_buffer_exceeded = 36;  // the host has no lock to give
inline constexpr uint16_t dos_disk_full = 39;
inline constexpr uint16_t dos_file_exists = 80;

// Access codes, bits 0-2 of the open mode byte.
inline constexpr uint16_t access_read_only = 0x00;
inline constexpr uint16_t access_write_only = 0x01;
inline constexpr uint16_t access_read_write = 0x02;
// Sharing modes, bits 4-6.
inline constexpr uint16_t share_compatibility = 0x00;
inline constexpr uint16_t share_deny_all = 0x10;
inline constexpr uint16_t share_deny_write = 0x20;
inline constexpr uint16_t share_deny_read = 0x30;
inline constexpr uint16_t share_deny_none = 0x40;
inline constexpr uint16_t open_no_inherit = 0x80;
inline constexpr uint16_t open_fail_on_critical = 0x2000;
// A host extension: every write of the handle lands at the file's end as
// the host finds it then, whatever the handle's position, so that lines
// that several programs add to one file never overwrite each other. File
// systems that keep no such files may leave it alone.
inline constexpr uint16_t open_append = 0x4000;

// Action codes of extended_open: low nibble when the file exists
// (1 open, 2 replace), high nibble when it is absent (1 create, 0 fail).
inline constexpr uint16_t action_open_if_exists = 0x01;
inline constexpr uint16_t action_replace_if_exists = 0x02;
inline constexpr uint16_t action_create_if_absent = 0x10;

// Seek origins of function 42h.
inline constexpr int seek_from_start = 0;
inline constexpr int seek_from_current = 1;
inline constexpr int seek_from_end = 2;

// A file handle: nonnegative, below 32768. A negative value means failure.
using Handle = int;

// What makes a file the file it is, whatever name reaches it: the host's
// device and inode (a DOS name, a host name, a link or another case of the
// name all give the same identity).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool regular = true;  // a plain file (not a directory, device or pipe)
  bool operator==(const FileIdentity&) const = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing file. Returns a handle, or -1 with last_error set.
  virtual Handle open(const char* path, uint16_t mode) = 0;
  // Creates the file, or empties it if present, open for reading and
  // writing in compatibility mode. attributes: 0 = normal.
  virtual Handle create(const char* path, uint16_t attributes) = 0;
  // Extended open/create. action as above; mode as the open mode byte plus
  // open_fail_on_critical. Returns a handle, or -1.
  virtual Handle extended_open(const char* path, uint16_t mode, uint16_t attributes,
                               uint16_t action) = 0;
  // Reads up to count bytes; returns the count read (0 at end of file) or -1.
  virtual int32_t read(Handle handle, void* buffer, uint32_t count) = 0;
  // Writes count bytes; returns the count written (short = disk full) or -1.
  virtual int32_t write(Handle handle, const void* buffer, uint32_t count) = 0;
  // Moves the file pointer; returns the new offset, or -1.
  virtual int64_t seek(Handle handle, int64_t offset, int origin) = 0;
  // Closes the handle; returns 0, or -1.
  virtual int close(Handle handle) = 0;
  // The file's date and time in DOS packed form; return 0, or -1.
  virtual int get_file_time(Handle handle, uint16_t* date, uint16_t* time) = 0;
  virtual int set_file_time(Handle handle, uint16_t date, uint16_t time) = 0;
  // Renames a file; fails (-1) when the new name exists. Returns 0 or -1.
  virtual int rename(const char* old_path, const char* new_path) = 0;
  // Deletes a file; returns 0, or -1.
  virtual int remove(const char* path) = 0;
  // Commits every byte written through the handle to the disk (what must
  // survive a power cut); returns 0, or -1.
  virtual int sync(Handle handle) = 0;
  // Commits the entries of the directory that holds path (the file itself
  // need not exist) to the disk, so a rename or delete survives a power cut;
  // returns 0, or -1.
  virtual int sync_directory(const char* path) = 0;
  // Asks the host to begin writing to the disk what it holds of the file,
  // without waiting, so that a later sync of it has less left to wait for.
  // A hint: it commits nothing (only sync does), reports nothing and may do
  // nothing at all, as it does by default.
  virtual void start_writeback(Handle) {}
  // The DOS extended error code of the last failing call, 0 if none failed.
  virtual uint16_t last_error() = 0;
  // The identity of the file or directory at path (resolved as every other
  // path). Returns 0, or -1 with last_error set: 2 when it is not there in
  // a directory that is, 3 when its directory is missing.
  virtual int file_identity(const char* path, FileIdentity* identity) = 0;
  // The bytes free for this account on the file system of the directory
  // that holds path (the file itself need not exist). Returns 0, or -1
  // with last_error set (3 when the directory is missing).
  virtual int free_space(const char* path, uint64_t* bytes) = 0;
  // Closes the handle and opens path again with mode, as the record manager
  // does after it grew a file (DOS writes the new size into the file's
  // directory entry at the close). Returns a handle whose file pointer is at
  // 0, or reopen_close_failed (the handle is gone) or reopen_open_failed,
  // last_error set. By default close then open; a file system under which
  // no one could tell the difference may keep the handle instead.
  virtual Handle reopen(Handle handle, const char* path, uint16_t mode);
};

inline constexpr Handle reopen_close_failed = -1;
inline constexpr Handle reopen_open_failed = -2;

// The file system in use: the host's behind its read-ahead and write-behind
// (buffered_file_system.h) unless a test installed another.
FileSystem& fs();
// Installs a file system (not owned); nullptr puts the buffered host's back.
void set_fs(FileSystem* replacement);
// The host file system itself, unbuffered, for wrappers that forward to it.
FileSystem& host_fs();

// Whether the two paths name one file, through fs(): both files there with
// the same identity, or both missing under names that differ at most in
// case in one directory (the entry a swap cut off left empty). False when
// either cannot be looked at, or one is there and the other not.
bool same_file(const char* a, const char* b);

// Whether the two paths reach one entry of one directory: the same name as
// the host finds each (case and all; a missing file under the name given)
// in directories of the same identity. Unlike same_file it holds while
// another program renames a new file into that entry between the two
// looks. False when a directory cannot be looked at.
bool same_entry(const char* a, const char* b);

// What stands at a path, through fs().
enum class EntryKind { missing, regular, other };
EntryKind entry_kind(const char* path);

}  // namespace platform
