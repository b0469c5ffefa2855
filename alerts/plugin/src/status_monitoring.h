// The status monitor: watches the configured settings and a few fixed ones in the settings store
// and sends status documents (full or partial) through the alert sender, keeps the latest engine
// update, raises the database-outdated alert and holds back a degraded protection status.
// start and stop are called on the plug-in's main thread; documents are built and sent on the
// monitor's own thread only; onSettingChanged runs on the settings client's notification thread
// and the timer routine on the timer queue's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "pelmo_sink.h"
#include "status_facts.h"
#include "win32/base.h"

inline constexpr char16_t kTriggerStatusEventName[] =
    u"Global\\norv_tolm_settings_upstream_trigger_status_update";

class StatusMonitoring {
 public:
  // Time units: 100 ns since 1970-01-01 UTC.
  static constexpr int64_t kUnitsPerSecond = 10000000;

  // Neither is owned; facts defaults to the plug-in's system-information helpers.
  explicit StatusMonitoring(IAlertSender& sender, IStatusFacts* facts = nullptr);
  virtual ~StatusMonitoring();
  StatusMonitoring(const StatusMonitoring&) = delete;
  StatusMonitoring& operator=(const StatusMonitoring&) = delete;

  virtual void start();
  virtual void stop();
  virtual bool isStarted() { return started_.load(); }
  virtual void onSettingChanged(const char16_t* path);
  // A full status when `changed` is empty (no set given).
  virtual void doSendStatusUpstream(const std::optional<std::set<std::u16string>>& changed);
  virtual void checkDatabaseOutdated();
  virtual void subscribeForAllZendraSettingChanges();
  virtual void unsubscribeFromAllZendraSettingChanges();
  virtual void doPeriodicCheck();
  virtual bool loadZendra();
  virtual int64_t getLastSentTimestamp();
  virtual void setLastSentTimestamp(int64_t time);
  virtual int64_t getCurrentTime();
  virtual std::u16string formatTimeText(const std::u16string& text);
  virtual std::u16string formatTime(int64_t seconds);
  virtual int64_t getZendraTimestamp(const std::u16string& path);
  virtual void setZendraTimestamp(const std::u16string& path, int64_t time);
  virtual int64_t getZendraInt64(const std::u16string& path, int64_t fallback);
  virtual bool getZendraBool(const std::u16string& path);
  virtual std::u16string getZendraString(const std::u16string& path);
  virtual bool setZendraString(const std::u16string& path, const std::u16string& text);
  virtual std::set<std::u16string> getNamesOfSettingsToUpstream();
  virtual std::set<std::u16string> getSubscribedPaths();
  virtual bool isProfileSetting(const std::u16string& path);
  virtual void logProfileInfo();
  virtual void addZendraSettingsToStatusUpstreamJSONObject(nlohmann::json& document,
                                                           const std::set<std::u16string>& names);
  virtual void addStatusCounter(nlohmann::json& document);

  // How the monitor reads the settings' values (the pure steps of the getters above): the list of
  // settings to upstream (an array of names; anything else is none), an object or array value
  // (nothing for any other text; `error` gets the parser's message when it is not JSON), a time as
  // text (seconds, or milliseconds from 30 000 000 000 on; empty when it cannot be shown) and a
  // number's text (0 when it is not a whole decimal number of 64 bits).
  static std::set<std::u16string> namesToUpstream(const std::u16string& text);
  static std::optional<nlohmann::json> structuredValue(const std::u16string& text,
                                                       std::string* error);
  static std::u16string timeText(int64_t seconds);
  static int64_t secondsOfText(const std::u16string& text);
  virtual void addFullStatus(nlohmann::json& document);
  virtual void getActiveDirectrotyHostNameAndGuid(std::u16string& dn, std::u16string& guid,
                                                  bool& changed);
  virtual void updateLatestUpdate();
  virtual void insertSettingToUpstream(const std::u16string& name, std::set<std::u16string>& set);
  virtual bool hasContent(const nlohmann::json& document);
  virtual void sendDbOldAlert(int64_t age);
  virtual void processDelayedSettings(nlohmann::json& document);
  virtual void scheduleDelayedSettings();
  virtual void cancelDelayedSettings();
  virtual bool isDelayedSettingsDue();
  // Milliseconds.
  virtual uint32_t getTimerPeriod() { return 31000; }
  // The shortest time between two full statuses that the trigger event or
  // `windows.trigger_status_update` ask for, in time units; a request inside it is sent when it
  // ends.
  virtual int64_t getRequestedFullStatusInterval() { return 60 * kUnitsPerSecond; }
  // Wait before a full status that could not be handed over is tried again, in milliseconds.
  virtual DWORD getFullStatusRetryMs() { return 10000; }

  // What every subscription registers; the context is the monitor.
  static void TOLMZendraSubscribeCallback(const char16_t* path, int type, const void* value,
                                          void* context);

 private:
  void settingsMonitoringThreadProc();
  static void CALLBACK TimerRoutine(PVOID parameter, BOOLEAN fired);
  // The monitoring thread's wait time-out in milliseconds.
  DWORD waitTimeout();
  // A full status that the trigger or `windows.trigger_status_update` asked for: sent now, or
  // when the interval since the last one ends.
  void requestFullStatus();
  void sendDeferredFullStatus();
  bool gracePeriodOver(int64_t now);
  std::u16string getAdCache(const std::u16string& path);

  IAlertSender& sender_;  // not owned
  IStatusFacts& facts_;   // not owned
  std::atomic<bool> started_{false};
  int64_t startTime_ = 0;
  std::thread thread_;
  HANDLE stopEvent_ = nullptr;         // manual reset
  HANDLE triggerEvent_ = nullptr;      // auto reset, named; null when it could not be made
  HANDLE resubscribeEvent_ = nullptr;  // auto reset
  HANDLE changedEvent_ = nullptr;      // auto reset
  void* readHandle_ = nullptr;
  void* writeHandle_ = nullptr;
  std::mutex pendingLock_;  // guards pendingPaths_
  std::set<std::u16string> pendingPaths_;
  std::atomic<int64_t> delayedDeadline_{0};  // 0: none
  HANDLE timer_ = nullptr;
  std::set<std::u16string> subscribed_;  // the monitoring thread's subscriptions
  // The monitoring thread's own: when the last requested full status went (0: none since start)
  // and whether one waits for the interval to end.
  int64_t lastRequestedFull_ = 0;
  bool requestedFullPending_ = false;
  // The last full status could not be handed over (the monitoring thread's own).
  bool fullStatusOwed_ = false;
};
