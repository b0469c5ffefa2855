/*
 * Turns the outcome of a curl transfer into a WinHTTP-style error and lets a caller's verifier
 * judge the server certificate. Install puts callbacks on the handle: OnSslContext prepares each
 * TLS context, OnVerify judges during the handshake, and OnBeforeRequest judges a connection that
 * had no handshake in this attempt. All share the hook's refused_ flag and the SSL pointer
 * remembered by OnVerify. SetVerifier must come before Install, which picks its options by it, and
 * BeginAttempt before each attempt.
 */
#include "norv/curl_winhttp.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "win32/machine.h"

namespace norv::curlwin {
namespace {

// The machine's extra trusted roots: the stand-in for the machine certificate store.
std::filesystem::path TrustedRootsFile() {
  return win32::machine::Root() / "machine/trusted-roots.pem";
}

}  // namespace

DWORD SecureFlagsFromVerifyResult(long verify) {
  switch (verify) {
    case X509_V_OK:
      // Reached from FailureFromCurl when curl rejects the peer although OpenSSL accepted the
      // chain, which leaves the host name as the cause.
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;  // curl's own name check
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    case X509_V_ERR_CERT_REVOKED:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
    default:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
  }
}

Failure FailureFromCurl(CURL* easy, CURLcode code, bool headersReceived, bool verifierRefused) {
  Failure failure;
  if (code == CURLE_OK) return failure;
  bool connected = false;
  curl_off_t connectTime = 0;
  if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK)
    connected = connectTime > 0;
  const char16_t* sendName = u"AsyncSendRequest";
  // Names the step the transfer had reached. A timeout after headers reports AsyncReadData, one
  // after connecting but before headers AsyncReceiveResponse, and one before connecting
  // AsyncSendRequest.
  const char16_t* waitName = headersReceived ? u"AsyncReadData"
                             : connected     ? u"AsyncReceiveResponse"
                                             : sendName;
  auto fail = [&](DWORD error, const char16_t* api) {
    failure.error = error;
    failure.api = api;
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      fail(ERROR_WINHTTP_NAME_NOT_RESOLVED, sendName);
      break;
    case CURLE_COULDNT_CONNECT:
      fail(ERROR_WINHTTP_CANNOT_CONNECT, sendName);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      fail(ERROR_WINHTTP_TIMEOUT, waitName);
      break;
    case CURLE_GOT_NOTHING:
      fail(ERROR_WINHTTP_RESEND_REQUEST, sendName);
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
      fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, waitName);
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_ABORTED_BY_CALLBACK:
      // A refusal in the handshake arrives as a TLS error, one before the request as
      // CURLE_ABORTED_BY_CALLBACK. Testing the flag first gives both the same report, with
      // secureFlags left at 0.
      if (verifierRefused) {
        fail(ERROR_WINHTTP_SECURE_FAILURE, u"CertVerifierCallback");
      } else if (code == CURLE_ABORTED_BY_CALLBACK) {
        fail(ERROR_WINHTTP_OPERATION_CANCELLED, u"AsyncGeneric");
      } else {
        // Stays 0, which equals X509_V_OK, if curl has no result. With 0,
        // CURLE_PEER_FAILED_VERIFICATION gives the name flag, while CURLE_SSL_CONNECT_ERROR gives
        // the security channel flag because no certificate fault is known.
        long verify = 0;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        failure.secureFlags =
            code == CURLE_PEER_FAILED_VERIFICATION ? SecureFlagsFromVerifyResult(verify)
            : verify != X509_V_OK                  ? SecureFlagsFromVerifyResult(verify)
                                  : WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
        fail(ERROR_WINHTTP_SECURE_FAILURE, sendName);
      }
      break;
    case CURLE_OUT_OF_MEMORY:
      fail(ERROR_NOT_ENOUGH_MEMORY, waitName);
      break;
    default:
      fail(ERROR_WINHTTP_CONNECTION_ERROR, waitName);
      break;
  }
  return failure;
}

void CertificateHook::SetVerifier(CertificateVerifier verifier, void* context) {
  verifier_ = verifier;
  context_ = context;
}

// Judge only ever sets refused_, so an earlier refusal would otherwise stick. The SSL pointer is
// compared by address alone, and a later connection could be allocated at the same address, so it
// must not outlive the attempt.
void CertificateHook::BeginAttempt() {
  refused_ = false;
  verifiedConnection_ = nullptr;
}

bool CertificateHook::Install(CURL* easy, bool checkHostWithVerifier, bool installBeforeRequest) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    // After the first option that fails, the && skips the remaining ones and Install returns
    // false.
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_CTX_FUNCTION, &CertificateHook::OnSslContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  // Turning off VERIFYPEER drops curl's chain check, and OnSslContext installs OnVerify in its
  // place. Session caching is off because a resumed session would not present the certificate to
  // OnVerify.
  if (verifier_ != nullptr) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, checkHostWithVerifier ? 2L : 0L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);  // every new connection does a full handshake
  } else {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (installBeforeRequest) {
    // curl does not pass the easy handle to the before-request callback, so it is kept here for
    // OnBeforeRequest.
    easyForBeforeRequest_ = easy;
    set(CURLOPT_PREREQFUNCTION, &CertificateHook::OnBeforeRequest);
    set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  }
  return ok;
}

bool CertificateHook::Judge(X509* certificate) {
  // With no certificate or no verifier there is nothing to approve, so the answer is a refusal.
  if (certificate == nullptr || verifier_ == nullptr) {
    refused_ = true;
    return false;
  }
  // A null pointer makes i2d_X509 allocate the buffer. It is freed right after the verifier
  // returns, so a verifier that needs the bytes later must copy them. A failed encoding gives a
  // length of 0 or less, skips the verifier and counts as refused.
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  bool ok = length > 0 && verifier_(context_, der, static_cast<DWORD>(length));
  OPENSSL_free(der);
  if (!ok) refused_ = true;
  return ok;
}

CURLcode CertificateHook::OnSslContext(CURL*, void* sslContext, void* context) {
  auto* hook = static_cast<CertificateHook*>(context);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  // A kept connection is never renegotiated: the certificate it was accepted with stays its own.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (hook->verifier_ != nullptr) {
    // With VERIFYPEER off, OpenSSL would let the handshake go on after a failed check;
    // SSL_VERIFY_PEER makes a 0 from OnVerify end it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &CertificateHook::OnVerify, hook);
  } else {
    // The error_code overload keeps exists from throwing through curl's C frames; if the file is
    // absent, the store stays as curl filled it.
    std::error_code ec;
    auto roots = TrustedRootsFile();
    if (std::filesystem::exists(roots, ec))
      X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), roots.c_str());
  }
  return CURLE_OK;
}

// The leaf certificate decides, in the handshake; a handshake while no verifier is set (none is
// expected: the connection was made for one) is refused.
int CertificateHook::OnVerify(X509_STORE_CTX* store, void* context) {
  auto* hook = static_cast<CertificateHook*>(context);
  if (hook->Judge(X509_STORE_CTX_get0_cert(store))) {
    // Remembers which SSL was accepted, so that CheckBeforeRequest does not ask the verifier a
    // second time about the same connection.
    hook->verifiedConnection_ =
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

bool CertificateHook::CheckBeforeRequest(CURL* easy) {
  if (verifier_ == nullptr) return true;
  char* scheme = nullptr;
  // Plain HTTP has no certificate to judge and passes; the scheme is accepted in lower or upper
  // case.
  if (curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr ||
      !(std::string_view(scheme) == "https" || std::string_view(scheme) == "HTTPS"))
    return true;
  const curl_tlssessioninfo* info = nullptr;
  // The backend must be OpenSSL before internals may be cast to SSL. If the session cannot be
  // read, the request is refused rather than sent unjudged.
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    refused_ = true;
    return false;
  }
  auto* ssl = static_cast<SSL*>(info->internals);
  // A reused connection had no handshake in this attempt, so the pointers differ and its stored
  // peer certificate goes to Judge. That certificate is borrowed from the SSL and must not be
  // freed here.
  if (ssl == verifiedConnection_) return true;
  return Judge(SSL_get0_peer_certificate(ssl));
}

int CertificateHook::OnBeforeRequest(void* context, char*, char*, int, int) {
  auto* hook = static_cast<CertificateHook*>(context);
  CURL* easy = hook->easyForBeforeRequest_;
  // The abort value makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK before the request
  // is sent.
  return hook->CheckBeforeRequest(easy) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace norv::curlwin
