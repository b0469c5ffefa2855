/*
 * Runs an elevated relay process and sends a handle's store requests through it. StartHandler
 * draws a random launch code, serves it once on a private code channel, launches the relay with
 * the names of both channels, and points the handle's link at the relay once it has taken the code
 * and is serving. From then on SendAndReceive wraps each request together with that code.
 * StopHandler, reached from both Release and the destructor, asks the relay to exit, then drops
 * the channel, the process handle and the code. Subscriptions and one-way posts are refused.
 */
#include "admin_handle.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/process.h"
#include "norv/win32_registry.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace keltra {
namespace admin_imports {

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
// A process can load only libraries of its own bitness, so the name follows the build flavour.
// Both branches declare kBexlo, which the imports below refer to.
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo64.dll", DelayUnload::kNotSupported);
#else
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
#endif
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int), BexloIsServerRunning);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE, const void*, size_t), BexloMessageSetResponse);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);
NORV_DELAY_IMPORT(kBexlo, const char*(HANDLE), BexloMessageGetSenderChannel);

}  // namespace admin_imports

namespace {

constexpr char16_t kZendraKey[] = u"Software\\Norvane\\TOLM\\Zendra";
// The messaging id tells the relay what a message is: 3 for a wrapped request, 4 for the order to
// stop.
constexpr unsigned kRelayRequest = 3;
constexpr unsigned kStopRelay = 4;
constexpr DWORD kStopWaitMs = 10000;
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The same value as TolmZendraError_NotAllowed in the public header.
constexpr int kNotAllowed = 12;

}  // namespace

// Loops because getrandom may deliver fewer bytes than asked for. After a false return the array
// may be only partly filled and must not be used.
bool RandomCode(std::array<uint8_t, zendra::kLaunchCodeSize>* code) {
  size_t filled = 0;
  while (filled < code->size()) {
    ssize_t n = ::getrandom(code->data() + filled, code->size() - filled, 0);
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
  }
  return true;
}

// Writes the first 32 bytes as 64 hex digits, in groups of four bytes with the lowest byte first:
// 01 02 03 04 becomes 04030201. The zero padding keeps the length fixed, so the code must have at
// least 32 bytes.
std::string CodeText(const std::array<uint8_t, zendra::kLaunchCodeSize>& code) {
  std::string text;
  for (size_t group = 0; group < 8; ++group) {
    uint32_t number = 0;
    for (size_t i = 0; i < 4; ++i) number |= static_cast<uint32_t>(code[group * 4 + i]) << (8 * i);
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", number);
    text += buffer;
  }
  return text;
}

ZendraAdminHandle::ZendraAdminHandle(std::u16string product, std::u16string hive,
                                     std::u16string client)
    : ZendraHandle(std::move(product), std::move(hive), std::move(client)) {}

// StopHandler needs the link and the client name of the base class, which still exist at this
// point.
ZendraAdminHandle::~ZendraAdminHandle() { StopHandler(); }

// The relay is stopped before Close because the stop message still travels over this handle's
// link.
void ZendraAdminHandle::Release() {
  StopHandler();
  Close();
}

// Answers the relay's request for the launch code; 0 means the code was handed over, 1 is a
// refusal. The context is the handle that StartHandler passed to BexloRunServer.
int ZendraAdminHandle::CodeChannelCallback(unsigned messagingId, const void*, size_t,
                                           HANDLE message, void* context) {
  auto* self = static_cast<ZendraAdminHandle*>(context);
  if (self == nullptr || messagingId != kFetchCodeMessagingId) return 1;
  // Only the relay: a sender of this account whose own server is the relay's channel (the
  // messaging library checks that a sender's channel belongs to the sending process).
  const char* sender = admin_imports::BexloMessageGetSenderChannel(message);
  // The null test has to come before the comparison, as a std::string cannot be compared with a
  // null pointer.
  if (admin_imports::BexloMessageIsClientCurrentUser(message) != 1 || sender == nullptr ||
      self->relayName_ != sender) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: [%s] Code asked for by another process",
                       u"ZendraAdminHandle::CodeChannelCallback", self->client().c_str());
    return 1;
  }
  // The flag is set before the response, so of two simultaneous requests only one gets past, and a
  // failed response does not open the channel again. StartHandler polls the same flag.
  if (self->codeTaken_.exchange(true)) return 1;  // one-shot
  if (admin_imports::BexloMessageSetResponse(message, self->code_.data(), self->code_.size()) != 0)
    return 1;
  return 0;
}

// On false, *systemError holds a system code when drawing random bytes or launching failed, and
// stays 0 for a missing path, a code channel that could not be served or a relay that did not come
// up.
bool ZendraAdminHandle::StartHandler(DWORD* systemError) {
  constexpr const char16_t* kFunction = u"ZendraAdminHandle::StartHandler";
  *systemError = 0;
  if (relay_ != nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: [%s] Handler is already running", kFunction,
                       client().c_str());
    return true;
  }
  Win32Registry registry;
  std::u16string path;
  int error = 0;
  if (!registry.ReadString(std::u16string(kZendraKey), std::u16string(u"WardelPath"), path,
                           &error) ||
      path.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to read path from registry", kFunction);
    return false;
  }
  // Both channel names are drawn independently of the code, so neither gives away any part of it.
  Code nameValue{};
  Code channelValue{};
  if (!RandomCode(&code_) || !RandomCode(&nameValue) || !RandomCode(&channelValue)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to create parameters", kFunction);
    *systemError = ERROR_INVALID_PARAMETER;
    return false;
  }
  // Set before the code channel opens, because the callback compares each sender with it.
  relayName_ = "wardel_" + CodeText(nameValue);
  std::string codeChannel = "wardel_code_" + CodeText(channelValue);
  // The code channel runs before the relay can ask it.
  codeTaken_ = false;
  int served =
      admin_imports::BexloRunServer(&codeServer_, codeChannel.c_str(), BEXLO_SERVER_CLIENT_CALLBACK,
                                    &ZendraAdminHandle::CodeChannelCallback, this, 0);
  if (served != 0) {
    // Cleared so that StopCodeChannel does not try to stop a server that never started.
    codeServer_ = nullptr;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Failed to serve the code channel: %d",
                       kFunction, client().c_str(), served);
    return false;
  }
  // Only the two channel names go on the command line, and so into the debug log below; the code
  // itself is fetched over the code channel.
  std::u16string parameters = u"--name " + win32::Utf8ToUtf16(relayName_) + u" --code-channel " +
                              win32::Utf8ToUtf16(codeChannel);
  HANDLE process = NorvProcess::ShellExecuteElevated(path.c_str(), parameters.c_str(), nullptr);
  // The system error is read first, since logging or stopping the channel could overwrite it.
  if (process == nullptr) {
    *systemError = GetLastError();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Failed to start handler : %lu", kFunction,
                       client().c_str(), static_cast<unsigned long>(*systemError));
    StopCodeChannel();
    return false;
  }
  // The handle owns the process handle from here on; StopHandler closes it.
  relay_ = process;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] Launched %s with params %s", kFunction,
                     client().c_str(), path.c_str(), parameters.c_str());

  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Both conditions are needed: a relay that has the code may not be serving yet, and requests
    // can go out only once it is. Polling every 100 ms for 15 s gives about 150 tries.
    if (codeTaken_.load() && admin_imports::BexloIsServerRunning(relayName_.c_str(), 0) == 1) {
      // The code channel stays while the relay runs: every request names it as the sender's
      // own server, and the relay takes requests only from the process that serves it.
      link().senderServer = codeServer_;
      link().channel = relayName_;
      link().messagingId = kRelayRequest;
      return true;
    }
    // A relay that ended (a refused command line, a code it could not fetch) will not come up.
    if (WaitForSingleObject(relay_, 0) == WAIT_OBJECT_0 ||
        std::chrono::steady_clock::now() - start > kStartLimit) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Server did not come up in time", kFunction,
                         client().c_str());
      StopCodeChannel();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Takes the server out of the link before stopping it, so the link is not left naming a stopped
// server. Calling it again does no harm, as a null server is skipped.
void ZendraAdminHandle::StopCodeChannel() {
  link().senderServer = nullptr;
  if (codeServer_ != nullptr) admin_imports::BexloStopServer(codeServer_);
  codeServer_ = nullptr;
}

void ZendraAdminHandle::StopHandler() {
  constexpr const char16_t* kFunction = u"ZendraAdminHandle::StopHandler";
  // Run once: a release stops the relay, and the destruction that follows finds nothing to do.
  if (handlerStopped_) return;
  handlerStopped_ = true;
  if (relay_ == nullptr) {
    StopCodeChannel();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: [%s] Handler is not running", kFunction,
                       client().c_str());
    return;
  }
  // A wait of zero only asks whether the relay has already ended; if so, there is nobody to send a
  // stop message to.
  if (WaitForSingleObject(relay_, 0) != WAIT_OBJECT_0) {
    link().messagingId = kStopRelay;
    // An empty message is enough, since the messaging id carries the order; the launch code goes
    // with it as with any request.
    zendra::IpcMessageAdmin stop(zendra::IpcMessage{}, code_);
    int posted = link().Post(stop);
    if (posted != 0) {
      // The relay is left running, as nothing more can reach it; the handle lets it go.
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Failed to send stop message : %d",
                         kFunction, client().c_str(), posted);
      StopCodeChannel();
      CloseHandle(relay_);
      relay_ = nullptr;
      code_.fill(0);
      return;
    }
    // The relay gets 10 seconds to leave by itself before it is terminated.
    DWORD wait = WaitForSingleObject(relay_, kStopWaitMs);
    if (wait == WAIT_OBJECT_0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] Handler exited succesfully", kFunction,
                         client().c_str());
    } else if (wait == WAIT_TIMEOUT) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Wait timed out. Terminating process",
                         kFunction, client().c_str());
      if (!TerminateProcess(relay_, 0))
        NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: [%s] Failed to terminate process: %lu",
                           kFunction, client().c_str(), static_cast<unsigned long>(GetLastError()));
    } else {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] Wait failed %lu. Error %lu", kFunction,
                         client().c_str(), static_cast<unsigned long>(wait),
                         static_cast<unsigned long>(GetLastError()));
    }
  }
  // The code channel goes only now because the stop message, like any request, names it as the
  // sender's server.
  StopCodeChannel();
  CloseHandle(relay_);
  relay_ = nullptr;
  // Wiped after its last use, the stop message.
  code_.fill(0);
}

int ZendraAdminHandle::Subscribe(const std::string&, TolmZendraCallback, void*) {
  return kNotAllowed;
}

int ZendraAdminHandle::Unsubscribe(const std::string&, TolmZendraCallback, void*, bool) {
  return kNotAllowed;
}

// Without a relay, before a start or after StopHandler, requests fail here and never reach the
// link.
int ZendraAdminHandle::SendAndReceive(zendra::IpcMessage& request, zendra::IpcMessage& response) {
  if (relay_ == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: [%s] Handler is not running",
                       u"ZendraAdminHandle::SendAndReceive", client().c_str());
    return zendra::TolmZendraGenericFailure;
  }
  zendra::IpcMessageAdmin wrapped(request, code_);
  return link().SendAndReceive(wrapped, response);
}

// Refuses one-way messages from callers; StopHandler is unaffected because it posts on the link
// directly.
int ZendraAdminHandle::Post(zendra::IpcMessage&) { return kNotAllowed; }

}  // namespace keltra
