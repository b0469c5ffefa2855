#include "quarantine_tasks.h"

#include <ctime>
#include <new>
#include <string_view>

#include "claimed_jobs.h"
#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"

namespace gorvath {

using namespace gorvath_imports;

namespace {

json_object* Member(json_object* object, const char* key) {
  json_object* member = nullptr;
  if (object == nullptr || !json_object_object_get_ex(object, key, &member)) return nullptr;
  return member;
}

bool IsInt(json_object* value) {
  return value != nullptr && json_object_is_type(value, jsonc::kTypeInt);
}

// An integer member that fits 32 unsigned bits; 0 for anything else, so that an id that does
// not fit never names another object.
uint32_t UnsignedMember(json_object* object, const char* key) {
  json_object* value = Member(object, key);
  if (!IsInt(value)) return 0;
  int64_t number = json_object_get_int64(value);
  return number >= 0 && number <= static_cast<int64_t>(UINT32_MAX) ? static_cast<uint32_t>(number)
                                                                   : 0;
}

// A string member's text as json-c holds it; null for anything else.
const char* StringText(json_object* object, const char* key) {
  json_object* value = Member(object, key);
  if (value == nullptr || !json_object_is_type(value, jsonc::kTypeString)) return nullptr;
  return json_object_get_string(value);
}

// A text of ASCII characters alone, widened unit by unit: the ANSI code page and UTF-8 both map
// them to the same code points, and the conversion routines' two passes over every name and
// path of a list of many thousand items cost more than the rest of their parsing. False (and
// nothing written) for any other text.
bool WidenAscii(const char* text, std::u16string* out) {
  size_t length = 0;
  for (; text[length] != '\0'; ++length)
    if (static_cast<unsigned char>(text[length]) >= 0x80) return false;
  out->assign(text, text + length);
  return true;
}

// Reads between `least` and `most` digits at *at.
bool ReadNumber(std::string_view text, size_t* at, size_t least, size_t most, int* value) {
  size_t start = *at;
  int number = 0;
  while (*at < text.size() && *at - start < most && text[*at] >= '0' && text[*at] <= '9')
    number = number * 10 + (text[(*at)++] - '0');
  *value = number;
  return *at - start >= least;
}

bool ReadChar(std::string_view text, size_t* at, char expected) {
  if (*at >= text.size() || text[*at] != expected) return false;
  ++*at;
  return true;
}

// The local times of one list, converted an hour at a time. mktime reads the time zone again on
// every call (and looks at its file), which for a list of many thousand items costs more than
// the rest of their parsing; the items of a list mostly fall into few hours. An hour is kept
// only when it is an ordinary one: it exists as written (mktime leaves its date and hour as they
// are) and the offset from UTC is the same at its first and its last second, so that adding the
// minutes and seconds to its start gives what mktime gives. Anything else goes to mktime.
struct HourCache {
  bool valid = false;
  int year = 0, month = 0, day = 0, hour = 0;
  time_t start = 0;
};
thread_local HourCache* tHourCache = nullptr;

class ScopedHourCache {
 public:
  ScopedHourCache() : outer_(tHourCache) { tHourCache = &cache_; }
  ~ScopedHourCache() { tHourCache = outer_; }
  ScopedHourCache(const ScopedHourCache&) = delete;
  ScopedHourCache& operator=(const ScopedHourCache&) = delete;

 private:
  HourCache cache_;
  HourCache* outer_;
};

// mktime of a local time as the date has it (daylight saving time unknown); -1 when it cannot
// be converted. *local is normalised as mktime normalises it.
time_t LocalTime(struct tm* local) {
  local->tm_isdst = -1;  // as the date has it
  return std::mktime(local);
}

struct tm Broken(int year, int month, int day, int hours, int minutes, int seconds) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hours;
  local.tm_min = minutes;
  local.tm_sec = seconds;
  return local;
}

bool IsAsWritten(const struct tm& local, int year, int month, int day, int hours) {
  return local.tm_year == year - 1900 && local.tm_mon == month - 1 && local.tm_mday == day &&
         local.tm_hour == hours;
}

// The hour's start when the cache holds (or can take) it as an ordinary hour.
bool CachedHourStart(HourCache* cache, int year, int month, int day, int hours, time_t* start) {
  if (!cache->valid || cache->year != year || cache->month != month || cache->day != day ||
      cache->hour != hours) {
    cache->valid = false;
    struct tm first = Broken(year, month, day, hours, 0, 0);
    struct tm last = Broken(year, month, day, hours, 59, 59);
    time_t begin = LocalTime(&first);
    time_t end = LocalTime(&last);
    if (begin == static_cast<time_t>(-1) || end == static_cast<time_t>(-1) || end - begin != 3599 ||
        first.tm_isdst != last.tm_isdst || !IsAsWritten(first, year, month, day, hours) ||
        !IsAsWritten(last, year, month, day, hours))
      return false;
    *cache = {true, year, month, day, hours, begin};
  }
  *start = cache->start;
  return true;
}

// An integer as json-c gives it to a 32-bit reader: clamped at the bounds.
int ClampedInt(json_object* value) { return json_object_get_int(value); }

}  // namespace

void QuarantineListTask::AddRequestMembers(json_object* command) {
  json_object_object_add(command, "action", json_object_new_string("list"));
}

bool QuarantineListTask::ProcessEndTaskResult(json_object* result) {
  const char* where = "QuarantineListTask::ProcessEndTaskResult";
  json_object* status = Member(result, "status");
  json_object* list = Member(result, "quartool");
  if (!IsInt(status) || json_object_get_int64(status) != 0 || list == nullptr ||
      !json_object_is_type(list, jsonc::kTypeArray)) {
    NorvTolmLog_PrintA(kLevelError, "%s: Quarantine list processing failed", where);
    return false;
  }
  size_t count = json_object_array_length(list);
  NorvTolmLog_PrintA(kLevelDebug, "%s: %d items found in quarantine", where,
                     static_cast<int>(count));
  // The elements are independent of each other: a long list is read in parts at once, each part
  // up to its first bad element, and kept up to the list's first bad element.
  constexpr size_t kPartFrom = 2048;
  constexpr size_t kParts = 4;
  size_t parts = count >= kPartFrom ? kParts : 1;
  items_.resize(count);
  std::vector<size_t> goodUpTo(parts);
  RunClaimedJobs(parts, [&](size_t part) {
    size_t begin = count / parts * part;
    size_t end = part + 1 == parts ? count : count / parts * (part + 1);
    ScopedHourCache hours;
    size_t i = begin;
    try {
      while (i < end && ParseItem(&items_[i], json_object_array_get_idx(list, i))) ++i;
    } catch (const std::bad_alloc&) {
      // The element that could not be converted ends the part as a bad one does.
    }
    goodUpTo[part] = i;
  });
  size_t kept = count;
  for (size_t part = 0; part < parts && kept == count; ++part) {
    size_t end = part + 1 == parts ? count : count / parts * (part + 1);
    if (goodUpTo[part] != end) kept = goodUpTo[part];
  }
  items_.resize(kept);
  if (kept != count) {
    NorvTolmLog_PrintA(kLevelError, "%s: malformatted JSON data received", where);
    return false;
  }
  processed_ = true;
  return true;
}

bool QuarantineListTask::ParseItem(QuarantineItem* item, json_object* element) {
  item->id = UnsignedMember(element, "qrid");
  item->type = UnsignedMember(element, "type");
  item->typeText = UnMapObjectTypeFromKavoAPI(item->type);
  bool ok = false;
  const char* time = StringText(element, "time");
  item->time = ParseTimeText(time == nullptr ? std::string_view() : std::string_view(time), &ok);
  if (!ok) return false;
  const char* name = StringText(element, "iname");
  if (name == nullptr)
    item->name.clear();
  else if (!WidenAscii(name, &item->name))
    item->name = NorvString::AnsiToWide(name);
  item->file.clear();
  json_object* content = Member(element, "content");
  if (content == nullptr) return true;
  if (!json_object_is_type(content, jsonc::kTypeArray)) return false;
  // Several files, or a type whose entry is no file of its own, give no file to exclude.
  if (json_object_array_length(content) != 1 || item->type == 4) return true;
  json_object* first = json_object_array_get_idx(content, 0);
  if (first != nullptr && json_object_is_type(first, jsonc::kTypeString)) {
    const char* text = json_object_get_string(first);
    if (text != nullptr && !WidenAscii(text, &item->file))
      item->file = NorvString::Utf8ToWide(text);
  }
  return true;
}

int64_t QuarantineListTask::ParseTime(const std::string& text, bool* ok) {
  return ParseTimeText(text, ok);
}

int64_t QuarantineListTask::ParseTimeText(std::string_view text, bool* ok) {
  *ok = false;
  size_t at = 0;
  int year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0;
  if (!ReadNumber(text, &at, 4, 4, &year) || !ReadChar(text, &at, '-') ||
      !ReadNumber(text, &at, 1, 2, &month) || !ReadChar(text, &at, '-') ||
      !ReadNumber(text, &at, 1, 2, &day) || !ReadChar(text, &at, ' ') ||
      !ReadNumber(text, &at, 1, 2, &hours) || !ReadChar(text, &at, ':') ||
      !ReadNumber(text, &at, 1, 2, &minutes) || !ReadChar(text, &at, ':') ||
      !ReadNumber(text, &at, 1, 2, &seconds) || at != text.size())
    return 0;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hours > 23 || minutes > 59 || seconds > 60)
    return 0;
  time_t start = 0;
  // A leap second is left to mktime: it may fall into the next hour.
  if (tHourCache != nullptr && seconds < 60 &&
      CachedHourStart(tHourCache, year, month, day, hours, &start)) {
    *ok = true;
    return static_cast<int64_t>(start) + minutes * 60 + seconds;
  }
  struct tm local = Broken(year, month, day, hours, minutes, seconds);
  time_t when = LocalTime(&local);
  if (when == static_cast<time_t>(-1)) return 0;
  *ok = true;
  return static_cast<int64_t>(when);
}

std::string QuarantineListTask::UnMapObjectTypeFromKavoAPI(uint32_t type) {
  if (type == 1 || type == 4) return "Virus";
  if (type == 3) return "Spyware";
  NorvTolmLog_PrintA(kLevelError, "%s: Unknown malware type %d",
                     "QuarantineListTask::UnMapObjectTypeFromKavoAPI", static_cast<int>(type));
  return {};
}

bool QuarantineRestoreDeleteTaskBase::ProcessEndTaskResult(json_object* result) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: result: %s\n",
                     "QuarantineRestoreDeleteTaskBase::ProcessEndTaskResult",
                     result == nullptr ? "null" : json_object_to_json_string(result));
  unpacked_ = UnpackStatusAndErrorFromJson(result, &status_, &error_);
  json_object* errorValue = Member(result, "err1");
  errorCode_ = IsInt(errorValue) ? json_object_get_int64(errorValue) : 0;
  return unpacked_;
}

bool QuarantineRestoreDeleteTaskBase::UnpackStatusAndErrorFromJson(json_object* result, int* status,
                                                                   int* error) {
  const char* where = "QuarantineRestoreDeleteTaskBase::UnpackStatusAndErrorFromJson";
  bool ok = true;
  *error = 0;
  json_object* statusValue = Member(result, "status");
  if (IsInt(statusValue)) {
    *status = ClampedInt(statusValue);
  } else {
    *status = -1;
    NorvTolmLog_PrintA(kLevelError, "%s: Unable to process result of task", where);
    ok = false;
  }
  json_object* errorValue = Member(result, "err1");
  if (errorValue != nullptr) {
    if (IsInt(errorValue))
      *error = ClampedInt(errorValue);
    else
      ok = false;
  }
  bool success = ok && *status == 0 && *error == 0;
  NorvTolmLog_PrintA(kLevelDebug,
                     "%s: Unpack task result as status=%d, error=%d, success of task %d", where,
                     *status, *error, success ? 1 : 0);
  return ok;
}

void QuarantineRestoreTask::AddParameters(json_object* parameters) {
  json_object_object_add(parameters, "qrid", json_object_new_int64(id_));
  if (type_ != 0) json_object_object_add(parameters, "type", json_object_new_int64(type_));
}

void QuarantineDeleteTask::AddParameters(json_object* parameters) {
  json_object_object_add(parameters, "action", json_object_new_string("delete"));
  json_object_object_add(parameters, "qrid", json_object_new_int64(id_));
}

}  // namespace gorvath
