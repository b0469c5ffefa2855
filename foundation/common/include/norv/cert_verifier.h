// VoraCertVerifier: pins the back end's server certificates. It loads the certificates stored as
// binary values "certificate1", "certificate2", ... under HKLM\SOFTWARE\Norvane\Certificates
// (32-bit view) and accepts a TLS server only when its certificate is byte for byte one of them.
// Threads: load (Install, LoadCertificates) only while no request that uses it is in flight;
// VerifyServerCertificate may then run on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "norv/http_request.h"

class VoraCertVerifier {
 public:
  VoraCertVerifier() = default;
  virtual ~VoraCertVerifier() = default;
  VoraCertVerifier(const VoraCertVerifier&) = delete;
  VoraCertVerifier& operator=(const VoraCertVerifier&) = delete;

  // Reads the pinned certificates anew; true when at least one was loaded.
  virtual bool LoadCertificates();

  // Loads the certificates and, when there are any, makes the request accept only a server
  // presenting one of them. False, leaving the request as it was, when none are configured.
  // The verifier must outlive every run of that request.
  bool Install(NorvHttpRequest& request);

  // The request's certificate callback: true when the bytes equal one pinned certificate.
  static bool VerifyServerCertificate(void* verifier, const BYTE* certificate, DWORD length);

  // The same comparison, for callers that check certificates through another component.
  bool IsPinnedCertificate(const BYTE* certificate, DWORD length) const;

  const std::vector<std::vector<uint8_t>>& Certificates() const { return certificates_; }

 private:
  std::vector<std::vector<uint8_t>> certificates_;
};
