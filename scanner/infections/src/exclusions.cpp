#include "scanner/infections/exclusions.h"

#include "norv/logging/log.h"
#include "norv/string.h"

namespace {

ZendraSettings::PropertySet<Settings::ExcludedApp>& ExcludedAppsOf(VarnSettings& model) {
  return model.internal.app_and_file_control.excluded_apps;
}

}  // namespace

Exclusions::Exclusions(const std::shared_ptr<Controller>& controller) : controller_(controller) {}

Exclusions::~Exclusions() = default;

bool Exclusions::TryElevate() {
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Trying to get zendra admin handle",
                     "Exclusions::TryElevate");
  std::shared_ptr<Controller> controller = controller_.lock();
  if (!controller) return false;
  return controller->GetScope().ElevateHandle();
}

bool Exclusions::AddExcludedApp(const std::u16string& name, const std::u16string& type) {
  AppList list;
  if (std::shared_ptr<Controller> controller = controller_.lock())
    list = ReadExcludedApps(controller->Get());
  const std::u16string upperName = NorvString::ToUpper(name);
  for (const auto& item : list)
    if (NorvString::ToUpper(item.first) == upperName) return false;
  list.emplace_back(name, type);
  if (std::shared_ptr<Controller> controller = controller_.lock())
    WriteExcludedApps(controller->Get(), list);
  return true;
}

void Exclusions::ReleaseElevation() {
  if (std::shared_ptr<Controller> controller = controller_.lock())
    controller->GetScope().ReleaseElevatedHandle();
}

Exclusions::AppList Exclusions::ReadExcludedApps(VarnSettings& model) {
  auto& property = ExcludedAppsOf(model);
  property.Load();
  AppList list;
  for (const Settings::ExcludedApp& item : property.Get()) list.emplace_back(item.name, item.type);
  return list;
}

void Exclusions::WriteExcludedApps(VarnSettings& model, const AppList& list) {
  auto& property = ExcludedAppsOf(model);
  // A list that the store locks keeps its items; the set ignores changes while the lock holds.
  if ((property.GetConstraints() & ZendraSettings::kConstraintReadOnly) == 0) {
    property.Clear();
    for (const auto& [name, type] : list) property.Insert(Settings::ExcludedApp(name, type));
  }
  property.Save();
}
