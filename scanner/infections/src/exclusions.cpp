#include "scanner/infections/exclusions.h"

#include <set>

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

// Each exclusion is a read-modify-write of the whole list while the store's notifications of the
// previous writes may still be on their way to the model: the list is read and written in one
// step each, so that a late notification of an older list cannot drop an exclusion just added.
Exclusions::AppList Exclusions::ReadExcludedApps(VarnSettings& model) {
  AppList list;
  for (const Settings::ExcludedApp& item : ExcludedAppsOf(model).LoadAndGet())
    list.emplace_back(item.name, item.type);
  return list;
}

void Exclusions::WriteExcludedApps(VarnSettings& model, const AppList& list) {
  // A list that the store locks keeps its items: the write is ignored while the lock holds.
  std::set<Settings::ExcludedApp> items;
  for (const auto& [name, type] : list) items.insert(Settings::ExcludedApp(name, type));
  ExcludedAppsOf(model).SetAndSave(std::move(items));
}
