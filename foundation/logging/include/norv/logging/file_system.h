// The file-system calls of the log files, in two small classes: an open log file that appends
// UTF-16LE text behind a byte-order mark, and the stateless file-system operations (exists,
// folder tree, move, delete). Both logging generations write through them.
//
// Every writer of a log file, of either generation and in any process, serialises on locks of
// the file itself: open-file-description locks on two bytes far beyond any content. The append
// byte is held shared by a writer, across lines, from the moment it has checked that the file's
// name still names its open file; a rotation, the byte-order mark of a new file and the cut-off
// after a full disk hold it exclusively. Before asking for the exclusive lock, such a writer
// announces itself on the notice byte (exclusively) and keeps that until it is done; the other
// writers look at the notice byte at least every few lines and milliseconds and then let go of
// the append byte. A line is one write on an O_APPEND descriptor, so lines stay whole, and no
// line lands in a file that has already been rotated away (File::Append tells why). Another
// account can at most hold shared locks of a file it may read, which delays a rotation by the
// bounded wait and never costs a line.
//
// Folders and files are reached through checked walks that follow no link (see safe_files.h).
// Not thread-safe: a File is used under its owner's lock; Path has no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "win32/base.h"

namespace NorvTolmLogging::FileSystem {

class File {
 public:
  enum class LockKind { kShared, kExclusive };
  // What became of a line given to Append.
  enum class AppendResult {
    kWritten,     // appended (or cut off again after a full disk: the write failed)
    kNotCurrent,  // the file's name no longer names this file (rotated away or deleted): the
                  // line is not in it; the append lock is let go
    kFull,        // the file is current but not below the size asked for: nothing written
  };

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
  // Closes and opens the file of the same name again, in the folder the last open's checked walk
  // found (a rotation's new current file, made in that folder), without walking to it again; by
  // the name when closed or a child of a fork.
  bool Reopen(SECURITY_ATTRIBUTES* security);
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

  // Appends the line when the file's name still names this file and its size is below limit,
  // under the shared append lock, which stays held for the next lines. Most lines cost the
  // write alone: the name, the size and the notice of an exclusive writer are checked again
  // when kCheckLines lines or kCheckInterval have passed since the last check.
  AppendResult Append(const void* bytes, unsigned count, uint64_t limit);
  // The size at the last check plus what this file has appended since.
  uint64_t known_size() const { return knownSize_; }

  // Takes the file's lock (a held lock of the other kind is converted); false when it did not
  // come (or cannot be taken on this file). The shared lock, which only a writer's rotation
  // keeps away, waits for it to end (waitMs 0: one try). The exclusive lock is announced on the
  // notice byte first (waiting at most waitMs, as readers of other accounts may hold it shared,
  // or another writer exclusively; when it does not come and no reader holds it, the turn was
  // another writer's: HeldForRotation), then waits at most kDrainWait (and waitMs) for the holders
  // of the shared lock to let go. When that runs out the notice stays held until Unlock or
  // Close, so that a caller going ahead (a rotation) still keeps the other writers out.
  bool Lock(LockKind kind, DWORD waitMs);
  // Lets go of every lock of this file.
  void Unlock();
  // Another writer announced its exclusive lock: a rotation of this file (or the mark of a new
  // file, or a cut-off) is under way, or was when the last exclusive Lock of this file gave up
  // waiting for its notice.
  bool HeldForRotation();
  // The file's name still names this open file (not rotated away or deleted); its size then.
  bool IsCurrent(uint64_t* size);

  // A rotation's steps on the entries beside this open file, named by their full names, taken in
  // the folder that the checked walk of the open found, so that a rotation walks to its folder
  // once rather than for every step. Each is false when the step did not happen here (closed,
  // another folder, no entry of the name as given, a failure injected for tests, or refused);
  // the caller then goes by Path, which also finds the name in another case.
  bool SiblingExists(const std::u16string& name, bool* exists);
  bool MoveSibling(const std::u16string& from, const std::u16string& to);
  bool DeleteSibling(const std::u16string& name);
  // The oldest kept file `name`, cut back to its byte-order mark to become the next current
  // file, so that a rotation makes no new file (a file system without a journal looks past every
  // recently deleted file to find room for a new one). Only when that is the same as a new file:
  // a regular file of this account or root with one name that starts with the mark, no lock of
  // another open description on it (the readers' locks and sharing records of the platform), no
  // attribute that a new file lacks, and owner, group, mode and kept descriptor already what
  // `security` gives a new file here, so whoever has it open could open the new file anyway.
  // False (the caller deletes it as before) otherwise; nothing of a refused file is changed but
  // its security, when that differed.
  bool EmptySiblingForReuse(const std::u16string& name, SECURITY_ATTRIBUTES* security);
  // Swaps the entries `older` and `newer` (or, when `older` is missing, renames `newer` to it),
  // so that the emptied file moves one name down and the older one one name up.
  bool SwapSiblings(const std::u16string& older, const std::u16string& newer);

 private:
  using Clock = std::chrono::steady_clock;
  // Lines and time between two checks of a writer that holds the append lock.
  static constexpr unsigned kCheckLines = 64;
  static constexpr Clock::duration kCheckInterval = std::chrono::milliseconds(2);
  // How long an announced exclusive writer waits for the shared holders: far more than the
  // writers' check interval, so that every writer that goes on writing has let go by then.
  static constexpr Clock::duration kDrainWait = std::chrono::milliseconds(50);

  // Opens `leaf` (the file's name as it resolved) in the checked folder (its descriptor, taken
  // over, and its POSIX path).
  bool OpenInFolder(int folder, const std::string& folderPath, const std::string& leaf,
                    const std::u16string& name, SECURITY_ATTRIBUTES* security);
  // Takes the append lock when not held, waits out announced exclusive writers and checks the
  // name; the size then in knownSize_. False (append lock let go) when not current.
  bool Check();
  // After an append that came later than the drain wait allows: true when the line is in the
  // current file (or stays, whole, where it landed), false when it was taken back out of a
  // file rotated away meanwhile.
  bool KeepLateLine(unsigned count);
  bool CutOff(uint64_t bytes);
  // The leaf of a name in this open file's folder; false when closed (or inherited by a child of
  // a fork) or in another folder.
  bool SiblingLeaf(const std::u16string& name, std::string* leaf);

  int fd_ = -1;
  int folderFd_ = -1;            // the checked folder, for the name checks
  unsigned forkGeneration_ = 0;  // of the process that opened the file
  std::string leaf_;
  std::string folderPath_;  // the checked folder's POSIX path, for the inherited security
  std::u16string name_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  bool shared_ = false;            // the append byte, held shared
  bool exclusive_ = false;         // the append byte, held exclusively
  bool announced_ = false;         // the notice byte, held exclusively
  bool othersTurn_ = false;        // the last exclusive Lock found the notice another writer's
  Clock::time_point checkedAt_{};  // taken just before the last check looked at the notice
  unsigned linesSinceCheck_ = 0;
  uint64_t knownSize_ = 0;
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
