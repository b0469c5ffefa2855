// The log file of one open logger: its folder and name below the product's log folder, size
// limit and rotation from the registry, and the UTF-16LE text with its byte-order mark. Every
// writer of the file, in any process and logger object (and of either logging generation),
// serialises on the file's own locks (file_system.h): lines are appended under the shared lock,
// rotation happens under the exclusive one. The file's named mutex is no longer waited on: its
// object can be held by any account, which stalled and silenced the log; its name is still made
// for whoever refers to it. Not thread-safe on its own: its logger calls it with the logger's
// lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "norv/logging/file_system.h"
#include "norv/logging/log_registry.h"
#include "norv/logging/log_security.h"
#include "win32/base.h"

namespace NorvTolmLogging {

// Security attributes of an administrator's log folders and files: readable by authenticated
// users, or (false) only by LocalSystem and Administrators. Freed with FreeLogFolderSecurity
// (log_security.h).
SECURITY_ATTRIBUTES* CreateLogFolderSecurity(bool readableByAuthenticatedUsers);
// The file's named mutex, created (restricted to LocalSystem and Administrators unless
// defaultSecurity) or, when access is denied, opened. Null on failure. Writers of the log no
// longer use it.
HANDLE CreateLogMutex(const std::u16string& name, bool defaultSecurity);

class FileContext {
 public:
  // Takes ownership of path; prepares nothing.
  FileContext(FileSystem::Path* path, std::u16string product, std::u16string component,
              unsigned flags);
  virtual ~FileContext();
  FileContext(const FileContext&) = delete;
  FileContext& operator=(const FileContext&) = delete;

  // Prepares folder, base name, limits and mutex once: false when already prepared, else true
  // (also when preparing failed; the context then writes nothing).
  virtual bool Open();
  // Appends the line's UTF-16 bytes under the file's shared lock, rotating first when needed;
  // never waits longer than the bounded lock wait, and never drops the line for a held lock.
  virtual void Write(std::u16string_view line);
  virtual void Flush();
  virtual int ReadLogLevel(int defaultLevel);
  virtual bool ReadDebugOutputLogging();
  // Makes sure the current file is open and under the size limit, rotating under the file's
  // exclusive lock; true when a file is open afterwards.
  virtual bool RotateIfNeeded();
  // The current file (0) or an older one; empty while there is no base name.
  virtual std::u16string GetLogFileName(unsigned index);
  // Renames the file aside ("__delete_" and the tick count) and deletes it.
  virtual void DeleteLogFile(const std::u16string& name);
  virtual std::u16string GetMutexName(bool local);

  const std::u16string& base_name() const { return baseName_; }
  LogSizeLimit size_limit() const { return sizeLimit_; }
  uint32_t rotate_count() const { return rotateCount_; }
  bool prepared() const { return prepared_; }

 private:
  // Makes the folders below the log root of `kind` and sets the base name; false (with the last
  // error) when there is no root or a folder cannot be made.
  bool PrepareBaseName(int kind, bool administrator);

  std::unique_ptr<FileSystem::Path> path_;
  std::u16string product_;
  std::u16string component_;
  unsigned flags_;
  bool prepared_ = false;
  std::u16string baseName_;
  LogSizeLimit sizeLimit_ = 100;
  uint32_t rotateCount_ = 2;
  SECURITY_ATTRIBUTES* folderSecurity_ = nullptr;
  std::unique_ptr<FileSystem::File> file_;
};

}  // namespace NorvTolmLogging
