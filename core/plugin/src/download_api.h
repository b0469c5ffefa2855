// The download library as the client core calls it for the component packs: a table of its
// functions, bound through the family's delay-load map (Zobrel.dll), which tests may wrap.
// Thread-safe (the library's own rules apply: a job is driven by one request at a time, and
// CancelJob is the one call for a job with a request in flight).
#pragma once

#include <cstdint>

#include "zobrel/download.h"

namespace corlith {

struct DownloadApi {
  TolmDownload::DownloadJob* (*CreateJob)(const char16_t* url);
  int (*SetServerCertVerifier)(TolmDownload::DownloadJob* job, TolmDownloadCertVerifier verifier,
                               void* context);
  int32_t (*DownloadFileBlocking)(TolmDownload::DownloadJob* job, const char16_t* target,
                                  TolmDownloadCallback callback, void* context,
                                  SECURITY_ATTRIBUTES* attributes);
  void (*CancelJob)(TolmDownload::DownloadJob* job);
  void (*DeleteJob)(TolmDownload::DownloadJob* job);
  void (*SetProxy)(const char16_t* address);
  const char16_t* (*GetErrorString)(int32_t code);
};

// The library's functions through the delay-load map; the library must have been loaded
// (PluginInitialize does that) or the first call binds it.
const DownloadApi& BoundDownloadApi();

}  // namespace corlith
