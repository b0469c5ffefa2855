/*
 * Pushes a finished archive to a server as the body of one HTTPS PUT and reduces the outcome to
 * one integer code, 0 meaning sent. upload configures the request, then runs the certificate,
 * header and body steps in that order; the first non-zero code ends the attempt before anything is
 * sent. In default mode the first two steps install the verifier and add a bearer token, in custom
 * URL mode they add nothing. The sending thread then blocks until the completion callback sets an
 * event, or until the stop event leads to a cancel and a second wait.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "imports.h"
#include "norv/http_request.h"
#include "norv/logging/log_message.h"
#include "remoteactions/diagnostics/upload.h"
#include "win32/no_follow.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace remoteactions::diagnostics {
namespace {

using norv::logging::LogMessage;

constexpr char16_t kUploadScope[] = u"FileUploader::upload";
// The well-known SID of the LocalSystem account, whose token the client-authentication library is
// asked for.
constexpr char16_t kMachineSid[] = u"S-1-5-18";

// A path as the log writes it: in double quotes, every quote and backslash escaped.
std::u16string QuotedPath(const std::u16string& path) {
  std::u16string out = u"\"";
  for (char16_t c : path) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  out += u'"';
  return out;
}

// A token goes into a header line: only visible ASCII, so that it can never end the line.
bool IsHeaderSafe(const std::u16string& token) {
  // The range runs from '!' (0x21) to '~' (0x7E), so a blank (0x20), CR and LF are all refused. An
  // empty token passes this loop, which is why addHeaders tests for emptiness separately.
  for (char16_t c : token)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::mutex g_clientAuthBindLock;  // guards g_clientAuthBound
bool g_clientAuthBound = false;

// Binds the client-authentication library before its first use. The lock is held across the load,
// so a second caller waits and then finds the flag set instead of loading again. The flag is set
// only after success: a failed load is tried again on the next call.
bool initLibInstance() {
  std::lock_guard<std::mutex> guard(g_clientAuthBindLock);
  if (g_clientAuthBound) return true;
  DelayLoadErrorInfo error{};
  int code = DelayLoadLibrary(100, norvdiag_imports::TolmClientAuth_DelayLoadInitialize, &error);
  if (code != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"BearerTokenProvider::initLibInstance")
        << "Failed to delay load client auth library! Error = " << code;
    return false;
  }
  LogMessage(NORV_TOLM_LOG_DEBUG, u"BearerTokenProvider::initLibInstance")
      << "Delay load client auth library successfully";
  g_clientAuthBound = true;
  return true;
}

// Opens a path of the machine for reading without following a link in any component below its
// drive, and without waiting on a FIFO; -1 with errno.
int OpenArchive(const std::u16string& path) {
  // "C:\" alone has three characters, so the minimum of four demands at least one character below
  // the drive root.
  if (path.size() < 4 || path[1] != u':' || path[2] != u'\\') {
    errno = ENOENT;
    return -1;
  }
  std::optional<std::filesystem::path> drive = win32::ToPosixPath(path.substr(0, 3));
  std::optional<std::filesystem::path> file = win32::ToPosixPath(path);
  if (!drive || !file) {
    errno = ENOENT;
    return -1;
  }
  // The walk below starts at the drive's folder and needs a path relative to it. A file outside
  // that folder gives a relative path that begins with "..", which would climb out of the drive,
  // so it is refused.
  std::filesystem::path relative = file->lexically_relative(*drive);
  if (relative.empty() || *relative.begin() == "..") {
    errno = EXDEV;
    return -1;
  }
  // O_PATH gives a descriptor that only serves as the starting point of the walk; the drive
  // folder's contents are not read through it.
  win32::UniqueFd driveFd(::open(drive->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!driveFd) return -1;
  win32::UniqueFd folder(
      win32::nofollow::WalkFolders(driveFd.get(), *drive, relative.parent_path()));
  if (!folder) return -1;
  return win32::nofollow::OpenEntry(folder.get(), relative.filename().c_str(),
                                    O_RDONLY | O_NONBLOCK);
}

}  // namespace

// The HTTP status matters only for HttpError: there status 400 becomes 3201 and another one, such
// as 500, becomes 3102. A result without a case of its own becomes 3100.
int UploadCodeOfHttpResult(int result, uint32_t httpStatus) {
  switch (result) {
    case NorvHttpRequest::Ok:
      return kUploaded;
    case NorvHttpRequest::Cancelled:
      return kHttpCancelled;
    case NorvHttpRequest::HttpError:
      return httpStatus == 400 ? kHttpBadRequest : kHttpError;
    case NorvHttpRequest::OtherFailure:
      return kHttpOtherFailure;
    case NorvHttpRequest::TimedOut:
      return kHttpTimedOut;
    case NorvHttpRequest::SecureFailure:
      return kHttpSecureFailure;
    default:
      return kHttpOtherResult;
  }
}

// The library hands out a string that must go back through its own free function, so the text is
// copied into token first. On failure token keeps its previous value.
bool BearerTokenProvider::getBearerToken(std::u16string& token) {
  constexpr char16_t kScope[] = u"BearerTokenProvider::getBearerToken";
  if (!initLibInstance()) return false;
  char16_t* text = nullptr;
  int result = norvdiag_imports::TolmClientAuth_GetBearerToken(kMachineSid, &text);
  if (result == 0 && text != nullptr) {
    token = text;
    norvdiag_imports::TolmClientAuth_FreeString(text);
    LogMessage(NORV_TOLM_LOG_DEBUG, kScope) << "Getting bearer token success";
    return true;
  }
  // A failing call may still have set the pointer; the string is released on this path too.
  if (text != nullptr) norvdiag_imports::TolmClientAuth_FreeString(text);
  LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Getting bearer token fail";
  return false;
}

// bytes is cleared at the start and again after a short read, so a non-zero code comes with an
// empty vector. All checks and reads use the one descriptor, so the file that was checked is the
// file that is read, even if the name is replaced meanwhile.
int FileReader::readFile(const std::u16string& path, std::vector<uint8_t>& bytes) {
  constexpr char16_t kScope[] = u"FileReader::readFile";
  bytes.clear();
  win32::UniqueFd fd(OpenArchive(path));
  struct stat st {};
  // A link, a folder, a FIFO or a device is no archive.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Failed to open: " << QuotedPath(path);
    return kArchiveNotOpened;
  }
  // Seeking to the end returns the size but also moves the file position, so the position must go
  // back to 0 before the first read.
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size <= 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Failed to get file size: " << QuotedPath(path);
    return kArchiveSizeUnreadable;
  }
  // A file of exactly 209715200 bytes (200 MiB) still passes; one byte more is refused before
  // memory is reserved for it.
  if (size > kMaxArchiveSize) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope)
        << "File: " << QuotedPath(path) << " with " << static_cast<long long>(size)
        << " bytes exceeds maximum supported file size.";
    return kArchiveTooLarge;
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  // This allocation can throw for a large archive; preparePostData turns the exception into 3005.
  bytes.resize(static_cast<size_t>(size));
  size_t count = 0;
  // One read may return less than was asked for, so the loop continues at the current count and
  // repeats a call interrupted by a signal. A file that shrank since its size was taken ends the
  // loop early and yields 3006; bytes appended since then are not read.
  while (count < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + count, bytes.size() - count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += static_cast<size_t>(n);
  }
  if (count < bytes.size()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope)
        << "Failed to read: " << QuotedPath(path) << ". Read only "
        << static_cast<unsigned long long>(count) << " of " << static_cast<long long>(size)
        << " bytes";
    bytes.clear();
    return kArchiveShortRead;
  }
  return kUploaded;
}

// The event is manual-reset and starts unsignalled. Once set it stays set, so a completion that
// arrives before the wait begins is still seen.
FileUploader::FileUploader(HANDLE stopEvent)
    : stopEvent_(stopEvent), completionEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

FileUploader::~FileUploader() = default;

IBearerTokenProvider& FileUploader::getBearerTokenProvider() {
  if (!tokenProvider_) tokenProvider_ = std::make_unique<BearerTokenProvider>();
  return *tokenProvider_;
}

int FileUploader::readFile(const std::u16string& path, std::vector<uint8_t>& bytes) {
  return FileReader::readFile(path, bytes);
}

// The context must be the uploader that doSendFileToServer passes to Send; the cast relies on it.
void FileUploader::onHttpRequestFinishCallback(void* context, NorvHttpRequest*) {
  SetEvent(static_cast<FileUploader*>(context)->completionEvent_.get());
}

int FileUploader::upload(const HttpRequestData& request) {
  LogMessage(NORV_TOLM_LOG_INFO, kUploadScope)
      << "File upload started. File full name: " << QuotedPath(request.fileFullName)
      << ", host: " << request.host << ", url path: " << request.urlPath
      << ",port: " << request.port;
  NorvHttpRequest http;
  http.SetServer(request.host, request.port, true);
  http.SetPath(request.urlPath);
  http.SetMethod(NorvHttpRequest::Put);
  http.SetProxy(request.proxy, request.proxyBypassList);
  http.SetTimeouts(60, 1000, 60);

  // Each step runs only while the code is still 0. Without a token, for example, addHeaders
  // returns 3007 and the archive is neither read nor sent.
  int code = setCertificate(request, http);
  if (code == kUploaded) code = addHeaders(request, http);
  if (code == kUploaded) code = preparePostData(request, http);
  if (code == kUploaded) {
    doSendFileToServer(http);
    code = getSendingResultCode(http);
  }
  LogMessage(NORV_TOLM_LOG_INFO, kUploadScope) << "File upload finished";
  return code;
}

// Runs before addHeaders, so a mode other than 1 or 2 ends the upload here with code 2. In default
// mode a failed install stops the upload before a token is even requested.
int FileUploader::setCertificate(const HttpRequestData& request, NorvHttpRequest& http) {
  constexpr char16_t kScope[] = u"FileUploader::setCertificate";
  switch (request.actionMode) {
    case kModeDefault:
      if (!verifier_.Install(http)) {
        LogMessage(NORV_TOLM_LOG_ERROR, kScope)
            << "Set certificate for default mode fail. Install certificate fail";
        return kCertificatesNotInstalled;
      }
      return kUploaded;
    case kModeCustomUrl:
      // The client's own chain and host-name checks apply.
      LogMessage(NORV_TOLM_LOG_INFO, kScope)
          << "Set certificate for custom URL mode started. Do nothing";
      return kUploaded;
    case kModeUninitialized:
      LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Set certificate fail. Uninitialized action mode";
      return kBadActionMode;
    default:
      LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Unexpected action mode: " << request.actionMode;
      return kBadActionMode;
  }
}

int FileUploader::addHeaders(const HttpRequestData& request, NorvHttpRequest& http) {
  constexpr char16_t kScope[] = u"FileUploader::addHeaders";
  switch (request.actionMode) {
    case kModeDefault: {
      std::u16string token;
      if (!getBearerTokenProvider().getBearerToken(token)) {
        LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Failed adding headers for default mode";
        return kNoBearerToken;
      }
      if (token.empty()) {
        LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Host identity is empty";
        return kNoBearerToken;
      }
      if (!IsHeaderSafe(token)) {
        LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Host identity is not a valid header value";
        return kNoBearerToken;
      }
      http.AddHeader(u"Authorization", u"Bearer " + token);
      return kUploaded;
    }
    case kModeCustomUrl:
      // The token never goes to a host that the action's parameters named.
      LogMessage(NORV_TOLM_LOG_INFO, kScope)
          << "Add headers for custom URL mode started. Do nothing";
      return kUploaded;
    case kModeUninitialized:
      LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Add headers fail. Uninitialized action mode";
      return kBadActionMode;
    default:
      LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Unexpected action mode";
      return kBadActionMode;
  }
}

// Exceptions stop here and become a code, so that upload can report a failed allocation like its
// other outcomes.
int FileUploader::preparePostData(const HttpRequestData& request, NorvHttpRequest& http) {
  try {
    std::vector<uint8_t> bytes;
    int code = readFile(request.fileFullName, bytes);
    if (code != kUploaded) return code;
    // The request takes the bytes over: the archive is held in memory once.
    http.SetBody(std::move(bytes));
    return kUploaded;
  } catch (const std::exception& e) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"FileUploader::preparePostData")
        << "Set post data has throws an exception: " << e.what();
    return kBodyPreparationFailed;
  }
}

void FileUploader::doSendFileToServer(NorvHttpRequest& http) {
  constexpr char16_t kScope[] = u"FileUploader::doSendFileToServer";
  // One uploader may serve more than one upload: each waits for its own completion.
  ResetEvent(completionEvent_.get());
  // The reset above has to precede this call: the callback may run before Send returns, and a
  // later reset would wipe out its signal and leave the wait without an end.
  http.Send(&FileUploader::onHttpRequestFinishCallback, this);
  if (waitStopOrSendFinish()) {
    LogMessage(NORV_TOLM_LOG_INFO, kScope) << "Appeared send finish event";
  } else {
    LogMessage(NORV_TOLM_LOG_INFO, kScope) << "Appeared stop event. Start http aborting";
    // The request lives on the stack of upload and the callback uses this uploader, so the method
    // may not return until the callback has run, even after a cancel.
    http.Cancel();
    waitAbortFinish();
  }
  LogMessage(NORV_TOLM_LOG_INFO, kScope) << http.GetErrorDescription();
}

// True means the transfer ended, false that the caller must cancel it. Without a usable stop event
// only the completion can end the wait.
bool FileUploader::waitStopOrSendFinish() {
  if (stopEvent_ == nullptr || stopEvent_ == INVALID_HANDLE_VALUE) {
    WaitForSingleObject(completionEvent_.get(), INFINITE);
    return true;
  }
  // The completion first: a transfer that has ended is not reported as stopped.
  const HANDLE handles[2] = {completionEvent_.get(), stopEvent_};
  // When both events are signalled, the wait reports the lowest index, here the completion at 0.
  // The stop event gives WAIT_OBJECT_0 + 1, and a failed wait also compares unequal, so both lead
  // to the cancel.
  DWORD which = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  return which == WAIT_OBJECT_0;
}

// Ignores the stop event, which is already signalled after a stop and would end the wait at once.
void FileUploader::waitAbortFinish() { WaitForSingleObject(completionEvent_.get(), INFINITE); }

// Call it only after the completion has been waited for. After a stop, too, the code comes from
// the request's own result rather than from the fact that a cancel was requested.
int FileUploader::getSendingResultCode(const NorvHttpRequest& http) {
  constexpr char16_t kScope[] = u"FileUploader::getSendingResultCode";
  const int result = http.GetResult();
  const DWORD status = http.GetHttpStatus();
  LogMessage(NORV_TOLM_LOG_INFO, kScope)
      << "Http response result. Error code: " << static_cast<unsigned long>(http.GetWinHttpError())
      << ", Http code: " << static_cast<unsigned long>(status);
  int code = UploadCodeOfHttpResult(result, status);
  // Code 3100 stands for any result without a mapping, so the raw value is logged here before it
  // is lost.
  if (code == kHttpOtherResult)
    LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Unknown response error: " << result;
  return code;
}

}  // namespace remoteactions::diagnostics
