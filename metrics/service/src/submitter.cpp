/*
 * Posts one payload per Submit call and turns the outcome into a result code that tells the caller
 * whether to keep or drop it. The constructor fixes the path and opens the session and abort event
 * that later calls share. Submit builds a new request each time, and on failure ErrorFromRequest
 * reads the abort event first, then the request's own result, HTTP status and error code. The
 * proxy, behind its lock, and the abort event are what other threads may change meanwhile.
 */
#include "submitter.h"

#include <algorithm>
#include <string>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/sync.h"

namespace dulvane {
namespace {

// Errors before any answer that mean the service may answer later. The HTTP client reports a
// connection that the server closed before answering as 12032: a dropped connection is kept for
// later like a refused one, not thrown away.
constexpr DWORD kTransientErrors[] = {12002, 12007, 12012, 12019, 12029, 12030,
                                      12032, 12150, 12152, 12153, 12154, 12155};
// Statuses outside this list, such as 404, lead to kSendRejected; 401 is handled before the list
// is searched.
constexpr DWORD kTransientStatuses[] = {408, 429, 403, 500, 501, 502, 503, 504};

}  // namespace

// Accepts 1 to 32 ASCII characters, so an empty name, a slash, a percent sign or a space fails.
// The token resolver applies the same test before it builds a setting's name.
bool IsValidTopicName(const std::u16string& name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'.' || c == u'_' || c == u'-';
  });
}

// Topic "alert" and format "1" give a path ending in /topic/alert/contentformat/1. The names are
// checked once here, and Submit reads only the flag.
PelmoSubmitter::PelmoSubmitter(const std::u16string& host, uint32_t port,
                               const std::u16string& tenant, const std::u16string& topic,
                               const std::u16string& contentFormat)
    : host_(host),
      port_(port),
      path_(u"/pelmo/v1/tenant/" + tenant + u"/topic/" + topic + u"/contentformat/" +
            contentFormat),
      topic_(topic),
      validNames_(IsValidTopicName(topic) && IsValidTopicName(contentFormat)) {
  session_ = NorvHttpRequest::OpenSession(kUserAgent);
  // Manual reset: the event stays set after a wait has seen it, so ErrorFromRequest can still
  // detect the abort once Execute has returned.
  abortEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// Submit uses both handles, so it must have returned before the object is destroyed.
PelmoSubmitter::~PelmoSubmitter() {
  NorvHttpRequest::CloseSession(session_);
  if (abortEvent_ != nullptr) CloseHandle(abortEvent_);
}

void PelmoSubmitter::SetProxy(const std::u16string& proxy) {
  std::lock_guard<std::mutex> guard(proxyLock_);
  proxy_ = proxy;
}

std::u16string PelmoSubmitter::Proxy() const {
  std::lock_guard<std::mutex> guard(proxyLock_);
  return proxy_;
}

void PelmoSubmitter::Abort() {
  if (abortEvent_ != nullptr) SetEvent(abortEvent_);
}

int PelmoSubmitter::Submit(const TokenRecord& token, const Payload& payload,
                           const std::u16string& sequenceKey) {
  // The caller's names become a path; only plain names do.
  if (!validNames_) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Invalid topic or content format in '%ls', rejected",
                       u"PelmoSubmitter::Submit", path_.c_str());
    return kSendRejected;
  }
  // Try later keeps the payload, since a missing handle says nothing against its content.
  if (session_ == nullptr || abortEvent_ == nullptr) return kSendTryLater;
  ResetEvent(abortEvent_);
  NorvHttpRequest request(session_);
  request.SetServer(host_, port_, true);
  request.SetPath(path_);
  // A copy taken once: a SetProxy during the post takes effect at the next Submit.
  std::u16string proxy = Proxy();
  if (!proxy.empty()) request.SetProxy(proxy, u"");
  request.SetMethod(NorvHttpRequest::Post);
  request.AddTransactionIdHeader();
  if (!sequenceKey.empty()) request.AddHeader(u"X-SequenceKey", sequenceKey);
  verifier_.Install(request);
  if (token.apiKey)
    request.AddHeader(u"apikey", token.token);
  else
    request.AddHeader(u"Authorization", u"Bearer " + token.token);
  request.SetBody(payload.Data(), payload.Size());
  request.AddHeader(u"Content-Length", NorvString::AnsiToWide(std::to_string(payload.Size())));
  request.AddHeader(u"Content-type", payload.ContentType());
  if (request.Execute(abortEvent_) == NorvHttpRequest::Ok) {
    NorvTolmLog_PrintW(kLevelInfo, u"%s: %ls (%zu bytes), X-Transaction: %ls",
                       u"PelmoSubmitter::Submit", topic_.c_str(), payload.Size(),
                       request.GetTransactionId().c_str());
    return kSendSent;
  }
  return ErrorFromRequest(request);
}

int PelmoSubmitter::ErrorFromRequest(const NorvHttpRequest& request) const {
  // A zero timeout only polls the event. The abort comes first because it outranks whatever error
  // the interrupted request reports.
  if (WaitForSingleObject(abortEvent_, 0) == WAIT_OBJECT_0) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: aborted", u"PelmoSubmitter::ErrorFromRequest");
    return kSendAborted;
  }
  NorvTolmLog_PrintW(kLevelWarning, u"%s: %ls: %ls", u"PelmoSubmitter::ErrorFromRequest",
                     topic_.c_str(), request.GetErrorDescription().c_str());
  int result = request.GetResult();
  if (result == NorvHttpRequest::Cancelled) return kSendTryLater;
  if (result == NorvHttpRequest::SecureFailure) return kSendRejected;
  // A status other than 0 decides alone: 503 gives try later, 404 rejected. The error code counts
  // only when the status is 0, so 12029 then gives try later.
  DWORD status = request.GetHttpStatus();
  if (status == 401) return kSendUnauthorized;
  if (status != 0)
    return std::find(std::begin(kTransientStatuses), std::end(kTransientStatuses), status) !=
                   std::end(kTransientStatuses)
               ? kSendTryLater
               : kSendRejected;
  DWORD error = request.GetWinHttpError();
  return std::find(std::begin(kTransientErrors), std::end(kTransientErrors), error) !=
                 std::end(kTransientErrors)
             ? kSendTryLater
             : kSendRejected;
}

}  // namespace dulvane
