// The events client library's exports: each call becomes one request of the events channel, its
// reply is mapped to a result code. The same source builds the 32-bit library (Bexlo, the 24-byte
// send options) and the 64-bit one (Bexlo64, the 40-byte ones). Shared state: the flag that the
// messaging library was loaded and the generator of list ids (its lock guards it).
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "bexlo/bexlo.h"
#include "hollin/norv_event_api.h"
#include "norv/delay_load.h"
#include "norv/events/json_messages.h"
#include "norv/logging/log.h"
#include "norv/security.h"
#include "norv/string.h"

namespace hollin {

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo64.dll", DelayUnload::kNotSupported);
#else
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
#endif
// DelayLoadIpc hands this import to DelayLoadLibrary to have the messaging library loaded; the
// other imports are called after that has succeeded.
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
// The options are declared as an untyped pointer, so one signature serves both layouts; their Size
// field tells which one was passed.
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kBexlo, const void*(HANDLE, size_t*), BexloMessageGetResponse);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);

using nlohmann::json;
using norv::events::JsonCloseList;
using norv::events::JsonEvent;
using norv::events::JsonListRequest;
using norv::events::JsonLoader;
using norv::events::JsonNotification;
using norv::events::JsonObject;
using norv::events::JsonResponse;

namespace {

constexpr int kDelayLoadFamily = 100;
// Passed as the scope with every request that SendRequest sends.
constexpr int kRequestScope = 1;
constexpr unsigned kListServerFlags = 64;
constexpr int kSuccess = norv::events::kResultSuccess;
constexpr int kGenericError = norv::events::kResultGenericError;
constexpr int kInvalidParameter = norv::events::kResultInvalidParameter;

// Shared by all exports that go through Guarded, so the log is opened once per process even when
// several threads make the first call.
std::once_flag g_logOnce;

void EnsureLog() {
  std::call_once(g_logOnce, [] {
    NorvTolmLog_OpenW(u"TOLM", u"Hollin", 4,
                      NORV_TOLM_LOG_FLAG_BANNER_DEBUG | NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

// Runs when the library is unloaded or the process ends, also if no export has opened the log.
__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

// Set after a successful load in SendRequest and never cleared, so later requests skip the
// resolver. Release and acquire make the loaded imports visible to a thread that sees true.
std::atomic<bool> g_ipcLoaded{false};

// 0, or the resolver's code (logged with the caller's function name and text).
int DelayLoadIpc(const char16_t* function, const char16_t* format, bool remember) {
  // Threads that arrive before the flag is set may each call DelayLoadLibrary; the flag saves work
  // and is not a lock.
  if (g_ipcLoaded.load(std::memory_order_acquire)) return 0;
  DelayLoadErrorInfo error{};
  int code = DelayLoadLibrary(kDelayLoadFamily, BexloDelayLoadInitialize, &error);
  if (code != 0) {
    // The format has to take the function's name, the library's name as narrow text and the code,
    // in this order; both callers' formats do.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, format, function, error.library, code);
    return code;
  }
  // A failure is not remembered, so the next request tries to load the library again.
  if (remember) g_ipcLoaded.store(true, std::memory_order_release);
  return 0;
}

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
// Fields not named here stay zero. A null server means that the request names no list server.
BexloSendOptions SendOptions(HANDLE server) {
  BexloSendOptions options{};
  options.Size = sizeof(options);
  options.Server = server;
  return options;
}
// Size is sent along as the mark of the layout, so a change to the structure should stop the build
// here and not show up at run time.
static_assert(sizeof(BexloSendOptions) == 40);
#else
BexloSendOptions32 SendOptions(HANDLE server) {
  BexloSendOptions32 options{};
  options.Size = sizeof(options);
  // The 32-bit layout has a 32-bit field for the handle, so the pointer is converted to that
  // width.
  options.Server = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server));
  return options;
}
#endif

// Keeps two kinds of outcome apart: whether the store could be asked at all (code) and what it
// answered (response). NorvEvent_LoadEvent relies on the difference; the other exports use
// Result().
struct Reply {
  int code = kGenericError;  // the send's result mapped to an events code
  std::unique_ptr<JsonResponse> response;
  // The result an export gives: the send failure, 1 without a response, else its status.
  int Result() const {
    // The send's failure comes first: code 3 gives 3 whatever else is set. With code 0, an answer
    // with status 4 gives 4, and one that could not be read or has no status gives 1.
    if (code != kSuccess) return code;
    if (response == nullptr) return kGenericError;
    std::optional<int32_t> status = response->GetStatusCode();
    return status ? *status : kGenericError;
  }
};

// One request to the store and its answer.
Reply SendRequest(unsigned type, const JsonObject* request, HANDLE server = nullptr) {
  // Starts as a generic error without a response, so the early returns below need not set
  // anything.
  Reply reply;
  // A messaging library that cannot be loaded ends as a generic error (1), not as an unavailable
  // service (3).
  if (DelayLoadIpc(u"ApiIpc::DelayLoad", u"%s: Failed to load '%hs' : %d", true) != 0) return reply;
  // A null request sends an empty payload; closing a list that has a callback uses this, as the
  // server's handle says which list is meant.
  std::string payload = request != nullptr ? request->Dump() : std::string();
  HANDLE message = nullptr;
  // The message object receives the reply, so it is made before the send. Once made, it is deleted
  // at the end of the function, after the response has been read from it.
  if (BexloCreateMessage(&message) != 0) return reply;
  auto options = SendOptions(server);
  int sent = BexloSend(norv::events::kServerChannel, kRequestScope, type, payload.data(),
                       payload.size(), message, &options);
  if (sent == 0) {
    size_t length = 0;
    const void* bytes = BexloMessageGetResponse(message, &length);
    // A send that succeeds but brings no bytes leaves the code at 1. Bytes that cannot be parsed
    // give code 0 with a null response, which Result() turns into 1 as well.
    if (bytes != nullptr && length != 0) {
      reply.code = kSuccess;
      reply.response =
          JsonLoader::LoadFromString<JsonResponse>(static_cast<const char*>(bytes), length);
    }
  } else if (sent == BEXLO_NO_SUCH_SERVER) {
    reply.code = norv::events::kResultServiceUnavailable;
  } else if (sent == BEXLO_ACCESS_DENIED) {
    reply.code = norv::events::kResultAccessDenied;
  }
  // The response was parsed into an object of its own above, so the message can go before the
  // reply is returned.
  BexloDeleteMessage(message);
  return reply;
}

std::string Utf8(const char16_t* text) { return NorvString::WideToUtf8(text); }

std::mutex g_generatorLock;  // guards g_generator
std::unique_ptr<std::mt19937> g_generator;

// Makes and seeds the generator at the first call, under the lock because lists may be opened from
// several threads. Ids run from 0 to 2147483647, so a drawn one never equals the -1 of a list
// without an id.
int32_t DrawListId() {
  std::lock_guard<std::mutex> guard(g_generatorLock);
  if (g_generator == nullptr) g_generator = std::make_unique<std::mt19937>(std::random_device{}());
  return std::uniform_int_distribution<int32_t>(0, 2147483647)(*g_generator);
}

}  // namespace

// The holder of one messaging server.
class IpcServer {
 public:
  virtual ~IpcServer() { Stop(); }
  // The result goes back to the messaging library as the answer to the message: EventList gives 0
  // for a notification passed on and 1 for one it refused.
  virtual int HandleMessage(unsigned type, const void* payload, size_t length) = 0;
  virtual const char* ServerName() const = 0;

  // Runs the server unless it runs; false (logged) when it cannot be started.
  bool Start() {
    // Held across the start, so that two threads reading the same list cannot start two servers
    // for it.
    std::lock_guard<std::mutex> guard(serverLock_);
    if (server_ != nullptr) return true;
    // The object itself is the callback's context, so it must neither move nor be destroyed before
    // Stop().
    int result =
        BexloRunServer(&server_, ServerName(), kListServerFlags, &IpcServer::OnMessage, this, 0);
    if (result != 0) {
      // Reset so that a later Start() tries again instead of taking a half-set handle for a
      // running server.
      server_ = nullptr;
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to run server %d", u"IpcServer::Start",
                         result);
      return false;
    }
    return true;
  }
  // May be called repeatedly: the second call finds a null handle and returns. CloseList and both
  // destructors rely on this.
  void Stop() {
    std::lock_guard<std::mutex> guard(serverLock_);
    if (server_ == nullptr) return;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stopping server", u"IpcServer::Stop");
    BexloStopServer(server_);
    server_ = nullptr;
  }
  // Null before the first successful Start() and after Stop(); SendRequest takes null as no
  // server.
  HANDLE Server() {
    std::lock_guard<std::mutex> guard(serverLock_);
    return server_;
  }

 private:
  static int OnMessage(unsigned type, const void* payload, size_t length, HANDLE message,
                       void* context) {
    // Only the event store, which runs as an administrator, tells a list of new events (or a
    // process of the list's own account).
    if (BexloMessageIsClientAdmin(message) != 1 && BexloMessageIsClientCurrentUser(message) != 1) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Notification from another account ignored",
                         u"IpcServer::OnMessage");
      return 1;
    }
    // Called without serverLock_, so the caller's callback does not run under this class's lock.
    return static_cast<IpcServer*>(context)->HandleMessage(type, payload, length);
  }

  std::mutex serverLock_;  // guards server_ (starting and stopping it)
  HANDLE server_ = nullptr;
};

// Comes in two kinds. With a callback, the list runs its own server, and its handle tells the
// store which list is meant. Without one, no server is started and a drawn id takes the handle's
// place.
class EventList : public IpcServer {
 public:
  EventList(void* filter, NorvEventListCallback callback, void* context)
      : filter_(filter), callback_(callback), context_(context) {
    if (callback_ == nullptr) listId_ = DrawListId();
  }
  // Stops here and not just in the base destructor: by then the EventList part would be gone, and
  // a notification still arriving would find neither HandleMessage nor the callback's fields.
  ~EventList() override { Stop(); }

  int HandleMessage(unsigned type, const void* payload, size_t length) override {
    if (type != norv::events::kMessageListNotification) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Got unexpected message %d",
                         u"EventList::HandleMessage", static_cast<int>(type));
      return 1;
    }
    // A null payload, text that cannot be parsed and a notification without an event all end in
    // the same "invalid data" branch, so the callback is not reached with a partial event.
    std::unique_ptr<JsonNotification> notification =
        payload == nullptr ? nullptr
                           : JsonLoader::LoadFromString<JsonNotification>(
                                 static_cast<const char*>(payload), length);
    std::optional<json> event = notification ? notification->GetEvent() : std::nullopt;
    if (!event) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Got invalid data", u"EventList::HandleMessage");
      return 1;
    }
    // The event is moved into a JsonEvent, which supplies both the ref id and the text for the
    // callback.
    JsonEvent holder(norv::events::kFromJson, std::move(*event));
    std::string text = holder.Dump();
    // The text lives in a local string, so the callback must copy what it wants to keep. The
    // length excludes the terminating zero, unlike the one NorvEvent_GetEvents returns.
    callback_(holder.GetRefId(), text.c_str(), text.size(), notification->GetHint(), context_);
    return 0;
  }
  // The list's server has no name; the store learns of it through the handle sent with the read
  // request.
  const char* ServerName() const override { return nullptr; }
  virtual const char* ChannelName() const { return norv::events::kServerChannel; }

  bool HasCallback() const { return callback_ != nullptr; }
  int32_t ListId() const { return listId_; }

 private:
  [[maybe_unused]] void* filter_;  // kept, not sent
  NorvEventListCallback callback_;
  void* context_;
  // Stays -1 for a list with a callback, whose id is not sent.
  int32_t listId_ = -1;
};

}  // namespace hollin

using hollin::EventList;
using hollin::Reply;
using hollin::SendRequest;
using nlohmann::json;
using norv::events::JsonEvent;

namespace {

// The handle is cast without a check of its type, so it must come from NorvEvent_Create or
// NorvEvent_LoadEvent and not have been freed.
JsonEvent* AsEvent(NorvEventHandle event) { return static_cast<JsonEvent*>(event); }

// Returns the result it logs, so that an export can wrap its last call in it.
int LogResult(const char16_t* function, int result) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: %ls", function,
                     norv::events::ResultCodeName(static_cast<uint32_t>(result)));
  return result;
}

// The ref id is written whenever the store's answer could be read, even if its status is a
// failure. Without an answer the caller's variable keeps its value, so callers should look at the
// result first.
int SendAdd(unsigned type, JsonEvent& event, int64_t* refId) {
  Reply reply = SendRequest(type, &event);
  if (refId != nullptr && reply.response != nullptr) *refId = reply.response->GetRefId();
  return reply.Result();
}

// Runs an export's body so that no C++ exception from it crosses the C interface: an exception is
// turned into the given failure value, and its text is logged if it is a std::exception. The
// body's return type decides the export's, so handles and codes share this one helper.
template <typename F>
auto Guarded(F body, decltype(body()) failure) -> decltype(body()) {
  hollin::EnsureLog();
  try {
    return body();
  } catch (const std::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: %hs", u"NorvEvent", error.what());
  } catch (...) {
  }
  return failure;
}

}  // namespace

constexpr int kOk = norv::events::kResultSuccess;
constexpr int kBad = norv::events::kResultInvalidParameter;
constexpr int kFailed = norv::events::kResultGenericError;

extern "C" {

// Has nothing to do itself: it is an entry that a delay-load client can name to have the library
// loaded, as BexloDelayLoadInitialize is for this library.
void NorvEvent_DelayLoadInitialize(void) {}

const char16_t* NorvEvent_ErrorAsString(unsigned code) {
  return norv::events::ResultCodeName(code);
}

NorvEventHandle NorvEvent_Create(const char16_t* type, int importance, int category, int* error) {
  return Guarded(
      [&]() -> NorvEventHandle {
        // A type is required. The error pointer is optional and is tested before each write.
        if (type == nullptr || *type == 0) {
          if (error != nullptr) *error = kBad;
          return nullptr;
        }
        // The caller owns the event from here on; adding or updating it does not free it.
        auto* event = new JsonEvent(std::u16string(type), importance, category);
        if (error != nullptr) *error = kOk;
        return event;
      },
      nullptr);
}

int NorvEvent_Free(NorvEventHandle event) {
  if (event == nullptr) return kBad;
  delete AsEvent(event);
  return kOk;
}

int NorvEvent_SetProperty(NorvEventHandle event, const char16_t* name, const char16_t* value) {
  return Guarded(
      [&] {
        if (event == nullptr || name == nullptr || *name == 0) return kBad;
        JsonEvent* target = AsEvent(event);
        // Removing is also the way to change a value: setting "a" to "1" and then to "2" leaves
        // "1" with result 0, while a null in between lets "2" in.
        if (value == nullptr) {
          target->RemoveProperty(name);
          return kOk;
        }
        // A parameter already set keeps its first value.
        const json& members = target->GetJson();
        // The member may be absent, for instance on an event without parameters, so it is looked
        // up before it is searched. Its keys are UTF-8, hence the converted name.
        auto parameters = members.find("parameters");
        if (parameters != members.end() && parameters->is_object() &&
            parameters->contains(hollin::Utf8(name)))
          return kOk;
        target->SetProperty(name, value);
        return kOk;
      },
      kFailed);
}

int NorvEvent_SetTimestamps(NorvEventHandle event, int64_t begin, int64_t end) {
  // Equal times are accepted, so an event may begin and end at the same moment; an end before the
  // begin is refused.
  if (event == nullptr || end < begin) return kBad;
  return Guarded(
      [&] {
        AsEvent(event)->SetTimestamps(begin, end);
        return kOk;
      },
      kFailed);
}

int NorvEvent_SetExpiration(NorvEventHandle event, int64_t time) {
  if (event == nullptr) return kBad;
  return Guarded(
      [&] {
        AsEvent(event)->SetExpiration(time);
        return kOk;
      },
      kFailed);
}

int NorvEvent_SetAction(NorvEventHandle event, unsigned kind, int flags, const char* context,
                        const char* parameters) {
  // The event is changed in the last step, after all checks, so a refused call leaves an earlier
  // action in place.
  return Guarded(
      [&] {
        if (event == nullptr) return kBad;
        JsonEvent* target = AsEvent(event);
        // Kind 0 removes the action and ignores the other arguments, so it is handled before the
        // context is demanded.
        if (kind == 0) {
          target->RemoveAction();
          return kOk;
        }
        if (context == nullptr || *context == 0) return kBad;
        std::string contextText(context);
        // Kinds 3 and 4 need a context of the form that IsIpcActionContext accepts; for other
        // kinds any text that is not empty will do.
        if ((kind == 3 || kind == 4) && !norv::events::IsIpcActionContext(contextText)) {
          NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Wrong IPC action context: %hs",
                             u"ValidateIpcActionContext", context);
          return kBad;
        }
        json value;
        // Kind 4 stores its parameters as parsed JSON: the text {"a":1} becomes an object, and a
        // null or empty text leaves a JSON null. Other kinds store plain text, with null turned
        // into an empty string.
        if (kind == 4) {
          if (parameters != nullptr && *parameters != 0) {
            std::optional<json> parsed =
                norv::events::ParseJson(parameters, std::strlen(parameters));
            if (!parsed) {
              NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Wrong IPC action parameter: %hs",
                                 u"ValidateIpcActionParam", parameters);
              return kBad;
            }
            value = std::move(*parsed);
          }
        } else {
          value = std::string(parameters != nullptr ? parameters : "");
        }
        target->SetAction(kind, flags, contextText, std::move(value));
        return kOk;
      },
      kFailed);
}

NorvEventRecordHandle NorvEvent_CreateRecord(void) {
  return Guarded([]() -> NorvEventRecordHandle { return new norv::events::Record(); }, nullptr);
}

int NorvEventRecord_SetProperty(NorvEventRecordHandle record, const char16_t* name,
                                const char16_t* value) {
  // An empty or null value is refused here, unlike in NorvEvent_SetProperty, where null removes
  // the parameter.
  if (record == nullptr || name == nullptr || *name == 0 || value == nullptr || *value == 0)
    return kBad;
  return Guarded(
      [&] {
        // A column already set keeps its first value.
        static_cast<norv::events::Record*>(record)->emplace(hollin::Utf8(name),
                                                            hollin::Utf8(value));
        return kOk;
      },
      kFailed);
}

int NorvEvent_AddRecord(NorvEventHandle event, NorvEventRecordHandle record) {
  if (event == nullptr || record == nullptr) return kBad;
  return Guarded(
      [&] {
        // Rows set on the record afterwards do not reach the event, so the record has to be filled
        // before this call.
        AsEvent(event)->AddRecord(*static_cast<norv::events::Record*>(record));
        return kOk;
      },
      kFailed);
}

int NorvEvent_FreeRecord(NorvEventRecordHandle record) {
  if (record == nullptr) return kBad;
  delete static_cast<norv::events::Record*>(record);
  return kOk;
}

int NorvEvent_AddEvent(NorvEventHandle event, const char16_t* sid, int64_t* refId) {
  return Guarded(
      [&] {
        if (event == nullptr) return kBad;
        JsonEvent* target = AsEvent(event);
        // Null and empty both end as an empty string, so one test below covers the two ways to ask
        // for the process's own user.
        std::u16string owner = sid != nullptr ? std::u16string(sid) : std::u16string();
        if (owner.empty()) {
          std::unique_ptr<ProcessIdentity> identity = ProcessIdentity::Create();
          // Without an owner the event is not sent: the call ends with 1 before the store is
          // asked.
          if (!identity->GetUserSidString(owner) || owner.empty()) {
            NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get current user SID",
                               u"NorvEvent_AddEvent");
            return kFailed;
          }
        }
        // Written into the caller's event and not into a copy, so the owner stays set after the
        // call.
        target->SetSid(NorvString::WideToAnsi(owner));
        return LogResult(u"NorvEvent_AddEvent",
                         SendAdd(norv::events::kMessageAddEvent, *target, refId));
      },
      kFailed);
}

int NorvEvent_AddEventAll(NorvEventHandle event, int64_t* refId) {
  return Guarded(
      [&] {
        // No owner is set here; the message type alone tells the store that the event is meant for
        // all users.
        if (event == nullptr) return kBad;
        return LogResult(
            u"NorvEvent_AddEventAll",
            SendAdd(norv::events::kMessageAddEventForAllUsers, *AsEvent(event), refId));
      },
      kFailed);
}

int NorvEvent_UpdateEvent(NorvEventHandle event, int64_t refId) {
  return Guarded(
      [&] {
        if (event == nullptr || refId < 0) return kBad;
        // The id goes into the caller's event, as the request consists of the event itself; it
        // stays there after the call.
        AsEvent(event)->SetRefId(refId);
        return LogResult(u"NorvEvent_UpdateEvent",
                         SendRequest(norv::events::kMessageUpdateEvent, AsEvent(event)).Result());
      },
      kFailed);
}

int NorvEvent_LoadEvent(int64_t refId, NorvEventHandle* event) {
  return Guarded(
      [&] {
        if (event == nullptr || refId < 0) return kBad;
        *event = nullptr;
        JsonEvent request(refId);
        Reply reply = SendRequest(norv::events::kMessageLoadEvent, &request);
        // The store could not be asked: its failure, not an unknown id.
        if (reply.code != kOk) return reply.code;
        if (reply.response == nullptr) return kFailed;
        // Any other status, and an answer without one, leaves *event null and still returns 0.
        // Status 5, for instance, gives 0 with a null event, so callers must test the pointer as
        // well as the result.
        if (reply.response->GetStatusCode() == std::optional<int32_t>(kOk)) {
          std::optional<json> data = reply.response->GetData();
          if (data && data->is_object())
            *event = new JsonEvent(norv::events::kFromJson, std::move(*data));
        }
        return kOk;
      },
      kFailed);
}

int NorvEvent_DeleteAllEvents(void) {
  return Guarded(
      [] {
        // The request is itself an event, built for this call and freed with it; it is not handed
        // to the caller.
        JsonEvent request(u"delete_notification", 3, 6);
        // The clearing tool turns this code into its log text: 3 when the store does not run, 4
        // when it refuses an ordinary account.
        return SendRequest(norv::events::kMessageDeleteAllEvents, &request).Result();
      },
      kFailed);
}

NorvEventListHandle NorvEvent_OpenList(void* filter, NorvEventListCallback callback, void* context,
                                       int* error) {
  return Guarded(
      [&]() -> NorvEventListHandle {
        // Opening does not contact the store; that begins with NorvEvent_GetEvents. Until the
        // release below, the unique_ptr frees the list on a failed load.
        auto list = std::make_unique<EventList>(filter, callback, context);
        // The library is loaded now because Start() later calls BexloRunServer without a check of
        // its own. Success is not remembered, so the first request still goes through the
        // resolver.
        if (hollin::DelayLoadIpc(u"IpcServer::Initialize", u"%s: Failed to delayload '%hs' : %d",
                                 false) != 0) {
          if (error != nullptr) *error = kFailed;
          return nullptr;
        }
        if (error != nullptr) *error = kOk;
        return list.release();
      },
      nullptr);
}

int NorvEvent_GetEvents(NorvEventListHandle list, size_t offset, size_t count, char** text,
                        size_t* length) {
  return Guarded(
      [&] {
        if (list == nullptr || text == nullptr || length == nullptr) return kBad;
        auto* events = static_cast<EventList*>(list);
        // The server must run before the request is sent, as its handle goes along with it.
        // Notifications can therefore reach the callback from the first read on, and not from the
        // opening. Later reads find the server running.
        if (events->HasCallback() && !events->Start()) return kFailed;
        norv::events::JsonListRequest request(nullptr, offset, count);
        if (!events->HasCallback()) request.SetListId(events->ListId());
        Reply reply = SendRequest(norv::events::kMessageReadList, &request, events->Server());
        int result = reply.Result();
        std::optional<json> data;
        // The page is handed over whenever the answer has data, whatever its status. Otherwise
        // *text and *length keep the caller's values, so *text should be null beforehand.
        if (reply.response != nullptr && reply.response->GetJson().contains("data"))
          data = reply.response->GetData();
        if (data) {
          std::string page = norv::events::DumpCompact(*data);
          // Allocated with new[] to match the delete[] in NorvEvent_FreeString. The copy takes the
          // terminating zero along: a page of 5 characters needs 6 bytes and reports a length of
          // 6.
          char* copy = new char[page.size() + 1];
          std::memcpy(copy, page.c_str(), page.size() + 1);
          *text = copy;
          *length = page.size() + 1;
        }
        return result;
      },
      kFailed);
}

int NorvEvent_CloseList(NorvEventListHandle list) {
  return Guarded(
      [&] {
        if (list == nullptr) return kBad;
        // Takes the list over, so it is freed on every way out, also when the request throws; the
        // handle must not be used after this call.
        std::unique_ptr<EventList> events(static_cast<EventList*>(list));
        if (events->HasCallback()) {
          // The store's answer is ignored in both branches: the list is gone for the caller even
          // if the store no longer runs. The handle is null if the list was never read.
          SendRequest(norv::events::kMessageCloseList, nullptr, events->Server());
        } else {
          norv::events::JsonCloseList request(events->ListId());
          SendRequest(norv::events::kMessageCloseList, &request);
        }
        // Comes after the request, because that names the list by the handle of its running
        // server.
        events->Stop();
        return kOk;
      },
      kFailed);
}

// Null is allowed, as delete[] ignores it. Other pointers must be texts from NorvEvent_GetEvents.
void NorvEvent_FreeString(char* text) { delete[] text; }

}  // extern "C"
