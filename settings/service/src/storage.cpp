/*
 * Keeps each document as JSON files in one data folder, named by product, hive and layer. A save
 * writes a temporary file, moves the current file to the backup and then moves the temporary one
 * into place; a load that finds no usable current file falls back to the backup. One lock that is
 * not recursive covers these steps. LoadOnce, WriteTemporaryFile, MakeBackupFile and Delete do not
 * take it and rely on their callers here holding it. Saves return 0 on success and 1 on failure,
 * and ListLocalHives returns true when it has nothing to list.
 */
#include "storage.h"

#include <sys/stat.h>

#include <algorithm>

#include "journal.h"
#include "norv/data_folder.h"
#include "norv/file_reader.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/file.h"
#include "win32/owners.h"
#include "win32/path.h"

namespace zendra {
namespace {

// An empty folder yields the bare name, and a folder that already ends in a backslash gets no
// second one.
std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || folder.back() == u'\\') return folder + name;
  return folder + u"\\" + name;
}

}  // namespace

// Accepts 1 to 64 characters. Leaving out the dot matters beyond path safety: file names are split
// at dots to find the hive again. Upper case is refused, so callers must lower a product name
// first, as LocalFileSizes does.
bool IsValidProductKey(const std::u16string& product) {
  if (product.empty() || product.size() > 64) return false;
  return std::all_of(product.begin(), product.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
  });
}

// Unlike a product key, a hive key may hold upper case but no underscore. The dot is left out here
// too, so a key always stays one part of the file name.
bool IsValidHiveKey(const std::u16string& hive) {
  if (hive.empty() || hive.size() > 184) return false;
  return std::all_of(hive.begin(), hive.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'-';
  });
}

// Returns null both when the file cannot be read and when its text does not parse. The two are
// told apart by `error`, which is 0 once the file was read. A file holding just the JSON value
// null also gives null with error 0.
nlohmann::json ReadJsonFile(const std::u16string& path, DWORD* error) {
  NorvFileReader reader;
  if (!reader.ReadFile(path, kMaxSettingsFileSize)) {
    if (error != nullptr) *error = reader.GetLastError();
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  size_t size = 0;
  const char* data = reader.GetData(size);
  nlohmann::json value = NorvJson::Parse(std::string_view(data, size), kMaxStoredDepth);
  if (value.is_discarded()) return nullptr;
  return value;
}

Storage::Storage(std::u16string dataPath) : dataPath_(std::move(dataPath)) {}

std::u16string Storage::GetFileName(const std::u16string& product, const std::u16string& hive,
                                    const std::u16string& layer) const {
  // Both keys become part of a file name: nothing but the key characters may pass, so no key can
  // name a file outside the data folder or another document's file.
  if (!IsValidProductKey(product) || !IsValidHiveKey(hive)) return {};
  // Product "abc", hive "S-1-5" and layer "local" give "abc.S-1-5.local.zendra". An invalid key
  // gives an empty path instead, which the load, save, delete and copy methods test before they
  // touch the disk.
  return Join(dataPath_, product + u"." + hive + u"." + layer + u".zendra");
}

std::unique_ptr<SettingsJournal> Storage::OpenJournal(const std::u16string& product,
                                                      const std::u16string& hive) {
  return std::make_unique<SettingsJournal>(GetJournalFileName(product, hive));
}

// An invalid key gives null, the same result as a base with neither a readable file nor a readable
// backup.
nlohmann::json Storage::LoadBase(const std::u16string& product, const std::u16string& hive) {
  std::u16string path = GetFileName(product, hive, u"base");
  return path.empty() ? nlohmann::json() : Load(path);
}

nlohmann::json Storage::LoadLocal(const std::u16string& product, const std::u16string& hive) {
  std::u16string path = GetFileName(product, hive, u"local");
  return path.empty() ? nlohmann::json() : Load(path);
}

// An invalid key counts as a failed save and returns 1 before anything is written.
int Storage::SaveBase(const std::u16string& product, const std::u16string& hive,
                      const nlohmann::json& value) {
  std::u16string path = GetFileName(product, hive, u"base");
  return path.empty() ? 1 : Save(path, value);
}

int Storage::SaveLocal(const std::u16string& product, const std::u16string& hive,
                       const nlohmann::json& value) {
  std::u16string path = GetFileName(product, hive, u"local");
  return path.empty() ? 1 : Save(path, value);
}

nlohmann::json Storage::LoadOnce(const std::u16string& path) {
  DWORD error = 0;
  nlohmann::json value = ReadJsonFile(path, &error);
  if (!value.is_null()) return value;
  // A zero error means the file was read but gave no document. A missing file is passed over
  // without a log line, since a document that was never saved has none.
  if (error == 0)
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to parse file '%s'", u"Storage::LoadOnce",
                       path.c_str());
  else if (error != ERROR_FILE_NOT_FOUND)
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to open file '%s', error=%lu",
                       u"Storage::LoadOnce", path.c_str(), static_cast<unsigned long>(error));
  return nullptr;
}

nlohmann::json Storage::Load(const std::u16string& path) {
  // Both attempts run under one hold of the lock, so a Save through this object cannot shift the
  // files between the first read and the read of the backup.
  std::lock_guard<std::mutex> guard(lock_);
  nlohmann::json value = LoadOnce(path);
  if (!value.is_null()) return value;
  value = LoadOnce(GetBackupFileName(path));
  if (!value.is_null())
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Backup of file '%s' used, some changes may be lost",
                       u"Storage::Load", path.c_str());
  return value;
}

bool Storage::WriteTemporaryFile(const std::u16string& temporary, const std::string& text,
                                 const std::u16string& path) {
  // CREATE_ALWAYS empties a temporary file left behind by an interrupted save, so its old content
  // cannot mix with the new text.
  win32::UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!file.valid()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to open '%s' for writing: %lu", u"Storage::Save",
                       temporary.c_str(), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // A document holds an account's settings: readable by the service alone, as its folder is.
  int fd = win32::FileDescriptorForHandle(file.get());
  // The mode is set while the file is still empty, so the settings are never on disk under a wider
  // mode.
  if (fd < 0 || ::fchmod(fd, NorvDataFolder::kPrivateFile) != 0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to open '%s' for writing: %lu", u"Storage::Save",
                       temporary.c_str(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
    // The handle was opened without delete sharing, so it is closed before the file is deleted.
    file.Reset();
    Delete(temporary);
    return false;
  }
  DWORD written = 0;
  // Success needs the full length written and flushed: a short write also counts as failure, since
  // the moves that follow would put a cut-off document in place of a whole one.
  bool ok = WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                      nullptr) != FALSE &&
            written == text.size() && FlushFileBuffers(file.get()) != FALSE;
  // Read before CloseHandle, which could overwrite the code of the failed write.
  DWORD error = GetLastError();
  // Closing comes first in the condition, so the handle is closed even after a failed write, and a
  // failed close also fails the save.
  ok = CloseHandle(file.Release()) != FALSE && ok;
  if (!ok) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to write data to file '%s': %lu", u"Storage::Save",
                       path.c_str(), static_cast<unsigned long>(error));
    Delete(temporary);
  }
  return ok;
}

int Storage::Save(const std::u16string& path, const nlohmann::json& value) {
  // Invalid UTF-8 in a text is replaced rather than making dump throw. The dump runs before the
  // lock is taken, so other file operations do not wait for it.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A file the store could not read back must not replace a good one.
  if (text.size() > kMaxSettingsFileSize) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to write data to file '%s': %lu", u"Storage::Save",
                       path.c_str(), static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
    return 1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // The new text is complete and on disk before the current file is touched, so a crash at any
  // step leaves the current file or its backup holding a whole earlier version.
  const std::u16string temporary = path + u".tmp";
  if (!WriteTemporaryFile(temporary, text, path)) return 1;
  // The result is not looked at: on a first save there is nothing to back up, and if the move
  // fails for another reason, the next move replaces the current file directly.
  MakeBackupFile(path);
  // If this move fails after the backup was made, no file is left under `path`; the next Load then
  // returns the previous version from the backup.
  if (!MoveFileExW(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to move '%s' to '%s', error=%lu", u"Storage::Save",
                       temporary.c_str(), path.c_str(), static_cast<unsigned long>(GetLastError()));
    Delete(temporary);
    return 1;
  }
  return 0;
}

// Moves the current file rather than copying it, so until Save's second move the document exists
// just as the backup and the temporary file. When there is no current file, an existing backup
// stays untouched.
void Storage::MakeBackupFile(const std::u16string& path) {
  std::u16string backup = GetBackupFileName(path);
  if (!MoveFileExW(path.c_str(), backup.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND)
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to move '%s' to '%s', error=%lu",
                         u"Storage::MakeBackupFile", path.c_str(), backup.c_str(),
                         static_cast<unsigned long>(error));
  }
}

// A file that does not exist counts as deleted, so callers can repeat a delete or name a file that
// may never have been made.
bool Storage::Delete(const std::u16string& path) {
  if (DeleteFileW(path.c_str())) return true;
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return true;
  NorvTolmLog_PrintW(kLevelError, u"%s: Failed to delete '%s': %lu", u"Storage::Delete",
                     path.c_str(), static_cast<unsigned long>(error));
  return false;
}

bool Storage::DeleteBase(const std::u16string& product, const std::u16string& hive) {
  std::u16string path = GetFileName(product, hive, u"base");
  if (path.empty()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  // The backup has to go too, or the next Load would bring the deleted base back from it. It is
  // left alone when the base file itself could not be deleted.
  return Delete(path) && Delete(GetBackupFileName(path));
}

bool Storage::CopyInitialBaseFile(const std::u16string& product, const std::u16string& hive,
                                  const std::u16string& source) {
  std::u16string target = GetFileName(product, hive, u"base");
  if (target.empty()) return false;
  // Taken before the checks, so that a Save through this object cannot be between its two moves
  // while they look at the files. The backup is read with ReadJsonFile because Load would try to
  // take this lock again.
  std::lock_guard<std::mutex> guard(lock_);
  // A backup without its base file is what a save cut short between its two moves leaves: the
  // machine had a base, which the next load takes from the backup. The installation's file would
  // put older values in its place, which the stored tag would then keep as current. (A backup
  // that no longer reads gives way to the installation's file.)
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES &&
      ReadJsonFile(GetBackupFileName(target), nullptr).is_object())
    return false;
  // The last argument makes the copy fail when the target exists, so a base already on the machine
  // is never overwritten. That case returns false without a log line, and true means a copy was
  // made.
  if (CopyFileW(source.c_str(), target.c_str(), TRUE)) {
    // The copy takes the source's mode; a document is the service's alone (its folder is the
    // service's, so the name is the file just made).
    if (auto posix = win32::ToPosixPath(target))
      ::chmod(posix->c_str(), NorvDataFolder::kPrivateFile);
    return true;
  }
  DWORD error = GetLastError();
  if (error != ERROR_FILE_EXISTS)
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to copy '%s' -> '%s': %lu",
                       u"Storage::CopyInitialBaseFile", source.c_str(), target.c_str(),
                       static_cast<unsigned long>(error));
  return false;
}

// Appends one hive for each local file, so a hive used by several products appears several times;
// EnumerateUsers removes the repeats. The result is true when the search yields nothing, whether
// no file matches or the search fails, and false when it ran.
bool Storage::ListLocalHives(std::vector<std::string>& hives) {
  std::u16string pattern = Join(dataPath_, u"*.*.local.zendra");
  std::lock_guard<std::mutex> guard(lock_);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return true;
  do {
    std::u16string name = found.cFileName;
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (true) {
      size_t dot = name.find(u'.', start);
      // Without a further dot the length is npos, which takes the rest of the name.
      // "abc.S-1-5.local.zendra" becomes "abc", "S-1-5", "local" and "zendra".
      parts.push_back(name.substr(start, dot == std::u16string::npos ? dot : dot - start));
      if (dot == std::u16string::npos) break;
      start = dot + 1;
    }
    // The pattern's wildcards also match names with extra dots, so just those of exactly four
    // parts count. The SYSTEM hive is left out of the list.
    if (parts.size() == 4 && parts[1] != u"SYSTEM")
      hives.push_back(NorvString::WideToUtf8(parts[1]));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return false;
}

// Adds to `sizes` without clearing it. An invalid hive, or a search without a match, leaves the
// map as it was.
void Storage::LocalFileSizes(const std::u16string& hive,
                             std::map<std::u16string, uint64_t>& sizes) {
  if (!IsValidHiveKey(hive)) return;
  // The leading dot makes the whole hive key match: without it, hive "5" would also fit the files
  // of hive "S-1-5".
  const std::u16string suffix = u"." + hive + u".local.zendra";
  std::u16string pattern = Join(dataPath_, u"*" + suffix);
  std::lock_guard<std::mutex> guard(lock_);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::u16string name = found.cFileName;
    // Checks the suffix again without regard to case and asks for at least one character before
    // it, which becomes the product.
    if (name.size() <= suffix.size() ||
        NorvString::ToUpper(name.substr(name.size() - suffix.size())) !=
            NorvString::ToUpper(suffix))
      continue;
    std::u16string product = NorvString::ToLower(name.substr(0, name.size() - suffix.size()));
    // Skips a file whose remaining front part is no product key, for example one that holds a
    // further dot.
    if (!IsValidProductKey(product)) continue;
    // Joins the two 32-bit halves of the size: high 1 and low 0 make 4294967296 bytes.
    sizes[product] = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

int Storage::EnumerateUsers(std::vector<std::pair<std::string, uint8_t>>& entries) {
  entries.clear();
  std::vector<std::string> hives;
  if (ListLocalHives(hives)) return 1;
  // std::unique drops adjacent repeats only, so the list has to be sorted first. Hives S-2, S-1,
  // S-2 end up as S-1, S-2.
  std::sort(hives.begin(), hives.end());
  hives.erase(std::unique(hives.begin(), hives.end()), hives.end());
  for (const std::string& hive : hives) entries.emplace_back(hive, 0);
  return 0;
}

}  // namespace zendra
