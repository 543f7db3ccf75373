// The indexed user and member files of the tests.
//
// The definitions take their base names from user_path and member_path, the
// paths that the configuration builds; the maker sets the one it needs for
// the time it works and puts the old value back.

#include "make_board/user_board.h"

#include <algorithm>
#include <cstring>

#include "isam/isam_definitions.h"
#include "indexes/index_file.h"
#include "isam/isam_definitions.h"
#include "isam/isam_open.h"
#include "platform/byte_order.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "records/fixed_records.h"
#include "divadava/rebuild.h"

namespace {

// Numbers for the create, closed again before the definition opens.
constexpr int16_t maker_data_number = 20;
// These two numbers are in use only while the empty files are created; ISAM_OPEN gives the
// definition its own number afterwards.
constexpr int16_t maker_index_number = 21;
constexpr uint16_t definition_mode = 50;

// Writes exactly width bytes, cutting a longer text and filling a shorter one with blanks, and
// adds no terminator. With offset 0 and width 15 it fills bytes 0 to 14, so byte 15 keeps the zero
// the record was made with. The record must already reach offset + width.
void put_name(std::vector<uint8_t>& record, size_t offset, const std::string& text, size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  std::memcpy(&record[offset], field.data(), width);
}

// Creates the files, opens the definition and writes the records.
std::string MAKE_THROUGH(IsamFileDef& def, char* path, const std::string& base,
                         const std::vector<std::vector<uint8_t>>& records, const std::vector<bool>& deleted,
                         uint16_t node_size) {
  // The terminating zero needs a byte as well, so a base of exactly config_path_size characters is
  // refused too, before path is touched.
  if (base.size() >= config_path_size) return "base name too long: " + base;
  char saved[config_path_size];
  // From here on no step returns early: each failure is kept in failure and control falls through
  // to the restore at the end. An early return would leave the shared path naming the made files.
  std::strcpy(saved, path);
  std::strcpy(path, base.c_str());

  std::string failure;
  std::vector<IndexSpec> shapes;
  // The index shapes are taken from the definition itself, so that the file created here agrees
  // with what ISAM_OPEN then expects of it.
  for (int16_t k = 0; k < def.index_count; ++k) {
    const IndexDef& index = def.indexes[k];
    shapes.push_back({index.key_bytes, static_cast<uint8_t>(index.key_kind), index.duplicates == 1});
  }
  const std::string data = base + ".DAT", index = base + ".IDX";
  if (CREATE_DATA_FILE(maker_data_number, data.c_str(), def.data_record_length, def.data_extension,
                       definition_mode) != 0 ||
      CLOSE_FILE(maker_data_number) != 0) {
    failure = "cannot create " + data + ", error " + std::to_string(engine_error);
  } else if (CREATE_INDEX_FILE(maker_index_number, index.c_str(), node_size, def.index_extension, definition_mode,
                               def.index_count, shapes.data()) != 0 ||
             CLOSE_FILE(maker_index_number) != 0) {
    failure = "cannot create " + index + ", error " + std::to_string(engine_error);
  } else if (ISAM_OPEN(&def) != 0) {
    failure = "cannot open " + base + " through its definition, error " + std::to_string(isam_error);
  } else {
    // The data file's number is known only once the definition is open.
    const int16_t d = def.assigned_number;
    std::vector<RecordPosition> positions;
    // positions[i] belongs to records[i], because a position is added only after its record was
    // written and the first failure ends the loop. The delete loop below relies on this.
    for (size_t i = 0; i < records.size() && failure.empty(); ++i) {
      RecordPosition p = NEW_FIXED_RECORD(d);
      if (p == 0 || WRITE_FIXED_RECORD(d, p, records[i].data()) != 0) {
        failure = "cannot write record " + std::to_string(i) + ", error " + std::to_string(engine_error);
        break;
      }
      positions.push_back(p);
      int16_t k = 0;
      // A record to be deleted gets no keys, so its later deletion leaves no index entry pointing
      // at an empty slot. On failure k tells which index refused the key.
      if (!deleted[i] && ENTER_RECORD_KEYS(def, records[i].data(), p, &k) != 0)
        failure = "cannot enter record " + std::to_string(i) + " in index " + std::to_string(k) + ", error " +
                  std::to_string(engine_error);
    }
    // Deletion waits until all records are written, so that no new record can take a freed slot.
    // With records 1 and 3 marked, 3 is deleted first and 1 last. The test i-- > 0 lets the
    // unsigned i reach 0 and stop, also when there are no positions.
    for (size_t i = positions.size(); failure.empty() && i-- > 0;)
      if (deleted[i] && DELETE_FIXED_RECORD(d, positions[i]) != 0)
        failure = "cannot delete record " + std::to_string(i) + ", error " + std::to_string(engine_error);
    // The close runs after a failed write too, but its own failure is reported only when nothing
    // failed before it.
    if (ISAM_CLOSE(&def) != 0 && failure.empty()) failure = "cannot close " + base;
  }
  std::strcpy(path, saved);
  return failure;
}


}  // namespace

// The record starts as zeros, which provides the zero after each name and leaves every byte
// without a field at 0.
std::vector<uint8_t> USER_RECORD_BYTES(const UserSample& user) {
  std::vector<uint8_t> record(user_record_length, 0);
  put_name(record, 0, user.first, 15);
  put_name(record, 16, user.last, 15);
  put_name(record, 32, user.handle, 15);
  platform::put_le16(&record[102], static_cast<uint16_t>(user.level));
  platform::put_le32(&record[104], user.sequence);
  // At most 191 - 112 - 1 = 78 bytes are copied, to 112 through 189, so byte 190 stays zero as
  // terminator ahead of the purge mark at 191.
  std::memcpy(&record[112], user.last_call.data(), std::min<size_t>(user.last_call.size(), 191 - 112 - 1));
  record[191] = user.purge_mark;
  platform::put_le16(&record[387], static_cast<uint16_t>(user.message_count));
  // Patches come last so that they can overwrite any field above. An offset of 414 or more is
  // ignored, and of two patches to one offset the later wins.
  for (auto [offset, value] : user.patches)
    if (offset < user_record_length) record[offset] = value;
  return record;
}

std::string MAKE_INDEXED_USER_FILE(const std::string& base, const std::vector<UserSample>& users,
                                   uint16_t node_size) {
  std::vector<std::vector<uint8_t>> records;
  std::vector<bool> deleted;
  for (const UserSample& user : users) {
    records.push_back(USER_RECORD_BYTES(user));
    deleted.push_back(user.deleted);
  }
  // A null file_table means that the record manager is not running. Only a manager started here is
  // stopped here, so a caller's own open files survive the call.
  bool started_here = file_table == nullptr;
  if (started_here && START_ENGINE(15, 64, 8) != 0) return "cannot start the record manager";
  std::string failure = MAKE_THROUGH(user_def, user_path, base, records, deleted, node_size);
  if (started_here) STOP_ENGINE();
  return failure;
}

// Works as the user file's maker does, with member_def and member_path. Each record must be as
// long as the definition says, since the write in MAKE_THROUGH passes no length.
std::string MAKE_INDEXED_MEMBER_FILE(const std::string& base, const std::vector<MemberSample>& members,
                                     uint16_t node_size) {
  std::vector<std::vector<uint8_t>> records;
  std::vector<bool> deleted;
  for (const MemberSample& member : members) {
    records.push_back(MEMBER_RECORD_BYTES(member));
    deleted.push_back(member.deleted);
  }
  bool started_here = file_table == nullptr;
  if (started_here && START_ENGINE(15, 64, 8) != 0) return "cannot start the record manager";
  std::string failure = MAKE_THROUGH(member_def, member_path, base, records, deleted, node_size);
  if (started_here) STOP_ENGINE();
  return failure;
}
