// The device credentials' file: per operator id, C:\ProgramData\Norvane\TRELLAN\<id>\credentials
// (a JSON object of the client id, the password and the cached items), owned by root with mode
// 0600 in a folder of root's (0755), replaced whole by each change. Secrets are wiped from memory
// where the store is done with them. Thread-safe; changes are serialised across processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trellan {

struct Credentials {
  std::string clientId;
  std::string password;
  std::optional<std::string> cache[2];
  ~Credentials();
  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
};

// Overwrites the text's characters before it is dropped.
void Wipe(std::string& text);

// The JSON form; Parse throws std::exception for a malformed document.
std::string Serialize(const Credentials& credentials);
Credentials Parse(const std::string& text);

// Results of the store's operations.
enum class Result { Ok, NotFound, AccessDenied, Failed };

Result Load(uint32_t operatorId, Credentials& credentials);
// Writes the credentials whole (administrators only); an empty record removes the file.
Result Save(uint32_t operatorId, const Credentials& credentials);
// Makes a client id (a random UUID) and a password (32 random characters) when the operator has
// none; `credentials` receives what is stored.
Result Provision(uint32_t operatorId, Credentials& credentials);

}  // namespace trellan
