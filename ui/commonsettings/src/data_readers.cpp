/*
 * Turns two JSON texts from the settings store into plain structures without letting a parse error
 * escape. Both readers go through Parse, which checks the nesting depth first and reports failure
 * as a discarded value that they test before anything else. They differ in strictness: a bad
 * package element is recorded in its own place and the rest are still read, while one bad proxy
 * element refuses the whole list.
 */
#include "data_readers.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "norv/string.h"

namespace cadrel {

namespace {

using nlohmann::json;

// Documents deeper than this are refused before the library's recursive copies see them.
constexpr int kMaxDepth = 64;

// Scans the raw text without recursion. Both bracket kinds share one depth and need not match,
// since the parser refuses mismatches later. The 64th open level passes and the 65th is refused.
bool TooDeep(const std::string& text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      // Brackets inside strings must not count: {"title":"[[["} has depth 1. The escape flag keeps
      // \" from ending the string early.
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

json Parse(const std::string& text, std::string* error) {
  if (TooDeep(text)) {
    if (error != nullptr) *error = "the text is nested too deeply";
    return json(json::value_t::discarded);
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    if (error != nullptr) *error = e.what();
    return json(json::value_t::discarded);
  }
}

// A 32-bit integer member: the default when missing, false when of another type or range.
bool ReadInt32(const json& object, const char* name, int32_t& value) {
  auto found = object.find(name);
  if (found == object.end()) return true;
  if (!found->is_number_integer()) return false;
  // The parser stores non-negative integers as unsigned, and these need their own check:
  // 18446744073709551615 read as int64_t would become -1 and pass the range test below.
  if (found->is_number_unsigned()) {
    const auto number = found->get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    value = static_cast<int32_t>(number);
    return true;
  }
  const auto number = found->get<int64_t>();
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    return false;
  value = static_cast<int32_t>(number);
  return true;
}

PackageRead ReadPackage(const json& element) {
  PackageRead read;
  if (!element.is_object()) {
    read.outcome = PackageRead::kNotObject;
    return read;
  }
  int32_t timeDownloaded = 0;
  int32_t status = 0;
  int32_t timeSubscribed = 0;
  std::u16string title;
  if (!ReadInt32(element, "time_downloaded", timeDownloaded)) {
    read.outcome = PackageRead::kBadTimeDownloaded;
    return read;
  }
  auto titleMember = element.find("title");
  if (titleMember != element.end()) {
    if (!titleMember->is_string()) {
      read.outcome = PackageRead::kBadTitle;
      return read;
    }
    title = NorvString::Utf8ToWide(titleMember->get<std::string>());
  }
  if (!ReadInt32(element, "status", status)) {
    read.outcome = PackageRead::kBadStatus;
    return read;
  }
  if (!ReadInt32(element, "time_subscribed", timeSubscribed)) {
    read.outcome = PackageRead::kBadTimeSubscribed;
    return read;
  }
  // Tested only after every field was read, so an unreadable field wins over a missing time:
  // {"status":"x"} gives kBadStatus, {"status":1} gives kLeftOut.
  if (timeDownloaded < 1 || timeSubscribed < 1) {
    read.outcome = PackageRead::kLeftOut;
    return read;
  }
  read.outcome = PackageRead::kRow;
  read.row = {timeDownloaded, std::move(title), status};
  return read;
}

}  // namespace

PackageList ReadPackages(const std::string& text) {
  PackageList list;
  const json document = Parse(text, nullptr);
  if (document.is_discarded() || !document.is_array()) return list;
  list.parsed = true;
  list.elements.reserve(document.size());
  // One entry is kept per element, whatever its outcome, so positions match those in the text.
  for (const json& element : document) list.elements.push_back(ReadPackage(element));
  return list;
}

ProxyHosts ReadProxyHosts(const std::string& text) {
  ProxyHosts result;
  std::string error;
  const json document = Parse(text, &error);
  if (document.is_discarded()) {
    result.error = error;
    return result;
  }
  if (!document.is_array()) {
    result.error = "the list is not an array";
    return result;
  }
  for (const json& element : document) {
    auto host = element.is_object() ? element.find("host") : element.end();
    if (!element.is_object() || host == element.end() || !host->is_string()) {
      // Hosts collected so far are dropped, so a caller never sees a partial list beside an error.
      result.hosts.clear();
      result.error = "an element has no text \"host\"";
      return result;
    }
    std::u16string name = NorvString::Utf8ToWide(host->get<std::string>());
    // An empty host is skipped without an error, so hosts may be empty while error is empty too.
    if (!name.empty()) result.hosts.push_back(std::move(name));
  }
  return result;
}

std::u16string JoinHosts(const std::vector<std::u16string>& hosts) {
  std::u16string joined;
  for (const std::u16string& host : hosts) {
    if (!joined.empty()) joined += u", ";
    joined += host;
  }
  return joined;
}

}  // namespace cadrel
