// Signed push messages: the reader of JSON Web Tokens in compact form and the verifiers it maps
// algorithms to (RS256 against the plug-in's public key, and the unsecured "none"). A reader is
// built per message; verifiers are not owned by it.
// Threads: a reader belongs to one caller; PublicKey::Verify and UnsecuredJwt::Verify only read
// and may run on any thread once the key is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ravelle {

enum JwtAlgorithm : int { kJwtUnknown = -1, kJwtNone = 0, kJwtHs256 = 1, kJwtRs256 = 2 };

class JwtVerifier {
 public:
  virtual ~JwtVerifier() = default;
  virtual bool Verify(const std::string& signingInput, const std::string& signature) = 0;
};

// RS256: an RSASSA-PKCS1-v1_5 signature with SHA-256, checked by the key library Doskel. Owned by
// the plug-in.
class PublicKey : public JwtVerifier {
 public:
  PublicKey() = default;
  ~PublicKey() override;
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  // Imports the key file's bytes; false (logged) when the library refuses them or cannot be bound.
  bool SetKeyData(const void* data, size_t length);
  bool Verify(const std::string& signingInput, const std::string& signature) override;

 private:
  void Release();

  std::string keyData;
  std::string unusedData;  // cleared with the key data
  void* handle = nullptr;  // Doskel's key; null when none is loaded
};

// "none": accepted exactly when the signature is empty. One instance per process.
class UnsecuredJwt : public JwtVerifier {
 public:
  static UnsecuredJwt& Instance();
  bool Verify(const std::string& signingInput, const std::string& signature) override;
};

class JwtReader {
 public:
  static const char* AlgorithmName(int id);

  void SetVerifier(int algorithm, JwtVerifier* verifier) { verifiers[algorithm] = verifier; }

  struct Parts {
    std::string header, payload, signature;
  };
  static std::optional<Parts> SplitToken(const std::string& token);
  static std::optional<int> ParseHeader(const std::string& header);
  // The decoded payload when the token verifies; nothing (logged) otherwise.
  std::optional<std::string> GetPayload(const std::string& token);

 private:
  std::map<int, JwtVerifier*> verifiers;  // not owned
};

}  // namespace ravelle
