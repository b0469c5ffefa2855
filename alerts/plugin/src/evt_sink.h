// The event-log sink (the processor's second sink) and its event providers: the alert type's
// feature prefix picks a provider, the exact type its event (descriptor and message template),
// and the template filled from the alert's data gives the event's text. Provider tables are built
// in the sink's constructor and read-only afterwards; the sink runs on the processor's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sink_filters.h"
#include "win32/eventlog.h"
#include "win32/guid.h"

namespace norv::alerts {

// Paths of the event-log sink's filters.
inline constexpr char16_t kEvtOffFilterPath[] = u"windows.alerts.recipients.evt.filters.off";
inline constexpr char16_t kEvtFloodFilterPath[] = u"windows.alerts.recipients.evt.filters.flood";

// Every event of the providers goes to the Application log with only the alert keyword set.
inline constexpr UCHAR kAlertEventChannel = 9;
inline constexpr ULONGLONG kAlertEventKeyword = 1ULL << 63;

// A descriptor of the sink's events: the id and level given, the rest fixed.
EVENT_DESCRIPTOR MakeAlertEventDescriptor(USHORT id, UCHAR level);

class BaseProviderInfo {
 public:
  struct Event {
    EVENT_DESCRIPTOR descriptor{};
    std::u16string messageTemplate;
  };

  virtual ~BaseProviderInfo() = default;
  virtual GUID getProviderGuid() const = 0;
  virtual std::u16string getProviderName() const = 0;

  void addEvent(const std::string& alertType, const EVENT_DESCRIPTOR& descriptor,
                const std::u16string& messageTemplate);
  // The event of the exact type; none when the provider has no such event.
  std::optional<EVENT_DESCRIPTOR> getEventDescriptor(const std::string& alertType) const;
  // Whether the operating system knows the provider (asked anew at every call).
  bool IsProviderRegistered() const;
  // The template of the record's exact type filled from its alertData; empty for a type the
  // provider does not list.
  std::u16string formatEventMessage(const AlertRecord& record) const;

  const std::map<std::string, Event>& events() const { return events_; }

 private:
  std::map<std::string, Event> events_;  // exact alert type -> its event
};

// The providers, one class each; the constructors add their events.
#define NORV_ALERT_PROVIDER_CLASS(Name)              \
  class Name : public BaseProviderInfo {             \
   public:                                           \
    Name();                                          \
    GUID getProviderGuid() const override;           \
    std::u16string getProviderName() const override; \
  }
NORV_ALERT_PROVIDER_CLASS(SentrelProviderInfo);
NORV_ALERT_PROVIDER_CLASS(NetworkInterceptorProviderInfo);
NORV_ALERT_PROVIDER_CLASS(AccessControlProviderInfo);
NORV_ALERT_PROVIDER_CLASS(ApplicationControlProviderInfo);
NORV_ALERT_PROVIDER_CLASS(OffloadScanningAgentProviderInfo);
NORV_ALERT_PROVIDER_CLASS(OnAccessScannerProviderInfo);
NORV_ALERT_PROVIDER_CLASS(WebTrafficScanningProviderInfo);
NORV_ALERT_PROVIDER_CLASS(SoftwareUpdaterProviderInfo);
NORV_ALERT_PROVIDER_CLASS(DeviceControlProviderInfo);
#undef NORV_ALERT_PROVIDER_CLASS

class ProviderInfoMap {
 public:
  // Every provider, under its feature prefix.
  ProviderInfoMap();
  // The provider of the type's prefix when it is registered and lists the exact type; none
  // (logged) otherwise.
  std::shared_ptr<BaseProviderInfo> GetProviderInfo(const std::string& alertType) const;

  const std::map<std::string, std::shared_ptr<BaseProviderInfo>>& providers() const {
    return providers_;
  }

 private:
  // A later insert under an existing prefix replaces the provider.
  void insert(const std::string& prefix, std::shared_ptr<BaseProviderInfo> provider);

  std::map<std::string, std::shared_ptr<BaseProviderInfo>> providers_;
};

// The value at a JSON pointer as text: strings as they are, booleans "true"/"false", integers in
// decimal, floating-point numbers as "%f"; "<Unknown value>" (logged) for anything else, a
// missing value or a malformed pointer.
std::u16string GetParamFromJson(const nlohmann::json& object, const std::string& pointer);

// The fields of one event, in order: UTF-16 texts (passed with a terminating NUL unless they end
// with one) and signed 64-bit integers.
using EventField = std::variant<std::u16string, long long>;
using EventPayload = std::vector<EventField>;

// The sink's four fields of an alert: the message, the time in whole seconds since 1970, the
// type and the alert data as compact JSON text.
EventPayload MakeAlertPayload(const std::u16string& message, const AlertRecord& record);

// Registers the provider, writes the event and unregisters it; the status of the registration or
// the write (failures are logged).
ULONG WriteReport(const GUID& providerGuid, const EVENT_DESCRIPTOR& descriptor,
                  const EventPayload& payload);
// WriteReport's result as true when the event was written.
bool MakeReport(const GUID& providerGuid, const EVENT_DESCRIPTOR& descriptor,
                const EventPayload& payload);

class TolmEvtAlertSink : public AlertSinkBase {
 public:
  TolmEvtAlertSink();
  std::u16string getName() const override { return u"tolm_event_log_alert_sink"; }
  // True when filtered or written to the event log; false when no provider or event exists for
  // the type, the alert could not be prepared or the log can never take its event (too large);
  // raises sink_unavailable when a write that may succeed later failed (the log busy or not
  // writable now), so that the record is kept for the retry.
  bool sendAlert(const AlertRecord& alert) override;

  const ProviderInfoMap& providerInfoMap() const { return *providerInfo_; }

 private:
  std::unique_ptr<ProviderInfoMap> providerInfo_;  // built after the filters
};

}  // namespace norv::alerts
