/*
 * Turns a compact token into its decoded payload, or into nothing when a step fails. GetPayload
 * drives the work: it splits the token, reads the algorithm from the header, finds the verifier
 * set for it, checks the signature and only then decodes the payload. The verifiers must be set
 * before GetPayload is called, because an algorithm without one is refused.
 */
#include "jwt.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "norv/base64.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/string.h"

namespace ravelle {

namespace {}

UnsecuredJwt& UnsecuredJwt::Instance() {
  // Built on the first call, which C++ makes safe between threads. It lives until the process
  // ends, so a reader can hold its address without owning it.
  static UnsecuredJwt instance;
  return instance;
}

bool UnsecuredJwt::Verify(const std::string&, const std::string& signature) {
  return signature.empty();
}

const char* JwtReader::AlgorithmName(int id) {
  switch (id) {
    case kJwtNone:
      return "none";
    case kJwtHs256:
      return "HS256";
    case kJwtRs256:
      return "RS256";
    default:
      return "Unknown";
  }
}

std::optional<JwtReader::Parts> JwtReader::SplitToken(const std::string& token) {
  std::vector<std::string> parts = NorvString::Split(token, '.');
  if (parts.size() != 3) {
    NorvTolmLog_PrintW(kLevelError,
                       u"%s: Json web token must have 3 parts delimited by '.', we have %Iu",
                       u"JwtReader::SplitToken", parts.size());
    return std::nullopt;
  }
  return Parts{parts[0], parts[1], parts[2]};
}

std::optional<int> JwtReader::ParseHeader(const std::string& header) {
  std::string decoded = NorvString::Base64UrlDecode(header);
  if (decoded.empty()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to decode header", u"JwtReader::ParseHeader");
    return std::nullopt;
  }
  std::string alg;
  try {
    nlohmann::json parsed = NorvJson::ParseOrThrow(decoded);
    if (!parsed.is_object()) throw std::runtime_error("the header is not an object");
    auto member = parsed.find("alg");
    // A header without "alg" leaves the string empty and ends at the unknown-algorithm error
    // below. An "alg" that is not a string throws here and is caught as a parse failure.
    if (member != parsed.end()) alg = member->get<std::string>();
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to parse header: %S - '%S'",
                       u"JwtReader::ParseHeader", e.what(), decoded.c_str());
    return std::nullopt;
  }
  // The comparison is case-sensitive, so "rs256" is unknown.
  if (alg == "none") return kJwtNone;
  if (alg == "HS256") return kJwtHs256;
  if (alg == "RS256") return kJwtRs256;
  NorvTolmLog_PrintW(kLevelError, u"%s: Algorithm '%S' in unknown", u"JwtReader::ParseHeader",
                     alg.c_str());
  return std::nullopt;
}

std::optional<std::string> JwtReader::GetPayload(const std::string& token) {
  std::optional<Parts> parts = SplitToken(token);
  if (!parts) return std::nullopt;
  std::optional<int> algorithm = ParseHeader(parts->header);
  if (!algorithm) return std::nullopt;
  auto verifier = verifiers.find(*algorithm);
  if (verifier == verifiers.end() || verifier->second == nullptr) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Verifier for <%hs> is not set", u"JwtReader::GetPayload",
                       AlgorithmName(*algorithm));
    return std::nullopt;
  }
  // The signature covers the encoded parts as they arrived, so they are joined again unchanged and
  // not decoded first.
  std::string signingInput = parts->header + "." + parts->payload;
  std::string signature = NorvString::Base64UrlDecode(parts->signature);
  // A failed decode also gives an empty string. Without this check a damaged signature would reach
  // the verifier looking like an absent one, which UnsecuredJwt accepts.
  if (!parts->signature.empty() && signature.empty()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to decode signature", u"JwtReader::GetPayload");
    return std::nullopt;
  }
  if (!verifier->second->Verify(signingInput, signature)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Token is not verified", u"JwtReader::GetPayload");
    return std::nullopt;
  }
  std::string payload = NorvString::Base64UrlDecode(parts->payload);
  // An empty payload counts as a failure, so a returned value is never an empty string.
  if (payload.empty()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Wrong payload", u"JwtReader::GetPayload");
    return std::nullopt;
  }
  return payload;
}

}  // namespace ravelle
