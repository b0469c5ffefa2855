#include "norv/iso_timestamp.h"

#include <ctime>

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
// The range of the C runtime's 64-bit UTC conversions: 1970-01-01 to 3000-12-31 23:59:59.
constexpr int64_t kLastSecond = 32535215999;

// Decimal digits of text[from, from + count); a non-digit counts as the digit 0.
int Field(const std::string& text, size_t from, size_t count) {
  int value = 0;
  for (size_t i = from; i < from + count; ++i) {
    char c = text[i];
    value = value * 10 + ((c >= '0' && c <= '9') ? c - '0' : 0);
  }
  return value;
}

}  // namespace

int64_t ParseIsoTimestamp(const std::string& text) {
  if (text.size() < 10) return 0;
  if (text.size() > 10 && (text[10] != 'T' || text.back() != 'Z')) return 0;
  std::tm tm{};
  tm.tm_year = Field(text, 0, 4) - 1900;
  tm.tm_mon = Field(text, 5, 2) - 1;
  tm.tm_mday = Field(text, 8, 2);
  if (text.size() > 13) tm.tm_hour = Field(text, 11, 2);
  if (text.size() > 16) tm.tm_min = Field(text, 14, 2);
  if (text.size() > 19) tm.tm_sec = Field(text, 17, 2);
  tm.tm_isdst = 0;
  // timegm normalises out-of-range fields as _mkgmtime64 does; outside that conversion's range the
  // text is not accepted rather than turned into a time before the epoch.
  int64_t seconds = static_cast<int64_t>(timegm(&tm));
  if (seconds < 0 || seconds > kLastSecond) return 0;
  return seconds * kUnitsPerSecond;
}

std::string FormatIsoTimestamp(int64_t value) {
  int64_t seconds = value / kUnitsPerSecond;
  if (seconds < 0 || seconds > kLastSecond) return {};
  time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  char buffer[22];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (n == 0) return {};
  return std::string(buffer, n);
}
