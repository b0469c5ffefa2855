// The process-wide instance and its transfer thread.
#include <algorithm>
#include <cstdlib>

#include "internal.h"

namespace TolmDownload {
namespace {

// How long the thread sleeps when nothing happens; wakes come through curl_multi_wakeup.
constexpr int kIdleWaitMs = 1000;

}  // namespace

// On failure multi_ is null and started_ false, so Post refuses tasks, and Stop, Wake and the
// destructor do nothing. Callers have to ask Started().
TransferThread::TransferThread() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  try {
    thread_ = std::thread([this] { Run(); });
    started_ = true;
  } catch (const std::system_error&) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
}

// Waits for Run, which ends the requests in flight and cleans up multi_ itself. Must not run on
// the transfer thread, which cannot join itself.
TransferThread::~TransferThread() {
  if (!started_) return;
  Stop();
  thread_.join();
}

void TransferThread::Stop() {
  if (!started_) return;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
}

// An accepted task runs even if Stop follows at once, because Run empties the queue once more
// after its loop. On false the task is dropped.
bool TransferThread::Post(std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    if (stopping_ || !started_) return false;
    tasks_.push_back(std::move(task));
  }
  curl_multi_wakeup(multi_);
  return true;
}

bool TransferThread::Closing() {
  std::lock_guard guard(mutex_);
  return stopping_;
}

void TransferThread::Wake() {
  if (started_) curl_multi_wakeup(multi_);
}

bool TransferThread::Add(DownloadJob* job) {
  if (curl_multi_add_handle(multi_, job->easy) != CURLM_OK) return false;
  // Listed only after curl took the handle, so that Remove can go by this list alone.
  inFlight_.push_back(job);
  return true;
}

void TransferThread::Remove(DownloadJob* job) {
  auto it = std::find(inFlight_.begin(), inFlight_.end(), job);
  if (it == inFlight_.end()) return;
  inFlight_.erase(it);
  curl_multi_remove_handle(multi_, job->easy);
}

// The queue is swapped out under the mutex and run without it, so a task may call Post without a
// deadlock; what it posts waits for the next call.
void TransferThread::RunTasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard guard(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

// A cancel from another thread ends the transfer now, not at its next byte.
void TransferThread::AbortCancelled() {
  // Collected first because Remove erases from inFlight_, which must not change while it is
  // walked.
  std::vector<DownloadJob*> cancelled;
  for (DownloadJob* job : inFlight_)
    if (job->cancelled.load()) cancelled.push_back(job);
  for (DownloadJob* job : cancelled) {
    Remove(job);
    job->Cancel();
    Downloader::FinalizeOrRetry(job);
  }
}

void TransferThread::Run() {
  for (;;) {
    bool stopping;
    {
      std::lock_guard guard(mutex_);
      stopping = stopping_;
    }
    if (stopping) break;
    // Tasks go before curl_multi_perform, so requests they add start in this pass, and jobs
    // already cancelled are taken out before curl works on them.
    RunTasks();
    AbortCancelled();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Copied out now, because the message is no longer valid once Remove has taken the handle
      // out of curl.
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                             [easy](DownloadJob* job) { return job->easy == easy; });
      if (it == inFlight_.end()) continue;
      DownloadJob* job = *it;
      Remove(job);
      Downloader::OnTransferDone(job, code);
    }
    curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
  }
  // Shut down: what is still in flight ends now.
  while (!inFlight_.empty()) {
    DownloadJob* job = inFlight_.front();
    Remove(job);
    job->SetWin32Error(ERROR_WINHTTP_SHUTDOWN);
    Downloader::FinalizeOrRetry(job);
  }
  RunTasks();  // launches that arrived meanwhile find no session and finish
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

TolmDownloadInstance& TolmDownloadInstance::GetInstance() {
  // Made once; a concurrent first use waits until it is made. Kept until the process ends, when
  // the transfer thread is stopped before curl and OpenSSL go.
  static TolmDownloadInstance* instance = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* made = new TolmDownloadInstance();
    // Exit handlers run in reverse order of registration, so this one, registered after
    // curl_global_init, runs before any set up during it.
    std::atexit([] { GetInstance().CloseSession(); });
    return made;
  }();
  return *instance;
}

TolmDownloadInstance::TolmDownloadInstance() {
  summary_ =
      NorvTolmLog_CreateLoggerW(u"TOLM", u"downloaded_files", NORV_TOLM_LOG_INFO,
                                NORV_TOLM_LOG_FLAG_BANNER_DEBUG | NORV_TOLM_LOG_FLAG_LAZY_OPEN);
}

// lock_ is held while the thread starts, so two callers cannot start two. A failed start is not
// remembered, and the next call tries again. session_ keeps ownership: the pointer must not be
// used after CloseSession.
TransferThread* TolmDownloadInstance::GetHandle() {
  std::lock_guard guard(lock_);
  if (!session_) {
    auto session = std::make_unique<TransferThread>();
    if (!session->Started()) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Failed to initialize WinHttp: %s",
                         u"TolmDownload::TolmDownloadInstance::GetHandle",
                         FormatError(ERROR_NOT_ENOUGH_MEMORY).c_str());
      return nullptr;
    }
    session_ = std::move(session);
  }
  return session_.get();
}

void TolmDownloadInstance::CloseSession() {
  std::unique_ptr<TransferThread> session;
  {
    std::lock_guard guard(lock_);
    // Moved out under lock_ but destroyed after its release: the destructor waits for the transfer
    // thread, and both would hang if that thread needed lock_ meanwhile.
    session = std::move(session_);
  }
  // Closed from a callback: the thread ends when the callback returns, and keeps its object.
  if (session && session->OnThread()) {
    // Destroying the object here would make the thread join itself, so it is only told to stop and
    // ownership is given up.
    session->Stop();
    (void)session.release();
  }
}

void TolmDownloadInstance::WakeSession() {
  // Holding lock_ keeps CloseSession from taking the session away during the call.
  std::lock_guard guard(lock_);
  if (session_) session_->Wake();
}

void TolmDownloadInstance::SetProxyAddress(const std::u16string& address) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Setting proxy to '%s'",
                     u"TolmDownload::TolmDownloadInstance::SetProxyAddress",
                     address.empty() ? u"<disabled>" : address.c_str());
  std::lock_guard guard(lock_);
  manualProxy_ = address;
  proxyMode_ = address.empty() ? ProxyMode::None : ProxyMode::Manual;
}

std::u16string TolmDownloadInstance::ManualProxy() {
  std::lock_guard guard(lock_);
  return manualProxy_;
}

ProxyMode TolmDownloadInstance::GetProxyMode() {
  std::lock_guard guard(lock_);
  return proxyMode_;
}

void TolmDownloadInstance::SetLastWorkingProxy(ProxyMode mode) {
  // NotChosen names no proxy that worked, so the remembered mode stays. manualProxy_ is untouched,
  // so a change of mode does not lose the address.
  if (mode == ProxyMode::NotChosen) return;
  std::lock_guard guard(lock_);
  proxyMode_ = mode;
}

}  // namespace TolmDownload
