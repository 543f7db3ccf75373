// The journal of a pack's changes outside its new file: the counters that
// the message pack lowers, the memberships of the users that the user pack
// removes, the attachments of removed messages.
//
// The pack gathers them during its walk and, once the new file is whole and
// synced, writes them to X.JNL beside the data file X.DAT (synced, with the
// directory), then marks every file that they change (update_flag 99,
// synced). Only then does the swap begin. After the swap the entries are
// applied, the changed files synced, the marks cleared where the change
// left the file's index right (counters) and kept where the rebuild tool
// must rebuild it (member records deleted), then the journal goes.
//
// Every entry can be applied twice with the same result: a counter's new
// value (not "minus one"), "delete the member records of user N if
// present", "delete attachment A if present". A run cut off anywhere
// therefore leaves a journal that the next run of the utility or the
// rebuild tool finishes (FINISH_JOURNAL) before anything else:
//   - X.DAT is the journal's new file: the swap was done, the entries are
//     applied (again);
//   - X.DAT is the journal's old file: the swap never happened, the old file
//     still holds those messages and users: the journal is dropped and the
//     marks it set are cleared (nothing was changed under them);
//   - the journal is torn or fails its checksum: it was never whole, so the
//     swap never began (the journal is synced before the swap): dropped;
//   - X.DAT is neither: the journal is left, and the caller says so.
// A swap cut off between its renames is finished by the utility first
// (RESUME_SWAP), so that X.DAT is then the new file.
//
// Lives below the driver: it prints nothing and never exits, so that the
// rebuild tool links it as well as the utility.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/file_control_block.h"

// What tells a data file from another: its 64-byte header with the open-mode
// word and the update flag zeroed (an open may rewrite the one, the mark the
// other), and its length.
struct FileIdentity {
  uint8_t header[header_size] = {};
  uint32_t length = 0;
  bool operator==(const FileIdentity& other) const;
};

// A file that the journal changes, by its data file's path as the
// configuration gives it (base + ".DAT"). keep_mark: the change leaves the
// file's index for the rebuild tool (member records deleted), so the mark
// stays once the entries are applied.
struct ChangedFile {
  std::string path;
  bool keep_mark = false;
};

// The counter of one record of a fixed-length changed file: at position,
// the record whose bytes [id_offset, id_offset + id.size()) are id gets value
// at counter_offset (2 bytes). A record that no longer bears id is left.
struct CounterEntry {
  uint8_t file = 0;  // index into changed
  uint32_t position = 0;
  uint16_t id_offset = 0;
  std::string id;  // at most 8 bytes
  uint16_t counter_offset = 0;
  uint16_t value = 0;
};

// Every member record (fixed-length, usernum at offset 1) of user usernum in
// the changed file goes.
struct MembershipEntry {
  uint8_t file = 0;
  uint32_t usernum = 0;
};

// The greatest usernum that a member record holds: the member pack drops a
// record of any other.
inline constexpr uint32_t max_member_usernum = 1000000;

// A set of usernums: those from 0 to max_member_usernum one bit each (bit
// n % 8 of byte n / 8), so that it costs the same memory however many users
// it holds: 125 KiB once the first is added, nothing while empty. A larger
// number (a member record that the member pack has not yet dropped) is kept
// in a sorted list beside the map.
class UserMap {
 public:
  static constexpr uint32_t byte_count = max_member_usernum / 8 + 1;
  void add(uint32_t usernum);
  bool contains(uint32_t usernum) const;
  bool empty() const;
  void clear() {
    std::vector<uint8_t>().swap(bytes_);
    above_.clear();
  }
  // The numbers above max_member_usernum, ascending.
  const std::vector<uint32_t>& above() const { return above_; }
  // The map's bytes, byte_count of them (or none while nothing was added).
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Takes byte_count bytes as the map; false for another count.
  bool assign(const uint8_t* bytes, size_t count);
  bool operator==(const UserMap& other) const;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> above_;
};

// Every member record of every user of users in the changed file goes: the
// form that the user pack writes, one entry however many users go. Only the
// map is written; the numbers above it go as membership entries.
struct MembershipMapEntry {
  uint8_t file = 0;
  UserMap users;
};

struct SideEffectJournal {
  std::string data_path;  // X.DAT as the run names it
  FileIdentity new_file;  // the packer's new file, X.TMP before the swap
  FileIdentity old_file;  // X.DAT before the swap
  std::vector<ChangedFile> changed;
  std::vector<CounterEntry> counters;
  std::vector<MembershipEntry> memberships;  // as journals of the first version wrote them
  std::vector<MembershipMapEntry> membership_maps;
  std::vector<std::string> attachments;  // paths of files to delete

  bool empty() const {
    return counters.empty() && memberships.empty() && membership_maps.empty() && attachments.empty();
  }
};

// X.DAT -> X.JNL (the last three characters replaced; x.jnl beside a
// lower-case x.dat, platform::sibling_name).
std::string JOURNAL_NAME(const std::string& data_path);
// Reads the identity of the file at path; false when it cannot be read.
bool READ_IDENTITY(const std::string& path, FileIdentity* identity);

// The journal's bytes and their reading back.
std::string ENCODE_JOURNAL(const SideEffectJournal& journal);
// False for a journal that is torn, of another version or fails its
// checksum.
bool DECODE_JOURNAL(const std::string& bytes, SideEffectJournal* journal);

// Of the users given (ascending), those that have an active record in the
// member file at member_data (all of them when it cannot be read), ascending:
// a removed user without memberships needs no entry, and the member file
// no mark. each, when given, is called for every such active record in file
// order: its position, its bytes and the record length.
using EachMembership = std::function<void(uint32_t position, const uint8_t* slot, uint32_t length)>;
std::vector<uint32_t> USERS_WITH_MEMBERSHIPS(const std::string& member_data, const std::vector<uint32_t>& users,
                                             const EachMembership& each = {});
// The same for a map of users, in a map: the walk keeps no list of them.
UserMap USERS_WITH_MEMBERSHIPS(const std::string& member_data, const UserMap& users, const EachMembership& each = {});

// Writes the journal to JOURNAL_NAME(data_path), syncs it and its
// directory, then marks every changed file that is there (update_flag 99,
// synced). "" or what failed; after a failure the caller deletes the
// journal (DROP_JOURNAL) and changes nothing.
std::string WRITE_JOURNAL(const SideEffectJournal& journal);

enum class JournalOutcome {
  none,      // no journal
  applied,   // X.DAT was its new file: entries applied, journal deleted
  dropped,   // X.DAT was its old file, or the journal was torn: deleted
  pending,   // the entries could not all be applied: journal and marks kept
  mismatch,  // X.DAT is neither its old nor its new file: left alone
};

struct JournalResult {
  JournalOutcome outcome = JournalOutcome::none;
  std::string failure;  // pending / mismatch: what stood in the way, naming the file
  std::vector<std::string> attachments_left;  // pending: attachments that did not go
};

// Finishes the journal of the data file at data_path, if there is one, as
// described at the top. Claims each changed file for the rest of the run
// before it changes it (one held by another process leaves the journal
// pending).
JournalResult FINISH_JOURNAL(const std::string& data_path);
// Applies the journal's entries as for a new X.DAT, syncs, clears the marks
// that may go, deletes the journal file; the road of FINISH_JOURNAL.
JournalResult APPLY_JOURNAL(const SideEffectJournal& journal);
// Deletes the journal of data_path and clears the marks it set (nothing was
// applied), then syncs the directory.
void DROP_JOURNAL(const SideEffectJournal& journal);
