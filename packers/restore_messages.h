// The restore of the messages that a message pack removed, into the area's
// message file (file number 0, opened by COMPACT), built as a pack is built:
// a new file X.TMP holds the messages that are there, in their order and
// unchanged, then the restored ones, appended in the order given (posting
// order) with the next free numbers, reply_to cleared (the message replied to
// may be gone or renumbered), the ordinal of their place. The new file is
// synced (COMMIT_TEMP_FILE, which puts the run's report in place) and the
// authors' counters raised again go into the run's journal
// (packers/pack_journal.h); the caller then swaps the files
// (SWAP_AND_REBUILD: X.BAK becomes the file before the restore), applies the
// journal and hands over to the rebuild tool.
//
// A message is already there when a message of the file has the same author,
// posted_time (both as the pack judges them: a negative time corrected) and
// body bytes (all after the 126-byte header): its number changes with every
// pack, so it cannot tell. A message marked removed (status 0x80) before its
// pack does not come back. A message keeps its bytes but for number,
// reply_to, ordinal and a posted_time that the pack would correct; one with
// an attached file keeps its marker text even when the file has gone from
// the attachment directory (the pack of its removal deleted it): the
// outcome then says "attachment gone". The counter of a message's author is
// raised unless the message was received private mail, which never counted.
//
// A walk that meets a damaged area ends the run with exit code 12 before
// anything changes: the pack passes over such a span, the restore would
// keep it silently; pack the area first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RestoredMessage {
  std::string bytes;                // the record's bytes as the report holds them
  const char* outcome = nullptr;    // "added", "already there", "deleted before"
  bool attachment_gone = false;     // added, its attached file not there
  int32_t number = 0;               // added: its new number
};

// Judges every message (in the order given) and calls judged(i) for each
// with its outcome set; unless a dry run, writes and commits the new file
// with the added messages and journals the counters. Returns the number of
// messages added; when none is, no file is left created.
uint32_t RESTORE_MESSAGES(std::vector<RestoredMessage>& messages, const std::function<void(size_t)>& judged);
