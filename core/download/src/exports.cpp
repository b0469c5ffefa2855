// The library's exports. Nothing is thrown across them: a failure is a result in the completion
// callback, or the documented answer of the export.
#include <condition_variable>
#include <mutex>

#include "internal.h"

using TolmDownload::Downloader;
using TolmDownload::DownloadJob;
using TolmDownload::File;
using TolmDownload::JobMode;
using TolmDownload::TolmDownloadInstance;

namespace {

// Waits for the completion of a job started by a blocking export, forwarding every call.
struct Waiter {
  TolmDownloadCallback callback = nullptr;
  void* context = nullptr;
  std::mutex mutex;
  std::condition_variable done;
  // The wait's condition. It stays set, so a completion that comes before Wait() is not lost.
  bool finished = false;
  // Overwritten before finished is set, so Wait() does not return this initial value.
  int32_t result = TolmDownloadUnknownError;

  // The caller's callback runs first and outside the lock, so a blocking export returns only after
  // that callback has seen the completion. Other kinds of call are passed on without waking the
  // waiter.
  static void Forward(void* self, uint32_t kind, uint32_t a, uint32_t b) {
    auto* waiter = static_cast<Waiter*>(self);
    if (waiter->callback != nullptr) waiter->callback(waiter->context, kind, a, b);
    if (kind != TOLM_DOWNLOAD_COMPLETE) return;
    std::lock_guard guard(waiter->mutex);
    waiter->result = static_cast<int32_t>(a);
    waiter->finished = true;
    waiter->done.notify_all();  // under the lock: the waiter's frame may go once it is released
  }
  // Returns at once when the job already ended on this thread. Otherwise it sleeps until the
  // completion arrives, which is why every way through a start must finish or launch the job.
  int32_t Wait() {
    std::unique_lock guard(mutex);
    done.wait(guard, [this] { return finished; });
    return result;
  }
};

// Chooses between ending the job here, downloading directly and asking for headers first. A header
// kept from an earlier request is left in place, unlike in StartHeader, because it can spare the
// header check.
void StartDownload(DownloadJob* job, const char16_t* target, TolmDownloadCallback callback,
                   void* context, SECURITY_ATTRIBUTES* attributes) {
  job->file.reset();
  // A refused start still goes through Finish(), because a blocking caller is waiting for the
  // completion.
  if (!job->Start(callback, context)) {
    job->Finish();
    return;
  }
  if (target == nullptr || *target == u'\0') {
    job->lastError = ERROR_INVALID_PARAMETER;
    job->SetResult(TolmDownloadFileAccess);
    job->Finish();
    return;
  }
  job->file = std::make_unique<File>(target, attributes);
  // A target that does not exist is not an error: the call gives 0 and IsOpen() below tells the
  // two cases apart.
  if (DWORD error = job->file->OpenIfExists(); error != 0) {
    job->lastError = error;
    job->SetResult(TolmDownloadFileAccess);
    Downloader::FinishJob(job);
    return;
  }
  bool exists = job->file->IsOpen();
  // With a kept header or no target there is nothing to ask first. An existing target without a
  // kept header needs the server's header before it can be judged.
  if (job->header || !exists) {
    job->mode = JobMode::Download;
    // The sizes are compared only for an open file. A target of 1000 bytes with 1000 expected and
    // no change against the kept header is finished without a request; one with 400 of 1000 goes
    // on to Launch().
    if (exists && job->file->CurrentSize() == job->file->ExpectedSize() &&
        !Downloader::HasFileChanged(job, nullptr)) {
      job->upToDate = true;
      Downloader::FinishJob(job);
      return;
    }
  } else {
    job->mode = JobMode::HeaderCheck;
  }
  // The last use of the job here: from now on it belongs to the transfer thread, which may
  // complete it at any moment.
  Downloader::Launch(job);
}

void StartHeader(DownloadJob* job, TolmDownloadCallback callback, void* context) {
  // Dropped before the start is tried, so that even a refused start leaves no old header for the
  // getters to report.
  job->header.reset();
  job->file.reset();
  if (!job->Start(callback, context)) {
    job->Finish();
    return;
  }
  job->mode = JobMode::HeaderOnly;
  Downloader::Launch(job);
}

// The kept header when its status is 200 or 206.
const TolmDownload::Header* OkHeader(DownloadJob* job) {
  // The header stays owned by the job, so the pointer is good only until the job drops the header
  // or is deleted.
  return job != nullptr && job->KeptHeaderIsOk() ? job->header.get() : nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void TolmDownload_Delayload() {}

__attribute__((visibility("default"))) DownloadJob* TolmDownload_CreateJob(const char16_t* url) {
  TolmDownload::EnsureLog();
  try {
    // A null URL becomes an empty one, so the caller still gets a job; a null result is left for a
    // failed construction.
    return new DownloadJob(url != nullptr ? std::u16string(url) : std::u16string());
  } catch (...) {
    return nullptr;
  }
}

__attribute__((visibility("default"))) uint32_t TolmDownload_SetRetryCount(DownloadJob* job,
                                                                           uint32_t count) {
  if (job != nullptr) job->retryLimit = count;
  return count;
}

__attribute__((visibility("default"))) int TolmDownload_SetAdditionalHeaders(
    DownloadJob* job, const char16_t* const* headers, uint32_t count) {
  if (job == nullptr) return 0;
  try {
    // Built aside and moved into the job only when complete, so running out of memory keeps the
    // previous headers. A null array leaves it empty, which clears them.
    std::u16string joined;
    if (headers != nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        if (headers[i] == nullptr || *headers[i] == u'\0') continue;
        // Tests the joined text and not the index, so skipped entries leave no stray line break:
        // "A: 1", "" and "B: 2" become "A: 1\r\nB: 2", and a leading empty string adds nothing.
        if (!joined.empty()) joined += u"\r\n";
        joined += headers[i];
      }
    }
    job->additionalHeaders = std::move(joined);
    return 1;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int TolmDownload_SetServerCertVerifier(
    DownloadJob* job, TolmDownloadCertVerifier verifier, void* context) {
  if (job == nullptr) return 0;
  // Only the pointers are stored, so the context must stay valid for as long as requests of this
  // job may call the verifier.
  job->verifier = verifier;
  job->verifierContext = context;
  return 1;
}

__attribute__((visibility("default"))) void TolmDownload_DownloadFile(
    DownloadJob* job, const char16_t* target, TolmDownloadCallback callback, void* context,
    SECURITY_ATTRIBUTES* attributes) {
  TolmDownload::EnsureLog();
  if (job == nullptr) return;
  try {
    StartDownload(job, target, callback, context, attributes);
  } catch (...) {
    // Only memory can run out here, before the job was handed to the transfer thread.
    job->lastError = ERROR_NOT_ENOUGH_MEMORY;
    job->SetResult(TolmDownloadFileAccess);
    job->Finish();
  }
}

__attribute__((visibility("default"))) int32_t TolmDownload_DownloadFileBlocking(
    DownloadJob* job, const char16_t* target, TolmDownloadCallback callback, void* context,
    SECURITY_ATTRIBUTES* attributes) {
  // Must be checked here: for a null job TolmDownload_DownloadFile returns without any callback,
  // and Wait() would never end.
  if (job == nullptr) return TolmDownloadUnknownError;
  Waiter waiter;
  waiter.callback = callback;
  waiter.context = context;
  // The waiter lives in this frame and the job holds its address, so nothing may leave the
  // function between the start and Wait().
  TolmDownload_DownloadFile(job, target, &Waiter::Forward, &waiter, attributes);
  return waiter.Wait();
}

__attribute__((visibility("default"))) void TolmDownload_DownloadHeader(
    DownloadJob* job, TolmDownloadCallback callback, void* context) {
  TolmDownload::EnsureLog();
  if (job == nullptr) return;
  try {
    StartHeader(job, callback, context);
  } catch (...) {
    job->lastError = ERROR_NOT_ENOUGH_MEMORY;
    job->SetResult(TolmDownloadUnknownError);
    job->Finish();
  }
}

__attribute__((visibility("default"))) int32_t TolmDownload_DownloadHeaderBlocking(
    DownloadJob* job, TolmDownloadCallback callback, void* context) {
  // As in the blocking download, a null job would bring no completion to wait for.
  if (job == nullptr) return TolmDownloadUnknownError;
  Waiter waiter;
  waiter.callback = callback;
  waiter.context = context;
  TolmDownload_DownloadHeader(job, &Waiter::Forward, &waiter);
  return waiter.Wait();
}

__attribute__((visibility("default"))) int64_t TolmDownload_GetHeaderLastModified(
    DownloadJob* job) {
  const auto* header = OkHeader(job);
  // Without a Last-Modified date the answer is 0, the same as for a null job or a header with
  // another status.
  return header != nullptr && header->hasDate ? TolmDownload::SystemTimeToUnix(header->lastModified)
                                              : 0;
}

__attribute__((visibility("default"))) int64_t TolmDownload_GetHeaderServerTime(DownloadJob* job) {
  const auto* header = OkHeader(job);
  return header != nullptr ? TolmDownload::SystemTimeToUnix(header->date) : 0;
}

__attribute__((visibility("default"))) int64_t TolmDownload_GetHeaderContentLength(
    DownloadJob* job) {
  const auto* header = OkHeader(job);
  // The marker for an unknown size becomes -1, so a caller can tell it from a real length of 0.
  if (header == nullptr || header->contentLength == TolmDownload::kUnknownSize) return -1;
  return header->contentLength;
}

__attribute__((visibility("default"))) void TolmDownload_CancelJob(DownloadJob* job) {
  TolmDownload::EnsureLog();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Cancelling job", u"TolmDownload_CancelJob");
  if (job == nullptr) return;
  // Set before the session is woken, so that the woken thread finds the flag. The job may be
  // deleted only after its completion has arrived, not as soon as this call returns.
  job->cancelled = true;
  TolmDownloadInstance::GetInstance().WakeSession();
}

__attribute__((visibility("default"))) void TolmDownload_DeleteJob(DownloadJob* job) { delete job; }

__attribute__((visibility("default"))) void TolmDownload_SetProxy(const char16_t* address) {
  TolmDownload::EnsureLog();
  try {
    // Null is passed on as the empty text, so both clear the proxy in the same way.
    TolmDownloadInstance::GetInstance().SetProxyAddress(address != nullptr ? address : u"");
  } catch (...) {
  }
}

__attribute__((visibility("default"))) void TolmDownload_Shutdown() {
  TolmDownload::EnsureLog();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Shutting down", u"TolmDownload_Shutdown");
  TolmDownloadInstance::GetInstance().CloseSession();
}

__attribute__((visibility("default"))) const char16_t* TolmDownload_GetErrorString(int32_t code) {
  return TolmDownload::ResultName(code);
}

}  // extern "C"
