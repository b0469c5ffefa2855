// NorvHttpRequest: the one HTTPS client of the system. A request is configured, run (with a
// completion callback, or blocking with a stop event that cancels it), read, and may be run again.
// Requests run on a session (the process-wide one, or one the caller opens), which keeps their
// connections open for the next requests. A run started with Send is driven by one of the
// session's worker threads; the completion callback runs there, once per run, with the request's
// lock held. Execute without a stop event drives its run on the calling thread.
// Threads: configure and read results only while no run is in progress; Send, Execute and Cancel
// may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "norv/winhttp_errors.h"
#include "win32/base.h"

// A session: the connection cache, TLS settings and worker thread that requests share.
using HINTERNET = void*;

class NorvHttpRequest {
 public:
  enum Method : int32_t { Head = 0, Get = 1, Put = 2, Post = 3, Patch = 4, Delete = 5 };

  // Result classes of GetResult.
  enum Result : int {
    Ok = 0,
    Cancelled = 1,
    HttpError = 2,
    OtherFailure = 3,
    TimedOut = 4,
    SecureFailure = 5
  };

  using CompletionCallback = void (*)(void* context, NorvHttpRequest* request);
  using CertificateCallback = bool (*)(void* verifierContext, const BYTE* certificate,
                                       DWORD length);

  // A request on the process-wide session (user agent "NorvHttpRequest/Win32").
  NorvHttpRequest();
  // A request on a session from OpenSession.
  explicit NorvHttpRequest(HINTERNET session);
  // Waits for a run still in progress (cancelling it) before the state goes.
  ~NorvHttpRequest();
  NorvHttpRequest(const NorvHttpRequest&) = delete;
  NorvHttpRequest& operator=(const NorvHttpRequest&) = delete;

  // Opens a session that the caller keeps; null when it cannot be opened.
  static HINTERNET OpenSession(const std::u16string& userAgent);
  // Closes a session from OpenSession after its requests have ended; null is ignored.
  static void CloseSession(HINTERNET session);
  // The process-wide session, opened on first use (null when that failed).
  static HINTERNET SharedSession();

  void SetServer(const std::u16string& host, uint32_t port, bool secure);
  void SetPath(const std::u16string& path);
  // Splits an http or https URL into host, port, secure and path with query; false, changing
  // nothing, when it does not split.
  bool SetUrl(const std::u16string& url);
  void SetMethod(int32_t method);
  void SetBody(const void* data, size_t length);
  void SetBody(const std::string& body);
  // Takes the bytes over without a copy (a large upload is held in memory once).
  void SetBody(std::vector<uint8_t>&& body);
  void AddHeader(const std::u16string& name, const std::u16string& value);
  // Adds the "X-Transaction" header with a new random id; false when the request has one already.
  bool AddTransactionIdHeader();
  std::u16string GetTransactionId() const;
  void SetProxy(const std::u16string& server, const std::u16string& bypass);
  // Seconds each; 0 means 60. Connect: reaching the server, TLS handshake included; send: the
  // request stops moving for that long; receive: no byte of the answer arrives for that long.
  void SetTimeouts(uint32_t connectSeconds, uint32_t sendSeconds, uint32_t receiveSeconds);
  void SetMaxResponseSize(uint32_t bytes);
  void SetCertificateVerifier(CertificateCallback callback, void* context);

  // Starts a run; the callback is called exactly once when it ends.
  void Send(CompletionCallback callback, void* context);
  // Runs and waits; a signalled stop event (may be null) cancels the run. Returns GetResult().
  int Execute(HANDLE stopEvent);
  // Aborts the run in progress; it then ends with ERROR_WINHTTP_OPERATION_CANCELLED.
  void Cancel();

  int GetResult() const;
  DWORD GetWinHttpError() const;
  DWORD GetHttpStatus() const;
  std::u16string GetErrorDescription() const;
  // The body when every byte is text (tab, LF, CR or 0x1F-0xF5); false and empty otherwise.
  bool GetResponseText(std::string& out) const;
  std::vector<std::u16string> GetResponseHeaderLines() const;
  // Content-Length of the response, -1 when absent.
  int32_t GetContentLength() const;
  const std::vector<BYTE>& GetResponseBody() const;
  // Each "Name: value" line as (name, value), the value without its leading blanks; lines without
  // a name or a value are left out.
  static void ParseHeaderLines(const std::vector<std::u16string>& lines,
                               std::vector<std::pair<std::u16string, std::u16string>>& out);
  // The status code of a response's status line ("HTTP/1.1 200 OK"); 0 when it has none.
  static long StatusOfLine(const std::string& statusLine);
  // The last Content-Length of a header block that reads as a number of 0 to INT32_MAX; -1 for
  // none.
  static int32_t ContentLengthOf(const std::vector<std::u16string>& lines);

  // Read back the configuration (tests, logs).
  uint32_t GetConnectTimeoutMs() const;
  uint32_t GetSendTimeoutMs() const;
  uint32_t GetReceiveTimeoutMs() const;
  std::u16string GetProxyBypass() const;
  std::u16string GetHost() const;
  uint32_t GetPort() const;
  std::u16string GetPath() const;
  bool IsSecure() const;
  // Number of sends the last run made (resends included).
  uint32_t GetSendAttempts() const;

  struct Impl;

 private:
  Impl* impl_;
};

// A random delay for the next retry: 0 for attempt 0, else a value in [0, d) where d is base
// doubled attempt - 1 times (no longer once the top bit is set), capped at maximum.
uint32_t GetRandomBackoffDelay(uint32_t attempt, uint32_t maximum, uint32_t base);
