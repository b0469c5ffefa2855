// The machine account's registration with client authentication: reads the device's client
// credentials from the device-credential library and logs "S-1-5-18" in through the
// client-authentication library, retrying until it succeeds, then stays idle. Also the reader of
// the device-credential library's cached items.
// Threads: every attempt runs on the plug-in's scheduler thread; GetTrellanCacheData may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "norv/task_scheduler.h"

namespace corlith {

namespace ClientAuth {
// Loads the client-authentication library (logged on failure); tried again at every use.
bool DelayLoad();
}  // namespace ClientAuth

// The cached item (0: client id and agent id, 1: password) of the operator; empty when the
// library has none.
std::u16string GetTrellanCacheData(uint32_t operatorId, uint32_t index);

// Overwrites the text's characters before it is dropped.
void WipeText(std::u16string& text);

class ClientAuthRegistration {
 public:
  explicit ClientAuthRegistration(std::shared_ptr<Norv::TaskScheduler> scheduler);
  virtual ~ClientAuthRegistration();
  ClientAuthRegistration(const ClientAuthRegistration&) = delete;
  ClientAuthRegistration& operator=(const ClientAuthRegistration&) = delete;

  // Queues the task "ClientAuthRegistration" (seconds).
  void ScheduleRegistration(int64_t delaySeconds, int64_t extraSeconds);
  virtual void RegisterNow();
  // True when a client id and a password are held afterwards.
  virtual bool LoadCredentials();

  bool IsRegistered() const { return registered_; }
  bool HoldsCredentialsForTesting() const { return !clientId_.empty() || !password_.empty(); }

 private:
  void ClearCredentials();

  std::shared_ptr<Norv::TaskScheduler> scheduler_;
  bool registered_ = false;
  std::u16string clientId_;
  std::u16string password_;  // never logged; wiped when cleared
};

}  // namespace corlith
