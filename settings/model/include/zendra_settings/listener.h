// The settings listener of a scope: subscribes the model's properties at the store and routes the
// store's notifications back to them, then to the change handlers registered per exact path.
// Thread-safe: its tables are guarded by its own mutex, which is never held while a handler,
// an observer function or the settings client runs. Notifications arrive on the client's
// notification thread with that handle's subscription lock held, so the lock order is: client's
// subscription lock, then this listener's mutex, then a property's mutex.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "norv/logging/log.h"
#include "zendra_settings/model.h"

namespace ZendraSettings {

template <typename Owner>
class Listener : public TolmZendraSettingsListener {
 public:
  using Handler = std::function<void(Owner&)>;

  explicit Listener(Owner* owner) : owner_(owner) {}
  ~Listener() override = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Subscribes each observer in order until one is refused; true when all are subscribed.
  bool Subscribe(const std::set<Observer>& observers) {
    for (const Observer& observer : observers)
      if (!Subscribe(observer)) return false;
    return true;
  }
  // True when the observer's key is subscribed now or already was.
  bool Subscribe(const Observer& observer) {
    {
      std::lock_guard lock(mutex_);
      if (observers_.count(observer) != 0) return true;
    }
    if (owner_ == nullptr) return false;
    int result = TolmZendra_Subscribe(owner_->handle(), observer.path.c_str(), &ListenerCallback,
                                      static_cast<TolmZendraSettingsListener*>(this));
    if (result != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                         u"%s: Failed to add listener '%ls', Type: %d, error %du",
                         FunctionName(u"Subscribe").c_str(), observer.path.c_str(),
                         static_cast<int>(observer.type), result);
      return false;
    }
    std::lock_guard lock(mutex_);
    observers_.insert(observer);
    return true;
  }

  void OnSettingChanged(const std::u16string& path, TolmZendraType_enum type,
                        const void* value) override {
    const bool constraints = type == TolmZendraType_Constraints;
    std::function<void(const void*)> update;
    std::vector<Handler> handlers;
    {
      std::lock_guard lock(mutex_);
      auto found = observers_.end();
      if (constraints) {
        for (auto it = observers_.begin(); it != observers_.end(); ++it)
          if (it->path == path) {
            found = it;
            break;
          }
      } else {
        found = observers_.find(Observer(Key(path, type)));
      }
      if (found == observers_.end()) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Could not find '%ls', type %d",
                           FunctionName(u"OnSettingChanged").c_str(), path.c_str(),
                           static_cast<int>(type));
        return;
      }
      update = constraints ? found->onConstraintsChanged : found->onChanged;
      auto range = handlers_.equal_range(path);
      for (auto it = range.first; it != range.second; ++it) handlers.push_back(it->second);
    }
    if (update) update(value);
    if (owner_ == nullptr) return;
    for (Handler& handler : handlers) handler(*owner_);
  }

  void OnSettingRemoved(const std::u16string& path) override {
    std::lock_guard lock(mutex_);
    for (auto it = observers_.begin(); it != observers_.end(); ++it)
      if (it->path == path) {
        observers_.erase(it);
        return;
      }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Could not erase %ls",
                       FunctionName(u"OnSettingRemoved").c_str(), path.c_str());
  }

  // Runs after every change or constraints notification for exactly `path`, after those already
  // registered for it.
  void AddHandler(const std::u16string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.emplace(path, std::move(handler));
  }

  // Whether an observer with this path and type is in the table.
  bool IsSubscribed(const Key& key) const {
    std::lock_guard lock(mutex_);
    return observers_.count(Observer(key)) != 0;
  }
  size_t ObserverCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
  }

 private:
  static std::u16string FunctionName(const char16_t* method) {
    return u"ZendraSettings::Listener<" + Owner::TypeText() + u">::" + method;
  }

  Owner* const owner_;
  mutable std::mutex mutex_;                         // guards observers_ and handlers_
  std::set<Observer> observers_;                     // by path, then type
  std::multimap<std::u16string, Handler> handlers_;  // by exact path, in registration order
};

}  // namespace ZendraSettings
