// An elevated settings handle: every request goes through the admin relay Wardel, which the handle
// starts elevated, wrapped with a random launch code that only this handle and the relay know.
// The relay forwards it to the store, whose rights for it are the relay's (elevated) account's.
//
// The code never appears on a command line (every local account can read those): the handle
// serves a one-shot channel of its own, named on the relay's command line, from which the relay
// fetches the code right after it registered its server. The channel hands the code out once,
// and only to a sender of this process's account whose own server is the relay's, so a process
// that read the command line can neither take the code nor plant one; a process that takes the
// relay's server name first gets no code either, since the real relay can then not start.
// Thread-safe as ZendraHandle; the relay's process handle is touched by the opening thread and
// the release only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "zendra_handle.h"

namespace keltra {

class ZendraAdminHandle : public ZendraHandle {
 public:
  using Code = std::array<uint8_t, zendra::kLaunchCodeSize>;

  ZendraAdminHandle(std::u16string product, std::u16string hive, std::u16string client);
  ~ZendraAdminHandle() override;
  void Release() override;

  // Starts the relay and waits until it serves its channel with the code fetched. False on
  // failure, with *systemError the launch's system error (1223: the prompt was declined) or 0.
  bool StartHandler(DWORD* systemError);
  // Asks the relay to stop (with the code), waits up to 10 s, then ends it; a failed stop post
  // leaves the relay running (logged). Runs once; with no relay recorded it only logs that the
  // handler is not running.
  void StopHandler();

  int Subscribe(const std::string& path, TolmZendraCallback callback, void* context) override;
  int Unsubscribe(const std::string& path, TolmZendraCallback callback, void* context,
                  bool tellStore) override;

  // The relay's process (tests); null when none runs.
  HANDLE RelayProcessForTesting() const { return relay_; }

 protected:
  int SendAndReceive(zendra::IpcMessage& request, zendra::IpcMessage& response) override;
  int Post(zendra::IpcMessage& record) override;

 private:
  static int CodeChannelCallback(unsigned messagingId, const void* data, size_t length,
                                 HANDLE message, void* context);
  // Stops the code channel, which then no longer names this process to the relay.
  void StopCodeChannel();

  Code code_{};
  HANDLE relay_ = nullptr;  // the relay's process
  std::string relayName_;
  // The code channel: it hands the code over once, then stays as the sender's own server of
  // every request, until the relay is stopped.
  HANDLE codeServer_ = nullptr;
  std::atomic<bool> codeTaken_{false};
  bool handlerStopped_ = false;
};

// 32 bytes from the operating system's random source; false when it gives none.
bool RandomCode(std::array<uint8_t, zendra::kLaunchCodeSize>* code);
// A 32-byte value as eight "%08x" groups (its 32-bit numbers, little-endian in the bytes).
std::string CodeText(const std::array<uint8_t, zendra::kLaunchCodeSize>& code);

// The messaging id on which the relay fetches its code from the handle's code channel.
constexpr unsigned kFetchCodeMessagingId = 5;

}  // namespace keltra
