/*
 * Carries one settings document through a synchronisation with the back end over HTTP.
 * UpdateSettings picks a conditional patch or a conditional fetch, falls back to the fetch when
 * the patch conflicts, and sends the push id after either succeeds. Each request is filled by
 * PrepareRequest and run by ExecuteRequest, which also updates the shared failure count and
 * back-off time. Once UpdateStart has been called on the document, every way out passes through
 * one of its finish calls; a conflict leaves that to the fetch that follows.
 */
#include "server_comm.h"

#include <algorithm>

#include "account_lines.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "settings.h"
#include "win32/sync.h"

namespace zendra {
namespace {

constexpr char16_t kProductsPath[] = u"/zendra/client-api/v3/clients/me/products/";
constexpr size_t kLoggedResponseChars = 500;

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~';
}

// A server product comes from the settings (windows.zendra.product), which the back end and an
// administrator write: every byte that could change the path, the query or the request line is
// percent-encoded, '.' included, so that "." and ".." cannot name another resource. A product
// key as the store itself uses them (lower-case letters, digits, '_', '-') stays as it is.
std::u16string EncodePathSegment(const std::u16string& product) {
  static const char digits[] = "0123456789ABCDEF";
  std::u16string out;
  // Works on UTF-8 bytes, and as unsigned char, so that bytes from 0x80 up give valid indexes into
  // digits. "a.b" becomes "a%2Eb", and an e with an acute accent (bytes C3 A9) becomes "%C3%A9".
  for (unsigned char c : NorvString::WideToUtf8(product)) {
    if (IsUnreserved(static_cast<char>(c))) {
      out += static_cast<char16_t>(c);
    } else {
      out += u'%';
      out += static_cast<char16_t>(digits[c >> 4]);
      out += static_cast<char16_t>(digits[c & 15]);
    }
  }
  return out;
}

// The context is the event ExecuteRequest waits on, so that handle must stay open until this has
// run.
void CompletionCallback(void* context, NorvHttpRequest*) { SetEvent(static_cast<HANDLE>(context)); }

std::u16string FindEtag(const NorvHttpRequest& request) {
  std::vector<std::pair<std::u16string, std::u16string>> headers;
  NorvHttpRequest::ParseHeaderLines(request.GetResponseHeaderLines(), headers);
  for (const auto& [name, value] : headers)
    if (name == u"ETag") return value;
  return {};
}

}  // namespace

ServerComm::ServerComm(HINTERNET session, HANDLE stopEvent, std::shared_ptr<Norv::Clock> clock)
    : session(session),
      stopEvent(stopEvent),
      clock(clock ? std::move(clock) : Norv::SystemClock::Instance()) {}

// The clock counts 10,000,000 ticks a second; the division drops the fraction, so 25,000,000 ticks
// give 2.
int64_t ServerComm::NowSeconds() const { return clock->Now() / 10000000; }

// Meant for failed requests: status 0, which FailRequest passes when there was no HTTP error
// answer, also maps to Failed.
int ServerComm::HttpStatusToResult(DWORD status) {
  switch (status) {
    case 401:
      return TokenRefused;
    case 403:
    case 404:
      return NoNode;
    case 429:
      return TooManyRequests;
    default:
      return Failed;
  }
}

// Finer than HttpStatusToResult: 400 and 422 are kept apart here, while there they fall under
// Failed.
int ServerComm::HttpStatusToFailureKind(DWORD status) {
  switch (status) {
    case 403:
    case 404:
      return NodeMissing;
    case 401:
      return Unauthorized;
    case 400:
    case 422:
      return Rejected;
    case 429:
      return Throttled;
    default:
      return OtherFailure;
  }
}

std::u16string ServerComm::RequestPath(Kind kind, const std::u16string& product) {
  // The empty path is the refusal signal: PrepareRequest returns false on it, and the caller then
  // ends in RefuseProduct.
  if (product.empty()) return {};
  std::u16string path = kProductsPath + EncodePathSegment(product);
  switch (kind) {
    case Kind::Fetch:
      return path + u"/settings";
    case Kind::Patch:
      return path + u"/settings?return-data=true";
    case Kind::Node:
      return path + u"/node";
  }
  return {};
}

// Plain members without a lock, read by PrepareRequest, so this must run on the same thread as the
// requests. A change takes effect with the next request prepared.
void ServerComm::SetServerAddress(const std::u16string& newServer, uint16_t newPort,
                                  const std::u16string& newProxy,
                                  const std::u16string& newProxyBypass) {
  server = newServer;
  port = newPort;
  proxy = newProxy;
  proxyBypass = newProxyBypass;
}

void ServerComm::ResetFailCount() {
  LogLine(NORV_TOLM_LOG_DEBUG, u"%s: Reset fail count request", u"ServerComm::ResetFailCount");
  failCount.store(0);
  // Setting the time to now ends a running back-off at once, rather than only shortening the next
  // one.
  backoffTime.store(NowSeconds());
}

void ServerComm::UpdateBackoffUntil(Settings& document) {
  uint32_t cap = static_cast<uint32_t>(static_cast<uint64_t>(document.pollInterval()));
  // The poll interval limits the delay, within 10 to 7200 seconds: an interval of 5 gives a cap of
  // 10, one of 86400 a cap of 7200.
  cap = std::clamp<uint32_t>(cap, 10, 7200);
  int32_t count = failCount.load();
  uint32_t delay = GetRandomBackoffDelay(count > 0 ? static_cast<uint32_t>(count) : 0, cap, 10);
  if (delay != 0)
    LogLine(NORV_TOLM_LOG_DEBUG, u"%s: Server backoff: %lus", u"ServerComm::UpdateBackoffUntil",
            delay);
  // With a delay of 0 this is the present second, so no waiting time is left.
  int64_t until = NowSeconds() + delay;
  // ResetFailCount may store from another thread; the last of the two stores wins whole.
  int64_t previous = backoffTime.load();
  while (!backoffTime.compare_exchange_weak(previous, until)) {
  }
}

bool ServerComm::PrepareRequest(NorvHttpRequest& request, const std::u16string& token,
                                const std::u16string& product, Kind kind) {
  std::u16string path = RequestPath(kind, product);
  // Checked before the request is touched, so a refused product leaves it unfilled and it must not
  // be executed.
  if (path.empty()) return false;
  request.SetServer(server, port, true);
  request.SetProxy(proxy, proxyBypass);
  request.SetMaxResponseSize(kMaxResponseSize);
  verifier.Install(request);
  // The Node kind is sent as PATCH too; only Fetch uses GET.
  request.SetMethod(kind == Kind::Fetch ? NorvHttpRequest::Get : NorvHttpRequest::Patch);
  request.SetPath(path);
  request.AddHeader(u"Content-Type", u"application/json; charset=UTF-8");
  request.AddHeader(u"Accept", u"application/json");
  request.AddHeader(u"Authorization", u"Bearer " + token);
  request.AddTransactionIdHeader();
  return true;
}

bool ServerComm::ExecuteRequest(NorvHttpRequest& request, Settings& document) {
  // A stop signalled beforehand sends nothing and leaves the failure count and back-off time as
  // they were.
  if (stopEvent != nullptr && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) return false;
  // Manual-reset, so the event stays signalled however late the wait on it begins.
  HANDLE completed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (completed == nullptr) {
    // Without an event of its own the request runs on this thread; the stop event still
    // cancels it.
    request.Execute(stopEvent);
  } else {
    request.Send(&CompletionCallback, completed);
    if (stopEvent != nullptr) {
      HANDLE handles[2] = {stopEvent, completed};
      // The stop event comes first because the wait reports the lowest signalled index: if both
      // are signalled, the stop wins.
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) {
        request.Cancel();
        // Cancelling does not end the wait: the callback still has to signal this event, and
        // closing the handle or letting the caller destroy the request earlier would pull them
        // away while in use.
        WaitForSingleObject(completed, INFINITE);
      }
    } else {
      WaitForSingleObject(completed, INFINITE);
    }
    CloseHandle(completed);
  }
  int result = request.GetResult();
  // A cancelled request says nothing against the server, so it clears the count just as a success
  // does.
  if (result == NorvHttpRequest::Ok || result == NorvHttpRequest::Cancelled) {
    failCount.store(0);
  } else if (result == NorvHttpRequest::SecureFailure) {
    // Jumps straight to 10 instead of counting up, so the back-off is computed as for ten failures
    // in a row.
    failCount.store(10);
  } else {
    // Status 0 stands for no HTTP answer and counts as a failure. From a count of 3, a 500 or no
    // answer gives 4, a 403 or 404 leaves 3, and a 412 gives 0, since UpdateSettings goes on with
    // a fetch after it.
    DWORD status = result == NorvHttpRequest::HttpError ? request.GetHttpStatus() : 0;
    if (status == 412)
      failCount.store(0);
    else if (status != 403 && status != 404)
      failCount.fetch_add(1);
  }
  UpdateBackoffUntil(document);
  return result == NorvHttpRequest::Ok;
}

int ServerComm::FailRequest(const char16_t* function, NorvHttpRequest& request, Settings& document,
                            bool finishByStatus) {
  std::u16string logHive = document.logHive();
  LogLine(NORV_TOLM_LOG_ERROR, u"%s: Failed '%s': %s", function, logHive.c_str(),
          request.GetErrorDescription().c_str());
  DWORD status = 0;
  if (request.GetResult() == NorvHttpRequest::HttpError) {
    status = request.GetHttpStatus();
    std::string text;
    request.GetResponseText(text);
    if (text.size() > kLoggedResponseChars) text.resize(kLoggedResponseChars);
    LogLine(NORV_TOLM_LOG_ERROR, u"%s: %hs", function, text.c_str());
  }
  // UpdatePnsId passes false here, so a 404 to the push id does not finish the document as
  // NodeMissing.
  document.UpdateFinishError(finishByStatus ? HttpStatusToFailureKind(status) : OtherFailure);
  return HttpStatusToResult(status);
}

void ServerComm::LogAnswer(const char16_t* function, NorvHttpRequest& request, Settings& document) {
  LogLine(NORV_TOLM_LOG_INFO, u"%s: HTTP %lu '%s' - txid: %s", function,
          static_cast<unsigned long>(request.GetHttpStatus()), document.logHive().c_str(),
          request.GetTransactionId().c_str());
}

int ServerComm::UpdateWithPatch(Settings& document, const std::u16string& token,
                                const std::u16string& product, const std::string& etag,
                                const std::string& patchBody) {
  static constexpr char16_t kFunction[] = u"ServerComm::UpdateWithPatch";
  NorvHttpRequest request(session);
  if (!PrepareRequest(request, token, product, Kind::Patch)) return RefuseProduct(document);
  // Makes the patch conditional: the server applies it only while its document still has this tag,
  // and answers 412 otherwise. The tag must therefore not be empty, which UpdateSettings checks.
  request.AddHeader(u"If-Match", NorvString::Utf8ToWide(etag));
  request.SetBody(patchBody);
  if (ExecuteRequest(request, document)) {
    LogAnswer(kFunction, request, document);
    switch (request.GetHttpStatus()) {
      case 200: {
        std::string text;
        request.GetResponseText(text);
        // The answer to a patch carries the whole new document, as the path asks with
        // return-data=true. The last argument is true after a patch and false after a fetch.
        document.UpdateFinishData(text, NorvString::WideToUtf8(FindEtag(request)), true);
        return NewBase;
      }
      case 204:
        document.UpdateFinishUpToDate(true);
        return UpToDate;
      // ExecuteRequest may succeed with another status than the two handled; such an answer has no
      // agreed meaning here and counts as a failure.
      default:
        document.UpdateFinishError(OtherFailure);
        return Failed;
    }
  }
  if (request.GetResult() == NorvHttpRequest::HttpError && request.GetHttpStatus() == 412) {
    LogLine(NORV_TOLM_LOG_INFO, u"%s: HTTP 412 '%s' - txid: %s", kFunction,
            document.logHive().c_str(), request.GetTransactionId().c_str());
    // The one exit without a finish call on the document: the caller must follow it with
    // UpdateWithGet, which makes that call.
    return Conflict;
  }
  return FailRequest(kFunction, request, document, true);
}

int ServerComm::UpdateWithGet(Settings& document, const std::u16string& token,
                              const std::u16string& product, const std::string& etag) {
  static constexpr char16_t kFunction[] = u"ServerComm::UpdateWithGet";
  NorvHttpRequest request(session);
  if (!PrepareRequest(request, token, product, Kind::Fetch)) return RefuseProduct(document);
  // With a tag the server can answer 304 and send no body; without one it has to send the full
  // document.
  if (!etag.empty()) request.AddHeader(u"If-None-Match", NorvString::Utf8ToWide(etag));
  if (ExecuteRequest(request, document)) {
    LogAnswer(kFunction, request, document);
    switch (request.GetHttpStatus()) {
      case 200: {
        std::string text;
        request.GetResponseText(text);
        document.UpdateFinishData(text, NorvString::WideToUtf8(FindEtag(request)), false);
        return NewBase;
      }
      case 304:
        document.UpdateFinishUpToDate(false);
        return UpToDate;
      default:
        document.UpdateFinishError(OtherFailure);
        return Failed;
    }
  }
  return FailRequest(kFunction, request, document, true);
}

bool ServerComm::UpdatePnsId(Settings& document, const std::u16string& token,
                             const std::u16string& product, const std::string& body,
                             const std::string& pnsId) {
  static constexpr char16_t kFunction[] = u"ServerComm::UpdatePnsId";
  NorvHttpRequest request(session);
  if (!PrepareRequest(request, token, product, Kind::Node)) {
    RefuseProduct(document);
    return false;
  }
  request.SetBody(body);
  if (ExecuteRequest(request, document)) {
    LogAnswer(kFunction, request, document);
    // Reached only after a successful request, so a failed one does not mark the id as effective.
    document.UpdateEffectivePnsId(pnsId);
    return true;
  }
  FailRequest(kFunction, request, document, false);
  return false;
}

int ServerComm::RefuseProduct(Settings& document) {
  LogLine(NORV_TOLM_LOG_ERROR, u"%s: No usable product for '%s'", u"ServerComm::PrepareRequest",
          document.logHive().c_str());
  document.UpdateFinishError(OtherFailure);
  return Failed;
}

int ServerComm::UpdateSettings(Settings& document, const std::u16string& token) {
  if (server.empty()) {
    LogLine(NORV_TOLM_LOG_FATAL, u"%s: No server address", u"ServerComm::UpdateSettings");
    // Treated like a secure failure, with the count set to 10. This exit comes before UpdateStart,
    // so the document needs no finish call.
    failCount.store(10);
    UpdateBackoffUntil(document);
    return Failed;
  }
  std::string etag = document.GetEtag();
  std::string patchBody = document.UpdateStart();
  std::u16string product = document.GetServerProduct();
  int result;
  // A patch needs a tag for If-Match as well as a body; a document without a tag is fetched first.
  if (document.patchEnabled() && !etag.empty() && !patchBody.empty()) {
    result = UpdateWithPatch(document, token, product, etag, patchBody);
    // The fetch reuses the old tag, which no longer matches the server's after a conflict, so the
    // new document comes back. The patch is not sent again in this call.
    if (result == Conflict) result = UpdateWithGet(document, token, product, etag);
  } else {
    result = UpdateWithGet(document, token, product, etag);
  }
  // The push id goes out only after the settings exchange worked. Its own failure is logged and
  // handed to the document but does not change the result returned; an empty body means there is
  // nothing to send.
  if (result == NewBase || result == UpToDate) {
    std::string body, pnsId;
    document.GetPnsIdBody(body, pnsId);
    if (!body.empty()) UpdatePnsId(document, token, product, body, pnsId);
  }
  return result;
}

}  // namespace zendra
