// The engine's quarantine: files taken out of their place and kept neutralised in a folder only
// root can enter (<root>/kavo/quarantine, 0700), described by rows of a SQLite file beside it
// (<root>/kavo/quarantine.db, 0600). Each item's bytes are stored transformed with a key of its
// own (AES-256 in counter mode), so that as stored they neither run nor match a signature; the
// row keeps the key, the SHA-256 of the original bytes and the owner, group and mode.
//
// Every path is walked from "/" one folder at a time without following links. Quarantining writes
// and syncs the copy, commits the row and only then removes the original, and only when its entry
// still names the file that was read; a restore writes a new unnamed file in the target folder,
// checks it against the checksum, syncs it and links it in (never over an existing entry) before
// the row goes. So a kill at any moment leaves a file in its place or in the quarantine; a copy
// without its row is removed when the store opens, and so is an item whose content is back at
// its path, while the original that a killed add left beside its committed row is removed then
// (each row names the original's device, inode and times, so that only that file is taken).
//
// Thread-safe: the database is used under one mutex; an item being restored or deleted is marked
// busy, so that a second operation on it fails instead of waiting.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace kavo::quarantine {

// The result of an operation: NORVKAVO_OK, or the engine result code with words saying why.
struct Outcome {
  uint32_t status = 0;
  std::string error;
  int64_t qrid = 0;  // the new item of an add
  bool ok() const { return status == 0; }
};

struct Bounds {
  uint64_t maxBytes = uint64_t{16} << 30;
  uint64_t maxItems = 100000;
};

// One item as the tasks report it.
struct Item {
  int64_t qrid = 0;
  int type = 0;       // 1 a file, 3 spyware or riskware
  std::string itype;  // "virus", "spyware" or "riskware"
  int64_t size = 0;
  int64_t time = 0;  // seconds since 1970
  std::string iname;
  std::string content;  // the original path
};

// Where an operation may be held for a test: an add after the copy is synced or after the row is
// committed; a restore after the new file is written (not yet named) or after it is named and
// synced (its row not yet removed).
enum class HoldPoint { kNone, kCopied, kCommitted, kWritten, kLinked };

class Store {
 public:
  // `engineFolder` is <root>/kavo; `bounds` is asked before every add.
  Store(std::filesystem::path engineFolder, std::function<Bounds()> bounds);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Makes or checks the folder and the database and removes copies without a row; false (with
  // the reason in `error`) when the quarantine cannot be used. Operations before a successful
  // Open fail.
  bool Open(std::string* error);

  // Quarantines the regular file at the absolute `path`, found by `infectionName` of
  // `infectionType` ("virus", "spyware" or "riskware"), at `time` (seconds since 1970; now when
  // empty). On success the file is gone from its place and the item's id is in the outcome.
  Outcome Add(const std::string& path, const std::string& infectionName,
              const std::string& infectionType, std::optional<int64_t> time = std::nullopt,
              HoldPoint hold = HoldPoint::kNone);

  // Every item, oldest first; empty when the store is not open.
  std::vector<Item> List();
  // The items as the list task's "quartool" array, the time as local time: appended as text to
  // `out` (a long list is spared a document), and as JSON. The original paths are shown as
  // `shownPath` gives them (as stored when it is empty). False (and `out` as it was) or empty
  // when the store is not open or cannot be read.
  bool AppendList(std::string* out,
                  const std::function<std::string(std::string_view)>& shownPath = nullptr);
  std::optional<nlohmann::json> ListJson();

  // Removes the item's row and stored file.
  Outcome Delete(int64_t qrid);
  // Puts the item back at its path, or at `to`, with its owner, group and mode; the item goes
  // once the file is complete and synced.
  Outcome Restore(int64_t qrid, const std::optional<std::string>& to = std::nullopt);

  // Called, on the changing thread and with no lock held, after every add, delete and restore
  // that changed the items; set before the store is used.
  void SetChangeListener(std::function<void()> listener) { changed_ = std::move(listener); }

  // The hold point an operation waits at now, if any (for tests: it waits until the process is
  // killed or a minute has passed).
  HoldPoint Held();
  // Holds the next restore at `point` (kWritten or kLinked), for tests.
  void HoldNextRestore(HoldPoint point);

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& databasePath() const { return databasePath_; }

 private:
  struct Row;
  std::optional<Row> FindRow(int64_t qrid);
  bool Claim(int64_t qrid);
  void Release(int64_t qrid);
  bool Execute(const char* sql);
  // Settles the items a kill or a failed write left half done; at Open, under the mutex.
  void ReconcileLocked();
  // Whether the stored copy gives back `size` bytes whose SHA-256 is `sha256`.
  bool StoredCopyHolds(const std::string& stored, const std::string& key, const std::string& sha256,
                       int64_t size);
  void Hold(HoldPoint point);

  const std::filesystem::path engineFolder_;
  const std::filesystem::path folder_;
  const std::filesystem::path databasePath_;
  const std::function<Bounds()> bounds_;
  std::function<void()> changed_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable released_;
  sqlite3* db_ = nullptr;
  int folderFd_ = -1;
  std::set<int64_t> busy_;
  uint64_t reservedBytes_ = 0;  // of adds whose rows are not committed yet
  uint64_t reservedItems_ = 0;
  HoldPoint held_ = HoldPoint::kNone;
  HoldPoint nextRestoreHold_ = HoldPoint::kNone;
};

// The time as the list writes it: local time, "%Y-%m-%d %H:%M:%S".
std::string LocalTimeText(int64_t seconds);

// Local times for a list of many items: the offset from UTC is looked up once per UTC day and
// checked at both ends of it; a day in which the offset changes is converted time by time. Gives
// what LocalTimeText gives. Not thread-safe.
class LocalTimes {
 public:
  // Appends the time's text to `out`.
  void Append(std::string* out, int64_t seconds);

 private:
  std::vector<std::pair<int64_t, std::optional<long>>> days_;  // UTC day: its offset, if constant
};

}  // namespace kavo::quarantine
