/*
 * Carries out loading, saving, observing and matching for a tree of groups. A group holds its own
 * properties and child groups, and one recursive walk serves loading, saving and the collection of
 * observers, so all three see the same properties in the same order. Store notifications come in
 * through a plain callback that hands them to a listener object. Groups are matched by the paths
 * and types of their properties, which lets a separate copy stand for its counterpart in the tree.
 */
#include "zendra_settings/model.h"

#include <exception>

#include "norv/logging/log.h"

namespace ZendraSettings {
namespace {

// Depth first, a group's own properties before those of its children; null entries are skipped.
// The order decides which property wins a shared key in CollectObservers.
void Walk(const Model& group, const std::function<void(PropertyBase*)>& fn) {
  for (PropertyBase* property : group.properties())
    if (property != nullptr) fn(property);
  for (Model* child : group.children())
    if (child != nullptr) Walk(*child, fn);
}

}  // namespace

void Model::Load(TolmZendraHandle handle) {
  ForEachProperty([handle](PropertyBase* property) { property->Load(handle); });
}

void Model::Load() { Load(RootHandle()); }

bool Model::Save(TolmZendraHandle handle) {
  bool saved = true;
  ForEachProperty([handle, &saved](PropertyBase* property) {
    // A failure is only remembered, never a reason to stop, so the remaining properties still get
    // their write.
    if (!property->Save(handle)) saved = false;
  });
  return saved;
}

bool Model::Save() { return Save(RootHandle()); }

void Model::ForEachProperty(std::function<void(PropertyBase*)> fn) const {
  // Calling an empty std::function would throw, so it is treated as nothing to do.
  if (!fn) return;
  Walk(*this, fn);
}

std::set<Observer> Model::CollectObservers() const {
  std::set<Observer> observers;
  ForEachProperty([&observers](PropertyBase* property) {
    Observer observer(static_cast<const Key&>(*property));
    // The callbacks keep a raw property pointer, so the observers must not be used after the model
    // is gone. A null value leaves the property as it was.
    observer.onChanged = [property](const void* value) {
      if (value != nullptr) property->OnValueChanged(value);
    };
    observer.onConstraintsChanged = [property](const void* value) {
      if (value != nullptr) property->SetConstraints(value);
    };
    observers.insert(std::move(observer));  // the first property met keeps the key
  });
  return observers;
}

bool Model::SameKeys(const Model& other) const {
  // Only the group's own properties count, not its children; two groups without any compare equal.
  if (properties_.size() != other.properties_.size()) return false;
  for (size_t i = 0; i < properties_.size(); ++i) {
    const PropertyBase* a = properties_[i];
    const PropertyBase* b = other.properties_[i];
    if (a == nullptr || b == nullptr || a->path != b->path || a->type != b->type) return false;
  }
  return true;
}

// Climbs from the given group through its parents until one matches a direct child of this model.
// A leaf inside a detached group can therefore yield the larger top-level group around it; null
// means that no ancestor matched.
Model* Model::FindEquivalentGroup(const Model& group) {
  const Model* g = &group;
  while (true) {
    if (g == this) return this;
    if (g == nullptr) return nullptr;
    for (Model* child : children_)
      if (child != nullptr && child->SameKeys(*g)) return child;
    g = g->parent;
  }
}

int64_t ZendraObject::GetInt64(const std::u16string& name) const {
  int error = 0;
  int64_t value = TolmZendra_ObjectGetInt64(object, name.c_str(), 0, &error);
  if (error != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Failed to get int64 for key %ls, error: %du",
                       u"ZendraSettings::ZendraObject::Get", name.c_str(), error);
  return value;
}

std::u16string ZendraObject::GetString(const std::u16string& name) const {
  int error = 0;
  char16_t* text = TolmZendra_ObjectGetString(object, name.c_str(), u"", &error);
  std::u16string result = text != nullptr ? std::u16string(text) : std::u16string();
  // Freed only after the text has been copied into the result.
  TolmZendra_FreeString(text);
  return result;
}

void ListenerCallback(const char16_t* path, int type, const void* value, void* context) {
  auto* listener = static_cast<TolmZendraSettingsListener*>(context);
  if (listener == nullptr) return;
  // Nothing may unwind into the settings client's notification thread.
  try {
    std::u16string name = path != nullptr ? std::u16string(path) : std::u16string();
    if (value != nullptr)
      listener->OnSettingChanged(name, static_cast<TolmZendraType_enum>(type), value);
    else
      listener->OnSettingRemoved(name);
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: notification for '%ls' failed: %hs",
                       u"ZendraSettings::ListenerCallback", path != nullptr ? path : u"", e.what());
  } catch (...) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: notification for '%ls' failed",
                       u"ZendraSettings::ListenerCallback", path != nullptr ? path : u"");
  }
}

}  // namespace ZendraSettings
