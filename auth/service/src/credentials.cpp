/*
 * Keeps the accounts in one JSON document in memory and hands the whole document to Storage when a
 * change is saved. Each section is an array of objects found by their "usersid". Public methods
 * take lock_ and the private helpers rely on it being held, so a helper must not call a public
 * method. Setters that take outside text check it with IsStorable, copy the document, change it
 * and finish in SaveWithinBounds, which puts the copy back if the result is too large. JSON
 * exceptions from malformed entries are mostly turned into a false result.
 */
#include "credentials.h"

#include <utility>

#include "norv/logging/log.h"

namespace clientauth {
namespace {

using nlohmann::json;

// The order of the tests matters: operator[] on a const object requires the key to exist, so
// contains must come first.
bool HasString(const json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_string();
}

}  // namespace

Credentials::Credentials(json document, Storage* storage)
    : document_(document.is_null() ? json::object() : std::move(document)), storage_(storage) {}

// The pointer leads into document_ and is good only until the array grows or shrinks or the
// document is replaced. With duplicate entries the first one wins; entries without a text
// "usersid" are passed over.
json* Credentials::FindEntry(const char* section, const std::string& sid) {
  if (!document_.is_object()) return nullptr;
  auto member = document_.find(section);
  if (member == document_.end() || !member->is_array()) return nullptr;
  for (json& entry : *member)
    if (HasString(entry, "usersid") && entry["usersid"].get_ref<const std::string&>() == sid)
      return &entry;
  return nullptr;
}

// Null means the section now exists but has no entry for the SID, so the caller appends one. It
// may add the section, which is why callers copy the document beforehand.
json* Credentials::FindOrAddSection(const char* section, const std::string& sid) {
  if (document_.is_null()) document_ = json::object();
  if (document_.is_object() && !document_.contains(section)) {
    document_[section] = json::array();
    return nullptr;
  }
  // Throws for a document that is not an object, as for any other misuse of its members.
  json& member = document_.at(section);
  // at(0) on something that is not an array throws, which sends the setters to their catch block
  // instead of letting them append to a malformed section.
  if (!member.is_array()) member.at(0);
  return FindEntry(section, sid);
}

bool Credentials::Save() { return storage_ != nullptr && storage_->SaveCredentials(document_); }

// The limit counts bytes, not characters: "é" in UTF-8 uses two. The trial dump finds text that is
// not valid UTF-8, for which the JSON library throws; once inside the document, such text would
// make each later dump fail.
bool Credentials::IsStorable(const std::string& text, size_t limit) {
  if (text.size() > limit) return false;
  try {
    json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Expects the change already made in document_ and the earlier state in before. A refusal restores
// that state, writes nothing and sets overBounds; a failed Save leaves overBounds as the caller
// set it, so the two can be told apart.
bool Credentials::SaveWithinBounds(const std::string& sid, json before, const char16_t* function,
                                   bool* overBounds) {
  size_t accountBytes = 0, documentBytes = 0;
  try {
    // The account's limit covers its entries in both sections together, including the backup
    // nested in its credentials.
    for (const char* section : {kCredentialsSection, kPermanentTokensSection})
      if (const json* entry = FindEntry(section, sid)) accountBytes += entry->dump().size();
    documentBytes = document_.dump().size();
  } catch (const json::exception& error) {
    document_ = std::move(before);
    if (overBounds != nullptr) *overBounds = true;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Refused a change that is no JSON text: %hs",
                       function, error.what());
    return false;
  }
  // Accounts other than the machine's must leave a reserve free, so users cannot fill the file and
  // block S-1-5-18. With a file limit of 1000 bytes and a reserve of 100, a user's change is
  // refused above 900 and the machine's above 1000.
  size_t documentLimit = kMaxCredentialsFileSize - (sid == "S-1-5-18" ? 0 : kMachineReserveBytes);
  if (accountBytes > kMaxAccountBytes || documentBytes > documentLimit) {
    document_ = std::move(before);
    if (overBounds != nullptr) *overBounds = true;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Refused a change of user '%hs': its entries would take %zu bytes "
                       u"(at most %zu), the file %zu (at most %zu)",
                       function, sid.c_str(), accountBytes, kMaxAccountBytes, documentBytes,
                       documentLimit);
    return false;
  }
  return Save();
}

// Values are gathered in locals first, so the caller's variables stay untouched on failure. Right
// after SetCredentials an entry has no token yet: the call succeeds with an empty token and
// validUntil 0. An empty uuid or password makes it fail.
bool Credentials::GetCredentials(const std::string& sid, std::string& uuid, std::string& password,
                                 std::string& token, int64_t& validUntil) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    const json* entry = FindEntry(kCredentialsSection, sid);
    if (entry == nullptr) return false;
    std::string foundUuid = entry->value("uuid", std::string());
    std::string foundPassword = entry->value("password", std::string());
    std::string foundToken = entry->value("token", std::string());
    int64_t foundValidUntil = entry->value("valid_until", int64_t{0});
    if (foundUuid.empty() || foundPassword.empty()) return false;
    uuid = std::move(foundUuid);
    password = std::move(foundPassword);
    token = std::move(foundToken);
    validUntil = foundValidUntil;
    return true;
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to parse entry: %hs",
                       u"Credentials::GetCredentials", error.what());
    return false;
  }
}

bool Credentials::GetPermanentToken(const std::string& sid, std::string& token) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    const json* entry = FindEntry(kPermanentTokensSection, sid);
    if (entry == nullptr) return false;
    // Unlike value() with a default, at() throws for a missing token, so an entry without one is
    // logged and reported as not found.
    token = entry->at("token").get<std::string>();
    return true;
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to parse permanent entry: %hs",
                       u"Credentials::GetPermanentToken", error.what());
    return false;
  }
}

// An account without a name gives true and an empty string; false means there is no such account
// or the name is not text.
bool Credentials::GetName(const std::string& sid, std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    const json* entry = FindEntry(kCredentialsSection, sid);
    if (entry == nullptr) return false;
    name = entry->value("name", std::string());
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

bool Credentials::IsChild(const std::string& sid) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    const json* entry = FindEntry(kCredentialsSection, sid);
    if (entry == nullptr || !entry->contains("child")) return false;
    return entry->at("child").get<bool>();
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to get 'child': %hs",
                       u"Credentials::IsChild", error.what());
    return false;
  }
}

// Null stands for no usable backup, when uuid, password or child is missing. Token and expiry are
// left out, so a restore brings back the login data but no old token.
json Credentials::MakeBackup(const json& entry) {
  if (!entry.contains("uuid") || !entry.contains("password") || !entry.contains("child"))
    return nullptr;
  json backup = {
      {"uuid", entry["uuid"]}, {"password", entry["password"]}, {"child", entry["child"]}};
  if (entry.contains("name")) backup["name"] = entry["name"];
  return backup;
}

bool Credentials::SetCredentials(const std::string& sid, const std::string& uuid,
                                 const std::string& password, bool child, bool* overBounds) {
  std::lock_guard<std::mutex> guard(lock_);
  if (overBounds != nullptr) *overBounds = false;
  if (!IsStorable(uuid, kMaxUuidBytes) || !IsStorable(password, kMaxPasswordBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Refused credentials that cannot be stored, user = '%hs'",
                       u"Credentials::SetCredentials", sid.c_str());
    if (overBounds != nullptr) *overBounds = true;
    return false;
  }
  try {
    // Copied before FindOrAddSection, so a refusal also undoes a newly added section.
    json before = document_;
    // Built from scratch, so the token and expiry of the previous credentials do not carry over to
    // the new ones.
    json entry = {{"usersid", sid}, {"uuid", uuid}, {"password", password}, {"child", child}};
    json* old = FindOrAddSection(kCredentialsSection, sid);
    if (old != nullptr) {
      // The first credentials that worked stay the backup until new ones work too.
      json backup = old->contains("backup") ? (*old)["backup"] : MakeBackup(*old);
      // If A has received a token and B, then C, are set without one arriving in between, B's
      // entry holds A as backup and C's entry takes over that same A.
      if (!backup.is_null()) entry["backup"] = std::move(backup);
      *old = std::move(entry);
    } else {
      document_.at(kCredentialsSection).push_back(std::move(entry));
    }
    return SaveWithinBounds(sid, std::move(before), u"Credentials::SetCredentials", overBounds);
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to store credentials: %hs",
                       u"Credentials::SetCredentials", error.what());
    return false;
  }
}

// A stored token shows that the current credentials work, so the backup is dropped here. The next
// SetCredentials then makes its backup from these credentials.
bool Credentials::SetToken(const std::string& sid, const std::string& token, int64_t validUntil) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!IsStorable(token, kMaxTokenBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Refused a token that cannot be stored, user = '%hs'",
                       u"Credentials::SetToken", sid.c_str());
    return false;
  }
  try {
    json* entry = FindEntry(kCredentialsSection, sid);
    if (entry == nullptr) return false;
    // Taken before the backup is erased, so a token refused for its size does not cost the account
    // its backup.
    json before = document_;
    entry->erase("backup");
    (*entry)["token"] = token;
    (*entry)["valid_until"] = validUntil;
    return SaveWithinBounds(sid, std::move(before), u"Credentials::SetToken", nullptr);
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to store token: %hs",
                       u"Credentials::SetToken", error.what());
    return false;
  }
}

// Overwrites the token instead of erasing it, so GetCredentials still succeeds and returns
// "invalid" with expiry 0. The backup stays for RestoreBackupCredentials.
bool Credentials::InvalidateToken(const std::string& sid) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    json* entry = FindEntry(kCredentialsSection, sid);
    if (entry == nullptr) return false;
    (*entry)["token"] = "invalid";
    (*entry)["valid_until"] = 0;
    return Save();
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to store token: %hs",
                       u"Credentials::InvalidateToken", error.what());
    return false;
  }
}

// Permanent tokens have a section of their own, so this works for a SID that has no credentials
// entry.
bool Credentials::SetPermanentToken(const std::string& sid, const std::string& token,
                                    bool* overBounds) {
  std::lock_guard<std::mutex> guard(lock_);
  if (overBounds != nullptr) *overBounds = false;
  if (!IsStorable(token, kMaxTokenBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Refused a permanent token that cannot be stored, user = '%hs'",
                       u"Credentials::SetPermanentToken", sid.c_str());
    if (overBounds != nullptr) *overBounds = true;
    return false;
  }
  try {
    json before = document_;
    json* entry = FindOrAddSection(kPermanentTokensSection, sid);
    if (entry != nullptr)
      (*entry)["token"] = token;
    else
      document_.at(kPermanentTokensSection).push_back({{"usersid", sid}, {"token", token}});
    return SaveWithinBounds(sid, std::move(before), u"Credentials::SetPermanentToken", overBounds);
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to store permanent token: %hs",
                       u"Credentials::SetPermanentToken", error.what());
    return false;
  }
}

bool Credentials::SetName(const std::string& sid, const std::string& name, bool* overBounds) {
  std::lock_guard<std::mutex> guard(lock_);
  if (overBounds != nullptr) *overBounds = false;
  if (!IsStorable(name, kMaxProfileNameBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Refused a profile name that cannot be stored, user = '%hs'",
                       u"Credentials::SetName", sid.c_str());
    if (overBounds != nullptr) *overBounds = true;
    return false;
  }
  try {
    // A name needs an existing account. False with overBounds still false tells the caller that
    // this was no refusal for size or text.
    if (FindEntry(kCredentialsSection, sid) == nullptr) return false;
    json before = document_;
    (*FindEntry(kCredentialsSection, sid))["name"] = name;
    return SaveWithinBounds(sid, std::move(before), u"Credentials::SetName", overBounds);
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to store name: %hs",
                       u"Credentials::SetName", error.what());
    return false;
  }
}

// Changes the document in memory without saving it; the next method that saves writes it out.
// Token and expiry stay as they were.
bool Credentials::RestoreBackupCredentials(const std::string& sid) {
  std::lock_guard<std::mutex> guard(lock_);
  json* entry = FindEntry(kCredentialsSection, sid);
  if (entry == nullptr || !entry->contains("backup")) return false;
  // Moved out first, because the erase below destroys the value in the entry.
  json backup = std::move((*entry)["backup"]);
  entry->erase("backup");
  try {
    (*entry)["uuid"] = backup.at("uuid");
    (*entry)["password"] = backup.at("password");
    (*entry)["child"] = backup.at("child");
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to restore backup: %hs",
                       u"Credentials::RestoreBackupCredentials", error.what());
    return false;
  }
  // A backup without a name leaves the entry's present name alone.
  if (backup.contains("name")) (*entry)["name"] = backup["name"];
  return true;
}

bool Credentials::RemoveEntry(const std::string& section, const std::string& sid) {
  std::lock_guard<std::mutex> guard(lock_);
  json* entry = FindEntry(section.c_str(), sid);
  if (entry == nullptr) return false;
  json& member = document_[section];
  for (auto it = member.begin(); it != member.end(); ++it) {
    // Compares addresses to turn FindEntry's pointer into the iterator that erase needs. The loop
    // ends right after, since erasing invalidates the iterator.
    if (&*it == entry) {
      member.erase(it);
      break;
    }
  }
  return Save();
}

// Returns a copy, so the caller can read it after the lock is released.
json Credentials::DocumentForTesting() {
  std::lock_guard<std::mutex> guard(lock_);
  return document_;
}

}  // namespace clientauth
