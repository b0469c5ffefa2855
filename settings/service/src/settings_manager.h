// SettingsManager: the heart of the settings store. It keeps the open documents (one Settings per
// product and account), decides for every request on the store channel which account it addresses
// and what the caller may do there, routes each request to the document, the change notifier or
// the file storage, and runs the store's two loops: the main loop that synchronises one document
// at a time with the back end, and the periodic loop that refreshes late-bound base documents,
// flushes documents, keeps push registrations current and drops idle documents.
// Thread-safe: HandleRequest runs on the messaging library's threads, several at once; MainLoop on
// the plug-in thread. Lock order: `lock_`, then a document's lock, then the notifier's, then the
// storage's. Time is read through one clock, which tests replace.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "norv/logging/caller_lines.h"
#include "norv/task_scheduler.h"
#include "request_context.h"
#include "win32/base.h"
#include "zendra/ipc_message.h"
#include "zendra/zendra_path.h"

namespace zendra {

class ChangeNotifier;
class LateResult;
class ServerComm;
class Settings;
class Statistics;
class Storage;

// What one account's own writes may make of its hive: documents (products with a local document)
// and the bytes of those documents. Administrators write without a quota.
struct AccountQuota {
  uint64_t documents = 256;
  uint64_t bytes = 64ull * 1024 * 1024;
  // The heap the account's documents may hold, by the store's estimate of what a document holds
  // in memory (its local document and that document's copy in the effective one): twice the
  // bytes, which documents of long texts at the quota of bytes take, while documents of many
  // small values, which cost many times their text, are bounded by it.
  uint64_t memory() const { return 2 * bytes; }
};

// What one of an account's documents costs: the size of its text and its heap estimate (for a
// document that is not loaded, twice the size of its file).
struct DocumentCost {
  uint64_t bytes = 0;
  uint64_t memory = 0;
};

// A request's answer sent after HandleRequest returned (the messaging library's deferred
// answer): a write's, by the thread whose journal sync made the write durable.
class LateResponse {
 public:
  virtual ~LateResponse() = default;
  // On the request's thread, before HandleRequest returns: true when the answer is to be sent
  // later, through Send (exactly once, from any thread); HandleRequest's response is then not
  // sent. False: HandleRequest answers as without one.
  virtual bool Defer() = 0;
  virtual void Send(const IpcMessage& response) = 0;
};

class SettingsManager : private Norv::Clock::Listener {
 public:
  // Period of the flush and idle check, and the idle time after which a document is dropped.
  static constexpr int64_t kPeriodicWorkSeconds = 15;
  static constexpr uint32_t kInfinite = 0xFFFFFFFF;

  // Takes ownership of the notifier; `stopEvent` (the plug-in's) is not owned. `clock` null: the
  // system clock.
  SettingsManager(Storage* storage, ChangeNotifier* notifier, HANDLE stopEvent,
                  std::shared_ptr<Norv::Clock> clock = nullptr);
  virtual ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  // Blocks until the stop event is set and the store's threads have ended.
  virtual void MainLoop(const std::vector<std::u16string>& products);
  // True when the response record is to be sent. With `later`, a write may send its answer
  // through it once the write is durable (when `later` deferred it, `response` is not sent).
  virtual bool HandleRequest(const IpcMessage& request, IpcMessage& response,
                             const std::u16string& callerSid, bool isAdmin,
                             const std::string& senderChannel,
                             const std::shared_ptr<LateResponse>& later = nullptr);
  // Applies a product's late-bound base file to its machine document; true when applied.
  virtual bool UpdateSystemBaseFile(const std::u16string& product);
  // Makes the main loop recompute its wait.
  virtual void Wake();
  // Finds or creates the document; refreshes its last use. Never null.
  virtual std::shared_ptr<Settings> GetSettings(const std::u16string& product,
                                                const std::u16string& hive);
  // One back-end synchronisation of one document.
  virtual void UpdateSettings(const std::shared_ptr<Settings>& document);
  // Milliseconds to the next due document (kInfinite when there is none) and that document.
  virtual uint32_t GetNextWait(std::shared_ptr<Settings>& document);

  virtual void RescheduleNextUpdateChecks(const std::u16string& product);
  // The machine document's setting, read with read rights only.
  virtual std::u16string InternalGetSystemSettingString(const std::u16string& product,
                                                        const std::string& path);
  virtual int32_t InternalGetSystemSettingInt(const std::u16string& product,
                                              const std::string& path, int32_t defaultValue);
  virtual bool InternalGetSystemSettingBool(const std::u16string& product, const std::string& path,
                                            bool defaultValue);
  virtual bool InternalGetSystemSetting(const std::u16string& product, const std::string& path,
                                        nlohmann::json& value);

  virtual void PeriodicWorkLoop(const std::vector<std::u16string>& products);
  // Push registration and flush of every document.
  virtual void DoPeriodicWork();
  // Drops the documents that have been idle too long.
  virtual void RemoveInactiveSettings();

  // Binds the client-authentication library (Quillet), whose tokens the synchronisation uses;
  // false when it cannot be loaded.
  static bool LoadClientAuthLibrary(int family);

  // Set before requests arrive (the plug-in reads its configuration first).
  void SetAccountQuota(const AccountQuota& quota) { quota_ = quota; }

  size_t DocumentCountForTesting();
  // How many turns the periodic loop has completed.
  uint64_t PeriodicTurnsForTesting() const { return periodicTurns_.load(); }
  ServerComm& connection() { return *connection_; }
  Statistics& statistics() { return *statistics_; }

 protected:
  virtual void HandleRequestByType(const std::shared_ptr<Settings>& document,
                                   const IpcMessage& request, IpcMessage& response,
                                   const RequestContext& context, const std::string& senderChannel,
                                   const std::shared_ptr<LateResponse>& later = nullptr);
  // The debug line of a request handled (its result).
  void LogHandled(const RequestContext& context, uint8_t messageType, const std::string& path,
                  const std::u16string& client, const std::u16string& logHive, int32_t result);
  // The document's result for a write that `later` may answer (null without one).
  std::shared_ptr<LateResult> LateResultFor(const std::shared_ptr<LateResponse>& later,
                                            const Settings& document, const IpcMessage& request,
                                            const IpcMessage& response,
                                            const RequestContext& context);
  // Parses the request's path and reads the value it names; false with the answer's result set.
  static bool ReadRequestedValue(Settings& document, const IpcMessage& request,
                                 IpcMessage& response, const RequestContext& context,
                                 ZendraPath& path, nlohmann::json& value);
  void HandleGetValue(Settings& document, const IpcMessage& request, IpcMessage& response,
                      const RequestContext& context);
  void HandleSetValue(Settings& document, const IpcMessage& request, IpcMessage& response,
                      const RequestContext& context, const std::string& senderChannel,
                      const std::shared_ptr<LateResult>& later = nullptr);
  void HandleDeleteValue(Settings& document, const IpcMessage& request, IpcMessage& response,
                         const RequestContext& context, const std::string& senderChannel,
                         const std::shared_ptr<LateResult>& later = nullptr);
  // The value as GetValue answers it and the path's constraint flags, under GetValue's access
  // rules, in one answer.
  void HandleGetValueAndConstraints(Settings& document, const IpcMessage& request,
                                    IpcMessage& response, const RequestContext& context);
  void HandleGetMetaData(Settings& document, const IpcMessage& request, IpcMessage& response,
                         const RequestContext& context);
  void HandleSetMetaData(Settings& document, const IpcMessage& request, IpcMessage& response,
                         const RequestContext& context, const std::string& senderChannel);
  void HandleEnumerate(Settings& document, const IpcMessage& request, IpcMessage& response,
                       const RequestContext& context);
  void HandleEnumerateUsers(IpcMessage& response, const RequestContext& context);
  void HandleSubscribe(const IpcMessage& request, IpcMessage& response,
                       const RequestContext& context, const std::string& senderChannel);
  void HandleUnsubscribe(const IpcMessage& request, IpcMessage& response,
                         const RequestContext& context, const std::string& senderChannel);
  void HandleUnsubscribeAll(IpcMessage& response, const RequestContext& context,
                            const std::string& senderChannel);
  void HandleSynchronize(Settings& document, IpcMessage& response);
  void HandleCheckConnected(Settings& document, IpcMessage& response);
  // The account's local documents (product to cost): its files, and its listed documents as they
  // are now. Takes the list lock (shared), then each document's lock.
  std::map<std::u16string, DocumentCost> AccountDocumentSizes(const std::u16string& hive);
  // True when the document exists, or the account has room for one more (a refusal is logged).
  bool AdmitsNewDocument(const std::u16string& product, const std::u16string& hive,
                         const std::u16string& client);
  // TolmZendraSizeQuotaExceeded when writing `valueBytes` more to the document, which cost
  // `valueMemory` more in memory, would take its account beyond its bytes or its memory, else
  // TolmZendraSuccess.
  int32_t CheckAccountBytes(Settings& document, uint64_t valueBytes, uint64_t valueMemory);
  // Logs the line unless the account (not an administrator) has caused its share of lines this
  // minute; the first line after some were left out is preceded by one saying how many.
  template <typename... Args>
  void LogForAccount(const std::u16string& account, bool isAdmin, int level, const char16_t* format,
                     Args... args);

 private:
  void OnClockChanged() override;
  int64_t NowSeconds() const;
  // Waits for the stop event or `wake` up to `milliseconds` of this manager's clock; true when
  // the stop event is set.
  bool WaitForStopOr(HANDLE wake, uint32_t milliseconds);
  // The listed document, marked used; null when it is not listed. lock_ held, shared or alone.
  std::shared_ptr<Settings> FindSettingsLocked(const std::u16string& product,
                                               const std::u16string& hive);

  std::vector<std::shared_ptr<Settings>> documents_;  // guarded by lock_
  // Dropped documents that a request or the synchronisation may still hold, guarded by lock_: a
  // request for one of them takes it back instead of making a second object of the same files,
  // whose saves and journal would undo the other's.
  std::vector<std::weak_ptr<Settings>> dropped_;
  std::unique_ptr<ChangeNotifier> notifier_;
  std::unique_ptr<ServerComm> connection_;
  Storage* storage_;  // not owned
  // Guards documents_ and every subscription change. Every request looks its document up, from
  // every thread at once: the look-up shares the lock, and only a change to the list holds it
  // alone.
  std::shared_mutex lock_;
  HANDLE stopEvent_;  // not owned
  HANDLE wakeEvent_;  // manual-reset, owned: the main loop recomputes its wait
  // Manual-reset, owned: the periodic loop rechecks its due time (the clock moved).
  HANDLE periodicWakeEvent_;
  std::thread periodicThread_;
  std::unique_ptr<Statistics> statistics_;
  std::shared_ptr<Norv::Clock> clock_;
  void* session_ = nullptr;  // the HTTP session of the connection
  std::atomic<uint64_t> periodicTurns_{0};
  AccountQuota quota_;
  // Lines an account's requests cause, per minute.
  NorvTolmLogging::AccountLineLimit lineLimit_;
  // The account whose document the main loop synchronised last, until the next wait is logged;
  // empty after a machine's document. Used by the main loop's thread only (GetNextWait).
  std::u16string lastSynchronisedAccount_;
  int64_t startTime_ = 0;  // the clock's time at construction; the periodic turns count from it
};

}  // namespace zendra
