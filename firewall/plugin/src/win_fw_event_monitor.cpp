/*
 * Turns the notifications of the Windows Filtering Platform into log lines and into requests to
 * write the firewall rules again. startMonitoring stores the provider, sets the engine options and
 * subscribes twice; the static callbacks then hand each notification to the object passed as their
 * context. A net event is built into one string, piece by piece, and printed to one of two logs. A
 * filter change is logged when its name is new and passed on to the provider. Callbacks may
 * overlap, so the name caches and the last filter name each have a mutex, held for map and string
 * work but not across engine calls.
 */
#include "win_fw_event_monitor.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "norv/logging/log_message.h"
#include "norv/os.h"
#include "win32/name_resolution.h"
#include "win32/rpc.h"
#include "win32/security.h"
#include "win32/sid.h"

using norv::logging::LogMessage;

namespace {

// Allow events and capability events are reported only when their keyword is set, so without this
// mask the log would lack them.
constexpr UINT32 kMatchAnyKeywords = FWPM_NET_EVENT_KEYWORD_CAPABILITY_DROP |
                                     FWPM_NET_EVENT_KEYWORD_CAPABILITY_ALLOW |
                                     FWPM_NET_EVENT_KEYWORD_CLASSIFY_ALLOW;  // 28

// Room for the usual line, so that it is built without growing its buffer.
constexpr size_t kLineRoom = 512;

// Digits come out lowest first and are then appended backwards: 443 is stored as 3, 4, 4 and
// written as "443". Twenty places suffice for the largest 64-bit value, 18446744073709551615, and
// the do loop makes zero come out as "0".
void AppendNumber(unsigned long long value, std::u16string* line) {
  char16_t digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) line->push_back(digits[--count]);
}

// Display names and descriptions are optional in the engine's structures, and a string must not be
// built from a null pointer.
std::u16string OrNull(const char16_t* text) { return text != nullptr ? text : u"nullptr"; }

// Appends the label, the text and ". "; true.
bool Append(const char16_t* label, const std::u16string& text, std::u16string* line) {
  *line += label;
  *line += text;
  *line += u". ";
  // The constant result lets the lookup methods end with "return Append(...)" on success.
  return true;
}

DWORD SetOption(HANDLE engine, FWPM_ENGINE_OPTION option, UINT32 value) {
  FWP_VALUE0 v{};
  v.type = FWP_UINT32;
  v.uint32 = value;
  return FwpmEngineSetOption0(engine, option, &v);
}

// The label, the address as WSAAddressToStringW writes it (empty when it cannot) and ". ".
void AppendAddress(const char16_t* label, sockaddr* address, DWORD length, std::u16string* line) {
  char16_t text[512];
  // Counted in characters, not bytes; the call reads it as the room available and overwrites it
  // with the length used.
  DWORD size = 512;
  *line += label;
  if (WSAAddressToStringW(address, length, nullptr, text, &size) == 0) *line += text;
  *line += u". ";
}

}  // namespace

WinFWEventMonitor::WinFWEventMonitor(HANDLE engineHandle, const GUID& sessionKey)
    : engine_(engineHandle),
      sessionKey_(sessionKey),
      eventsLog_(NorvTolmLog_CreateLoggerW(u"Firewall", u"Events", NORV_TOLM_LOG_INFO, 0)),
      blocksLog_(NorvTolmLog_CreateLoggerW(u"Firewall", u"Blocks", NORV_TOLM_LOG_INFO, 0)) {}

// Both callbacks hold a raw pointer to this object and print to these logs, so neither
// subscription may still be live here.
WinFWEventMonitor::~WinFWEventMonitor() {
  NorvTolmLog_DestroyLogger(eventsLog_);
  NorvTolmLog_DestroyLogger(blocksLog_);
  provider_.reset();
}

bool WinFWEventMonitor::startMonitoring(std::shared_ptr<IFWSettingsProvider> provider) {
  static constexpr const char16_t* kFunction = u"WinFWEventMonitor::startMonitoring";
  // Set before either subscription exists, because a callback can arrive on another thread before
  // the subscribing call has returned, and it reads provider_ without a lock.
  provider_ = std::move(provider);
  DWORD result = SetOption(engine_, FWPM_ENGINE_COLLECT_NET_EVENTS, 1);
  // A failed option is logged and start-up goes on: the subscriptions below can still succeed,
  // only with fewer events to report.
  if (result != ERROR_SUCCESS)
    LogMessage(kLevelError, kFunction)
        << "FwpmEngineSetOption(FWPM_ENGINE_COLLECT_NET_EVENTS) failed with error: "
        << static_cast<unsigned long>(result);
  // The next two options are known to the engine from Windows 8 on; older systems would reject
  // them.
  if (NorvOs::IsWindows8OrGreater(0)) {
    result = SetOption(engine_, FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS, kMatchAnyKeywords);
    if (result != ERROR_SUCCESS)
      LogMessage(kLevelError, kFunction)
          << "FwpmEngineSetOption(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS) failed: "
          << static_cast<unsigned long>(result);
    result = SetOption(engine_, FWPM_ENGINE_MONITOR_IPSEC_CONNECTIONS, 1);
    if (result != ERROR_SUCCESS)
      LogMessage(kLevelError, kFunction)
          << "FwpmEngineSetOption(FWPM_ENGINE_MONITOR_IPSEC_CONNECTIONS) failed: "
          << static_cast<unsigned long>(result);
  }
  // A zeroed template carries no conditions, so it matches every event the engine collects.
  FWPM_NET_EVENT_ENUM_TEMPLATE0 all{};
  FWPM_NET_EVENT_SUBSCRIPTION0 events{};
  events.enumTemplate = &all;
  events.sessionKey = sessionKey_;
  result = FwpmNetEventSubscribe0(engine_, &events, &WinFWEventMonitor::NetEventCallback, this,
                                  &netEvents_);
  // Returning here also skips the filter subscription, so after a failure nobody asks for a
  // reapply when filters change. The null handle keeps stopMonitoring from ending a subscription
  // that was never made.
  if (result != ERROR_SUCCESS) {
    netEvents_ = nullptr;
    LogMessage(kLevelError, kFunction)
        << "Failed to start monitoring. FwpmNetEventSubscribe returned "
        << static_cast<unsigned long>(result) << ". Continuing without monitoring";
    return false;
  }
  FWPM_FILTER_SUBSCRIPTION0 filters{};
  filters.flags = FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD | FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE;
  filters.sessionKey = sessionKey_;
  result = FwpmFilterSubscribeChanges0(engine_, &filters, &WinFWEventMonitor::FilterChangeCallback,
                                       this, &filterChanges_);
  // Not fatal: events are still logged and the method returns true, but changes made by other
  // programs go unnoticed.
  if (result != ERROR_SUCCESS) {
    filterChanges_ = nullptr;
    LogMessage(kLevelError, kFunction)
        << "Failed to start filter changed. FwpmFilterSubscribeChanges returned "
        << static_cast<unsigned long>(result);
  }
  LogMessage(kLevelInfo, kFunction) << "Monitoring started";
  NorvTolmLog_LoggerPrintW(eventsLog_, NORV_TOLM_LOG_INFO, u"%s: Monitoring started", kFunction);
  return true;
}

// Unsubscribing waits for a callback in progress, so do not call this from a callback, nor while
// holding a lock that the provider's triggerFiltersReapply needs. The session must still be open.
// Clearing each handle makes a second call do nothing.
void WinFWEventMonitor::stopMonitoring() {
  LogMessage(kLevelInfo, u"WinFWEventMonitor::stopMonitoring") << "";
  if (engine_ == nullptr) return;
  if (filterChanges_ != nullptr) FwpmFilterUnsubscribeChanges0(engine_, filterChanges_);
  filterChanges_ = nullptr;
  if (netEvents_ != nullptr) FwpmNetEventUnsubscribe0(engine_, netEvents_);
  netEvents_ = nullptr;
}

void WinFWEventMonitor::NetEventCallback(void* context, const FWPM_NET_EVENT1* event) {
  static_cast<WinFWEventMonitor*>(context)->onNetEvent(event);
}

void WinFWEventMonitor::FilterChangeCallback(void* context, const FWPM_FILTER_CHANGE0* change) {
  static_cast<WinFWEventMonitor*>(context)->onFWFilterChanged(change);
}

void WinFWEventMonitor::formatClassifyDrop(const FWPM_NET_EVENT1& event, std::u16string* line) {
  *line += u"Type: FWPM_NET_EVENT_TYPE_CLASSIFY_DROP. ";
  const FWPM_NET_EVENT_CLASSIFY_DROP1* drop = event.classifyDrop;
  // The type is already in the line, so an event without drop details still gives a usable entry.
  if (drop == nullptr) return;
  // Zero means that no filter is named. The result of the lookup is ignored on purpose of the
  // format: a failure leaves this piece out and the rest of the line is still built.
  if (drop->filterId != 0 && engine_ != nullptr) {
    filterText(drop->filterId, u"Dropped by filter: ", line);
  }
  if (drop->layerId != 0 && engine_ != nullptr) {
    layerName(drop->layerId, u"Dropped by layer: ", line);
  }
  // Loopback traffic gets this word in place of a direction.
  if (drop->isLoopback) {
    *line += u"Loopback. ";
  } else {
    // The engine has two sets of direction constants, and the field may hold a value from either,
    // hence the paired cases. Any other value is printed as its number.
    switch (drop->msFwpDirection) {
      case FWP_DIRECTION_OUTBOUND:
      case FWP_DIRECTION_OUT:
        *line += u"Direction: outbound. ";
        break;
      case FWP_DIRECTION_INBOUND:
      case FWP_DIRECTION_IN:
        *line += u"Direction: inbound. ";
        break;
      case FWP_DIRECTION_FORWARD:
        *line += u"Direction: forward. ";
        break;
      default:
        *line += u"Direction: unknown - ";
        AppendNumber(drop->msFwpDirection, line);
        *line += u". ";
        break;
    }
  }
}

bool WinFWEventMonitor::filterText(UINT64 filterId, const char16_t* before, std::u16string* line) {
  // The engine never gives a filter id twice (a rule that changes gets new filters with new
  // ids), so what an id names stays as it was: each filter is asked for once, and a drop that
  // arrives after its filter was deleted still names it. A failed lookup is asked again.
  {
    // The lock ends with this block, so a slow engine lookup does not hold up other callbacks. Two
    // threads may then look up the same id; emplace keeps the first text and both append their own
    // copy.
    std::lock_guard<std::mutex> guard(namesLock_);
    auto found = filterTexts_.find(filterId);
    if (found != filterTexts_.end()) return Append(before, found->second, line);
  }
  FWPM_FILTER0* filter = nullptr;
  if (FwpmFilterGetById0(engine_, filterId, &filter) != ERROR_SUCCESS || filter == nullptr)
    return false;
  std::u16string text =
      OrNull(filter->displayData.name) + u", " + OrNull(filter->displayData.description);
  // The names point into the engine's allocation, so they are copied into text before it is
  // released.
  FwpmFreeMemory0(reinterpret_cast<void**>(&filter));
  std::lock_guard<std::mutex> guard(namesLock_);
  // Rules come and go for as long as the monitor runs: the names start afresh now and then.
  if (filterTexts_.size() >= kMaxFilterTexts) filterTexts_.clear();
  filterTexts_.emplace(filterId, text);
  return Append(before, text, line);
}

bool WinFWEventMonitor::layerName(UINT16 layerId, const char16_t* before, std::u16string* line) {
  // The layers are the platform's own: an id names the same layer for as long as the engine
  // runs, so each is asked for once (a drop costs one lookup less); a failed lookup is asked
  // again next time.
  {
    std::lock_guard<std::mutex> guard(namesLock_);
    auto found = layerNames_.find(layerId);
    if (found != layerNames_.end()) return Append(before, found->second, line);
  }
  FWPM_LAYER0* layer = nullptr;
  if (FwpmLayerGetById0(engine_, layerId, &layer) != ERROR_SUCCESS || layer == nullptr)
    return false;
  std::u16string name = OrNull(layer->displayData.name);
  FwpmFreeMemory0(reinterpret_cast<void**>(&layer));
  std::lock_guard<std::mutex> guard(namesLock_);
  // Unlike the filter texts, a full map is kept as it is: further layers are still named, but
  // looked up each time.
  if (layerNames_.size() < kMaxLayerNames) layerNames_.emplace(layerId, name);
  return Append(before, name, line);
}

void WinFWEventMonitor::formatEventType(const FWPM_NET_EVENT1& event, bool* blocks,
                                        std::u16string* line) {
  // Indexed by the numeric event type, so the order must follow the platform's enumeration. Type 4
  // gives "Type: FWPM_NET_EVENT_TYPE_IPSEC_KERNEL_DROP. ", while 12, past the end of the table,
  // gives "Type: 12. ".
  static const char16_t* const kNames[] = {
      u"FWPM_NET_EVENT_TYPE_IKEEXT_MM_FAILURE", u"FWPM_NET_EVENT_TYPE_IKEEXT_QM_FAILURE",
      u"FWPM_NET_EVENT_TYPE_IKEEXT_EM_FAILURE", u"FWPM_NET_EVENT_TYPE_CLASSIFY_DROP",
      u"FWPM_NET_EVENT_TYPE_IPSEC_KERNEL_DROP", u"FWPM_NET_EVENT_TYPE_IPSEC_DOSP_DROP",
      u"FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW",    u"FWPM_NET_EVENT_TYPE_CAPABILITY_DROP",
      u"FWPM_NET_EVENT_TYPE_CAPABILITY_ALLOW",  u"FWPM_NET_EVENT_TYPE_CLASSIFY_DROP_MAC"};
  const auto type = static_cast<unsigned>(event.type);
  *blocks =
      type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP || type == FWPM_NET_EVENT_TYPE_IPSEC_KERNEL_DROP ||
      type == FWPM_NET_EVENT_TYPE_IPSEC_DOSP_DROP || type == FWPM_NET_EVENT_TYPE_CAPABILITY_DROP ||
      type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP_MAC;
  // This type writes its own "Type: " piece. The blocks flag has to be set before this return, as
  // onNetEvent picks the log by it.
  if (type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP) return formatClassifyDrop(event, line);
  *line += u"Type: ";
  if (type < sizeof kNames / sizeof kNames[0])
    *line += kNames[type];
  else
    AppendNumber(type, line);
  *line += u". ";
}

void WinFWEventMonitor::formatEventPorts(const FWPM_NET_EVENT_HEADER1& header,
                                         std::u16string* line) {
  // A header field means something only when its flag is set; without the flag a zero port would
  // be logged as if it were real.
  if (header.flags & FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET) {
    *line += u"Local port: ";
    AppendNumber(header.localPort, line);
    *line += u". ";
  }
  if (header.flags & FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET) {
    *line += u"Remote port: ";
    AppendNumber(header.remotePort, line);
    *line += u". ";
  }
}

void WinFWEventMonitor::formatEventAddresses(const FWPM_NET_EVENT_HEADER1& header,
                                             std::u16string* line) {
  if (!(header.flags & FWPM_NET_EVENT_FLAG_IP_VERSION_SET)) return;
  auto v4 = [&](const char16_t* label, UINT32 hostOrder) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The engine gives IPv4 addresses in host order while sockaddr_in wants network order:
    // 0xC0A80001 must be stored as the bytes C0 A8 00 01 to read 192.168.0.1. The port stays zero,
    // which keeps it out of the text.
    address.sin_addr.s_addr = htonl(hostOrder);
    AppendAddress(label, reinterpret_cast<sockaddr*>(&address), sizeof address, line);
  };
  auto v6 = [&](const char16_t* label, const FWP_BYTE_ARRAY16& bytes) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    // IPv6 addresses come as 16 bytes already in network order, so they are copied unchanged.
    std::memcpy(&address.sin6_addr, bytes.byteArray16, 16);
    AppendAddress(label, reinterpret_cast<sockaddr*>(&address), sizeof address, line);
  };
  if (header.ipVersion == FWP_IP_VERSION_V4) {
    if (header.flags & FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET)
      v4(u"IPv4 local address: ", header.localAddrV4);
    if (header.flags & FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET)
      v4(u"IPv4 remote address: ", header.remoteAddrV4);
  } else if (header.ipVersion == FWP_IP_VERSION_V6) {
    if (header.flags & FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET)
      v6(u"IPv6 local address: ", header.localAddrV6);
    if (header.flags & FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET)
      v6(u"IPv6 remote address: ", header.remoteAddrV6);
  }
}

void WinFWEventMonitor::getEventAppAndUserInfo(const FWPM_NET_EVENT_HEADER1& header,
                                               std::u16string* line) {
  if ((header.flags & FWPM_NET_EVENT_FLAG_APP_ID_SET) && header.appId.data != nullptr) {
    // Half as many characters as bytes; the path ends at its first NUL, as the engine terminates
    // it, and whatever follows would cut the printed line short there.
    std::u16string app(header.appId.size / 2, u'\0');
    std::memcpy(app.data(), header.appId.data, app.size() * 2);
    // Without a NUL, find gives npos and min keeps the full length. For "a.exe" with its
    // terminator, 12 bytes make 6 characters, the NUL is at index 5 and 5 characters remain.
    app.resize(std::min(app.size(), app.find(u'\0')));
    *line += u"Application: ";
    *line += app;
  }
  if ((header.flags & FWPM_NET_EVENT_FLAG_USER_ID_SET) && header.userId != nullptr) {
    std::u16string sid;
    if (sidText(header.userId, &sid)) {
      Append(u"User SID: ", sid, line);
    } else {
      LogMessage(kLevelError, u"WinFWEventMonitor::getEventAppAndUserInfo")
          << "ConvertSidToStringSid failed: " << static_cast<unsigned long>(GetLastError());
    }
  }
}

bool WinFWEventMonitor::sidText(void* sid, std::u16string* text) {
  // An invalid SID has no length to rely on, so its bytes stay empty; empty bytes are neither
  // matched against the kept SID nor stored, and the conversion below decides the result.
  const std::string bytes(static_cast<const char*>(sid), IsValidSid(sid) ? GetLengthSid(sid) : 0);
  {
    std::lock_guard<std::mutex> guard(namesLock_);
    if (!bytes.empty() && bytes == lastSid_) {
      *text = lastSidText_;
      return true;
    }
  }
  LPWSTR converted = nullptr;
  if (!ConvertSidToStringSidW(sid, &converted)) return false;
  *text = OrNull(converted);
  // The converted string is allocated by the system with LocalAlloc and belongs to the caller.
  LocalFree(converted);
  if (bytes.empty()) return true;
  std::lock_guard<std::mutex> guard(namesLock_);
  // Bytes and text are replaced under one lock, so a reader cannot pair one account's bytes with
  // another's text.
  lastSid_ = bytes;
  lastSidText_ = *text;
  return true;
}

void WinFWEventMonitor::formatEventProtocol(UINT8 protocol, std::u16string* line) {
  struct Name {
    UINT8 number;
    const char16_t* name;
  };
  static const Name kNames[] = {{0, u"HOPOPTS"},   {1, u"ICMP"},  {2, u"IGMP"},  {3, u"GGP"},
                                {4, u"IPv4"},      {5, u"ST"},    {6, u"TCP"},   {7, u"CBT"},
                                {8, u"EGP"},       {9, u"IGP"},   {12, u"PUP"},  {17, u"UDP"},
                                {22, u"IDP"},      {27, u"RDP"},  {41, u"IPv6"}, {43, u"ROUTING"},
                                {44, u"FRAGMENT"}, {50, u"ESP"},  {51, u"AH"},   {58, u"ICMPv6"},
                                {60, u"DSTOPTS"},  {77, u"ND"},   {103, u"PIM"}, {113, u"PGM"},
                                {115, u"L2TP"},    {132, u"SCTP"}};
  *line += u"Protocol: ";
  // The table is searched from start to end, so its order is free. 6 gives "Protocol: TCP. ", and
  // 47, which is not listed, gives "Protocol: 47".
  for (const Name& entry : kNames)
    if (entry.number == protocol) {
      *line += entry.name;
      *line += u". ";
      return;
    }
  if (protocol == 78)
    *line += u"ICLFXBM";
  else
    AppendNumber(protocol, line);
}

// The order of the calls is the order of the pieces in the log line. The protocol comes last,
// which is why it may end without a separator.
std::u16string WinFWEventMonitor::formatEvent(const FWPM_NET_EVENT1& event, bool* blocks) {
  std::u16string line;
  line.reserve(kLineRoom);
  formatEventType(event, blocks, &line);
  formatEventPorts(event.header, &line);
  formatEventAddresses(event.header, &line);
  getEventAppAndUserInfo(event.header, &line);
  formatEventProtocol(event.header.ipProtocol, &line);
  return line;
}

void WinFWEventMonitor::onNetEvent(const FWPM_NET_EVENT1* event) {
  if (event == nullptr) return;
  bool blocks = false;
  std::u16string text = formatEvent(*event, &blocks);
  // The text goes in as an argument, not as the format, since a path or filter name may contain a
  // percent sign.
  NorvTolmLog_LoggerPrintW(blocks ? blocksLog_ : eventsLog_, NORV_TOLM_LOG_INFO, u"%s",
                           text.c_str());
}

std::u16string WinFWEventMonitor::getLastChangedFilterName() {
  std::lock_guard<std::mutex> guard(lastNameLock_);
  return lastChangedFilterName_;
}

void WinFWEventMonitor::onFWFilterChanged(const FWPM_FILTER_CHANGE0* change) {
  static constexpr const char16_t* kFunction = u"WinFWEventMonitor::onFWFilterChanged";
  if (change == nullptr) return;
  // A deleted filter can no longer be fetched by its key, so the reapply is requested without a
  // name being logged.
  if (change->changeType == FWPM_CHANGE_DELETE) {
    requestFiltersReapply();
    return;
  }
  FWPM_FILTER0* filter = nullptr;
  if (FwpmFilterGetByKey0(engine_, &change->filterKey, &filter) != ERROR_SUCCESS ||
      filter == nullptr)
    return;
  std::u16string name = filter->displayData.name != nullptr ? filter->displayData.name : u"";
  // One rule can produce several filters of the same name in a row; only the first is logged,
  // though each still asks for a reapply. The last name starts out empty, so an unnamed filter
  // arriving first is not logged either.
  if (name != getLastChangedFilterName()) {
    RPC_WSTR key = nullptr;
    UuidToStringW(&change->filterKey, &key);
    NorvTolmLog_LoggerPrintW(eventsLog_, NORV_TOLM_LOG_INFO, u"%s: Changed filter: %s (%d, %s)",
                             kFunction, name.c_str(),
                             static_cast<int>(static_cast<int32_t>(change->filterId & 0xFFFFFFFFu)),
                             key != nullptr ? reinterpret_cast<const char16_t*>(key) : u"");
    if (key != nullptr) RpcStringFreeW(&key);
    // Taken only now because getLastChangedFilterName above locks the same non-recursive mutex. It
    // is released at the end of this block, before the provider is called.
    std::lock_guard<std::mutex> guard(lastNameLock_);
    lastChangedFilterName_ = name;
  }
  FwpmFreeMemory0(reinterpret_cast<void**>(&filter));
  requestFiltersReapply();
}

// Runs on the engine's callback thread when a filter changes; without a provider it does nothing.
void WinFWEventMonitor::requestFiltersReapply() {
  if (provider_) provider_->triggerFiltersReapply();
}
