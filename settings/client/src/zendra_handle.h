// A settings handle: the client's connection to the settings store for one (product, hive, client
// name) triple. Every request is one record sent to "ZENDRA_SERVICE" and one answer awaited
// (ApiIpc); the handle also keeps the subscriptions, the callback server on which the store's
// notifications arrive, and the monitor thread that subscribes again after the store restarted.
// Thread-safe: requests take no lock and may run on several threads at once; the subscription
// list is guarded by the handle's recursive mutex, which is also held while callbacks run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keltra/zendra_api.h"
#include "live_objects.h"
#include "win32/base.h"
#include "win32/registry.h"
#include "zendra/ipc_message.h"
#include "zendra/zendra_path.h"

namespace keltra {

// The snapshot behind TolmZendraEnumeration: (UTF-8 name, type) entries with a cursor.
class ZendraEnumeration : public ZendraOwned {
 public:
  explicit ZendraEnumeration(std::vector<std::pair<std::string, int32_t>> entries)
      : entries_(std::move(entries)) {}
  // 10 past the last entry; else 0 with the entry's name (UTF-16, valid until the next call) and
  // type, the cursor advanced.
  int Next(const char16_t** name, int* type);

 private:
  std::vector<std::pair<std::string, int32_t>> entries_;
  size_t cursor_ = 0;
  std::u16string name_;
};

// The handle's link to the store: the transport of every request and the callback server.
class ApiIpc {
 public:
  using NotifyCallback = void (*)(const zendra::IpcMessage& record, void* context);

  // Loads the messaging library once per process; false (logged) when it cannot be loaded.
  static bool DelayLoadIpc();

  // One exchange: 0 or the response's result; 3 and 5 of the transport unchanged; 1 for every
  // other failure (logged).
  int SendAndReceive(zendra::IpcMessage& request, zendra::IpcMessage& response);
  // Sends without waiting: 0, or 3 when the send failed.
  int Post(zendra::IpcMessage& record);
  // Starts the callback server that notifications arrive on; 0 or the messaging library's error.
  int StartNotifications(NotifyCallback callback, void* context);
  // Stops the callback server; when it returns, no notification callback runs any more.
  void StopNotifications();
  bool NotificationsRunning() const { return server_.load() != nullptr; }

  std::string channel = zendra::kZendraServiceChannel;
  uint32_t messagingId = 1;
  // The server named as the sender's own in every send while no callback server runs (the
  // elevated handle's code channel, by which the relay knows its launching process); not owned.
  std::atomic<HANDLE> senderServer{nullptr};

 private:
  static int IpcCallback(unsigned messagingId, const void* data, size_t length, HANDLE message,
                         void* context);
  int Send(zendra::IpcMessage& record, HANDLE reply, bool post);

  std::atomic<HANDLE> server_{nullptr};
  NotifyCallback notify_ = nullptr;
  void* notifyContext_ = nullptr;
};

class ZendraHandle : public ZendraOwned {
 public:
  ZendraHandle(std::u16string product, std::u16string hive, std::u16string client);
  ~ZendraHandle() override;
  void Release() override { Close(); }

  // Stops the monitor, drops the subscriptions (telling the store with one posted
  // "UnsubscribeAll") and stops the callback server. Idempotent.
  void Close();

  // Requests; each returns the result code. Out-values change only on success.
  virtual int AccessCheck();
  // Typed reads; with `constraints`, one "GetValueAndConstraints" exchange that also gives the
  // path's constraint flags, else one "GetValue".
  virtual int GetBool(const std::string& path, bool* value, int32_t* constraints = nullptr);
  virtual int GetInt64(const std::string& path, int64_t* value, int32_t* constraints = nullptr);
  virtual int GetString(const std::string& path, std::string* value,
                        int32_t* constraints = nullptr);
  virtual int GetJson(const std::string& path, std::string* value, int32_t* constraints = nullptr);
  virtual int GetMetaData(const std::string& path, int32_t* type, int32_t* constraints);
  virtual int SetBool(const std::string& path, bool value);
  virtual int SetInt64(const std::string& path, int64_t value);
  virtual int SetString(const std::string& path, const std::string& value);
  virtual int SetJson(const std::string& path, const std::string& json);
  virtual int SetConstraints(const std::string& path, int32_t flags);
  virtual int DeleteValue(const std::string& path);
  // A null path gives 2; an empty one enumerates the document's root.
  virtual int EnumerateOpen(const std::string* path, std::shared_ptr<ZendraEnumeration>* out);
  virtual int EnumerateUsers(std::shared_ptr<ZendraEnumeration>* out);
  virtual int Subscribe(const std::string& path, TolmZendraCallback callback, void* context);
  virtual int Unsubscribe(const std::string& path, TolmZendraCallback callback, void* context,
                          bool tellStore);
  virtual int Synchronize();
  virtual int IsRemotelyManaged(int* managed);
  // A notification record from the callback server.
  virtual void NotifySubscription(const zendra::IpcMessage& record);
  // After a store restart: "Subscribe" for every path. A change of ours: no "UnsubscribeAll"
  // first, since a store that restarted holds none of the handle's subscriptions, and removing
  // them from one that already served them would open a gap in which changes are missed.
  virtual void Resubscribe();

  const std::u16string& client() const { return client_; }

 protected:
  // The answer as a GetValue answer; with `constraints`, sent as "GetValueAndConstraints", whose
  // flags are taken out of the payload (1 when the answer is too short to hold them).
  virtual int SendGetValue(const std::string& path, zendra::IpcMessage* response,
                           int32_t* constraints = nullptr);
  virtual int SendSetValue(zendra::IpcMessage& request);
  virtual int SendAndReceive(zendra::IpcMessage& request, zendra::IpcMessage& response);
  virtual int Post(zendra::IpcMessage& record);
  virtual int Enumerate(const std::string* path, std::shared_ptr<ZendraEnumeration>* out);
  // The handle's transport (an elevated handle points it at its relay).
  ApiIpc& link() { return link_; }

 private:
  using Pair = std::pair<TolmZendraCallback, void*>;
  struct PairOrder {
    bool operator()(const Pair& a, const Pair& b) const;
  };
  // One distinct subscribed path and the pairs called for it.
  struct Subscription {
    zendra::ZendraPath path;
    std::set<Pair, PairOrder> pairs;
    // While the first "Subscribe" for the path is outstanding, others who add a pair to it wait
    // for its outcome and share it. Guarded by settleMutex_.
    bool pending = true;
    int outcome = 0;
  };

  zendra::IpcMessage Request(zendra::IpcMessageType type, const std::string& path) const;
  std::shared_ptr<Subscription> FindSubscription(const zendra::ZendraPath& path) const;
  bool IsStillSubscribed(const zendra::ZendraPath& notified, const Pair& pair) const;
  int StartSubscriptionMachinery();
  void StartMonitor();
  void MonitorThread(std::optional<uint32_t> seen);
  // "StartTime" of the store's instance key; none while the key or value is missing.
  static std::optional<uint32_t> ReadInstanceMark();
  bool OpenInstanceKey(HKEY* key, bool logFailure);
  static void OnNotification(const zendra::IpcMessage& record, void* context);

  const std::u16string product_;
  const std::u16string hive_;
  const std::u16string client_;
  ApiIpc link_;

  // The store-restart monitor: its thread and stop event (manual reset).
  HANDLE monitorStop_ = nullptr;
  std::thread monitor_;

  // Guards subscriptions_, closed_ and the start of the monitor and server;
  // held while callbacks run (they may subscribe and unsubscribe on this handle).
  mutable std::recursive_timed_mutex mutex_;
  // Guards the pending states and outcomes; taken without mutex_ by the thread that settles a
  // subscription, so that a waiter that holds mutex_ (inside a callback) cannot block it.
  std::mutex settleMutex_;
  std::condition_variable settled_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  bool closed_ = false;
};

}  // namespace keltra
