// The module object, its class factories and the library's exports.
#include "module.h"

#include <new>

#include "classes.h"
#include "context_menu.h"
#include "imports.h"
#include "norv/logging/log.h"
#include "overlay.h"
#include "registrar.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/system.h"

namespace corvash {
namespace {

using Creator = HRESULT (*)(IUnknown* outer, REFIID riid, void** object);

// A class factory of one class; it holds a module lock while the caller has it locked.
class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(Creator create) : create_(create) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Cached for the module's life: references do not end it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  // The result is cleared before the outer object is checked, so a refused aggregation leaves the
  // caller a null pointer. The class's own creation function does the rest, including the answer
  // for riid.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return create_(nullptr, riid, object);
  }
  // The lock goes to the same module count that live overlay objects hold, so DllCanUnloadNow
  // answers S_FALSE until each lock has been matched by an unlock.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      TheModule().Lock();
    else
      TheModule().Unlock();
    return S_OK;
  }

 private:
  Creator create_;
};

// One creatable class: GetClassObject finds it by clsid and builds its factory from create, and
// RegisterServer runs the resource numbered by script. The factory stays null until the class is
// first asked for.
struct MapEntry {
  const CLSID* clsid;
  int script;
  Creator create;
  ClassFactory* factory;  // guarded by g_factoriesLock
};

// The object map, in registration order.
MapEntry g_objectMap[] = {
    {&kKelvaneIconOverlayClsid, kIconOverlayScript, &KelvaneIconOverlay::Create, nullptr},
    {&kFileContextMenuExtClsid, kFileContextMenuScript, &FileContextMenuExt::Create, nullptr},
};

// Usable only between a successful Module::Initialize and Module::Terminate.
CRITICAL_SECTION g_factoriesLock;

}  // namespace

Module& TheModule() {
  static Module module;
  return module;
}

bool Module::Initialize() {
#if defined(CORVASH_LOCK_FAILS)
  // A test build whose critical section is refused, as a system short of resources does.
  bool ready = false;
#else
  bool ready = InitializeCriticalSectionAndSpinCount(&g_factoriesLock, 0) != FALSE;
#endif
  // Two marks are kept because Terminate clears initialized_, while failed_ stays as set here and
  // makes DllGetClassObject refuse.
  initialized_ = ready;
  failed_ = !ready;
  return ready;
}

void Module::Terminate() {
  // After a refused set-up there is no critical section to delete, and a second call finds nothing
  // left to do.
  if (!initialized_) return;
  for (auto& entry : g_objectMap) {
    delete entry.factory;
    entry.factory = nullptr;
  }
  DeleteCriticalSection(&g_factoriesLock);
  initialized_ = false;
}

HRESULT Module::GetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  for (auto& entry : g_objectMap) {
    if (!(*entry.clsid == clsid)) continue;
    // The lock covers the test and the creation together, so two threads asking at once share one
    // factory. The pointer may be used after leaving, since the factory lives until Terminate. A
    // failed allocation leaves the entry null, and the next request tries again.
    EnterCriticalSection(&g_factoriesLock);
    if (entry.factory == nullptr) entry.factory = new (std::nothrow) ClassFactory(entry.create);
    ClassFactory* factory = entry.factory;
    LeaveCriticalSection(&g_factoriesLock);
    if (factory == nullptr) return E_OUTOFMEMORY;
    return factory->QueryInterface(riid, object);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT Module::RegisterServer(bool registering) {
  for (const auto& entry : g_objectMap) {
    // Registering and unregistering both use the 32-bit registry view, so that keys are removed
    // from where they were written. Scripts that ran before a failing one keep their effect.
    HRESULT hr = RunModuleScript(instance_, entry.script, registering, KEY_WOW64_32KEY);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

void LogName(const char16_t* name) { NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: ", name); }

bool Helpers::DelayLoads(std::initializer_list<void (*)()> initializers) {
  for (auto initializer : initializers) {
    DelayLoadErrorInfo error{};
    int code = DelayLoadLibrary(100, initializer, &error);
    if (code != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to delay load library %d",
                         u"Helpers::DelayLoads", code);
      return false;
    }
  }
  return true;
}

}  // namespace corvash

using corvash::TheModule;

#define CORVASH_EXPORT extern "C" __attribute__((visibility("default")))

CORVASH_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // The instance is stored at load because the registration scripts and the overlay's icon path
    // are later found through it.
    TheModule().SetInstance(instance);
    NorvTolmLog_OpenW(u"Varnek", u"ShellExtension", NORV_TOLM_LOG_INFO,
                      NORV_TOLM_LOG_FLAG_LAZY_OPEN);
    DisableThreadLibraryCalls(instance);
    if (TheModule().Initialize()) return TRUE;
    NorvTolmLog_Close();
    return FALSE;
  }
  if (reason == DLL_PROCESS_DETACH) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: exit", u"DllMain");
    TheModule().Terminate();
    NorvTolmLog_Close();
  }
  return TRUE;
}

CORVASH_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // A failed module has no usable critical section, so the request must stop before GetClassObject
  // would enter it.
  if (TheModule().failed()) return E_UNEXPECTED;
  return TheModule().GetClassObject(clsid, riid, object);
}

// Handing out a class factory does not raise the count, as its AddRef leaves the module alone; a
// client that keeps one calls LockServer.
CORVASH_EXPORT HRESULT DllCanUnloadNow() { return TheModule().lockCount() == 0 ? S_OK : S_FALSE; }

namespace {

// The registration runs with the thread's locale switched to the system default, as the
// registrar's texts must not depend on the user's locale; the old locale comes back after.
HRESULT RegisterInSystemLocale(bool registering) {
  LCID previous = GetThreadLocale();
  SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
  HRESULT hr = TheModule().RegisterServer(registering);
  SetThreadLocale(previous);
  return hr;
}

}  // namespace

CORVASH_EXPORT HRESULT DllRegisterServer() { return RegisterInSystemLocale(true); }
CORVASH_EXPORT HRESULT DllUnregisterServer() { return RegisterInSystemLocale(false); }
