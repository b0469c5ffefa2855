// The common base of the helper's settings-backed lists (blocked applications, excluded objects,
// excluded applications): each works on a copy of its settings and carries a modified flag that
// tells its owner, the quarantine adapter, whether the copy changed since it was last saved.
// Not thread-safe; called on the helper's worker thread only.
#pragma once

#include "zendra_settings/controller.h"
#include "zendra_settings/roots.h"

namespace gorvath {

using SettingsController = ZendraSettings::Controller<VarnSettings>;

class DataInSettings {
 public:
  virtual ~DataInSettings() = default;

  bool IsModified() const { return modified_; }
  void SetModified(bool modified) { modified_ = modified; }

 protected:
  DataInSettings() = default;
  DataInSettings(const DataInSettings&) = delete;
  DataInSettings& operator=(const DataInSettings&) = delete;

  bool modified_ = false;
};

}  // namespace gorvath
