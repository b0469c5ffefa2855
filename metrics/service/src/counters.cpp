/*
 * Holds the usage counts as a JSON document in memory and rewrites the file from it after each
 * count or reset. Open comes first and either loads the stored document or starts a new one.
 * StoreEvent then counts and saves, while GetCounters turns the period's counts into metric items.
 * It must run before ResetCounters, which drops them. The public methods take the lock, and those
 * ending in Locked expect it to be held.
 */
#include "counters.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "envelope_time.h"
#include "json_text.h"
#include "norv/logging/log.h"
#include "norv/security.h"
#include "win32/file.h"

namespace dulvane {
namespace {

constexpr int kVersion = 4;
// Checked before the buffer is sized from the file's length; it also keeps that length within the
// DWORD that ReadFile takes.
constexpr uint64_t kMaxFileSize = 16 * 1024 * 1024;

using nlohmann::json;

}  // namespace

json ParseCountersDocument(const std::string& text) {
  std::string error;
  json parsed = ParseJsonText(text, error);
  if (parsed.is_discarded()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to parse data: %hs", u"MetricsCache::Open",
                       error.c_str());
    return nullptr;
  }
  // A missing or non-integer "ver" reads as 0 and so fails the version test. The type of "events"
  // is not tested here, since CountInDocument replaces one that is no object.
  auto version = parsed.is_object() ? parsed.find("ver") : parsed.end();
  int64_t ver =
      version != parsed.end() && version->is_number_integer() ? version->get<int64_t>() : 0;
  if (!parsed.is_object() || ver != kVersion || !parsed.contains("period_start")) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Metrics cache is in wrong format, resetting",
                       u"MetricsCache::Open");
    return nullptr;
  }
  return parsed;
}

int CountInDocument(json& document, const std::string& area, const std::string& name,
                    int64_t* count) {
  if (area.empty() || name.empty()) return 3;
  // A document made by ResetLocked has two members from the start, so it passes this test before
  // its first count.
  if (!document.is_object() || document.empty()) return 4;
  // operator[] inserts a null for an absent key, and the object tests turn that null, or a value
  // of another type, into an empty object. Counting "a" in "varnek" right after a reset thus gives
  // "events": {"varnek": {"a": 1}}.
  json& events = document["events"];
  if (!events.is_object()) events = json::object();
  json& counts = events[area];
  if (!counts.is_object()) counts = json::object();
  json& member = counts[name];
  int64_t value = 0;
  // The unsigned case is tested first because is_number_integer is true for unsigned numbers too.
  // Larger values are held at INT64_MAX, and negative or non-integer ones start from 0, so a
  // stored -5 becomes 1.
  if (member.is_number_unsigned())
    value = member.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                ? INT64_MAX
                : static_cast<int64_t>(member.get<uint64_t>());
  else if (member.is_number_integer())
    value = std::max<int64_t>(member.get<int64_t>(), 0);
  // Incrementing INT64_MAX would be signed overflow, which is undefined.
  if (value < INT64_MAX) ++value;
  member = value;
  if (count != nullptr) *count = value;
  return 0;
}

json MetricItems(const json& document, const std::string& now) {
  auto events = document.is_object() ? document.find("events") : document.end();
  if (!document.is_object() || events == document.end() || !events->is_object()) return nullptr;
  auto start = document.find("period_start");
  std::string period =
      start != document.end() && start->is_string() ? start->get<std::string>() : std::string();
  json items = json::array();
  for (auto& [area, counts] : events->items()) {
    if (!counts.is_object()) continue;
    // The list of pairs becomes one object per area, with all its counts as the value: {"varnek":
    // {"a": 2}} gives one item named "varnek" whose value is {"a": 2}.
    items.push_back(
        {{"period_start", period}, {"period_end", now}, {"name", area}, {"value", counts}});
  }
  return items.empty() ? json(nullptr) : items;
}

MetricsHandle::MetricsHandle(Now now) : now_(std::move(now)) {
  // An empty function would throw when called, so the UTC clock stands in for it.
  if (!now_) now_ = &CurrentUtcTimestamp;
}

MetricsHandle::~MetricsHandle() { CloseCounters(); }

void MetricsHandle::Open(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  document_ = json();
  // Built once, at the first Open, and shared by every handle for the life of the process.
  static SecurityAttributes* security = [] {
    auto* attributes = new SecurityAttributes();
    if (!attributes->SetFromSddl(kCountersSddl, false))
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to create cache security attributes",
                         u"CacheSecurity::GetSecurityAttributes");
    return attributes;
  }();
  file_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                      security->attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    NorvTolmLog_PrintW(kLevelError, u"%s: File '%ls' open failed: %lu", u"MetricsCache::Open",
                       path.c_str(), static_cast<unsigned long>(GetLastError()));
    return;
  }
  LARGE_INTEGER size{};
  std::string text;
  if (!GetFileSizeEx(file_, &size) || static_cast<uint64_t>(size.QuadPart) > kMaxFileSize) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read file: %lu", u"MetricsCache::Open",
                       static_cast<unsigned long>(GetLastError()));
  } else {
    // Remembered so that SaveLocked can tell when the new text is shorter than what the file
    // holds.
    size_ = static_cast<uint64_t>(size.QuadPart);
    text.resize(size_);
    DWORD read = 0;
    if (size_ > 0 && (!ReadFile(file_, text.data(), static_cast<DWORD>(size_), &read, nullptr) ||
                      read != size_)) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read file: %lu", u"MetricsCache::Open",
                         static_cast<unsigned long>(GetLastError()));
      return;
    }
  }
  // OPEN_ALWAYS creates a missing file, which is empty and gets its first document here.
  if (text.empty()) return ResetLocked();
  json parsed = ParseCountersDocument(text);
  if (parsed.is_null()) return ResetLocked();
  document_ = std::move(parsed);
}

void MetricsHandle::ResetCounters() {
  std::lock_guard<std::mutex> guard(lock_);
  ResetLocked();
}

// The new document has no "events" until something is counted, so GetCounters returns null right
// after a reset.
void MetricsHandle::ResetLocked() {
  document_ = json::object();
  document_["ver"] = kVersion;
  document_["period_start"] = now_();
  SaveLocked();
}

DWORD MetricsHandle::SaveLocked() {
  if (file_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  // With the replace handler, invalid UTF-8 in a name becomes U+FFFD; the default handler would
  // throw.
  std::string text = document_.dump(-1, ' ', false, json::error_handler_t::replace);
  // Without the cut, the end of the longer old text would follow the new one and the file would
  // not parse. With 200 bytes stored and 60 to write, the file is first cut to 60.
  if (text.size() < size_) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(text.size());
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) {
      DWORD error = GetLastError();
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to seek: %lu", u"MetricsCache::SaveCounters",
                         static_cast<unsigned long>(error));
      return error;
    }
    if (!SetEndOfFile(file_)) {
      DWORD error = GetLastError();
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to SetEndOfFile: %lu",
                         u"MetricsCache::SaveCounters", static_cast<unsigned long>(error));
      return error;
    }
  }
  // Reads, writes and the cut above all move the file pointer, so it goes back to the start before
  // the whole text is written.
  LARGE_INTEGER start{};
  DWORD written = 0;
  if (!SetFilePointerEx(file_, start, nullptr, FILE_BEGIN)) {
    DWORD error = GetLastError();
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to seek: %lu", u"MetricsCache::SaveCounters",
                       static_cast<unsigned long>(error));
    return error;
  }
  if (!WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    DWORD error = GetLastError();
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to write data: %lu", u"MetricsCache::SaveCounters",
                       static_cast<unsigned long>(error));
    // A short write may leave no error code; returning 0 would report it as saved.
    return error == 0 ? ERROR_WRITE_FAULT : error;
  }
  size_ = text.size();
  return 0;
}

int MetricsHandle::StoreEvent(const std::string& area, const std::string& name) {
  if (area.empty() || name.empty()) return 3;
  std::lock_guard<std::mutex> guard(lock_);
  // The count goes up in memory before the save, so after a failed save it is still there and goes
  // out with the next one.
  int64_t count = 0;
  int result = CountInDocument(document_, area, name, &count);
  if (result != 0) return result;
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Event(%hs/%hs): %lld", u"MetricsHandle::StoreEvent",
                     area.c_str(), name.c_str(), static_cast<long long>(count));
  return static_cast<int>(SaveLocked());
}

json MetricsHandle::GetCounters() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!document_.is_object() || !document_.contains("events")) return nullptr;
  return MetricItems(document_, now_());
}

// Can be called again, as the destructor does after an explicit close. The null document makes a
// later StoreEvent return 4.
void MetricsHandle::CloseCounters() {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  document_ = json();
}

json MetricsHandle::DocumentForTesting() {
  std::lock_guard<std::mutex> guard(lock_);
  return document_;
}

}  // namespace dulvane
