// The download library's objects: the cracked URL, one response header, the target file with its
// size metafile, the job with its request state machine (Downloader) and the process-wide
// instance (transfer thread, proxy choice, summary log).
// Threads: a job is touched by the caller's thread until it is launched, then by the transfer
// thread until it finishes; Cancel alone may come from any thread. The instance is thread-safe.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norv/curl_winhttp.h"
#include "norv/logging/log.h"
#include "win32/base.h"
#include "win32/owners.h"
#include "win32/time.h"
#include "zobrel/download.h"

namespace TolmDownload {

constexpr uint32_t kUnknownSize = TOLM_DOWNLOAD_SIZE_UNKNOWN;

// "[%lu] " and the system's message for the error, CR and LF as blanks, at most 1024 characters.
std::u16string FormatError(DWORD error);
// Seconds since 1970; 0 when the year is 0 or the time does not convert.
int64_t SystemTimeToUnix(const SYSTEMTIME& time);
// The result an error stands for (the table of results); 0 for 0.
TolmDownloadResult ResultOfError(DWORD error);
const char16_t* ResultName(int32_t code);

class Url {
 public:
  explicit Url(const std::u16string& url);
  const std::u16string& Text() const { return text_; }
  const std::u16string& Host() const { return host_; }
  uint32_t Port() const { return port_; }
  const std::u16string& Path() const { return path_; }
  bool Secure() const { return secure_; }
  bool Valid() const { return valid_; }
  // The URL as curl takes it (scheme, host, port and path), in UTF-8.
  std::string CurlUrl() const;

 private:
  bool Crack(const std::u16string& url);
  std::u16string text_;
  std::u16string host_;
  uint32_t port_ = 0;
  std::u16string path_;
  bool secure_ = false;
  bool valid_ = false;
};

// One response: from the lines of its header block (status line first, line ends removed).
struct Header {
  bool hasDate = false;
  uint32_t contentLength = kUnknownSize;
  SYSTEMTIME lastModified{};
  std::u16string lastModifiedText;
  std::u16string statusText;
  uint32_t status = 0;
  SYSTEMTIME date{};
  // Content-Range of a 206: first byte and full size; nullopt when absent or unreadable.
  std::optional<uint64_t> rangeStart;
  std::optional<uint64_t> rangeTotal;

  static Header Parse(const std::vector<std::string>& lines);
  bool IsOk() const { return status == 200 || status == 206; }
  TolmDownloadResult MapStatus() const;
  void LogHeader() const;
};

class File {
 public:
  File(std::u16string target, SECURITY_ATTRIBUTES* attributes);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  DWORD OpenIfExists();
  DWORD EnsureOpen();
  DWORD Reset(uint32_t expected);
  DWORD WriteData(const void* bytes, DWORD count);
  bool IsComplete() const;
  void FinishWriting(bool success);
  // The target's last-write time; zero when it is not open or on failure.
  FILETIME GetLastModified() const;

  bool IsOpen() const { return handle_.valid(); }
  uint32_t CurrentSize() const { return currentSize_; }
  uint32_t ExpectedSize() const { return expectedSize_; }
  uint64_t BytesThisRun() const { return bytesThisRun_; }
  const std::u16string& Target() const { return target_; }

 private:
  void CalculateSizes();
  uint32_t GetSizeFromMetafile() const;
  DWORD SetSizeToMetaFile(uint32_t size) const;
  void DeleteMetafile() const;

  std::u16string target_;
  std::u16string metafile_;
  SECURITY_ATTRIBUTES* attributes_;
  uint32_t expectedSize_ = kUnknownSize;
  uint32_t currentSize_ = kUnknownSize;
  uint64_t bytesThisRun_ = 0;
  win32::UniqueHandle handle_;
};

enum class JobMode : uint32_t { HeaderCheck = 0, Download = 1, HeaderOnly = 2, Idle = 3 };
enum class ProxyMode : uint32_t { NotChosen = 0, Manual = 1, Automatic = 2, None = 3 };

class DownloadJob {
 public:
  explicit DownloadJob(const std::u16string& url);
  ~DownloadJob();
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  bool Start(TolmDownloadCallback callback, void* context);
  void Finish();
  void Cancel();
  void SetWin32Error(DWORD error);
  // Keeps the result unless the attempt has one already; any result stops the attempt.
  void SetResult(TolmDownloadResult result);
  bool ShouldRetry();
  void ConfigureProxy();
  void ReportProgress();
  void LogResult();
  bool KeptHeaderIsOk() const { return header && header->IsOk(); }

  std::unique_ptr<File> file;
  std::unique_ptr<Header> header;
  Url url;
  JobMode mode = JobMode::Idle;
  CURL* easy = nullptr;  // the request; its connection stays in the transfer thread's cache
  std::u16string additionalHeaders;
  DWORD lastError = 0;
  TolmDownloadResult result = TolmDownloadSuccess;
  DWORD startTick = 0;
  DWORD endTick = 0;
  uint32_t retries = 0;
  bool upToDate = false;
  TolmDownloadCallback callback = nullptr;
  void* context = nullptr;
  bool stopping = false;
  std::atomic<bool> cancelled{false};
  ProxyMode proxyMode = ProxyMode::NotChosen;
  TolmDownloadCertVerifier verifier = nullptr;
  void* verifierContext = nullptr;
  uint32_t retryLimit = 3;

  // State of the attempt in flight, on the transfer thread.
  norv::curlwin::CertificateHook certificates;
  curl_slist* requestHeaders = nullptr;
  std::vector<std::string> headerLines;
  size_t headerBytes = 0;
  bool headersReceived = false;
  bool abortedByJob = false;  // the job ended the transfer itself (its result says why)
  std::string curlUrl, curlProxy;
  class TransferThread* session = nullptr;  // the thread the job's requests run on

 private:
  bool NextProxyMode();
  bool ConfigureManualProxy();
  bool ConfigureAutoProxy();
};

// The request state machine; every function runs on the transfer thread unless noted.
struct Downloader {
  // Runs PrepareAndLaunch on the transfer thread (the caller's thread may be any).
  static void Launch(DownloadJob* job);
  // Runs PrepareAndLaunch on the job's transfer thread again (a retry, the download after the
  // header check), or finishes the job when that thread is closing.
  static void Relaunch(DownloadJob* job);
  static void PrepareAndLaunch(DownloadJob* job);
  static bool PrepareRequest(DownloadJob* job);
  static void CreateFileRequest(DownloadJob* job);
  static bool OnHeadersAvailable(DownloadJob* job);
  static void ReadHeader(DownloadJob* job);
  static void OnTransferDone(DownloadJob* job, CURLcode code);
  static void FinalizeOrRetry(DownloadJob* job);
  static void CloseRequest(DownloadJob* job);
  static void FinishJob(DownloadJob* job);
  static bool HasFileChanged(DownloadJob* job, const Header* header);
  static bool CallCertVerifierCallback(void* job, const BYTE* certificate, DWORD length);
  // curl's callbacks.
  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* job);
  static size_t OnBody(char* data, size_t size, size_t count, void* job);
};

// The transfer thread: one curl multi handle that drives every request of the process.
class TransferThread {
 public:
  TransferThread();
  ~TransferThread();  // requests in flight end as shut down
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;
  bool Started() const { return started_; }

  // Runs the task on the transfer thread; false when the thread is gone.
  bool Post(std::function<void()> task);
  // On the transfer thread: the job's request goes out; false when curl refuses it.
  bool Add(DownloadJob* job);
  // On the transfer thread: the job's request is taken out (before its completion).
  void Remove(DownloadJob* job);
  // Wakes the thread to look at cancelled jobs.
  void Wake();
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // True once the thread has been told to end: launches then finish as shut down.
  bool Closing();
  // Tells the thread to end; the destructor waits for it.
  void Stop();

 private:
  void Run();
  void RunTasks();
  void AbortCancelled();

  CURLM* multi_ = nullptr;
  std::thread thread_;
  bool started_ = false;
  std::mutex mutex_;  // guards tasks_ and stopping_
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<DownloadJob*> inFlight_;  // the transfer thread's own
};

class TolmDownloadInstance {
 public:
  static TolmDownloadInstance& GetInstance();

  // The transfer thread, started at first use; null when it cannot be started.
  TransferThread* GetHandle();
  void CloseSession();
  // Wakes the transfer thread, if one runs, to look at cancelled jobs.
  void WakeSession();
  void SetProxyAddress(const std::u16string& address);
  std::u16string ManualProxy();
  ProxyMode GetProxyMode();
  void SetLastWorkingProxy(ProxyMode mode);
  NorvTolmLogging::LoggerWin* SummaryLogger() const { return summary_; }

 private:
  TolmDownloadInstance();
  std::mutex lock_;  // guards session_, manualProxy_, proxyMode_
  std::unique_ptr<TransferThread> session_;
  std::u16string manualProxy_;
  ProxyMode proxyMode_ = ProxyMode::None;
  NorvTolmLogging::LoggerWin* summary_ = nullptr;
};

// The machine's automatic proxy ("host:port"), which stands in for discovery on the network;
// empty when the machine names none.
std::u16string MachineAutoProxy();

// Opens the library's own log once per process.
void EnsureLog();

}  // namespace TolmDownload
