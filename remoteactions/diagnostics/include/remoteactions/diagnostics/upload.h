// The diagnostics upload: sends a finished diagnostics archive to the back end in one HTTPS PUT.
// The target comes from the action's parameters (custom URL mode: chain and host-name checks, no
// token) or from the machine's settings (default mode: the pinned certificate and the machine's
// bearer token). Every outcome is one integer code (UploadCode).
// Threads: an HttpRequestPreparer and a FileUploader belong to the "norvdiag" worker thread that
// runs the upload; the HTTP client's thread only signals the uploader's completion event. The
// client-authentication library is bound once per process (under the delay-load lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norv/cert_verifier.h"
#include "win32/owners.h"

class NorvHttpRequest;

namespace remoteactions::diagnostics {

// The outcome codes of an upload.
enum UploadCode : int {
  kUploaded = 0,
  kBadActionMode = 2,
  kNoServerAddress = 2001,
  kNoServerPort = 2002,
  kArchiveNotOpened = 3002,
  kArchiveSizeUnreadable = 3003,
  kArchiveTooLarge = 3004,
  kBodyPreparationFailed = 3005,
  kArchiveShortRead = 3006,
  kNoBearerToken = 3007,
  kCertificatesNotInstalled = 3008,
  kHttpOtherResult = 3100,
  kHttpCancelled = 3101,
  kHttpError = 3102,
  kHttpOtherFailure = 3103,
  kHttpTimedOut = 3104,
  kHttpSecureFailure = 3105,
  kHttpBadRequest = 3201,
};

// The largest archive that is sent: 200 MiB.
inline constexpr int64_t kMaxArchiveSize = 200ll * 1024 * 1024;

enum ActionMode : int { kModeUninitialized = 0, kModeDefault = 1, kModeCustomUrl = 2 };

// The settings the target and the proxy come from.
inline constexpr char16_t kServerAddressKey[] =
    u"windows.collect_norvdiag_remote_action.server_address";
inline constexpr char16_t kServerPortKey[] = u"windows.collect_norvdiag_remote_action.server_port";
inline constexpr char16_t kProxyKey[] = u"windows.mossel2.current_proxy";
inline constexpr char16_t kProxyBypassKey[] = u"windows.mossel2.proxy_bypass_list";
// The default mode's object path.
inline constexpr char16_t kDefaultUploadPath[] = u"/upload/package/norvdiag";

// One upload request.
struct HttpRequestData {
  int actionMode = kModeUninitialized;  // an ActionMode; other values are refused with code 2
  std::u16string host;
  std::u16string urlPath;
  uint16_t port = 0;
  std::u16string proxy;
  std::u16string proxyBypassList;
  std::u16string fileFullName;  // the archive, a path of the machine ("C:\...")
};

// Fills the target of a request from the action's parameters or from the settings.
class HttpRequestPreparer {
 public:
  // settingsHandle: the plug-in's settings handle of the client "remote_action_handler" (not
  // owned). Binds the settings client library (family 100) when it is not bound yet.
  explicit HttpRequestPreparer(void* settingsHandle);

  // Host, URL path, port, mode, proxy and bypass list of `request`; 0, or 2001/2002 when default
  // mode has no target in the settings.
  int prepareHttpRequestData(const std::u16string& actionParams, HttpRequestData& request);

  // Custom URL mode's target from the parameters ({"url": {"host", "path", "port"}}): true, with
  // host, path and port set, only for a valid target (a DNS name or IP literal, a path from "/"
  // without blanks, control characters or fragment, a port of 1 to 65535); false, changing
  // nothing, for every other text. Never throws.
  static bool parseHttpRequestFromParams(const std::u16string& actionParams,
                                         HttpRequestData& request);
  // The checks of a custom target, one by one.
  static bool IsValidHost(const std::u16string& host);
  static bool IsValidPath(const std::u16string& path);

 private:
  int doPrepareHttpRequestData(const std::u16string& actionParams, HttpRequestData& request);
  int parseHttpRequestFromZendra(HttpRequestData& request);
  // A text setting; the empty text when it is missing or unreadable (logged at debug level).
  std::u16string readText(const char16_t* path);

  void* settingsHandle_;
  bool settingsClientBound_ = false;
};

class IBearerTokenProvider {
 public:
  // The machine account's bearer token; false when there is none.
  virtual bool getBearerToken(std::u16string& token) = 0;
  virtual ~IBearerTokenProvider() = default;
};

// The token from the client-authentication library (Quillet, bound in family 100).
class BearerTokenProvider : public IBearerTokenProvider {
 public:
  bool getBearerToken(std::u16string& token) override;
};

class IFileUploader {
 public:
  virtual ~IFileUploader() = default;
  virtual int upload(const HttpRequestData& request) = 0;
  virtual int readFile(const std::u16string& path, std::vector<uint8_t>& bytes) = 0;
  virtual IBearerTokenProvider& getBearerTokenProvider() = 0;
};

class FileUploader : public IFileUploader {
 public:
  // stopEvent: the plug-in's stop event (not owned; may be null for none); a signalled stop
  // cancels a transfer in progress.
  explicit FileUploader(HANDLE stopEvent);
  ~FileUploader() override;
  FileUploader(const FileUploader&) = delete;
  FileUploader& operator=(const FileUploader&) = delete;

  // Sends the archive; returns when the request has ended (after its completion callback, also
  // when stopped). No retry.
  int upload(const HttpRequestData& request) override;
  int readFile(const std::u16string& path, std::vector<uint8_t>& bytes) override;
  // Created on first use; owned by the uploader.
  IBearerTokenProvider& getBearerTokenProvider() override;

 private:
  static void onHttpRequestFinishCallback(void* context, NorvHttpRequest* request);
  int setCertificate(const HttpRequestData& request, NorvHttpRequest& http);
  int addHeaders(const HttpRequestData& request, NorvHttpRequest& http);
  int preparePostData(const HttpRequestData& request, NorvHttpRequest& http);
  void doSendFileToServer(NorvHttpRequest& http);
  bool waitStopOrSendFinish();
  void waitAbortFinish();
  static int getSendingResultCode(const NorvHttpRequest& http);

  HANDLE stopEvent_;
  win32::UniqueHandle completionEvent_;
  std::unique_ptr<IBearerTokenProvider> tokenProvider_;
  VoraCertVerifier verifier_;
};

// Reads an archive whole into memory.
class FileReader {
 public:
  // Opens the file without following a link and as a regular file only (else 3002); 3003 for a
  // size of 0 or one that cannot be read, 3004 above kMaxArchiveSize, 3006 for a short read; 0
  // with `bytes` holding the file.
  static int readFile(const std::u16string& path, std::vector<uint8_t>& bytes);
};

// The HTTP result of a request (0 to 5) as an upload code.
int UploadCodeOfHttpResult(int result, uint32_t httpStatus);

}  // namespace remoteactions::diagnostics
