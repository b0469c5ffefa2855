// Zobrel, the download library: fetches one URL per job over HTTP or HTTPS into a target file,
// resuming an interrupted download where it stopped (the expected size waits in "<target>.dl"),
// skipping a target that is up to date, asking for headers only, retrying transient failures,
// choosing a proxy (a given address, the machine's automatic proxy or none, remembering what
// worked) and letting the caller judge the server certificate.
// Threads: every export may be called from any thread. Transfers run on the library's one
// transfer thread, where the callbacks run (or on the caller's thread when a job ends without a
// request). A job is driven by one request at a time: the caller starts, reconfigures or deletes
// it only while no request of it is in flight; TolmDownload_CancelJob is the call for that time.
// A blocking call must not be made from a callback.
#pragma once

#include <cstdint>

#include "win32/base.h"

namespace TolmDownload {
class DownloadJob;
}

// Results; TolmDownload_GetErrorString names them.
enum TolmDownloadResult : int32_t {
  TolmDownloadSuccess = 0,
  TolmDownloadUnknownError = 1,
  TolmDownloadInvalidUrl = 2,
  TolmDownloadFileAccess = 3,
  TolmDownloadDiskFull = 4,
  TolmDownloadHttpForbidden = 5,
  TolmDownloadHttpNotFound = 6,
  TolmDownloadHttpRetryableError = 7,
  TolmDownloadHttpPermanentError = 8,
  TolmDownloadNetworkTimeout = 9,
  TolmDownloadNetworkReset = 10,
  TolmDownloadNetworkInvalidCertificate = 11,
  TolmDownloadNetworkError = 12,
  TolmDownloadCancelled = 13,
};

// Callback kinds.
constexpr uint32_t TOLM_DOWNLOAD_PROGRESS = 0;  // a = bytes in the target, b = full size
constexpr uint32_t TOLM_DOWNLOAD_COMPLETE = 1;  // a = result, b = 1 when skipped as up to date
constexpr uint32_t TOLM_DOWNLOAD_SIZE_UNKNOWN = 0xFFFFFFFF;

using TolmDownloadCallback = void (*)(void* context, uint32_t kind, uint32_t a, uint32_t b);
// Judges the server certificate (its DER encoding): nonzero accepts.
using TolmDownloadCertVerifier = int (*)(void* context, const BYTE* certificate, DWORD length);

extern "C" {

// Does nothing: delay-loading callers resolve it to load the library.
void TolmDownload_Delayload();
// A new job for the URL (UTF-16); null when memory runs out. An invalid URL is reported by the
// job's first request (result 2).
TolmDownload::DownloadJob* TolmDownload_CreateJob(const char16_t* url);
// Retries after a retryable failure (3 unless set); returns the count.
uint32_t TolmDownload_SetRetryCount(TolmDownload::DownloadJob* job, uint32_t count);
// Replaces the job's extra request headers ("Name: value") with the non-empty strings of the
// array; a null array clears them. Returns 1 (0 for a null job).
int TolmDownload_SetAdditionalHeaders(TolmDownload::DownloadJob* job,
                                      const char16_t* const* headers, uint32_t count);
// The server certificate of the job's later requests is judged by the verifier alone (instead of
// the chain and date checks; the host name is still checked). Returns 1 (0 for a null job).
int TolmDownload_SetServerCertVerifier(TolmDownload::DownloadJob* job,
                                       TolmDownloadCertVerifier verifier, void* context);
// Starts a download into the target path; completion comes through the callback. The security
// attributes (may be null) are used when the target and its metafile are created.
void TolmDownload_DownloadFile(TolmDownload::DownloadJob* job, const char16_t* target,
                               TolmDownloadCallback callback, void* context,
                               SECURITY_ATTRIBUTES* attributes);
// As TolmDownload_DownloadFile, waiting for the completion (the callback may be null); the result.
int32_t TolmDownload_DownloadFileBlocking(TolmDownload::DownloadJob* job, const char16_t* target,
                                          TolmDownloadCallback callback, void* context,
                                          SECURITY_ATTRIBUTES* attributes);
// Starts a header request (HEAD) of the URL; the job keeps the answer's header.
void TolmDownload_DownloadHeader(TolmDownload::DownloadJob* job, TolmDownloadCallback callback,
                                 void* context);
int32_t TolmDownload_DownloadHeaderBlocking(TolmDownload::DownloadJob* job,
                                            TolmDownloadCallback callback, void* context);
// Of the kept header with status 200 or 206: Last-Modified and Date in seconds since 1970 (0 when
// absent), Content-Length (-1 when absent).
int64_t TolmDownload_GetHeaderLastModified(TolmDownload::DownloadJob* job);
int64_t TolmDownload_GetHeaderServerTime(TolmDownload::DownloadJob* job);
int64_t TolmDownload_GetHeaderContentLength(TolmDownload::DownloadJob* job);
// Aborts the job's request at once (it completes with 13), or makes its next start complete
// with 13.
void TolmDownload_CancelJob(TolmDownload::DownloadJob* job);
// Destroys a job with no request in flight; null is ignored.
void TolmDownload_DeleteJob(TolmDownload::DownloadJob* job);
// The manual proxy ("host:port") of later requests of all jobs; null or empty clears it.
void TolmDownload_SetProxy(const char16_t* address);
// Ends the transfer thread (requests in flight complete with 13); the next request starts it again.
void TolmDownload_Shutdown();
// The result's name ("Success", ..., "Cancelled"; "UnknownError" for any other code).
const char16_t* TolmDownload_GetErrorString(int32_t code);

}  // extern "C"
