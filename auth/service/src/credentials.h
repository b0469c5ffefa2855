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

// Bounds of what one account may store, in bytes: each text as given, and the account's entries
// of both sections as written (escapes included). They keep the document, whatever an account
// writes into its own entry, under the size the loader reads.
constexpr size_t kMaxUuidBytes = 1024;
constexpr size_t kMaxPasswordBytes = 4096;
constexpr size_t kMaxProfileNameBytes = 4096;
constexpr size_t kMaxTokenBytes = 16384;
constexpr size_t kMaxAccountBytes = 65536;
// Room in the file that only the machine account's entries may take, so that other accounts
// filling it cannot cost the machine ("S-1-5-18") its token.
constexpr size_t kMachineReserveBytes = 0x100000;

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
  // `overBounds`, when given, is set to whether the change was refused for the bounds above.
  bool SetCredentials(const std::string& sid, const std::string& uuid, const std::string& password,
                      bool child, bool* overBounds = nullptr);
  bool SetToken(const std::string& sid, const std::string& token, int64_t validUntil);
  // A forced refresh: the stored token becomes the placeholder "invalid" (valid until 0), so it
  // is not used after a restart. The backup credentials stay: they go only once new credentials
  // have worked, and a rejection of the next login must still be able to restore them.
  bool InvalidateToken(const std::string& sid);
  bool SetPermanentToken(const std::string& sid, const std::string& token,
                         bool* overBounds = nullptr);
  bool SetName(const std::string& sid, const std::string& name, bool* overBounds = nullptr);
  // Puts the backup credentials back into the entry (not saved); true when uuid, password and
  // child were restored.
  bool RestoreBackupCredentials(const std::string& sid);
  bool RemoveEntry(const std::string& section, const std::string& sid);

  // True when the text can be stored as it is: valid UTF-8 (JSON text carries nothing else, and
  // no byte may be replaced on the way) of at most `limit` bytes.
  static bool IsStorable(const std::string& text, size_t limit);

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
  // Saves a change of the account's entries, unless it takes them or the document past their
  // bounds or cannot be written as JSON text: then the document is put back to `before`, the
  // file is kept as it is and the result is false (logged with `function`).
  bool SaveWithinBounds(const std::string& sid, nlohmann::json before, const char16_t* function,
                        bool* overBounds);

  std::mutex lock_;  // guards document_ and the storage's files
  nlohmann::json document_;
  Storage* storage_;
};

}  // namespace clientauth
