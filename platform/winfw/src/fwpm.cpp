// fwpuclnt.so: sessions with the filtering engine, kept in this process.
#include "winfw/fwpm.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "client.h"
#include "faults.h"
#include "fwpm_answers.h"
#include "net_events.h"
#include "win32/debug.h"
#include "win32/guid.h"
#include "win32/rpc.h"
#include "win32/sid.h"
#include "win32/utf.h"
#include "wire.h"

namespace {

using nlohmann::json;

// Keeps engine sessions and subscriptions in process memory and passes filter and layer lookups on
// to the firewall service. A caller opens an engine handle first; lookups, options and
// subscriptions are refused with ERROR_INVALID_HANDLE when that handle is not in the session
// table. A lookup is one request through the shared client, its answer copied into a block that
// FwpmFreeMemory0 releases. A subscription runs on its own thread, which turns the service's
// records into callbacks until Unsubscribe stops it. Unsubscribing checks the session too, so it
// has to come before the engine is closed.
std::mutex g_sessionsMutex;
// Open session handles with their engine options; guarded by g_sessionsMutex.
std::map<uintptr_t, std::array<UINT32, FWPM_ENGINE_OPTION_MAX>> g_sessions;
// Incremented before use, so the first handle is 0x46570001. Numbers are not handed out again
// after a close, so a stale handle does not come to mean a newer session.
uintptr_t g_nextSession = 0x46570000;  // guarded by g_sessionsMutex

// The answer holds only for the moment of the check, as the lock is released on return. Code that
// goes on to change the session's entry must look it up again under its own lock, as
// FwpmEngineSetOption0 does.
bool SessionOpen(HANDLE engine) {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  return g_sessions.count(reinterpret_cast<uintptr_t>(engine)) != 0;
}

// A closed or unknown session counts as not collecting, so a subscription thread may ask at any
// time, even after its engine handle was closed.
bool SessionCollects(uintptr_t engine) {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  auto found = g_sessions.find(engine);
  return found != g_sessions.end() && found->second[FWPM_ENGINE_COLLECT_NET_EVENTS] != 0;
}

// Unwraps results that carry a Win32 error in their low 16 bits: 0x80070005 has the upper half
// 0x8007 and becomes 5. A code such as 0x80320003 has another upper half and is returned whole.
DWORD FromHresult(HRESULT hr) {
  uint32_t code = static_cast<uint32_t>(hr);
  return (code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFFu) : code;
}

// Lets a test script decide the outcome of a call by its name. Callers ask before they touch the
// session table, the subscriptions or the service, so a scripted failure leaves these as they
// were.
DWORD ScriptedError(const char* call) {
  HRESULT scripted = winfw::faults::Take(call);
  if (SUCCEEDED(scripted)) return ERROR_SUCCESS;
  // A Win32-based result stands for its error; any other is passed as it is.
  uint32_t code = static_cast<uint32_t>(scripted);
  return (code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFFu) : code;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD FwpmEngineOpen0(
    const char16_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
    const FWPM_SESSION0* session, HANDLE* engineHandle) {
  // The out handle is cleared before the other checks, so each later failure leaves the caller
  // with null and not with an old handle.
  if (engineHandle == nullptr) return ERROR_INVALID_PARAMETER;
  *engineHandle = nullptr;
  if (serverName != nullptr) return ERROR_NOT_SUPPORTED;
  if ((authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT) ||
      authIdentity != nullptr)
    return ERROR_INVALID_PARAMETER;
  if (DWORD scripted = ScriptedError("FwpmEngineOpen0"); scripted != ERROR_SUCCESS) return scripted;
  if (session != nullptr) {
    // The engine gives each session its key in the caller's record.
    UUID key{};
    if (UuidCreate(&key) != RPC_S_OK) return ERROR_GEN_FAILURE;
    // Written through a const pointer, so the caller's record must be in writable memory. This
    // happens before the session is registered; a failure to make a key therefore leaves no entry
    // behind.
    const_cast<FWPM_SESSION0*>(session)->sessionKey = key;
  }
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  uintptr_t handle = ++g_nextSession;
  // The empty initializer sets every option to 0, so a new session does not collect network events
  // until FwpmEngineSetOption0 turns that on.
  g_sessions[handle] = {};
  *engineHandle = reinterpret_cast<HANDLE>(handle);
  return ERROR_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) DWORD FwpmEngineClose0(HANDLE engineHandle) {
  // Asked before the erase: a scripted failure leaves the session open, and a later close can
  // still succeed.
  if (DWORD scripted = ScriptedError("FwpmEngineClose0"); scripted != ERROR_SUCCESS)
    return scripted;
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  // erase returns the number of entries removed, so a handle that was closed already, or was never
  // given out, yields 0 and with it ERROR_INVALID_HANDLE.
  return g_sessions.erase(reinterpret_cast<uintptr_t>(engineHandle)) == 1 ? ERROR_SUCCESS
                                                                          : ERROR_INVALID_HANDLE;
}

// Records come from calloc in Block with their texts in the same allocation, so one free releases
// everything. Setting the caller's pointer to null makes a second call on it harmless.
extern "C" __attribute__((visibility("default"))) void FwpmFreeMemory0(void** p) {
  if (p == nullptr) return;
  std::free(*p);
  *p = nullptr;
}

namespace {

// One subscription: a thread of this library with a connection of its own to the service, which
// subscribes, waits for records and calls back, and subscribes again on a new connection when
// the service went (a restarted service knows no subscription of its predecessor).
struct Subscription {
  // Chooses the kind of subscription: true calls eventCallback, false changeCallback. This and the
  // fields down to context are set before the thread starts and not changed afterwards, so the
  // thread reads them without the mutex.
  bool netEvents = false;
  uintptr_t engine = 0;
  UINT32 flags = 0;
  FWPM_NET_EVENT_CALLBACK0 eventCallback = nullptr;
  FWPM_FILTER_CHANGE_CALLBACK0 changeCallback = nullptr;
  void* context = nullptr;

  std::mutex mutex;
  // Signals two things: that settled was set, for the waiting Subscribe call, and that stop was
  // set, for the thread's pauses. Each waiter therefore tests its own condition on waking.
  std::condition_variable stopped;
  bool stop = false;     // guarded by mutex
  bool settled = false;  // guarded by mutex: the first subscription was answered, or failed
  // The thread's current connection, or -1 between connections. Only the thread closes it;
  // Unsubscribe merely shuts it down to wake a blocked read.
  int fd = -1;           // guarded by mutex
  std::thread thread;
};

// Guards the table, not the subscriptions in it, which have their own mutex. No code here holds
// two of this file's mutexes at once; keep it so, and no lock order is needed.
std::mutex g_subscriptionsMutex;
std::map<uintptr_t, std::shared_ptr<Subscription>> g_subscriptions;  // by handle
uintptr_t g_nextSubscription = 0x46530000;  // guarded by g_subscriptionsMutex

// Returns a connected socket that the caller must close, or -1 on any failure.
int ConnectOwn() {
  std::string path = winfw::wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its NUL: with the 108 bytes of sun_path on Linux, 107 characters still
  // fit and 108 are refused, where the copy below would run one byte over.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Close-on-exec keeps the connection out of programs the process starts; a copy held there would
  // keep the socket open after the thread has closed its own.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its reply on the subscription's own connection. False covers a failed write, a
// failed or ended read and an answer that does not report success; the caller then gives up the
// connection.
bool Ask(int fd, const winfw::wire::Request& request, json* answer) {
  std::string reply;
  // Parsing with exceptions off turns a reply that is not JSON into a discarded value, so
  // malformed bytes do not throw out of the subscription thread, which would end the process.
  if (!winfw::wire::WriteFrame(fd, winfw::wire::EncodeRequest(request)) ||
      winfw::wire::ReadFrame(fd, winfw::wire::kMaxAnswerBytes, &reply) !=
          winfw::wire::ReadResult::kFrame)
    return false;
  *answer = json::parse(reply, nullptr, false);
  return winfw::answers::Succeeded(*answer);
}

// A network-event subscriber's wait: its batch of events.
bool AskEvents(int fd, const winfw::wire::Request& request,
               std::vector<winfw::wire::NetEventRecord>* events) {
  std::string reply;
  uint64_t lost = 0;
  return winfw::wire::WriteFrame(fd, winfw::wire::EncodeRequest(request)) &&
         winfw::wire::ReadFrame(fd, winfw::wire::kMaxAnswerBytes, &reply) ==
             winfw::wire::ReadResult::kFrame &&
         winfw::wire::DecodeNetEventBatch(reply, events, &lost);
}

template <typename T>
T Number(const json& record, const char* field) {
  // Hands over the largest value T can hold as the limit for the field, so the limit follows the
  // type asked for: for UINT64 it is 18446744073709551615.
  return static_cast<T>(winfw::answers::Number(record, field, std::numeric_limits<T>::max()));
}

using winfw::answers::Text;

// The account of the last events delivered, as text and as the SID made from it: a burst of
// events mostly comes from one account. Owned by one subscription's thread.
class UserSid {
 public:
  UserSid() = default;
  // Not copyable, since two objects holding the same SID would both pass it to LocalFree.
  UserSid(const UserSid&) = delete;
  UserSid& operator=(const UserSid&) = delete;
  ~UserSid() { Forget(); }
  // The SID of the text; none when it is empty or no SID. Valid until the next call.
  PSID For(const std::string& text) {
    // The text is remembered even when its conversion fails, so a run of events with the same
    // unusable account converts it once and gets null from then on. A new text frees the old SID
    // first, which is why an earlier result must not be kept.
    if (text != text_) {
      Forget();
      text_ = text;
      if (!text.empty() && !ConvertStringSidToSidW(win32::Utf8ToUtf16(text).c_str(), &sid_))
        sid_ = nullptr;
    }
    return sid_;
  }

 private:
  void Forget() {
    if (sid_ != nullptr) LocalFree(sid_);
    sid_ = nullptr;
    text_.clear();
  }
  std::string text_;
  PSID sid_ = nullptr;
};

// Calls back with the record as a FWPM_NET_EVENT1 that lives for the call.
void DeliverNetEvent(Subscription& subscription, const winfw::wire::NetEventRecord& record,
                     UserSid* users) {
  using Record = winfw::wire::NetEventRecord;
  // The event, the details it points to and the path text are locals of this call, and the SID
  // belongs to users. A callback that wants to keep anything must copy it before it returns.
  FWPM_NET_EVENT1 event{};
  FWPM_NET_EVENT_CLASSIFY_DROP1 drop{};
  FWPM_NET_EVENT_OTHER0 other{};
  event.type = static_cast<FWPM_NET_EVENT_TYPE>(record.type);
  auto& header = event.header;
  header.ipProtocol = record.protocol;
  // Each optional header field has a flag, set only together with its value, so the callback can
  // tell a missing port or address from one that is zero.
  header.flags |= FWPM_NET_EVENT_FLAG_IP_PROTOCOL_SET;
  header.ipVersion = record.ipVersion == 6   ? FWP_IP_VERSION_V6
                     : record.ipVersion == 4 ? FWP_IP_VERSION_V4
                                             : FWP_IP_VERSION_NONE;
  if (header.ipVersion != FWP_IP_VERSION_NONE) header.flags |= FWPM_NET_EVENT_FLAG_IP_VERSION_SET;
  // An IPv4 address in host order, an IPv6 one as its bytes.
  auto address = [&](const uint8_t* bytes, UINT32* v4, FWP_BYTE_ARRAY16* v6) {
    if (header.ipVersion == FWP_IP_VERSION_V4) {
      uint32_t network = 0;
      std::memcpy(&network, bytes, 4);
      *v4 = ntohl(network);
    } else {
      std::memcpy(v6->byteArray16, bytes, 16);
    }
  };
  // Without a known IP version the address bytes cannot be read as either form, so the address is
  // left out even when the record says it has one.
  if (header.ipVersion != FWP_IP_VERSION_NONE && (record.flags & Record::kLocalAddress)) {
    address(record.localAddress, &header.localAddrV4, &header.localAddrV6);
    header.flags |= FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET;
  }
  if (header.ipVersion != FWP_IP_VERSION_NONE && (record.flags & Record::kRemoteAddress)) {
    address(record.remoteAddress, &header.remoteAddrV4, &header.remoteAddrV6);
    header.flags |= FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET;
  }
  if (record.flags & Record::kLocalPort) {
    header.localPort = record.localPort;
    header.flags |= FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET;
  }
  if (record.flags & Record::kRemotePort) {
    header.remotePort = record.remotePort;
    header.flags |= FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET;
  }
  // The application's path as UTF-16 bytes with their NUL, as the engine gives it.
  std::u16string app = win32::Utf8ToUtf16(record.application);
  if (!app.empty()) {
    // The size is in bytes and counts the NUL: a path of 10 UTF-16 units gives (10 + 1) * 2 = 22.
    header.appId.size = static_cast<UINT32>((app.size() + 1) * sizeof(char16_t));
    header.appId.data = reinterpret_cast<UINT8*>(app.data());
    header.flags |= FWPM_NET_EVENT_FLAG_APP_ID_SET;
  }
  if (PSID sid = users->For(record.user); sid != nullptr) {
    header.userId = sid;
    header.flags |= FWPM_NET_EVENT_FLAG_USER_ID_SET;
  }
  if (event.type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP ||
      event.type == FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW) {
    drop.filterId = record.filterId;
    drop.layerId = record.layerId;
    drop.msFwpDirection = record.direction;
    drop.isLoopback = (record.flags & Record::kLoopback) ? TRUE : FALSE;
    // The allow record has the same fields in the same order.
    event.classifyDrop = &drop;
  } else {
    other.failureErrorCode = record.failure;
    event.other = &other;
  }
  subscription.eventCallback(subscription.context, &event);
}

void DeliverChange(Subscription& subscription, const winfw::answers::FilterChange& record) {
  FWPM_FILTER_CHANGE0 change{};
  change.changeType = static_cast<FWPM_CHANGE_TYPE>(record.changeType);
  change.filterId = record.filterId;
  // A key text that is no GUID leaves filterKey all zero; the change is still delivered with its
  // type and filter id.
  std::optional<GUID> key = win32::GuidFromText(win32::Utf8ToUtf16(record.key));
  if (key) change.filterKey = *key;
  subscription.changeCallback(subscription.context, &change);
}

// Lets the subscribe call return; with the subscription's mutex held.
void Settle(Subscription& s) {
  // RunSubscription calls this on each connection, but only the first call has a Subscribe to
  // release; later ones change nothing.
  if (s.settled) return;
  s.settled = true;
  s.stopped.notify_all();
}

// Takes its own shared_ptr, which keeps the subscription alive after Unsubscribe removed it from
// the table and even after the thread was detached. Each turn of the outer loop is one connection:
// connect, subscribe, then wait and deliver until something fails or stop is set.
void RunSubscription(std::shared_ptr<Subscription> subscription) {
  Subscription& s = *subscription;
  auto stopping = [&] {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.stop;
  };
  while (!stopping()) {
    int fd = ConnectOwn();
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      // Stop may have been set while connecting, when fd was still -1 and Unsubscribe had nothing
      // to shut down. Testing stop and storing fd under one lock leaves no gap: either stop is
      // seen here, or Unsubscribe finds the new descriptor.
      if (s.stop) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        // A failed connection settles too, so Subscribe returns at once and does not sit out its
        // 30 seconds when no service is running.
        Settle(s);
        // The service is not there (yet): try again shortly, or end at once when stopped.
        s.stopped.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.stop; });
        continue;
      }
      s.fd = fd;
    }
    winfw::wire::Request subscribe;
    subscribe.op = winfw::wire::Op::kSubscribe;
    subscribe.name = s.netEvents ? "netEvents" : "filters";
    subscribe.value = s.netEvents ? (SessionCollects(s.engine) ? 1 : 0) : s.flags;
    json answer;
    bool ok = Ask(fd, subscribe, &answer);
    {
      // Settled whether the service accepted or refused. On a refusal ok is false, the wait loop
      // is skipped, and the subscription is tried again after the pause below.
      std::lock_guard<std::mutex> lock(s.mutex);
      Settle(s);
    }
    std::vector<winfw::wire::NetEventRecord> events;
    std::vector<winfw::answers::FilterChange> changes;
    bool saidWrong = false;
    UserSid users;
    while (ok && !stopping()) {
      winfw::wire::Request wait;
      wait.op = winfw::wire::Op::kWait;
      // Read anew for each request, so a change of the collect option reaches the service with the
      // next wait and needs no new subscription.
      wait.value = SessionCollects(s.engine);
      if (s.netEvents) {
        // A batch of events; anything else (a refusal, or bytes that are no whole batch) ends
        // the connection, and the subscription is made again.
        if (!AskEvents(fd, wait, &events)) break;
        for (const auto& record : events) {
          // Tested before each record, so after an unsubscribe the rest of a batch is dropped. The
          // mutex is free again before the callback runs, which lets the callback unsubscribe
          // without blocking itself.
          if (stopping()) break;
          DeliverNetEvent(s, record, &users);
        }
        continue;
      }
      if (!Ask(fd, wait, &answer)) break;
      if (!winfw::answers::FilterChanges(answer, &changes)) {
        // Dropped, and waited for again; said once a connection.
        if (!saidWrong)
          ::OutputDebugStringA(
              "fwpuclnt: dropped an answer of the firewall service without a "
              "list of filter changes");
        saidWrong = true;
        continue;
      }
      for (const auto& change : changes) {
        if (stopping()) break;
        DeliverChange(s, change);
      }
    }
    // Closing and resetting fd under the mutex matters: otherwise Unsubscribe could shut down a
    // descriptor number that the process has meanwhile reused for something else.
    std::unique_lock<std::mutex> lock(s.mutex);
    ::close(s.fd);
    s.fd = -1;
    // A service that went, or refused the subscription, is asked again shortly, not at once.
    s.stopped.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.stop; });
  }
}

DWORD Subscribe(HANDLE engine, std::shared_ptr<Subscription> subscription, HANDLE* handle) {
  // Set before the thread exists, as the thread reads it without a lock.
  subscription->engine = reinterpret_cast<uintptr_t>(engine);
  {
    // Held until the thread object and the caller's handle are stored. An Unsubscribe from another
    // thread, or from an early callback, has to wait here and so cannot find an entry whose thread
    // is not yet assigned.
    std::lock_guard<std::mutex> lock(g_subscriptionsMutex);
    uintptr_t number = ++g_nextSubscription;
    g_subscriptions[number] = subscription;
    subscription->thread = std::thread(RunSubscription, subscription);
    *handle = reinterpret_cast<HANDLE>(number);
  }
  // The caller counts on every change after this call: the first subscription is answered by
  // the service (it then holds what follows for this subscriber) before the call returns. A
  // service that is not there, or does not answer, is retried in the background as before.
  std::unique_lock<std::mutex> wait(subscription->mutex);
  // Waits for the first answer or the first failed connection, at most 30 seconds. The result is
  // success in each case, since the thread goes on trying by itself.
  subscription->stopped.wait_for(wait, std::chrono::seconds(30),
                                 [&] { return subscription->settled || subscription->stop; });
  return ERROR_SUCCESS;
}

DWORD Unsubscribe(HANDLE engine, HANDLE handle, bool netEvents) {
  if (!SessionOpen(engine)) return ERROR_INVALID_HANDLE;
  std::shared_ptr<Subscription> subscription;
  {
    std::lock_guard<std::mutex> lock(g_subscriptionsMutex);
    auto found = g_subscriptions.find(reinterpret_cast<uintptr_t>(handle));
    // The handle must match in kind and in session: a filter-change handle passed to
    // FwpmNetEventUnsubscribe0, or one made on another engine, is refused and its subscription
    // runs on.
    if (found == g_subscriptions.end() || found->second->netEvents != netEvents ||
        found->second->engine != reinterpret_cast<uintptr_t>(engine))
      return ERROR_INVALID_HANDLE;
    subscription = found->second;
    // Removing the entry under the lock means that of two calls with the same handle only one goes
    // on to join the thread. The lock is released before the join, so callbacks still running may
    // subscribe or unsubscribe themselves.
    g_subscriptions.erase(found);
  }
  {
    std::lock_guard<std::mutex> lock(subscription->mutex);
    subscription->stop = true;
    // Shutdown makes a read blocked in the thread return, which close would not reliably do. The
    // notification ends a pause between connections in the same way, so the join need not wait for
    // the service to send something.
    if (subscription->fd >= 0) ::shutdown(subscription->fd, SHUT_RDWR);
    subscription->stopped.notify_all();
  }
  // From its own callback the thread cannot be joined: the callback under way is its last.
  if (subscription->thread.get_id() == std::this_thread::get_id())
    subscription->thread.detach();
  else
    subscription->thread.join();
  return ERROR_SUCCESS;
}

// A record of a fixed part and its texts in one block for FwpmFreeMemory0.
template <typename T>
T* Block(const std::vector<std::u16string>& texts, std::vector<char16_t*>* placed) {
  // Texts follow the fixed part one after another, each with its NUL: "ab" and an empty text take
  // sizeof(T) + 6 + 2 bytes. The addresses go into placed in the order of texts, and the caller
  // stores them in the record.
  size_t size = sizeof(T);
  for (const auto& text : texts) size += (text.size() + 1) * sizeof(char16_t);
  // Zeroed memory leaves each field the caller does not fill as 0 or null.
  auto* bytes = static_cast<unsigned char*>(std::calloc(1, size));
  if (bytes == nullptr) return nullptr;
  auto* at = reinterpret_cast<char16_t*>(bytes + sizeof(T));
  for (const auto& text : texts) {
    std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    placed->push_back(at);
    at += text.size() + 1;
  }
  return reinterpret_cast<T*>(bytes);
}

// Shared by the lookups by id and by key; which holds a number or a GUID text accordingly. The out
// pointer stays null unless the whole record was built.
DWORD GetFilter(HANDLE engine, const json& which, FWPM_FILTER0** filter) {
  if (filter == nullptr) return ERROR_INVALID_PARAMETER;
  *filter = nullptr;
  if (!SessionOpen(engine)) return ERROR_INVALID_HANDLE;
  winfw::wire::Request request;
  request.op = winfw::wire::Op::kFilterGet;
  request.value = which;
  json answer;
  HRESULT hr = winfw::client::Call(request, &answer);
  if (FAILED(hr)) return FromHresult(hr);
  // A reference into answer, so answer has to outlive every read of it. The texts are copied into
  // the block, and the record does not depend on answer after the return.
  const json& value = answer["value"];
  std::vector<char16_t*> texts;
  FWPM_FILTER0* record = Block<FWPM_FILTER0>(
      {win32::Utf8ToUtf16(Text(value, "name")), win32::Utf8ToUtf16(Text(value, "description"))},
      &texts);
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  record->displayData.name = texts[0];
  record->displayData.description = texts[1];
  record->filterId = Number<UINT64>(value, "id");
  std::optional<GUID> key = win32::GuidFromText(win32::Utf8ToUtf16(Text(value, "key")));
  // A missing or malformed key does not fail the lookup; filterKey then keeps the zeros from the
  // allocation.
  if (key) record->filterKey = *key;
  *filter = record;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD FwpmEngineSetOption0(
    HANDLE engineHandle, FWPM_ENGINE_OPTION option, const FWP_VALUE0* newValue) {
  if (DWORD scripted = ScriptedError("FwpmEngineSetOption0"); scripted != ERROR_SUCCESS)
    return scripted;
  // The range check protects the array access further down, as operator[] of std::array does not
  // check its index.
  if (newValue == nullptr || newValue->type != FWP_UINT32 || option < 0 ||
      option >= FWPM_ENGINE_OPTION_MAX)
    return ERROR_INVALID_PARAMETER;
  // The collect option is a switch: 0 and 1 are accepted, 2 is refused. Other options take any
  // UINT32.
  if (option == FWPM_ENGINE_COLLECT_NET_EVENTS && newValue->uint32 > 1)
    return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  auto found = g_sessions.find(reinterpret_cast<uintptr_t>(engineHandle));
  if (found == g_sessions.end()) return ERROR_INVALID_HANDLE;
  // Stored only in this process; a subscription thread of the session picks the collect option up
  // through SessionCollects at its next request.
  found->second[option] = newValue->uint32;
  return ERROR_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) DWORD FwpmNetEventSubscribe0(
    HANDLE engineHandle, const FWPM_NET_EVENT_SUBSCRIPTION0* subscription,
    FWPM_NET_EVENT_CALLBACK0 callback, void* context, HANDLE* eventsHandle) {
  if (eventsHandle == nullptr || subscription == nullptr || callback == nullptr)
    return ERROR_INVALID_PARAMETER;
  *eventsHandle = nullptr;
  if (DWORD scripted = ScriptedError("FwpmNetEventSubscribe0"); scripted != ERROR_SUCCESS)
    return scripted;
  if (!SessionOpen(engineHandle)) return ERROR_INVALID_HANDLE;
  auto made = std::make_shared<Subscription>();
  made->netEvents = true;
  made->flags = subscription->flags;
  // Must be set for this kind, as DeliverNetEvent calls it without a test; the null check above
  // ensures that.
  made->eventCallback = callback;
  made->context = context;
  return Subscribe(engineHandle, made, eventsHandle);
}

extern "C" __attribute__((visibility("default"))) DWORD FwpmNetEventUnsubscribe0(
    HANDLE engineHandle, HANDLE eventsHandle) {
  return Unsubscribe(engineHandle, eventsHandle, true);
}

extern "C" __attribute__((visibility("default"))) DWORD FwpmFilterSubscribeChanges0(
    HANDLE engineHandle, const FWPM_FILTER_SUBSCRIPTION0* subscription,
    FWPM_FILTER_CHANGE_CALLBACK0 callback, void* context, HANDLE* changeHandle) {
  if (changeHandle == nullptr || subscription == nullptr || callback == nullptr)
    return ERROR_INVALID_PARAMETER;
  *changeHandle = nullptr;
  if (DWORD scripted = ScriptedError("FwpmFilterSubscribeChanges0"); scripted != ERROR_SUCCESS)
    return scripted;
  if (!SessionOpen(engineHandle)) return ERROR_INVALID_HANDLE;
  auto made = std::make_shared<Subscription>();
  // Only the add and delete bits are passed on, other bits are dropped without an error: with the
  // SDK values 1 and 2, flags of 7 become 3.
  made->flags = subscription->flags &
                (FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD | FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE);
  made->changeCallback = callback;
  made->context = context;
  return Subscribe(engineHandle, made, changeHandle);
}

extern "C" __attribute__((visibility("default"))) DWORD FwpmFilterUnsubscribeChanges0(
    HANDLE engineHandle, HANDLE changeHandle) {
  // false names the kind, so a handle from FwpmNetEventSubscribe0 is refused here.
  return Unsubscribe(engineHandle, changeHandle, false);
}

extern "C" __attribute__((visibility("default"))) DWORD FwpmFilterGetById0(HANDLE engineHandle,
                                                                           UINT64 id,
                                                                           FWPM_FILTER0** filter) {
  if (DWORD scripted = ScriptedError("FwpmFilterGetById0"); scripted != ERROR_SUCCESS)
    return scripted;
  // Sent as a JSON number, where the lookup by key sends a string.
  return GetFilter(engineHandle, json(static_cast<uint64_t>(id)), filter);
}

extern "C" __attribute__((visibility("default"))) DWORD FwpmFilterGetByKey0(HANDLE engineHandle,
                                                                            const GUID* key,
                                                                            FWPM_FILTER0** filter) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD scripted = ScriptedError("FwpmFilterGetByKey0"); scripted != ERROR_SUCCESS)
    return scripted;
  RPC_CSTR text = nullptr;
  if (UuidToStringA(key, &text) != RPC_S_OK) return ERROR_INVALID_PARAMETER;
  // Copied before the RPC string is freed, as that buffer belongs to the RPC library and must go
  // back through RpcStringFreeA.
  std::string keyText(reinterpret_cast<const char*>(text));
  RpcStringFreeA(&text);
  return GetFilter(engineHandle, json(keyText), filter);
}

extern "C" __attribute__((visibility("default"))) DWORD FwpmLayerGetById0(HANDLE engineHandle,
                                                                          UINT16 id,
                                                                          FWPM_LAYER0** layer) {
  if (layer == nullptr) return ERROR_INVALID_PARAMETER;
  *layer = nullptr;
  if (DWORD scripted = ScriptedError("FwpmLayerGetById0"); scripted != ERROR_SUCCESS)
    return scripted;
  if (!SessionOpen(engineHandle)) return ERROR_INVALID_HANDLE;
  winfw::wire::Request request;
  request.op = winfw::wire::Op::kLayerGet;
  request.value = id;
  json answer;
  HRESULT hr = winfw::client::Call(request, &answer);
  if (FAILED(hr)) return FromHresult(hr);
  std::vector<char16_t*> texts;
  FWPM_LAYER0* record =
      Block<FWPM_LAYER0>({win32::Utf8ToUtf16(Text(answer["value"], "name"))}, &texts);
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  record->displayData.name = texts[0];
  // The id is the one the caller asked for; only the name is taken from the answer. The layer's
  // other fields stay zero from the allocation.
  record->layerId = id;
  *layer = record;
  return ERROR_SUCCESS;
}
