// The admin relay Wardel: started elevated by the settings client library, it serves one
// messaging channel and forwards every request that carries the right launch code and comes from
// the launching process (by account and by the sender's own channel) to the store,
// unchanged, handing the store's answer back; a stop message with the code ends it. The callbacks
// run on the messaging library's server threads; only the stop event is signalled from them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "win32/base.h"
#include "zendra/ipc_message.h"

namespace wardel {

class Wardel {
 public:
  Wardel();
  virtual ~Wardel();
  Wardel(const Wardel&) = delete;
  Wardel& operator=(const Wardel&) = delete;

  // Reads "--name" from the command line and the launch code: with "--code-channel" it is fetched
  // from that channel once the relay serves its own (the way the settings client's elevated
  // handle hands it over: the shell's elevated start gives the relay no standard input), else its
  // 64-character text is `codeText` (the relay's standard input). A command line is visible to
  // every account, so the code never travels on it. False (logged) when the name is missing or
  // neither form of the code is given well.
  bool ParseCommandLine(const char16_t* commandLine, const std::string& codeText);
  // Runs the server until a stop message arrives: the exit code (0; 1 when the code could not be
  // fetched; 2 on a failure of the channel).
  int MainLoop();

  virtual int IpcCallback(unsigned messagingId, const void* data, size_t length, HANDLE message);
  virtual int RelayRequest(zendra::IpcMessage& record, HANDLE message);

  const std::u16string& name() const { return name_; }

 private:
  static int Callback(unsigned messagingId, const void* data, size_t length, HANDLE message,
                      void* context);
  // Asks the code channel for the launch code, with the relay's own server as the sender.
  bool FetchCode();
  // True when the message comes from the launching process: its sender channel is the code
  // channel or, when the code came on standard input, the channel of the first request that
  // carried the code.
  bool IsLaunchingProcess(HANDLE message);

  HANDLE server_ = nullptr;
  std::u16string name_;
  std::u16string codeChannel_;  // empty: the code came on standard input
  std::array<uint8_t, zendra::kLaunchCodeSize> code_{};
  // Set once the code is known. The launcher may send its first request as soon as the code has
  // left its channel, before the answer reached the relay: until the fetch has ended such a
  // message waits for it (bounded, `fetchLock_`/`fetchEnded_`); once the fetch failed, or without
  // a code, every message is refused.
  std::atomic<bool> armed_{false};
  std::mutex fetchLock_;
  std::condition_variable fetchEnded_;
  bool fetching_ = false;       // guarded by fetchLock_
  HANDLE stopEvent_ = nullptr;  // auto-reset
  std::mutex senderLock_;       // guards expectedSender_
  std::string expectedSender_;  // empty until known
};

// The launch code's text: its eight 32-bit numbers (little-endian in the bytes) as "%08x" each.
std::string CodeText(const std::array<uint8_t, zendra::kLaunchCodeSize>& code);
// The bytes of a 64-character text of hexadecimal digits; false for any other text.
bool ReadCodeText(const std::string& text, std::array<uint8_t, zendra::kLaunchCodeSize>* code);

// The messaging id on which the relay fetches its code from the code channel.
constexpr unsigned kFetchCodeMessagingId = 5;

// The program's entry: the exit code.
int Run(const char16_t* commandLine, const std::string& codeText);

}  // namespace wardel
