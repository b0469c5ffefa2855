// The sinks' off and flood filters, each following its own settings object live, and the sink
// base that asks them. isAllowed runs on the processor's thread and reloads on the settings
// client's notification thread; each filter's recursive mutex serialises them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alert_types.h"
#include "norv/zendra_settings.h"

namespace norv::alerts {

class SinkFilterBase : public IFilter, public TolmZendraSettingsListener {
 public:
  explicit SinkFilterBase(const std::u16string& path);
  ~SinkFilterBase() override;

  virtual void subscribe();
  virtual void unsubscribe();
  // The process's monotonic clock in nanoseconds.
  virtual int64_t now();

  // Both reload the filter's own object, whatever the arguments.
  void OnSettingChanged(const std::u16string& path, int type, const void* value) override;
  void OnSettingRemoved(const std::u16string& path) override;
  // Replaces the configuration with the object's text as read from the store: empty resets it,
  // a malformed one is logged and leaves the configuration as it was.
  void loadText(const std::u16string& text);

 protected:
  // The derived filter's configuration from the object's JSON; throws on a malformed one.
  virtual void loadConfiguration(const nlohmann::json& object) = 0;
  virtual void resetConfiguration() = 0;
  // Called by the derived constructor: reset, subscribe, load once.
  void start();

  std::unique_ptr<TolmZendraSettings> settings_;
  std::u16string path_;
  std::recursive_mutex mutex_;  // guards the derived configuration and the flood map
};

class SinkFilterOff : public SinkFilterBase {
 public:
  explicit SinkFilterOff(const std::u16string& path);
  ~SinkFilterOff() override;
  std::string getName() const override { return "Off filter"; }
  bool isAllowed(const std::string& alertType) override;

 protected:
  void loadConfiguration(const nlohmann::json& object) override;
  void resetConfiguration() override;

 private:
  bool enabled_ = false;
  std::set<std::string> list_;
};

class SinkFilterFlood : public SinkFilterBase {
 public:
  explicit SinkFilterFlood(const std::u16string& path);
  ~SinkFilterFlood() override;
  std::string getName() const override { return "Flood filter"; }
  bool isAllowed(const std::string& alertType) override;
  void undoLastPass(const std::string& alertType) override;

 protected:
  void loadConfiguration(const nlohmann::json& object) override;
  void resetConfiguration() override;

 private:
  bool enabled_ = false;
  int64_t period_ = 0;  // milliseconds
  std::set<std::string> list_;
  std::map<std::string, int64_t> lastPass_;  // list entry -> now() of the last passed alert
  // The entry the last pass stored and the time it replaced (none: the entry was new).
  std::string undoEntry_;
  std::optional<int64_t> undoTime_;
};

class AlertSinkBase : public IAlertSink {
 public:
  // True when some filter blocks the alert; later filters are not asked.
  bool isFiltered(const std::string& alertType);
  // Takes back what the filters noted of an alert that is kept for another pass.
  void undoFilters(const std::string& alertType);

 protected:
  std::vector<std::shared_ptr<IFilter>> filters_;
};

// The first entry of the list (in its order) of which the type is a prefix; empty for none.
std::string isMatched(const std::string& alertType, const std::set<std::string>& list);

}  // namespace norv::alerts
