// Storage: the client-authentication service's one file on disk, the credentials document
// "auth.dumra" in the data folder, with the previous version kept as "auth.backup.dumra". The
// files hold secrets (client passwords and bearer tokens): they are created by the service with
// an access list for SYSTEM and the administrators only, kept at POSIX mode 0600, and a file or
// folder that another account could have written is refused, never read.
// Not thread-safe: owned by Credentials, which calls it under its document lock.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace clientauth {

// Largest credentials file read (10 MiB).
constexpr size_t kMaxCredentialsFileSize = 0xA00000;

class Storage {
 public:
  // The data folder is the plug-in's configured "DataPath" (a Windows path).
  explicit Storage(const std::u16string& dataPath);
  virtual ~Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // The document of the file, else of its backup; null when neither is usable.
  virtual nlohmann::json LoadCredentials();
  // Writes the document whole to "auth.new.dumra", flushes it, makes the current file the backup
  // and renames the new one into place, flushing the folder; false on failure (a document that
  // is not UTF-8 text or would be larger than the loader reads, a failed write), with the
  // current file and the backup left as they were.
  virtual bool SaveCredentials(const nlohmann::json& document);
  // The parsed file; null when it is missing, unsafe, too large, unreadable or not JSON.
  virtual nlohmann::json LoadFromFile(const std::u16string& path);
  // Renames the file to the backup name (replacing an older backup).
  virtual void MakeBackupFile();

  const std::u16string& FilePath() const { return filePath_; }
  const std::u16string& BackupPath() const { return backupPath_; }
  const std::u16string& DataPath() const { return dataPath_; }

  // Points in a save where a test may stop the process (SIGKILL) to see what a crash leaves:
  // the new file made but not written, and the current file moved to the backup with the new
  // one complete but not yet in place.
  enum class SavePoint { kAfterBackup, kAfterCreate };
  using SaveHookForTesting = void (*)(SavePoint point);
  static void SetSaveHookForTesting(SaveHookForTesting hook);

 private:
  // 0 when the data folder exists and only administrators can change it, ERROR_PATH_NOT_FOUND
  // when it is missing, another error (logged) when it may not be used.
  unsigned long CheckDataFolder(bool logMissing);
  // Makes a missing data folder, administrator-only; true when the folder may be used.
  bool PrepareDataFolder();

  std::u16string dataPath_;
  std::u16string filePath_;
  std::u16string backupPath_;
  std::u16string newPath_;
};

}  // namespace clientauth
