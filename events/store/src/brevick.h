// The events store plug-in Vendrel: the plug-in object that owns the events database and serves
// "EVENTSHISTORY_SERVER", deciding per request and caller what may be added, changed, read or
// deleted, and the notifier that keeps the open lists and sends their notifications on a thread of
// its own.
// Threads: the host calls the plug-in entries; the messaging library calls ServerCallback on its
// threads, several at once; the notifier's thread sends notifications. The notifier's lock guards
// its lists and queue and is never held while sending.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "norv/events/event_db.h"
#include "norv/events/json_messages.h"
#include "norv/plugin_base.h"
#include "win32/base.h"

namespace vendrel {

// Bounds of what clients can grow: open lists per ordinary account and in all (of which ordinary
// accounts together may not take the last kMaxListsPerAccount, kept for administrators, who have
// no bound of their own), and the events one ordinary account may keep (the default of the
// "MaxEventsPerAccount" configuration value).
inline constexpr size_t kMaxListsPerAccount = 64;
inline constexpr size_t kMaxLists = 1024;
inline constexpr uint32_t kDefaultMaxEventsPerAccount = 10000;
// The largest event text an ordinary account may add or update (an administrator's are bounded by
// the messaging library's message size alone).
inline constexpr size_t kMaxAccountEventBytes = 256 * 1024;
// An account's events are trimmed to the bound at its first add and then at every this many.
inline constexpr uint32_t kTrimInterval = 64;

class Notifier {
 public:
  struct Notification {
    nlohmann::json event;
    uint32_t hint = 0;
  };
  struct NotificationTask {
    std::shared_ptr<const nlohmann::json> event;
    std::vector<std::pair<std::string, uint32_t>> targets;  // channel, hint
    // Sends to every target; the channels whose send failed with a code other than 4.
    std::vector<std::string> ExecuteTask() const;
  };
  enum class Registration { kRegistered, kOtherCaller, kTooMany };

  explicit Notifier(HANDLE stopEvent) : stopEvent_(stopEvent) {}
  virtual ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  virtual void Start();
  // Ends the thread (the stop event is set by the plug-in) and joins it. Called by one thread.
  virtual void Stop();
  // Tells the thread that the stop event was set; any thread.
  void Wake();
  // Queues the notification when at least one list is open.
  virtual void Notify(const nlohmann::json& event, uint32_t hint);

  // The list's filter for the key, created on first use for the caller (within the bounds); an
  // existing list serves only the caller it was created for.
  Registration GetList(const std::string& key, const std::optional<nlohmann::json>& filter,
                       const std::string& callerSid, bool isAdministrator,
                       std::shared_ptr<norv::events::Filter>& out);
  // Removes the list under the key when it belongs to the caller (or when any caller may, for a
  // sender channel, which is the caller's own); false when another caller's list is named.
  bool RemoveList(const std::string& key, const std::string& callerSid, bool checkOwner);
  size_t ListCountForTesting();

 protected:
  virtual void MainLoop();
  virtual void ProcessQueue();

 private:
  bool Stopping();

  std::mutex lock_;  // guards lists_, queue_, queued_ and stopping_
  std::condition_variable queueEvent_;
  std::map<std::string, std::shared_ptr<norv::events::Filter>> lists_;
  std::deque<std::shared_ptr<Notification>> queue_;
  bool queued_ = false;    // the queue event
  bool stopping_ = false;  // mirrors the stop event for the wait
  HANDLE stopEvent_;       // not owned
  std::thread thread_;
};

}  // namespace vendrel

class Brevick : public HosterPlugin {
 public:
  Brevick();
  ~Brevick() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginPowerEvent(int, int) override {}
  void PluginSessionChangeEvent(int, int) override {}

  virtual std::u16string GetDatabasePath();
  virtual bool OpenDatabase();
  virtual bool DatabaseFileExists(const std::u16string& path);

  struct RequestContext {
    bool isAdministrator = false;
    std::string callerSid;
    uint8_t messageType = 0;
    nlohmann::json replyData;
    std::string senderChannel;
  };

  virtual uint32_t AddEvent(RequestContext& context, norv::events::JsonEvent& event);
  virtual uint32_t AddEventForAllUsers(RequestContext& context, norv::events::JsonEvent& event);
  virtual uint32_t UpdateEvent(RequestContext& context, norv::events::JsonEvent& event);

 private:
  static int ServerCallback(unsigned type, const void* payload, size_t length, HANDLE message,
                            void* context);
  void HandleMessage(unsigned type, const char* payload, size_t length, HANDLE message);
  uint32_t HandleModifyMessage(RequestContext& context, const char* payload, size_t length);
  uint32_t HandleLoadEventMessage(RequestContext& context, const char* payload, size_t length);
  uint32_t HandleListMessage(RequestContext& context, const char* payload, size_t length);
  uint32_t HandleCloseListMessage(RequestContext& context, const char* payload, size_t length);
  bool DelayLoadLibraries();
  bool PrepareDataFolder(const std::u16string& folder);
  std::u16string GetPluginConfigurationString(const std::u16string& name);
  uint32_t GetPluginConfigurationDword(const std::u16string& name, uint32_t fallback);
  bool StartIpcServer();
  void StopIpcServer();
  void KeepAccountBound(const std::string& sid);

  HANDLE server = nullptr;
  std::shared_ptr<norv::events::EventDb> database;
  std::shared_ptr<vendrel::Notifier> notifier;
  HANDLE stopEvent = nullptr;
  uint32_t maxEventsPerAccount = vendrel::kDefaultMaxEventsPerAccount;
  std::mutex addsLock;                             // guards addsPerAccount
  std::map<std::string, uint32_t> addsPerAccount;  // adds since start, per ordinary account
};
