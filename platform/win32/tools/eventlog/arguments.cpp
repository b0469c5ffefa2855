/*
 * Turns the text arguments of a query into the typed filter that the log reader takes.
 * ParseQueryOptions walks the words in pairs of option and value, and hands times to ParseTime and
 * numbers to ParseNumber. An empty result from either becomes an error message that names the
 * option and the value. The filter may be partly filled when parsing fails, so callers use it only
 * after true.
 */
#include "arguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "win32/utf.h"

namespace eventlog_tool {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000;

// Seconds as 100-ns units; nothing when they do not fit.
std::optional<int64_t> Units(long long seconds) {
  // Dividing the limits avoids the overflow that multiplying first could cause: 922337203685
  // seconds still fit, 922337203686 do not.
  if (seconds > INT64_MAX / kUnitsPerSecond || seconds < INT64_MIN / kUnitsPerSecond)
    return std::nullopt;
  return static_cast<int64_t>(seconds) * kUnitsPerSecond;
}

}  // namespace

std::optional<int64_t> ParseTime(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long long seconds = std::strtoll(text.c_str(), &end, 10);
  // Only text that is a number to its end counts as seconds; "2026-01-01T00:00:00" stops at the
  // first dash and goes on to the date form. errno is set when the number is out of range.
  if (!text.empty() && *end == 0) return errno == 0 ? Units(seconds) : std::nullopt;
  struct tm utc {};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
  if (rest == nullptr || (std::strcmp(rest, "Z") != 0 && *rest != 0)) return std::nullopt;
  errno = 0;
  time_t time = timegm(&utc);
  // -1 is also the valid time 1969-12-31T23:59:59, so only errno marks a failure.
  if (time == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return Units(static_cast<long long>(time));
}

std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long max) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // strtoul would wrap "-1" to a huge value instead of refusing it.
  if (text.empty() || *end != 0 || text[0] == '-' || value > max) return std::nullopt;
  return value;
}

bool ParseQueryOptions(const std::vector<std::string>& args, win32::eventlog::Filter* filter,
                       bool* asJson, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--json") {
      *asJson = true;
      continue;
    }
    // --json is handled above because it takes no value. An unknown option in last place also ends
    // here, hence the double wording.
    if (i + 1 >= args.size()) {
      *error = "unknown option or missing value: '" + option + "'";
      return false;
    }
    const std::string& value = args[++i];
    auto bad = [&](const char* what) {
      *error = option + ": '" + value + "' is not " + what;
      return false;
    };
    if (option == "--provider") {
      filter->provider = win32::Utf8ToUtf16(value);
    } else if (option == "--id") {
      // The limit makes the narrowing cast below lossless.
      auto id = ParseNumber(value, 0xFFFF);
      if (!id) return bad("an event id (0 to 65535)");
      filter->id = static_cast<USHORT>(*id);
    } else if (option == "--level") {
      auto level = ParseNumber(value, 0xFF);
      if (!level) return bad("a level (0 to 255)");
      filter->maxLevel = static_cast<UCHAR>(*level);
    } else if (option == "--since" || option == "--until") {
      auto time = ParseTime(value);
      if (!time) return bad("a time (seconds since 1970 or YYYY-MM-DDTHH:MM:SSZ)");
      (option == "--since" ? filter->since : filter->until) = *time;
    } else if (option == "--account") {
      filter->account = win32::Utf8ToUtf16(value);
    } else {
      *error = "unknown option '" + option + "'";
      return false;
    }
  }
  return true;
}

}  // namespace eventlog_tool
