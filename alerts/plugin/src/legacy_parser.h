// The old alert scheme's engine-event parser: reduces every engine event to an alert type, an
// action, a path, a name, a hash, a target and a quarantine id, and hands one flat alert object
// straight to the alert sender (no pending queue). onOASAlert runs on the engine's callback
// threads, possibly concurrently; the set of reported paths is guarded by a slim lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "engine_monitor.h"
#include "status_facts.h"
#include "win32/timer_queue.h"

class KAVOSDKAlertParser : public IKAVOSDKAlertParser {
 public:
  enum AlertType : int {
    kMbr = 0,
    kFile = 1,
    kEmail = 2,
    kMemory = 3,
    kBootsector = 4,
    kSpyware = 5,
    kWebtraffic = 6,
    kRansomwareBehavior = 7,
    kRansomwareAccessControl = 8,
  };
  enum AlertAction : int {
    kNone = 0,
    kRenamed = 1,
    kDeleted = 2,
    kBlocked = 3,
    kReported = 4,
    kUnspecified = 5,
    kDisinfected = 6,
    kQuarantined = 7,
  };

  // Neither is owned; facts defaults to the plug-in's system-information helpers.
  explicit KAVOSDKAlertParser(IAlertSender& sender, IStatusFacts* facts = nullptr);
  ~KAVOSDKAlertParser() override;

  void onOASAlert(const char* eventJson, void* value1, uint32_t value2,
                  uint32_t extraDataSize) override;

  virtual void sendAlert(int type, int action, const std::u16string& path,
                         const std::u16string& name, const std::u16string& sha1,
                         const std::u16string& target, int64_t quarantineId);
  virtual int getAlertType(const std::u16string& rl, const nlohmann::json& rv);
  virtual int getAlertAction(const std::u16string& rl, const nlohmann::json& rv);
  virtual std::u16string getPath(const std::u16string& rl, const nlohmann::json& rv);
  virtual std::u16string getName(const std::u16string& rl, const nlohmann::json& rv);
  virtual std::u16string getSha1(const std::u16string& rl, const nlohmann::json& rv);
  virtual std::u16string getTarget(const std::u16string& rl, const nlohmann::json& rv);
  virtual int64_t getQuarantineId(const std::u16string& rl, const nlohmann::json& rv);
  virtual bool shouldSendAlert(const std::u16string& rl, int action, const std::u16string& path);
  // True when the event name alone fixes the action.
  virtual bool getActionFromEventType(const std::u16string& rl, int& action);
  virtual int getActionFromString(const std::u16string& text);
  // UTF-8.
  virtual std::string getUserName();
  virtual std::string getComputerName();
  // Seconds since 1970.
  virtual int64_t getCurrentTime();

  static std::string alertTypeToString(int type);
  static std::string alertActionToString(int action);

 private:
  IAlertSender& sender_;  // not owned
  IStatusFacts& facts_;   // not owned
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::unordered_set<std::u16string> reportedPaths_;  // guarded by lock_
};

// The event readers, by JSON pointer into the event values, never throwing: a pointer that does
// not resolve or a value of another type gives the default.
namespace legacy_json {
nlohmann::json findSubnode(const nlohmann::json& value, const std::string& pointer);
std::u16string getJSONString(const nlohmann::json& value, const std::string& pointer,
                             const std::u16string& fallback);
std::u16string getOneOfJSONStrings(const nlohmann::json& value, const std::string& pointer1,
                                   const std::string& pointer2, const std::u16string& fallback);
int32_t getJSONInt(const nlohmann::json& value, const std::string& pointer);
}  // namespace legacy_json
