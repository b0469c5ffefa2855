/*
 * Fills an HttpRequestData with the target of an upload: host, path, port, mode and proxy
 * settings. The action's JSON parameters are tried first; when they give no acceptable target,
 * host and port come from the settings client and the path is kDefaultUploadPath. The constructor
 * binds the delay-loaded settings library, and the outcome kept in settingsClientBound_ gates
 * every settings read. Success is reported as kUploaded although nothing is sent here, and the
 * proxy is read only after a target has been found.
 */
#include <arpa/inet.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "imports.h"
#include "json_value.h"
#include "norv/json_bounds.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "remoteactions/diagnostics/upload.h"

namespace remoteactions::diagnostics {
namespace {

using nlohmann::json;
using norv::logging::LogMessage;

constexpr char16_t kPrepareScope[] = u"HttpRequestPreparer::prepareHttpRequestData";
constexpr char16_t kDoPrepareScope[] = u"HttpRequestPreparer::doPrepareHttpRequestData";
constexpr char16_t kParamsScope[] = u"HttpRequestPreparer::parseHttpRequestFromParams";
constexpr char16_t kZendraScope[] = u"HttpRequestPreparer::parseHttpRequestFromZendra";

std::mutex g_settingsBindLock;  // guards g_settingsClientBound
// Set only after a successful load and never cleared, so a failed load is tried again by the next
// preparer constructed.
bool g_settingsClientBound = false;

// The lock is held across the load itself, so preparers constructed at the same time on several
// threads load the library once, and the later ones wait for the outcome.
bool BindSettingsClient() {
  std::lock_guard<std::mutex> guard(g_settingsBindLock);
  if (g_settingsClientBound) return true;
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(100, norvdiag_imports::TolmZendra_DelayLoadInitialize, &error) != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"HttpRequestPreparer::HttpRequestPreparer")
        << "Failed to delay load settings client library! Error = " << static_cast<int>(error.code);
    return false;
  }
  g_settingsClientBound = true;
  return true;
}

bool IsAsciiLetterOrDigit(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// A DNS name of letters, digits and inner hyphens in labels of 1 to 63 characters, at most 253 in
// all (a final dot allowed). Its last label must not be all digits: "127.1" or "2130706433" would
// reach an address that no dotted quad names.
bool IsDnsName(std::u16string name) {
  // Only one dot is dropped: "a.." becomes "a.", whose empty last label is refused in the loop.
  if (!name.empty() && name.back() == u'.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  bool lastAllDigits = false;
  // The comparison includes name.size() so that an empty label after a trailing dot is still
  // examined. After the last label, start is size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find(u'.', start);
    if (end == std::u16string::npos) end = name.size();
    size_t length = end - start;
    if (length == 0 || length > 63) return false;
    if (name[start] == u'-' || name[end - 1] == u'-') return false;
    // Set anew for each label, so after the loop it speaks of the last one alone: "10.example"
    // passes and "example.10" does not. A hyphen also clears it, so "1-2" passes.
    lastAllDigits = true;
    for (size_t i = start; i < end; ++i) {
      char16_t c = name[i];
      if (!IsAsciiLetterOrDigit(c) && c != u'-') return false;
      if (c < u'0' || c > u'9') lastAllDigits = false;
    }
    start = end + 1;
  }
  return !lastAllDigits;
}

// Empty text passes, so callers test for emptiness themselves.
bool IsAsciiText(const std::u16string& text) {
  for (char16_t c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

// Accepts a bracketed IPv6 address, a dotted IPv4 address or a DNS name. "[::1]" passes, while a
// bare "::1" fails because a DNS label may not hold a colon.
bool HttpRequestPreparer::IsValidHost(const std::u16string& host) {
  if (host.empty() || host.size() > 255 || !IsAsciiText(host)) return false;
  // Narrowing loses nothing, since every character has just been checked to be ASCII.
  const std::string narrow(host.begin(), host.end());
  unsigned char address[16];
  // Different first and last characters mean at least two of them, so size() - 2 cannot wrap. "[]"
  // leaves an empty text, which inet_pton refuses.
  if (narrow.front() == '[' && narrow.back() == ']')
    return inet_pton(AF_INET6, narrow.substr(1, narrow.size() - 2).c_str(), address) == 1;
  if (inet_pton(AF_INET, narrow.c_str(), address) == 1) return true;
  return IsDnsName(host);
}

bool HttpRequestPreparer::IsValidPath(const std::u16string& path) {
  // Visible ASCII only: no blank, no control character, nothing a URL would have to escape to
  // keep its meaning; and no fragment, which a client never sends.
  return !path.empty() && path.size() <= 2048 && path.front() == u'/' && IsAsciiText(path) &&
         path.find(u'#') == std::u16string::npos;
}

// A failed bind does not throw: targets from action parameters still work, and settings reads then
// give empty text.
HttpRequestPreparer::HttpRequestPreparer(void* settingsHandle) : settingsHandle_(settingsHandle) {
  settingsClientBound_ = BindSettingsClient();
}

int HttpRequestPreparer::prepareHttpRequestData(const std::u16string& actionParams,
                                                HttpRequestData& request) {
  int code = doPrepareHttpRequestData(actionParams, request);
  if (code != kUploaded) return code;
  // Read for a custom target as well as for the default one. A proxy setting that cannot be read
  // becomes empty text and does not fail the preparation.
  request.proxy = readText(kProxyKey);
  request.proxyBypassList = readText(kProxyBypassKey);
  LogMessage(NORV_TOLM_LOG_DEBUG, kPrepareScope)
      << "Prepare http request data finished successfully. host: " << request.host
      << ", url path: " << request.urlPath << ", port: " << request.port;
  return kUploaded;
}

// The two sources are never mixed: a valid host with port 70000 in the parameters is dropped
// whole, and the settings supply both host and port.
int HttpRequestPreparer::doPrepareHttpRequestData(const std::u16string& actionParams,
                                                  HttpRequestData& request) {
  if (parseHttpRequestFromParams(actionParams, request)) {
    request.actionMode = kModeCustomUrl;
    LogMessage(NORV_TOLM_LOG_INFO, kDoPrepareScope)
        << "URL was made successfully. Set custom URL mode";
    return kUploaded;
  }
  LogMessage(NORV_TOLM_LOG_INFO, kDoPrepareScope)
      << "Making URL from action params faild. Try to make URL from zendra";
  int code = parseHttpRequestFromZendra(request);
  if (code != kUploaded) return code;
  request.actionMode = kModeDefault;
  LogMessage(NORV_TOLM_LOG_INFO, kDoPrepareScope)
      << "URL was made successfully. Set default URL mode";
  return kUploaded;
}

bool HttpRequestPreparer::parseHttpRequestFromParams(const std::u16string& actionParams,
                                                     HttpRequestData& request) {
  try {
    LogMessage(NORV_TOLM_LOG_INFO, kParamsScope)
        << "Making URL from action params started. Action params: " << actionParams;
    if (actionParams.empty()) {
      LogMessage(NORV_TOLM_LOG_INFO, kParamsScope) << "Action params are empty";
      return false;
    }
    try {
      const json params = NorvJson::ParseOrThrow(NorvString::WideToUtf8(actionParams));
      // A missing "url" becomes an empty object, so host and path come out empty and fail the
      // check below instead of raising an exception.
      const json url = getValueFromJson<json>(params, "url", json::object());
      const std::string host = getValueFromJson<std::string>(url, "host", "");
      const std::string path = getValueFromJson<std::string>(url, "path", "");
      // Read wide and checked here: a port of 65536 or -1 must not wrap into another port.
      int64_t port = 0;
      // The type test keeps 443.5 or "443" from being converted: port stays 0 and is refused.
      if (url.is_object() && url.contains("port") && url["port"].is_number_integer())
        port = getValueFromJson<int64_t>(url, "port", 0);
      const std::u16string wideHost = NorvString::Utf8ToWide(host);
      const std::u16string widePath = NorvString::Utf8ToWide(path);
      if (!IsValidHost(wideHost) || !IsValidPath(widePath) || port < 1 || port > 65535) {
        LogMessage(NORV_TOLM_LOG_WARNING, kParamsScope) << "URL from action params is not valid";
        return false;
      }
      // Written only after host, path and port have all passed, so a refused target leaves the
      // request as it was.
      request.host = wideHost;
      request.urlPath = widePath;
      request.port = static_cast<uint16_t>(port);
      LogMessage(NORV_TOLM_LOG_INFO, kParamsScope)
          << "Making URL from action params finished successfully";
      return true;
    } catch (const json::exception& e) {
      LogMessage(NORV_TOLM_LOG_WARNING, kParamsScope)
          << "Processing action params have thrown a JSON exception: " << e.what();
      return false;
    }
  } catch (const std::exception&) {
    // Out of memory for a huge text: no target, as for any text that does not name one.
    return false;
  }
}

int HttpRequestPreparer::parseHttpRequestFromZendra(HttpRequestData& request) {
  LogMessage(NORV_TOLM_LOG_INFO, kZendraScope) << "Reading URL from zendra started";
  std::u16string host = readText(kServerAddressKey);
  if (host.empty()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kZendraScope)
        << "Reading host from " << kServerAddressKey << " failed.";
    return kNoServerAddress;
  }
  int32_t port = 0;
  if (settingsClientBound_) {
    int error = 0;
    port = norvdiag_imports::TolmZendra_GetInt32(settingsHandle_, kServerPortKey, 0, &error);
    // Whatever came back with an error is discarded, so a failed read ends like a missing port.
    if (error != 0) port = 0;
  }
  // A port outside 1 to 65535 names no server either; it must not wrap into another port.
  if (port <= 0 || port > 65535) {
    LogMessage(NORV_TOLM_LOG_ERROR, kZendraScope)
        << "Reading port from " << kServerPortKey << " failed.";
    return kNoServerPort;
  }
  request.host = host;
  request.port = static_cast<uint16_t>(port);
  request.urlPath = kDefaultUploadPath;
  LogMessage(NORV_TOLM_LOG_INFO, kZendraScope) << "Reading URL from zendra finished successfully";
  return kUploaded;
}

// Gives empty text for an unbound library, a null handle, a failed read or an empty setting alike;
// callers cannot tell these apart.
std::u16string HttpRequestPreparer::readText(const char16_t* path) {
  if (!settingsClientBound_ || settingsHandle_ == nullptr) return {};
  int error = 0;
  char16_t* text = norvdiag_imports::TolmZendra_GetString(settingsHandle_, path, u"", &error);
  // The text is copied before the library's buffer is released, and the buffer is released even
  // when an error was reported with it.
  std::u16string value = error == 0 && text != nullptr ? std::u16string(text) : std::u16string();
  if (text != nullptr) norvdiag_imports::TolmZendra_FreeString(text);
  if (error != 0) {
    const char16_t* name = norvdiag_imports::TolmZendra_ErrorAsString(error);
    LogMessage(NORV_TOLM_LOG_DEBUG, nullptr)
        << "Cannot read " << path << ": " << (name != nullptr ? name : u"Unknown");
  }
  return value;
}

}  // namespace remoteactions::diagnostics
