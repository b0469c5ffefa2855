/*
 * Accepts a server certificate only if it equals, byte for byte, one stored in the registry.
 * Install loads the list and hands the request a static callback with this object as its context,
 * so the object must outlive any call the request makes to it.
 */
#include "norv/cert_verifier.h"

#include <algorithm>
#include <string>

#include "norv/win32_registry.h"
#include "win32/registry.h"

namespace {
constexpr char16_t kCertificatesKey[] = u"SOFTWARE\\Norvane\\Certificates";
}

bool VoraCertVerifier::LoadCertificates() {
  // Clearing first means a reload that finds nothing leaves an empty list, which matches no
  // certificate.
  certificates_.clear();
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  registry.SetViewFlags(KEY_WOW64_32KEY);  // the pins live in the 32-bit view for every process
  for (unsigned n = 1;; ++n) {
    std::u16string name = u"certificate";
    for (char c : std::to_string(n)) name += static_cast<char16_t>(c);
    std::vector<uint8_t> certificate;
    if (!registry.ReadBinary(kCertificatesKey, name, certificate)) break;  // a gap ends the list
    certificates_.push_back(std::move(certificate));
  }
  return !certificates_.empty();
}

bool VoraCertVerifier::Install(NorvHttpRequest& request) {
  if (!LoadCertificates()) return false;
  request.SetCertificateVerifier(&VoraCertVerifier::VerifyServerCertificate, this);
  return true;
}

bool VoraCertVerifier::VerifyServerCertificate(void* verifier, const BYTE* certificate,
                                               DWORD length) {
  return verifier != nullptr &&
         static_cast<VoraCertVerifier*>(verifier)->IsPinnedCertificate(certificate, length);
}

bool VoraCertVerifier::IsPinnedCertificate(const BYTE* certificate, DWORD length) const {
  if (certificate == nullptr) return false;
  for (const auto& pinned : certificates_) {
    // Equal lengths keep std::equal within the caller's buffer, and skipping empty entries stops a
    // zero-length certificate from matching.
    if (pinned.size() != length || pinned.empty()) continue;
    if (std::equal(pinned.begin(), pinned.end(), certificate)) return true;
  }
  return false;
}
