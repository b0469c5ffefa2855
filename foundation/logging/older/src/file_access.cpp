// The older generation's log file: path, limits, mutex, writing, rotation and deletion.
#include "norv/logging/older/file_access.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "norv/logging/log.h"
#include "norv/logging/log_names.h"
#include "norv/logging/log_registry.h"
#include "norv/logging/older/config.h"
#include "win32/format.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace NorvTolmLogging {
namespace {

constexpr uint32_t kMaxRotateCount = 99;
constexpr uint32_t kMinSizeLimit = 3;
constexpr unsigned kMaxDeleteNames = 99;
constexpr unsigned kSecurityReadable = 0;
constexpr unsigned kSecurityRestricted = 1;
// Turns of a write that meets other writers' rotations before it writes into the open file.
constexpr int kWriteTurns = 16;

size_t Length(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

// A copy in a buffer made with array new; null when out of memory.
char16_t* CopyText(const char16_t* text) {
  size_t size = Length(text) + 1;
  char16_t* copy = new (std::nothrow) char16_t[size];
  if (copy != nullptr) std::memcpy(copy, text, size * sizeof(char16_t));
  return copy;
}

}  // namespace

SECURITY_ATTRIBUTES* CreateLogFolderSecurity(unsigned kind) {
  if (kind == kSecurityReadable) return detail::NewLogSecurity(true);
  if (kind == 1 || kind == 2) return detail::NewLogSecurity(false);
  return nullptr;
}

HANDLE CreateLogMutex(const char16_t* name, bool userMode) {
  HANDLE mutex = detail::CreateNamedLogMutex(name, userMode);
  if (mutex == nullptr) {
    DWORD error = GetLastError();
    detail::DebugMessage(u"Failed to open mutex '%s': Win32 error: %lu", name, error);
  }
  return mutex;
}

void MakeRotatedFileName(char16_t* out, size_t size, const char16_t* name, unsigned index) {
  if (out == nullptr || size == 0) return;
  if (index == 0) {
    wcsncpy_s(out, size, name, _TRUNCATE);
    return;
  }
  const char16_t* dot = nullptr;
  for (const char16_t* p = name; *p != 0; ++p)
    if (*p == u'.') dot = p;
  if (dot == nullptr) {
    _snwprintf_s(out, size, _TRUNCATE, u"%s.%u", name, index);
    return;
  }
  _snwprintf_s(out, size, _TRUNCATE, u"%.*s.%u%s", static_cast<int>(dot - name), name, index, dot);
}

FileAccess::FileAccess(const char16_t* product, const char16_t* component, FileLowLevel* file,
                       FileUtils* fileUtils, unsigned flags)
    : file_(file), fileUtils_(fileUtils) {
  rotateCount_ = ReadLogRotateCount(product, component);
  if (rotateCount_ > kMaxRotateCount) rotateCount_ = kMaxRotateCount;
  maxSize_ = ReadLogMaxSize(product, component);
  if (maxSize_ < kMinSizeLimit) maxSize_ = kMinSizeLimit;

  // Flag 0x08 puts an administrator's log below its own per-user root; it names no SID.
  userMode_ = (flags & NORV_TOLM_LOG_FLAG_USER_SID) != 0 || !IsAdministrator();
  lowIntegrity_ = IsLowIntegrityProcess();

  char16_t root[kLogRootBufferSize];
  if (ChooseLogRootFolder(userMode_, lowIntegrity_, root) && wcscat_s(root, u"\\Norvane") == 0) {
    makerFolder_ = CopyText(root);
    size_t size = Length(root) + Length(product) + Length(component) + 12;
    logPath_ = new (std::nothrow) char16_t[size];
    if (logPath_ != nullptr && _snwprintf_s(logPath_, size, _TRUNCATE, u"%s\\%s\\%s\\%s.%s", root,
                                            u"Log", product, component, u"log") < 0) {
      delete[] logPath_;
      logPath_ = nullptr;
    }
  }
  if (logPath_ != nullptr) {
    // Named after the whole path, ".log" included: unlike the current generation's name. The
    // writers no longer wait on it (they serialise on the file's own locks, which both
    // generations share): its object could be held by any account.
    mutexName_ = CopyText(LogMutexName(logPath_, lowIntegrity_).c_str());
  }

  if (flags & NORV_TOLM_LOG_FLAG_RESTRICTED) {
    fileSecurity_ = CreateLogFolderSecurity(kSecurityRestricted);
  } else if (!userMode_) {
    fileSecurity_ = CreateLogFolderSecurity(kSecurityReadable);
  }
}

FileAccess::~FileAccess() {
  delete file_;
  delete fileUtils_;
  delete[] logPath_;
  delete[] makerFolder_;
  delete[] mutexName_;
  FreeLogFolderSecurity(fileSecurity_);
}

HANDLE FileAccess::OpenMutex(const char16_t* name, bool userMode) {
  return CreateLogMutex(name, userMode);
}

void FileAccess::Write(const void* bytes, DWORD count) {
  if (logPath_ == nullptr) return;
  using Kind = FileSystem::File::LockKind;
  using Result = FileSystem::File::AppendResult;
  for (int turn = 0; turn < kWriteTurns; ++turn) {
    if (!EnsureOpen()) return;
    // Appended under the shared lock, which keeps rotations out between the check and the
    // append (file_system.h); the size then counts what other processes wrote. A file of
    // exactly the limit takes the line.
    Result result = file_->Append(bytes, count, static_cast<uint64_t>(maxSize_) + 1);
    if (result == Result::kWritten) return;
    if (result == Result::kNotCurrent) {
      // Another writer rotated it away: the name now names the file to write.
      file_->Close();
      continue;
    }
    // The exclusive lock waits for the writers between their check and their append and keeps
    // every other rotation out. Should it not come (another account holding the shared lock of
    // a file it may read), the rotation goes ahead.
    // Another writer's rotation of this file under way: the next turn waits for it.
    if (!file_->Lock(Kind::kExclusive, kLogMutexWaitMs) && file_->HeldForRotation()) continue;
    if (!file_->IsCurrent()) {
      // Another writer rotated while this one waited.
      file_->Close();
      continue;
    }
    if (IsRotationNeeded()) {
      // A rename that failed makes the rotation fail, but the current file has been opened
      // again: the line goes there instead of being lost, and the next line tries the rotation
      // again.
      Rotate();
    }
    file_->Unlock();
    if (!file_->IsOpen()) return;
    result = file_->Append(bytes, count, UINT64_MAX);
    if (result == Result::kWritten) return;
    file_->Close();  // rotated away again meanwhile: the next turn writes the line
  }
  // Still racing other writers' rotations: the file of the name takes the line.
  if (EnsureOpen()) file_->Write(bytes, count);
}

void FileAccess::Flush() {
  if (logPath_ == nullptr) return;
  file_->Flush();
}

bool FileAccess::EnsureOpen() {
  if (file_->IsOpen() || logPath_ == nullptr) return true;
  CreateLogFolder();
  return file_->Open(logPath_, fileSecurity_);
}

bool FileAccess::IsRotationNeeded() {
  if (!file_->IsOpen() || file_->GetSize() <= maxSize_) return false;
  // The open file may have been rotated away by another writer meanwhile: then the file of the
  // name is opened instead, and counts.
  if (file_->IsCurrent()) return file_->GetSize() > maxSize_;
  file_->Close();
  if (!file_->Open(logPath_, fileSecurity_)) return true;
  return file_->GetSize() > maxSize_;
}

bool FileAccess::Rotate() {
  if (logPath_ == nullptr) return false;
  // The file stays open, and its exclusive lock held, until it has been moved away.
  if (rotateCount_ == 0) {
    DeleteFile(logPath_);
    file_->Close();
    return file_->Open(logPath_, fileSecurity_);
  }
  size_t size = Length(logPath_) + 5;
  std::unique_ptr<char16_t[]> source(new (std::nothrow) char16_t[size]);
  std::unique_ptr<char16_t[]> target(new (std::nothrow) char16_t[size]);
  if (!source || !target) {
    file_->Close();
    file_->Open(logPath_, fileSecurity_);
    return false;
  }
  bool renamed = true;
  for (uint32_t i = 0; i <= rotateCount_; ++i) {
    MakeRotatedFileName(source.get(), size, logPath_, rotateCount_ - i);
    MakeRotatedFileName(target.get(), size, logPath_, rotateCount_ - i + 1);
    if (!fileUtils_->FileExists(source.get())) continue;
    if (i == 0) {
      DeleteFile(source.get());  // the oldest file goes
    } else {
      renamed = fileUtils_->FileRename(source.get(), target.get());
    }
  }
  file_->Close();
  bool reopened = file_->Open(logPath_, fileSecurity_);
  return reopened && renamed;
}

bool FileAccess::DeleteFile(const char16_t* name) {
  size_t size = Length(name) + 30;
  std::unique_ptr<char16_t[]> aside(new (std::nothrow) char16_t[size]);
  if (!aside) return fileUtils_->FileDelete(name);
  GetDeleteName(aside.get(), size, name);
  bool moved = aside[0] != 0 && fileUtils_->FileRename(name, aside.get());
  return fileUtils_->FileDelete(moved ? aside.get() : name);
}

void FileAccess::GetDeleteName(char16_t* out, size_t size, const char16_t* name) {
  for (unsigned n = 1; n <= kMaxDeleteNames; ++n) {
    if (_snwprintf_s(out, size, _TRUNCATE, u"%s__delete_%u", name, n) < 0) {
      out[0] = 0;
      return;
    }
    if (!fileUtils_->FileExists(out)) return;
  }
  // All 99 exist: the 99th is used, and the move replaces it.
}

bool FileAccess::CreateLogFolder() {
  if (logPath_ == nullptr) return false;
  std::u16string folder(logPath_);
  size_t slash = folder.rfind(u'\\');
  if (slash == std::u16string::npos) return false;
  folder.resize(slash);
  if (userMode_) return fileUtils_->DirectoryCreate(folder.c_str(), nullptr);
  // A folder that exists goes through the checked walk as well: one that another account made in
  // its place is moved aside and made anew there, with the log folder's security.
  if (!fileUtils_->DirectoryExists(folder.c_str()) &&
      (makerFolder_ == nullptr || !fileUtils_->DirectoryCreate(makerFolder_, nullptr)))
    return false;
  // Flag 0x20 restricts the file, not the folder.
  SECURITY_ATTRIBUTES* security = CreateLogFolderSecurity(kSecurityReadable);
  bool created = fileUtils_->DirectoryCreate(folder.c_str(), security);
  FreeLogFolderSecurity(security);
  return created;
}

}  // namespace NorvTolmLogging
