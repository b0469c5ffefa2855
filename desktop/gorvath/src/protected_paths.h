// ProtectedPaths: the protected-folder editor behind "protected-paths-add", "-delete" and
// "-restore". The protected set is the product's defaults
// ("windows.access_control.internal.protected_path_defaults", read only) minus the defaults the
// user removed ("windows.access_control.protected_paths.exclude_paths") plus the folders the user
// added ("windows.access_control.protected_paths.add_paths"); the editor changes the two lists of
// the user's and saves them. The effective list that the protection publishes as status is never
// touched here. Every call reloads the group, works on fresh copies and writes both lists back,
// sorted, only when something changed.
// Called on the helper's worker thread only, one command at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data_in_settings.h"
#include "file_control_api.h"

namespace gorvath {

class ProtectedPaths : public ProtectedPathsEditor {
 public:
  explicit ProtectedPaths(std::weak_ptr<SettingsController> settings);
  ~ProtectedPaths() override;

  // Each true only when the lists changed and were saved; Add and Remove strip one trailing
  // backslash from every path of the caller's list that they handled.
  bool Add(std::vector<std::u16string>& paths) override;
  bool Remove(std::vector<std::u16string>& paths) override;
  // Empties both lists and saves; true when the save succeeded.
  bool Restore() override;

 private:
  std::weak_ptr<SettingsController> settings_;
};

}  // namespace gorvath
