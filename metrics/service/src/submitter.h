// PelmoSubmitter: posts one payload to the ingestion service for one (topic, content format)
// over HTTPS with the pinned back-end certificate, on a session of its own, and classifies the
// outcome as sent, try later, rejected, unauthorized or aborted.
// Threads: Submit runs on one thread (the plug-in's worker); Abort may be called from any thread
// and ends a post in flight. Abort before a Submit starts does not cancel it (Submit resets the
// abort event).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "norv/cert_verifier.h"
#include "norv/http_request.h"
#include "payload.h"
#include "win32/base.h"

namespace dulvane {

// The authorisation of a post: a bearer token from client authentication, or an anonymous key
// from the settings (sent as "apikey").
struct TokenRecord {
  std::u16string token;
  bool apiKey = false;
};

inline constexpr char16_t kUserAgent[] = u"TOLM Data Pipeline 4.07.102";

class PelmoSubmitter {
 public:
  PelmoSubmitter(const std::u16string& host, uint32_t port, const std::u16string& tenant,
                 const std::u16string& topic, const std::u16string& contentFormat);
  virtual ~PelmoSubmitter();
  PelmoSubmitter(const PelmoSubmitter&) = delete;
  PelmoSubmitter& operator=(const PelmoSubmitter&) = delete;

  virtual int Submit(const TokenRecord& token, const Payload& payload,
                     const std::u16string& sequenceKey);
  void SetProxy(const std::u16string& proxy);
  std::u16string Proxy() const;
  void Abort();

  const std::u16string& Path() const { return path_; }
  const std::u16string& Host() const { return host_; }
  uint32_t Port() const { return port_; }

 private:
  int ErrorFromRequest(const NorvHttpRequest& request) const;

  std::u16string host_;
  uint32_t port_;
  std::u16string path_;
  std::u16string topic_;
  bool validNames_;
  mutable std::mutex proxyLock_;  // guards proxy_ (set by the spooler, read by Submit)
  std::u16string proxy_;
  VoraCertVerifier verifier_;
  HINTERNET session_ = nullptr;
  HANDLE abortEvent_ = nullptr;
};

}  // namespace dulvane
