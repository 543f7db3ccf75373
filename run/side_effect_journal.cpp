// The journal of a pack's side effects, X.JNL beside X.DAT.
//
// Byte layout, little-endian (platform/byte_order.h); a text is a 2-byte
// length and its bytes, without a terminator:
//
//   off   size  field
//    0     8    magic "KIVJNL\r\n"
//    8     2    version, 2 (1 is read as well: no membership map entries)
//   10   text   data_path, X.DAT as the run names it
//    .    64    new_file.header (open-mode word, bytes 8-9, and update flag,
//               byte 16, zeroed)
//    .     4    new_file.length
//    .    64    old_file.header, the same
//    .     4    old_file.length
//    .     1    changed files, n (at most 255); then n times:
//    .     1      keep_mark (0 or 1)
//    .   text     path of the changed data file
//    .     4    counter entries; then each:
//    .     1      file (index into the changed files)
//    .     4      position of the record
//    .     2      id_offset
//    .     1      id length (at most 8), then the id's bytes
//    .     2      counter_offset
//    .     2      value, the counter's new value
//    .     4    membership entries; then each:
//    .     1      file
//    .     4      usernum
//    .     1    membership map entries (version 2 on; none in version 1);
//               then each:
//    .     1      file
//    .     4      byte count, 125001
//    .  125001    bit n % 8 of byte n / 8: the member records of usernum n go
//    .     4    attachment entries; then each a text, the file's path
//    .     4    CRC-32 (IEEE, reflected, as zip files use it) of every byte
//               before it
//
// Invariants:
//   1. A journal on disk is whole (its checksum matches) before the first
//      mark is written, and the marks are on disk before the swap begins.
//   2. Nothing that the journal describes is changed while X.DAT is its old
//      file; the entries are applied only once X.DAT is its new file.
//   3. The journal is deleted only after every file it changed is synced.
//
// The changes are made with plain reads and writes of the host layer, not
// through the record manager: the changed files are marked meanwhile, which
// the record manager refuses to open. A fixed-length data file of record
// length r has its first slot at FIRST_SLOT(r) and its slots up to
// logical_end; a deleted slot has 0xFF in its first byte and the next
// deleted slot's position in its next four. A member record deleted here
// goes on the front of that chain and out of active_count, its index
// entries left to the rebuild tool (the file stays marked until it has
// rebuilt both member indexes).

#include "run/side_effect_journal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/file_system.h"
#include "platform/host_path.h"
#include "platform/run_lock.h"

namespace {

constexpr char journal_magic[8] = {'K', 'I', 'V', 'J', 'N', 'L', '\r', '\n'};
constexpr uint16_t journal_version = 2;
constexpr uint16_t first_journal_version = 1;
constexpr uint16_t open_mode_offset = 8;
constexpr uint16_t update_flag_at = 16;
constexpr uint16_t active_count_at = 20;
constexpr uint16_t free_chain_at = 24;
constexpr uint8_t rebuild_flag = 99;
constexpr uint8_t deleted_slot = 0xFF;
constexpr int member_usernum_offset = 1;
constexpr size_t max_id = 8;
constexpr uint16_t rw_shared = platform::access_read_write | platform::share_deny_none;
constexpr uint16_t read_shared = platform::access_read_only | platform::share_deny_none;

uint32_t CRC32(const uint8_t* bytes, size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The journal's bytes, built front to back.
struct Writer {
  std::string bytes;
  void u8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    uint8_t b[2];
    platform::put_le16(b, v);
    bytes.append(reinterpret_cast<char*>(b), 2);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    platform::put_le32(b, v);
    bytes.append(reinterpret_cast<char*>(b), 4);
  }
  void raw(const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); }
  void text(const std::string& s) {
    u16(static_cast<uint16_t>(s.size()));
    bytes.append(s);
  }
  void identity(const FileIdentity& id) {
    raw(id.header, header_size);
    u32(id.length);
  }
};

// Reads the journal's bytes front to back; ok turns false at the first read
// past the end.
struct Reader {
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;
  const uint8_t* take(size_t n) {
    if (!ok || bytes.size() - at < n) {
      ok = false;
      return nullptr;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    at += n;
    return p;
  }
  uint8_t u8() {
    const uint8_t* p = take(1);
    return p ? p[0] : 0;
  }
  uint16_t u16() {
    const uint8_t* p = take(2);
    return p ? platform::get_le16(p) : 0;
  }
  uint32_t u32() {
    const uint8_t* p = take(4);
    return p ? platform::get_le32(p) : 0;
  }
  std::string text() {
    const uint16_t n = u16();
    const uint8_t* p = take(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  void identity(FileIdentity* id) {
    if (const uint8_t* p = take(header_size)) std::memcpy(id->header, p, header_size);
    id->length = u32();
  }
};

// A set of user numbers asked once for each member record of a file: a bit
// a number over the span the numbers cover, or, for a span too wide for
// that, the sorted numbers searched.
class UserSet {
 public:
  explicit UserSet(const std::vector<uint32_t>& users) : sorted_(users) {
    std::sort(sorted_.begin(), sorted_.end());
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    if (sorted_.empty()) return;
    low_ = sorted_.front();
    span_ = static_cast<uint64_t>(sorted_.back()) - low_ + 1;
    if (span_ > max_span) return;
    bits_.assign(static_cast<size_t>((span_ + 63) / 64), 0);
    for (const uint32_t user : sorted_) bits_[(user - low_) / 64] |= uint64_t{1} << ((user - low_) % 64);
  }
  bool contains(uint32_t user) const {
    if (sorted_.empty()) return false;
    const uint64_t at = static_cast<uint64_t>(user) - low_;
    if (user < low_ || at >= span_) return false;
    if (!bits_.empty()) return (bits_[at / 64] >> (at % 64)) & 1;
    return std::binary_search(sorted_.begin(), sorted_.end(), user);
  }
  // Which numbers of a set (that outlives it) were seen.
  class Found {
   public:
    explicit Found(const UserSet& set)
        : set_(set), seen_(set.bits_.empty() ? (set.sorted_.size() + 63) / 64 : set.bits_.size(), 0) {}
    // A number of the set, seen.
    void note(uint32_t user) {
      const uint64_t at = set_.bits_.empty() ? static_cast<uint64_t>(std::lower_bound(set_.sorted_.begin(),
                                                                                      set_.sorted_.end(), user) -
                                                                     set_.sorted_.begin())
                                             : static_cast<uint64_t>(user) - set_.low_;
      seen_[at / 64] |= uint64_t{1} << (at % 64);
    }
    // The numbers seen, ascending, each once.
    std::vector<uint32_t> numbers() const {
      std::vector<uint32_t> seen;
      for (size_t i = 0; i < set_.sorted_.size(); ++i) {
        const uint64_t at = set_.bits_.empty() ? i : static_cast<uint64_t>(set_.sorted_[i]) - set_.low_;
        if ((seen_[at / 64] >> (at % 64)) & 1) seen.push_back(set_.sorted_[i]);
      }
      return seen;
    }

   private:
    const UserSet& set_;
    std::vector<uint64_t> seen_;
  };

 private:
  static constexpr uint64_t max_span = uint64_t{1} << 24;  // 2 MiB of bits
  std::vector<uint32_t> sorted_;
  std::vector<uint64_t> bits_;
  uint32_t low_ = 0;
  uint64_t span_ = 0;
};

bool READ_AT(platform::Handle handle, uint32_t position, void* buffer, uint32_t length) {
  platform::FileSystem& fs = platform::fs();
  return fs.seek(handle, position, platform::seek_from_start) == position &&
         fs.read(handle, buffer, length) == static_cast<int32_t>(length);
}

bool WRITE_AT(platform::Handle handle, uint32_t position, const void* buffer, uint32_t length) {
  platform::FileSystem& fs = platform::fs();
  return fs.seek(handle, position, platform::seek_from_start) == position &&
         fs.write(handle, buffer, length) == static_cast<int32_t>(length);
}

std::string DOS_FAILURE(const std::string& what, const std::string& path) {
  return what + " " + path + ", DOS error " + std::to_string(platform::fs().last_error());
}

// Writes flag as the update flag of the data file at path and syncs it. A
// file that is not there needs no mark: "".
std::string SET_UPDATE_FLAG(const std::string& path, uint8_t flag) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(path.c_str(), rw_shared);
  if (handle < 0) {
    if (fs.last_error() == platform::dos_file_not_found) return "";
    return DOS_FAILURE("cannot open", path);
  }
  const bool done = WRITE_AT(handle, update_flag_at, &flag, 1) && fs.sync(handle) == 0;
  std::string failure = done ? "" : DOS_FAILURE("cannot write the mark of", path);
  if (fs.close(handle) != 0 && failure.empty()) failure = DOS_FAILURE("cannot close", path);
  return failure;
}

// Applies the counter and membership entries of changed file `index` to the
// file at its path, and syncs it. "" or what failed.
std::string APPLY_TO_FILE(const SideEffectJournal& journal, uint8_t index) {
  const std::string& path = journal.changed[index].path;
  platform::FileSystem& fs = platform::fs();
  const uint16_t claimed = platform::claim_file(path.c_str());
  if (claimed == platform::dos_file_not_found) return "";  // nothing there to change
  if (claimed == platform::dos_sharing_violation) return path + " is held by another program";
  // Alone on the file while it changes: another program's open is refused.
  const platform::Handle handle = fs.open(path.c_str(), platform::access_read_write | platform::share_deny_all);
  if (handle < 0) {
    const uint16_t dos = fs.last_error();
    if (dos == platform::dos_sharing_violation || dos == platform::dos_lock_violation)
      return path + " is held by another program";
    return DOS_FAILURE("cannot open", path);
  }

  std::string failure;
  uint8_t header_bytes[header_size];
  FileHeader header{};
  if (!READ_AT(handle, 0, header_bytes, header_size)) failure = DOS_FAILURE("cannot read the header of", path);
  if (failure.empty()) {
    DECODE_HEADER(header_bytes, &header);
    if (header.file_kind != kind_fixed || header.record_length < 5 || header.logical_end < 0)
      failure = path + " is not a fixed-length data file";
  }
  const uint32_t r = header.record_length;

  // The counters, in the file's order: one write a record.
  std::vector<const CounterEntry*> counters;
  for (const CounterEntry& c : journal.counters)
    if (c.file == index) counters.push_back(&c);
  std::sort(counters.begin(), counters.end(),
            [](const CounterEntry* a, const CounterEntry* b) { return a->position < b->position; });
  // The records of counters that lie close together are read as one
  // window of at most counter_window bytes, changed there, and the stretch
  // from the first changed counter to the last written back in one write:
  // few host calls, and few runs of pages for the sync to write.
  constexpr uint32_t counter_window = 256 * 1024;
  constexpr uint32_t writeback_step = 1 << 20;
  uint32_t unstarted = 0;  // bytes written since the writing to the disk last began
  std::vector<uint8_t> window;
  for (size_t first = 0; first < counters.size() && failure.empty();) {
    const uint32_t start = counters[first]->position;
    size_t past = first + 1;
    while (past < counters.size() && counters[past]->position - start + r <= counter_window) ++past;
    const uint32_t length = counters[past - 1]->position - start + r;
    window.resize(length);
    if (!READ_AT(handle, start, window.data(), length)) {
      failure = DOS_FAILURE("cannot read a record of", path);
      break;
    }
    uint32_t changed_from = length;
    uint32_t changed_to = 0;
    for (size_t i = first; i < past; ++i) {
      const CounterEntry* c = counters[i];
      if (c->id_offset + c->id.size() > r || c->counter_offset + 2u > r) continue;
      uint8_t* record = window.data() + (c->position - start);
      if (record[0] == deleted_slot || std::memcmp(record + c->id_offset, c->id.data(), c->id.size()) != 0)
        continue;  // no longer the record counted
      uint8_t value[2];
      platform::put_le16(value, c->value);
      if (std::memcmp(record + c->counter_offset, value, 2) == 0) continue;
      std::memcpy(record + c->counter_offset, value, 2);
      changed_from = std::min(changed_from, c->position - start + c->counter_offset);
      changed_to = std::max(changed_to, c->position - start + c->counter_offset + 2);
    }
    if (changed_from < changed_to) {
      if (!WRITE_AT(handle, start + changed_from, window.data() + changed_from, changed_to - changed_from))
        failure = DOS_FAILURE("cannot write a record of", path);
      // What is written begins its way to the disk while the rest is
      // changed: the sync below waits for little more than the last of it.
      unstarted += changed_to - changed_from;
      if (unstarted >= writeback_step) {
        fs.start_writeback(handle);
        unstarted = 0;
      }
    }
    first = past;
  }

  // The memberships, in the file's order, a block of slots at a time.
  std::vector<uint32_t> numbers;
  for (const MembershipEntry& m : journal.memberships)
    if (m.file == index) numbers.push_back(m.usernum);
  const UserSet users(numbers);
  std::vector<const UserMap*> maps;
  for (const MembershipMapEntry& m : journal.membership_maps)
    if (m.file == index && !m.users.empty()) maps.push_back(&m.users);
  const auto goes = [&users, &maps](uint32_t usernum) {
    if (users.contains(usernum)) return true;
    for (const UserMap* map : maps)
      if (map->contains(usernum)) return true;
    return false;
  };
  const bool any_asked = !numbers.empty() || !maps.empty();
  if (failure.empty() && any_asked && journal.changed[index].keep_mark) {
    // The mark again, should a rebuild have cleared it since the journal
    // set it: the deletions leave the index to the next rebuild.
    if (!WRITE_AT(handle, update_flag_at, &rebuild_flag, 1)) failure = DOS_FAILURE("cannot write the mark of", path);
  }
  if (failure.empty() && any_asked) {
    uint32_t free_chain = header.free_chain;
    int32_t active_count = header.active_count;
    bool any = false;
    const uint32_t first = FIRST_SLOT(static_cast<uint16_t>(r));
    const uint32_t end = static_cast<uint32_t>(header.logical_end) + 1;
    const uint32_t slots = std::max<uint32_t>(1, 65536 / r);
    std::vector<uint8_t> block(static_cast<size_t>(slots) * r);
    for (uint32_t at = first; at + r <= end && failure.empty();) {
      const uint32_t count = std::min(slots, (end - at) / r);
      if (!READ_AT(handle, at, block.data(), count * r)) {
        failure = DOS_FAILURE("cannot read the member records of", path);
        break;
      }
      bool changed = false;
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* slot = block.data() + static_cast<size_t>(i) * r;
        if (slot[0] == deleted_slot) continue;
        if (!goes(platform::get_le32(slot + member_usernum_offset))) continue;
        slot[0] = deleted_slot;
        platform::put_le32(slot + 1, free_chain);
        free_chain = at + i * r;
        if (active_count > 0) --active_count;
        changed = true;
      }
      if (changed && !WRITE_AT(handle, at, block.data(), count * r))
        failure = DOS_FAILURE("cannot delete member records of", path);
      any = any || changed;
      at += count * r;
    }
    if (failure.empty() && any) {
      uint8_t fields[8];
      platform::put_le32(fields, static_cast<uint32_t>(active_count));
      platform::put_le32(fields + 4, free_chain);
      if (!WRITE_AT(handle, active_count_at, fields, sizeof fields))
        failure = DOS_FAILURE("cannot write the header of", path);
    }
  }
  if (fs.sync(handle) != 0 && failure.empty()) failure = DOS_FAILURE("cannot sync", path);
  if (fs.close(handle) != 0 && failure.empty()) failure = DOS_FAILURE("cannot close", path);
  return failure;
}

bool EXISTS(const std::string& path);

}  // namespace

namespace {

// Calls found(usernum, position, slot, length) for every active record of
// the member file at member_data whose usernum asked(usernum) takes, in
// file order; false when the file cannot be read whole.
template <typename Asked, typename Found>
bool EACH_ASKED_MEMBERSHIP(const std::string& member_data, Asked asked, Found found) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(member_data.c_str(), read_shared);
  if (handle < 0) return false;
  uint8_t header_bytes[header_size];
  FileHeader header{};
  const bool read = READ_AT(handle, 0, header_bytes, header_size);
  if (read) DECODE_HEADER(header_bytes, &header);
  const uint32_t r = header.record_length;
  if (!read || header.file_kind != kind_fixed || r < 5 || header.logical_end < 0) {
    fs.close(handle);
    return false;
  }
  const uint32_t end = static_cast<uint32_t>(header.logical_end) + 1;
  const uint32_t slots = std::max<uint32_t>(1, 65536 / r);
  std::vector<uint8_t> block(static_cast<size_t>(slots) * r);
  for (uint32_t at = FIRST_SLOT(static_cast<uint16_t>(r)); at + r <= end;) {
    const uint32_t count = std::min(slots, (end - at) / r);
    if (!READ_AT(handle, at, block.data(), count * r)) {
      fs.close(handle);
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* slot = block.data() + static_cast<size_t>(i) * r;
      const uint32_t usernum = platform::get_le32(slot + member_usernum_offset);
      if (slot[0] != deleted_slot && asked(usernum)) found(usernum, at + i * r, slot, r);
    }
    at += count * r;
  }
  fs.close(handle);
  return true;
}

}  // namespace

std::vector<uint32_t> USERS_WITH_MEMBERSHIPS(const std::string& member_data, const std::vector<uint32_t>& users,
                                             const EachMembership& each) {
  const UserSet asked(users);
  UserSet::Found found(asked);
  const bool read = EACH_ASKED_MEMBERSHIP(
      member_data, [&asked](uint32_t usernum) { return asked.contains(usernum); },
      [&found, &each](uint32_t usernum, uint32_t position, const uint8_t* slot, uint32_t length) {
        found.note(usernum);
        if (each) each(position, slot, length);
      });
  if (!read) return users;  // cannot tell: every user may have some
  return found.numbers();
}

UserMap USERS_WITH_MEMBERSHIPS(const std::string& member_data, const UserMap& users, const EachMembership& each) {
  UserMap found;
  if (users.empty()) return found;
  const bool read = EACH_ASKED_MEMBERSHIP(
      member_data, [&users](uint32_t usernum) { return users.contains(usernum); },
      [&found, &each](uint32_t usernum, uint32_t position, const uint8_t* slot, uint32_t length) {
        found.add(usernum);
        if (each) each(position, slot, length);
      });
  if (!read) return users;  // cannot tell: every user may have some
  return found;
}

namespace {

bool EXISTS(const std::string& path) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(path.c_str(), read_shared);
  if (handle < 0) return fs.last_error() != platform::dos_file_not_found && fs.last_error() != platform::dos_path_not_found;
  fs.close(handle);
  return true;
}

// X.DAT -> X.<extension>.
std::string SIBLING(const std::string& data_path, const char* extension) {
  return data_path.substr(0, data_path.size() >= 3 ? data_path.size() - 3 : 0) + extension;
}

// A swap cut off between its renames: X.TMP is the journal's new file and
// X.BAK its old one, X.DAT missing or another file (a copy cut part-way).
// Puts X.TMP in place as the swap would (X.IDX goes, the directory is
// synced); true when X.DAT is then the new file.
bool FINISH_CUT_SWAP(const std::string& data_path, const SideEffectJournal& journal) {
  FileIdentity temp, backup;
  const std::string temp_path = SIBLING(data_path, "TMP");
  const std::string backup_path = SIBLING(data_path, "BAK");
  if (!READ_IDENTITY(temp_path, &temp) || !(temp == journal.new_file)) return false;
  if (!READ_IDENTITY(backup_path, &backup) || !(backup == journal.old_file)) return false;
  platform::FileSystem& fs = platform::fs();
  fs.remove(data_path.c_str());
  if (fs.rename(temp_path.c_str(), data_path.c_str()) != 0) return false;
  fs.remove(SIBLING(data_path, "IDX").c_str());
  return fs.sync_directory(data_path.c_str()) == 0;
}

}  // namespace

void UserMap::add(uint32_t usernum) {
  if (usernum > max_member_usernum) {
    const auto at = std::lower_bound(above_.begin(), above_.end(), usernum);
    if (at == above_.end() || *at != usernum) above_.insert(at, usernum);
    return;
  }
  if (bytes_.empty()) bytes_.assign(byte_count, 0);
  bytes_[usernum / 8] = static_cast<uint8_t>(bytes_[usernum / 8] | (1u << (usernum % 8)));
}

bool UserMap::contains(uint32_t usernum) const {
  if (usernum > max_member_usernum) return std::binary_search(above_.begin(), above_.end(), usernum);
  return !bytes_.empty() && ((bytes_[usernum / 8] >> (usernum % 8)) & 1);
}

bool UserMap::empty() const {
  return above_.empty() && std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool UserMap::assign(const uint8_t* bytes, size_t count) {
  if (count != byte_count) return false;
  bytes_.assign(bytes, bytes + count);
  // Bits past max_member_usernum in the last byte stand for no usernum.
  bytes_.back() = static_cast<uint8_t>(bytes_.back() & ((1u << (max_member_usernum % 8 + 1)) - 1));
  return true;
}

bool UserMap::operator==(const UserMap& other) const {
  if (above_ != other.above_) return false;
  const bool none = bytes_.empty() || std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
  const bool other_none = other.bytes_.empty() || std::all_of(other.bytes_.begin(), other.bytes_.end(),
                                                              [](uint8_t b) { return b == 0; });
  if (none || other_none) return none && other_none;
  return bytes_ == other.bytes_;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return length == other.length && std::memcmp(header, other.header, header_size) == 0;
}

std::string JOURNAL_NAME(const std::string& data_path) {
  if (data_path.size() < 3) return data_path + "JNL";
  return platform::sibling_name(data_path, "JNL");
}

bool READ_IDENTITY(const std::string& path, FileIdentity* identity) {
  platform::FileSystem& fs = platform::fs();
  const platform::Handle handle = fs.open(path.c_str(), read_shared);
  if (handle < 0) return false;
  const bool read = fs.read(handle, identity->header, header_size) == header_size;
  const int64_t length = fs.seek(handle, 0, platform::seek_from_end);
  fs.close(handle);
  if (!read || length < 0) return false;
  identity->header[open_mode_offset] = identity->header[open_mode_offset + 1] = 0;
  identity->header[update_flag_at] = 0;
  identity->length = static_cast<uint32_t>(length);
  return true;
}

std::string ENCODE_JOURNAL(const SideEffectJournal& journal) {
  Writer w;
  w.raw(journal_magic, sizeof journal_magic);
  w.u16(journal_version);
  w.text(journal.data_path);
  w.identity(journal.new_file);
  w.identity(journal.old_file);
  w.u8(static_cast<uint8_t>(journal.changed.size()));
  for (const ChangedFile& file : journal.changed) {
    w.u8(file.keep_mark ? 1 : 0);
    w.text(file.path);
  }
  w.u32(static_cast<uint32_t>(journal.counters.size()));
  for (const CounterEntry& c : journal.counters) {
    w.u8(c.file);
    w.u32(c.position);
    w.u16(c.id_offset);
    const size_t id_length = std::min(c.id.size(), max_id);
    w.u8(static_cast<uint8_t>(id_length));
    w.raw(c.id.data(), id_length);
    w.u16(c.counter_offset);
    w.u16(c.value);
  }
  w.u32(static_cast<uint32_t>(journal.memberships.size()));
  for (const MembershipEntry& m : journal.memberships) {
    w.u8(m.file);
    w.u32(m.usernum);
  }
  w.u8(static_cast<uint8_t>(journal.membership_maps.size()));
  for (const MembershipMapEntry& m : journal.membership_maps) {
    w.u8(m.file);
    w.u32(UserMap::byte_count);
    if (m.users.bytes().empty())
      w.bytes.append(UserMap::byte_count, '\0');
    else
      w.raw(m.users.bytes().data(), UserMap::byte_count);
  }
  w.u32(static_cast<uint32_t>(journal.attachments.size()));
  for (const std::string& a : journal.attachments) w.text(a);
  w.u32(CRC32(reinterpret_cast<const uint8_t*>(w.bytes.data()), w.bytes.size()));
  return w.bytes;
}

bool DECODE_JOURNAL(const std::string& bytes, SideEffectJournal* journal) {
  if (bytes.size() < sizeof journal_magic + 2 + 4) return false;
  const size_t body = bytes.size() - 4;
  if (CRC32(reinterpret_cast<const uint8_t*>(bytes.data()), body) !=
      platform::get_le32(reinterpret_cast<const uint8_t*>(bytes.data()) + body))
    return false;
  Reader r{bytes};
  const uint8_t* magic = r.take(sizeof journal_magic);
  if (magic == nullptr || std::memcmp(magic, journal_magic, sizeof journal_magic) != 0) return false;
  const uint16_t version = r.u16();
  if (version != journal_version && version != first_journal_version) return false;
  SideEffectJournal j;
  j.data_path = r.text();
  r.identity(&j.new_file);
  r.identity(&j.old_file);
  const uint8_t changed = r.u8();
  for (uint8_t i = 0; i < changed && r.ok; ++i) {
    ChangedFile file;
    file.keep_mark = r.u8() != 0;
    file.path = r.text();
    j.changed.push_back(file);
  }
  const uint32_t counters = r.u32();
  for (uint32_t i = 0; i < counters && r.ok; ++i) {
    CounterEntry c;
    c.file = r.u8();
    c.position = r.u32();
    c.id_offset = r.u16();
    const uint8_t id_length = r.u8();
    if (const uint8_t* id = r.take(id_length)) c.id.assign(reinterpret_cast<const char*>(id), id_length);
    c.counter_offset = r.u16();
    c.value = r.u16();
    if (c.file >= j.changed.size() || id_length > max_id) r.ok = false;
    j.counters.push_back(c);
  }
  const uint32_t memberships = r.u32();
  for (uint32_t i = 0; i < memberships && r.ok; ++i) {
    MembershipEntry m;
    m.file = r.u8();
    m.usernum = r.u32();
    if (m.file >= j.changed.size()) r.ok = false;
    j.memberships.push_back(m);
  }
  const uint8_t maps = version == first_journal_version ? 0 : r.u8();
  for (uint8_t i = 0; i < maps && r.ok; ++i) {
    MembershipMapEntry m;
    m.file = r.u8();
    const uint32_t count = r.u32();
    const uint8_t* bits = count == UserMap::byte_count ? r.take(count) : nullptr;
    if (bits == nullptr || m.file >= j.changed.size() || !m.users.assign(bits, count)) r.ok = false;
    j.membership_maps.push_back(std::move(m));
  }
  const uint32_t attachments = r.u32();
  for (uint32_t i = 0; i < attachments && r.ok; ++i) j.attachments.push_back(r.text());
  if (!r.ok || r.at != body) return false;
  *journal = std::move(j);
  return true;
}

std::string WRITE_JOURNAL(const SideEffectJournal& journal) {
  platform::FileSystem& fs = platform::fs();
  const std::string name = JOURNAL_NAME(journal.data_path);
  const std::string bytes = ENCODE_JOURNAL(journal);
  const platform::Handle handle = fs.create(name.c_str(), 0);
  if (handle < 0) return DOS_FAILURE("cannot create", name);
  const bool written = fs.write(handle, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                           static_cast<int32_t>(bytes.size()) &&
                       fs.sync(handle) == 0;
  const std::string write_failure = written ? "" : DOS_FAILURE("cannot write", name);
  if (fs.close(handle) != 0 && written) return DOS_FAILURE("cannot close", name);
  if (!written) return write_failure;
  if (fs.sync_directory(name.c_str()) != 0) return DOS_FAILURE("cannot sync the directory of", name);
  for (const ChangedFile& file : journal.changed)
    if (std::string failure = SET_UPDATE_FLAG(file.path, rebuild_flag); !failure.empty()) return failure;
  return "";
}

JournalResult APPLY_JOURNAL(const SideEffectJournal& journal) {
  JournalResult result;
  for (uint8_t i = 0; i < journal.changed.size(); ++i) {
    std::string failure = APPLY_TO_FILE(journal, i);
    if (!failure.empty() && result.failure.empty()) result.failure = failure;
  }
  platform::FileSystem& fs = platform::fs();
  for (const std::string& attachment : journal.attachments) {
    if (!EXISTS(attachment)) continue;
    fs.remove(attachment.c_str());
    if (EXISTS(attachment)) result.attachments_left.push_back(attachment);
  }
  if (!journal.attachments.empty() && fs.sync_directory(journal.attachments.front().c_str()) != 0 &&
      result.failure.empty())
    result.failure = DOS_FAILURE("cannot sync the directory of", journal.attachments.front());
  if (!result.attachments_left.empty() && result.failure.empty())
    result.failure = "cannot delete the attachment " + result.attachments_left.front();
  if (!result.failure.empty()) {
    result.outcome = JournalOutcome::pending;
    return result;
  }
  for (const ChangedFile& file : journal.changed) {
    if (file.keep_mark) continue;
    if (std::string failure = SET_UPDATE_FLAG(file.path, 0); !failure.empty()) {
      result.outcome = JournalOutcome::pending;
      result.failure = failure;
      return result;
    }
  }
  const std::string name = JOURNAL_NAME(journal.data_path);
  // Every change is synced: a deletion of the journal that a power cut
  // undoes only makes the next run apply the same values again.
  if (fs.remove(name.c_str()) != 0) {
    result.outcome = JournalOutcome::pending;
    result.failure = DOS_FAILURE("cannot delete", name);
    return result;
  }
  fs.sync_directory(name.c_str());
  result.outcome = JournalOutcome::applied;
  return result;
}

void DROP_JOURNAL(const SideEffectJournal& journal) {
  platform::FileSystem& fs = platform::fs();
  const std::string name = JOURNAL_NAME(journal.data_path);
  for (const ChangedFile& file : journal.changed) SET_UPDATE_FLAG(file.path, 0);
  fs.remove(name.c_str());
  fs.sync_directory(name.c_str());
}

JournalResult FINISH_JOURNAL(const std::string& data_path) {
  JournalResult result;
  platform::FileSystem& fs = platform::fs();
  const std::string name = JOURNAL_NAME(data_path);
  const platform::Handle handle = fs.open(name.c_str(), read_shared);
  if (handle < 0) return result;  // none
  std::string bytes;
  char chunk[4096];
  for (int32_t got; (got = fs.read(handle, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(got));
  fs.close(handle);

  SideEffectJournal journal;
  if (!DECODE_JOURNAL(bytes, &journal)) {
    // Never whole, so never acted on: no mark was set, no swap began.
    fs.remove(name.c_str());
    fs.sync_directory(name.c_str());
    result.outcome = JournalOutcome::dropped;
    return result;
  }
  journal.data_path = data_path;  // where it lies now, whatever the run called it
  FileIdentity now;
  const bool readable = READ_IDENTITY(data_path, &now);
  if (readable && now == journal.new_file) return APPLY_JOURNAL(journal);
  if (!(readable && now == journal.old_file) && FINISH_CUT_SWAP(data_path, journal)) return APPLY_JOURNAL(journal);
  if (readable && now == journal.old_file) {
    DROP_JOURNAL(journal);
    result.outcome = JournalOutcome::dropped;
    return result;
  }
  result.outcome = JournalOutcome::mismatch;
  result.failure = readable ? data_path + " is neither the file packed nor the file it replaced"
                            : data_path + " cannot be read";
  return result;
}
