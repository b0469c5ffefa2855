// TokenManager: the client-authentication service's list of loaded accounts, each with its client
// credentials and its current bearer token. It answers the channel's request handlers and runs the
// refresh loop: it sleeps until the account whose token is due first needs a new one, logs that
// account in at the token endpoint, stores the new token in the credentials document and unloads
// accounts nobody has asked for in a while.
// Threads: Run, GetNextWait, UpdateFirstToken and HandleRevoke run on the plug-in's main thread;
// every other operation on the messaging library's threads, concurrently. Lock order: the list
// lock may be held while taking an account's lock or the credentials document's; an account's
// lock is never held while taking the list lock; no lock is held during a login.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "credentials.h"
#include "norv/task_scheduler.h"
#include "server_comm.h"
#include "win32/base.h"

namespace clientauth {

// Seconds before expiry at which a token is fetched anew.
constexpr int64_t kRefreshMargin = 300;
// An account not asked for in longer than this is unloaded when its refresh is due.
constexpr int64_t kIdleSeconds = 1200;
// A failed login (not a rejection) is tried again after this long at the earliest.
constexpr int64_t kRetrySeconds = 30;
// The longest single wait of the loop: it then looks again, so a long-lived token can neither
// overflow the 32-bit wait nor turn it into INFINITE by accident.
constexpr int64_t kMaxWaitSeconds = 3600;

// A new token is fetched no sooner than this long after a login, whatever its lifetime.
constexpr int64_t kMinRefreshSeconds = 30;

// One loaded account.
struct AuthToken {
  // When to fetch a new token for a token valid until `validUntil`.
  static int64_t RefreshAtFor(int64_t validUntil) {
    return validUntil > kRefreshMargin ? validUntil - kRefreshMargin : 0;
  }
  // When to fetch the next token after a login at `now` gave one of `lifetime` seconds: the
  // margin before expiry, but not before half the lifetime has passed nor sooner than the floor,
  // so that a short-lived token cannot make the loop log in without pause.
  static int64_t RefreshAtAfterLogin(int64_t now, int64_t lifetime) {
    return std::max({RefreshAtFor(now + lifetime), now + lifetime / 2, now + kMinRefreshSeconds});
  }

  const std::string sid;  // the key; never changes
  std::mutex lock;        // guards the fields below
  int64_t validUntil = 0;
  int64_t refreshAt = 0;
  int64_t lastAccess = 0;
  std::string uuid;
  std::string password;
  std::string token;

  explicit AuthToken(std::string sid) : sid(std::move(sid)) {}
};

class TokenManager {
 public:
  // The events (stop not owned; wake owned and closed by the destructor), the credentials and
  // the server communication (not owned) must outlive the manager. `clock` null: the system
  // clock; it must be the server communication's clock too, so that back-off and now agree.
  TokenManager(HANDLE wakeEvent, HANDLE stopEvent, Credentials* credentials, ServerComm* server,
               std::shared_ptr<Norv::Clock> clock = nullptr);
  virtual ~TokenManager();
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  // The request handlers' operations; each returns a TolmClientAuthError code.
  virtual int GetAccessToken(const std::string& sid, std::string& token);
  virtual int GetUserInfo(const std::string& sid, std::string& uuid, bool& child);
  virtual int SetUserInfo(const std::string& sid, const std::string& uuid,
                          const std::string& password, bool child);
  virtual int SetUserProfileName(const std::string& sid, const std::string& name);
  virtual int GetUserProfileName(const std::string& sid, std::string& name);
  virtual int RefreshNow(const std::string& sid);
  virtual int SetPermanentToken(const std::string& sid, const std::string& token);
  virtual int GetPermanentToken(const std::string& sid, std::string& token);

  // Loads the account when the credentials document holds uuid and password for it.
  virtual bool LoadUser(const std::string& sid);
  virtual void UnloadUser(const std::string& sid);
  // Makes the loop compute its wait again (power resume).
  virtual void Wake();
  // The refresh loop; returns 0 once the stop event is set.
  virtual int Run();
  // Milliseconds until the first account is due (at most kMaxWaitSeconds), INFINITE when there
  // is nothing to refresh. Resets the wake event first.
  virtual DWORD GetNextWait();
  // Refreshes (or unloads, when idle) the account due first, if it is due.
  virtual void UpdateFirstToken();
  // The loaded account, loading it from the credentials document when needed; null when the
  // document has no uuid and password for it.
  virtual std::shared_ptr<AuthToken> GetToken(const std::string& sid);
  virtual std::string LoadPermanentToken(const std::string& sid);
  // The back end rejected the account's credentials: the backup goes back in, or the entry goes.
  virtual void HandleRevoke(const std::string& sid);

  // Tests: the SIDs loaded, in list order.
  std::vector<std::string> LoadedForTesting();

 private:
  int64_t NowSeconds() const;
  // 5 (a login is due) or 4 (the service is in back-off), for an expired token.
  int PendingResult();
  bool IsLoaded(const std::shared_ptr<AuthToken>& token);

  HANDLE wakeEvent_;
  HANDLE stopEvent_;
  Credentials* credentials_;
  ServerComm* server_;
  std::shared_ptr<Norv::Clock> clock_;
  std::mutex lock_;  // guards tokens_
  std::vector<std::shared_ptr<AuthToken>> tokens_;
};

}  // namespace clientauth
