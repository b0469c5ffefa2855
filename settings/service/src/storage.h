// Storage: the settings store's only access to disk. Each settings document (product and
// account) persists as a base file and a local file of compact JSON in the store's data folder,
// each with a backup of its previous version that a read falls back to. Saves never leave a
// half-written file under the document's name: the text goes to a temporary file first, is
// flushed, the previous file becomes the backup and the new one is renamed over.
// Thread-safe: every file operation runs under one lock, the innermost lock of the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "win32/base.h"

namespace zendra {

class SettingsJournal;

// Largest settings file read or written (32 MiB).
constexpr size_t kMaxSettingsFileSize = 33554432;
// How deeply a document the store keeps or receives from the back end may nest (a schema nests
// about twice as deep as its values). Far deeper than any request can make one, so that every
// file the store wrote still loads; still a bound for the recursive walks of the documents.
constexpr int kMaxStoredDepth = 1024;
// How deeply a request may nest a document: the path's segments and the value's own nesting.
constexpr int kMaxRequestDepth = 128;

// A product key as it may appear in a file name and a back-end address: 1 to 64 characters of
// lower-case letters, digits, '_' and '-'.
bool IsValidProductKey(const std::u16string& product);
// A hive (account) key as it may appear in a file name: 1 to 184 characters of letters, digits
// and '-' ("S-1-5-18").
bool IsValidHiveKey(const std::u16string& hive);

// Reads and strictly parses a JSON file of at most 32 MiB (a UTF-8 byte-order mark is dropped,
// UTF-16LE text with its mark converted). Null with *error the system error (8 when too large)
// when the file cannot be read, null with *error 0 when it does not parse.
nlohmann::json ReadJsonFile(const std::u16string& path, DWORD* error);

class Storage {
 public:
  explicit Storage(std::u16string dataPath);
  virtual ~Storage() = default;

  virtual nlohmann::json LoadBase(const std::u16string& product, const std::u16string& hive);
  virtual nlohmann::json LoadLocal(const std::u16string& product, const std::u16string& hive);
  // 0 saved, 1 failed (the previous version stays usable).
  virtual int SaveBase(const std::u16string& product, const std::u16string& hive,
                       const nlohmann::json& value);
  virtual int SaveLocal(const std::u16string& product, const std::u16string& hive,
                        const nlohmann::json& value);
  // Deletes the base file and then its backup; true when both are gone.
  virtual bool DeleteBase(const std::u16string& product, const std::u16string& hive);
  // Copies an installation's base file when the document has none yet; true when copied.
  virtual bool CopyInitialBaseFile(const std::u16string& product, const std::u16string& hive,
                                   const std::u16string& source);
  // The accounts that have local files, sorted, each with type byte 0; 0 listed, 1 failed.
  virtual int EnumerateUsers(std::vector<std::pair<std::string, uint8_t>>& entries);

  // "<dataPath>\<product>.<hive>.<layer>.zendra"; empty for a product or hive key that may not
  // name a file.
  std::u16string GetFileName(const std::u16string& product, const std::u16string& hive,
                             const std::u16string& layer) const;
  static std::u16string GetBackupFileName(const std::u16string& path) { return path + u".bck"; }
  // The change journal of a document's local file: "<local file>.jnl"; empty for keys that may
  // not name a file.
  std::u16string GetJournalFileName(const std::u16string& product,
                                    const std::u16string& hive) const {
    std::u16string local = GetFileName(product, hive, u"local");
    return local.empty() ? local : local + u".jnl";
  }
  // The change journal of a document (its file opened at first use).
  virtual std::unique_ptr<SettingsJournal> OpenJournal(const std::u16string& product,
                                                       const std::u16string& hive);

  // The value of the file, else of its backup (with a warning); null when neither is usable.
  virtual nlohmann::json Load(const std::u16string& path);
  virtual nlohmann::json LoadOnce(const std::u16string& path);
  virtual int Save(const std::u16string& path, const nlohmann::json& value);
  virtual bool Delete(const std::u16string& path);
  // Moves the current file to its backup name.
  virtual void MakeBackupFile(const std::u16string& path);
  // The hives of the local files (not "SYSTEM"), in the order found; false when listed.
  bool ListLocalHives(std::vector<std::string>& hives);
  // The sizes of the hive's local files, by product (lower case).
  void LocalFileSizes(const std::u16string& hive, std::map<std::u16string, uint64_t>& sizes);

 private:
  bool WriteTemporaryFile(const std::u16string& temporary, const std::string& text,
                          const std::u16string& path);

  const std::u16string dataPath_;
  std::mutex lock_;  // serialises all file work of the store
};

}  // namespace zendra
