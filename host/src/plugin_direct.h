// PluginDirect: a plug-in loaded into the host process. Loads the registered library on the
// plug-in's thread, calls its entry with a zeroed 36-byte table, and frees the library again when
// the plug-in is unloaded. Thread-safety as Plugin: loading (with the call of the entry) and
// unloading run under its state lock; the table's other functions are called with no lock held.
#pragma once

#include "plugin.h"
#include "win32/base.h"
#include "win32/owners.h"

namespace garrow {

class PluginDirect : public Plugin {
 public:
  PluginDirect(IPluginManager* manager, const HosterCallbacks* callbacks,
               const PluginConfig& config);
  ~PluginDirect() override;

 protected:
  bool InitializeImpl() override;
  void UninitializeImpl() override;

 private:
  bool InitializeModule();
  win32::UniqueModule module_;
};

}  // namespace garrow
