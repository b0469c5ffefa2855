// The older generation's log file layer. One FileAccess per open log finds the folder and the
// file name, reads the size limits, opens, rotates and deletes; below it FileLowLevel holds the
// open file and FileUtils (FileUtilsWin32) does the file-system operations. Every writer of the
// file, in any process and of either generation, serialises on the file's own locks
// (file_system.h): lines are appended under the shared lock, rotation happens under the
// exclusive one. The named mutex is no longer waited on (any account could hold its object);
// its name is still made. Not thread-safe on its own: the logger calls it with its lock held.
//
// Where this differs from the current generation's file context, on purpose:
//   - the mutex is named after the full path with its ".log" (the two generations' names differ;
//     neither waits on it any more);
//   - a file is rotated only when it is above the limit, not when it reaches it;
//   - a file is deleted by renaming it to its first free "<name>__delete_<n>" (n 1 to 99);
//   - flag 0x08 makes an administrator log below the per-user root (no SID in the name), and
//     flag 0x20 gives the log file (not the folder) the restricted access list, also for users;
//   - without a root folder there is no path and nothing is ever written;
//   - failures of rename and mutex creation are reported on the debugger output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "norv/logging/file_system.h"
#include "norv/logging/log_registry.h"
#include "norv/logging/log_security.h"
#include "win32/base.h"

namespace NorvTolmLogging {

// The open log file: a write handle and the file size as last learnt.
class FileLowLevel {
 public:
  FileLowLevel() = default;
  // Closes.
  virtual ~FileLowLevel();
  FileLowLevel(const FileLowLevel&) = delete;
  FileLowLevel& operator=(const FileLowLevel&) = delete;

  // False when a file is already open. Else opens or creates it for writing (sharing read, write
  // and delete) and writes the byte-order mark into an empty file; false (and closed) on failure.
  virtual bool Open(const char16_t* name, SECURITY_ATTRIBUTES* security);
  // Closes; the size becomes 0.
  virtual void Close();
  // One write at the current position; the size grows by the bytes when it succeeds.
  virtual bool Write(const void* bytes, DWORD count);
  // Appends the line when the name still names the open file and its size is below limit
  // (File::Append); the size as the file knows it afterwards.
  FileSystem::File::AppendResult Append(const void* bytes, DWORD count, uint64_t limit);
  // The size as last learnt (not asked of the file system).
  virtual uint64_t GetSize();
  // Moves to the end of the file; the size becomes that position.
  virtual bool SeekToEnd();
  virtual void Flush();
  virtual bool IsOpen();
  // Writes FF FE when the file is empty; false when the end cannot be found.
  virtual bool WriteBomIfEmpty();

  // The file's locks (file_system.h).
  bool Lock(FileSystem::File::LockKind kind, DWORD waitMs);
  void Unlock();
  bool IsLocked() const { return locked_; }
  bool HeldForRotation() { return file_.HeldForRotation(); }
  // The name still names the open file; the size is then learnt from it.
  bool IsCurrent();

 private:
  bool locked_ = false;
  uint64_t size_ = 0;
  FileSystem::File file_;
};

// File-system operations of the log files.
class FileUtils {
 public:
  virtual ~FileUtils() = default;
  // An entry of that name exists and is not a folder.
  virtual bool FileExists(const char16_t* name) = 0;
  // Deletes; when that fails, for whatever reason, the file is scheduled for deletion at the next
  // restart (and false is returned).
  virtual bool FileDelete(const char16_t* name) = 0;
  // Renames, replacing the target; a failure is reported on the debugger output.
  virtual bool FileRename(const char16_t* from, const char16_t* to) = 0;
  // Creates the folder and every missing parent with the same security; true when it is a folder
  // afterwards.
  virtual bool DirectoryCreate(const char16_t* path, SECURITY_ATTRIBUTES* security) = 0;
  virtual bool DirectoryExists(const char16_t* path) = 0;
};

class FileUtilsWin32 : public FileUtils {
 public:
  bool FileExists(const char16_t* name) override;
  bool FileDelete(const char16_t* name) override;
  bool FileRename(const char16_t* from, const char16_t* to) override;
  bool DirectoryCreate(const char16_t* path, SECURITY_ATTRIBUTES* security) override;
  bool DirectoryExists(const char16_t* path) override;
};

class FileAccess {
 public:
  // Takes ownership of file and fileUtils. Reads the limits, chooses the root folder and the
  // path, and creates or opens the mutex; opens no file.
  FileAccess(const char16_t* product, const char16_t* component, FileLowLevel* file,
             FileUtils* fileUtils, unsigned flags);
  virtual ~FileAccess();
  FileAccess(const FileAccess&) = delete;
  FileAccess& operator=(const FileAccess&) = delete;

  // Under the file's shared lock: opens the file when needed, rotates (under the exclusive lock)
  // when it is above the limit, appends. A held lock delays a line by the bounded wait at most
  // and never costs it.
  virtual void Write(const void* bytes, DWORD count);
  virtual void Flush();
  // Shifts the older files one number up (the oldest goes), the current file to number 1, and
  // opens a new current file. True when the reopen and the last rename done succeeded.
  virtual bool Rotate();
  // True when the file is open (or there is no path); else creates the folder and opens it.
  virtual bool EnsureOpen();
  // The open file is above the limit, also after reopening it by name (another writer may have
  // rotated meanwhile).
  virtual bool IsRotationNeeded();
  // Renames the file to its first free delete name and deletes it there.
  virtual bool DeleteFile(const char16_t* name);
  // "<name>__delete_<n>" for the first n from 1 to 99 that does not exist (the 99th when all
  // do); empty when it does not fit.
  virtual void GetDeleteName(char16_t* out, size_t size, const char16_t* name);
  virtual bool CreateLogFolder();
  virtual HANDLE OpenMutex(const char16_t* name, bool userMode);

  // Null when no root folder was found.
  const char16_t* log_path() const { return logPath_; }
  const char16_t* mutex_name() const { return mutexName_; }
  LogSizeLimit max_size() const { return maxSize_; }
  uint32_t rotate_count() const { return rotateCount_; }
  bool user_mode() const { return userMode_; }
  bool low_integrity() const { return lowIntegrity_; }
  SECURITY_ATTRIBUTES* file_security() const { return fileSecurity_; }

 private:
  char16_t* logPath_ = nullptr;
  LogSizeLimit maxSize_ = 0;
  uint32_t rotateCount_ = 0;
  FileLowLevel* file_;
  FileUtils* fileUtils_;
  SECURITY_ATTRIBUTES* fileSecurity_ = nullptr;
  bool userMode_ = false;
  bool lowIntegrity_ = false;
  // The root ending in the maker's folder, created before the log folder.
  char16_t* makerFolder_ = nullptr;
  char16_t* mutexName_ = nullptr;
};

// name with the index before its last dot: "<folder>\C.log" and 3 give "<folder>\C.3.log"; index
// 0 copies the name; a name without a dot gets the dot and the index appended. Cut to size.
void MakeRotatedFileName(char16_t* out, size_t size, const char16_t* name, unsigned index);

// The file's named mutex, created not owned (restricted to LocalSystem and Administrators unless
// userMode) or, when that is denied, opened for SYNCHRONIZE. Null, with a message on the
// debugger output, when neither works. Writers of the log no longer use it.
HANDLE CreateLogMutex(const char16_t* name, bool userMode);

// Security kinds: 0 the access list that lets authenticated users read (inherited), 1 and 2 the
// one restricted to LocalSystem and Administrators. Null for another kind. Freed with
// FreeLogFolderSecurity (log_security.h).
SECURITY_ATTRIBUTES* CreateLogFolderSecurity(unsigned kind);

namespace detail {
// A message of this layer on the debugger output, formatted into 1024 characters (cut to fit).
void DebugMessage(const char16_t* format, ...);
}  // namespace detail

}  // namespace NorvTolmLogging
