// The file-system calls of the log files, in two small classes: an open log file that appends
// UTF-16LE text behind a byte-order mark, and the stateless file-system operations (exists,
// folder tree, move, delete). Both logging generations write through them.
//
// Every writer of a log file, of either generation and in any process, serialises on locks of
// the file itself (open-file-description locks on one byte far beyond any content): a line is
// appended with one write on an O_APPEND descriptor under the shared lock, after checking that
// the file's name still names the open file, and a rotation or the byte-order mark of a new file
// happens under the exclusive lock. So lines stay whole, and no line lands in a file that has
// already been rotated away. Another account can at most hold the shared lock of a file it may
// read, which delays a rotation by the bounded wait and never costs a line.
//
// Folders and files are reached through checked walks that follow no link (see safe_files.h).
// Not thread-safe: a File is used under its owner's lock; Path has no state.
#pragma once

#include <cstdint>
#include <string>

#include "win32/base.h"

namespace NorvTolmLogging::FileSystem {

class File {
 public:
  enum class LockKind { kShared, kExclusive };

  File() = default;
  // Closes the handle when open.
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // True at once when already open. Else opens or creates the file for appending (through a
  // checked folder, following no link; other handles' sharing is not asked, as the file is
  // shared for read, write and delete) and writes the byte-order mark when it is empty; false
  // (and closed) when either fails.
  virtual bool Open(const std::u16string& name, SECURITY_ATTRIBUTES* security);
  virtual void Close();
  // One append; nothing when closed. True when every byte was written; when only part was (a
  // full disk), that part is cut off again so that the file keeps whole lines. The current
  // generation ignores the result: a full disk costs the line.
  virtual bool Write(const void* bytes, unsigned count);
  // Moves to the end and returns the size; 0 when closed or when the call fails.
  virtual uint64_t GetSize();
  // Moves to the end; false when closed or when the call fails, else the end in *position.
  virtual bool SeekToEnd(uint64_t* position);
  virtual void Flush();
  virtual bool IsOpen();
  // False when closed; else writes FF FE into an empty file (under the exclusive lock, so that
  // two writers opening a new file write one mark) and returns true.
  virtual bool WriteBomIfEmpty();

  // Takes the file's lock (a held lock of the other kind is converted); false when it did not
  // come (or cannot be taken on this file). The exclusive lock waits at most waitMs, as readers
  // of other accounts may hold the shared one; the shared lock, which only a writer's rotation
  // keeps away, waits for it to end (waitMs 0: one try).
  bool Lock(LockKind kind, DWORD waitMs);
  void Unlock();
  // Another writer holds the exclusive lock: a rotation of this file is under way.
  bool HeldForRotation();
  // The file's name still names this open file (not rotated away or deleted); its size then.
  bool IsCurrent(uint64_t* size);

 private:
  void CutOff(uint64_t bytes);

  int fd_ = -1;
  int folderFd_ = -1;  // the checked folder, for the name checks
  std::string leaf_;
  std::u16string name_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  bool locked_ = false;
  LockKind lockKind_ = LockKind::kShared;
  // The file whose exclusive lock another account kept away for a whole wait.
  uint64_t refusedDevice_ = 0;
  uint64_t refusedInode_ = 0;
};

class Path {
 public:
  Path() = default;
  virtual ~Path() = default;

  // A new closed file object; the caller owns it.
  virtual File* NewFile();
  // An entry of that name exists and is not a folder.
  virtual bool FileExists(const std::u16string& name);
  // Creates every missing folder along path with the same security, through the checked walk;
  // true when path is a folder afterwards (and none on the way is a link or another account's).
  virtual bool CreateDirectoryTree(const std::u16string& path, SECURITY_ATTRIBUTES* security);
  // Renames, replacing the target.
  virtual bool MoveFile(const std::u16string& from, const std::u16string& to);
  // Deletes; a file that cannot be deleted for another reason than not existing is scheduled for
  // deletion at the next restart.
  virtual void DeleteFile(const std::u16string& name);
};

}  // namespace NorvTolmLogging::FileSystem
