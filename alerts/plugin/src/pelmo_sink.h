// The data-pipeline sink (one of the processor's sinks) and the alert sender that hands old-scheme
// alerts and status reports straight to the data pipeline. The sink runs on the processor's
// thread; the sender may be called from any thread (it keeps no mutable state).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sink_filters.h"

namespace norv::alerts {

// Paths of the data-pipeline sink's filters.
inline constexpr char16_t kPelmoOffFilterPath[] = u"windows.alerts.recipients.pelmo.filters.off";
inline constexpr char16_t kPelmoFloodFilterPath[] =
    u"windows.alerts.recipients.pelmo.filters.flood";

class TolmPelmoAlertSink : public AlertSinkBase {
 public:
  TolmPelmoAlertSink();
  std::u16string getName() const override { return u"tolm_pelmo_alert_sink"; }
  // True when filtered or submitted; false when the data pipeline refused the alert; raises
  // sink_unavailable when the metrics service cannot be reached (or its library loaded).
  bool sendAlert(const AlertRecord& alert) override;
};

}  // namespace norv::alerts

class IAlertSenderSettings {
 public:
  virtual ~IAlertSenderSettings() = default;
  virtual bool isSendingAllowed() = 0;
};

class IAlertSender {
 public:
  virtual ~IAlertSender() = default;
  virtual void sendAlert(const nlohmann::json& value) = 0;
  // True when the status was handed to the data pipeline (or sending is not allowed, so that
  // there is nothing to try again); false when it could not be handed over now.
  virtual bool sendSettingsUpstream(const nlohmann::json& value) = 0;
};

class AlertSenderTelemetry : public IAlertSender {
 public:
  explicit AlertSenderTelemetry(IAlertSenderSettings& settings) : settings_(settings) {}
  void sendAlert(const nlohmann::json& value) override;
  bool sendSettingsUpstream(const nlohmann::json& value) override;
  virtual bool sendImpl(const std::string& name, const std::string& version,
                        const nlohmann::json& value);

 private:
  IAlertSenderSettings& settings_;  // the plug-in object; not owned
};
