// NorvHttpRequest over libcurl. A session keeps a pool of lanes: a lane is one curl easy handle
// with its own multi handle, which holds the lane's connection cache, so a request that borrows a
// lane finds the connection an earlier request left open. A blocking Execute without a stop event
// drives its lane on the calling thread; Send (and Execute with a stop event, which must also wait
// for that event) hands the run to one of the session's worker threads, where the completion
// callback runs. The outcome of a transfer is turned into the error codes, error-step names and
// result classes that callers of this client know.
#include "norv/http_request.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "norv/curl_winhttp.h"
#include "win32/format.h"
#include "win32/machine.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace {

constexpr uint32_t kDefaultTimeoutMs = 60000;
constexpr uint32_t kDefaultMaxResponse = 102400;
constexpr uint32_t kMaxResendsForResendRequest = 5;
constexpr uint32_t kMaxResendsForSecureChannel = 3;
constexpr DWORD kSecureChannelError = WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
constexpr DWORD kSecurityBufferTooSmall = 0x80090321;
constexpr size_t kMaxHostLength = 254;
// Lanes kept idle per session (each with its open connections); more are closed when returned.
constexpr size_t kMaxIdleLanes = 16;
// Worker threads per session for runs started with Send; more runs wait for a free one.
constexpr size_t kMaxWorkerThreads = 64;
// A worker thread with nothing to do for this long ends; the next Send starts a new one.
constexpr auto kWorkerIdleTime = std::chrono::seconds(30);

using Clock = std::chrono::steady_clock;

std::string Narrow(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

char16_t LowerAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// '*' matches any run of characters; comparison ignores case.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view text) {
  size_t p = 0, t = 0, star = std::u16string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] != u'*' && LowerAscii(pattern[p]) == LowerAscii(text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = t;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

uint32_t RandomUint32(bool* ok) {
  uint32_t value = 0;
  *ok = ::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value);
  return *ok ? value : 0;
}

struct Session;
struct Lane;

}  // namespace

struct NorvHttpRequest::Impl {
  NorvHttpRequest* owner = nullptr;
  // Configuration.
  int32_t method = Get;
  bool secure = true;
  std::u16string host;
  uint32_t port = 443;
  std::u16string path;
  std::u16string proxy;
  std::u16string proxyBypass = u"<local>";
  uint32_t connectTimeoutMs = kDefaultTimeoutMs;
  uint32_t sendTimeoutMs = kDefaultTimeoutMs;
  uint32_t receiveTimeoutMs = kDefaultTimeoutMs;
  std::vector<BYTE> body;
  std::u16string extraHeaders;
  uint32_t maxResponseSize = kDefaultMaxResponse;
  std::u16string transactionId;
  // Run state.
  DWORD error = ERROR_WINHTTP_OPERATION_CANCELLED;
  std::u16string errorApi;
  DWORD httpStatus = 0;
  DWORD secureFailureFlags = 0;
  int32_t contentLength = -1;
  std::vector<BYTE> responseBody;
  std::vector<std::u16string> headerLines;
  CompletionCallback completion = nullptr;
  void* completionContext = nullptr;
  uint32_t sendAttempts = 0;
  bool headersReceived = false;
  Session* session = nullptr;
  std::unique_ptr<Lane> lane;  // borrowed from the session for the current run
  bool requestOpen = false;    // cleared by Cancel: the run must end as cancelled
  bool running = false;        // a run has started and not yet completed
  // Stall timing of the current attempt, on the thread that drives the lane: the request starts
  // going out once connected; until its body is sent the send time-out applies, after that the
  // receive time-out, each counted from the last byte that moved.
  bool requestStarted = false;
  Clock::time_point lastActivity;
  curl_off_t lastMoved = -1;
  curl_slist* curlHeaders = nullptr;
  std::string curlUrl, curlProxy, curlUserAgent;
  std::vector<std::string> pendingHeaderLines;  // lines of the response being received
  CertificateCallback certificateCallback = nullptr;
  void* verifierContext = nullptr;
  // Guards every field above; held by every transfer callback and by the completion callback.
  std::recursive_mutex lock;
  std::condition_variable_any idle;  // signalled when a run completes

  void RecordError(DWORD code, const std::u16string& api) {
    if (error != 0) return;
    error = code;
    errorApi = api;
  }
  bool BeginRun(CompletionCallback callback, void* context);
  void Drive();
  void Complete();
  bool ConfigureTransfer();
  void ResetAttempt();
  // False when the run completed; true when the transfer was sent again.
  bool FinishTransfer(CURLcode code);
  bool ShouldResend() const;
  bool Bypassed() const;
  uint64_t BodyBytesToSend() const;
};

namespace {

// One transfer handle and the multi handle that drives it and keeps its connections. Used by one
// run at a time; the thread that drives the run is the only one that touches the handles, except
// for curl_multi_wakeup, which any thread may call.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string target;                        // scheme, host, port and pinning of the last run
  NorvHttpRequest::Impl* current = nullptr;  // the run using the lane
  // The pin check of the lane's handshakes, set from the run using the lane; it lives as long as
  // the lane's connections, so a handshake outside a run (none is expected) is refused.
  norv::curlwin::CertificateHook hook;
  std::atomic<bool> abandoned{false};  // the session is closing: end the run as cancelled

  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  bool Open() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    return multi != nullptr && easy != nullptr;
  }
};

struct Session {
  std::string userAgent;
  std::mutex mutex;                 // guards everything below
  std::condition_variable work;     // a queued run or closing, for idle worker threads
  std::condition_variable settled;  // a lane came back, for Close
  std::vector<std::unique_ptr<Lane>> idleLanes;
  std::unordered_set<Lane*> busyLanes;
  std::deque<NorvHttpRequest::Impl*> queue;  // runs from Send waiting for a worker thread
  size_t workers = 0;  // worker threads alive (detached; Close waits for them to end)
  size_t idleWorkers = 0;
  bool closing = false;

  explicit Session(std::string agent) : userAgent(std::move(agent)) {}

  // A lane for a run to target: preferably the idle lane used last for the same target, whose
  // connection is likely still open. Null when the session is closing or no lane can be made.
  std::unique_ptr<Lane> Borrow(const std::string& target, bool* closed) {
    std::unique_ptr<Lane> lane;
    *closed = false;
    {
      std::lock_guard guard(mutex);
      if (closing) {
        *closed = true;
        return nullptr;
      }
      auto it = std::find_if(idleLanes.rbegin(), idleLanes.rend(),
                             [&](const std::unique_ptr<Lane>& l) { return l->target == target; });
      if (it == idleLanes.rend() && !idleLanes.empty()) it = idleLanes.rbegin();
      if (it != idleLanes.rend()) {
        lane = std::move(*it);
        idleLanes.erase(std::next(it).base());
        busyLanes.insert(lane.get());
      }
    }
    if (!lane) {
      lane = std::make_unique<Lane>();
      if (!lane->Open()) return nullptr;
      std::lock_guard guard(mutex);
      if (closing) {
        *closed = true;
        return nullptr;
      }
      busyLanes.insert(lane.get());
    }
    curl_easy_reset(lane->easy);
    lane->target = target;
    return lane;
  }

  // Takes a lane back after its run. A lane that is not kept is destroyed after the session's
  // lock is released (closing its connections); the session is not touched after the lock, since
  // Close may destroy it as soon as the last lane is back.
  void Return(std::unique_ptr<Lane> lane) {
    std::unique_ptr<Lane> surplus;
    std::lock_guard guard(mutex);
    busyLanes.erase(lane.get());
    lane->current = nullptr;
    lane->hook.SetVerifier(nullptr, nullptr);
    if (closing || idleLanes.size() >= kMaxIdleLanes)
      surplus = std::move(lane);
    else
      idleLanes.push_back(std::move(lane));
    settled.notify_all();
  }

  // Hands a started run to a worker thread, starting one when none is free. False, with the run
  // not queued, when there is no thread to take it.
  bool Post(NorvHttpRequest::Impl* request) {
    std::lock_guard guard(mutex);
    queue.push_back(request);
    if (idleWorkers == 0 && workers < kMaxWorkerThreads) {
      try {
        std::thread([this] { Work(); }).detach();
        ++workers;
        return true;
      } catch (const std::system_error&) {
        if (workers == 0) {
          queue.pop_back();
          return false;
        }
      }
    }
    work.notify_one();
    return true;
  }

  void Work() {
    for (;;) {
      NorvHttpRequest::Impl* request;
      {
        std::unique_lock guard(mutex);
        ++idleWorkers;
        bool woken =
            work.wait_for(guard, kWorkerIdleTime, [this] { return !queue.empty() || closing; });
        --idleWorkers;
        if (queue.empty()) {
          if (!woken && !closing && workers == 1) continue;  // the last one stays for the next Send
          // The last touch of the session: Close may destroy it once the lock is released.
          --workers;
          settled.notify_all();
          return;
        }
        request = queue.front();
        queue.pop_front();
      }
      request->Drive();
    }
  }

  // Runs still in progress end as cancelled by the shutdown of their session; waits for them.
  void Close() {
    std::unique_lock guard(mutex);
    closing = true;
    for (Lane* lane : busyLanes) {
      lane->abandoned = true;
      curl_multi_wakeup(lane->multi);
    }
    work.notify_all();
    settled.wait(guard, [this] { return busyLanes.empty() && queue.empty() && workers == 0; });
    idleLanes.clear();
  }
};

std::once_flag g_curlInit;
std::once_flag g_sharedOnce;
Session* g_shared = nullptr;

void InitCurl() {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Session* NewSession(const std::u16string& userAgent) {
  InitCurl();
  return new Session(Narrow(userAgent));
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* request = static_cast<NorvHttpRequest::Impl*>(context);
  size_t n = size * count;
  std::lock_guard guard(request->lock);
  if (request->responseBody.size() + n > request->maxResponseSize) {
    request->responseBody.clear();
    request->responseBody.shrink_to_fit();
    request->RecordError(ERROR_NOT_ENOUGH_MEMORY, u"AsyncReadData");
    return 0;  // ends the transfer
  }
  request->responseBody.insert(request->responseBody.end(), data, data + n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* request = static_cast<NorvHttpRequest::Impl*>(context);
  size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::lock_guard guard(request->lock);
  if (line.rfind("HTTP/", 0) == 0) request->pendingHeaderLines.clear();  // a new response
  if (!line.empty()) {
    request->pendingHeaderLines.push_back(line);
    return n;
  }
  // The blank line ends a header block; informational (1xx) blocks are followed by the real one.
  long status = 0;
  if (!request->pendingHeaderLines.empty())
    status = NorvHttpRequest::StatusOfLine(request->pendingHeaderLines.front());
  if (status >= 200) {
    request->headersReceived = true;
    request->httpStatus = static_cast<DWORD>(status);
    request->headerLines.clear();
    for (const auto& h : request->pendingHeaderLines)
      request->headerLines.push_back(win32::Utf8ToUtf16(h));
  }
  return n;
}

// The request is about to go out on a connection. A connection whose handshake checked the pin in
// this attempt needs nothing more; a reused one skipped the handshake, so the pin is checked again
// against the certificate the connection was opened with.
int OnBeforeRequest(void* context, char*, char*, int, int) {
  auto* request = static_cast<NorvHttpRequest::Impl*>(context);
  std::lock_guard guard(request->lock);
  request->requestStarted = true;
  request->lastActivity = Clock::now();
  if (request->certificateCallback == nullptr || !request->secure) return CURL_PREREQFUNC_OK;
  return request->lane->hook.CheckBeforeRequest(request->lane->easy) ? CURL_PREREQFUNC_OK
                                                                     : CURL_PREREQFUNC_ABORT;
}

// Connections are not inherited by processes this one starts.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

const char* VerbOf(int32_t method) {
  switch (method) {
    case NorvHttpRequest::Head:
      return "HEAD";
    case NorvHttpRequest::Put:
      return "PUT";
    case NorvHttpRequest::Post:
      return "POST";
    case NorvHttpRequest::Patch:
      return "PATCH";
    case NorvHttpRequest::Delete:
      return "DELETE";
    default:
      return "GET";
  }
}

}  // namespace

// ---- Impl: running ----

bool NorvHttpRequest::Impl::Bypassed() const {
  std::u16string_view list = proxyBypass;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(u"; \t,", start);
    if (end == std::u16string_view::npos) end = list.size();
    std::u16string_view entry = list.substr(start, end - start);
    if (!entry.empty()) {
      if (entry == u"<local>") {
        if (host.find(u'.') == std::u16string::npos) return true;
      } else {
        if (auto scheme = entry.find(u"://"); scheme != std::u16string_view::npos)
          entry = entry.substr(scheme + 3);
        if (WildcardMatch(entry, host)) return true;
      }
    }
    start = end + 1;
  }
  return false;
}

bool NorvHttpRequest::Impl::ConfigureTransfer() {
  CURL* e = lane->easy;
  std::u16string objectPath = path.empty() ? u"/" : path;
  if (objectPath[0] != u'/') objectPath.insert(objectPath.begin(), u'/');
  curlUrl = std::string(secure ? "https://" : "http://") + Narrow(host) + ":" +
            std::to_string(port & 0xFFFF) + Narrow(objectPath);
  curlUserAgent = session->userAgent;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, curlUrl.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  set(CURLOPT_USERAGENT, curlUserAgent.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are followed as the platform's HTTP services do by default: never from https to http.
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  // The connection, its TLS handshake included; the send and receive time-outs are the stall
  // timers of Drive.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
  // With a pinned certificate the pin alone decides, in the handshake (no chain, name or date
  // check); otherwise the chain checks with the machine's trusted roots.
  if (secure)
    ok = ok && lane->hook.Install(e, /*checkHostWithVerifier=*/false,
                                  /*installBeforeRequest=*/false);
  else
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PREREQFUNCTION, OnBeforeRequest);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  if (!proxy.empty() && !Bypassed()) {
    std::u16string server = proxy;
    // "http=a:1;https=b:2" names a proxy per scheme.
    if (server.find(u'=') != std::u16string::npos) {
      std::u16string wanted = secure ? u"https=" : u"http=";
      std::u16string chosen;
      size_t pos = 0;
      while (pos < server.size()) {
        size_t end = server.find(u';', pos);
        if (end == std::u16string::npos) end = server.size();
        std::u16string item = server.substr(pos, end - pos);
        if (item.size() > wanted.size() && EqualsIgnoreCase(item.substr(0, wanted.size()), wanted))
          chosen = item.substr(wanted.size());
        pos = end + 1;
      }
      server = chosen;
    }
    if (!server.empty()) {
      curlProxy = Narrow(server);
      if (curlProxy.find("://") == std::string::npos) curlProxy = "http://" + curlProxy;
      set(CURLOPT_PROXY, curlProxy.c_str());
    }
  } else {
    set(CURLOPT_PROXY, "");  // no proxy, and none from the environment
  }
  curl_slist_free_all(curlHeaders);
  curlHeaders = curl_slist_append(nullptr, "Expect:");
  size_t pos = 0;
  while (pos < extraHeaders.size()) {
    size_t end = extraHeaders.find(u"\r\n", pos);
    if (end == std::u16string::npos) end = extraHeaders.size();
    if (end > pos)
      curlHeaders =
          curl_slist_append(curlHeaders, Narrow(extraHeaders.substr(pos, end - pos)).c_str());
    pos = end + 2;
  }
  set(CURLOPT_HTTPHEADER, curlHeaders);
  switch (method) {
    case Head:
      set(CURLOPT_NOBODY, 1L);
      break;
    case Put:
    case Post:
    case Patch:
      set(CURLOPT_CUSTOMREQUEST, VerbOf(method));
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
      break;
    case Delete:
      set(CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    default:
      set(CURLOPT_HTTPGET, 1L);
      break;
  }
  return ok;
}

uint64_t NorvHttpRequest::Impl::BodyBytesToSend() const {
  return (method == Put || method == Post || method == Patch) ? body.size() : 0;
}

void NorvHttpRequest::Impl::ResetAttempt() {
  requestStarted = false;
  lane->hook.BeginAttempt();
  lastMoved = -1;
  lastActivity = Clock::now();
}

// Starts a run (under the lock): resets the run state, borrows a lane and adds the configured
// transfer to it. False when the run already completed, on the calling thread.
bool NorvHttpRequest::Impl::BeginRun(CompletionCallback callback, void* context) {
  error = 0;
  errorApi.clear();
  httpStatus = 0;
  secureFailureFlags = 0;
  contentLength = -1;
  headersReceived = false;
  responseBody.clear();
  headerLines.clear();
  pendingHeaderLines.clear();
  sendAttempts = 0;
  completion = callback;
  completionContext = context;
  running = true;
  if (session == nullptr) {
    RecordError(ERROR_INVALID_HANDLE, u"WinHttpConnect");
    Complete();
    return false;
  }
  if (host.empty() || host.size() > kMaxHostLength) {
    RecordError(ERROR_WINHTTP_INVALID_URL, u"WinHttpConnect");
    Complete();
    return false;
  }
  std::string target = std::string(secure ? "https://" : "http://") + Narrow(host) + ":" +
                       std::to_string(port & 0xFFFF) +
                       (certificateCallback != nullptr ? " pinned" : "");
  bool closed = false;
  lane = session->Borrow(target, &closed);
  if (!lane) {
    RecordError(closed ? ERROR_WINHTTP_SHUTDOWN : ERROR_NOT_ENOUGH_MEMORY, u"WinHttpOpenRequest");
    Complete();
    return false;
  }
  lane->current = this;
  lane->hook.SetVerifier(certificateCallback, verifierContext);
  if (!ConfigureTransfer()) {
    RecordError(ERROR_INVALID_PARAMETER,
                proxy.empty() ? u"WinHttpSetOption" : u"WinHttpSetOption[proxy]");
    Complete();
    return false;
  }
  ResetAttempt();
  sendAttempts = 1;
  if (curl_multi_add_handle(lane->multi, lane->easy) != CURLM_OK) {
    RecordError(ERROR_NOT_ENOUGH_MEMORY, u"WinHttpSendRequest");
    Complete();
    return false;
  }
  requestOpen = true;
  return true;
}

// Drives the run's lane until the run completes: curl moves the bytes; a cancel, the session's
// shutdown and the stall timers end the transfer from here.
void NorvHttpRequest::Impl::Drive() {
  CURLM* multi;
  {
    std::lock_guard guard(lock);
    multi = lane->multi;
    if (!requestOpen || lane->abandoned) {  // cancelled before anything went out
      curl_multi_remove_handle(multi, lane->easy);
      RecordError(ERROR_WINHTTP_OPERATION_CANCELLED, u"AsyncGeneric");
      Complete();
      return;
    }
  }
  for (;;) {
    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    bool done = false;
    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
      if (message->msg == CURLMSG_DONE) {
        done = true;
        code = message->data.result;
      }
    int waitMs;
    {
      std::lock_guard guard(lock);
      if (!requestOpen || lane->abandoned) {
        curl_multi_remove_handle(multi, lane->easy);
        RecordError(ERROR_WINHTTP_OPERATION_CANCELLED, u"AsyncGeneric");
        Complete();
        return;
      }
      if (done) {
        curl_multi_remove_handle(multi, lane->easy);
        if (!FinishTransfer(code)) return;
        continue;
      }
      auto now = Clock::now();
      bool sending = false;
      if (requestStarted) {
        curl_off_t up = 0, down = 0;
        long headerBytes = 0;
        curl_easy_getinfo(lane->easy, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(lane->easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(lane->easy, CURLINFO_HEADER_SIZE, &headerBytes);
        curl_off_t moved = up + down + headerBytes;
        if (moved != lastMoved) {
          lastMoved = moved;
          lastActivity = now;
        }
        sending = static_cast<uint64_t>(up) < BodyBytesToSend() && down == 0 && headerBytes == 0;
      }
      waitMs = 1000;
      if (requestStarted) {
        auto deadline =
            lastActivity + std::chrono::milliseconds(sending ? sendTimeoutMs : receiveTimeoutMs);
        if (now >= deadline) {
          curl_multi_remove_handle(multi, lane->easy);
          RecordError(ERROR_WINHTTP_TIMEOUT, sending           ? u"AsyncSendRequest"
                                             : headersReceived ? u"AsyncReadData"
                                                               : u"AsyncReceiveResponse");
          Complete();
          return;
        }
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        waitMs = static_cast<int>(std::min<int64_t>(remaining, waitMs));
      }
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
}

bool NorvHttpRequest::Impl::ShouldResend() const {
  if (error == ERROR_WINHTTP_RESEND_REQUEST) return sendAttempts < kMaxResendsForResendRequest;
  if (error == ERROR_WINHTTP_SECURE_FAILURE && errorApi != u"CertVerifierCallback" &&
      (secureFailureFlags == kSecureChannelError || secureFailureFlags == kSecurityBufferTooSmall))
    return sendAttempts < kMaxResendsForSecureChannel;
  return false;
}

bool NorvHttpRequest::Impl::FinishTransfer(CURLcode code) {
  CURL* easy = lane->easy;
  if (code != CURLE_OK && error == 0) {
    norv::curlwin::Failure failure =
        norv::curlwin::FailureFromCurl(easy, code, headersReceived, lane->hook.Refused());
    if (failure.secureFlags != 0) secureFailureFlags = failure.secureFlags;
    RecordError(failure.error, failure.api);
  }
  if (code != CURLE_OK && ShouldResend()) {
    // Send again on the same transfer; the new attempt starts from an empty response.
    error = 0;
    errorApi.clear();
    headersReceived = false;
    httpStatus = 0;
    responseBody.clear();
    headerLines.clear();
    pendingHeaderLines.clear();
    sendAttempts += 1;
    ResetAttempt();
    if (curl_multi_add_handle(lane->multi, easy) == CURLM_OK) return true;
    RecordError(ERROR_WINHTTP_CONNECTION_ERROR, u"WinHttpSendRequest");
  }
  Complete();
  return false;
}

void NorvHttpRequest::Impl::Complete() {
  if (headersReceived) {
    contentLength = NorvHttpRequest::ContentLengthOf(headerLines);
  } else {
    httpStatus = 0;
  }
  if (lane) {
    // The connection stays in the lane for the session's next request.
    curl_multi_remove_handle(lane->multi, lane->easy);
    session->Return(std::move(lane));
  }
  curl_slist_free_all(curlHeaders);
  curlHeaders = nullptr;
  requestOpen = false;
  running = false;
  CompletionCallback callback = completion;
  void* context = completionContext;
  if (callback != nullptr) callback(context, owner);
  idle.notify_all();
}

// ---- NorvHttpRequest ----

NorvHttpRequest::NorvHttpRequest() : NorvHttpRequest(SharedSession()) {}

NorvHttpRequest::NorvHttpRequest(HINTERNET session) : impl_(new Impl) {
  impl_->owner = this;
  impl_->session = static_cast<Session*>(session);
}

NorvHttpRequest::~NorvHttpRequest() {
  {
    std::unique_lock guard(impl_->lock);
    if (impl_->running) {
      Cancel();
      impl_->idle.wait(guard, [this] { return !impl_->running; });
    }
  }
  delete impl_;
}

HINTERNET NorvHttpRequest::OpenSession(const std::u16string& userAgent) {
  return NewSession(userAgent);
}

void NorvHttpRequest::CloseSession(HINTERNET session) {
  if (session == nullptr || session == g_shared) return;
  std::unique_ptr<Session> s(static_cast<Session*>(session));
  s->Close();
}

HINTERNET NorvHttpRequest::SharedSession() {
  std::call_once(g_sharedOnce, [] {
    g_shared = NewSession(u"NorvHttpRequest/Win32");
    // The workers must be gone before the process tears down curl and OpenSSL.
    if (g_shared != nullptr) std::atexit([] { g_shared->Close(); });
  });
  return g_shared;
}

void NorvHttpRequest::SetServer(const std::u16string& host, uint32_t port, bool secure) {
  impl_->host = host;
  impl_->port = port;
  impl_->secure = secure;
}

void NorvHttpRequest::SetPath(const std::u16string& path) { impl_->path = path; }

bool NorvHttpRequest::SetUrl(const std::u16string& url) {
  auto schemeEnd = url.find(u"://");
  if (schemeEnd == std::u16string::npos) return false;
  std::u16string scheme = url.substr(0, schemeEnd);
  bool secure;
  if (EqualsIgnoreCase(scheme, u"https"))
    secure = true;
  else if (EqualsIgnoreCase(scheme, u"http"))
    secure = false;
  else
    return false;
  size_t hostStart = schemeEnd + 3;
  size_t pathStart = url.find_first_of(u"/?#", hostStart);
  std::u16string authority = url.substr(
      hostStart, pathStart == std::u16string::npos ? std::u16string::npos : pathStart - hostStart);
  if (authority.find(u'@') != std::u16string::npos)
    authority = authority.substr(authority.rfind(u'@') + 1);
  std::u16string host = authority;
  uint32_t port = secure ? 443 : 80;
  auto colon = authority.rfind(u':');
  auto bracket = authority.rfind(u']');
  if (colon != std::u16string::npos && (bracket == std::u16string::npos || colon > bracket)) {
    std::u16string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of(u"0123456789") != std::u16string::npos)
      return false;
    uint32_t value = static_cast<uint32_t>(std::stoul(Narrow(digits)));
    if (value > 65535) return false;
    port = value;
    host = authority.substr(0, colon);
  }
  if (host.empty() || host.size() > kMaxHostLength) return false;
  std::u16string rest = pathStart == std::u16string::npos ? u"" : url.substr(pathStart);
  if (auto hash = rest.find(u'#'); hash != std::u16string::npos) rest = rest.substr(0, hash);
  impl_->host = host;
  impl_->port = port;
  impl_->secure = secure;
  impl_->path = rest;
  return true;
}

void NorvHttpRequest::SetMethod(int32_t method) { impl_->method = method; }

void NorvHttpRequest::SetBody(const void* data, size_t length) {
  auto* bytes = static_cast<const BYTE*>(data);
  impl_->body.assign(bytes, bytes + (bytes != nullptr ? length : 0));
}

void NorvHttpRequest::SetBody(const std::string& body) { SetBody(body.data(), body.size()); }

void NorvHttpRequest::SetBody(std::vector<uint8_t>&& body) { impl_->body = std::move(body); }

void NorvHttpRequest::AddHeader(const std::u16string& name, const std::u16string& value) {
  impl_->extraHeaders += name + u": " + value + u"\r\n";
}

bool NorvHttpRequest::AddTransactionIdHeader() {
  if (!impl_->transactionId.empty()) return false;
  bool ok = false;
  uint32_t a = RandomUint32(&ok);
  uint32_t b = RandomUint32(&ok);
  char16_t buffer[22];
  if (_snwprintf_s(buffer, 22, _TRUNCATE, u"0000-%08x%08x", a, b) < 0) return false;
  impl_->transactionId = buffer;
  AddHeader(u"X-Transaction", impl_->transactionId);
  return true;
}

std::u16string NorvHttpRequest::GetTransactionId() const { return impl_->transactionId; }

void NorvHttpRequest::SetProxy(const std::u16string& server, const std::u16string& bypass) {
  impl_->proxy = server;
  if (bypass.empty())
    impl_->proxyBypass = u"<local>";
  else if (bypass.find(u"<local>") != std::u16string::npos)
    impl_->proxyBypass = bypass;
  else
    impl_->proxyBypass = bypass + u";<local>";
}

void NorvHttpRequest::SetTimeouts(uint32_t connectSeconds, uint32_t sendSeconds,
                                  uint32_t receiveSeconds) {
  auto ms = [](uint32_t s) { return s == 0 ? kDefaultTimeoutMs : s * 1000; };
  impl_->connectTimeoutMs = ms(connectSeconds);
  impl_->sendTimeoutMs = ms(sendSeconds);
  impl_->receiveTimeoutMs = ms(receiveSeconds);
}

void NorvHttpRequest::SetMaxResponseSize(uint32_t bytes) { impl_->maxResponseSize = bytes; }

void NorvHttpRequest::SetCertificateVerifier(CertificateCallback callback, void* context) {
  impl_->certificateCallback = callback;
  impl_->verifierContext = context;
}

void NorvHttpRequest::Send(CompletionCallback callback, void* context) {
  std::lock_guard guard(impl_->lock);
  if (impl_->BeginRun(callback, context) && !impl_->session->Post(impl_)) {
    impl_->RecordError(ERROR_NOT_ENOUGH_MEMORY, u"WinHttpSendRequest");
    impl_->Complete();
  }
}

int NorvHttpRequest::Execute(HANDLE stopEvent) {
  if (stopEvent == nullptr) {
    // Nothing to wait for but the run itself: drive it here, with no thread in between.
    bool started;
    {
      std::lock_guard guard(impl_->lock);
      started = impl_->BeginRun(nullptr, nullptr);
    }
    if (started) impl_->Drive();
    return GetResult();
  }
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) {
    std::lock_guard guard(impl_->lock);
    impl_->error = ERROR_NOT_ENOUGH_MEMORY;
    impl_->errorApi = u"CreateEvent";
    return GetResult();
  }
  Send([](void* context, NorvHttpRequest*) { SetEvent(static_cast<HANDLE>(context)); }, done);
  HANDLE handles[2] = {done, stopEvent};
  DWORD waited = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (waited != WAIT_OBJECT_0) {
    Cancel();
    WaitForSingleObject(done, INFINITE);
  }
  CloseHandle(done);
  return GetResult();
}

void NorvHttpRequest::Cancel() {
  std::lock_guard guard(impl_->lock);
  if (!impl_->requestOpen) return;
  impl_->requestOpen = false;
  // The thread driving the run wakes, sees the cancel and completes the run.
  curl_multi_wakeup(impl_->lane->multi);
}

int NorvHttpRequest::GetResult() const {
  DWORD error = impl_->error;
  if (error == 0) return impl_->httpStatus >= 200 && impl_->httpStatus <= 399 ? Ok : HttpError;
  if (error == ERROR_WINHTTP_SHUTDOWN || error == ERROR_WINHTTP_OPERATION_CANCELLED)
    return Cancelled;
  if (error == ERROR_WINHTTP_TIMEOUT) return TimedOut;
  if (error == ERROR_WINHTTP_SECURE_FAILURE) return SecureFailure;
  return OtherFailure;
}

DWORD NorvHttpRequest::GetWinHttpError() const { return impl_->error; }
DWORD NorvHttpRequest::GetHttpStatus() const { return impl_->httpStatus; }

std::u16string NorvHttpRequest::GetErrorDescription() const {
  char16_t buffer[1024];
  int n;
  if (impl_->error == ERROR_WINHTTP_SECURE_FAILURE)
    n = _snwprintf_s(buffer, 1024, _TRUNCATE, u"%s SSL fail: %lu [0x%08x]", impl_->errorApi.c_str(),
                     impl_->error, impl_->secureFailureFlags);
  else if (impl_->error != 0)
    n = _snwprintf_s(buffer, 1024, _TRUNCATE, u"%s failed: %lu", impl_->errorApi.c_str(),
                     impl_->error);
  else
    n = _snwprintf_s(buffer, 1024, _TRUNCATE, u"HTTP %lu", impl_->httpStatus);
  if (n < 0) return {};
  std::u16string description(buffer, static_cast<size_t>(n));
  if (!impl_->transactionId.empty()) description += u" - txid: " + impl_->transactionId;
  return description;
}

bool NorvHttpRequest::GetResponseText(std::string& out) const {
  out.clear();
  for (BYTE b : impl_->responseBody)
    if (!(b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x1F && b <= 0xF5))) return false;
  out.assign(impl_->responseBody.begin(), impl_->responseBody.end());
  return true;
}

std::vector<std::u16string> NorvHttpRequest::GetResponseHeaderLines() const {
  return impl_->headerLines;
}
int32_t NorvHttpRequest::GetContentLength() const { return impl_->contentLength; }
const std::vector<BYTE>& NorvHttpRequest::GetResponseBody() const { return impl_->responseBody; }

void NorvHttpRequest::ParseHeaderLines(
    const std::vector<std::u16string>& lines,
    std::vector<std::pair<std::u16string, std::u16string>>& out) {
  out.clear();
  for (const auto& line : lines) {
    auto colon = line.find(u':');
    if (colon == std::u16string::npos || colon == 0) continue;
    auto value = line.find_first_not_of(u' ', colon + 1);
    if (value == std::u16string::npos) continue;
    out.emplace_back(line.substr(0, colon), line.substr(value));
  }
}

long NorvHttpRequest::StatusOfLine(const std::string& statusLine) {
  auto space = statusLine.find(' ');
  if (space == std::string::npos) return 0;
  return std::strtol(statusLine.c_str() + space + 1, nullptr, 10);
}

int32_t NorvHttpRequest::ContentLengthOf(const std::vector<std::u16string>& lines) {
  int32_t contentLength = -1;
  for (const auto& line : lines) {
    auto colon = line.find(u':');
    if (colon == std::u16string::npos ||
        !EqualsIgnoreCase(line.substr(0, colon), u"Content-Length"))
      continue;
    std::string value = Narrow(line.substr(colon + 1));
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    if (end != value.c_str() && n >= 0 && n <= INT32_MAX) contentLength = static_cast<int32_t>(n);
  }
  return contentLength;
}

uint32_t NorvHttpRequest::GetConnectTimeoutMs() const { return impl_->connectTimeoutMs; }
uint32_t NorvHttpRequest::GetSendTimeoutMs() const { return impl_->sendTimeoutMs; }
uint32_t NorvHttpRequest::GetReceiveTimeoutMs() const { return impl_->receiveTimeoutMs; }
std::u16string NorvHttpRequest::GetProxyBypass() const { return impl_->proxyBypass; }
std::u16string NorvHttpRequest::GetHost() const { return impl_->host; }
uint32_t NorvHttpRequest::GetPort() const { return impl_->port; }
std::u16string NorvHttpRequest::GetPath() const { return impl_->path; }
bool NorvHttpRequest::IsSecure() const { return impl_->secure; }
uint32_t NorvHttpRequest::GetSendAttempts() const { return impl_->sendAttempts; }

uint32_t GetRandomBackoffDelay(uint32_t attempt, uint32_t maximum, uint32_t base) {
  if (attempt == 0) return 0;
  uint32_t d = base;
  for (uint32_t i = 1; i < attempt; ++i) {
    if (d & 0x80000000u) break;
    d <<= 1;
  }
  if (d >= maximum) d = maximum;
  if (d == 0) return 0;
  bool ok = false;
  uint32_t r = RandomUint32(&ok);
  if (!ok) r = 0xAAAAAAAAu;
  return r % d;
}
