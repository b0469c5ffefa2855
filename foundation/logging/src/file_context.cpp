// The file context: preparation from the registry, writing under the file's locks, and
// rotation.
#include "norv/logging/file_context.h"

#include <cstdint>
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
// Turns of a write that meets other writers' rotations before it writes into the open file.
constexpr int kWriteTurns = 16;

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

FileContext::~FileContext() { FreeLogFolderSecurity(folderSecurity_); }

bool FileContext::Open() {
  if (prepared_) return false;
  prepared_ = true;

  rotateCount_ = ReadLogRotateCount(product_, component_);
  if (rotateCount_ > kMaxRotateCount) rotateCount_ = kMaxRotateCount;
  sizeLimit_ = ReadLogMaxSize(product_, component_);
  if (sizeLimit_ < kMinSizeLimit) sizeLimit_ = kMinSizeLimit;

  bool administrator = IsAdministrator();
  if (!administrator) {
    PrepareBaseName(IsLowIntegrityProcess() ? kLogRootLowIntegrity : kLogRootUser, false);
    return true;
  }
  folderSecurity_ = CreateLogFolderSecurity((flags_ & NORV_TOLM_LOG_FLAG_RESTRICTED) == 0);
  // An administrator other than the system account whom the machine's log folder refuses (one
  // made before the account's group was the administrators' group) logs below its own profile
  // rather than nowhere.
  const bool system = GetProcessUserSid() == u"S-1-5-18";
  bool prepared = PrepareBaseName(kLogRootMachine, true);
  if (prepared && !system && !file_->Open(GetLogFileName(0), folderSecurity_)) prepared = false;
  if (prepared || system || GetLastError() != ERROR_ACCESS_DENIED) return true;
  file_->Close();
  FreeLogFolderSecurity(folderSecurity_);
  folderSecurity_ = nullptr;
  PrepareBaseName(kLogRootUser, false);
  return true;
}

bool FileContext::PrepareBaseName(int kind, bool administrator) {
  baseName_.clear();
  // Without a root there is no file: a folder at the root of the current drive is never made.
  std::u16string root = GetLogRootFolder(kind);
  if (root.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!path_->CreateDirectoryTree(MakerFolder(root), nullptr)) return false;
  std::u16string folder = ProductLogFolder(root, product_);
  if (!path_->CreateDirectoryTree(folder, folderSecurity_)) return false;

  std::u16string base = folder + u"\\" + component_;
  if (administrator && (flags_ & NORV_TOLM_LOG_FLAG_USER_SID)) {
    std::u16string sid = GetProcessUserSid();
    if (!sid.empty()) base += u"." + sid;
  }
  baseName_ = base;
  return true;
}

void FileContext::Write(std::u16string_view line) {
  if (baseName_.empty()) return;
  const auto* bytes = line.data();
  const auto count = static_cast<unsigned>(line.size() * sizeof(char16_t));
  // Rotations of other writers may come between; each turn ends in one, so a few turns do.
  using Result = FileSystem::File::AppendResult;
  bool rotationTried = false;
  for (int turn = 0; turn < kWriteTurns; ++turn) {
    if (!file_->IsOpen() && !RotateIfNeeded()) return;
    // Appended under the shared lock, which keeps rotations out between the check and the
    // append (file_system.h). A rotation that could not move the file away (a rename refused)
    // leaves it the current file: the line is appended to it, and the next line tries the
    // rotation again.
    Result result = file_->Append(bytes, count, rotationTried ? UINT64_MAX : sizeLimit_);
    if (result == Result::kWritten) return;
    rotationTried = rotationTried || result == Result::kFull;
    if (!RotateIfNeeded()) return;
  }
  // Still racing other writers' rotations: the file of the name takes the line.
  if (file_->IsOpen() || file_->Open(GetLogFileName(0), folderSecurity_))
    file_->Write(bytes, count);
}

void FileContext::Flush() { file_->Flush(); }

int FileContext::ReadLogLevel(int defaultLevel) {
  return NorvTolmLogging::ReadLogLevel(product_, component_, defaultLevel);
}

bool FileContext::ReadDebugOutputLogging() {
  return NorvTolmLogging::ReadDebugOutputLogging(product_, component_);
}

bool FileContext::RotateIfNeeded() {
  std::u16string current = GetLogFileName(0);
  if (current.empty()) return false;
  uint64_t size = 0;
  if (file_->IsOpen()) {
    if (file_->IsCurrent(&size) && size < sizeLimit_) return true;
    // Rotated away or deleted by another writer: the name now names the file to write.
    if (!file_->IsCurrent(nullptr)) file_->Close();
  }
  if (!file_->Open(current, folderSecurity_)) return false;
  // Either the first write, or another writer has rotated meanwhile and this is the new file.
  if (file_->IsCurrent(&size) && size < sizeLimit_) return true;

  // The exclusive lock waits for the writers between their check and their append, and keeps
  // every other rotation out. Should it not come (another account holding the shared lock of a
  // file it may read), the rotation goes ahead: a line of this file's writers may then land at
  // the end of the rotated file, still whole.
  bool exclusive = file_->Lock(FileSystem::File::LockKind::kExclusive, kLogMutexWaitMs);
  // Another writer's rotation of this file is under way: the next turn waits for it.
  if (!exclusive && file_->HeldForRotation()) return true;
  if (!file_->IsCurrent(&size) || size < sizeLimit_) {
    // Another writer rotated while this one waited.
    file_->Close();
    return file_->Open(current, folderSecurity_);
  }
  // The steps go in the open file's folder where they can (one walk to it for the rotation);
  // where not, by the names.
  auto remove = [&](const std::u16string& name) {
    if (!file_->DeleteSibling(name)) path_->DeleteFile(name);
  };
  if (rotateCount_ == 0) {
    remove(current);
  } else {
    // Each older file moves one name up, into `next`, from the oldest down to the current one.
    uint32_t next = rotateCount_;
    if (file_->EmptySiblingForReuse(GetLogFileName(rotateCount_), folderSecurity_)) {
      // The oldest file, emptied, changes places with each younger one in turn and ends as the
      // current file. Every name stays in use throughout, so a crash leaves at most an empty
      // kept file. Where a step is refused, the emptied file goes and the names are moved on
      // one by one as below.
      while (next > 0 && file_->SwapSiblings(GetLogFileName(next - 1), GetLogFileName(next)))
        --next;
      if (next > 0) remove(GetLogFileName(next));
    } else {
      remove(GetLogFileName(rotateCount_));
    }
    for (; next > 0; --next) {
      std::u16string older = GetLogFileName(next - 1);
      bool exists = false;
      if (!file_->SiblingExists(older, &exists)) exists = path_->FileExists(older);
      if (!exists) continue;
      std::u16string newer = GetLogFileName(next);
      if (!file_->MoveSibling(older, newer)) path_->MoveFile(older, newer);
    }
  }
  // Lets go of the lock of the file rotated away; the new one is in the same checked folder.
  return file_->Reopen(folderSecurity_);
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
