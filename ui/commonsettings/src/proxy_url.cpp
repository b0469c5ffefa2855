#include "proxy_url.h"

#include <cctype>

#include "norv/string.h"

namespace cadrel {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nothing for an escape that is cut short or not hexadecimal.
std::optional<std::string> Decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<ProxyUrl> ParseProxyUrl(const std::string& input) {
  std::string text = Trim(input);
  if (text.empty()) return std::nullopt;
  // The scheme stands before the first ':' followed by "//".
  std::string scheme;
  std::string rest;
  const size_t separator = text.find("://");
  if (separator == std::string::npos) {
    scheme = "http";
    rest = text;
  } else {
    scheme = text.substr(0, separator);
    rest = text.substr(separator + 3);
  }
  const size_t authorityEnd = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, authorityEnd);

  std::string userInfo;
  std::string hostPort = authority;
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    userInfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
  }
  std::string host = hostPort;
  int port = -1;
  const size_t colon = hostPort.rfind(':');
  if (colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    const std::string digits = hostPort.substr(colon + 1);
    if (!digits.empty()) {
      long value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;
      }
      port = static_cast<int>(value);
    }
  }
  // A host may not hold the characters that end or split an authority.
  if (host.find_first_of("@: \t") != std::string::npos) return std::nullopt;

  ProxyUrl url;
  url.scheme = Lower(scheme);
  for (char c : url.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  auto decodedHost = Decode(host);
  if (!decodedHost) return std::nullopt;
  url.host = Lower(*decodedHost);
  if (!url.host.empty() && url.host.back() == '.') url.host.pop_back();
  if (url.host.empty() || url.host.find("..") != std::string::npos) return std::nullopt;
  if (!userInfo.empty()) {
    const size_t split = userInfo.find(':');
    auto user = Decode(userInfo.substr(0, split));
    auto password = Decode(split == std::string::npos ? std::string() : userInfo.substr(split + 1));
    if (!user || !password) return std::nullopt;
    url.user = *user;
    url.password = *password;
  }
  url.port = port;
  return url;
}

int DefaultPort(const std::string& scheme) {
  const std::string lower = Lower(scheme);
  if (lower == "http") return 80;
  if (lower == "https") return 443;
  if (lower == "ftp") return 21;
  return 0;
}

ProxyDisplay FormatProxyForDisplay(const std::u16string& stored) {
  ProxyDisplay display;
  const std::string text = NorvString::WideToUtf8(stored);
  const auto url = ParseProxyUrl(text);
  if (!url) return display;
  std::string address;
  // Letter case counts: a scheme written in capitals is not shown.
  if (!url->scheme.empty() && text.compare(0, url->scheme.size(), url->scheme) == 0)
    address = url->scheme + "://";
  // The user information, and with it any password, is never shown.
  if (!url->user.empty()) address += "*****@";
  address += url->host;
  display.address = NorvString::Utf8ToWide(address);
  display.port = url->port >= 0 ? url->port : DefaultPort(url->scheme);
  return display;
}

bool IsAcceptableProxyAddress(const std::u16string& text) {
  std::u16string body = text;
  if (body.compare(0, 7, u"http://") == 0) body = body.substr(7);
  if (body.empty()) return false;
  for (char16_t c : body) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                    (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' || c == u'-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace cadrel
