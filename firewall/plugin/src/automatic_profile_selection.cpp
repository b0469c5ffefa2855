/*
 * Chooses a firewall profile by testing network facts against prioritised rules, on a worker
 * thread driven by two events. A settings change only signals the worker, which also polls the
 * network facts when no event arrives and signals itself if they changed. Each detection walks the
 * rules until one has both conditions met, then hands that rule's profile name to the provider.
 * Gateway, WINS, DNS and DHCP addresses are compared as text, part by part, while own networks are
 * parsed to numbers and tested as ranges. Both event handles must outlive the worker, so it is
 * joined before they are closed.
 */
#include "automatic_profile_selection.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "fw_constants.h"
#include "norv/logging/log_message.h"
#include "win32/sync.h"

using norv::logging::LogMessage;

namespace profile_selection {

namespace {

// Used as the wait timeout, so every handled event restarts it: the network is polled only after
// ten seconds without one.
constexpr DWORD kNetworkPollMs = 10000;
constexpr char16_t kSelectionKey[] = u"windows.firewall.automatic_profile_selection";

// The pieces of `text` between the separators, empty pieces included.
std::vector<std::u16string_view> Split(std::u16string_view text, char16_t separator) {
  // The pieces are views into the caller's text, which must outlive them. "10..1" gives "10", ""
  // and "1"; an empty text gives one empty piece, so the result is never empty.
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
  // Nine digits give at most 999999999, which fits a 32-bit long.
  if (part.empty() || part.size() > 9) return false;
  value = 0;
  for (char16_t c : part) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return true;
}

// An own network's address or a "my_network" pattern as numbered parts: the dotted decimal parts
// (each at most 255), or the eight groups of an IPv6 address (each at most 0xFFFF; "::" stands for
// groups of zeros, a dotted IPv4 address for the last two). A pattern part may be "*" (any value).
struct AddressParts {
  static constexpr uint32_t kAny = UINT32_MAX;
  std::vector<uint32_t> values;  // kAny for "*"
  uint32_t max = 0;              // the greatest value of a part
};

// At most four digits of either case are taken, so the value cannot exceed 0xFFFF.
bool HexValue(std::u16string_view part, uint32_t& value) {
  if (part.empty() || part.size() > 4) return false;
  value = 0;
  for (char16_t c : part) {
    uint32_t digit = 0;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      return false;
    value = value * 16 + digit;
  }
  return true;
}

// Any number of parts is accepted; callers compare the count themselves. On failure the parts read
// so far stay in the result, so it must not be used then.
bool ParseDotted(std::u16string_view text, bool wildcards, AddressParts& parts) {
  parts.max = 255;
  for (std::u16string_view part : Split(text, u'.')) {
    long value = 0;
    if (wildcards && part == u"*")
      parts.values.push_back(AddressParts::kAny);
    else if (DecimalValue(part, value) && value <= 255)
      parts.values.push_back(static_cast<uint32_t>(value));
    else
      return false;
  }
  return true;
}

bool ParseIPv6(std::u16string_view text, bool wildcards, AddressParts& parts) {
  parts.max = 0xFFFF;
  // The groups before and after "::", each as values.
  std::vector<uint32_t> halves[2];
  const size_t gap = text.find(u"::");
  const bool compressed = gap != std::u16string_view::npos;
  // Searching from one past the first hit also catches overlapping colons, so ":::" is refused as
  // well as "1::2::3".
  if (compressed && text.find(u"::", gap + 1) != std::u16string_view::npos) return false;
  const std::u16string_view pieces[2] = {compressed ? text.substr(0, gap) : text,
                                         compressed ? text.substr(gap + 2) : std::u16string_view()};
  for (int half = 0; half < 2; ++half) {
    if (pieces[half].empty()) continue;
    const std::vector<std::u16string_view> groups = Split(pieces[half], u':');
    for (size_t i = 0; i < groups.size(); ++i) {
      uint32_t value = 0;
      // A dotted IPv4 ending may only be the last group of the whole address: in the second half
      // when there is a "::", otherwise in the first.
      const bool tail = half == 1 || !compressed;
      if (tail && i + 1 == groups.size() && groups[i].find(u'.') != std::u16string_view::npos) {
        AddressParts v4;
        if (!ParseDotted(groups[i], false, v4) || v4.values.size() != 4) return false;
        halves[half].push_back(v4.values[0] << 8 | v4.values[1]);
        halves[half].push_back(v4.values[2] << 8 | v4.values[3]);
      } else if (wildcards && groups[i] == u"*") {
        halves[half].push_back(AddressParts::kAny);
      } else if (HexValue(groups[i], value)) {
        halves[half].push_back(value);
      } else {
        return false;
      }
    }
  }
  const size_t given = halves[0].size() + halves[1].size();
  // A "::" has to replace at least one group, so at most seven may be written beside it; without
  // it all eight are required.
  if (compressed ? given > 7 : given != 8) return false;
  parts.values = halves[0];
  // The zeros fill the gap between the halves. For "fe80::1" the first half grows from one group
  // to seven, then the 1 is appended as the eighth.
  parts.values.resize(8 - halves[1].size(), 0);
  parts.values.insert(parts.values.end(), halves[1].begin(), halves[1].end());
  return true;
}

bool ParseAddressParts(std::u16string_view text, bool wildcards, AddressParts& parts) {
  if (text.find(u':') != std::u16string_view::npos) return ParseIPv6(text, wildcards, parts);
  return ParseDotted(text, wildcards, parts);
}

// Whether an address that fits the pattern lies between the first and the last address, both
// included, comparing part by part from the left. The parts walked so far leave the address
// either still equal to the first address, still equal to the last, both or neither; a "*" may
// take any value, so every one of these that some choice reaches is followed.
bool MatchRangeItem(const AddressParts& first, const AddressParts& last, const AddressParts& item) {
  // Differing part counts or maxima mean the addresses are of different kinds. The maximum keeps
  // eight dotted parts from being compared with eight IPv6 groups.
  const size_t count = item.values.size();
  if (first.values.size() != count || last.values.size() != count || first.max != item.max ||
      last.max != item.max)
    return false;
  // reachable[atFirst][atLast]
  bool reachable[2][2] = {{false, false}, {false, true}};
  for (size_t i = 0; i < count; ++i) {
    if (reachable[0][0]) return true;  // strictly inside: the later parts are free
    bool next[2][2] = {{false, false}, {false, false}};
    const uint32_t low = first.values[i];
    const uint32_t high = last.values[i];
    for (int atFirst = 0; atFirst < 2; ++atFirst) {
      for (int atLast = 0; atLast < 2; ++atLast) {
        if (!reachable[atFirst][atLast]) continue;
        // An end limits this part only while the address still equals that end; once it has left
        // the end, the part may run to 0 or to the maximum.
        const uint32_t from = atFirst ? low : 0;
        const uint32_t to = atLast ? high : item.max;
        if (from > to) continue;
        uint32_t choices[3];
        size_t choiceCount = 0;
        if (item.values[i] != AddressParts::kAny) {
          choices[choiceCount++] = item.values[i];
        } else {
          // The two ends and one value between them stand for every choice.
          choices[choiceCount++] = from;
          choices[choiceCount++] = to;
          // The value just above the lower end touches neither end, which makes it lead to the
          // strictly inside state. With a difference of 0 or 1 the two ends already cover every
          // value.
          if (to - from >= 2) choices[choiceCount++] = from + 1;
        }
        for (size_t c = 0; c < choiceCount; ++c) {
          const uint32_t value = choices[c];
          if (value < from || value > to) continue;
          next[atFirst && value == low][atLast && value == high] = true;
        }
      }
    }
    std::copy(&next[0][0], &next[0][0] + 4, &reachable[0][0]);
  }
  return reachable[0][0] || reachable[0][1] || reachable[1][0] || reachable[1][1];
}

}  // namespace

// Parts are compared as text, not as numbers, so "010" does not match "10". Only the pattern loses
// its blanks.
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
  // Without a blank, both ends become the same text and the entry is a range of one address.
  size_t blank = whole.find(u' ');
  std::u16string_view firstText = whole.substr(0, blank);
  std::u16string_view lastText =
      blank == std::u16string_view::npos ? firstText : whole.substr(blank + 1);
  AddressParts first, last;
  if (!ParseAddressParts(firstText, false, first) || !ParseAddressParts(lastText, false, last))
    return false;
  for (std::u16string_view item : Split(list, u',')) {
    AddressParts pattern;
    // An item that cannot be parsed is skipped and the later ones are still tried. The temporary
    // string may die after this condition because the parsed pattern holds numbers, not views.
    if (ParseAddressParts(WithoutSpace(item), true, pattern) &&
        MatchRangeItem(first, last, pattern))
      return true;
  }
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
  // Holds as soon as one address matches; an empty address list gives false.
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

// An unknown method fails the whole rule, so a rule with a single real condition needs
// kMethodAlways as its other method.
bool matches(const AutomaticProfileSelectionRule& rule, NetworkSettings& facts) {
  return matchMethod(facts, rule.method1, rule.argument1) &&
         matchMethod(facts, rule.method2, rule.argument2);
}

}  // namespace profile_selection

// CreateEventW returns null on failure, which start() checks before it makes a thread. Because the
// change event is auto-reset, several changes signalled before the worker wakes lead to one
// detection.
AutomaticProfileSelection::AutomaticProfileSelection(
    std::shared_ptr<IFWSettingsProvider> provider, std::shared_ptr<NetworkSettings> networkSettings)
    : provider(std::move(provider)),
      networkSettings(std::move(networkSettings)),
      stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      changeEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

// The worker waits on both handles, so it has to be joined before they are closed.
AutomaticProfileSelection::~AutomaticProfileSelection() {
  stop();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  if (changeEvent_ != nullptr) CloseHandle(changeEvent_);
}

void AutomaticProfileSelection::onFWSettingChanged(const std::u16string& key) {
  // The record's key may stand anywhere in the reported key, so changes to longer keys containing
  // it count too.
  if (key.find(profile_selection::kSelectionKey) == std::u16string::npos) return;
  LogMessage(kLevelInfo, u"AutomaticProfileSelection::onFWSettingChanged")
      << "Settings change detected in " << key;
  SetEvent(changeEvent_);
}

void AutomaticProfileSelection::start() {
  // Assigning to a std::thread that is still joinable would terminate the process, so a second
  // call returns here.
  if (worker_.joinable() || stopEvent_ == nullptr || changeEvent_ == nullptr) return;
  worker_ = std::thread([this] { doWork(); });
}

void AutomaticProfileSelection::stop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  // Must not run on the worker itself, since a thread cannot join itself. After the join the
  // thread is no longer joinable, so a repeated call skips this.
  if (worker_.joinable()) worker_.join();
}

void AutomaticProfileSelection::doWork() {
  static constexpr const char16_t* kFunction = u"AutomaticProfileSelection::doWork";
  // Runs before the first wait because settings that already exist raise no change event.
  detectCurrentProfileName();
  const HANDLE events[2] = {stopEvent_, changeEvent_};
  for (;;) {
    // When both events are signalled the lowest index is reported, so keeping the stop event first
    // lets a stop win over pending changes.
    DWORD result = WaitForMultipleObjects(2, events, FALSE, profile_selection::kNetworkPollMs);
    switch (result) {
      case WAIT_OBJECT_0:
        LogMessage(kLevelDebug, kFunction) << "Stop requested";
        return;
      case WAIT_OBJECT_0 + 1:
        detectCurrentProfileName();
        break;
      case WAIT_TIMEOUT:
        // Signalling the event instead of detecting here sends the worker through the wait again,
        // where a stop request is noticed first.
        if (networkSettings && networkSettings->refresh()) SetEvent(changeEvent_);
        break;
      default:
        // A failed wait would probably fail again at once, so the thread ends rather than looping
        // without pause.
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
  // One settings object serves the enabled check and the rule walk.
  AutomaticProfileSelectionSettings settings = provider->getAutomaticProfileSelectionSettings();
  if (!settings.isEnabled() || settings.getRules().empty()) return;
  std::u16string selected;
  for (const auto& [priority, rule] : settings.getRules()) {
    if (profile_selection::matches(rule, *networkSettings)) {
      selected = rule.profile_name;
      // The first matching rule decides even if its profile name is empty; later rules are not
      // tried, and the check below then leaves the stored name alone.
      break;
    }
  }
  if (selected.empty()) return;
  // Skips the write when the name is already current, so repeated detections with the same outcome
  // store nothing.
  if (selected == provider->getCurrentProfileName()) return;
  LogMessage(kLevelInfo, kFunction) << "Detected new profile name: " << selected;
  provider->setCurrentAutoselectedProfileName(selected);
}
