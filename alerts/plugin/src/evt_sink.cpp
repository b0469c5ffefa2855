// The event-log sink: provider lookup, message templates, payload and the event write.
#include "evt_sink.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "norv/logging/log_message.h"
#include "norv/string.h"

namespace norv::alerts {

namespace {

using logging::LogMessage;
using nlohmann::json;

// Takes the place of a value that GetParamFromJson cannot give, so that one bad placeholder does
// not cost the whole event.
constexpr char16_t kUnknownValue[] = u"<Unknown value>";
constexpr ULONG kTraceBufferTooSmall = 122;  // ERROR_INSUFFICIENT_BUFFER: the provider is known

// The C runtime's "%f" of a number.
std::u16string FixedText(double value) {
  // The first call only measures, because the length of %f varies widely: 1.5 gives 8 characters
  // (1.500000), while 1e300 needs more than 300.
  int length = std::snprintf(nullptr, 0, "%f", value);
  if (length <= 0) return u"";
  // One character more than the text, for the NUL that the second call writes; the resize takes it
  // off again, so 1.5 goes from 9 back to 8.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%f", value);
  text.resize(static_cast<size_t>(length));
  return NorvString::Utf8ToWide(text);
}

// One field's bytes: a text with its terminating NUL (unless it ends with one already).
void DescribeText(const std::u16string& text, EVENT_DATA_DESCRIPTOR& descriptor) {
  bool terminated = !text.empty() && text.back() == u'\0';
  LogMessage message(NORV_TOLM_LOG_DEBUG, u"MakeEventDataDescriptor");
  message << "AddDescriptor(std::wstring): Value(len = " << text.size() << "): " << text;
  if (terminated) message << "<zero>";
  // The size includes the terminator: ab gives 3 units, or 6 bytes, and an empty text 1 unit.
  // Reading one unit past size() is valid because c_str() ends with a NUL.
  size_t units = terminated ? text.size() : text.size() + 1;
  // The descriptor keeps the address and not a copy, so the string must live unchanged until
  // EventWrite returns. WriteReport ensures this by describing the payload's own elements.
  EventDataDescCreate(&descriptor, text.c_str(), static_cast<ULONG>(units * sizeof(char16_t)));
}

// The value comes by reference for the same reason: the address of a by-value parameter would be
// dead once this function returns.
void DescribeNumber(const long long& value, EVENT_DATA_DESCRIPTOR& descriptor) {
  LogMessage(NORV_TOLM_LOG_DEBUG, u"MakeEventDataDescriptor")
      << "AddDescriptor(long long): Value: " << value;
  EventDataDescCreate(&descriptor, &value, sizeof value);
}

// A type without a dot is its own prefix, because substr with npos takes everything:
// sentrel.user.block gives sentrel, and test gives test.
std::string PrefixOf(const std::string& alertType) {
  return alertType.substr(0, alertType.find('.'));
}

}  // namespace

EVENT_DESCRIPTOR MakeAlertEventDescriptor(USHORT id, UCHAR level) {
  EVENT_DESCRIPTOR descriptor{};
  descriptor.Id = id;
  descriptor.Version = 0;
  descriptor.Channel = kAlertEventChannel;
  descriptor.Level = level;
  descriptor.Opcode = 0;
  descriptor.Task = 0;
  descriptor.Keyword = kAlertEventKeyword;
  return descriptor;
}

void BaseProviderInfo::addEvent(const std::string& alertType, const EVENT_DESCRIPTOR& descriptor,
                                const std::u16string& messageTemplate) {
  events_[alertType] = Event{descriptor, messageTemplate};
}

std::optional<EVENT_DESCRIPTOR> BaseProviderInfo::getEventDescriptor(
    const std::string& alertType) const {
  auto found = events_.find(alertType);
  if (found == events_.end()) return std::nullopt;
  return found->second.descriptor;
}

bool BaseProviderInfo::IsProviderRegistered() const {
  GUID guid = getProviderGuid();
  ULONG size = 0;
  // Only the result code matters, so the call passes no buffer and size 0. A provider with channel
  // information then reports that the buffer is too small; any other result, even success, counts
  // as not registered.
  ULONG result =
      TdhEnumerateProviderFieldInformation(&guid, EventChannelInformation, nullptr, &size);
  if (result == kTraceBufferTooSmall) return true;
  LogMessage(NORV_TOLM_LOG_WARNING, u"BaseProviderInfo::IsProviderRegistered")
      << "TdhEnumerateProviderFieldInformation() returned bad result " << result;
  return false;
}

std::u16string BaseProviderInfo::formatEventMessage(const AlertRecord& record) const {
  constexpr const char16_t* kFunction = u"BaseProviderInfo::formatEventMessage";
  auto found = events_.find(record.alertType);
  if (found == events_.end()) return {};
  const std::u16string& pattern = found->second.messageTemplate;
  std::u16string result;
  size_t position = 0;
  while (true) {
    size_t open = pattern.find(u"${", position);
    if (open == std::u16string::npos) break;
    result.append(pattern, position, open - position);
    // Moving to the opening ${ before looking for the brace lets the append after the loop copy an
    // unfinished placeholder as it stands.
    position = open;
    size_t close = pattern.find(u'}', open);
    if (close == std::u16string::npos) {
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
          << "Template of parameter is not recognized (no closing brace), just copying the rest";
      break;
    }
    // Leaves out the two opening characters and the brace. In "Path: ${/path}" open is 6 and close
    // is 13, so 5 characters from index 8 give /path.
    std::u16string pointer = pattern.substr(open + 2, close - open - 2);
    // The value goes straight to the result and is not scanned again, so a ${ inside the alert
    // data stays plain text.
    result += GetParamFromJson(record.alertData, NorvString::WideToUtf8(pointer));
    position = close + 1;
  }
  result.append(pattern, position, std::u16string::npos);
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction)
      << "Parameters are processed. Result string: " << result;
  return result;
}

ProviderInfoMap::ProviderInfoMap() {
  insert("sentrel", std::make_shared<SentrelProviderInfo>());
  insert("network_interceptor", std::make_shared<NetworkInterceptorProviderInfo>());
  insert("access_control", std::make_shared<AccessControlProviderInfo>());
  insert("application_control", std::make_shared<ApplicationControlProviderInfo>());
  insert("offload_scanning_agent", std::make_shared<OffloadScanningAgentProviderInfo>());
  insert("on_access_scanner", std::make_shared<OnAccessScannerProviderInfo>());
  insert("web_traffic_scanning", std::make_shared<WebTrafficScanningProviderInfo>());
  insert("software_updater", std::make_shared<SoftwareUpdaterProviderInfo>());
  insert("device_control", std::make_shared<DeviceControlProviderInfo>());
}

void ProviderInfoMap::insert(const std::string& prefix,
                             std::shared_ptr<BaseProviderInfo> provider) {
  providers_[prefix] = std::move(provider);
}

std::shared_ptr<BaseProviderInfo> ProviderInfoMap::GetProviderInfo(
    const std::string& alertType) const {
  constexpr const char16_t* kFunction = u"ProviderInfoMap::GetProviderInfo";
  auto found = providers_.find(PrefixOf(alertType));
  if (found == providers_.end()) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Provider is not found for: " << alertType;
    return nullptr;
  }
  const std::shared_ptr<BaseProviderInfo>& provider = found->second;
  // Asked again on each lookup and not remembered here, so a change in the provider's registration
  // can take effect without rebuilding the map.
  if (!provider->IsProviderRegistered()) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
        << "Provider is not registered: " << provider->getProviderName();
    return nullptr;
  }
  // With this check the caller gets either null or a provider that has the type.
  if (!provider->getEventDescriptor(alertType)) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Provider " << provider->getProviderName()
                                                 << " does not support alertType " << alertType;
    return nullptr;
  }
  return provider;
}

std::u16string GetParamFromJson(const json& object, const std::string& pointer) {
  try {
    // A missing member and a malformed pointer, such as one without its leading slash, both throw
    // and end in the catch below. An empty pointer, from ${}, means the whole document, which is
    // usable only if that is a plain value.
    const json& value = object.at(json::json_pointer(pointer));
    switch (value.type()) {
      case json::value_t::string: {
        const std::string& text = value.get_ref<const std::string&>();
        std::u16string wide = NorvString::Utf8ToWide(text);
        // An empty result from a non-empty text means that the conversion failed; a string that
        // was empty to begin with is a valid value.
        if (wide.empty() && !text.empty()) throw std::invalid_argument("Text is not UTF-8.");
        return wide;
      }
      case json::value_t::boolean:
        return value.get<bool>() ? u"true" : u"false";
      case json::value_t::number_integer:
        return NorvString::Utf8ToWide(std::to_string(value.get<int64_t>()));
      // Kept apart from the signed case because neither type holds both ranges:
      // 18446744073709551615 fits only in uint64_t.
      case json::value_t::number_unsigned:
        return NorvString::Utf8ToWide(std::to_string(value.get<uint64_t>()));
      case json::value_t::number_float:
        return FixedText(value.get<double>());
      default:
        throw std::invalid_argument("Wrong parameter type.");
    }
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"GetParamFromJson")
        << "GetParamFromJson() for template " << pointer << ": " << error.what();
    return kUnknownValue;
  }
}

EventPayload MakeAlertPayload(const std::u16string& message, const AlertRecord& record) {
  // Text that is not UTF-8 is replaced rather than losing the whole event.
  std::string data = record.alertData.dump(-1, ' ', false, json::error_handler_t::replace);
  // EventWrite passes fields by position and without names, so this order of message, date, type
  // and data is part of the event's format. The division drops the remainder: 25000000 becomes 2.
  return EventPayload{message, static_cast<long long>(record.clientDate / 10000000),
                      NorvString::Utf8ToWide(record.alertType), NorvString::Utf8ToWide(data)};
}

ULONG WriteReport(const GUID& providerGuid, const EVENT_DESCRIPTOR& descriptor,
                  const EventPayload& payload) {
  constexpr const char16_t* kFunction = u"norv::alerts::MakeReport";
  REGHANDLE handle = 0;
  // The provider is registered for this one event only. On failure there is no handle to release,
  // so returning early is right.
  if (ULONG status = EventRegister(&providerGuid, nullptr, nullptr, &handle);
      status != ERROR_SUCCESS) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "EventRegister failed with " << status;
    return status;
  }
  std::vector<EVENT_DATA_DESCRIPTOR> fields(payload.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    if (const auto* text = std::get_if<std::u16string>(&payload[i]))
      DescribeText(*text, fields[i]);
    else
      DescribeNumber(std::get<long long>(payload[i]), fields[i]);
  }
  ULONG status = EventWrite(handle, &descriptor, static_cast<ULONG>(fields.size()),
                            fields.empty() ? nullptr : fields.data());
  // A failed write is only logged at this point, so that EventUnregister still runs before the
  // status is returned.
  if (status != ERROR_SUCCESS)
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "EventWrite failed with " << status;
  EventUnregister(handle);
  return status;
}

bool MakeReport(const GUID& providerGuid, const EVENT_DESCRIPTOR& descriptor,
                const EventPayload& payload) {
  // Reduces the outcome to yes or no. sendAlert calls WriteReport directly because it has to tell
  // a passing failure from a lasting one.
  return WriteReport(providerGuid, descriptor, payload) == ERROR_SUCCESS;
}

TolmEvtAlertSink::TolmEvtAlertSink() {
  filters_.push_back(std::make_shared<SinkFilterOff>(kEvtOffFilterPath));
  filters_.push_back(std::make_shared<SinkFilterFlood>(kEvtFloodFilterPath));
  providerInfo_ = std::make_unique<ProviderInfoMap>();
}

bool TolmEvtAlertSink::sendAlert(const AlertRecord& alert) {
  // A filtered alert counts as handled and gives the same result as a written one.
  if (isFiltered(alert.alertType)) return true;
  // Carries the write's result out of the try block. It is judged after the block because the
  // catch turns a std::exception thrown inside into a plain refusal.
  ULONG status = ERROR_SUCCESS;
  try {
    std::shared_ptr<BaseProviderInfo> provider = providerInfo_->GetProviderInfo(alert.alertType);
    std::optional<EVENT_DESCRIPTOR> descriptor;
    if (provider != nullptr) descriptor = provider->getEventDescriptor(alert.alertType);
    // A null provider also ends here, since descriptor then stays empty; provider can be used
    // without a check from this line on.
    if (!descriptor) throw std::runtime_error("Wrong alert type. Cannot send alert to event log");
    std::u16string message = provider->formatEventMessage(alert);
    status =
        WriteReport(provider->getProviderGuid(), *descriptor, MakeAlertPayload(message, alert));
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"norv::alerts::TolmEvtAlertSink::sendAlert")
        << "Failed to send alert, error: " << error.what();
    return false;
  }
  if (status == ERROR_SUCCESS) return true;
  // An event the log can never take (too large, malformed) is refused like an unknown type.
  if (status == ERROR_ARITHMETIC_OVERFLOW || status == ERROR_INVALID_PARAMETER ||
      status == ERROR_MORE_DATA)
    return false;
  // The alert is fine but the log could not take it now (busy, I/O, no resources): keep it for
  // the retry, and do not let this failed try start its flood period.
  undoFilters(alert.alertType);
  throw sink_unavailable("the event log could not be written");
}

}  // namespace norv::alerts
