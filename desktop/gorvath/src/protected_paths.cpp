#include "protected_paths.h"

#include <functional>
#include <set>

#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/string.h"

namespace gorvath {

namespace {

// Ordered by plain comparison of UTF-16 code units, duplicates collapsed: the order in which
// both lists are written back.
using PathSet = std::set<std::u16string>;
using Rule = std::function<bool(PathSet& added, PathSet& excluded,
                                const std::vector<std::u16string>& defaults)>;

// The full, long-form, lower-cased path. A path whose long form cannot be had (a folder that is
// gone) stands for itself, lower-cased and without one trailing backslash: normalising it to an
// empty text would make every such path equal to every other and store an empty entry.
std::u16string Normalized(const std::u16string& path) {
  // A drive root that lost its backslash ("C:") would name the drive's current folder instead.
  const bool bareDrive = path.size() == 2 && path[1] == u':';
  std::u16string normalized = NorvPath::NormalizePath(bareDrive ? path + u"\\" : path);
  if (!normalized.empty()) return normalized;
  return NorvString::ToLower(NorvPath::RemoveTrailingBackslash(path));
}

bool PathsEqual(const std::u16string& a, const std::u16string& b) {
  std::u16string x = NorvString::ToUpper(Normalized(a));
  std::u16string y = NorvString::ToUpper(Normalized(b));
  return x.size() == y.size() && x == y;
}

PathSet::iterator FindPath(PathSet& set, const std::u16string& path) {
  for (auto it = set.begin(); it != set.end(); ++it)
    if (PathsEqual(*it, path)) return it;
  return set.end();
}

bool IsDefault(const std::vector<std::u16string>& defaults, const std::u16string& path) {
  for (const std::u16string& entry : defaults)
    if (PathsEqual(entry, path)) return true;
  return false;
}

bool UniqueInsert(PathSet& set, const std::u16string& path) {
  if (FindPath(set, path) != set.end()) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: %ls already added",
                       u"`anonymous-namespace'::UniqueInsert", path.c_str());
    return false;
  }
  set.insert(Normalized(path));
  NorvTolmLog_PrintW(kLevelDebug, u"%s: %ls added", u"`anonymous-namespace'::UniqueInsert",
                     path.c_str());
  return true;
}

bool UniqueErase(PathSet& set, const std::u16string& path) {
  auto found = FindPath(set, path);
  if (found == set.end()) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: %ls already removed",
                       u"`anonymous-namespace'::UniqueErase", path.c_str());
    return false;
  }
  set.erase(found);
  NorvTolmLog_PrintW(kLevelDebug, u"%s: %ls removed", u"`anonymous-namespace'::UniqueErase",
                     path.c_str());
  return true;
}

bool AddRule(std::vector<std::u16string>& paths, PathSet& added, PathSet& excluded,
             const std::vector<std::u16string>& defaults) {
  bool changed = false;
  for (std::u16string& path : paths) {
    if (!NorvPath::IsDirectory(path)) {
      NorvTolmLog_PrintW(kLevelDebug, u"%s: %ls doesn't exist", u"ProtectedPaths::AddRule",
                         path.c_str());
      continue;
    }
    path = NorvPath::RemoveTrailingBackslash(path);
    if (IsDefault(defaults, path))
      changed = UniqueErase(excluded, path) || changed;
    else
      changed = UniqueInsert(added, path) || changed;
  }
  return changed;
}

bool RemoveRule(std::vector<std::u16string>& paths, PathSet& added, PathSet& excluded,
                const std::vector<std::u16string>& defaults) {
  bool changed = false;
  for (std::u16string& path : paths) {
    path = NorvPath::RemoveTrailingBackslash(path);
    // An empty text names no folder; it would otherwise match an empty default and be stored.
    if (path.empty()) continue;
    if (IsDefault(defaults, path))
      changed = UniqueInsert(excluded, path) || changed;
    else
      changed = UniqueErase(added, path) || changed;
  }
  return changed;
}

// Gives the property back the value it read from the store, as the store holds it: nothing of it
// is left to be written by a later save.
void TakeBack(ZendraSettings::Property<ZendraSettings::StringList>& property,
              const ZendraSettings::StringList& value) {
  ZendraSettings::ZendraObject array(TolmZendra_CreateArray());
  for (const std::u16string& text : value) {
    ZendraSettings::ZendraObject element(TolmZendra_CreateObject());
    TolmZendra_ObjectSetString(element.object, u"", text.c_str());
    TolmZendra_ArrayPushBack(array.object, element.object);
  }
  char16_t* text = TolmZendra_ObjectToString(array.object);
  if (text != nullptr) property.OnValueChanged(text);
  TolmZendra_FreeString(text);
}

bool Modify(const std::weak_ptr<SettingsController>& weak, const Rule& rule) {
  std::shared_ptr<SettingsController> settings = weak.lock();
  if (settings == nullptr) {
    NorvTolmLog_PrintA(kLevelError, "%s: Zendra settings not initialized or there was a load error",
                       "ProtectedPaths::GetZendra");
    return false;
  }
  Settings::Ransomware& group = settings->Get().ransomware;
  group.Load();
  const ZendraSettings::StringList addedBefore = group.add_paths.Get();
  const ZendraSettings::StringList excludedBefore = group.exclude_paths.Get();
  PathSet added(addedBefore.begin(), addedBefore.end());
  PathSet excluded(excludedBefore.begin(), excludedBefore.end());
  const std::vector<std::u16string> defaults = group.protected_path_defaults.Get();
  if (!rule(added, excluded, defaults)) return false;
  group.add_paths.Set(ZendraSettings::StringList(added.begin(), added.end()));
  group.exclude_paths.Set(ZendraSettings::StringList(excluded.begin(), excluded.end()));
  if (settings->Save()) return true;
  // The caller is told the change failed; the model takes back the values it read, so that a
  // later save of the whole tree (another list's) does not write the refused change after all.
  TakeBack(group.add_paths, addedBefore);
  TakeBack(group.exclude_paths, excludedBefore);
  return false;
}

}  // namespace

ProtectedPaths::ProtectedPaths(std::weak_ptr<SettingsController> settings)
    : settings_(std::move(settings)) {}

ProtectedPaths::~ProtectedPaths() = default;

bool ProtectedPaths::Add(std::vector<std::u16string>& paths) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "ProtectedPaths::Add");
  return Modify(settings_, [&](PathSet& added, PathSet& excluded,
                               const std::vector<std::u16string>& defaults) {
    return AddRule(paths, added, excluded, defaults);
  });
}

bool ProtectedPaths::Remove(std::vector<std::u16string>& paths) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "ProtectedPaths::Remove");
  return Modify(settings_, [&](PathSet& added, PathSet& excluded,
                               const std::vector<std::u16string>& defaults) {
    return RemoveRule(paths, added, excluded, defaults);
  });
}

bool ProtectedPaths::Restore() {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "ProtectedPaths::Restore");
  return Modify(settings_,
                [](PathSet& added, PathSet& excluded, const std::vector<std::u16string>&) {
                  added.clear();
                  excluded.clear();
                  return true;
                });
}

}  // namespace gorvath
