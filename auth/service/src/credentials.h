// Credentials: the in-memory credentials document of the client-authentication service, one JSON
// object with an entry per account under "credentials" (uuid, password, child flag, profile
// name, last token, and the credentials in place before the last change) and under
// "permanentTokens". Every setter writes the whole document through Storage before it returns.
// Thread-safe: every operation holds the document lock for its whole run and takes no other lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "storage.h"

namespace clientauth {

constexpr char kCredentialsSection[] = "credentials";
constexpr char kPermanentTokensSection[] = "permanentTokens";

class Credentials {
 public:
  // Takes the document loaded by the storage (null or not an object as it came; an empty object
  // when nothing could be loaded). The storage is not owned and must outlive this object.
  Credentials(nlohmann::json document, Storage* storage);
  virtual ~Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // True only when the account's entry has a non-empty uuid and password; token empty and valid
  // until 0 when the entry has none.
  bool GetCredentials(const std::string& sid, std::string& uuid, std::string& password,
                      std::string& token, int64_t& validUntil);
  bool GetPermanentToken(const std::string& sid, std::string& token);
  // False when the account has no entry; an entry without a name gives an empty name.
  bool GetName(const std::string& sid, std::string& name);
  bool IsChild(const std::string& sid);

  // The setters return false when the account is unknown (where that matters), on a JSON error,
  // or when the save failed (the change then stays in memory for the next save).
  bool SetCredentials(const std::string& sid, const std::string& uuid, const std::string& password,
                      bool child);
  bool SetToken(const std::string& sid, const std::string& token, int64_t validUntil);
  // A forced refresh: the stored token becomes the placeholder "invalid" (valid until 0), so it
  // is not used after a restart. The backup credentials stay: they go only once new credentials
  // have worked, and a rejection of the next login must still be able to restore them.
  bool InvalidateToken(const std::string& sid);
  bool SetPermanentToken(const std::string& sid, const std::string& token);
  bool SetName(const std::string& sid, const std::string& name);
  // Puts the backup credentials back into the entry (not saved); true when uuid, password and
  // child were restored.
  bool RestoreBackupCredentials(const std::string& sid);
  bool RemoveEntry(const std::string& section, const std::string& sid);

  // A copy of the document (tests, benchmarks).
  nlohmann::json DocumentForTesting();

 private:
  // The account's entry in the section, or null.
  nlohmann::json* FindEntry(const char* section, const std::string& sid);
  // The same, first adding the section as an empty array when it is missing (turning a null
  // document into an object); null also when it has just added the section. Throws the JSON
  // library's errors for a document that is not an object.
  nlohmann::json* FindOrAddSection(const char* section, const std::string& sid);
  static nlohmann::json MakeBackup(const nlohmann::json& entry);
  bool Save();

  std::mutex lock_;  // guards document_ and the storage's files
  nlohmann::json document_;
  Storage* storage_;
};

}  // namespace clientauth
