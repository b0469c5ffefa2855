// The exclusion of detections: adds a detection (its name and display type name) to the product's
// excluded applications, `windows.varnek.internal.excluded_apps` of the machine's settings, when no
// item of that name (in any letter case) is listed. Writing that list needs the elevated handle of
// the settings scope, raised by TryElevate and given back by ReleaseElevation. The settings
// controller is the application state's; it may be gone, and then nothing is read or written.
// Called on the cleaner thread, one exclusion at a time; the property locks itself.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zendra_settings/roots.h"

class Exclusions {
 public:
  using Controller = ZendraSettings::Controller<VarnSettings>;
  // (name, type) pairs in the list's order.
  using AppList = std::vector<std::pair<std::u16string, std::u16string>>;

  explicit Exclusions(const std::shared_ptr<Controller>& controller);
  virtual ~Exclusions();
  Exclusions(const Exclusions&) = delete;
  Exclusions& operator=(const Exclusions&) = delete;

  // True when the settings can now be written with elevation (one more elevation counted);
  // false without a controller, or when the elevated handle could not be opened (logged by the
  // settings scope).
  virtual bool TryElevate();
  // True when the item was added (also when the controller went before the write); false when
  // an item of that name was listed already, and then nothing is written.
  bool AddExcludedApp(const std::u16string& name, const std::u16string& type);
  // Gives one elevation back; the last closes the elevated handle.
  void ReleaseElevation();

 protected:
  AppList ReadExcludedApps(VarnSettings& model);
  // Replaces the list unless the store locks it; saves it in either case.
  void WriteExcludedApps(VarnSettings& model, const AppList& list);

 private:
  std::weak_ptr<Controller> controller_;
};
