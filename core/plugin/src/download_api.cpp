/*
 * Binds the download library's job functions to the delay-load table that imports.h declares for
 * Zobrel.dll, and hands them out as one constant table of function pointers.
 */
#include "download_api.h"

#include "imports.h"

namespace corlith {
namespace zobrel {
NORV_DELAY_IMPORT(kLibrary, TolmDownload::DownloadJob*(const char16_t*), TolmDownload_CreateJob);
NORV_DELAY_IMPORT(kLibrary, int(TolmDownload::DownloadJob*, TolmDownloadCertVerifier, void*),
                  TolmDownload_SetServerCertVerifier);
NORV_DELAY_IMPORT(kLibrary,
                  int32_t(TolmDownload::DownloadJob*, const char16_t*, TolmDownloadCallback, void*,
                          SECURITY_ATTRIBUTES*),
                  TolmDownload_DownloadFileBlocking);
NORV_DELAY_IMPORT(kLibrary, void(TolmDownload::DownloadJob*), TolmDownload_CancelJob);
NORV_DELAY_IMPORT(kLibrary, void(TolmDownload::DownloadJob*), TolmDownload_DeleteJob);
NORV_DELAY_IMPORT(kLibrary, void(const char16_t*), TolmDownload_SetProxy);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int32_t), TolmDownload_GetErrorString);
}  // namespace zobrel

const DownloadApi& BoundDownloadApi() {
  // Built once, on the first call, and shared by all callers. The entries are matched to the
  // fields of DownloadApi by position: CancelJob and DeleteJob have the same signature, so
  // swapping them would still compile.
  static const DownloadApi api = {
      zobrel::TolmDownload_CreateJob,
      zobrel::TolmDownload_SetServerCertVerifier,
      zobrel::TolmDownload_DownloadFileBlocking,
      zobrel::TolmDownload_CancelJob,
      zobrel::TolmDownload_DeleteJob,
      zobrel::TolmDownload_SetProxy,
      zobrel::TolmDownload_GetErrorString,
  };
  return api;
}

}  // namespace corlith
