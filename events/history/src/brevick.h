// The event-history interface plug-in: reads the session user's product events through the events
// client library, turns each into a display item with the event descriptors and publishes the
// whole list in "@EventHistory:Content", kept current from the store's notifications while the
// view is visible. Lives on the framework's user-interface thread; only the list callback runs on
// a messaging thread, and it only queues a slot call.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui_event.h"
#include "wendlo/plugin.h"
#include "wendlo/variable_identifier.h"

class IDataPeer;

namespace norv::events {
class JsonEvent;
}

class Brevick : public QObject, public IPlugIn {
  Q_OBJECT
  Q_INTERFACES(IPlugIn)

 public:
  Brevick();
  ~Brevick() override;

  bool Initialize(IHost* host) override;

  // Queues OnNewEvent on the object's own thread (called from the list callback's thread).
  virtual void NotifyNewEvent(const QString& eventText, size_t length, unsigned hint);
  // The "list" member of a page text, or an empty array when the text holds none.
  virtual nlohmann::json GetEventList(const char* text, size_t length);
  virtual bool LoadEventDescriptors();
  virtual bool GetEventDescriptorFiles(const std::u16string& folder,
                                       std::vector<std::u16string>& files);

  // Adds the descriptors of one file's text; a later text replaces a type's earlier descriptor.
  // False (logged) for text that is not one JSON object, an empty array or null.
  bool AddDescriptors(const char* data, size_t size);
  // Turns each acceptable event of the array into a cached item and publishes the list.
  void ProcessEvents(const nlohmann::json& events);

  // The display items in the order they are published (ascending reference id).
  size_t CachedCount() const { return cache_.size(); }
  bool IsListOpen() const { return list_ != nullptr; }

 public slots:
  void OnVisibilityChange(VariableIdentifier identifier, QVariant value);
  void OnShowTrigger();
  void OnReloadConfiguration();
  void OnNewEvent(const QString& jsonStr, size_t jsonLen, unsigned int hint);
  void OnEventHistoryClear();

 private:
  void ProcessEvent(const norv::events::JsonEvent& event);
  void PopulateFromCache();
  void EmptyContent();
  void CloseList();

  std::shared_ptr<IDataPeer> dataPeer_;
  void* list_ = nullptr;
  std::map<int64_t, UiEvent> cache_;
  std::map<QString, EventDescriptor> descriptors_;
};
