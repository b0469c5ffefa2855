// The change journal of one settings document: every change of the local document that the
// store acknowledges is appended here and on disk before the answer leaves, and replayed at load
// on top of the local file; a flush that saved the local file empties it. Writers of one document
// share one write and one fdatasync (group commit): a writer appends its record to memory under
// the document lock and waits for the disk after releasing it, and one waiting writer writes and
// syncs the records of all who appended before it, having first waited (briefly) for the writers
// the last sync found at work to append theirs. A writer that need not wait itself
// (WhenDurable) leaves its answer with the sync that carries it: the syncing thread gives the
// answers of all it carried, and no thread is woken for each of them. No file call is made under
// the document lock on the way of a write: a write to the page a sync is writing back waits for
// that sync, and under the lock it would hold every other writer of the document up with it.
//
// File format (little-endian): an 8-byte header, "ZJNL" and the 32-bit version 1, then records of
// a 32-bit payload length, the CRC-32 of the payload and the payload: a JSON array of operations
// on the local document, {"p": [member names], "v": value} to set or {"p": [...]} to remove. A
// record cut short, over the size limit or failing its checksum ends the journal: it and anything
// after it are dropped at load. Zeros (no record is empty) end it too: the file is grown ahead of
// its records, a step at a time, so that a sync writes inside the file's size and has only the
// records' data to make durable, not a new size each time; the zeros past the last record are
// that room, kept at load and given back when the journal is emptied.
//
// Thread-safe: Append, Retract, Reset, Recover and Replay are called with the owning document's
// lock held (they are ordered by it); WaitDurable and WhenDurable are called without it, from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/base.h"

namespace zendra {

constexpr char kJournalMagic[4] = {'Z', 'J', 'N', 'L'};
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kJournalHeaderSize = 8;
constexpr size_t kJournalRecordHeaderSize = 8;
// Largest payload of one record: a change never holds more than a whole local file.
constexpr uint32_t kMaxJournalPayload = 33554432;
// Longest a sync waits for the writers at work to append their records (see WaitDurable).
constexpr std::chrono::microseconds kMaxGatherTime{500};
// Largest journal read at load; past it the rest counts as torn.
constexpr uint64_t kMaxJournalFileSize = 268435456;
// The room a sync that reaches the end of the file adds beyond its records: as much as the
// journal holds already, within these bounds.
constexpr uint64_t kMinJournalReserve = 65536;
constexpr uint64_t kMaxJournalReserve = 1048576;

// Deepest nesting of arrays and objects in a record's payload: a record deeper than this is
// neither written nor read (the values it would hold are compared and freed recursively).
constexpr size_t kMaxJournalNesting = 4096;

uint32_t JournalChecksum(const void* data, size_t size);
// The deepest nesting of arrays and objects in JSON text.
size_t JsonNestingDepth(std::string_view text);

// One record's bytes: header and payload.
std::string EncodeJournalRecord(std::string_view payload);

// What a journal's bytes hold: the payloads of the whole records in order and where the last
// whole record ends. `torn` tells that bytes other than zeros (the file's room ahead of its
// records) follow that end and were dropped; `badHeader` that the header is not a journal's
// (nothing is read then).
struct JournalContents {
  std::vector<std::string> payloads;
  uint64_t validEnd = 0;
  bool torn = false;
  bool badHeader = false;
};
JournalContents ReadJournalBytes(std::string_view bytes);

// Applies one record's operations to the local document; false (document unchanged) when the
// payload is not a list of well-formed operations.
bool ApplyJournalRecord(nlohmann::json& document, std::string_view payload);

// The operations that turn `before` into `after`, both the values at `location` of the local
// document (null pointers for a member that is not there), appended to `operations` (an array).
void DiffForJournal(const nlohmann::json* before, const nlohmann::json* after,
                    std::vector<std::string>& location, nlohmann::json& operations);

// Runs `hook` in the writer that syncs a journal, just before each fdatasync (tests only; an
// empty one: nothing). Set it before any document writes.
void SetBeforeSyncForTesting(std::function<void()> hook);

class SettingsJournal {
 public:
  // `windowsPath` names the journal file; empty: a document that has no files (every append
  // fails).
  explicit SettingsJournal(std::u16string windowsPath);
  // A journal in memory (an anonymous file), for tests and fuzzing that keep documents off disk.
  static std::unique_ptr<SettingsJournal> InMemoryForTesting();
  ~SettingsJournal();
  SettingsJournal(const SettingsJournal&) = delete;
  SettingsJournal& operator=(const SettingsJournal&) = delete;

  // Applies the journal's records to `document` in order (after loading its file). A torn tail
  // is cut off the file; a journal that is no regular file of this account, or whose header is
  // not a journal's, is refused (logged, not read) and every later append fails. The number of
  // records applied.
  size_t Replay(nlohmann::json& document);

  // Adds one record at the end of the journal (the file created on first use), written to the
  // file by the next WaitDurable. 0 with the record's ticket, or the error (ERROR_DISK_FULL, ...)
  // with nothing appended.
  DWORD Append(std::string_view payload, uint64_t* ticket);
  // Takes back the last record appended (its change was not applied); false when the file could
  // not be cut back (every later append fails until Reset).
  bool Retract(uint64_t ticket);
  // Blocks until the record of the ticket is on disk; false when it cannot be made durable
  // (its write or the sync failed).
  bool WaitDurable(uint64_t ticket);
  // Calls `done` with what WaitDurable would return, once that is known: on the calling thread
  // when it is known already or when this thread syncs the record, else on the thread whose
  // sync carries it (a sync under way that has not yet taken its records): a writer whose
  // record a sync carries is answered without a thread waiting for it. `done` runs without the
  // journal's lock and must not take the document lock when it is told true; it is called
  // exactly once.
  void WhenDurable(uint64_t ticket, std::function<void(bool)> done);
  // The local file now holds every record appended: the journal is emptied.
  void Reset();
  // After WaitDurable failed: applies the records known to be on disk to `document` (the local
  // file as loaded again) and cuts the rest off the file. False when they cannot be read back
  // (the document is then not to be replaced). Appends stay refused when the cut fails.
  bool Recover(nlohmann::json& document);
  // A sync failed and the document has not been restored yet.
  bool needsRecovery() const;
  // The ticket of the last record appended (0: none): waiting for it covers every record so far.
  uint64_t LastTicket() const;
  // True while appends are refused.
  bool failed() const;
  const std::u16string& path() const { return path_; }
  // Syncs made so far (for benchmarks: records per sync).
  uint64_t SyncsForTesting() const;
  // Bytes in the file (called with the document lock held).
  uint64_t size() const;

 private:
  bool OpenLocked(bool create);
  bool CheckTrusted(int fd);
  bool Sync();
  // Grows the file ahead of a write of [from, to) that would end past it (by the syncing
  // thread); a file system or limit that refuses leaves the write to grow the file itself.
  void ReserveFor(uint64_t from, uint64_t to);
  DWORD InjectedFailure(int operation) const;
  bool IsLost(uint64_t ticket) const;
  // One write and sync of the records appended so far, by the calling thread (mutex_ held, no
  // sync under way); the callbacks of the writers it decided are moved to `decided`.
  void SyncLocked(std::unique_lock<std::mutex>& guard,
                  std::vector<std::pair<std::function<void(bool)>, bool>>& decided);
  // Runs decided callbacks with mutex_ released.
  static void RunDecided(std::unique_lock<std::mutex>& guard,
                         std::vector<std::pair<std::function<void(bool)>, bool>>& decided);
  // The writer about to sync waits for the writers at work to append (mutex_ held).
  void GatherLocked(std::unique_lock<std::mutex>& guard);

  const std::u16string path_;
  // Touched with the document lock held only: the descriptor, the append position.
  int fd_ = -1;
  bool refused_ = false;  // the file is not ours: never read, never written
  uint64_t end_ = 0;      // where the next record goes
  uint64_t lastEnd_ = 0;  // where the last record began (for Retract)
  // The file's size, at or past the end of its records (the rest is zeros): touched by the
  // syncing thread, or under mutex_ with no sync under way. Whether to grow it ahead at all.
  uint64_t reservedEnd_ = 0;
  bool reserve_ = true;
  // Guarded by mutex_: the sequence of appended and synced records and the sync in progress.
  mutable std::mutex mutex_;
  std::condition_variable synced_;
  uint64_t appended_ = 0;
  uint64_t durable_ = 0;
  uint64_t durableEnd_ = 0;  // file offset up to which records are on disk
  uint64_t appendedEnd_ = 0;
  // The records appended and not yet handed to the file, which ends at writtenEnd_ (where they
  // go); a sync in progress has taken those before it out.
  std::string unwritten_;
  uint64_t writtenEnd_ = 0;
  bool syncing_ = false;
  // The last ticket the sync under way carries (all, until it has taken its records).
  uint64_t syncTarget_ = 0;
  // Writers the sync under way answers (WhenDurable): their tickets and callbacks.
  std::vector<std::pair<uint64_t, std::function<void(bool)>>> carried_;
  uint64_t syncs_ = 0;
  // Group commit: the writers the last sync found at work (those it answered and those that
  // appended while it ran), how long it took, and whether the next sync waits for them.
  uint64_t writersAtWork_ = 0;
  std::chrono::steady_clock::duration lastSyncTime_{};
  bool gathering_ = false;
  std::condition_variable gathered_;
  bool failed_ = false;           // a write or sync failed or a record could not be taken back
  bool recoveryPending_ = false;  // a sync failed; the document still holds what it lost
  // Tickets (after, upTo] whose records never reached the disk: a sync failed.
  std::vector<std::pair<uint64_t, uint64_t>> lost_;
};

}  // namespace zendra
