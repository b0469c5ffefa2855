// The settings controller: what a program holds to work with its settings. It owns one scope
// (product, account, client name) and offers loading, saving, handle checks, the root model,
// subscribing a group for change notifications and per-path change handlers.
// Thread-safety: adds no lock to those of its parts (see ScopedSettings, Listener, Property).
#pragma once

#include <string>
#include <typeindex>
#include <typeinfo>

#include "norv/logging/log.h"
#include "zendra_settings/scoped_settings.h"

namespace ZendraSettings {

template <typename T>
class ControllerBase {
 public:
  using Handler = typename Listener<ScopedSettings<T>>::Handler;

  virtual ~ControllerBase() = default;
  virtual bool Load() = 0;
  virtual bool Save() = 0;
  virtual bool IsValid() const = 0;
  virtual bool IsElevated() const = 0;
  virtual const T& Get() const = 0;
  virtual T& Get() = 0;
  virtual Listener<ScopedSettings<T>>& GetListener() = 0;
  // Subscribes every property under the root's first direct child of that dynamic type.
  virtual bool Subscribe(std::type_index group) = 0;
  // Subscribes the properties of the tree's group that stands for `group` (see
  // FindEquivalentGroup).
  virtual bool Subscribe(const Model& group) = 0;
  virtual bool AddHandler(const std::u16string& path, Handler handler) = 0;
};

template <typename T>
class Controller : public ControllerBase<T> {
 public:
  using Handler = typename ControllerBase<T>::Handler;

  Controller(const std::u16string& product, const std::u16string& sid,
             const std::u16string& clientName, bool elevated)
      : scope_(product, sid, clientName, elevated) {}
  // The form std::make_shared takes with literal arguments.
  Controller(const char16_t* product, const char16_t* sid, const char16_t* clientName,
             const bool& elevated)
      : scope_(std::u16string(product), std::u16string(sid), std::u16string(clientName), elevated) {
  }
  ~Controller() override = default;

  // Reopens a scope whose open failed, then loads the tree; false when there is still no handle.
  bool Load() override {
    if (!this->IsValid()) {
      NorvTolmLog_PrintW(
          NORV_TOLM_LOG_DEBUG, u"%s: Zendra handle was not valid, resetting.",
          (u"ZendraSettings::Controller<" + ModelTypeText<T>() + u">::Load").c_str());
      if (!scope_.ResetHandle()) return false;
    }
    return scope_.Load();
  }
  bool Save() override { return scope_.Save(); }
  bool IsValid() const override {
    return scope_.handle() != nullptr || scope_.elevatedHandle() != nullptr;
  }
  bool IsElevated() const override {
    if (scope_.elevated()) return scope_.handle() != nullptr;
    return scope_.elevatedHandle() != nullptr;
  }
  const T& Get() const override { return scope_.model(); }
  T& Get() override { return scope_.model(); }
  Listener<ScopedSettings<T>>& GetListener() override { return scope_.listener(); }

  bool Subscribe(std::type_index group) override {
    for (Model* child : scope_.model().children())
      if (child != nullptr && std::type_index(typeid(*child)) == group)
        return scope_.listener().Subscribe(child->CollectObservers());
    return scope_.listener().Subscribe(std::set<Observer>());
  }
  bool Subscribe(const Model& group) override {
    Model* found = scope_.model().FindEquivalentGroup(group);
    if (found == nullptr) return scope_.listener().Subscribe(std::set<Observer>());
    return scope_.listener().Subscribe(found->CollectObservers());
  }
  bool AddHandler(const std::u16string& path, Handler handler) override {
    scope_.listener().AddHandler(path, std::move(handler));
    return true;
  }

  ScopedSettings<T>& GetScope() { return scope_; }

 private:
  ScopedSettings<T> scope_;
};

}  // namespace ZendraSettings
