// What the HTTP clients over libcurl share: the error numbers of the platform's HTTP services
// that a curl transfer's outcome stands for, and the certificate check that runs in the TLS
// handshake (a caller's verifier instead of the chain and date checks; otherwise the machine's
// trusted roots beside the system's). Every function is called on the thread that drives the
// transfer; a CertificateHook belongs to that thread while a transfer of its handle runs.
#pragma once

#include <curl/curl.h>

#include "norv/winhttp_errors.h"
#include "win32/base.h"

// OpenSSL's certificate and verification context.
struct x509_st;
struct x509_store_ctx_st;

namespace norv::curlwin {

// A failed transfer as the HTTP services report it.
struct Failure {
  DWORD error = 0;            // 0: the transfer succeeded
  const char16_t* api = u"";  // the step that failed, as the services name it
  DWORD secureFlags = 0;      // with ERROR_WINHTTP_SECURE_FAILURE: what was wrong with the server
};

// The failure behind a finished transfer of `easy`: `headersReceived` when a final response
// header arrived, `verifierRefused` when a CertificateHook's verifier refused the server.
Failure FailureFromCurl(CURL* easy, CURLcode code, bool headersReceived, bool verifierRefused);

// The secure-failure flags for an OpenSSL verification result.
DWORD SecureFlagsFromVerifyResult(long verify);

// A caller's judge of the server certificate (DER bytes): true accepts.
using CertificateVerifier = bool (*)(void* context, const BYTE* certificate, DWORD length);

// The certificate check of one curl handle. With a verifier, the verifier alone judges the
// server certificate, in the handshake, before any byte of a request leaves; a connection reused
// from the handle's cache skipped its handshake and is judged again before the request goes out.
// Without one, curl's chain and host checks apply with the machine's trusted roots added.
// The hook must outlive every transfer of the handle; it is not copyable.
class CertificateHook {
 public:
  CertificateHook() = default;
  CertificateHook(const CertificateHook&) = delete;
  CertificateHook& operator=(const CertificateHook&) = delete;

  // The verifier of the next transfers; null for the chain checks.
  void SetVerifier(CertificateVerifier verifier, void* context);
  bool HasVerifier() const { return verifier_ != nullptr; }

  // Sets the TLS options of a secure transfer on `easy` (after curl_easy_reset): the handshake
  // callback and, with a verifier, no chain or date check; `checkHostWithVerifier` keeps curl's
  // host-name check then. TLS 1.2 or later only. Also the before-request check, unless the
  // caller has a before-request callback of its own that calls CheckBeforeRequest.
  bool Install(CURL* easy, bool checkHostWithVerifier, bool installBeforeRequest = true);

  // A new attempt: no connection judged yet, no refusal.
  void BeginAttempt();
  // The before-request step: false (abort) when a verifier refuses the connection's certificate.
  bool CheckBeforeRequest(CURL* easy);
  // The verifier refused the server (or its certificate could not be read) in this attempt.
  bool Refused() const { return refused_; }

 private:
  static CURLcode OnSslContext(CURL* easy, void* sslContext, void* hook);
  static int OnVerify(::x509_store_ctx_st* store, void* hook);
  static int OnBeforeRequest(void* hook, char*, char*, int, int);
  bool Judge(::x509_st* certificate);

  CertificateVerifier verifier_ = nullptr;
  void* context_ = nullptr;
  bool refused_ = false;
  const void* verifiedConnection_ = nullptr;  // the SSL whose handshake was judged this attempt
  CURL* easyForBeforeRequest_ = nullptr;      // the handle Install set the before-request step on
};

}  // namespace norv::curlwin
