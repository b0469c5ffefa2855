// Bexlo, the messaging library: named servers receive numbered messages with a byte payload on
// the library's threads; clients send to a server by name, optionally wait for its answer, and
// the server learns who sent a message from the kernel, never from the message. Every export is
// thread-safe and may be called from any thread, including from inside a server callback.
//
// Bexlo.so (32-bit flavour) and Bexlo64.so (64-bit flavour) export the same functions under the
// plain names below; the names that some callers use (TOLMIPCSend, ...) are the same library.
// Callers either link the target `Bexlo`/`Bexlo64` or load the library at run time and resolve
// these names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/base.h"
#include "win32/security.h"

// Send results beyond the Windows error codes: 0 delivered (and answered when a reply message was
// given), 3 no such server in the scopes tried, 4 time-out, 5 access denied. Every other non-zero
// value is a failure (a Windows error code, e.g. 109 when the server ended mid-request).
constexpr int BEXLO_OK = 0;
constexpr int BEXLO_NO_SUCH_SERVER = 3;
constexpr int BEXLO_TIMEOUT = 4;
constexpr int BEXLO_ACCESS_DENIED = 5;
// A message or response beyond BEXLO_MAX_MESSAGE_SIZE.
constexpr int BEXLO_MESSAGE_TOO_LARGE = 4336;

// Largest payload of a message and of a response, in bytes (32 MiB).
constexpr size_t BEXLO_MAX_MESSAGE_SIZE = 32u * 1024u * 1024u;
// Time-out of a send whose options give 0 or that has no options. It is below the shortest hang
// time-out a host allows a plug-in (10 s), so a plug-in that sends to its own host while the
// host's handler waits for that plug-in gets 4 before the host's hang watchdog fires.
constexpr DWORD BEXLO_DEFAULT_TIMEOUT_MS = 5000;
// Longest channel name, in bytes.
constexpr size_t BEXLO_MAX_NAME_LENGTH = 255;

// Server flags callers pass; they are recorded with the server and do not change how it is
// reached. A server started without a name (any flags) gets a library-chosen, machine-unique name
// and is reached in scope 3.
constexpr unsigned BEXLO_SERVER_CLIENT_CALLBACK = 1;
constexpr unsigned BEXLO_SERVER_ADMIN_RELAY = 8;
constexpr unsigned BEXLO_SERVER_HOST = 64;
constexpr unsigned BEXLO_SERVER_SETTINGS_STORE = 112;

// Scopes of a send and of BexloIsServerRunning (where the name is looked up):
//   0  session 0 (the services' session), then the sender's own session
//   1  session 0 only
//   2  the sender's own session; from session 0, every user session in ascending order, then 0
//   3  servers with library-chosen names (subscribers' callback servers), then every session
constexpr int BEXLO_SCOPE_MACHINE = 0;
constexpr int BEXLO_SCOPE_SERVICES = 1;
constexpr int BEXLO_SCOPE_USER_SESSION = 2;
constexpr int BEXLO_SCOPE_CALLBACK = 3;

// Post values of the send options. 0: the send waits for the callback's result. BEXLO_POST: no
// waiting for the callback; the send waits until the server has read the message, so 0 means
// delivered. BEXLO_POST_UNCONFIRMED: as BEXLO_POST, except that on a kept connection whose server
// has taken the sender's message before it (see BexloSend) it may return once its bytes are in the
// connection; its refusal, or its loss to a server stopping at that moment, then shows as the
// result of the next message there. The unconfirmed posts of all a process's threads to one
// server reach its callback in the order they were sent: they go one at a time, and one that
// follows a post whose acknowledgement is still owed goes on that post's connection, waiting
// first for that acknowledgement (within its own time-out, as the thread that sent it would),
// whichever thread sent it. Other messages are not held up behind them. Any other non-zero value
// is BEXLO_POST.
constexpr uint32_t BEXLO_POST = 1;
constexpr uint32_t BEXLO_POST_UNCONFIRMED = 2;

// Send options in the natural-width layout (Size 40). Size is the record's version: 24 selects
// the six-u32 layout below, 40 this one; both flavours accept both. Reserved fields are ignored.
struct BexloSendOptions {
  uint32_t Size;       // 40
  uint32_t TimeoutMs;  // 0: BEXLO_DEFAULT_TIMEOUT_MS
  void* Reserved1;
  HANDLE Server;  // the sender's own server (its name reaches the receiver), or null
  void* Reserved2;
  uint32_t Post;  // 0, BEXLO_POST or BEXLO_POST_UNCONFIRMED
};
// Send options as six unsigned 32-bit fields (Size 24); Server holds the server handle's value.
struct BexloSendOptions32 {
  uint32_t Size;  // 24
  uint32_t TimeoutMs;
  uint32_t Reserved1;
  uint32_t Server;
  uint32_t Reserved2;
  uint32_t Post;
};
static_assert(sizeof(BexloSendOptions32) == 24);

// A server callback: runs on one of the library's threads, several at once. `data` is valid until
// it returns (null when `length` is 0); `message` may be passed to the BexloMessage* functions
// until then. Its result is the sender's return code.
using BexloServerCallback = int (*)(unsigned messageType, const void* data, size_t length,
                                    HANDLE message, void* context);

extern "C" {

// Does nothing; resolving it proves the library is loaded.
__attribute__((visibility("default"))) void BexloDelayLoadInitialize();

// Starts a server. `name` null: the library chooses a unique name (see BexloMessageGetSenderChannel
// on the receiving side). 0 with *server set, else an error code: 87 bad arguments, 123 bad
// name, 183 a server of that name runs, 5 the endpoint cannot be taken over.
__attribute__((visibility("default"))) int BexloRunServer(HANDLE* server, const char* name,
                                                          unsigned flags,
                                                          BexloServerCallback callback,
                                                          void* context, int reserved);
// Stops a server. When it returns no callback of it runs or will run; called from inside one of
// its own callbacks, it waits for the others and that callback is the last. 0 or 6.
__attribute__((visibility("default"))) int BexloStopServer(HANDLE server);

// Sends one message; see the result codes above. `reply` (from BexloCreateMessage) receives the
// callback's result and response; `options` is a BexloSendOptions or BexloSendOptions32 or null.
// A post (BEXLO_POST) waits for the server's acknowledgement of the message itself: 0 means the
// server has read it. An unconfirmed post (BEXLO_POST_UNCONFIRMED) waits for the server to
// acknowledge the message before it on the same kept connection, not for its own acknowledgement,
// once that server has taken a message of the same sender channel there within the last second: 0
// then means only that the message is in the server's connection, and a refusal of it shows as the
// result of the next message there (a server stopping at that moment never reads it).
__attribute__((visibility("default"))) int BexloSend(const char* name, int scope,
                                                     unsigned messageType, const void* data,
                                                     size_t length, HANDLE reply,
                                                     const void* options);

// Sends one message to the server of that name in the given session alone, as BexloSend does
// otherwise (same results; 3 when the session has no such server). A session's servers are those
// of its logged-on user, the administrators and the machine's owner: a name that names a
// session's own service ("ActionCenter.2") is sent here, where no other account can serve it,
// rather than in a scope that may find the same name in another session first.
__attribute__((visibility("default"))) int BexloSendToSession(const char* name, uint32_t session,
                                                              unsigned messageType,
                                                              const void* data, size_t length,
                                                              HANDLE reply, const void* options);

__attribute__((visibility("default"))) int BexloCreateMessage(HANDLE* message);
__attribute__((visibility("default"))) int BexloDeleteMessage(HANDLE message);
// The server callback's result for a reply message; -1 (last error 6) for an invalid handle.
__attribute__((visibility("default"))) int BexloMessageGetReturnCode(HANDLE message);
// The response bytes, owned by the message and valid until it is deleted or sent with again;
// null with *length 0 when there are none.
__attribute__((visibility("default"))) const void* BexloMessageGetResponse(HANDLE message,
                                                                           size_t* length);
// In a callback: copies the bytes to send back. 0, 6, 87 or BEXLO_MESSAGE_TOO_LARGE.
__attribute__((visibility("default"))) int BexloMessageSetResponse(HANDLE message, const void* data,
                                                                   size_t length);
// In a callback of a request (not a post): its answer is sent later, by
// BexloSendDeferredResponse from any thread, instead of when the callback returns (its result
// and response are then not sent). The handle for that one call, or null (last error 87 for a
// post or a second call, 6 for a bad message, 8 when no resources are left). The sender's next
// message on the same connection is served once the answer is out. Meant for small answers that
// wait for something other than the callback's thread: an answer the connection cannot take at
// once (a sender that does not read its answers) ends the connection instead.
__attribute__((visibility("default"))) HANDLE BexloMessageDeferResponse(HANDLE message);
// Sends a deferred answer: the sender's return code and the response bytes; frees the handle.
// 0, 6 for a bad handle, 87 bad arguments (the answer is then a failure: the connection ends),
// or 109 when the connection could not take the answer (it is ended).
__attribute__((visibility("default"))) int BexloSendDeferredResponse(HANDLE deferred,
                                                                     int returnCode,
                                                                     const void* data,
                                                                     size_t length);
// 1 when the sender runs as an administrator (root or the configured group), else 0.
__attribute__((visibility("default"))) int BexloMessageIsClientAdmin(HANDLE message);
// 1 when the sender runs under the same account as the receiving server's process, else 0.
__attribute__((visibility("default"))) int BexloMessageIsClientCurrentUser(HANDLE message);
// The sender's account SID (binary form), freed with BexloMessageFreeSID; null when unknown.
__attribute__((visibility("default"))) PSID BexloMessageGetClientSID(HANDLE message);
__attribute__((visibility("default"))) void BexloMessageFreeSID(PSID sid);
// The name of the sender's own server, checked to belong to the sending process; never null,
// empty when the sender named none. Valid until the callback returns.
__attribute__((visibility("default"))) const char* BexloMessageGetSenderChannel(HANDLE message);

// 1 when the sender channel is a server the library named for the sending process (one started
// without a name) under the sender's account, else 0. Only such a channel is tied to the sender:
// a send in scope 3 reaches that process or nobody, whereas a name a server chose itself may be
// served under the same name by another account in another session. A service that keeps a
// sender channel to notify later (a subscription) accepts only such a channel.
__attribute__((visibility("default"))) int BexloMessageIsSenderCallbackServer(HANDLE message);

// 1 when a server of that name runs in the scope, else 0.
__attribute__((visibility("default"))) int BexloIsServerRunning(const char* name, int scope);
// 1 when a server of that name runs in the given session alone (as BexloSendToSession would
// reach it), else 0.
__attribute__((visibility("default"))) int BexloIsServerRunningInSession(const char* name,
                                                                         uint32_t session);

// The same operations under the names other callers use.
__attribute__((visibility("default"))) void TOLMIPCDelayLoadInitialize();
__attribute__((visibility("default"))) int TOLMIPCRunServer(HANDLE* server, const char* name,
                                                            unsigned flags,
                                                            BexloServerCallback callback,
                                                            void* context, int reserved);
__attribute__((visibility("default"))) int TOLMIPCStopServer(HANDLE server);
__attribute__((visibility("default"))) int TOLMIPCSend(const char* name, int scope,
                                                       unsigned messageType, const void* data,
                                                       size_t length, HANDLE reply,
                                                       const void* options);
// A message to a server of the sender's own session (scope 2), with the default options.
__attribute__((visibility("default"))) int TOLMIPCSendMessage(const char* name,
                                                              unsigned messageType,
                                                              const void* data, size_t length,
                                                              HANDLE reply);

}  // extern "C"
