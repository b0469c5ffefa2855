// The admin relay.
#include "wardel.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "toolkit/option_parser.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace wardel {
namespace bexlo_import {
// The functions below are bound to Bexlo.dll at run time rather than when the process starts. Run
// loads the library before it enters MainLoop, so a missing library becomes a logged error and an
// exit code.
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageGetReturnCode);
NORV_DELAY_IMPORT(kBexlo, const void*(HANDLE, size_t*), BexloMessageGetResponse);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE, const void*, size_t), BexloMessageSetResponse);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);
NORV_DELAY_IMPORT(kBexlo, const char*(HANDLE), BexloMessageGetSenderChannel);
}  // namespace bexlo_import

namespace {

constexpr unsigned kRelayRequest = 3;
constexpr unsigned kStopRelay = 4;
// Bounds both a send to another channel and the time a callback waits for the launch code, so
// neither can block without end.
constexpr uint32_t kForwardTimeoutMs = 10000;

// Returns the digit's value, or -1 for any other character; callers must test for it before they
// shift the result into a number.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CodeText(const std::array<uint8_t, zendra::kLaunchCodeSize>& code) {
  std::string text;
  for (size_t group = 0; group < 8; ++group) {
    uint32_t number = 0;
    // Each group of four bytes is read with the lowest byte first: 01 02 03 04 becomes 0x04030201
    // and is written as "04030201". ReadCodeText undoes exactly this order, so the two functions
    // must change together.
    for (size_t i = 0; i < 4; ++i) number |= static_cast<uint32_t>(code[group * 4 + i]) << (8 * i);
    // Eight digits and the terminating zero. The padding in %08x matters: without it a small
    // number would shorten the text, and ReadCodeText accepts 64 characters only.
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", number);
    text += buffer;
  }
  return text;
}

bool ReadCodeText(const std::string& text, std::array<uint8_t, zendra::kLaunchCodeSize>* code) {
  // Eight groups of eight digits. Shorter or longer text is refused before anything is stored.
  if (text.size() != 64) return false;
  for (size_t group = 0; group < 8; ++group) {
    uint32_t number = 0;
    for (size_t i = 0; i < 8; ++i) {
      // Every character must be a digit: a group is never read only up to its first non-digit.
      int digit = HexDigit(text[group * 8 + i]);
      if (digit < 0) return false;
      number = (number << 4) | static_cast<uint32_t>(digit);
    }
    // Stores a group as soon as its eight digits are read. A bad digit in a later group returns
    // false with the earlier groups already written, so the output counts only when the result is
    // true.
    for (size_t i = 0; i < 4; ++i) (*code)[group * 4 + i] = static_cast<uint8_t>(number >> (8 * i));
  }
  return true;
}

// An auto-reset event that starts unset. A stop request that arrives before MainLoop waits stays
// recorded in it and ends the wait at once.
Wardel::Wardel() { stopEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr); }

Wardel::~Wardel() {
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
}

bool Wardel::ParseCommandLine(const char16_t* commandLine, const std::string& codeText) {
  constexpr const char16_t* kFunction = u"Wardel::ParseCommandLine";
  NorvOptionParser& parser = NorvOptionParser::Instance();
  parser.AddOption(OptionKind::RequiresValue, u"name", 0);
  parser.AddOption(OptionKind::RequiresValue, u"code-channel", 0);
  // The parser is a shared instance and keeps its error text, which main prints after Run has
  // returned 1.
  if (!parser.Parse(commandLine)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse command line:%s", kFunction,
                       parser.GetError().c_str());
    return false;
  }
  name_ = parser.GetString(u"name");
  codeChannel_ = parser.GetString(u"code-channel");
  // With a code channel the text argument is not looked at; the code arrives later through
  // FetchCode. Without one, the text has to parse in full.
  bool codeRead = !codeChannel_.empty() || ReadCodeText(codeText, &code_);
  if (name_.empty() || !codeRead) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Required parameter(s) missing. Command line %s",
                       kFunction, commandLine != nullptr ? commandLine : u"");
    return false;
  }
  if (codeChannel_.empty()) {
    armed_ = true;
  } else {
    // The code channel is served by the launching process for as long as it needs the relay.
    {
      std::lock_guard<std::mutex> guard(senderLock_);
      expectedSender_ = win32::Utf16ToUtf8(codeChannel_);
    }
    std::lock_guard<std::mutex> guard(fetchLock_);
    // Set before the server exists, so a request that arrives ahead of the code waits for it in
    // IpcCallback instead of being refused at once.
    fetching_ = true;
  }
  return true;
}

// Call this only after the code has matched: without a code channel the first caller to get here
// becomes the expected sender for the rest of the run, and later calls just compare with it.
bool Wardel::IsLaunchingProcess(HANDLE message) {
  // The messaging library checks that a sender's channel belongs to the sending process, so
  // the channel names the process: without a code channel, the first sender with the code.
  const char* sender = bexlo_import::BexloMessageGetSenderChannel(message);
  // A sender without a channel name can't be told apart from others and is refused; storing an
  // empty name would also leave expectedSender_ looking unset.
  if (sender == nullptr || *sender == '\0') return false;
  std::lock_guard<std::mutex> guard(senderLock_);
  if (expectedSender_.empty()) expectedSender_ = sender;
  return expectedSender_ == sender;
}

// Needs a running server, because server_ goes into the send options as the sender's channel.
// Returns true only if the send worked, the other side returned 0 and the answer has exactly the
// code's length.
bool Wardel::FetchCode() {
  HANDLE reply = nullptr;
  if (bexlo_import::BexloCreateMessage(&reply) != 0) return false;
  BexloSendOptions32 options{
      24, kForwardTimeoutMs, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server_)), 0, 0};
  std::string channel = win32::Utf16ToUtf8(codeChannel_);
  bool fetched = false;
  if (bexlo_import::BexloSend(channel.c_str(), 0, kFetchCodeMessagingId, nullptr, 0, reply,
                              &options) == 0 &&
      bexlo_import::BexloMessageGetReturnCode(reply) == 0) {
    size_t length = 0;
    const void* bytes = bexlo_import::BexloMessageGetResponse(reply, &length);
    if (bytes != nullptr && length == code_.size()) {
      // Copied before the reply is deleted below. Callbacks may already be running, but they read
      // code_ only once armed_ is true, and MainLoop sets that after this function returns.
      std::memcpy(code_.data(), bytes, code_.size());
      fetched = true;
    }
  }
  bexlo_import::BexloDeleteMessage(reply);
  return fetched;
}

int Wardel::Callback(unsigned messagingId, const void* data, size_t length, HANDLE message,
                     void* context) {
  if (context == nullptr) return 1;
  // The context is the Wardel that MainLoop passed to BexloRunServer, so the object must outlive
  // the server.
  return static_cast<Wardel*>(context)->IpcCallback(messagingId, data, length, message);
}

// Returns 0 when the message was handled and 1 when it was refused. The checks run in a fixed
// order: message kind, account, code present, format, code, launching process. Nothing is
// forwarded or stopped before all have passed.
int Wardel::IpcCallback(unsigned messagingId, const void* data, size_t length, HANDLE message) {
  constexpr const char16_t* kFunction = u"Wardel::IpcCallback";
  if (messagingId != kRelayRequest && messagingId != kStopRelay) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Got unsupported message:%d", kFunction,
                       static_cast<int>(messagingId));
    return 1;
  }
  // The relay runs as the account that started it: a sender of any other account is refused
  // before its bytes are read, whatever code it sends.
  if (bexlo_import::BexloMessageIsClientCurrentUser(message) != 1) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Sender is not the launching user", kFunction);
    return 1;
  }
  if (!armed_.load()) {
    std::unique_lock<std::mutex> lock(fetchLock_);
    // Ends when the fetch is over, whether it worked or not, or after ten seconds. That is why
    // armed_ is tested again below.
    fetchEnded_.wait_for(lock, std::chrono::milliseconds(kForwardTimeoutMs),
                         [this] { return !fetching_; });
  }
  if (!armed_.load()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: No launch code yet", kFunction);
    return 1;
  }
  zendra::IpcMessageAdmin admin;
  if (!admin.Deserialize(data, length)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to deserialize", kFunction);
    return 1;
  }
  // Compared in full, so that the time taken says nothing about where the codes differ.
  uint8_t difference = 0;
  // Equal bytes give 0 under XOR, and OR keeps each bit that was ever set, so difference is 0 only
  // if all bytes agree.
  for (size_t i = 0; i < code_.size(); ++i) difference |= admin.launchCode[i] ^ code_[i];
  if (difference != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Codes does not match", kFunction);
    return 1;
  }
  // The code alone is not enough: another process of the account could have read it from the
  // launcher (its memory, the relay's standard input); every request must come from the process
  // that launched the relay.
  if (!IsLaunchingProcess(message)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Sender is not the launching process",
                       kFunction);
    return 1;
  }
  if (messagingId == kRelayRequest) {
    // What goes on to the store is an IpcMessage made from the admin message, so RelayRequest
    // serializes that type and not IpcMessageAdmin.
    zendra::IpcMessage inner = admin;
    return RelayRequest(inner, message);
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stopping", kFunction);
  // Only signals. MainLoop wakes on its own thread and stops the server there, not from inside one
  // of the server's callbacks.
  SetEvent(stopEvent_);
  return 0;
}

int Wardel::RelayRequest(zendra::IpcMessage& record, HANDLE message) {
  size_t size = 0;
  const uint8_t* bytes = record.Serialize(&size);
  if (bytes == nullptr) return 1;
  HANDLE reply = nullptr;
  if (bexlo_import::BexloCreateMessage(&reply) != 0) return 1;
  // The 32-bit program's send options (24 bytes), with its own server as the sender's channel.
  BexloSendOptions32 options{
      24, kForwardTimeoutMs, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server_)), 0, 0};
  int result =
      bexlo_import::BexloSend(zendra::kZendraServiceChannel, 0, 1, bytes, size, reply, &options);
  // Starts as failed and becomes 0 only when the store was reached, returned 0 and its response
  // was set on the original message. Any other outcome reaches the requester as 1.
  int handled = 1;
  if (result == 0 && bexlo_import::BexloMessageGetReturnCode(reply) == 0) {
    size_t length = 0;
    const void* response = bexlo_import::BexloMessageGetResponse(reply, &length);
    // The response is read from reply, so it has to be handed over before reply is deleted.
    if (bexlo_import::BexloMessageSetResponse(message, response, length) == 0) handled = 0;
  }
  bexlo_import::BexloDeleteMessage(reply);
  return handled;
}

int Wardel::MainLoop() {
  constexpr const char16_t* kFunction = u"Wardel::MainLoop";
  std::string name = win32::Utf16ToUtf8(name_);
  // Callbacks can arrive from here on, before the code is fetched. The server has to come first
  // because FetchCode names it as the sender.
  int result = bexlo_import::BexloRunServer(&server_, name.c_str(), 8, &Wardel::Callback, this, 0);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to create server : %d", kFunction, result);
    return 2;
  }
  if (!codeChannel_.empty()) {
    const bool fetched = FetchCode();
    // Messages that came before the answer go on (or are refused) before the server can stop.
    {
      std::lock_guard<std::mutex> guard(fetchLock_);
      // Both flags change under the lock the waiting callbacks use, so a callback that sees the
      // fetch ended also sees whether a code is there.
      if (fetched) armed_ = true;
      fetching_ = false;
    }
    fetchEnded_.notify_all();
    if (!fetched) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to fetch the launch code from '%s'",
                         kFunction, codeChannel_.c_str());
      bexlo_import::BexloStopServer(server_);
      server_ = nullptr;
      return 1;
    }
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Running %s", kFunction, name_.c_str());
  DWORD wait = WaitForSingleObject(stopEvent_, INFINITE);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Exiting main loop", kFunction);
  int exitCode = 0;
  // Anything but the signalled event is a failure, for instance when the event could not be
  // created; the process then ends with 2 instead of 0.
  if (wait != WAIT_OBJECT_0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Waiting for stop event failed : %lu", kFunction,
                       static_cast<unsigned long>(GetLastError()));
    exitCode = 2;
  }
  bexlo_import::BexloStopServer(server_);
  server_ = nullptr;
  return exitCode;
}

int Run(const char16_t* commandLine, const std::string& codeText) {
  NorvTolmLog_OpenW(u"TOLM", u"Wardel", NORV_TOLM_LOG_INFO, 0);
  int exitCode;
  {
    // The inner scope destroys the relay before the log is closed, so anything it does up to its
    // end can still be logged.
    Wardel relay;
    if (!relay.ParseCommandLine(commandLine, codeText)) {
      exitCode = 1;
    } else {
      DelayLoadSetOption(0, false);
      DelayLoadErrorInfo error{};
      int loaded = DelayLoadLibrary(100, bexlo_import::BexloDelayLoadInitialize, &error);
      if (loaded != 0) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to delay load ipc : %d",
                           u"Wardel::DelayLoadIpc", loaded);
        exitCode = 2;
      } else {
        exitCode = relay.MainLoop();
      }
    }
  }
  NorvTolmLog_Close();
  return exitCode;
}

}  // namespace wardel
