// The proxy address as the connection page shows it: the stored proxy URL parsed into scheme,
// user information, host and port, and its display form with any credentials masked. Pure
// functions of their input; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cadrel {

struct ProxyUrl {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  std::string host;  // lower case, one trailing dot dropped
  int port = -1;     // -1 when the text names none
};

// Parses a stored proxy address (UTF-8). A text without "://" is taken as "http://" + text.
// Nothing for an empty text, a port above 65535 or with other characters, a host holding "..",
// an empty host or a percent escape that does not decode.
std::optional<ProxyUrl> ParseProxyUrl(const std::string& text);

// 80 for "http", 443 for "https", 21 for "ftp" (any letter case); 0 otherwise.
int DefaultPort(const std::string& scheme);

struct ProxyDisplay {
  std::u16string address;
  int port = 0;
};

// The address and port the page shows for a stored proxy text: the scheme and "://" only when the
// text starts with the parsed (lower-case) scheme, "*****@" in place of any user information,
// then the host; the written port or the scheme's default. Empty and 0 when it does not parse.
ProxyDisplay FormatProxyForDisplay(const std::u16string& stored);

// Whether the page's proxy address may be saved: the custom proxy is off, the text is empty, or
// it is made of letters, digits, '_', '.' and '-' after an optional "http://".
bool IsAcceptableProxyAddress(const std::u16string& text);

}  // namespace cadrel
