// Push subscriptions: one per account for which some client registered a channel, with its
// registration at the back end (PNS id, poll token and its expiry, bearer token, back-off), the
// registry that holds them, and the registration request.
// Threads: the registry's lock is taken by the channel callbacks, the notifier and the plug-in
// thread; a subscription's own lock is taken inside the registry lock, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "norv/cert_verifier.h"
#include "norv/http_request.h"
#include "win32/base.h"

namespace ravelle {

class Settings;

// Channels one subscription holds at most; a further registration is refused.
inline constexpr size_t kMaxChannelsPerSubscription = 256;

// Wall-clock time in 100-nanosecond units since 1970.
int64_t NowTicks();

// The random wait after `failures` failures in a row, in ms: whole seconds below
// min(7200, 10 doubled failures - 1 times); 0 for none.
uint32_t BackoffDelayMs(uint32_t failures);
// Tests: a base in ms instead of the 10 s (0 restores it), with the same doubling and cap.
void SetBackoffBaseMsForTesting(uint32_t baseMs);

class Subscription {
 public:
  Subscription(std::u16string sid, std::string key) : sid(std::move(sid)), key(std::move(key)) {}

  const std::u16string& GetSid() const { return sid; }
  const std::string& GetKey() const { return key; }

  bool AddChannel(const std::string& channel);
  bool RemoveChannel(const std::string& channel);
  std::set<std::string> GetChannels();
  size_t ChannelCount();
  std::string GetPnsId();
  std::u16string GetAuthToken();
  std::string GetPollToken();
  bool HasValidToken();
  int64_t TimeToExpiry();
  // Asks client authentication for the account's bearer token; true when it changed (the poll
  // token then counts as expired).
  bool UpdateAuthToken();
  void RefreshAuthToken();

  // Registration outcomes, under the lock.
  void SetRegistered(const std::string& pollToken, int64_t lifetimeSeconds);
  bool SetPnsId(const std::string& pnsId);  // true when it changed
  void BackOff();
  void Invalidate();  // clears the poll token; the next pass registers again
  // Stores the id as the last one handed on; false when it equals the last one.
  bool TakeMessageId(const std::string& messageId);

 private:
  const std::u16string sid;
  const std::string key;
  std::mutex lock;  // guards every field below
  std::set<std::string> channels;
  std::string pollToken;
  int64_t expiry = 0;
  std::string pnsId;
  std::u16string authToken;
  std::string lastMessageId;
  uint32_t failureCount = 0;
};

using SubscriptionList = std::vector<std::shared_ptr<Subscription>>;

class Subscriptions {
 public:
  Subscriptions(std::u16string deviceId, HANDLE wakeEvent);

  std::string MakeKey(const std::u16string& sid) const;
  // The subscription the channel was added to; null when it was there already or the
  // subscription is full.
  std::shared_ptr<Subscription> Register(const std::u16string& sid, const std::string& channel);
  bool Unregister(const std::u16string& sid, const std::string& channel);
  std::shared_ptr<Subscription> Find(const std::string& key);
  SubscriptionList GetUnregistered();
  SubscriptionList GetRegistered();
  SubscriptionList GetAll();
  bool IsEmpty();
  // The smallest time to expiry of all subscriptions in ms; -1 when there is none.
  int64_t EarliestExpiry();
  void RemoveDeadChannel(const std::shared_ptr<Subscription>& subscription,
                         const std::string& channel);

 private:
  const std::u16string deviceId;
  HANDLE wakeEvent;  // not owned
  std::mutex lock;   // guards list
  SubscriptionList list;
};

// One registration pass's requests.
class ServerRegister {
 public:
  enum Result { kUnchanged = 0, kNewPnsId = 1, kFailed = 2, kNotCompleted = 4 };

  ServerRegister(Settings& configuration, HINTERNET session, HANDLE stopEvent)
      : configuration(configuration), session(session), stopEvent(stopEvent) {}

  int Register(Subscription& subscription);
  static std::string BuildRequestBody(const std::string& key, const std::string& application,
                                      const std::string& tenant);
  static int HandleResponseData(const std::string& text, Subscription& subscription);

 private:
  Settings& configuration;
  HINTERNET session;  // not owned
  HANDLE stopEvent;   // not owned; a stop ends a request in progress
  VoraCertVerifier verifier;
};

}  // namespace ravelle
