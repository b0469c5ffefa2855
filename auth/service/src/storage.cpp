#include "storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "norv/data_folder.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/security.h"
#include "win32/file.h"
#include "win32/identity.h"
#include "win32/owners.h"
#include "win32/path.h"

namespace clientauth {
namespace {

using nlohmann::json;

constexpr char16_t kFileName[] = u"auth";
constexpr char16_t kBackupSuffix[] = u".backup";
// The document being saved, until it is complete on disk and renamed into place.
constexpr char16_t kNewSuffix[] = u".new";
constexpr char16_t kExtension[] = u".dumra";

// SYSTEM and the administrators only, nothing inherited from the folder.
constexpr char16_t kFileSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr char16_t kFolderSddl[] = u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// The document is four levels deep; anything far deeper is not one and could exhaust the stack
// of the recursive serialisation.
constexpr int kMaxDepth = 64;

std::atomic<Storage::SaveHookForTesting> g_saveHook{nullptr};

void ReachSavePoint(Storage::SavePoint point) {
  if (auto hook = g_saveHook.load()) hook(point);
}

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  if (!folder.empty() && folder.back() == u'\\') return folder + name;
  return folder + u"\\" + name;
}

bool Stat(HANDLE handle, struct stat& st) {
  int fd = win32::FileDescriptorForHandle(handle);
  return fd >= 0 && ::fstat(fd, &st) == 0;
}

// Only an administrator can have written it: owned by one, and nobody else may write (a folder)
// or read or write (a file).
bool IsAdministratorOnly(const struct stat& st, bool folder) {
  if (!win32::identity::IsAdministratorUid(st.st_uid)) return false;
  return (st.st_mode & (folder ? 022 : 077)) == 0;
}

// What the log may say of a refused file: its owner and mode, never its content.
std::u16string DescribeOwnership(const struct stat& st) {
  char text[96];
  std::snprintf(text, sizeof text, "owner uid %u, mode %04o: not administrator-only",
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The kind and position of a parse error, without the text around it (it may be a secret).
std::string DescribeParseError(const json::parse_error& error) {
  return "JSON parse error " + std::to_string(error.id) + " at byte " + std::to_string(error.byte);
}

}  // namespace

void Storage::SetSaveHookForTesting(SaveHookForTesting hook) { g_saveHook.store(hook); }

Storage::Storage(const std::u16string& dataPath)
    : dataPath_(dataPath),
      filePath_(Join(dataPath, std::u16string(kFileName) + kExtension)),
      backupPath_(Join(dataPath, std::u16string(kFileName) + kBackupSuffix + kExtension)),
      newPath_(Join(dataPath, std::u16string(kFileName) + kNewSuffix + kExtension)) {}

unsigned long Storage::CheckDataFolder(bool logMissing) {
  std::u16string folder = NorvPath::RemoveTrailingBackslash(dataPath_);
  // Every folder from the machine's root down, not only the last: a folder on the way that
  // another account made or may change could hand it a folder of its own.
  std::u16string refusal;
  int fd = -1;
  if (DWORD error = NorvDataFolder::Open(folder, NorvDataFolder::kPrivate, false, &refusal, &fd);
      error != ERROR_SUCCESS) {
    if (error == ERROR_ACCESS_DENIED) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Refusing data folder '%s': %s",
                         u"Storage::CheckDataFolder", folder.c_str(), refusal.c_str());
      return error;
    }
    if (error != ERROR_PATH_NOT_FOUND || logMissing)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to open data folder '%s': %lu",
                         u"Storage::CheckDataFolder", folder.c_str(),
                         static_cast<unsigned long>(error));
    return error;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return ERROR_ACCESS_DENIED;
  if (!IsAdministratorOnly(st, true)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Refusing data folder '%s': %s",
                       u"Storage::CheckDataFolder", folder.c_str(), DescribeOwnership(st).c_str());
    return ERROR_ACCESS_DENIED;
  }
  return 0;
}

bool Storage::PrepareDataFolder() {
  unsigned long error = CheckDataFolder(false);
  if (error != ERROR_PATH_NOT_FOUND) return error == 0;
  std::u16string folder = NorvPath::RemoveTrailingBackslash(dataPath_);
  SecurityAttributes security;
  if (!security.SetFromSddl(kFolderSddl, false) ||
      !NorvPath::CreateDirectories(folder, security.attributes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to create data folder '%s': %lu",
                       u"Storage::PrepareDataFolder", folder.c_str(),
                       static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // Root's alone, as the standard for a service's secrets: administrators reach it as root.
  if (auto posix = win32::ToPosixPath(folder)) ::chmod(posix->c_str(), 0700);
  return CheckDataFolder(true) == 0;
}

json Storage::LoadCredentials() {
  unsigned long folderError = CheckDataFolder(false);
  if (folderError != 0) return nullptr;
  json document = LoadFromFile(filePath_);
  if (!document.is_null()) return document;
  document = LoadFromFile(backupPath_);
  if (!document.is_null())
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Backup of file used, some changes may be lost",
                       u"Storage::LoadCredentials");
  return document;
}

json Storage::LoadFromFile(const std::u16string& path) {
  static constexpr char16_t kFunction[] = u"Storage::LoadFromFile";
  win32::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%s': %lu", kFunction,
                         path.c_str(), static_cast<unsigned long>(error));
    return nullptr;
  }
  struct stat st {};
  if (!Stat(file.get(), st) || !S_ISREG(st.st_mode)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%s': %lu", kFunction,
                       path.c_str(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
    return nullptr;
  }
  if (!IsAdministratorOnly(st, false)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%s': %lu (%s)", kFunction,
                       path.c_str(), static_cast<unsigned long>(ERROR_ACCESS_DENIED),
                       DescribeOwnership(st).c_str());
    return nullptr;
  }
  // Read through the handle that was checked, never more than the limit (the file may grow).
  std::string text;
  if (static_cast<uint64_t>(st.st_size) <= kMaxCredentialsFileSize) {
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    while (used < text.size()) {
      DWORD read = 0;
      if (!ReadFile(file.get(), text.data() + used, static_cast<DWORD>(text.size() - used), &read,
                    nullptr)) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%s': %lu", kFunction,
                           path.c_str(), static_cast<unsigned long>(GetLastError()));
        return nullptr;
      }
      if (read == 0) break;
      used += read;
      if (used > kMaxCredentialsFileSize) break;
    }
    text.resize(used);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxCredentialsFileSize ||
      text.size() > kMaxCredentialsFileSize) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%s': %lu", kFunction,
                       path.c_str(), static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
    return nullptr;
  }
  bool tooDeep = false;
  try {
    json document = json::parse(text, [&tooDeep](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) tooDeep = true;
      return !tooDeep;
    });
    if (!tooDeep) return document;
  } catch (const json::parse_error& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse '%s': %S", kFunction,
                       path.c_str(), DescribeParseError(error).c_str());
    return nullptr;
  } catch (const json::out_of_range& error) {
    // A number beyond every number type of the document ("1e400").
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse '%s': %S", kFunction,
                       path.c_str(), error.what());
    return nullptr;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse '%s': %S", kFunction, path.c_str(),
                     "JSON nested too deeply");
  return nullptr;
}

void Storage::MakeBackupFile() {
  if (!MoveFileExW(filePath_.c_str(), backupPath_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to move '%s' to '%s', error=%lu",
                         u"Storage::MakeBackupFile", filePath_.c_str(), backupPath_.c_str(),
                         static_cast<unsigned long>(error));
  }
}

bool Storage::SaveCredentials(const json& document) {
  static constexpr char16_t kFunction[] = u"Storage::SaveCredentials";
  if (!PrepareDataFolder()) return false;
  // Every byte kept as it is: text that is not UTF-8 fails the save rather than being replaced.
  std::string text;
  try {
    text = document.dump();
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to serialise the credentials: %hs",
                       kFunction, error.what());
    return false;
  }
  // A file the loader would refuse is never written: the current one stays.
  if (text.size() > kMaxCredentialsFileSize) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Refused to write %zu bytes to '%s': more than the %zu read back",
                       kFunction, text.size(), filePath_.c_str(), kMaxCredentialsFileSize);
    return false;
  }

  // The new document is written whole and flushed to a file of its own before anything is
  // renamed, so a crash at any point leaves the last saved document in the file or, between the
  // two renames, in the backup; never a half-written file over a good backup.
  SecurityAttributes security;
  security.SetFromSddl(kFileSddl, false);
  win32::UniqueHandle file(CreateFileW(newPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                       security.attributes, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!file.valid()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to open '%s' for writing: %lu", kFunction,
                       newPath_.c_str(), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // A file that was there already (its rename failed) keeps its owner: write only into one an
  // administrator owns, and leave it readable by its owner alone.
  struct stat st {};
  int fd = win32::FileDescriptorForHandle(file.get());
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !win32::identity::IsAdministratorUid(st.st_uid) || ::fchmod(fd, 0600) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to open '%s' for writing: %lu", kFunction,
                       newPath_.c_str(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
    return false;
  }
  ReachSavePoint(SavePoint::kAfterCreate);

  // Written through, then flushed: the bytes and the file's size are on disk before the rename.
  DWORD written = 0;
  bool ok = WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                      nullptr) != FALSE &&
            written == text.size() && FlushFileBuffers(file.get()) != FALSE;
  DWORD error = ok ? 0 : GetLastError();
  if (CloseHandle(file.Release()) == FALSE && ok) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to write data to file '%s': %lu",
                       kFunction, newPath_.c_str(), static_cast<unsigned long>(error));
    DeleteFileW(newPath_.c_str());
    return false;
  }

  MakeBackupFile();
  ReachSavePoint(SavePoint::kAfterBackup);
  // Written through: the folder is flushed after the rename, so the new name is on disk too.
  if (!MoveFileExW(newPath_.c_str(), filePath_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to move '%s' to '%s', error=%lu",
                       kFunction, newPath_.c_str(), filePath_.c_str(),
                       static_cast<unsigned long>(GetLastError()));
    DeleteFileW(newPath_.c_str());
    return false;
  }
  return true;
}

}  // namespace clientauth
