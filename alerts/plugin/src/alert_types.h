// The alert plug-in's shared types: the parsed pending record handed to the sinks, the sink and
// filter interfaces, and the error a sink raises when its service cannot be reached now.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace norv::alerts {

struct AlertRecord {
  int64_t clientDate = 0;  // 100-nanosecond units since 1970; 0 when the record had none
  std::string alertType;   // UTF-8; empty when absent or not a string
  nlohmann::json alertData = nlohmann::json::object();
};

struct PendingAlert {
  std::u16string id;  // the member name under windows.alerts.pending
  AlertRecord record;
};

// Raised by a sink whose service cannot take the alert now (not for a refusal of the alert
// itself): the processor keeps the record and tries the queue again after its retry delay.
class sink_unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IAlertSink {
 public:
  virtual ~IAlertSink() = default;
  virtual std::u16string getName() const = 0;
  // True when the alert was delivered or filtered out; false when it was refused.
  virtual bool sendAlert(const AlertRecord& alert) = 0;
};

class IFilter {
 public:
  virtual ~IFilter() = default;
  virtual std::string getName() const = 0;
  virtual bool isAllowed(const std::string& alertType) = 0;
  // Takes back the effect of the last isAllowed that passed this type, for an alert that could
  // not be handed on and will be offered again.
  virtual void undoLastPass(const std::string& alertType) {}
};

}  // namespace norv::alerts
