// ServerComm: the client-authentication service's client of the back end's token endpoint. It
// posts an account's uuid and client password over HTTPS (with the back end's certificate
// pinned) and receives a bearer token with its lifetime, and keeps the back-off after failed
// logins that the token manager honours when it plans the next refresh.
// Threads: Login runs on the token manager's loop only, one at a time; GetBackoffUntil and
// IsConfigured may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "norv/http_request.h"
#include "norv/task_scheduler.h"
#include "settings_impl.h"
#include "win32/base.h"

namespace clientauth {

// Results of a login.
enum LoginResult : int {
  kLoginSuccess = 0,
  kLoginFailed = 1,    // try again later
  kLoginRejected = 2,  // the back end refused the credentials
};

constexpr char16_t kUserAgent[] = u"TOLM Client Auth/1.05.168 (Windows)";
constexpr char16_t kTokenPath[] = u"/dumra-login/token";
constexpr uint32_t kMaxTokenResponseSize = 100000;
constexpr uint32_t kMaxBackoffSeconds = 7200;
constexpr uint32_t kBackoffBaseSeconds = 10;

class ServerComm {
 public:
  // `settings` and `stopEvent` (may be null) are not owned; the session (from
  // NorvHttpRequest::OpenSession) is, and is closed by the destructor. `clock` (null: the system
  // clock) gives the time of the back-off.
  ServerComm(ISettings* settings, HANDLE stopEvent, HINTERNET session,
             std::shared_ptr<Norv::Clock> clock = nullptr);
  virtual ~ServerComm();
  ServerComm(const ServerComm&) = delete;
  ServerComm& operator=(const ServerComm&) = delete;

  // Seconds since 1970 before which the next login should not be tried. Any thread.
  virtual int64_t GetBackoffUntil();
  // One login (a LoginResult); on success the token and its lifetime in seconds. Counts failures
  // and sets the back-off.
  virtual int Login(const std::string& uuid, const std::string& password, std::string& token,
                    int64_t& lifetime);
  // True when the server setting is not empty (read anew). Any thread.
  virtual bool IsConfigured();
  // Sends the body; 0 with the response text, else the mapped failure (the response empty).
  virtual int DoLoginRequest(const std::string& body, std::string& response);
  // Reads a successful answer; 0 with token and lifetime, else 1 (token empty, lifetime 0).
  virtual int ParseResponse(const std::string& response, std::string& token, int64_t& lifetime);
  // A failed request: 2 for a 403 whose "code" is "BadCredentials", else 1.
  virtual int MapHttpError(int result, DWORD status, const std::string& body);

  static bool IsBadCredentials(const std::string& body);
  // The request body for the credentials: compact JSON, members in name order.
  static std::string BuildBody(const std::string& uuid, const std::string& password);

  uint32_t FailedLoginsForTesting() const { return failedLogins_.load(); }

 private:
  void SetBackoff(uint32_t failedLogins);
  int64_t NowSeconds() const;

  ISettings* settings_;
  HANDLE stopEvent_;
  HINTERNET session_;
  std::shared_ptr<Norv::Clock> clock_;
  // Read by request handlers on other threads while the loop's login writes them.
  std::atomic<int64_t> backoffUntil_{0};
  std::atomic<uint32_t> failedLogins_{0};
};

}  // namespace clientauth
