/*
 * Keeps a list of controlled plug-ins in step with their activation settings. The settings
 * callbacks check a value's type and queue a task; PluginMain waits on an event and drains the
 * queue. A map task rereads the list, renews the subscriptions and checks every module, while a
 * check task covers the modules tied to one path. Each check reads two booleans, lets
 * DecideActivation choose, then changes the registry value and sends one request per user session.
 * Checks do nothing until PluginInitialize has loaded the messaging library.
 */
#include "fostrel.h"

#include <memory>
#include <utility>

#include "activation.h"
#include "bexlo_imports.h"
#include "control_channel.h"
#include "keltra/zendra_api.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "plugin_config.h"
#include "sessions.h"
#include "win32/format.h"
#include "win32/sync.h"
#include "win32/wts.h"

namespace fostrel {
namespace keltra {

// The settings client, bound through the family's delay-load map.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
// InitZendra hands this one to DelayLoadLibrary before it calls any other import of the list.
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_DeleteObject);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Subscribe);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Unsubscribe);
NORV_DELAY_IMPORT(kLibrary, void*(void*, const char16_t*, int*), TolmZendra_GetObject);
NORV_DELAY_IMPORT(kLibrary, bool(void*), TolmZendra_ObjectIsArray);
NORV_DELAY_IMPORT(kLibrary, intptr_t(void*), TolmZendra_ArrayGetSize);
NORV_DELAY_IMPORT(kLibrary, void*(void*, size_t, int*), TolmZendra_ArrayGetItem);
NORV_DELAY_IMPORT(kLibrary, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_ObjectGetString);
NORV_DELAY_IMPORT(kLibrary, int32_t(void*, const char16_t*, int32_t, int*),
                  TolmZendra_ObjectGetInt32);
NORV_DELAY_IMPORT(kLibrary, bool(void*, const char16_t*, bool, int*), TolmZendra_GetBool);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);

}  // namespace keltra

namespace {

constexpr int32_t kFamily = 100;
constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kMachineHive[] = u"S-1-5-18";
constexpr char16_t kClientName[] = u"NorvManagerPlugin";
constexpr char16_t kControlledPlugins[] = u"windows.hoster.controlled_plugins";
// Value types as the callbacks receive them: an object's value is read as char16_t text, a bool's
// as a single byte.
constexpr int kTypeObject = 1;
constexpr int kTypeBool = 5;

// Shared by all instances, so that the log is opened once even if the plug-in object is built
// again.
std::once_flag g_logOnce;

// Objects of the settings client, released with its own call.
struct ObjectDeleter {
  // unique_ptr calls its deleter for non-null pointers only, so a list or item that could not be
  // read needs no special handling.
  void operator()(void* object) const { keltra::TolmZendra_DeleteObject(object); }
};
using ObjectHolder = std::unique_ptr<void, ObjectDeleter>;
struct StringDeleter {
  void operator()(char16_t* text) const { keltra::TolmZendra_FreeString(text); }
};
using StringHolder = std::unique_ptr<char16_t, StringDeleter>;

const char16_t* ErrorName(int code) { return keltra::TolmZendra_ErrorAsString(code); }

// The system's text of an error code, as narrow text without its line end.
std::string SystemMessage(DWORD code) {
  char16_t buffer[512] = {};
  // No insert arguments are passed, so IGNORE_INSERTS is needed: without it a message containing
  // %1 would look for one. On failure the length is 0 and the result is an empty string.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, 512, nullptr);
  std::string text = NorvString::WideToUtf8(std::u16string(buffer, length < 512 ? length : 0));
  // System messages usually end in a line break: "Access is denied.\r\n" loses its last two
  // characters here, which keeps the log entry on one line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// On failure ipcReady stays false in PluginInitialize, so a later call of that method tries the
// load again.
bool InitializeIPC() {
  DelayLoadErrorInfo error{};
  if (garrow::bexlo::LoadMessagingLibrary(kFamily, &error) == 0) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Delay loading %hs (family: %d) failed: %d",
                     u"`anonymous-namespace'::InitializeIPC", error.library, kFamily,
                     static_cast<int>(error.code));
  return false;
}

// Runs on the settings client's thread. The new value is used for the debug line only: the queued
// task reads the list again, so it works on what is stored when it runs. The context is the
// Fostrel object given at subscription.
void OnMainObjectChanged(const char16_t* path, int type, const void* value, void* context) {
  static constexpr const char16_t* kFunction = u"`anonymous-namespace'::OnMainObjectChanged";
  // If the list is replaced by a plain string, for instance, the callback ends here and the
  // previous module map and its subscriptions stay in force.
  if (type != kTypeObject) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid type (%d) for '%s'. Expected: object",
                       kFunction, type, path);
    return;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Change array value for '%s'", kFunction, path);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: New value: %ls", kFunction,
                     value != nullptr ? static_cast<const char16_t*>(value) : u"");
  static_cast<Fostrel*>(context)->PostInitModuleMap();
}

void OnActivateChangedCb(const char16_t* path, int type, const void* value, void* context) {
  static constexpr const char16_t* kFunction = u"`anonymous-namespace'::OnActivateChangedCb";
  if (type != kTypeBool) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid type (%d) for '%s'. Expected: bool",
                       kFunction, type, path);
    return;
  }
  // A null value counts as false. The result serves the log alone, since CheckModule reads both
  // settings afresh.
  bool on = value != nullptr && *static_cast<const uint8_t*>(value) != 0;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Change boolean value for '%s'. New value: %hs",
                     kFunction, path, on ? "true" : "false");
  // The path becomes an owned string for the task, so the client's pointer need not outlive this
  // callback.
  static_cast<Fostrel*>(context)->PostCheckModules(path);
}

// Returns an empty string for a failed read as well as for an empty field, so callers treat both
// as absent. The holder releases the client's text on every path, after it has been copied.
std::u16string ZendraObjGetString(void* item, const char16_t* field) {
  int error = 0;
  StringHolder text(keltra::TolmZendra_ObjectGetString(item, field, u"", &error));
  if (error != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Faild to get field %s from item. Error: %s",
                       u"`anonymous-namespace'::ZendraObjGetString", field, ErrorName(error));
  return error == 0 && text ? std::u16string(text.get()) : std::u16string();
}

ModuleInfo CreateModuleInfoFromObj(void* item) {
  ModuleInfo module;
  module.activatedSetting = ZendraObjGetString(item, u"activated_setting");
  module.pluginName = ZendraObjGetString(item, u"plugin_name");
  module.activatedStatus = ZendraObjGetString(item, u"activated_status");
  // An entry with just activated_setting "test.alpha.on" gets that same path as its status. Equal
  // paths later mean one subscription instead of two.
  if (module.activatedStatus.empty()) module.activatedStatus = module.activatedSetting;
  int error = 0;
  module.familyId = keltra::TolmZendra_ObjectGetInt32(item, u"family_id", 0, &error);
  // Zero is the default on a failed read and may also be the stored number; either way the caller
  // rejects the entry.
  if (module.familyId == 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: FamilyId is not defined in object. Error: %s",
                       u"`anonymous-namespace'::CreateModuleInfoFromObj", ErrorName(error));
  return module;
}

// Keeps the valid entries in list order, duplicates included. A bad entry is logged and skipped
// without affecting the others.
std::vector<ModuleInfo> CreateMapFromZendraObj(void* list) {
  static constexpr const char16_t* kFunction = u"`anonymous-namespace'::CreateMapFromZendraObj";
  std::vector<ModuleInfo> result;
  if (!keltra::TolmZendra_ObjectIsArray(list)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Setting is not an array.", kFunction);
    return result;
  }
  intptr_t size = keltra::TolmZendra_ArrayGetSize(list);
  for (intptr_t index = 0; index < size; ++index) {
    int error = 0;
    ObjectHolder item(keltra::TolmZendra_ArrayGetItem(list, static_cast<size_t>(index), &error));
    if (!item) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Unable to get an array item %d. Error: %s",
                         kFunction, static_cast<int>(index), ErrorName(error));
      continue;
    }
    ModuleInfo module = CreateModuleInfoFromObj(item.get());
    // The status path needs no test: it was filled from the setting path if it was empty, so it is
    // empty only when the setting path is too.
    if (module.activatedSetting.empty() || module.pluginName.empty() || module.familyId == 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                         u"%s: Got an invalid node value. Name: '%s', activate setting: '%s', "
                         u"status setting: '%s', family: '%d'",
                         kFunction, module.pluginName.c_str(), module.activatedSetting.c_str(),
                         module.activatedStatus.c_str(), module.familyId);
      continue;
    }
    result.push_back(std::move(module));
  }
  return result;
}

}  // namespace

// The event is auto-reset and starts unsignalled: one wait consumes one signal, and a signal set
// while nobody waits is kept until the next wait.
Fostrel::Fostrel() : workEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  std::call_once(g_logOnce, [] {
    NorvTolmLog_OpenW(u"TOLM", u"Fostrel", NORV_TOLM_LOG_INFO, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
  if (workEvent == nullptr) {
    DWORD code = GetLastError();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: CreateEvent error. Error: %d (%hs)",
                       u"Fostrel::Fostrel", static_cast<int>(code), SystemMessage(code).c_str());
  }
}

Fostrel::~Fostrel() {
  // Closing the handle ends its subscriptions, so no callback reaches this object afterwards.
  if (settingsHandle != nullptr) keltra::TolmZendra_CloseHandle(settingsHandle);
  if (workEvent != nullptr) CloseHandle(workEvent);
}

// May be called again after a failure, as each half is skipped once it is done. On a first
// successful run InitZendra still sees ipcReady false and posts nothing, so the map task is posted
// here, once. If the messaging library loaded first and the settings handle comes on a later call,
// InitZendra posts it instead.
bool Fostrel::PluginInitialize() {
  if (settingsHandle == nullptr) InitZendra();
  if (!ipcReady) {
    if (!InitializeIPC()) return false;
    ipcReady = true;
    if (settingsHandle != nullptr) PostInitModuleMap();
  }
  return settingsHandle != nullptr;
}

void Fostrel::InitZendra() {
  static constexpr const char16_t* kFunction = u"Fostrel::InitZendra";
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kFamily, keltra::TolmZendra_DelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to delay load zendra! Err: %d", kFunction,
                       static_cast<int>(error.code));
    return;
  }
  int result = 0;
  void* handle = keltra::TolmZendra_OpenHandle(kProduct, kMachineHive, kClientName, &result);
  // Both conditions are failures: a handle returned together with an error code is closed below
  // and never stored.
  if (handle == nullptr || result != 0) {
    // With no handle and a result of 0, code 1 is used instead, so that the log does not show the
    // text for success.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to init zendra: %ls", kFunction,
                       ErrorName(handle == nullptr && result == 0 ? 1 : result));
    if (handle != nullptr) keltra::TolmZendra_CloseHandle(handle);
    return;
  }
  if (settingsHandle != nullptr) keltra::TolmZendra_CloseHandle(settingsHandle);
  // Must be set before ZendraSubscribe, which subscribes through this member.
  settingsHandle = handle;
  // Subscribing comes before the first read of the list, so a change made between the two still
  // queues another rebuild.
  ZendraSubscribe(kControlledPlugins);
  if (ipcReady) PostInitModuleMap();
}

// Subscribes to the list itself, with OnMainObjectChanged; the modules' own paths go through
// SubscribeMap and OnActivateChangedCb. A failure is logged and the setup carries on, so the list
// is still read once.
void Fostrel::ZendraSubscribe(const std::u16string& path) {
  static constexpr const char16_t* kFunction = u"Fostrel::ZendraSubscribe";
  int result =
      keltra::TolmZendra_Subscribe(settingsHandle, path.c_str(), &OnMainObjectChanged, this);
  if (result != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to subscribe for '%ls'. Error '%ls'",
                       kFunction, path.c_str(), ErrorName(result));
  else
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Subscribtion for '%ls' ok.", kFunction,
                       path.c_str());
}

// Returns true after a requested stop and false when the wait fails. The running flag is tested
// before every wait; if a stop arrives between test and wait, its signal is kept by the event and
// the wait returns at once.
bool Fostrel::PluginMain() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(tasksLock);
      if (!running) return true;
    }
    if (WaitForSingleObject(workEvent, INFINITE) != WAIT_OBJECT_0) {
      DWORD code = GetLastError();
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Wait for event failed. Error %hs (%d)",
                         u"Fostrel::PluginMain", SystemMessage(code).c_str(),
                         static_cast<int>(code));
      return false;
    }
    // One signal may stand for several posts: three tasks queued before the wait wake the thread
    // once. The queue is therefore drained before waiting again, or two of them would sit there
    // until the next post.
    Task task;
    while (TakeTask(task)) task();
  }
}

void Fostrel::PluginStop() {
  {
    std::lock_guard<std::mutex> guard(tasksLock);
    running = false;
  }
  // The flag has to change before the signal. In the reverse order the thread could use up the
  // signal, still see running true and wait with nothing left to wake it. A task already running
  // is finished first.
  SetEvent(workEvent);
}

void Fostrel::PostTask(Task task) {
  {
    std::lock_guard<std::mutex> guard(tasksLock);
    tasks.push_back(std::move(task));
  }
  // Signalled after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  SetEvent(workEvent);
}

// The front task, unless the queue is empty or stop was asked (queued tasks are then dropped).
bool Fostrel::TakeTask(Task& task) {
  std::lock_guard<std::mutex> guard(tasksLock);
  if (!running || tasks.empty()) return false;
  // The task is moved out and runs after this lock is gone, so a running task may itself call
  // PostTask without deadlock.
  task = std::move(tasks.front());
  tasks.pop_front();
  return true;
}

void Fostrel::PostInitModuleMap() {
  // The lambda holds a bare this pointer. That works because the queue is a member and is
  // destroyed with the object.
  PostTask([this] { InitModuleMap(); });
}

void Fostrel::PostCheckModules(std::u16string path) {
  PostTask([this, path = std::move(path)] { CheckModules(path); });
}

// Replaces the module map: read the list, drop the old subscriptions, add the new ones, store the
// map, check every module. A plug-in that has left the list is no longer followed, but is neither
// enabled nor disabled for that reason.
void Fostrel::InitModuleMap() {
  static constexpr const char16_t* kFunction = u"Fostrel::InitModuleMap";
  static constexpr const char16_t* kUnsubscribe = u"Fostrel::ZendraUnSubscribe";
  int error = 0;
  ObjectHolder list(keltra::TolmZendra_GetObject(settingsHandle, kControlledPlugins, &error));
  std::vector<ModuleInfo> newModules;
  if (!list)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get setting '%s'. Error: %s", kFunction,
                       kControlledPlugins, ErrorName(error));
  // A list that could not be read is no array either: the map is empty, with that line too.
  newModules = CreateMapFromZendraObj(list.get());
  auto unsubscribe = [&](const std::u16string& path) {
    int result =
        keltra::TolmZendra_Unsubscribe(settingsHandle, path.c_str(), &OnActivateChangedCb, this);
    if (result != 0)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to unsubscribe for '%ls'. Error '%ls'",
                         kUnsubscribe, path.c_str(), ErrorName(result));
    else
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Unubscribtion for '%ls' ok.", kUnsubscribe,
                         path.c_str());
  };
  // Works from the old map, so it must run before modules is overwritten. The path comparison
  // mirrors the one in SubscribeMap, which subscribed a shared path once.
  for (const ModuleInfo& module : modules) {
    unsubscribe(module.activatedSetting);
    if (module.activatedStatus != module.activatedSetting) unsubscribe(module.activatedStatus);
  }
  // Subscribing before the full check leaves no gap: a setting that changes in between queues a
  // check task, which runs after this one with the new map.
  SubscribeMap(newModules);
  modules = std::move(newModules);
  // The empty path selects every module, which brings plug-ins into line with values that were set
  // before they were listed.
  CheckModules(u"");
}

void Fostrel::SubscribeMap(const std::vector<ModuleInfo>& newModules) {
  static constexpr const char16_t* kSubscribe = u"Fostrel::ZendraSubscribe";
  auto subscribe = [&](const std::u16string& path) {
    int result =
        keltra::TolmZendra_Subscribe(settingsHandle, path.c_str(), &OnActivateChangedCb, this);
    if (result != 0)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to subscribe for '%ls'. Error '%ls'",
                         kSubscribe, path.c_str(), ErrorName(result));
    else
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Subscribtion for '%ls' ok.", kSubscribe,
                         path.c_str());
    return result == 0;
  };
  for (const ModuleInfo& module : newModules) {
    // When the setting's subscription fails, the status path is not tried, but the module stays in
    // the map and is included in full checks.
    if (!subscribe(module.activatedSetting)) continue;
    if (module.activatedStatus != module.activatedSetting && !subscribe(module.activatedStatus))
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to suscribe to value %s",
                         u"Fostrel::SubscribeMap", module.activatedStatus.c_str());
  }
}

void Fostrel::CheckModules(const std::u16string& path) {
  // Without the messaging library no host can be asked to start or stop anything. Nothing is lost
  // by returning, as PluginInitialize posts a full map task once the library is loaded and the
  // settings handle exists.
  if (!ipcReady) return;
  // Several modules may share a path, so the loop does not stop at the first match. If Alpha and
  // Gamma both name "test.alpha.on", a change of it checks both, in list order.
  for (const ModuleInfo& module : modules)
    if (path.empty() || module.activatedSetting == path || module.activatedStatus == path)
      CheckModule(module);
}

// Reads the current values instead of relying on the notified one, so after several quick changes
// each queued check acts on the latest state.
void Fostrel::CheckModule(const ModuleInfo& module) {
  static constexpr const char16_t* kFunction = u"Fostrel::CheckModule";
  BoolRead setting{0, false};
  setting.value = keltra::TolmZendra_GetBool(settingsHandle, module.activatedSetting.c_str(), false,
                                             &setting.error);
  if (setting.error != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                       u"%s: Failed to read zendra boolean value for %s. Error: %d", kFunction,
                       module.activatedSetting.c_str(), setting.error);
    return;
  }
  BoolRead status{0, false};
  status.value = keltra::TolmZendra_GetBool(settingsHandle, module.activatedStatus.c_str(), false,
                                            &status.error);
  // A failed status read is no reason to stop: DecideActivation sorts out the codes. With the
  // setting false and status error 10, the status counts as false and the plug-in is disabled;
  // with error 3 it is left alone.
  if (status.error != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Read status settig for %s. Error: %d", kFunction,
                       module.pluginName.c_str(), status.error);
  switch (DecideActivation(setting, status)) {
    case Activation::kEnable:
      EnableLoadPlugin(module);
      break;
    case Activation::kDisable:
      DisableUnloadPlugin(module);
      break;
    case Activation::kLeaveAlone:
      break;
  }
}

// No earlier state is compared, so a repeated check with the same values writes the registry and
// sends the requests again.
void Fostrel::EnableLoadPlugin(const ModuleInfo& module) {
  static constexpr const char16_t* kFunction = u"Fostrel::EnableLoadPlugin";
  garrow::PluginConfig config =
      garrow::PluginConfig::LoadByName(module.familyId, module.pluginName, false);
  if (!config.valid) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Config for '%ls' (%d) is not a valid config.",
                       kFunction, module.pluginName.c_str(), module.familyId);
    return;
  }
  // A failed write is logged, and the start requests still go out.
  if (!config.SetDisabled(false))
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to enable plugin '%ls'. Error: %hs",
                       kFunction, module.pluginName.c_str(), SystemMessage(GetLastError()).c_str());
  // Sessions are listed anew at each call, so the requests go to those present at this moment.
  for (uint32_t session : garrow::GetUserSessions())
    HosterStartPlugin(module.familyId, session, config.hosterId, module.pluginName);
}

// Mirrors EnableLoadPlugin: an invalid config ends the call before anything is changed, while a
// failed registry write does not hold back the stop requests.
void Fostrel::DisableUnloadPlugin(const ModuleInfo& module) {
  static constexpr const char16_t* kFunction = u"Fostrel::DisableUnloadPlugin";
  garrow::PluginConfig config =
      garrow::PluginConfig::LoadByName(module.familyId, module.pluginName, false);
  if (!config.valid) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Config for '%ls' (%d) is not a valid config.",
                       kFunction, module.pluginName.c_str(), module.familyId);
    return;
  }
  if (!config.SetDisabled(true))
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to disable plugin '%ls'. Error: %hs",
                       kFunction, module.pluginName.c_str(), SystemMessage(GetLastError()).c_str());
  for (uint32_t session : garrow::GetUserSessions())
    HosterStopPlugin(module.familyId, session, config.hosterId, module.pluginName);
}

void Fostrel::HosterStartPlugin(int32_t familyId, uint32_t session, uint32_t hosterId,
                                const std::u16string& pluginName) {
  // The host id comes before the session here, the other way round than in this method's
  // parameters. Both are uint32_t, so the compiler would not notice a swap.
  int32_t result = garrow::SendStartPlugin(familyId, hosterId, session, pluginName);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: '%d\\%s' session:%lu - %s",
                     u"Fostrel::HosterStartPlugin", familyId, pluginName.c_str(),
                     static_cast<unsigned long>(session), result == 1 ? u"FAILED" : u"OK");
}

void Fostrel::HosterStopPlugin(int32_t familyId, uint32_t session, uint32_t hosterId,
                               const std::u16string& pluginName) {
  // Same argument order as SendStartPlugin. The result goes to the log only; there is no retry,
  // and the remaining sessions are still asked.
  int32_t result = garrow::SendStopPlugin(familyId, hosterId, session, pluginName);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: '%d\\%s' session:%lu - %s",
                     u"Fostrel::HosterStopPlugin", familyId, pluginName.c_str(),
                     static_cast<unsigned long>(session), result == 1 ? u"FAILED" : u"OK");
}

}  // namespace fostrel

NORV_HOSTER_PLUGIN_ENTRY(fostrel::Fostrel)
