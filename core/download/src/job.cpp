// The download job and its request state machine over curl.
#include <sys/socket.h>

#include <algorithm>

#include "internal.h"
#include "win32/format.h"
#include "win32/utf.h"

namespace TolmDownload {
namespace {

// Runs a download job as a chain of HTTP attempts on its session, with curl feeding the answers
// back into the job. Launch and Relaunch post PrepareAndLaunch, which sets up the curl handle,
// picks a proxy way and adds the job to the session. Header lines and body bytes then come in
// through the curl callbacks, and OnTransferDone hands over to FinalizeOrRetry. That method starts
// another attempt, moves from the header check to the download, or ends the job through FinishJob.
// The attempts share the job's result, where the first recorded failure stays until ConfigureProxy
// clears it for the next one.
constexpr long kConnectTimeoutMs = 60000;
// A request that moves no byte for this long has timed out (the receive time-out of the HTTP
// services' sessions).
constexpr long kStallSeconds = 30;
constexpr long kReadBufferSize = 0xFFFF;
// Bounds of one response header block: a server cannot make the job hold more.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The status line is stored along with the fields, so 199 fields still pass.
constexpr size_t kMaxHeaderLines = 200;
// Room for the two resume headers together, terminator excluded. With a usual 29-character HTTP
// date and a ten-digit offset they take 52 and 26 characters, 78 in sum.
constexpr size_t kMaxRangeHeader = 256;

std::string Narrow(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

// SOCK_CLOEXEC keeps a program started during a transfer from inheriting the connection's
// descriptor.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The "<local>" bypass entry: names without a dot go direct.
bool IsLocalName(const std::u16string& host) {
  // An IPv6 literal such as "[::1]" has no dot either; the colon test keeps it from counting as a
  // local name.
  return host.find(u'.') == std::u16string::npos && host.find(u':') == std::u16string::npos;
}

std::string ProxyUrl(const std::u16string& address) {
  std::string proxy = Narrow(address);
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

const char16_t* PhaseOf(const char16_t* api) {
  std::u16string_view name(api);
  if (name == u"AsyncReceiveResponse") return u"RECEIVE_RESPONSE";
  if (name == u"AsyncReadData") return u"READ_DATA";
  if (name == u"AsyncSendRequest") return u"SEND_REQUEST";
  return u"unknown";
}

uint64_t Ticks(const FILETIME& time) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// Results outside this list, such as DiskFull, InvalidUrl or Cancelled, end the attempts at once.
// Success is outside it too, so ShouldRetry can be asked after a good attempt.
bool IsRetryable(TolmDownloadResult result) {
  switch (result) {
    case TolmDownloadHttpForbidden:
    case TolmDownloadHttpRetryableError:
    case TolmDownloadNetworkTimeout:
    case TolmDownloadNetworkReset:
    case TolmDownloadNetworkInvalidCertificate:
    case TolmDownloadNetworkError:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- DownloadJob ----

DownloadJob::DownloadJob(const std::u16string& text) : url(text) {}

DownloadJob::~DownloadJob() {
  // The handle goes first because it may still point at the header list, which curl does not copy.
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(requestHeaders);
}

bool DownloadJob::Start(TolmDownloadCallback newCallback, void* newContext) {
  callback = newCallback;
  context = newContext;
  result = TolmDownloadSuccess;
  retries = 0;
  lastError = 0;
  upToDate = false;
  stopping = false;
  startTick = GetTickCount();
  // A 200 header from an earlier run describes the whole file, so its size and date can still
  // serve a comparison or a resume. Other headers are dropped.
  if (header && header->status != 200) header.reset();
  if (cancelled.load()) {
    result = TolmDownloadCancelled;
    return false;
  }
  if (!url.Valid()) {
    lastError = ERROR_WINHTTP_INVALID_URL;
    result = TolmDownloadInvalidUrl;
    return false;
  }
  return true;
}

void DownloadJob::Finish() {
  endTick = GetTickCount();
  // A cancel wins over whatever the attempts left, even Success. Clearing the flag in the same
  // step lets the job be started again.
  if (cancelled.exchange(false)) result = TolmDownloadCancelled;
  mode = JobMode::Idle;
  LogResult();
  if (result == TolmDownloadSuccess)
    TolmDownloadInstance::GetInstance().SetLastWorkingProxy(proxyMode);
  // The callback is the job's last touch: the caller may delete the job in it or after it.
  TolmDownloadCallback done = callback;
  void* doneContext = context;
  uint32_t finalResult = static_cast<uint32_t>(result);
  uint32_t skipped = upToDate ? 1 : 0;
  if (done != nullptr) done(doneContext, TOLM_DOWNLOAD_COMPLETE, finalResult, skipped);
}

// During a transfer this takes effect at the next body chunk, where OnBody sees stopping. The flag
// is needed besides the result, because ConfigureProxy resets result and stopping but leaves the
// flag alone.
void DownloadJob::Cancel() {
  cancelled = true;
  SetResult(TolmDownloadCancelled);
}

// The first failure wins: after NetworkTimeout, a later Cancelled leaves the result as it is.
// Passing Success changes no result but still sets stopping, which marks the attempt as settled.
void DownloadJob::SetResult(TolmDownloadResult value) {
  if (result == TolmDownloadSuccess) result = value;
  stopping = true;
}

void DownloadJob::SetWin32Error(DWORD error) {
  if (error == 0) return;
  // Has to come before SetResult, which changes the result tested here. This way lastError stays
  // paired with the failure that gets reported.
  if (result == TolmDownloadSuccess) lastError = error;
  SetResult(ResultOfError(error));
}

// The count is reset in Start and not between the header check and the download, so with a
// retryLimit of 3 both phases share three repeats.
bool DownloadJob::ShouldRetry() {
  if (cancelled.load() || !IsRetryable(result) || retries >= retryLimit) return false;
  ++retries;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: SHOULD retry (count=%lu, err=%s, win32err=%lu)",
                     u"TolmDownload::DownloadJob::ShouldRetry", retries, ResultName(result),
                     lastError);
  return true;
}

bool DownloadJob::NextProxyMode() {
  switch (proxyMode) {
    case ProxyMode::NotChosen:
      proxyMode = TolmDownloadInstance::GetInstance().GetProxyMode();
      break;
    case ProxyMode::None:
      proxyMode = ProxyMode::Automatic;
      break;
    case ProxyMode::Automatic:
      proxyMode = ProxyMode::Manual;
      break;
    case ProxyMode::Manual:
      proxyMode = ProxyMode::None;
      break;
  }
  return true;
}

bool DownloadJob::ConfigureManualProxy() {
  std::u16string address = TolmDownloadInstance::GetInstance().ManualProxy();
  if (address.empty()) return false;
  // An empty proxy string makes curl connect directly and ignore the proxy environment variables,
  // so a bypassed host still counts as configured.
  curlProxy = IsLocalName(url.Host()) ? std::string() : ProxyUrl(address);
  if (curl_easy_setopt(easy, CURLOPT_PROXY, curlProxy.c_str()) != CURLE_OK) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to set manual proxy '%s': %lu",
                       u"TolmDownload::DownloadJob::ConfigureManualProxy", address.c_str(),
                       static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Using manual proxy '%s'",
                     u"TolmDownload::DownloadJob::ConfigureManualProxy", address.c_str());
  return true;
}

bool DownloadJob::ConfigureAutoProxy() {
  const char16_t* function = u"TolmDownload::DownloadJob::ConfigureAutoProxy";
  std::u16string proxy = MachineAutoProxy();
  if (proxy.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Didn't get autoproxy: %lu", function,
                       ERROR_WINHTTP_AUTODETECTION_FAILED);
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Got autoproxy '%s' for URL '%s'", function,
                     proxy.c_str(), url.Text().c_str());
  curlProxy = ProxyUrl(proxy);
  if (curl_easy_setopt(easy, CURLOPT_PROXY, curlProxy.c_str()) != CURLE_OK) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to set autoproxy '%s': %lu", function,
                       proxy.c_str(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Using autoproxy '%s'", function, proxy.c_str());
  return true;
}

// The first attempt takes the way that worked last; while nothing has come back, every retry
// takes the next way round: none -> automatic -> manual -> none.
void DownloadJob::ConfigureProxy() {
  bool received = file && file->BytesThisRun() > 0;
  // Once body bytes have arrived in this run, the current way is known to work and the retry stays
  // on it.
  if (!KeptHeaderIsOk() && !received) NextProxyMode();
  // The last attempt's outcome is cleared this late because ShouldRetry reads it, and because it
  // is what gets reported if the session refuses the retry.
  result = TolmDownloadSuccess;
  lastError = 0;
  stopping = false;
  for (;;) {
    bool configured = true;
    if (proxyMode == ProxyMode::Manual) {
      configured = ConfigureManualProxy();
    } else if (proxyMode == ProxyMode::Automatic) {
      configured = ConfigureAutoProxy();
    } else {
      curlProxy.clear();
      curl_easy_setopt(easy, CURLOPT_PROXY, "");  // direct, and no proxy from the environment
    }
    if (configured) return;
    // The loop ends at the direct branch at the latest. Automatic without a machine proxy moves on
    // to Manual, and Manual without an address moves on to None, which needs no address.
    NextProxyMode();
  }
}

void DownloadJob::ReportProgress() {
  if (callback == nullptr) return;
  uint32_t current = file ? file->CurrentSize() : 0;
  uint32_t expected = file ? file->ExpectedSize() : kUnknownSize;
  // An unknown current size is reported as 0, but an unknown expected size goes out as
  // kUnknownSize, so the receiver has to handle that value.
  callback(context, TOLM_DOWNLOAD_PROGRESS, current == kUnknownSize ? 0 : current, expected);
}

void DownloadJob::LogResult() {
  auto* logger = TolmDownloadInstance::GetInstance().SummaryLogger();
  int level = result == TolmDownloadSuccess ? NORV_TOLM_LOG_INFO : NORV_TOLM_LOG_WARNING;
  // At least 1, because the rate below divides by it. Bytes per millisecond equal kB per second:
  // 5000000 bytes in 2000 ms give 2500. The unsigned 32-bit difference stays right when the tick
  // counter wraps.
  DWORD elapsed = std::max<DWORD>(1, endTick - startTick);
  const char16_t* tag = proxyMode == ProxyMode::Manual      ? u"[m-proxy]"
                        : proxyMode == ProxyMode::Automatic ? u"[a-proxy]"
                                                            : u"";
  const char16_t* name = ResultName(result);
  DWORD status = header ? header->status : 0;
  if (!file) {
    NorvTolmLog_LoggerPrintW(logger, level,
                             u"(HEAD) %s '%s': (%lu retries) %s[HTTP %lu][Win32 %lu] in %lums",
                             name, url.Text().c_str(), retries, tag, status, lastError, elapsed);
  } else if (upToDate) {
    NorvTolmLog_LoggerPrintW(logger, level,
                             u"(FILE) %s '%s' -> '%s': UP-TO-DATE (%lu retries)%s in %lums", name,
                             url.Text().c_str(), file->Target().c_str(), retries, tag, elapsed);
  } else {
    auto bytes = static_cast<DWORD>(std::min<uint64_t>(file->BytesThisRun(), 0xFFFFFFFFu));
    NorvTolmLog_LoggerPrintW(logger, level,
                             u"(FILE) %s '%s' -> '%s':(%lu retries) %s[HTTP %lu][Win32 %lu] in "
                             u"%lums (%lu bytes -> %lukB/s)",
                             name, url.Text().c_str(), file->Target().c_str(), retries, tag, status,
                             lastError, elapsed, bytes, bytes / elapsed);
  }
}

// ---- Downloader ----

void Downloader::Launch(DownloadJob* job) {
  TransferThread* session = TolmDownloadInstance::GetInstance().GetHandle();
  if (session == nullptr) {
    job->SetWin32Error(ERROR_INVALID_HANDLE);
    // The completion callback runs before Launch returns here, so the caller may find the job
    // already finished or deleted.
    FinishJob(job);
    return;
  }
  job->session = session;
  Relaunch(job);
}

void Downloader::Relaunch(DownloadJob* job) {
  if (!job->session->Post([job] { PrepareAndLaunch(job); })) {
    // After a failed attempt the earlier result is still set and is the one reported. Otherwise
    // the shutdown error maps to Cancelled.
    job->SetWin32Error(ERROR_WINHTTP_SHUTDOWN);
    FinishJob(job);
  }
}

void Downloader::PrepareAndLaunch(DownloadJob* job) {
  const char16_t* function = u"TolmDownload::Downloader::PrepareAndLaunch";
  // A closing session ends the job directly, since FinalizeOrRetry could post yet another attempt
  // to it.
  if (job->session->Closing()) {
    job->SetWin32Error(ERROR_WINHTTP_SHUTDOWN);
    FinishJob(job);
    return;
  }
  if (job->cancelled.load()) {
    // The result has to leave Success here, because FinishJob passes it to FinishWriting before
    // Finish looks at the cancelled flag.
    job->Cancel();
    FinalizeOrRetry(job);
    return;
  }
  if (!PrepareRequest(job)) {
    FinalizeOrRetry(job);
    return;
  }
  // Must follow PrepareRequest, whose curl_easy_reset would wipe the proxy option.
  job->ConfigureProxy();
  bool added = true;
  size_t pos = 0;
  const std::u16string& extra = job->additionalHeaders;
  // Splits the extra headers at CRLF and skips empty pieces, since the last line may or may not
  // end in one. For "A: 1\r\nB: 2" the pieces are 0 to 4 and 6 to 10; pos then becomes 12, past
  // the size, and the loop stops.
  while (pos < extra.size()) {
    size_t end = extra.find(u"\r\n", pos);
    if (end == std::u16string::npos) end = extra.size();
    if (end > pos) {
      // A failed append returns null and leaves the old list intact. The member is replaced on
      // success alone, so CloseRequest can still free the list.
      curl_slist* list =
          curl_slist_append(job->requestHeaders, Narrow(extra.substr(pos, end - pos)).c_str());
      if (list == nullptr) {
        added = false;
        break;
      }
      job->requestHeaders = list;
    }
    pos = end + 2;
  }
  // curl keeps the pointer and makes no copy, so the list is attached when complete and has to
  // live until CloseRequest runs after the transfer.
  if (!added || curl_easy_setopt(job->easy, CURLOPT_HTTPHEADER, job->requestHeaders) != CURLE_OK) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Adding headers failed: %s", function,
                       FormatError(ERROR_NOT_ENOUGH_MEMORY).c_str());
    job->SetWin32Error(ERROR_NOT_ENOUGH_MEMORY);
    FinalizeOrRetry(job);
    return;
  }
  // From a successful Add on, the session drives the job, and this method no longer touches it.
  if (!job->session->Add(job)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: WinHttpSendRequest failed with %s", function,
                       FormatError(ERROR_NOT_ENOUGH_MEMORY).c_str());
    job->SetWin32Error(ERROR_NOT_ENOUGH_MEMORY);
    FinalizeOrRetry(job);
  }
}

// Nonzero from the verifier means accepted. Without a verifier the answer is a refusal.
bool Downloader::CallCertVerifierCallback(void* context, const BYTE* certificate, DWORD length) {
  auto* job = static_cast<DownloadJob*>(context);
  return job->verifier != nullptr && job->verifier(job->verifierContext, certificate, length) != 0;
}

bool Downloader::PrepareRequest(DownloadJob* job) {
  const char16_t* function = u"TolmDownload::Downloader::PrepareRequest";
  if (job->easy == nullptr) {
    job->easy = curl_easy_init();
    if (job->easy == nullptr) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed WinHttpConnect: %s",
                         u"TolmDownload::DownloadJob::OpenConnection",
                         FormatError(ERROR_NOT_ENOUGH_MEMORY).c_str());
      job->SetWin32Error(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
  }
  CURL* e = job->easy;
  // The handle is reused between attempts, and the reset keeps options of the last one from
  // leaking in: a NOBODY left from the header check would turn the download into another HEAD. It
  // also drops the pointer to the old header list before that list is freed.
  curl_easy_reset(e);
  curl_slist_free_all(job->requestHeaders);
  // A header name with a colon and no value stops curl from sending its own header of that name.
  // The resume lines and then the job's extra headers are appended to this list.
  job->requestHeaders = curl_slist_append(nullptr, "Expect:");
  job->headerLines.clear();
  job->headerBytes = 0;
  job->headersReceived = false;
  job->abortedByJob = false;
  job->certificates.BeginAttempt();
  job->curlUrl = job->url.CurlUrl();
  bool ok = job->requestHeaders != nullptr;
  auto set = [&](CURLoption option, auto value) {
    // After the first refused option the rest are skipped, so one test of ok further down covers
    // the whole chain.
    ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, job->curlUrl.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  set(CURLOPT_USERAGENT, "NorvTolmDownload");
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  set(CURLOPT_BUFFERSIZE, kReadBufferSize);
  set(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(job));
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(job));
  set(CURLOPT_ACCEPT_ENCODING, nullptr);  // the body is the file's bytes
  if (job->mode == JobMode::Download) {
    set(CURLOPT_HTTPGET, 1L);
    CreateFileRequest(job);
  } else {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Prepare HEAD request", function);
    set(CURLOPT_NOBODY, 1L);
  }
  if (!ok) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed HttpOpenRequest: %s", function,
                       FormatError(ERROR_NOT_ENOUGH_MEMORY).c_str());
    job->SetWin32Error(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (job->url.Secure()) {
    // With a verifier, the verifier replaces the chain and date checks; the host name is still
    // checked. Either way the check runs before any byte of the request is sent.
    job->certificates.SetVerifier(job->verifier != nullptr ? CallCertVerifierCallback : nullptr,
                                  job);
    if (!job->certificates.Install(e, /*checkHostWithVerifier=*/true)) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: WinHttpSetOption failed with %s", function,
                         FormatError(ERROR_INVALID_PARAMETER).c_str());
      job->SetWin32Error(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  return true;
}

void Downloader::CreateFileRequest(DownloadJob* job) {
  const char16_t* function = u"TolmDownload::Downloader::CreateFileRequest";
  File* file = job->file.get();
  // Resuming needs bytes already held, a known offset and a dated header. The date goes out as
  // If-Unmodified-Since, so that a server whose file has changed answers 412 instead of sending a
  // part that belongs to other content.
  bool resume = file != nullptr && file->IsOpen() && file->CurrentSize() != 0 &&
                file->CurrentSize() != kUnknownSize && job->header && job->header->hasDate;
  if (!resume) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Prepare GET request (full)", function);
    return;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Prepare GET request from offset %lu", function,
                     file->CurrentSize());
  char16_t text[kMaxRangeHeader + 1];
  // With 1000 bytes held, the second line reads "Range: bytes=1000-". Text that does not fit gives
  // a negative count, and then neither line is added.
  int n = _snwprintf_s(text, kMaxRangeHeader + 1, kMaxRangeHeader,
                       u"If-Unmodified-Since: %s\r\nRange: bytes=%lu-\r\n",
                       job->header->lastModifiedText.c_str(), file->CurrentSize());
  bool added = n > 0;
  if (added) {
    std::u16string lines(text, static_cast<size_t>(n));
    size_t pos = 0;
    while (added && pos < lines.size()) {
      size_t end = lines.find(u"\r\n", pos);
      if (end == std::u16string::npos) end = lines.size();
      if (end > pos) {
        curl_slist* list =
            curl_slist_append(job->requestHeaders, Narrow(lines.substr(pos, end - pos)).c_str());
        added = list != nullptr;
        if (added) job->requestHeaders = list;
      }
      pos = end + 2;
    }
  }
  // This does not fail the attempt. Without a Range the server sends the whole file with a 200,
  // and ReadHeader resets the partly filled target before the body arrives.
  if (!added)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Adding headers failed: %s", function,
                       FormatError(ERROR_INSUFFICIENT_BUFFER).c_str());
}

// curl passes one header line per call, without a terminating null. Returning a count other than n
// makes curl fail the transfer, and abortedByJob tells OnTransferDone that the job itself caused
// this and has already recorded why.
size_t Downloader::OnHeaderLine(char* data, size_t size, size_t count, void* context) {
  auto* job = static_cast<DownloadJob*>(context);
  size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    job->headerLines.clear();  // a new response (after an informational one)
    job->headerBytes = 0;
  }
  if (!line.empty()) {
    job->headerBytes += n;
    if (job->headerBytes > kMaxHeaderBytes || job->headerLines.size() >= kMaxHeaderLines) {
      job->SetWin32Error(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      job->abortedByJob = true;
      return 0;
    }
    job->headerLines.push_back(std::move(line));
    return n;
  }
  // The empty line closes the block. An informational answer such as 100 is dropped, because the
  // final response follows on the same transfer.
  uint32_t status = Header::Parse(job->headerLines).status;
  if (status >= 100 && status < 200) {
    job->headerLines.clear();
    return n;
  }
  job->headersReceived = true;
  // A HEAD request has no body to refuse, so in that mode the transfer runs to its normal end even
  // though OnHeadersAvailable returns false.
  if (!OnHeadersAvailable(job) && job->mode == JobMode::Download) {
    job->abortedByJob = true;
    return 0;
  }
  return n;
}

size_t Downloader::OnBody(char* data, size_t size, size_t count, void* context) {
  auto* job = static_cast<DownloadJob*>(context);
  size_t n = size * count;
  // This is where a Cancel or a failure found in the headers stops the body. The result is already
  // recorded, so aborting is enough.
  if (job->stopping || !job->headersReceived) {
    job->abortedByJob = true;
    return 0;
  }
  // Without a target the bytes are accepted and dropped, as a smaller return value would make curl
  // fail the transfer.
  if (!job->file) return n;
  if (DWORD error = job->file->WriteData(data, static_cast<DWORD>(n)); error != 0) {
    job->SetWin32Error(error);
    job->abortedByJob = true;
    return 0;
  }
  job->ReportProgress();
  return n;
}

// Returns true when the body should be taken. Otherwise SetResult(Success) marks the attempt as
// settled while leaving a failure recorded by ReadHeader in place.
bool Downloader::OnHeadersAvailable(DownloadJob* job) {
  ReadHeader(job);
  if (!job->stopping && job->mode == JobMode::Download) return true;
  job->SetResult(TolmDownloadSuccess);
  return false;
}

void Downloader::ReadHeader(DownloadJob* job) {
  const char16_t* function = u"TolmDownload::Downloader::ReadHeader";
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Received headers", function);
  auto received = std::make_unique<Header>(Header::Parse(job->headerLines));
  received->LogHeader();
  File* file = job->file.get();
  DWORD error = 0;
  if (received->IsOk()) {
    if (received->status == 200 && file != nullptr) {
      // This runs for the header check too. An unchanged target keeps its bytes there, so
      // FinalizeOrRetry can find it complete or the download can resume it.
      if (HasFileChanged(job, received.get())) error = file->Reset(received->contentLength);
      // A 200 body starts at byte 0, so bytes still held by the target must go before OnBody
      // appends to it.
      if (error == 0 && job->mode == JobMode::Download && file->IsOpen() &&
          file->CurrentSize() != 0)
        error = file->Reset(received->contentLength);
    } else if (received->status == 206 && file != nullptr && job->mode == JobMode::Download) {
      // A part that does not continue the target (another start, another full size) cannot be
      // appended: the target starts again and the retry fetches it whole.
      uint32_t current = file->IsOpen() ? file->CurrentSize() : 0;
      uint32_t expected = file->ExpectedSize();
      // With 1000 of 5000 bytes held, "bytes 1000-4999/5000" continues the file; a start of 0 or a
      // total of 6000 does not. A total that either side does not know is let through, but a
      // missing start is not.
      bool continues =
          received->rangeStart && *received->rangeStart == current &&
          (!received->rangeTotal || expected == kUnknownSize || *received->rangeTotal == expected);
      if (!continues) {
        NorvTolmLog_PrintW(
            NORV_TOLM_LOG_WARNING,
            u"%s: Content-Range does not continue the file at %lu, downloading it again", function,
            current);
        error = file->Reset(kUnknownSize);
        // Setting a result also sets stopping, so the body of this unusable part is refused.
        job->SetResult(TolmDownloadHttpRetryableError);
      }
    }
  } else {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Aborting, HTTP status: %lu %s", function,
                       received->status, received->statusText.c_str());
    job->SetResult(received->MapStatus());
    // Dropping the kept header lets the 412 header take its place below, where a kept 200 header
    // would have stayed.
    if (received->status == 412) {
      // The file changed since the Last-Modified that was sent: the target starts again.
      job->header.reset();
      if (file != nullptr) error = file->Reset(kUnknownSize);
    }
  }
  // A kept 200 header is not replaced by a later 206, whose Content-Length covers just the part
  // sent. The size and date of the whole file thus stay available for further resumes.
  if (!job->header)
    job->header = std::move(received);
  else if (job->header->status != 200)
    job->header = std::move(received);
  if (error != 0) job->SetWin32Error(error);
}

void Downloader::OnTransferDone(DownloadJob* job, CURLcode code) {
  // When a callback aborted the transfer, curl reports a write error that says nothing of the
  // cause, so the result recorded by the callback is used instead.
  if (code != CURLE_OK && !job->abortedByJob) {
    bool refused = job->certificates.Refused();
    norv::curlwin::Failure failure =
        norv::curlwin::FailureFromCurl(job->easy, code, job->headersReceived, refused);
    if (refused) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Server failed authenticity check",
                         u"TolmDownload::Downloader::OnSendRequestComplete");
    } else {
      NorvTolmLog_PrintW(
          NORV_TOLM_LOG_WARNING, u"%s: Error in callback, phase '%s', error %lu. Finishing job.",
          u"TolmDownload::Downloader::HttpCallback", PhaseOf(failure.api), failure.error);
    }
    job->SetWin32Error(failure.error);
  } else if (code == CURLE_OK && !job->stopping) {
    if (!job->headersReceived) {
      job->SetWin32Error(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    } else {
      const char16_t* function = u"TolmDownload::Downloader::OnReadComplete";
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: All data has been received", function);
      if (!job->file || job->file->IsComplete()) {
        job->SetResult(TolmDownloadSuccess);
      } else {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                           u"%s: All data received but file is smaller than Content-Length header "
                           u"says. Handling as NetworkReset error.",
                           function);
        // Set directly, in the same pairing that ResultOfError uses. NetworkReset is retryable, so
        // with 600 of 1000 bytes held and a dated header the next attempt asks for "bytes=600-".
        job->lastError = ERROR_WINHTTP_CONNECTION_ERROR;
        job->SetResult(TolmDownloadNetworkReset);
      }
    }
  }
  FinalizeOrRetry(job);
}

void Downloader::CloseRequest(DownloadJob* job) {
  curl_slist_free_all(job->requestHeaders);
  job->requestHeaders = nullptr;
}

void Downloader::FinalizeOrRetry(DownloadJob* job) {
  // The transfer is over or was not started, so curl no longer needs the list. PrepareRequest
  // builds a new one for the next attempt.
  CloseRequest(job);
  if (job->ShouldRetry()) {
    Relaunch(job);
    return;
  }
  if (job->mode == JobMode::HeaderCheck && !job->cancelled.load()) {
    const Header* kept = job->header.get();
    // A 405 means that the server does not allow HEAD, which says nothing about GET, so the
    // download is tried anyway.
    if (kept != nullptr && (kept->IsOk() || kept->status == 405)) {
      bool notAllowed = kept->status == 405;
      File* file = job->file.get();
      // Comparing sizes is enough at this point, because ReadHeader has already reset a target
      // that HasFileChanged found to be outdated.
      if (!notAllowed && file != nullptr && file->IsOpen() &&
          file->CurrentSize() == file->ExpectedSize()) {
        job->upToDate = true;
        FinishJob(job);
        return;
      }
      NorvTolmLog_PrintW(
          NORV_TOLM_LOG_DEBUG, u"%s: current file size: %ul, expected size: %ul. IsNotAllowed: %d",
          u"TolmDownload::Downloader::FinalizeOrRetry", file != nullptr ? file->CurrentSize() : 0,
          file != nullptr ? file->ExpectedSize() : kUnknownSize, notAllowed ? 1 : 0);
      // Has to be set before Relaunch, since PrepareRequest chooses between GET and HEAD by it.
      job->mode = JobMode::Download;
      job->ReportProgress();
      Relaunch(job);
      return;
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG,
                       u"%s: Getting header failed -> don't attempt to download file",
                       u"TolmDownload::Downloader::FinalizeOrRetry");
  }
  FinishJob(job);
}

void Downloader::FinishJob(DownloadJob* job) {
  // The file is closed out before Finish, because the callback in there may delete the job and the
  // file with it.
  if (job->file) job->file->FinishWriting(job->result == TolmDownloadSuccess);
  job->Finish();
}

// Compares the size first and the time second. Without a header to compare with, the file counts
// as changed; without a target there is nothing that could have changed.
bool Downloader::HasFileChanged(DownloadJob* job, const Header* header) {
  const char16_t* function = u"TolmDownload::Downloader::HasFileChanged";
  File* file = job->file.get();
  if (file == nullptr) return false;
  if (header == nullptr) header = job->header.get();
  if (header == nullptr) return true;
  if (header->contentLength != file->ExpectedSize()) {
    if (file->IsOpen())
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                         u"%s: File size has changed: Local: %lu (%lu), remote: %lu", function,
                         file->CurrentSize(), file->ExpectedSize(), header->contentLength);
    return true;
  }
  FILETIME written = file->GetLastModified();
  bool writtenKnown = written.dwHighDateTime != 0 || written.dwLowDateTime != 0;
  // If either side has no date, the equal size alone decides that the file is unchanged.
  if (writtenKnown && header->lastModified.wYear != 0) {
    FILETIME remote{};
    // Just an older local file counts as changed: written at 10:00 against 12:00 on the server it
    // is fetched again, while an equal or later local time keeps it.
    if (SystemTimeToFileTime(&header->lastModified, &remote) && Ticks(written) < Ticks(remote)) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: File is older than server timestamp", function);
      return true;
    }
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: File has not changed", function);
  return false;
}

}  // namespace TolmDownload
