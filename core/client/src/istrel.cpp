// The client-core library's exports: each sends one request to the client core's channel, waits
// for the answer and turns it into a result code. The same source builds Istrel_32 (Bexlo, the
// 24-byte send options) and Istrel_64 (Bexlo64, the 40-byte ones). No state is kept between calls;
// nothing is logged and nothing escapes an export but a code.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "bexlo/bexlo.h"
#include "istrel/halvrin_api.h"
#include "norv/delay_load.h"
#include "reply.h"

namespace istrel {

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo64.dll", DelayUnload::kNotSupported);
#else
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
#endif
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageGetReturnCode);
NORV_DELAY_IMPORT(kBexlo, const void*(HANDLE, size_t*), BexloMessageGetResponse);

namespace {

constexpr int32_t kDelayLoadFamily = 100;
constexpr char kChannel[] = "HALVRIN_CORE_PLUGIN";
// Session 0, then the caller's own session.
constexpr int kScope = BEXLO_SCOPE_MACHINE;
constexpr uint32_t kReplyTimeoutMs = 10000;

enum Request : unsigned {
  kSynchronize = 3,
  kGetAgentId = 4,
  kIsSystemLoggedIn = 5,
  kSetKinwardInitialized = 6,
};

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
BexloSendOptions SendOptions() {
  BexloSendOptions options{};
  options.Size = sizeof(options);
  options.TimeoutMs = kReplyTimeoutMs;
  return options;
}
static_assert(sizeof(BexloSendOptions) == 40);
#else
BexloSendOptions32 SendOptions() {
  BexloSendOptions32 options{};
  options.Size = sizeof(options);
  options.TimeoutMs = kReplyTimeoutMs;
  return options;
}
#endif

// The plug-in's answer: its return code and its reply body (null when it set none).
struct Answer {
  int result = NorvHalvrinGenericError;
  nlohmann::json reply;
};

int FromSendResult(int sent) {
  switch (sent) {
    case BEXLO_NO_SUCH_SERVER:
    case BEXLO_TIMEOUT:
      return NorvHalvrinServiceUnavailable;
    case BEXLO_ACCESS_DENIED:
      return NorvHalvrinAccessDenied;
    default:
      return NorvHalvrinGenericError;
  }
}

// Frees the reply record however the exchange ends.
class MessageRecord {
 public:
  MessageRecord() {
    if (BexloCreateMessage(&handle_) != 0) handle_ = nullptr;
  }
  ~MessageRecord() {
    if (handle_ != nullptr) BexloDeleteMessage(handle_);
  }
  MessageRecord(const MessageRecord&) = delete;
  MessageRecord& operator=(const MessageRecord&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

Answer Send(Request request) {
  Answer answer;
  if (DelayLoadLibrary(kDelayLoadFamily, BexloDelayLoadInitialize, nullptr) != 0) return answer;
  static constexpr char kBody[] = "null";
  MessageRecord message;
  if (message.get() == nullptr) return answer;
  auto options = SendOptions();
  int sent = BexloSend(kChannel, kScope, request, kBody, sizeof kBody - 1, message.get(), &options);
  if (sent != BEXLO_OK) {
    answer.result = FromSendResult(sent);
    return answer;
  }
  size_t length = 0;
  const void* bytes = BexloMessageGetResponse(message.get(), &length);
  answer.reply = ParseReply(bytes, length);
  answer.result = BexloMessageGetReturnCode(message.get());
  return answer;
}

// Runs an export's body; nothing but a code leaves it.
template <typename Body>
int Guarded(int onFailure, Body body) {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace
}  // namespace istrel

extern "C" {

NORV_HALVRIN_API void NorvHalvrin_DelayLoad(void) {}

NORV_HALVRIN_API int NorvHalvrin_Synchronize(void) {
  return istrel::Guarded(NorvHalvrinGenericError,
                         [] { return istrel::Send(istrel::kSynchronize).result; });
}

NORV_HALVRIN_API int NorvHalvrin_GetAgentId(char** agentId) {
  if (agentId == nullptr) return NorvHalvrinInvalidParameter;
  return istrel::Guarded(NorvHalvrinGenericError, [&] {
    istrel::Answer answer = istrel::Send(istrel::kGetAgentId);
    if (answer.result != NorvHalvrinSuccess) return answer.result;
    std::string text;
    if (!istrel::AgentIdFromReply(answer.reply, text)) return int{NorvHalvrinGenericError};
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return int{NorvHalvrinGenericError};
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *agentId = copy;
    return int{NorvHalvrinSuccess};
  });
}

NORV_HALVRIN_API void NorvHalvrin_FreeString(char* text) { std::free(text); }

NORV_HALVRIN_API int NorvHalvrin_IsSystemLoggedIn(void) {
  return istrel::Guarded(0, [] {
    istrel::Answer answer = istrel::Send(istrel::kIsSystemLoggedIn);
    return answer.result == NorvHalvrinSuccess && istrel::LoggedInFromReply(answer.reply) ? 1 : 0;
  });
}

NORV_HALVRIN_API int NorvHalvrin_SetKinwardInitialized(void) {
  return istrel::Guarded(NorvHalvrinGenericError,
                         [] { return istrel::Send(istrel::kSetKinwardInitialized).result; });
}

}  // extern "C"
