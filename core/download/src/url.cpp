// The job's URL, cracked into host, port and path.
#include "internal.h"
#include "win32/utf.h"

namespace TolmDownload {
namespace {

// Checks a URL and splits it into the parts from which the request is built. The constructor runs
// Crack once and keeps its verdict; on failure the host and path stay empty. CurlUrl joins the
// stored parts again, so what curl gets is the checked form and not the caller's text.
constexpr size_t kMaxHost = 256;
constexpr size_t kMaxPath = 1024;

// Folds ASCII letters alone, independent of the locale, which is enough for scheme names.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Characters that never belong in a request line or a Host header.
bool Unsafe(char16_t c) { return c <= u' ' || c == 0x7F; }

}  // namespace

Url::Url(const std::u16string& url) : text_(url) {
  secure_ = url.size() >= 5 && EqualsIgnoreCase(std::u16string_view(url).substr(0, 5), u"https");
  valid_ = Crack(url);
  if (valid_) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Host '%s' port %lu url '%s', ssl: %s",
                       u"TolmDownload::Url::Url", host_.c_str(), port_, path_.c_str(),
                       secure_ ? u"true" : u"false");
  } else {
    host_.clear();
    path_.clear();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: WinHttpCrackUrl failed for '%s': %s",
                       u"TolmDownload::Url::Url", url.c_str(),
                       FormatError(ERROR_WINHTTP_INVALID_URL).c_str());
  }
}

bool Url::Crack(const std::u16string& url) {
  auto schemeEnd = url.find(u"://");
  if (schemeEnd == std::u16string::npos) return false;
  std::u16string_view scheme(url.data(), schemeEnd);
  uint32_t defaultPort;
  if (EqualsIgnoreCase(scheme, u"https"))
    defaultPort = 443;
  else if (EqualsIgnoreCase(scheme, u"http"))
    defaultPort = 80;
  else
    return false;
  size_t hostStart = schemeEnd + 3;
  size_t pathStart = url.find_first_of(u"/?#", hostStart);
  std::u16string authority = url.substr(
      hostStart, pathStart == std::u16string::npos ? std::u16string::npos : pathStart - hostStart);
  // User information is not passed on: the library never sends credentials of a URL.
  if (auto at = authority.rfind(u'@'); at != std::u16string::npos) authority.erase(0, at + 1);
  std::u16string host = authority;
  uint32_t port = defaultPort;
  auto colon = authority.rfind(u':');
  auto bracket = authority.rfind(u']');
  // In "[::1]" the last colon lies inside the brackets and starts no port; in "[::1]:8080" it
  // follows them and does.
  if (colon != std::u16string::npos && (bracket == std::u16string::npos || colon > bracket)) {
    std::u16string digits = authority.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range test.
    // An empty port, as in "host:", is refused.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of(u"0123456789") != std::u16string::npos)
      return false;
    port = 0;
    for (char16_t d : digits) port = port * 10 + static_cast<uint32_t>(d - u'0');
    if (port == 0 || port > 65535) return false;
    host = authority.substr(0, colon);
  }
  if (host.empty() || host.size() > kMaxHost) return false;
  // CurlUrl inserts the host unescaped, so a delimiter in it could shift where the host ends.
  for (char16_t c : host)
    if (Unsafe(c) || c == u'/' || c == u'\\' || c == u'@' || c == u'%') return false;
  std::u16string path = pathStart == std::u16string::npos ? u"/" : url.substr(pathStart);
  if (auto hash = path.find(u'#'); hash != std::u16string::npos) path.erase(hash);
  // A query may follow the host directly; "?x=1" needs the slash to be a valid request target.
  if (path.empty() || path[0] != u'/') path.insert(path.begin(), u'/');
  if (path.size() > kMaxPath) return false;
  for (char16_t c : path)
    if (Unsafe(c)) return false;
  host_ = std::move(host);
  port_ = port;
  path_ = std::move(path);
  return true;
}

std::string Url::CurlUrl() const {
  return std::string(secure_ ? "https://" : "http://") + win32::Utf16ToUtf8(host_) + ":" +
         std::to_string(port_) + win32::Utf16ToUtf8(path_);
}

}  // namespace TolmDownload
