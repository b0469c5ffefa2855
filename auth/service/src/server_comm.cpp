/*
 * Logs an account in at the token endpoint and turns the outcome into a login result, a token and
 * a back-off time. Login drives the whole path: BuildBody makes the JSON text, DoLoginRequest
 * sends it and waits for its end or the stop event, ParseResponse checks the answer, and
 * SetBackoff stores the time before which no new login should be tried. The failure count and that
 * time are kept between logins, as atomics because other threads may read them meanwhile. The
 * helpers in the unnamed namespace limit what a log line repeats of an answer.
 */
#include "server_comm.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "norv/cert_verifier.h"
#include "norv/logging/log.h"
#include "win32/sync.h"

namespace clientauth {
namespace {

using nlohmann::json;

// A run of failures beyond this many gives the largest back-off anyway.
constexpr uint32_t kMaxCountedFailures = 64;
// Longest lifetime taken from an answer (68 years), so that expiry times cannot overflow.
constexpr int64_t kMaxLifetime = 0x7FFFFFFF;
// Longest text of the back end's own (error code, token type) that a log line repeats.
constexpr size_t kMaxLoggedCode = 64;

// The context is the event DoLoginRequest waits on, so it must stay open until this has run.
void OnCompletion(void* context, NorvHttpRequest*) { SetEvent(static_cast<HANDLE>(context)); }

// A text of the back end's, fit for a log line: printable ASCII only, bounded.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Tested before appending, so 64 characters pass unchanged and a 65th is replaced by the dots.
    if (out.size() == kMaxLoggedCode) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
}

// The "code" member of an error answer: the only part of a failed login's body that is logged,
// since the body itself may carry secrets.
std::string ErrorCodeOf(const std::string& body) {
  // Without exceptions, text that is not JSON gives a discarded value, which is not an object and
  // so yields an empty string.
  json answer = json::parse(body, nullptr, false);
  if (!answer.is_object()) return {};
  auto code = answer.find("code");
  if (code == answer.end() || !code->is_string()) return {};
  return "code: " + Printable(code->get<std::string>());
}

// Gives only the error's number and position: the library's own message can quote the text it was
// reading, and here that text may hold a token.
std::string DescribeJsonError(const json::exception& error) {
  std::string text = "error " + std::to_string(error.id);
  if (const auto* parse = dynamic_cast<const json::parse_error*>(&error))
    text += " at byte " + std::to_string(parse->byte);
  return text;
}

// The lifetime of "expires_in"; none when it is not a number.
std::optional<int64_t> LifetimeOf(const json& value) {
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64_t range would turn negative there. Capping before the cast avoids this.
  if (value.is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), kMaxLifetime));
  if (value.is_number_integer()) return std::min<int64_t>(value.get<int64_t>(), kMaxLifetime);
  if (value.is_number_float()) {
    double seconds = value.get<double>();
    // Fractions are cut off, so 3600.7 gives 3600 and 0.5 gives 0, which ParseResponse treats like
    // a missing lifetime. NaN and infinity must not reach the cast, whose result would be
    // undefined.
    if (!std::isfinite(seconds) || seconds < 1) return 0;
    return seconds >= static_cast<double>(kMaxLifetime) ? kMaxLifetime
                                                        : static_cast<int64_t>(seconds);
  }
  return std::nullopt;
}

}  // namespace

ServerComm::ServerComm(ISettings* settings, HANDLE stopEvent, HINTERNET session,
                       std::shared_ptr<Norv::Clock> clock)
    : settings_(settings),
      stopEvent_(stopEvent),
      session_(session),
      clock_(clock ? std::move(clock) : Norv::SystemClock::Instance()) {}

ServerComm::~ServerComm() { NorvHttpRequest::CloseSession(session_); }

// The clock counts ten million units to the second: 50000000 gives 5.
int64_t ServerComm::NowSeconds() const { return clock_->Now() / 10000000; }

int64_t ServerComm::GetBackoffUntil() { return backoffUntil_.load(); }

bool ServerComm::IsConfigured() { return settings_ != nullptr && !settings_->GetServer().empty(); }

std::string ServerComm::BuildBody(const std::string& uuid, const std::string& password) {
  json body = {{"client_password", password}, {"client_uuid", uuid}};
  // The bytes go out exactly: a password that is not UTF-8 cannot travel as JSON text and is
  // never replaced by something else.
  try {
    // A dumped object has at least its braces, so an empty result can only mean failure; Login
    // relies on that.
    return body.dump();
  } catch (const json::exception&) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: The credentials are not UTF-8 text and cannot be sent",
                       u"ServerComm::BuildBody");
    return {};
  }
}

int ServerComm::Login(const std::string& uuid, const std::string& password, std::string& token,
                      int64_t& lifetime) {
  std::string response;
  std::string body = BuildBody(uuid, password);
  // Credentials that cannot be sent count as a failed login, so they lengthen the run of failures
  // although no request was made.
  int result = body.empty() ? kLoginFailed : DoLoginRequest(body, response);
  if (result == kLoginSuccess) result = ParseResponse(response, token, lifetime);
  if (result != kLoginSuccess) {
    token.clear();
    lifetime = 0;
  }
  uint32_t failed = 0;
  // Only kLoginFailed extends the run; a success or a rejection sets it back to 0. The separate
  // load and store are enough because logins run one at a time. At the cap, 64 + 1 is stored as 64
  // again.
  if (result == kLoginFailed) failed = std::min(failedLogins_.load() + 1, kMaxCountedFailures);
  failedLogins_.store(failed);
  SetBackoff(failed);
  return result;
}

void ServerComm::SetBackoff(uint32_t failedLogins) {
  uint32_t delay = GetRandomBackoffDelay(failedLogins, kMaxBackoffSeconds, kBackoffBaseSeconds);
  if (delay != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Server backoff: %lus", u"ServerComm::SetBackoff",
                       static_cast<unsigned long>(delay));
  // Stored after every login, even with no delay; the time is then simply now.
  backoffUntil_.store(NowSeconds() + delay);
}

int ServerComm::DoLoginRequest(const std::string& body, std::string& response) {
  static constexpr char16_t kFunction[] = u"ServerComm::DoLoginRequest";
  response.clear();
  std::u16string server = settings_ != nullptr ? settings_->GetServer() : std::u16string();
  int32_t port = settings_ != nullptr ? settings_->GetPort() : kDefaultPort;
  if (server.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: No server configured", kFunction);
    return kLoginFailed;
  }
  if (port <= 0 || port > 65535) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid port %d for %s", kFunction, port,
                       server.c_str());
    return kLoginFailed;
  }
  // A wait of zero only polls the event, so no request is started once a stop has been signalled.
  if (stopEvent_ != nullptr && WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0)
    return kLoginFailed;

  NorvHttpRequest request(session_);
  request.SetServer(server, static_cast<uint32_t>(port), true);
  request.SetMethod(NorvHttpRequest::Post);
  request.SetPath(kTokenPath);
  // Lives until the request has ended: the handshake calls it.
  VoraCertVerifier verifier;
  verifier.Install(request);
  request.SetMaxResponseSize(kMaxTokenResponseSize);
  // The settings pointer cannot be null here: without it the server name is empty and the method
  // has already returned.
  request.SetProxy(settings_->GetProxy(), settings_->GetProxyBypassList());
  request.AddHeader(u"Accept", u"application/json");
  request.AddHeader(u"Content-Type", u"application/json; charset=UTF-8");
  request.AddTransactionIdHeader();
  request.SetBody(body);

  // Manual-reset, so the event stays signalled and can be waited on again after a cancel.
  HANDLE completed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (completed == nullptr) {
    // Without an event there is nothing to wait on, so the request runs synchronously and gets the
    // stop event itself.
    request.Execute(stopEvent_);
  } else {
    request.Send(&OnCompletion, completed);
    HANDLE handles[2] = {completed, stopEvent_};
    DWORD count = stopEvent_ != nullptr ? 2 : 1;
    // When both are signalled the lower index wins, so a request that has just finished keeps its
    // result. With no stop event the count of 1 hides the null handle.
    if (WaitForMultipleObjects(count, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      request.Cancel();
      // The cancelled request still reports its end through the event. Closing the handle or
      // leaving the method, which destroys the verifier and the request, has to wait for that.
      WaitForSingleObject(completed, INFINITE);
    }
    CloseHandle(completed);
  }

  int result = request.GetResult();
  std::string text;
  request.GetResponseText(text);
  if (result != NorvHttpRequest::Ok) {
    DWORD status = request.GetHttpStatus();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to send to %s:%hu: %s\n%hs", kFunction,
                       server.c_str(), static_cast<unsigned>(port),
                       request.GetErrorDescription().c_str(), ErrorCodeOf(text).c_str());
    // The status counts only for an HTTP error; other failures pass 0.
    return MapHttpError(result, result == NorvHttpRequest::HttpError ? status : 0, text);
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Success, txId: %s", kFunction,
                     request.GetTransactionId().c_str());
  response = std::move(text);
  return kLoginSuccess;
}

int ServerComm::MapHttpError(int result, DWORD status, const std::string& body) {
  if (result != NorvHttpRequest::HttpError) return kLoginFailed;
  // The status alone is not enough: a 403 with another code, or with a body that is not JSON,
  // remains a failure to be retried.
  if (status == 403 && IsBadCredentials(body)) return kLoginRejected;
  return kLoginFailed;
}

bool ServerComm::IsBadCredentials(const std::string& body) {
  json answer = json::parse(body, nullptr, false);
  if (!answer.is_object()) return false;
  auto code = answer.find("code");
  return code != answer.end() && code->is_string() && code->get<std::string>() == "BadCredentials";
}

int ServerComm::ParseResponse(const std::string& response, std::string& token, int64_t& lifetime) {
  static constexpr char16_t kFunction[] = u"ServerComm::ParseResponse";
  token.clear();
  lifetime = 0;
  try {
    json answer = json::parse(response);
    // A member of the wrong type, or an answer that is not an object, makes value() throw, which
    // ends in the handler below. A missing member just gives the empty string.
    std::string type = answer.value("token_type", std::string());
    std::string accessToken = answer.value("access_token", std::string());
    // A missing "expires_in" stays 0 and is reported as a missing field, while one that is not a
    // number, such as "3600" in quotes, leaves no value and gets its own message.
    std::optional<int64_t> seconds = int64_t{0};
    if (answer.contains("expires_in")) seconds = LifetimeOf(answer["expires_in"]);
    if (!seconds) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid JSON in the response: %hs", kFunction,
                         "'expires_in' is not a number");
      return kLoginFailed;
    }
    if (!type.empty() && !accessToken.empty() && *seconds > 0) {
      // The comparison is exact, so "bearer" is refused.
      if (type == "Bearer") {
        token = std::move(accessToken);
        lifetime = *seconds;
        return kLoginSuccess;
      }
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid token type '%hs'", kFunction,
                         Printable(type).c_str());
      return kLoginFailed;
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Mandatory fields are missing in the response",
                       kFunction);
    return kLoginFailed;
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid JSON in the response: %hs", kFunction,
                       DescribeJsonError(error).c_str());
    return kLoginFailed;
  }
}

}  // namespace clientauth
