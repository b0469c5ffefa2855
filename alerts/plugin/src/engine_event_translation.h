// The new alert scheme's engine-event parser: translates an engine event into a dotted alert type
// and an alert data object by static tables, and queues it with the alert send (the pending
// record in the settings store). onOASAlert runs on the engine's callback threads, possibly on
// several at once; the tables are built once and only read, the set of reported process paths is
// guarded by a reader/writer lock.
#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "engine_monitor.h"

class KAVOSDKAlertParser2 : public IKAVOSDKAlertParser {
 public:
  // The alert send: NorvAlertApi_SendAlert's shape, 0 on success.
  using SendFunction = int (*)(const char* alertType, const char* alertData);
  // Process paths remembered for file-change reports; past it the oldest is forgotten (and may be
  // reported once more).
  static constexpr size_t kMaxReportedPaths = 16384;

  // `send` defaults to the alert send compiled into the plug-in.
  explicit KAVOSDKAlertParser2(SendFunction send = nullptr);

  void onOASAlert(const char* eventJson, void* value1, uint32_t value2,
                  uint32_t extraDataSize) override;
  // False suppresses the alert: a file-change report of an empty or already reported path.
  virtual bool shouldSendAlert(const std::string& alertType, const nlohmann::json& rv);
  // "ProcessPath" when it is a string, else empty; a missing member throws.
  virtual std::string getProcessPath(const nlohmann::json& rv);

 private:
  void rememberReportedPath(const std::string& path);

  SendFunction send_;
  std::shared_mutex lock_;  // guards reportedPaths_ and reportedOrder_
  std::unordered_set<std::string> reportedPaths_;
  std::deque<std::string> reportedOrder_;  // oldest first
};

// The translation's parts, by the names of their log lines. Each takes the event values; none
// sends anything.
namespace engine_translation {
// Empty when the event is not one that gives an alert (logged).
std::string translateAlertType(const std::string& rl, const nlohmann::json& rv);
// The table texts; empty (and a warning) for keys outside the tables.
std::string translateFamily(const std::string& text);
std::string translateAction(const std::string& text);
std::string translateSrReason(int64_t reason);
std::string translateSrRarity(int64_t rarity);
std::string translateSrReputation(int64_t reputation);
// The alert data of the type, with "userName" for a "sessionId"; null when the type has no
// builder or the builder set nothing.
nlohmann::json translateResourceValue(const std::string& alertType, const nlohmann::json& rv);
// "System" for session 0, else DOMAIN\user of the session, empty when either is unknown.
std::string sessionUserName(int64_t sessionId);
}  // namespace engine_translation
