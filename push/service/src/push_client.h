// The back-end side of the push plug-in: one loop on the plug-in's thread that registers every
// subscription without a valid poll token, long-polls the push service for the others (one
// poller per ten subscriptions, all waited on together), acknowledges what it received, hands the
// verified messages to the notifier and backs off after failures.
// Threads: Run, and everything a poller does, on the plug-in thread; Register and Unregister on
// the messaging library's threads; HTTP completions only set a poller's completion event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jwt.h"
#include "norv/cert_verifier.h"
#include "norv/http_request.h"
#include "notifier.h"
#include "subscriptions.h"
#include "win32/base.h"

namespace ravelle {

class Settings;

inline constexpr char16_t kUserAgent[] = u"TOLM Push/2.01.190 (Windows)";
inline constexpr uint32_t kDefaultPollTimeout = 300;
inline constexpr uint32_t kMinimumPollTimeout = 100;
inline constexpr size_t kSubscriptionsPerPoller = 10;
inline constexpr size_t kMaxPollers = 62;

class ServerPoll {
 public:
  enum Result { kDone = 0, kStopCycle = 1, kFailure = 2, kGatewayTimeout = 3 };
  using HandOff = std::function<void(const std::string& key, const std::string& messageId,
                                     const std::string& payload)>;

  ServerPoll(Settings& configuration, SubscriptionList subscriptions, HINTERNET session,
             PublicKey* publicKey, HandOff handOff);
  virtual ~ServerPoll();
  ServerPoll(const ServerPoll&) = delete;
  ServerPoll& operator=(const ServerPoll&) = delete;

  HANDLE CompletionEvent() const { return completion; }
  int Start(uint32_t pollTimeout);
  int Complete();
  void Cancel();

  std::u16string BuildPollUrl(uint32_t pollTimeout);
  // The message part of a poll answer (also for tests): messages verified and handed on, the
  // acknowledgement prepared.
  int HandlePollMessageData(const std::string& text);
  bool ProcessMessage(const std::string& pollToken, const std::string& messageId,
                      const std::string& token);
  const nlohmann::json& PendingAcknowledgement() const { return pendingAck; }

 private:
  int StartPoll(uint32_t pollTimeout);
  int SendAck(const std::string& body);
  void CreateRequest();
  void StartRequest();
  int HandlePollResponse();
  int HandleAckResponse();
  int HandlePollErrorResponse();
  int HandleInvalidTokens();
  std::string GetPayload(const std::string& token);
  std::string ResolveClient(const std::string& pollToken);
  static void OnRequestComplete(void* context, NorvHttpRequest* request);

  Settings& configuration;
  SubscriptionList subscriptions;
  HINTERNET session;  // not owned
  std::unique_ptr<NorvHttpRequest> request;
  VoraCertVerifier verifier;
  PublicKey* publicKey;  // not owned
  HandOff handOff;
  nlohmann::json pendingAck;  // null when there is none
  HANDLE completion;          // manual-reset; signalled while no request runs
};

class PushClient {
 public:
  PushClient(Settings& configuration, PublicKey* publicKey, uint32_t pollTimeout);
  virtual ~PushClient();
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  // Returns when the stop event is set.
  virtual void Run(HANDLE stopEvent);
  virtual bool Register(const std::u16string& sid, const std::string& channel);
  virtual bool Unregister(const std::u16string& sid, const std::string& channel);

 private:
  void RegisterSubscriptions(const SubscriptionList& list, HANDLE stopEvent);
  void Poll(HANDLE stopEvent);
  bool HandlePoller(ServerPoll& poller);
  std::vector<std::unique_ptr<ServerPoll>> BuildPollers();
  void WaitForBackoff(HANDLE stopEvent);

  HANDLE wakeEvent;  // auto-reset; a subscription was added or removed
  HINTERNET session = nullptr;
  uint32_t failureCount = 0;
  uint32_t pollTimeout;
  Settings& configuration;
  PublicKey* publicKey;  // not owned
  Subscriptions subscriptions;
  Notifier notifier;
};

}  // namespace ravelle
