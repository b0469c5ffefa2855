#include "automatic_profile_selection.h"

#include <utility>

#include "fw_constants.h"
#include "norv/logging/log_message.h"
#include "win32/sync.h"

using norv::logging::LogMessage;

namespace profile_selection {

namespace {

constexpr DWORD kNetworkPollMs = 10000;
constexpr char16_t kSelectionKey[] = u"windows.firewall.automatic_profile_selection";

// The pieces of `text` between the separators, empty pieces included.
std::vector<std::u16string_view> Split(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::u16string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string WithoutSpace(std::u16string_view text) {
  std::u16string kept;
  kept.reserve(text.size());
  for (char16_t c : text)
    if (!IsSpace(c)) kept += c;
  return kept;
}

// The decimal value of a part of at most nine digits; false for anything else (a sign, a blank,
// a letter, an empty part), so that no text can overflow the value.
bool DecimalValue(std::u16string_view part, long& value) {
  if (part.empty() || part.size() > 9) return false;
  value = 0;
  for (char16_t c : part) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return true;
}

bool MatchRangeItem(const std::vector<std::u16string_view>& first,
                    const std::vector<std::u16string_view>& last, std::u16string_view item) {
  std::vector<std::u16string_view> parts = Split(item, u'.');
  if (parts.size() != first.size() || parts.size() != last.size()) return false;
  // Once a part lies above the first address's part, the later parts no longer need to reach the
  // first address's parts (10.1.5.1 lies in 10.0.128.0 .. 10.1.127.255).
  bool aboveFirst = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::u16string part = WithoutSpace(parts[i]);
    if (part == u"*") continue;
    long value = 0, low = 0, high = 0;
    if (!DecimalValue(part, value) || !DecimalValue(first[i], low) || !DecimalValue(last[i], high))
      return false;
    if ((!aboveFirst && value < low) || value > high) return false;
    if (value < high) return true;
    if (value > low) aboveFirst = true;
  }
  return true;
}

}  // namespace

bool matchAddressPattern(const std::u16string& address, const std::u16string& pattern) {
  if (address.empty() || pattern.empty()) return false;
  if (address == pattern) return true;
  std::vector<std::u16string_view> addressParts = Split(address, u'.');
  std::vector<std::u16string_view> patternParts = Split(pattern, u'.');
  if (addressParts.size() != patternParts.size()) return false;
  for (size_t i = 0; i < patternParts.size(); ++i) {
    // The blanks are removed before the wildcard is recognised, so that " *" after a comma is
    // the wildcard too.
    const std::u16string part = WithoutSpace(patternParts[i]);
    if (part == u"*") continue;
    if (part != addressParts[i]) return false;
  }
  return true;
}

bool matchAddressList(const std::u16string& address, const std::u16string& list) {
  if (address.empty() || list.empty()) return false;
  if (address == list) return true;
  for (std::u16string_view item : Split(list, u','))
    if (matchAddressPattern(address, std::u16string(item))) return true;
  return false;
}

bool matchNetworkRange(const std::u16string& entry, const std::u16string& list) {
  if (entry.empty() || list.empty()) return false;
  if (entry == list) return true;
  std::u16string_view whole(entry);
  size_t blank = whole.find(u' ');
  std::u16string_view firstText = whole.substr(0, blank);
  std::u16string_view lastText =
      blank == std::u16string_view::npos ? firstText : whole.substr(blank + 1);
  std::vector<std::u16string_view> first = Split(firstText, u'.');
  std::vector<std::u16string_view> last = Split(lastText, u'.');
  for (std::u16string_view item : Split(list, u','))
    if (MatchRangeItem(first, last, item)) return true;
  return false;
}

bool matchMethod(NetworkSettings& facts, const std::u16string& method,
                 const std::u16string& argument) {
  using namespace fw_constants;
  if (method == kMethodAlways) return true;
  if (method == kMethodDefaultGateway) return matchAddressList(facts.getDefaultGateway(), argument);
  if (method == kMethodWins)
    return matchAddressList(facts.getPrimaryWinsServer(), argument) ||
           matchAddressList(facts.getSecondaryWinsServer(), argument);
  auto any = [&](const std::vector<std::u16string>& addresses, auto match) {
    for (const std::u16string& address : addresses)
      if (match(address, argument)) return true;
    return false;
  };
  if (method == kMethodDnsServer) return any(facts.getDnsServers(), matchAddressList);
  if (method == kMethodDhcpServer) return any(facts.getDhcpServers(), matchAddressList);
  if (method == kMethodMyNetwork) return any(facts.getMyNetworks(), matchNetworkRange);
  // "never", "dialup" and every other text.
  return false;
}

bool matches(const AutomaticProfileSelectionRule& rule, NetworkSettings& facts) {
  return matchMethod(facts, rule.method1, rule.argument1) &&
         matchMethod(facts, rule.method2, rule.argument2);
}

}  // namespace profile_selection

AutomaticProfileSelection::AutomaticProfileSelection(
    std::shared_ptr<IFWSettingsProvider> provider, std::shared_ptr<NetworkSettings> networkSettings)
    : provider(std::move(provider)),
      networkSettings(std::move(networkSettings)),
      stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      changeEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

AutomaticProfileSelection::~AutomaticProfileSelection() {
  stop();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  if (changeEvent_ != nullptr) CloseHandle(changeEvent_);
}

void AutomaticProfileSelection::onFWSettingChanged(const std::u16string& key) {
  if (key.find(profile_selection::kSelectionKey) == std::u16string::npos) return;
  LogMessage(kLevelInfo, u"AutomaticProfileSelection::onFWSettingChanged")
      << "Settings change detected in " << key;
  SetEvent(changeEvent_);
}

void AutomaticProfileSelection::start() {
  if (worker_.joinable() || stopEvent_ == nullptr || changeEvent_ == nullptr) return;
  worker_ = std::thread([this] { doWork(); });
}

void AutomaticProfileSelection::stop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  if (worker_.joinable()) worker_.join();
}

void AutomaticProfileSelection::doWork() {
  static constexpr const char16_t* kFunction = u"AutomaticProfileSelection::doWork";
  detectCurrentProfileName();
  const HANDLE events[2] = {stopEvent_, changeEvent_};
  for (;;) {
    DWORD result = WaitForMultipleObjects(2, events, FALSE, profile_selection::kNetworkPollMs);
    switch (result) {
      case WAIT_OBJECT_0:
        LogMessage(kLevelDebug, kFunction) << "Stop requested";
        return;
      case WAIT_OBJECT_0 + 1:
        detectCurrentProfileName();
        break;
      case WAIT_TIMEOUT:
        if (networkSettings && networkSettings->refresh()) SetEvent(changeEvent_);
        break;
      default:
        LogMessage(kLevelError, kFunction)
            << "Wrong return value: " << static_cast<unsigned long>(result);
        return;
    }
  }
}

void AutomaticProfileSelection::detectCurrentProfileName() {
  static constexpr const char16_t* kFunction =
      u"AutomaticProfileSelection::detectCurrentProfileName";
  LogMessage(kLevelDebug, kFunction) << "";
  if (!provider || !networkSettings) return;
  AutomaticProfileSelectionSettings settings = provider->getAutomaticProfileSelectionSettings();
  if (!settings.isEnabled() || settings.getRules().empty()) return;
  std::u16string selected;
  for (const auto& [priority, rule] : settings.getRules()) {
    if (profile_selection::matches(rule, *networkSettings)) {
      selected = rule.profile_name;
      break;
    }
  }
  if (selected.empty()) return;
  if (selected == provider->getCurrentProfileName()) return;
  LogMessage(kLevelInfo, kFunction) << "Detected new profile name: " << selected;
  provider->setCurrentAutoselectedProfileName(selected);
}
