// The shell extension's module: its lock count (live objects and locked class factories), the
// critical section that guards the cached class factories, and the failed mark of a module whose
// critical section could not be set up. The lock count is interlocked; the factory cache is
// guarded by the critical section; any thread may call.
#pragma once

#include <atomic>
#include <initializer_list>

#include "win32/base.h"
#include "win32/com.h"

namespace corvash {

class Module {
 public:
  // Sets up the critical section; false (and the module failed) when that is refused.
  bool Initialize();
  void Terminate();
  bool failed() const { return failed_; }

  void Lock() { lockCount_.fetch_add(1); }
  void Unlock() { lockCount_.fetch_sub(1); }
  long lockCount() const { return lockCount_.load(); }

  HINSTANCE instance() const { return instance_; }
  void SetInstance(HINSTANCE instance) { instance_ = instance; }

  // The class factory of a class of the object map, created on first request and kept until the
  // module unloads; CLASS_E_CLASSNOTAVAILABLE for another class.
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object);
  // Runs each class's registration script in object-map order; the first failure stops it.
  HRESULT RegisterServer(bool registering);

 private:
  std::atomic<long> lockCount_{0};
  bool failed_ = false;
  bool initialized_ = false;
  HINSTANCE instance_ = nullptr;
};

Module& TheModule();

// The line an operation writes on entry at level 5: its name and ": ".
void LogName(const char16_t* name);

// Binds each library through its initialisation export (family 100), in order; at the first
// failure logs "%s: Failed to delay load library %d" and returns false.
namespace Helpers {
bool DelayLoads(std::initializer_list<void (*)()> initializers);
}  // namespace Helpers

}  // namespace corvash
