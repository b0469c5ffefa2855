// The client-authentication library's exports: each builds one request record, exchanges it with
// the service through IpcClient::SendAndReceive and hands the answer's fields back as new UTF-16
// strings. The same source builds the 32-bit (Bexlo) and the 64-bit (Bexlo64) library.
#include "quillet/client_auth.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "auth/client_auth_message.h"
#include "bexlo/bexlo.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/string.h"

namespace quillet {

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
// The two builds differ only in this library name; the imports below refer to kBexlo and serve
// both.
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo64.dll", DelayUnload::kNotSupported);
#else
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
#endif
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
// The options parameter is an untyped pointer here, which lets SendAndReceive pass its own
// SendOptions40.
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageGetReturnCode);
NORV_DELAY_IMPORT(kBexlo, const void*(HANDLE, size_t*), BexloMessageGetResponse);

namespace {

using clientauth::ClientAuthMessage;
using clientauth::ClientAuthRequestType;

constexpr int32_t kDelayLoadFamily = 100;
constexpr uint32_t kResponseTimeoutMs = 5000;

std::once_flag g_logOnce;

// Threads that enter their first export together wait in call_once until one of them has opened
// the log; later calls pass straight through.
void EnsureLog() {
  // Banners at level 5, the file opened at the first line.
  std::call_once(g_logOnce, [] {
    NorvTolmLog_OpenW(u"TOLM", u"ClientAuth", 4,
                      NORV_TOLM_LOG_FLAG_BANNER_DEBUG | NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

// Runs when the library is unloaded or the process ends, even if no export was called and
// EnsureLog never ran.
__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

// The 40-byte options record of the exchange. The time-out sits at offset 8, where the messaging
// library's 40-byte layout has a reserved field, so the library applies its default time-out:
// the same 5000 ms.
struct SendOptions40 {
  uint32_t size;
  uint32_t reserved0;
  uint32_t timeoutMs;
  uint8_t reserved[28];
};
// 4 + 4 + 4 + 28 bytes, without padding. The size field is filled from sizeof, so a changed member
// would also change what the messaging library is told.
static_assert(sizeof(SendOptions40) == 40);

// Set only after a successful load and not cleared again, so a failed load is tried anew by the
// next exchange.
std::atomic<bool> g_ipcLoaded{false};

bool DelayLoadIpc() {
  if (g_ipcLoaded.load()) return true;
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kDelayLoadFamily, BexloDelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(1, u"%s: Failed to load %S: %d", u"IpcClient::DelayLoadIpc", error.library,
                       static_cast<int>(error.code));
    return false;
  }
  g_ipcLoaded = true;
  return true;
}

// The one exchange behind every export: the request out, the service's response in.
int SendAndReceive(ClientAuthMessage& request, ClientAuthMessage& reply) {
  // This has to come before the first Bexlo call, since those functions are delay-loaded imports.
  if (!DelayLoadIpc()) return clientauth::TolmClientAuthGenericError;
  // The reference points into the request's own buffer, so the request must stay alive and must
  // not be serialized again until the send has returned. A valid record has at least 27 bytes; an
  // empty one means a string was too long for its length field.
  const std::vector<uint8_t>& bytes = request.Serialize();
  if (bytes.empty()) return clientauth::TolmClientAuthGenericError;
  HANDLE message = nullptr;
  // Nothing needs releasing up to here. Past this point each branch sets the result and runs on to
  // BexloDeleteMessage instead of returning.
  if (BexloCreateMessage(&message) != 0) return clientauth::TolmClientAuthGenericError;
  SendOptions40 options{};
  options.size = sizeof(options);
  options.timeoutMs = kResponseTimeoutMs;
  int result;
  // Three results are checked in turn: the send itself, the return code of the message, and the
  // value inside the record. If the first two are 0 and the record holds 6, the export returns 6,
  // AccountNotFound.
  int sent = BexloSend(clientauth::kClientAuthChannel, 1, clientauth::kClientAuthMessagingType,
                       bytes.data(), bytes.size(), message, &options);
  if (sent != 0) {
    NorvTolmLog_PrintW(5, u"%s: Send to '%S' failed: %d", u"IpcClient::SendAndReceive",
                       clientauth::kClientAuthChannel, sent);
    // A missing server gets its own code, so callers can tell an absent service from other send
    // failures.
    result = sent == BEXLO_NO_SUCH_SERVER ? clientauth::TolmClientAuthServiceUnavailable
                                          : clientauth::TolmClientAuthGenericError;
  } else if (BexloMessageGetReturnCode(message) != 0) {
    NorvTolmLog_PrintW(2, u"%s: Server '%S' rejected message", u"IpcClient::SendAndReceive",
                       clientauth::kClientAuthChannel);
    result = clientauth::TolmClientAuthGenericError;
  } else {
    size_t size = 0;
    const void* response = BexloMessageGetResponse(message, &size);
    // Deserialize copies the strings out of the response, so the reply stays usable after the
    // message is deleted below.
    if (!reply.Deserialize(response, size)) {
      NorvTolmLog_PrintW(2, u"%s: Invalid response from server '%S'", u"IpcClient::SendAndReceive",
                         clientauth::kClientAuthChannel);
      result = clientauth::TolmClientAuthGenericError;
    } else if (reply.type != static_cast<uint8_t>(ClientAuthRequestType::Response)) {
      NorvTolmLog_PrintW(2, u"%s: Response type is not 'response'", u"IpcClient::SendAndReceive");
      result = clientauth::TolmClientAuthGenericError;
    } else {
      // The service's value is passed on unchanged, even one outside 0 to 8, which
      // TolmClientAuth_ErrorAsString names "<unknown>".
      result = reply.value;
    }
  }
  BexloDeleteMessage(message);
  return result;
}

// Null and an empty text give the same result, so a null SID travels as a string of length 0.
// Other input must be zero-terminated.
std::string Utf8(const char16_t* text) {
  if (text == nullptr) return {};
  return NorvString::WideToUtf8(std::u16string(text));
}

// Fields not set here keep their defaults (value 0, child false, empty strings); each export adds
// what its request type needs.
ClientAuthMessage Request(ClientAuthRequestType type, const char16_t* sid) {
  ClientAuthMessage request;
  request.type = static_cast<uint8_t>(type);
  request.sid = Utf8(sid);
  return request;
}

// A new terminated UTF-16 copy the caller frees with TolmClientAuth_FreeString; null when memory
// runs out.
char16_t* NewString(const std::u16string& text) {
  // Allocated with malloc because TolmClientAuth_FreeString calls free. The extra unit holds the
  // terminator: "abc" takes (3 + 1) * 2 = 8 bytes.
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = 0;
  return copy;
}

// The exchange for a request whose answer carries one string: `field` of the reply goes to *out.
// An empty string is a failure when `required` names the log line's subject.
int GetString(const char16_t* function, ClientAuthRequestType type, const char16_t* sid,
              std::string ClientAuthMessage::*field, const char16_t* emptyLine, char16_t** out) {
  // Checked before the exchange, so a null out pointer costs no round trip.
  if (out == nullptr) return clientauth::TolmClientAuthInvalidParameters;
  ClientAuthMessage request = Request(type, sid);
  ClientAuthMessage reply;
  int code = SendAndReceive(request, reply);
  if (code != clientauth::TolmClientAuthSuccess) return code;
  // The member pointer picks the reply's field, which lets this one function serve the token, uuid
  // and profile name exports.
  std::u16string text = NorvString::Utf8ToWide(reply.*field);
  // A null emptyLine lets an empty string through as a success. The caller then gets an allocated
  // string holding just the terminator, which still has to be freed.
  if (text.empty() && emptyLine != nullptr) {
    NorvTolmLog_PrintW(2, emptyLine, function);
    return clientauth::TolmClientAuthGenericError;
  }
  // *out is written only after the copy exists, so each failure above leaves the caller's variable
  // as it was.
  char16_t* copy = NewString(text);
  if (copy == nullptr) return clientauth::TolmClientAuthGenericError;
  *out = copy;
  return clientauth::TolmClientAuthSuccess;
}

// Runs an export's body: the log is open, and nothing escapes the C boundary but a code.
template <typename Body>
int Guarded(Body body) {
  // EnsureLog is inside the try as well, since opening the log may throw. An exception such as
  // std::bad_alloc from a string conversion becomes GenericError.
  try {
    EnsureLog();
    return body();
  } catch (...) {
    return clientauth::TolmClientAuthGenericError;
  }
}

}  // namespace
}  // namespace quillet

using clientauth::ClientAuthMessage;
using clientauth::ClientAuthRequestType;

extern "C" {

// Does nothing: the messaging library is loaded by DelayLoadIpc at the first exchange, and the log
// is opened by Guarded.
TOLM_CLIENT_AUTH_API void TolmClientAuth_DelayLoadInitialize(void) {}

TOLM_CLIENT_AUTH_API int TolmClientAuth_GetBearerToken(const char16_t* sid, char16_t** token) {
  return quillet::Guarded([&] {
    return quillet::GetString(u"TolmClientAuth_GetBearerToken", ClientAuthRequestType::GetToken,
                              sid, &ClientAuthMessage::token, u"%s: Received empty token", token);
  });
}

// Sends the same GetUserInfo request as TolmClientAuth_IsChild but reads another field, so asking
// for both takes two exchanges.
TOLM_CLIENT_AUTH_API int TolmClientAuth_GetUuid(const char16_t* sid, char16_t** uuid) {
  return quillet::Guarded([&] {
    return quillet::GetString(u"TolmClientAuth_GetUuid", ClientAuthRequestType::GetUserInfo, sid,
                              &ClientAuthMessage::uuid, u"%s: Received empty uuid", uuid);
  });
}

TOLM_CLIENT_AUTH_API int TolmClientAuth_GetProfileName(const char16_t* sid, char16_t** name) {
  return quillet::Guarded([&] {
    // The null argument marks an empty profile name as a valid answer, unlike an empty token or
    // uuid.
    return quillet::GetString(u"TolmClientAuth_GetProfileName",
                              ClientAuthRequestType::GetUserProfileName, sid,
                              &ClientAuthMessage::profileName, nullptr, name);
  });
}

TOLM_CLIENT_AUTH_API int TolmClientAuth_IsChild(const char16_t* sid, int* child) {
  return quillet::Guarded([&] {
    // The cast keeps the lambda's return type the same at each return; an enum here and an int
    // below would not compile.
    if (child == nullptr) return static_cast<int>(clientauth::TolmClientAuthInvalidParameters);
    ClientAuthMessage request = quillet::Request(ClientAuthRequestType::GetUserInfo, sid);
    ClientAuthMessage reply;
    int code = quillet::SendAndReceive(request, reply);
    if (code == clientauth::TolmClientAuthSuccess) *child = reply.child ? 1 : 0;
    return code;
  });
}

TOLM_CLIENT_AUTH_API int TolmClientAuth_Login(const char16_t* sid, const char16_t* uuid,
                                              const char16_t* password, int child) {
  return quillet::Guarded([&] {
    // Only null is refused here; empty strings are sent on for the service to judge.
    if (uuid == nullptr || password == nullptr)
      return static_cast<int>(clientauth::TolmClientAuthInvalidParameters);
    ClientAuthMessage request = quillet::Request(ClientAuthRequestType::Login, sid);
    request.uuid = quillet::Utf8(uuid);
    request.password = quillet::Utf8(password);
    request.child = child != 0;
    ClientAuthMessage reply;
    return quillet::SendAndReceive(request, reply);
  });
}

TOLM_CLIENT_AUTH_API int TolmClientAuth_SetProfileName(const char16_t* sid, const char16_t* name) {
  return quillet::Guarded([&] {
    if (name == nullptr) return static_cast<int>(clientauth::TolmClientAuthInvalidParameters);
    ClientAuthMessage request = quillet::Request(ClientAuthRequestType::SetUserProfileName, sid);
    request.profileName = quillet::Utf8(name);
    ClientAuthMessage reply;
    return quillet::SendAndReceive(request, reply);
  });
}

// Carries just the SID and returns the service's result; a caller that wants the token asks for it
// with TolmClientAuth_GetBearerToken.
TOLM_CLIENT_AUTH_API int TolmClientAuth_RefreshToken(const char16_t* sid) {
  return quillet::Guarded([&] {
    ClientAuthMessage request = quillet::Request(ClientAuthRequestType::RefreshNow, sid);
    ClientAuthMessage reply;
    return quillet::SendAndReceive(request, reply);
  });
}

TOLM_CLIENT_AUTH_API int TolmClientAuth_SetPermanentToken(const char16_t* sid,
                                                          const char16_t* token) {
  return quillet::Guarded([&] {
    ClientAuthMessage request = quillet::Request(ClientAuthRequestType::SetPermanentToken, sid);
    // Null is not refused, unlike in TolmClientAuth_Login: Utf8 turns it into the empty token that
    // stands for removal.
    request.token = quillet::Utf8(token);
    ClientAuthMessage reply;
    return quillet::SendAndReceive(request, reply);
  });
}

// Pairs with the malloc in NewString; null is allowed, as free ignores it.
TOLM_CLIENT_AUTH_API void TolmClientAuth_FreeString(void* text) { std::free(text); }

// Returns static text without Guarded, so it neither opens the log nor contacts the service.
TOLM_CLIENT_AUTH_API const char16_t* TolmClientAuth_ErrorAsString(unsigned code) {
  return clientauth::ClientAuthErrorName(code);
}

}  // extern "C"
