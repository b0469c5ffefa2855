// The typed settings model's tree: keys, observer records, groups (`Model`) and the common base of
// every typed property, the owning wrapper of detached store objects, and the listener interface
// with the callback that the settings client calls.
// Thread-safety: a tree is built once in its groups' constructors and never restructured, so any
// number of threads may walk it at once; each property guards its own value. Notifications arrive
// on the settings client's notification thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "keltra/zendra_api.h"

namespace ZendraSettings {

class Model;

// One bound value: its dotted settings path and the store type under which it is read, written
// and reported. Ordered by path (UTF-16 code units), then by type.
class Key {
 public:
  Key() = default;
  Key(std::u16string path, TolmZendraType_enum type) : path(std::move(path)), type(type) {}
  virtual ~Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;

  bool operator<(const Key& other) const {
    if (path != other.path) return path < other.path;
    return static_cast<int32_t>(type) < static_cast<int32_t>(other.type);
  }
  bool operator==(const Key& other) const { return path == other.path && type == other.type; }

  std::u16string path;
  TolmZendraType_enum type = TolmZendraType_None;
};

// The subscription record of one property: its key and the two functions that hand a
// notification's value pointer to the property.
class Observer : public Key {
 public:
  Observer() = default;
  explicit Observer(const Key& key) : Key(key) {}

  std::function<void(const void*)> onChanged;
  std::function<void(const void*)> onConstraintsChanged;
};

// The link of a tree node to its group; only the root's handle is used.
template <typename M>
class Child {
 public:
  virtual ~Child() = default;
  M* parent = nullptr;
  TolmZendraHandle handle = nullptr;

 protected:
  // The handle of the topmost node above this one, or this node's own handle at the root.
  TolmZendraHandle RootHandle() const;
};

class PropertyBase;

// A settings group: member properties and child groups in registration order (not owning; the
// members are the concrete group's data members).
class Model : public Child<Model> {
 public:
  Model() = default;
  ~Model() override = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Loads every property of the subtree through the handle (a null handle loads nothing).
  virtual void Load(TolmZendraHandle handle);
  // The same through the root's handle.
  virtual void Load();
  // Saves every modified property of the subtree; false when any property's write failed (each
  // failure is logged by its property).
  virtual bool Save(TolmZendraHandle handle);
  virtual bool Save();
  // Called on the root after an elevated scope loaded the tree; groups of this system do nothing.
  virtual void OnElevatedLoad(TolmZendraHandle handle) {}

  // Depth first: a group's own properties before its children's; an empty function visits nothing.
  void ForEachProperty(std::function<void(PropertyBase*)> fn) const;
  // One observer per (path, type) of the subtree; the first property in walk order keeps it.
  std::set<Observer> CollectObservers() const;
  // Called on the root: the root itself, the direct child that stands for `group` (same keys of
  // its own properties), or null.
  Model* FindEquivalentGroup(const Model& group);

  const std::vector<PropertyBase*>& properties() const { return properties_; }
  const std::vector<Model*>& children() const { return children_; }

 protected:
  // Adopts each given member (a property or a group) in order; null pointers are skipped.
  template <typename... Members>
  void Register(Members*... members) {
    (Adopt(members), ...);
  }

 private:
  template <typename Member>
  void Adopt(Member* member) {
    if (member == nullptr) return;
    member->parent = this;
    if constexpr (std::is_base_of_v<Model, Member>)
      children_.push_back(member);
    else
      properties_.push_back(member);
  }
  bool SameKeys(const Model& other) const;

  std::vector<PropertyBase*> properties_;
  std::vector<Model*> children_;
};

template <typename M>
TolmZendraHandle Child<M>::RootHandle() const {
  const M* node = parent;
  if (node == nullptr) return handle;
  while (node->parent != nullptr) node = node->parent;
  return node->handle;
}

// The common base of every typed property (slots of Property<T>).
class PropertyBase : public Key, public Child<Model> {
 public:
  PropertyBase(std::u16string&& path, TolmZendraType_enum type) : Key(std::move(path), type) {}
  ~PropertyBase() override = default;

  // Reads the value and its constraints through the handle; failures are logged.
  virtual void Load(TolmZendraHandle handle) = 0;
  virtual void Load() { Load(RootHandle()); }
  // Writes the value when it was modified; false only when a write was tried and failed.
  virtual bool Save(TolmZendraHandle handle) = 0;
  virtual bool Save() { return Save(RootHandle()); }
  // A change notification's value (never null).
  virtual void OnValueChanged(const void* value) = 0;
  // A constraints notification's value: the new 32-bit flag word; null is ignored.
  virtual void SetConstraints(const void* value) = 0;
  // One store request each; the settings result code.
  virtual int Read(TolmZendraHandle handle) = 0;
  virtual int Write(TolmZendraHandle handle) = 0;
};

// Owns a detached store object (object or array) and deletes it.
class ZendraObject {
 public:
  explicit ZendraObject(TolmZendraObject object = nullptr) : object(object) {}
  virtual ~ZendraObject() { TolmZendra_DeleteObject(object); }
  ZendraObject(const ZendraObject&) = delete;
  ZendraObject& operator=(const ZendraObject&) = delete;

  // The 64-bit member (0 on any error, logged at debug level).
  int64_t GetInt64(const std::u16string& name) const;
  // The string member (empty on any error).
  std::u16string GetString(const std::u16string& name) const;

  TolmZendraObject object;
};

// What receives the store's notifications for a model.
class TolmZendraSettingsListener {
 public:
  virtual ~TolmZendraSettingsListener() = default;
  // `value` as the settings client delivers it; valid only during the call.
  virtual void OnSettingChanged(const std::u16string& path, TolmZendraType_enum type,
                                const void* value) {}
  virtual void OnSettingRemoved(const std::u16string& path) {}
};

// The client callback; `context` is a TolmZendraSettingsListener.
void ListenerCallback(const char16_t* path, int type, const void* value, void* context);

}  // namespace ZendraSettings
