/*
 * Runs a plug-in from a library inside the host's own process. InitializeImpl checks the path and
 * loads the library, then InitializeModule finds the entry and lets it fill the operations table.
 * A failure after the load goes through UninitializeImpl, so it leaves no library held and an
 * all-zero table.
 */
#include "plugin_direct.h"

#include <cstring>

#include "norv/logging/log.h"
#include "win32/module.h"

namespace garrow {

PluginDirect::PluginDirect(IPluginManager* manager, const HosterCallbacks* callbacks,
                           const PluginConfig& config)
    : Plugin(manager, callbacks, config) {}

// The cleanup has to run here: once the base destructor starts, module_ is gone and a virtual call
// no longer reaches this class.
PluginDirect::~PluginDirect() { UninitializeImpl(); }

bool PluginDirect::InitializeImpl() {
  // Only a library named by its full path is loaded: a bare or relative name would let the
  // loader's search order pick a file that someone else placed.
  if (!config_.HasAbsoluteLibraryPath()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] DLL '%s' refused: not a full path",
                       u"PluginDirect::InitializeImpl", config_.identity.c_str(),
                       config_.dllName.c_str());
    return false;
  }
  module_.Reset();  // before the load, so that its last error stays for the log line
  module_.Reset(LoadLibraryW(config_.dllName.c_str()));
  if (!module_.valid()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] DLL '%s' failed to load, error: %lu",
                       u"PluginDirect::InitializeImpl", config_.identity.c_str(),
                       config_.dllName.c_str(), GetLastError());
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] DLL '%s' loaded",
                     u"PluginDirect::InitializeImpl", config_.identity.c_str(),
                     config_.dllName.c_str());
  return InitializeModule();
}

bool PluginDirect::InitializeModule() {
  FARPROC entry = GetProcAddress(module_.get(), norv::plugin_contract::kPluginEntryName);
  if (entry == nullptr)
    entry = GetProcAddress(module_.get(), norv::plugin_contract::kPluginEntryDecoratedName);
  if (entry == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] TOLMPluginInitialize not found. '%s'",
                       u"PluginDirect::InitializeModule", config_.identity.c_str(),
                       config_.dllName.c_str());
    UninitializeImpl();
    return false;
  }
  std::memset(operations_.get(), 0, sizeof(PluginOperations));
  // Set after the memset, which would wipe it. The entry gets a table with nothing but Size
  // filled, so a function it does not supply stays null and can be tested for.
  operations_->Size = norv::plugin_contract::kPluginOperationsSize;
  auto initialize = reinterpret_cast<PluginEntryFunction>(reinterpret_cast<void (*)()>(entry));
  int result = initialize(config_.identityNarrow.c_str(), callbacks_, operations_.get());
  if (result == 0 && (operations_->Main == nullptr || operations_->Stop == nullptr)) {
    // Main and Stop are called without a test; a plug-in that leaves either empty cannot run.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: [%s] TOLMPluginInitialize left Main or Stop empty",
                       u"PluginDirect::InitializeModule", config_.identity.c_str());
    // The entry reported success, so the plug-in gets its Uninitialize call, and gets it before
    // the library that normally holds that function is freed. A non-zero result below skips this
    // call.
    if (operations_->Uninitialize != nullptr) operations_->Uninitialize(operations_.get());
    UninitializeImpl();
    return false;
  }
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] TOLMPluginInitialize failed: %d",
                       u"PluginDirect::InitializeModule", config_.identity.c_str(), result);
    UninitializeImpl();
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] Initialized",
                     u"PluginDirect::InitializeModule", config_.identity.c_str());
  return true;
}

void PluginDirect::UninitializeImpl() {
  if (module_.valid()) {
    module_.Reset();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] DLL '%s' unloaded",
                       u"PluginDirect::UninitializeImpl", config_.identity.c_str(),
                       config_.dllName.c_str());
  }
  // Runs even when no module was held. After the free, the old pointers could lead to code that is
  // no longer mapped. The table's Uninitialize is not called here, so a caller that needs it must
  // do that first.
  std::memset(operations_.get(), 0, sizeof(PluginOperations));
}

}  // namespace garrow
