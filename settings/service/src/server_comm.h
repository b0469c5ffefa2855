// ServerComm: the settings store's one connection to the back end's settings interface. It runs
// one synchronisation of one document at a time (fetch, patch, push id) and keeps the
// connection's failure count and back-off time.
// Threads: UpdateSettings and the requests run on the settings manager's main loop only;
// ResetFailCount may run on any thread, and BackoffTime is read by the manager's wait computation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "norv/cert_verifier.h"
#include "norv/http_request.h"
#include "norv/task_scheduler.h"
#include "win32/base.h"

namespace zendra {

class Settings;

class ServerComm {
 public:
  // Results of UpdateSettings.
  enum Result : int {
    NewBase = 0,          // a new base document was received and handled
    UpToDate = 1,         // 304, or 204 after a patch
    Conflict = 2,         // 412 to a patch; UpdateSettings fetches then and never returns it
    TokenRefused = 3,     // 401
    NoNode = 4,           // 403 or 404
    TooManyRequests = 5,  // 429
    Failed = 6            // anything else, also no answer and no server address
  };

  // Kinds of failure handed to Settings::UpdateFinishError.
  enum FailureKind : int {
    OtherFailure = 0,
    NodeMissing = 1,   // 403, 404
    Unauthorized = 2,  // 401
    Rejected = 3,      // 400, 422
    Throttled = 4      // 429
  };

  // Request kinds of PrepareRequest.
  enum class Kind { Fetch, Patch, Node };

  static constexpr uint32_t kMaxResponseSize = 5242880;

  // `session` is the HTTP session every request shares (null: the process-wide one);
  // `stopEvent` (not owned, may be null) cancels the request on the wire; `clock` (null: the
  // system clock) gives the time of the back-off.
  ServerComm(HINTERNET session, HANDLE stopEvent, std::shared_ptr<Norv::Clock> clock = nullptr);
  ServerComm(const ServerComm&) = delete;
  ServerComm& operator=(const ServerComm&) = delete;

  // One synchronisation of the document (see Result).
  int UpdateSettings(Settings& document, const std::u16string& token);
  int UpdateWithPatch(Settings& document, const std::u16string& token,
                      const std::u16string& product, const std::string& etag,
                      const std::string& patchBody);
  int UpdateWithGet(Settings& document, const std::u16string& token, const std::u16string& product,
                    const std::string& etag);
  bool UpdatePnsId(Settings& document, const std::u16string& token, const std::u16string& product,
                   const std::string& body, const std::string& pnsId);

  // Recomputes the back-off time from the failure count and the document's poll interval.
  void UpdateBackoffUntil(Settings& document);

  // Called by the manager before each synchronisation.
  void SetServerAddress(const std::u16string& server, uint16_t port, const std::u16string& proxy,
                        const std::u16string& proxyBypass);
  // Failure count 0 and back-off time now (a manual update). Any thread.
  void ResetFailCount();

  // Seconds since 1970 before which no request goes to the back end. Any thread.
  int64_t BackoffTime() const { return backoffTime.load(); }
  int32_t FailCount() const { return failCount.load(); }

  static int HttpStatusToResult(DWORD status);
  static int HttpStatusToFailureKind(DWORD status);

  // The path of a request kind for a server product; empty when the product cannot be carried in
  // a URL path safely (it is percent-encoded otherwise).
  static std::u16string RequestPath(Kind kind, const std::u16string& product);

 private:
  // Fills a new request; false when the product cannot be used in the path.
  bool PrepareRequest(NorvHttpRequest& request, const std::u16string& token,
                      const std::u16string& product, Kind kind);
  // Sends, waits (cancelling on the stop event), counts failures; true only for result Ok.
  bool ExecuteRequest(NorvHttpRequest& request, Settings& document);
  // The error lines of a failed request and the document's failure finish (of the kind its
  // status gives when `finishByStatus`, else of kind 0); returns the result its status gives.
  int FailRequest(const char16_t* function, NorvHttpRequest& request, Settings& document,
                  bool finishByStatus);
  void LogAnswer(const char16_t* function, NorvHttpRequest& request, Settings& document);
  // A product that no path can carry: the document finishes as failed (kind 0).
  int RefuseProduct(Settings& document);
  int64_t NowSeconds() const;

  std::u16string server;
  uint16_t port = 443;
  std::u16string proxy;
  std::u16string proxyBypass;
  HINTERNET session = nullptr;
  HANDLE stopEvent = nullptr;
  std::atomic<int32_t> failCount{0};
  std::atomic<int64_t> backoffTime{0};
  VoraCertVerifier verifier;
  std::shared_ptr<Norv::Clock> clock;
};

}  // namespace zendra
