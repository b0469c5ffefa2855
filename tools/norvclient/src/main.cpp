// norvclient: makes one call of the product's client libraries as a program of the product makes
// it (an alert, the product events, a synchronisation, the client-authentication state, a push
// client), from the libraries beside this program; see Usage(). Single-threaded but for the push
// callback, which the messaging library's threads run.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "amberlin/alert_api.h"
#include "arguments.h"
#include "hollin/norv_event_api.h"
#include "istrel/halvrin_api.h"
#include "quillet/client_auth.h"
#include "skarn/push_api.h"
#include "win32/utf.h"

namespace {

using norvclient::Action;
using norvclient::Command;

// A library of this program's folder, open for the program's life.
class Library {
 public:
  explicit Library(const char* name) {
    std::error_code ec;
    // The folder is taken from the running program's own link and not from the working directory:
    // a program at /a/norvclient opens /a/Amberlin.so for "Amberlin". If the link cannot be read,
    // the current folder is used.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    path_ = (ec ? std::filesystem::path(".") : self.parent_path()) / (std::string(name) + ".so");
    // RTLD_NOW makes an unresolved symbol fail here, where it is reported, and not in the middle
    // of a later call. RTLD_LOCAL keeps the library's names out of the global scope; Get() reaches
    // them through the handle.
    module_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
      // Read once into a variable, since dlerror() clears the error and a second call would give
      // null.
      const char* why = ::dlerror();
      std::fprintf(stderr, "norvclient: cannot load %s: %s\n", path_.c_str(),
                   why != nullptr ? why : "unknown error");
    }
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The export, or null (said on standard error) when the library or the export is missing.
  template <typename Function>
  Function* Get(const char* name) const {
    // Silent, because the constructor has already said why the library is missing. Callers can
    // thus look up several exports and test them afterwards.
    if (module_ == nullptr) return nullptr;
    void* symbol = ::dlsym(module_, name);
    if (symbol == nullptr)
      std::fprintf(stderr, "norvclient: %s has no export %s\n", path_.c_str(), name);
    // The cast is unchecked: callers pass the function's type and its name separately, and the two
    // have to agree.
    return reinterpret_cast<Function*>(symbol);
  }

 private:
  std::filesystem::path path_;
  void* module_ = nullptr;
};

// Returns the exit status 1, so callers report and leave in one statement.
int Failed(const char* what, int code, const std::string& name) {
  std::fprintf(stderr, "norvclient: %s failed: %d (%s)\n", what, code, name.c_str());
  return 1;
}

int SendAlert(const Command& command) {
  Library amberlin("Amberlin");
  auto send = amberlin.Get<decltype(NorvAlertApi_SendAlert)>("NorvAlertApi_SendAlert");
  if (send == nullptr) return 1;
  // Looked up before the alert is sent, so a library without it fails before anything is queued.
  auto name = amberlin.Get<decltype(NorvAlertApi_ErrorAsString)>("NorvAlertApi_ErrorAsString");
  if (name == nullptr) return 1;
  int result = send(command.alertType.c_str(), command.alertData.c_str());
  return result == 0 ? 0 : Failed("queueing the alert", result, win32::Utf16ToUtf8(name(result)));
}

// A missing export gives an empty name, so the original failure is still reported with its number.
std::string EventError(const Library& hollin, int code) {
  auto name = hollin.Get<decltype(NorvEvent_ErrorAsString)>("NorvEvent_ErrorAsString");
  return name != nullptr ? win32::Utf16ToUtf8(name(static_cast<unsigned>(code))) : "";
}

int ListEvents() {
  Library hollin("Hollin_32");
  auto open = hollin.Get<decltype(NorvEvent_OpenList)>("NorvEvent_OpenList");
  auto get = hollin.Get<decltype(NorvEvent_GetEvents)>("NorvEvent_GetEvents");
  auto close = hollin.Get<decltype(NorvEvent_CloseList)>("NorvEvent_CloseList");
  auto free = hollin.Get<decltype(NorvEvent_FreeString)>("NorvEvent_FreeString");
  // The check covers the closing and freeing functions too, so no list is opened that could not be
  // released.
  if (open == nullptr || get == nullptr || close == nullptr || free == nullptr) return 1;
  int error = 0;
  NorvEventListHandle list = open(nullptr, nullptr, nullptr, &error);
  if (list == nullptr) return Failed("opening the list", error, EventError(hollin, error));
  char* text = nullptr;
  size_t length = 0;
  int result = get(list, 0, 0, &text, &length);
  if (result == 0 && text != nullptr) {
    std::printf("%s\n", text);
    // This is the library's NorvEvent_FreeString; the local name hides the C library's free().
    free(text);
  }
  // Closed before the result is judged, so the failing path releases the list as well. The report
  // afterwards needs the code alone.
  close(list);
  return result == 0 ? 0 : Failed("listing the events", result, EventError(hollin, result));
}

int AddEvent(const Command& command) {
  Library hollin("Hollin_32");
  auto create = hollin.Get<decltype(NorvEvent_Create)>("NorvEvent_Create");
  auto add = hollin.Get<decltype(NorvEvent_AddEvent)>("NorvEvent_AddEvent");
  auto addAll = hollin.Get<decltype(NorvEvent_AddEventAll)>("NorvEvent_AddEventAll");
  auto free = hollin.Get<decltype(NorvEvent_Free)>("NorvEvent_Free");
  if (create == nullptr || add == nullptr || addAll == nullptr || free == nullptr) return 1;
  int error = 0;
  // A named variable keeps the converted text alive while create() reads it.
  std::u16string type = win32::Utf8ToUtf16(command.eventType);
  NorvEventHandle event = create(type.c_str(), command.importance, command.category, &error);
  if (event == nullptr) return Failed("making the event", error, EventError(hollin, error));
  int64_t refId = 0;
  int result = command.allUsers ? addAll(event, &refId) : add(event, nullptr, &refId);
  // Freed whether adding worked or not, before the early return below. refId was filled by the
  // call above and does not depend on the event.
  free(event);
  if (result != 0) return Failed("adding the event", result, EventError(hollin, result));
  // The id stands alone on standard output, so a script can read it; errors go to standard error.
  std::printf("%lld\n", static_cast<long long>(refId));
  return 0;
}

int Synchronize() {
  Library istrel("Istrel_32");
  auto synchronize = istrel.Get<decltype(NorvHalvrin_Synchronize)>("NorvHalvrin_Synchronize");
  if (synchronize == nullptr) return 1;
  int result = synchronize();
  // The client core's codes, as its header names them.
  const char* name = result == NorvHalvrinGenericError         ? "GenericError"
                     : result == NorvHalvrinInvalidParameter   ? "InvalidParameter"
                     : result == NorvHalvrinServiceUnavailable ? "ServiceUnavailable"
                     : result == NorvHalvrinAccessDenied       ? "AccessDenied"
                                                               : "Unknown";
  return result == 0 ? 0 : Failed("asking the client core to synchronise", result, name);
}

// With --refresh the old token is read first, a new one is forced, and the token is polled until
// it differs. Then the uuid is printed, and the token as a length alone.
int Token(const Command& command) {
  Library quillet("Quillet_32");
  auto refresh = quillet.Get<decltype(TolmClientAuth_RefreshToken)>("TolmClientAuth_RefreshToken");
  auto uuid = quillet.Get<decltype(TolmClientAuth_GetUuid)>("TolmClientAuth_GetUuid");
  auto token =
      quillet.Get<decltype(TolmClientAuth_GetBearerToken)>("TolmClientAuth_GetBearerToken");
  auto freeText = quillet.Get<decltype(TolmClientAuth_FreeString)>("TolmClientAuth_FreeString");
  auto name = quillet.Get<decltype(TolmClientAuth_ErrorAsString)>("TolmClientAuth_ErrorAsString");
  if (refresh == nullptr || uuid == nullptr || token == nullptr || freeText == nullptr ||
      name == nullptr)
    return 1;
  auto errorName = [&](int code) { return win32::Utf16ToUtf8(name(static_cast<unsigned>(code))); };
  // `account` points into this string, so it has to live until the last call below. An empty SID
  // becomes a null pointer.
  std::u16string sid = win32::Utf8ToUtf16(command.sid);
  const char16_t* account = command.sid.empty() ? nullptr : sid.c_str();
  // The account's bearer token, held only to tell a new one from the old: it is the account's
  // secret and is never shown.
  auto readToken = [&](std::u16string* out) {
    // On failure `out` keeps its earlier content, so the caller has to look at the result before
    // trusting the text.
    char16_t* text = nullptr;
    int result = token(account, &text);
    if (result == 0) {
      *out = text != nullptr ? std::u16string(text) : std::u16string();
      freeText(text);
    }
    return result;
  };
  std::u16string before, after;
  int result = 0;
  if (command.refresh) {
    // The result is ignored on purpose: an account without a readable token leaves `before` empty,
    // and any token that arrives then counts as new.
    readToken(&before);
    // The service marks the token invalid and logs the account in again: it answers TokenPending
    // (or ServiceOffline while it backs off from the token endpoint), never Success.
    result = refresh(account);
    // The two accepted codes both mean that the login is still to come, so the wait below makes
    // sense. Any other code ends here, without polling.
    if (result != 5 && result != 4)
      return Failed("refreshing the token", result, errorName(result));
    std::printf("refresh forced: %s\n", errorName(result).c_str());
    // The new token, once the login is done: the service logs in at once, but never within 30 s
    // of its last login; a minute at most.
    const timespec step{0, 200 * 1000 * 1000};
    // 300 rounds of 200 ms make the 60 seconds, plus the time the calls take.
    for (int i = 0; i < 300; ++i) {
      result = readToken(&after);
      // All three tests are needed: the read may fail for now, give an empty text, or still give
      // the old token. After the last round `result` and `after` hold whatever was read last.
      if (result == 0 && !after.empty() && after != before) break;
      nanosleep(&step, nullptr);
    }
  } else {
    result = readToken(&after);
  }
  char16_t* text = nullptr;
  int uuidResult = uuid(account, &text);
  if (uuidResult != 0)
    return Failed("reading the account's uuid", uuidResult, errorName(uuidResult));
  std::printf("uuid: %s\n", win32::Utf16ToUtf8(text).c_str());
  freeText(text);
  // Judged after the uuid is printed, so an account that has a uuid but no token still shows the
  // uuid.
  if (result != 0) return Failed("reading the account's bearer token", result, errorName(result));
  std::printf("bearer token: set (%zu characters)%s\n", after.size(),
              !command.refresh  ? ""
              : after != before ? ", a new one"
                                : ", the same as before");
  // A wait that ran out with the old token still in place is a failure for --refresh. Without
  // --refresh `before` is empty and is not looked at.
  return command.refresh && after == before ? 1 : 0;
}

// What the push callback shares with the waiting thread.
struct Listener {
  std::mutex mutex;  // guards the members below and the output's order
  // What arrived before the registration returned, printed after its "registered" line.
  bool registered = false;
  std::string early;
  long messages = 0;
  // 0 sets no limit: `messages` is raised before it is compared, so it is at least 1 then.
  long count = 0;
  // The thread that sits in the signal wait, woken by OnPush.
  pthread_t waiter{};
};

// Turns one event into one line. `context` is the Listener on ListenForPush's stack, which stays
// valid because that function unregisters before it returns.
int OnPush(unsigned kind, const char16_t* text, void* context) {
  auto* listener = static_cast<Listener*>(context);
  std::lock_guard lock(listener->mutex);
  std::string line = kind == TOLM_PUSH_KIND_PNS_ID ? "pns_id " : "message ";
  line += text != nullptr ? win32::Utf16ToUtf8(text) : "";
  line += '\n';
  if (listener->registered) {
    std::fputs(line.c_str(), stdout);
    // Flushed per line so that a reader behind a pipe sees the event as it arrives.
    std::fflush(stdout);
  } else {
    listener->early += line;
  }
  // Ids are printed but not counted. With a count of 2, an id and two messages send the signal on
  // the third call, and the equality keeps later messages from sending it again.
  if (kind != TOLM_PUSH_KIND_PNS_ID && ++listener->messages == listener->count)
    pthread_kill(listener->waiter, SIGUSR1);
  return 1;
}

int ListenForPush(const Command& command) {
  // The signals that end the wait, taken by this thread alone (the library's threads inherit the
  // mask).
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGUSR1);
  // Blocked before the library is loaded, since a thread started earlier would not inherit the
  // mask and could be ended by the signal. Blocking also keeps a signal pending, so a count
  // reached during registration still ends the wait that starts later.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  Library skarn("Skarn");
  auto registerCallback =
      skarn.Get<decltype(TolmPushApi_RegisterCallback)>("TolmPushApi_RegisterCallback");
  auto unregister =
      skarn.Get<decltype(TolmPushApi_UnregisterCallback)>("TolmPushApi_UnregisterCallback");
  auto name = skarn.Get<decltype(TolmPushApi_ErrorAsString)>("TolmPushApi_ErrorAsString");
  if (registerCallback == nullptr || unregister == nullptr || name == nullptr) return 1;
  Listener listener;
  // Filled before registering, because the callback may run before registerCallback returns.
  listener.count = command.count;
  listener.waiter = pthread_self();
  void* session = nullptr;
  std::u16string client = win32::Utf8ToUtf16(command.clientId);
  int result = registerCallback(&session, client.c_str(), OnPush, &listener);
  if (result != 0)
    return Failed("registering the push client", result,
                  win32::Utf16ToUtf8(name(static_cast<unsigned>(result))));
  {
    // Printing the line, the early text and setting the flag happen under one lock. An event
    // arriving meanwhile waits and prints after them, so none is lost or shown out of order.
    std::lock_guard lock(listener.mutex);
    std::printf("registered %s\n%s", command.clientId.c_str(), listener.early.c_str());
    std::fflush(stdout);
    listener.registered = true;
  }
  timespec limit{command.seconds, 0};
  for (;;) {
    // Without --seconds there is no time limit, and a signal alone ends the wait.
    int got = command.seconds > 0 ? sigtimedwait(&ending, nullptr, &limit)
                                  : sigwaitinfo(&ending, nullptr);
    // A signal gives a number above 0, a passed limit gives -1 with EAGAIN, and both end the loop.
    // EINTR means some other signal's handler ran, so the wait goes on.
    if (got >= 0 || errno != EINTR) break;
  }
  // A reached count, a passed limit and Ctrl-C all come here and exit with 0. It has to run before
  // `listener` goes out of scope.
  unregister(session);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Command command;
  std::string error;
  // Help goes to standard output with status 0, as it was asked for; a wrong line goes to standard
  // error with status 2, and no library is loaded in either case.
  switch (norvclient::ParseArguments(argc, argv, &command, &error)) {
    case norvclient::Parsed::kHelp:
      std::fputs(norvclient::Usage(), stdout);
      return 0;
    case norvclient::Parsed::kUsage:
      std::fprintf(stderr, "norvclient: %s (norvclient --help shows the commands)\n",
                   error.c_str());
      return 2;
    case norvclient::Parsed::kRun:
      break;
  }
  switch (command.action) {
    case Action::kAlert:
      return SendAlert(command);
    case Action::kEventsList:
      return ListEvents();
    case Action::kEventsAdd:
      return AddEvent(command);
    case Action::kSynchronize:
      return Synchronize();
    case Action::kToken:
      return Token(command);
    case Action::kPushListen:
      return ListenForPush(command);
  }
  // Each enumerator returns above; this gives a status for a value outside them.
  return 2;
}
