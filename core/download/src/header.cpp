// One response header: the values a job decides on, read from the header block's lines.
#include <cstdlib>
#include <ctime>

#include "internal.h"
#include "win32/utf.h"

namespace TolmDownload {
namespace {

constexpr size_t kMaxStatusText = 127;
constexpr size_t kMaxLastModifiedText = 63;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The result points into the caller's text and is valid only as long as that is.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Only printable ASCII: a value that is echoed into a request header must not change it.
bool Printable(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

// Decimal digits only, at most `limit`.
std::optional<uint64_t> Number(std::string_view text, uint64_t limit) {
  // Twenty digits are enough for UINT64_MAX, 18446744073709551615.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so nothing overflows: with limit 255 and value 25, a digit 5
    // gives (255 - 5) / 10 = 25 and passes, while a 6 gives 24 and is refused. limit must be at
    // least 9, or the subtraction can wrap.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An HTTP date as a system time; nullopt when it does not read.
std::optional<SYSTEMTIME> HttpDate(std::string_view text) {
  if (text.empty() || text.size() > 128 || !Printable(text)) return std::nullopt;
  // curl_getdate needs a terminated string, which a view need not be. Printable has already
  // refused a zero byte that would cut the copy short.
  std::string copy(text);
  time_t seconds = curl_getdate(copy.c_str(), nullptr);
  if (seconds < 0) return std::nullopt;
  std::tm utc{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024. The years 1601 to
  // 30827 are the range a SYSTEMTIME covers.
  if (gmtime_r(&seconds, &utc) == nullptr || utc.tm_year + 1900 < 1601 ||
      utc.tm_year + 1900 > 30827)
    return std::nullopt;
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(utc.tm_year + 1900);
  time.wMonth = static_cast<WORD>(utc.tm_mon + 1);
  time.wDayOfWeek = static_cast<WORD>(utc.tm_wday);
  time.wDay = static_cast<WORD>(utc.tm_mday);
  time.wHour = static_cast<WORD>(utc.tm_hour);
  time.wMinute = static_cast<WORD>(utc.tm_min);
  time.wSecond = static_cast<WORD>(utc.tm_sec);
  return time;
}

}  // namespace

// The first line is read as the status line only, the others as fields. What does not read is
// skipped without an error, so callers see defaults such as status 0 or an unknown length.
Header Header::Parse(const std::vector<std::string>& lines) {
  Header header;
  if (lines.empty()) return header;
  std::string_view statusLine = lines.front();
  if (statusLine.rfind("HTTP/", 0) == 0) {
    auto space = statusLine.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = statusLine.substr(space + 1);
      size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
      // Exactly three digits, then the end or a blank: "HTTP/1.1 404 Not Found" gives 404 and "Not
      // Found", "HTTP/2 200" gives 200 and no text, and "HTTP/1.1 2000" leaves the status at 0.
      if (digits == 3 && (rest.size() == 3 || rest[3] == ' ')) {
        header.status = static_cast<uint32_t>(std::atoi(std::string(rest.substr(0, 3)).c_str()));
        std::string_view text = rest.size() > 4 ? Trim(rest.substr(4)) : std::string_view();
        if (text.size() > kMaxStatusText) text = text.substr(0, kMaxStatusText);
        header.statusText = win32::Utf8ToUtf16(std::string(text));
      }
    }
  }
  std::string lastModifiedText;
  bool lastModifiedRead = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = Lower(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-length") {
      // The limit keeps a real length apart from the marker for an unknown one. A larger or
      // unreadable value changes nothing, so an earlier length stays.
      auto n = Number(value, kUnknownSize - 1);
      if (n) header.contentLength = static_cast<uint32_t>(*n);
    } else if (name == "last-modified") {
      auto time = HttpDate(value);
      // Time and text are kept or dropped together. An overlong value is dropped, not cut, and a
      // later bad line clears what an earlier good one set.
      lastModifiedRead = time.has_value() && value.size() <= kMaxLastModifiedText;
      if (lastModifiedRead) {
        header.lastModified = *time;
        lastModifiedText.assign(value);
      } else {
        header.lastModified = SYSTEMTIME{};
        lastModifiedText.clear();
      }
    } else if (name == "date") {
      auto time = HttpDate(value);
      header.date = time ? *time : SYSTEMTIME{};
    } else if (name == "content-range") {
      // "bytes FIRST-LAST/TOTAL"
      header.rangeStart.reset();
      // Both are cleared first, so a repeated line that does not read leaves no range from the one
      // before.
      header.rangeTotal.reset();
      if (Lower(value.substr(0, 6)) != "bytes ") continue;
      std::string_view spec = Trim(value.substr(6));
      auto dash = spec.find('-');
      auto slash = spec.find('/');
      if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        continue;
      auto first = Number(spec.substr(0, dash), UINT64_MAX);
      // In "1200-4999/5000" the dash is at 4 and the slash at 9, so this reads the 4 characters
      // from position 5, 4999. The last byte only serves as a check and is not kept.
      auto last = Number(spec.substr(dash + 1, slash - dash - 1), UINT64_MAX);
      auto total = Number(spec.substr(slash + 1), UINT64_MAX);
      if (!first || !last || *last < *first) continue;
      header.rangeStart = first;
      // A total given as "*" is no number: the start is kept and the total stays empty.
      if (total) header.rangeTotal = total;
    }
  }
  header.lastModifiedText = win32::Utf8ToUtf16(lastModifiedText);
  header.hasDate = lastModifiedRead && !lastModifiedText.empty();
  return header;
}

TolmDownloadResult Header::MapStatus() const {
  switch (status) {
    case 200:
    case 206:
      return TolmDownloadSuccess;
    case 401:
    case 403:
      return TolmDownloadHttpForbidden;
    case 404:
      return TolmDownloadHttpNotFound;
    case 408:
    case 412:
    case 503:
    case 504:
      return TolmDownloadHttpRetryableError;
    // Status 0, from a status line that did not read, ends here too, along with codes such as 500.
    default:
      return TolmDownloadHttpPermanentError;
  }
}

void Header::LogHeader() const {
  int level = IsOk() ? NORV_TOLM_LOG_DEBUG : NORV_TOLM_LOG_INFO;
  const char16_t* function = u"TolmDownload::Header::LogHeader";
  NorvTolmLog_PrintW(level, u"%s: > Status: %lu %s", function, status, statusText.c_str());
  if (hasDate)
    NorvTolmLog_PrintW(level, u"%s: > Last-modified: %s (%04d-%02d-%02d %02d:%02d:%02d)", function,
                       lastModifiedText.c_str(), lastModified.wYear, lastModified.wMonth,
                       lastModified.wDay, lastModified.wHour, lastModified.wMinute,
                       lastModified.wSecond);
  if (contentLength != kUnknownSize)
    NorvTolmLog_PrintW(level, u"%s: > Content-length: %lu", function, contentLength);
}

}  // namespace TolmDownload
