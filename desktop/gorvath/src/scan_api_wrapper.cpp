/*
 * Connects the quarantine tool to the engine library: it keeps one current platform context, reads
 * and writes engine settings through it, and launches quarantine tasks. Settings are answered
 * within the call, while a task travels as a raw pointer in its launch command, comes back to
 * OnTaskCompleted on an engine thread and is freed there. Initialize has to come first, because it
 * loads the library. Later requests create a new context when a disconnect has cleared the current
 * one. State shared with the callbacks sits behind an atomic handle and three mutexes.
 */
#include "scan_api_wrapper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "imports.h"
#include "json.h"
#include "kavo_api/kavoapi_imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/time.h"

namespace gorvath {

using namespace gorvath_imports;
namespace kavo = kavo_api::imports;

namespace {

// The client name the engine knows the helper by.
constexpr char kClientName[] = "kavoapi_test";
constexpr char kPropertyPrefix[] = "kavo.prop.";
constexpr char kAppsExclusionsKey[] = "kavo.prop.local.apps_exclusions";

// The process-wide context: set on the request worker, cleared by the engine's disconnect on a
// platform thread. Only the context that disconnected is cleared, so that a late disconnect of
// an older context never drops a newer one.
std::atomic<NORVKAVO_HANDLE> gContext{0};
// Tasks start one at a time on the request worker; the counter needs no lock of its own.
uint32_t gSessionCounter = 0;

// Contexts the engine disconnected: the library keeps them (and reconnects them) until they are
// uninitialised, which waits for the end of their callbacks, so they are uninitialised with the
// wrapper rather than inside a callback.
std::mutex gDroppedMutex;
// Built on first use; callers hold gDroppedMutex for as long as they use the reference.
std::vector<NORVKAVO_HANDLE>& DroppedContexts() {
  static std::vector<NORVKAVO_HANDLE> contexts;
  return contexts;
}

void* AsPointer(NORVKAVO_HANDLE handle) { return reinterpret_cast<void*>(handle); }

// The contexts that have connected at least once. A context connects on the platform library's
// thread after its initialisation; a task started before that would fail although the engine
// runs, so the first task of a context waits a while for its first connection.
// The tasks launched and not yet completed: each is freed by its completion, or, when the
// contexts end first (after which no callback comes), by the wrapper's end.
std::mutex gTasksMutex;
// Callers hold gTasksMutex while they use the set. Whoever takes a task out of it also deletes
// that task, which keeps a task from being freed twice.
std::set<ScanApiTask*>& OutstandingTasks() {
  static std::set<ScanApiTask*> tasks;
  return tasks;
}

std::mutex gConnectedMutex;
std::condition_variable gConnectedChanged;
// An entry stays through a disconnect and goes when the wrapper ends, so it tells that a context
// has connected before, not that it is connected now.
std::set<NORVKAVO_HANDLE>& ConnectedContexts() {
  static std::set<NORVKAVO_HANDLE> contexts;
  return contexts;
}
constexpr auto kFirstConnectionWait = std::chrono::seconds(10);

void WaitForFirstConnection(NORVKAVO_HANDLE context) {
  std::unique_lock lock(gConnectedMutex);
  // The set remembers a connection made before this wait began, so an early callback is not
  // missed. The outcome of the wait is ignored: after ten seconds without a connection the launch
  // is tried anyway, and the engine's status decides.
  gConnectedChanged.wait_for(lock, kFirstConnectionWait,
                             [&] { return ConnectedContexts().count(context) != 0; });
}

void OnConnectCallback(NORVKAVO_HANDLE context) {
  NorvTolmLog_PrintA(kLevelInfo, "%s: OnConnectCallback, context=%p", "ScanApiWrapper::OnConnect",
                     AsPointer(context));
  {
    std::lock_guard lock(gConnectedMutex);
    // Inserted under the mutex the waiter checks with; otherwise the notification could fall
    // between its check and its sleep and be lost.
    ConnectedContexts().insert(context);
  }
  gConnectedChanged.notify_all();
}

void OnDisconnectCallback(NORVKAVO_HANDLE context) {
  NorvTolmLog_PrintA(kLevelInfo, "%s: OnDisconnectCallback, context=%p",
                     "ScanApiWrapper::OnDisconnect", AsPointer(context));
  NORVKAVO_HANDLE expected = context;
  // Succeeds when the disconnecting context is still the current one. If B has replaced A, another
  // disconnect of A finds B and changes nothing, so A is not listed twice. Success leaves 0, which
  // makes the next request create a new context.
  if (gContext.compare_exchange_strong(expected, 0)) {
    std::lock_guard lock(gDroppedMutex);
    DroppedContexts().push_back(context);
  }
}

void OnTaskAccepted(NORVKAVO_HANDLE, uint32_t taskId, void* userData) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: taskId=%u", "ScanApiWrapper::OnTaskAccepted", taskId);
  auto* task = static_cast<ScanApiTask*>(userData);
  if (task != nullptr && task->handler() != nullptr) task->SetTaskId(taskId);
}

void OnTaskCompleted(NORVKAVO_HANDLE context, uint32_t taskId, void* userData,
                     NORVKAVO_TaskCompletionStatus status, const char* jsonMeta) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: taskId=%u, status=%d, jsonMeta=%s",
                     "ScanApiWrapper::OnTaskCompleted", taskId, static_cast<int>(status),
                     jsonMeta == nullptr ? "" : jsonMeta);
  // This is the pointer the launch command carried. From here on the callback is responsible for
  // the task, whether or not it has a handler.
  auto* task = static_cast<ScanApiTask*>(userData);
  if (task == nullptr) return;
  // A task nobody waits for is still the engine callbacks' to end.
  if (task->handler() != nullptr) {
    json_object* result = ParseTaskResult(jsonMeta);
    // Called even with a null result, which the task must cope with. The return value is dropped
    // because the handler can ask the task itself through IsSuccess.
    task->ProcessEndTaskResult(result);
    task->handler()->OnTaskCompleted(task);
    // Released after the handler returns, so the task must copy whatever it wants to keep from the
    // result.
    if (result != nullptr) json_object_put(result);
  }
  NorvTolmLog_PrintA(kLevelDebug, "%s: Disposing session '%s'",
                     "ScanApiWrapper::ScanApi_DisposeScanningSession", task->sessionName().c_str());
  // The session's name is stored in the task, so the session has to be disposed before the task is
  // deleted.
  kavo::NORVKAVO_DisposeScanningSession(context, task->sessionName().c_str());
  {
    std::lock_guard lock(gTasksMutex);
    // Erased before the delete, so that the wrapper's destructor cannot find a pointer to a freed
    // task in the set.
    OutstandingTasks().erase(task);
  }
  delete task;
}

// Notifications in the course of a task are logged and change no state; the outcome is taken from
// OnTaskCompleted.
void OnTaskEvent(NORVKAVO_HANDLE, uint32_t taskId, NORVKAVO_TaskNotificationType type,
                 const char* jsonMeta, void*, uint32_t, uint32_t) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: taskId=%u, notifId=%u, jsonMeta=%s",
                     "ScanApiWrapper::OnTaskEvent", taskId, type,
                     jsonMeta == nullptr ? "" : jsonMeta);
}

}  // namespace

ScanApiWrapper::~ScanApiWrapper() {
  // With the handle taken out first, a disconnect callback during the uninitialisation finds 0
  // instead of its own context. It then does not add the context to the dropped list, which would
  // have it uninitialised a second time below.
  NORVKAVO_HANDLE context = gContext.exchange(0);
  if (context != 0) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Uninitializing KAVO context",
                       "ScanApiWrapper::~ScanApiWrapper");
    kavo::NORVKAVO_UninitializeScanningPlatformContext(context);
  }
  std::vector<NORVKAVO_HANDLE> dropped;
  {
    std::lock_guard lock(gDroppedMutex);
    // Moved to a local list so that the uninitialisation, which waits for callbacks, runs without
    // the mutex held.
    dropped.swap(DroppedContexts());
  }
  for (NORVKAVO_HANDLE old : dropped) kavo::NORVKAVO_UninitializeScanningPlatformContext(old);
  {
    // A later context may be given the same handle.
    std::lock_guard lock(gConnectedMutex);
    // When there was no current context this erases 0, which does nothing.
    ConnectedContexts().erase(context);
    for (NORVKAVO_HANDLE old : dropped) ConnectedContexts().erase(old);
  }
  // No callback comes after the contexts ended: what never completed is freed here.
  std::set<ScanApiTask*> left;
  {
    std::lock_guard lock(gTasksMutex);
    left.swap(OutstandingTasks());
  }
  // Deleting a task here does not call its handler, so its starter hears nothing of it.
  for (ScanApiTask* task : left) delete task;
  // Comes last because the uninitialise calls above go into the library.
  UnloadDll();
}

// Creating the context calls into the library, so it is tried only after a successful load. True
// means that a context exists, not that it has connected yet.
bool ScanApiWrapper::Initialize() { return LoadDll() && EnsureContext(); }

uint32_t ScanApiWrapper::QueryApiVersion() { return kavo::NORVKAVO_QueryApiVersion(); }

// On success the caller owns *result and releases it with json_object_put; on failure *result is
// null.
bool ScanApiWrapper::Query(const std::string& key, json_object** result) {
  return QueryInformation(key, result, NORVKAVO_CMD_QUERY);
}

bool ScanApiWrapper::QueryEx(const std::string& key, json_object** result) {
  return QueryInformation(key, result, NORVKAVO_CMD_QUERY_EX);
}

bool ScanApiWrapper::QuerySetting(const std::string& name, int* value) {
  json_object* result = nullptr;
  // A failed query leaves result null, so this path has nothing to release.
  if (!Query(kPropertyPrefix + name, &result)) {
    NorvTolmLog_PrintA(kLevelError, "%s: Setting %s not found", "ScanApiWrapper::QuerySetting",
                       name.c_str());
    return false;
  }
  bool ok = SettingFromQueryResult(name, result, value);
  json_object_put(result);
  return ok;
}

// Takes the object's first member whatever its key is: {"a": 7, "b": 9} gives 7. The name is used
// for logging, *value is left as it was on failure, and result stays the caller's to release.
bool ScanApiWrapper::SettingFromQueryResult(const std::string& name, json_object* result,
                                            int* value) {
  const char* where = "ScanApiWrapper::QuerySetting";
  if (result == nullptr || !json_object_is_type(result, jsonc::kTypeObject)) {
    NorvTolmLog_PrintA(kLevelError, "%s: Setting query did not return a scalar value", where);
    return false;
  }
  jsonc::ObjectIterator first = json_object_iter_begin(result);
  jsonc::ObjectIterator end = json_object_iter_end(result);
  // An empty object has no first member, so its begin iterator must not be read.
  if (json_object_iter_equal(&first, &end)) {
    NorvTolmLog_PrintA(kLevelError, "%s: Setting query did not return a scalar value", where);
    return false;
  }
  json_object* member = json_object_iter_peek_value(&first);
  // json-c represents a JSON null as a null pointer, so the pointer is checked before its type is
  // asked. Other types are refused rather than converted: the string "5" is not accepted as 5.
  if (member == nullptr || !json_object_is_type(member, jsonc::kTypeInt)) {
    NorvTolmLog_PrintA(kLevelError, "%s: Setting %s is not an integer, type is %d", where,
                       name.c_str(), member == nullptr ? 0 : json_object_get_type(member));
    return false;
  }
  *value = json_object_get_int(member);
  return true;
}

// Takes over value: it becomes part of the request and is released with it on success and failure
// alike, so the caller must not release or use it afterwards. The key is sent as given, without a
// prefix being added.
bool ScanApiWrapper::SetSetting(const std::string& key, json_object* value) {
  const char* where = "ScanApiWrapper::SetSetting";
  json_object* request = json_object_new_object();
  json_object_object_add(request, "rl", json_object_new_string(key.c_str()));
  json_object_object_add(request, "rv", value);
  // Copied into a string because the text json-c returns belongs to the request object.
  std::string text = json_object_to_json_string(request);
  NorvTolmLog_PrintA(kLevelDebug, "%s: Setting: %s", where, text.c_str());
  bool ok = false;
  if (EnsureContext()) {
    NORVKAVO_TextCommand command{8, text.c_str()};
    ok = kavo::NORVKAVO_ExecuteCommand(gContext.load(), NORVKAVO_CMD_SET_SETTING, &command,
                                       command.size) == NORVKAVO_OK;
  }
  NorvTolmLog_PrintA(kLevelDebug, ok ? "%s: Setting value successful" : "%s: Failed to set value",
                     where);
  json_object_put(request);
  return ok;
}

// The name "x" with the value 3 is sent as {"rl": "kavo.prop.x", "rv": 3}.
bool ScanApiWrapper::SetSettingInt(const std::string& name, int value) {
  return SetSetting(kPropertyPrefix + name, json_object_new_int(value));
}

// Appends to the list without clearing it first. An empty array returns true and adds nothing; an
// answer of another type returns false and adds nothing. The "id" that WriteAppsExclusions sends
// is not read back, so the entries keep the order of the array.
bool ScanApiWrapper::ReadAppsExclusions(std::vector<AppsExclusion>* list) {
  json_object* result = nullptr;
  if (!Query(kAppsExclusionsKey, &result)) return false;
  bool ok = json_object_is_type(result, jsonc::kTypeArray);
  if (ok) {
    size_t count = json_object_array_length(result);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(result, i);
      list->emplace_back(GetStringMember(element, "category"),
                         NorvString::Utf8ToWide(GetStringMember(element, "family")));
    }
  }
  json_object_put(result);
  return ok;
}

// The id of an entry is its index in the list, so two exclusions go out with ids 0 and 1. An empty
// list is sent as an empty array.
bool ScanApiWrapper::WriteAppsExclusions(const std::vector<AppsExclusion>& list) {
  json_object* array = json_object_new_array();
  for (size_t i = 0; i < list.size(); ++i) {
    json_object* entry = json_object_new_object();
    // json-c returns null when it cannot allocate. Such an entry is left out, and the later ones
    // still carry the ids of their places in the list.
    if (entry == nullptr) continue;
    json_object* id = json_object_new_int64(static_cast<int64_t>(i));
    json_object* category = json_object_new_string(list[i].first.c_str());
    json_object* family = json_object_new_string(NorvString::WideToUtf8(list[i].second).c_str());
    if (id != nullptr && category != nullptr && family != nullptr) {
      // From here the entry owns its three parts, and the array will own the entry.
      json_object_object_add(entry, "id", id);
      json_object_object_add(entry, "category", category);
      json_object_object_add(entry, "family", family);
    } else {
      // An entry that cannot be made whole goes in empty, keeping the others' places.
      for (json_object* part : {id, category, family})
        if (part != nullptr) json_object_put(part);
    }
    json_object_array_add(array, entry);
  }
  // SetSetting takes over the array, so it is not released here.
  return SetSetting(kAppsExclusionsKey, array);
}

// The new task is handed to StartTask, which frees it if the launch fails; the same holds for the
// two methods below.
bool ScanApiWrapper::StartListTask(ScanApiTaskEventHandler* handler) {
  return StartTask(handler, new QuarantineListTask());
}

bool ScanApiWrapper::StartRestoreTask(ScanApiTaskEventHandler* handler,
                                      const QuarantineItem& item) {
  return StartTask(handler, new QuarantineRestoreTask(item.id, item.type));
}

bool ScanApiWrapper::StartDeleteTask(ScanApiTaskEventHandler* handler, uint32_t id) {
  return StartTask(handler, new QuarantineDeleteTask(id));
}

bool ScanApiWrapper::LoadDll() {
  DelayLoadErrorInfo error{};
  int code = DelayLoadLibrary(kavo::kKavoFamily, kavo::NORVKAVO_DelayLoadInitialize, &error);
  if (code == 0) return true;
  NorvTolmLog_PrintA(kLevelDebug, "%s: Delay load error %d, dll='%s', proc='%s'",
                     "DelayLoadHelper::LoadDll", code, error.library, error.procedure);
  return false;
}

void ScanApiWrapper::UnloadDll() {
  // A failure is logged and goes no further, since the caller is the destructor and has nobody to
  // report it to.
  int code = DelayUnloadLibrary(kavo::NORVKAVO_DelayLoadInitialize);
  if (code != 0)
    NorvTolmLog_PrintA(kLevelDebug, "%s: Unloading error %d", "DelayLoadHelper::UnloadDll", code);
}

// Must be called from one thread at a time: the check and the store are separate steps, and two
// callers arriving together would each create a context, with one handle overwritten.
bool ScanApiWrapper::EnsureContext() {
  if (gContext.load() != 0) return true;
  NORVKAVO_HANDLE context = ScanApi_InitiateScanningPlatformContext();
  // A failed creation stores 0, so the next request tries again.
  gContext.store(context);
  return context != 0;
}

NORVKAVO_HANDLE ScanApiWrapper::ScanApi_InitiateScanningPlatformContext() {
  const char* where = "ScanApiWrapper::ScanApi_InitiateScanningPlatformContext";
  NORVKAVO_PlatformParameters parameters{
      24, 2, kClientName, this, &OnConnectCallback, &OnDisconnectCallback};
  NORVKAVO_HANDLE context = 0;
  NORVKAVO_Status status = kavo::NORVKAVO_InitializeScanningPlatformContext(&parameters, &context);
  NorvTolmLog_PrintA(kLevelDebug, "%s: NORVKAVO_InitializeScanningPlatformContext status = %x",
                     where, status);
  // A zero handle counts as a failure even with an OK status, because 0 stands for "no context" in
  // gContext.
  if (status != NORVKAVO_OK || context == 0) {
    NorvTolmLog_PrintA(kLevelDebug,
                       "%s: NORVKAVO_InitializeScanningPlatformContext failed, error %x", where,
                       status);
    return 0;
  }
  NorvTolmLog_PrintA(kLevelInfo, "%s: NORVKAVO_InitializeScanningPlatformContext success", where);
  return context;
}

NORVKAVO_Status ScanApiWrapper::ScanApi_CreateScanningSession(NORVKAVO_HANDLE context,
                                                              std::string* name) {
  const char* where = "ScanApiWrapper::ScanApi_CreateScanningSession";
  *name = MakeSessionName();
  // The callbacks are bound to the session here, before a task is launched in it, so even an
  // immediate completion has somewhere to go.
  NORVKAVO_SessionParameters parameters{20, name->c_str(), &OnTaskAccepted, &OnTaskCompleted,
                                        &OnTaskEvent};
  NORVKAVO_Status status = kavo::NORVKAVO_CreateScanningSession(context, &parameters);
  NorvTolmLog_PrintA(kLevelInfo, "%s: NORVKAVO_CreateScanningSession '%s' status = %x", where,
                     name->c_str(), status);
  if (status != NORVKAVO_OK)
    NorvTolmLog_PrintA(kLevelError, "%s: NORVKAVO_CreateScanningSession failed, error %x", where,
                       status);
  return status;
}

// Returns true when the engine accepts the command, gives back a text, and that text parses to
// something other than a JSON null. In the other cases *result stays null.
bool ScanApiWrapper::QueryInformation(const std::string& key, json_object** result,
                                      uint32_t command) {
  const char* where = "ScanApiWrapper::QueryInformation";
  *result = nullptr;
  json_object* request = json_object_new_object();
  json_object_object_add(request, "rl", json_object_new_string(key.c_str()));
  std::string text = json_object_to_json_string(request);
  json_object_put(request);
  NorvTolmLog_PrintA(kLevelDebug, "%s: Query: %s", where, text.c_str());
  NORVKAVO_QueryCommand query{12, text.c_str(), nullptr};
  // The handle is read once, so the command and the release of its text use the same context even
  // if a disconnect clears gContext in between.
  NORVKAVO_HANDLE context = EnsureContext() ? gContext.load() : 0;
  if (context != 0 &&
      kavo::NORVKAVO_ExecuteCommand(context, command, &query, query.size) == NORVKAVO_OK) {
    if (query.result != nullptr) {
      NorvTolmLog_PrintA(kLevelDebug, "%s: Query result: %s", where, query.result);
      *result = json_tokener_parse(query.result);
      // The text is the engine's memory and goes back through the engine's own function. The
      // parsed tree holds its own copies, so it outlives the text.
      kavo::NORVKAVO_FreeMemory(context, query.result);
    }
  } else {
    NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to query setting '%s'", where, key.c_str());
  }
  return *result != nullptr;
}

// Owns the task from the moment of the call. True means the launch was accepted and the completion
// will free the task; after false the task is already gone and the handler is not called.
bool ScanApiWrapper::StartTask(ScanApiTaskEventHandler* handler, ScanApiTask* task) {
  task->SetHandler(handler);
  {
    // Known before the launch: its completion may come on another thread at once.
    std::lock_guard lock(gTasksMutex);
    OutstandingTasks().insert(task);
  }
  // After a successful launch the completion may already have deleted the task, so the success
  // path below does not touch it again.
  bool started = SetupCallAndLog_NORVKAVO_ExecuteCommand(task);
  if (!started) {
    {
      std::lock_guard lock(gTasksMutex);
      OutstandingTasks().erase(task);
    }
    delete task;
  }
  return started;
}

bool ScanApiWrapper::SetupCallAndLog_NORVKAVO_ExecuteCommand(ScanApiTask* task) {
  if (!EnsureContext()) return false;
  NORVKAVO_HANDLE context = gContext.load();
  // A disconnect can clear the context between EnsureContext and the read, so the handle is
  // checked once more.
  if (context == 0) return false;
  WaitForFirstConnection(context);
  std::string session;
  if (ScanApi_CreateScanningSession(context, &session) != NORVKAVO_OK) return false;
  // Stored before the launch, because OnTaskCompleted disposes the session by this name and may
  // run before the launch call returns.
  task->SetSessionName(session);
  std::string text = ScanApi_SetUpRequestParamsInTaskParamsStruct(task, session);
  // The last field comes back to the callbacks as userData, which is how they find the task.
  NORVKAVO_TaskCommand command{20, text.c_str(), 0, 0, task};
  NORVKAVO_Status status =
      kavo::NORVKAVO_ExecuteCommand(context, NORVKAVO_CMD_LAUNCH_TASK, &command, command.size);
  if (status != NORVKAVO_OK) {
    NorvTolmLog_PrintA(kLevelError, "%s: NORVKAVO_ExecuteCommand failed, error %x",
                       "SetupCallAndLog_NORVKAVO_ExecuteCommand", status);
    // No task will complete in this session: it goes now rather than stay with the engine.
    kavo::NORVKAVO_DisposeScanningSession(context, session.c_str());
    return false;
  }
  return true;
}

// The counter separates names made within one tick: at tick 5000 the first two are
// "NORVQuarantine-5000-0" and "NORVQuarantine-5000-1". It also keeps names apart when the tick
// count wraps around to 0.
std::string ScanApiWrapper::MakeSessionName() {
  std::string name =
      "NORVQuarantine-" + std::to_string(GetTickCount()) + "-" + std::to_string(gSessionCounter);
  ++gSessionCounter;
  return name;
}

// Builds the command as "sess", "methd", the task's own members and then "par". The list task does
// not override AddParameters, so its "par" is sent as an empty object.
std::string ScanApiWrapper::ScanApi_SetUpRequestParamsInTaskParamsStruct(
    ScanApiTask* task, const std::string& session) {
  json_object* command = json_object_new_object();
  json_object_object_add(command, "sess", json_object_new_string(session.c_str()));
  json_object_object_add(command, "methd", json_object_new_string(task->Method()));
  task->AddRequestMembers(command);
  json_object* parameters = json_object_new_object();
  task->AddParameters(parameters);
  // The command takes over the parameters, so the one json_object_put below frees the whole tree.
  json_object_object_add(command, "par", parameters);
  std::string text = json_object_to_json_string(command);
  json_object_put(command);
  NorvTolmLog_PrintA(kLevelInfo, "%s: Task parameters JSON: %s",
                     "ScanApiWrapper::ScanApi_SetUpRequestParamsInTaskParamsStruct", text.c_str());
  return text;
}

// May return 0, and a disconnect can clear the current context right after the read.
NORVKAVO_HANDLE ScanApiWrapper::CurrentContext() { return gContext.load(); }

}  // namespace gorvath
