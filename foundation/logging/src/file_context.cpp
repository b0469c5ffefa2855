// The file context: preparation from the registry, the cross-process mutex, writing and
// rotation.
#include "norv/logging/file_context.h"

#include <string>

#include "norv/logging/config.h"
#include "norv/logging/log.h"
#include "norv/logging/log_names.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace NorvTolmLogging {
namespace {

constexpr uint32_t kMaxRotateCount = 99;
constexpr uint32_t kMinSizeLimit = 3;

}  // namespace

SECURITY_ATTRIBUTES* CreateLogFolderSecurity(bool readableByAuthenticatedUsers) {
  return detail::NewLogSecurity(readableByAuthenticatedUsers);
}

HANDLE CreateLogMutex(const std::u16string& name, bool defaultSecurity) {
  return detail::CreateNamedLogMutex(name, defaultSecurity);
}

FileContext::FileContext(FileSystem::Path* path, std::u16string product, std::u16string component,
                         unsigned flags)
    : path_(path),
      product_(std::move(product)),
      component_(std::move(component)),
      flags_(flags),
      file_(path_->NewFile()) {}

FileContext::~FileContext() {
  if (mutex_ != nullptr) CloseHandle(mutex_);
  FreeLogFolderSecurity(folderSecurity_);
}

bool FileContext::Open() {
  if (prepared_) return false;
  prepared_ = true;

  rotateCount_ = ReadLogRotateCount(product_, component_);
  if (rotateCount_ > kMaxRotateCount) rotateCount_ = kMaxRotateCount;
  sizeLimit_ = ReadLogMaxSize(product_, component_);
  if (sizeLimit_ < kMinSizeLimit) sizeLimit_ = kMinSizeLimit;

  bool administrator = IsAdministrator();
  int kind;
  if (administrator) {
    folderSecurity_ = CreateLogFolderSecurity((flags_ & NORV_TOLM_LOG_FLAG_RESTRICTED) == 0);
    kind = kLogRootMachine;
  } else if (IsLowIntegrityProcess()) {
    kind = kLogRootLowIntegrity;
    localMutex_ = true;
  } else {
    kind = kLogRootUser;
  }

  // Without a root there is no file: a folder at the root of the current drive is never made.
  std::u16string root = GetLogRootFolder(kind);
  if (root.empty()) return true;
  if (!path_->CreateDirectoryTree(MakerFolder(root), nullptr)) return true;
  std::u16string folder = ProductLogFolder(root, product_);
  if (!path_->CreateDirectoryTree(folder, folderSecurity_)) return true;

  baseName_ = folder + u"\\" + component_;
  if (administrator && (flags_ & NORV_TOLM_LOG_FLAG_USER_SID)) {
    std::u16string sid = GetProcessUserSid();
    if (!sid.empty()) baseName_ += u"." + sid;
  }
  mutex_ = CreateLogMutex(GetMutexName(localMutex_), !administrator);
  return true;
}

bool FileContext::AcquireMutex() {
  if (mutex_ == nullptr) return false;
  DWORD result = WaitForSingleObject(mutex_, kLogMutexWaitMs);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void FileContext::Write(std::u16string_view line) {
  if (!AcquireMutex()) return;
  RotateIfNeeded();
  file_->Write(line.data(), static_cast<unsigned>(line.size() * sizeof(char16_t)));
  ReleaseMutex(mutex_);
}

void FileContext::Flush() {
  if (!AcquireMutex()) return;
  file_->Flush();
  ReleaseMutex(mutex_);
}

int FileContext::ReadLogLevel(int defaultLevel) {
  return NorvTolmLogging::ReadLogLevel(product_, component_, defaultLevel);
}

bool FileContext::ReadDebugOutputLogging() {
  return NorvTolmLogging::ReadDebugOutputLogging(product_, component_);
}

bool FileContext::RotateIfNeeded() {
  if (file_->IsOpen()) {
    if (file_->GetSize() < sizeLimit_) return true;
    file_->Close();
  }
  std::u16string current = GetLogFileName(0);
  if (current.empty()) return false;
  // Either the first write, or another writer has rotated meanwhile and this is the new file.
  if (file_->Open(current, folderSecurity_) && file_->GetSize() < sizeLimit_) return true;
  file_->Close();

  if (rotateCount_ == 0) {
    path_->DeleteFile(current);
  } else {
    for (uint32_t i = 0; i <= rotateCount_; ++i) {
      if (i == 0) {
        path_->DeleteFile(GetLogFileName(rotateCount_));
      } else {
        std::u16string older = GetLogFileName(rotateCount_ - i);
        if (path_->FileExists(older)) path_->MoveFile(older, GetLogFileName(rotateCount_ - i + 1));
      }
    }
  }
  return file_->Open(current, folderSecurity_);
}

std::u16string FileContext::GetLogFileName(unsigned index) { return LogFileName(baseName_, index); }

void FileContext::DeleteLogFile(const std::u16string& name) {
  std::u16string aside = name + u"__delete_" + [] {
    std::string digits = std::to_string(GetTickCount());
    return std::u16string(digits.begin(), digits.end());
  }();
  if (path_->MoveFile(name, aside)) {
    path_->DeleteFile(aside);
  } else {
    path_->DeleteFile(name);
  }
}

std::u16string FileContext::GetMutexName(bool local) { return LogMutexName(baseName_, local); }

}  // namespace NorvTolmLogging
