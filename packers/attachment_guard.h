// The guard that keeps a message's attachment from naming one of the
// board's own files. The attachment directory may be any directory, the
// board's main directory included, and a stored name is whatever the
// message holds: one that names the user file, the configuration or the
// packed file itself must never take that file with the message.
//
// The files of the board: the packed file and its X.TMP, X.BAK and X.IDX;
// the configuration and the error log; the user file, the member file and
// every area's message file (the main board's and each forum's), each with
// its .TMP, .BAK and .IDX; and the forum definitions file. They are told by
// file identity (device and inode, through the file-system seam), not by the
// text of their names, so that another case, another spelling of the
// directory or a link to one of them is known for it all the same.
#pragma once

#include <vector>

#include "platform/file_system.h"

// The identities of the board's files, looked up when first asked and kept
// for the life of the object (one clean-up of one run).
class BoardFiles {
 public:
  // True when the DOS path names one of the board's files.
  bool holds(const char* path);

 private:
  void GATHER();
  void ADD(const char* path);

  bool gathered_ = false;
  std::vector<platform::FileIdentity> files_;
};

// True when the attachment at the DOS path is one of the board's files: it
// is then not to be deleted, and a red screen line says so. False for a
// path that names no file.
bool ATTACHMENT_IS_BOARD_FILE(BoardFiles& board, const char* path);
