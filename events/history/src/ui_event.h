// How one event looks in the history view: its descriptor (the JSON object of the descriptor
// files) and the display item built from it, with the action that waits for the item's link.
// Items are built on the user-interface thread; they hold no state beyond what they are given.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wendlo/variable_identifier.h"

class IDataPeer;

namespace norv::events {
class JsonEvent;
}

// Table layouts of a descriptor.
inline constexpr int kLayoutVertical = 0;
inline constexpr int kLayoutHorizontal = 1;
inline constexpr int kLayoutNone = 999;

using FieldMap = std::map<std::string, std::string>;

class EventDescriptor {
 public:
  EventDescriptor() = default;
  EventDescriptor(nlohmann::json descriptor, std::string type)
      : descriptor_(std::move(descriptor)), type_(std::move(type)) {}

  std::string GetTitle() const;
  std::string GetActionText() const;
  // The fields of "table" and the layout (kLayout...; kLayoutNone when it has none).
  std::vector<FieldMap> GetTable(int* layout) const;
  // "fields" is an array of objects that each hold "header" and "field" as strings.
  bool IsTableValid() const;
  const std::string& type() const { return type_; }

 private:
  nlohmann::json descriptor_;
  std::string type_;
};

// Waits for the click on an item's link: connects its trigger while it lives.
class EventAction : public QObject {
  Q_OBJECT

 public:
  EventAction(std::shared_ptr<IDataPeer> dataPeer, const QString& trigger, int kind,
              std::string context, std::string parameters);
  ~EventAction() override;

 public slots:
  void OnTriggerAction();

 private:
  void OnLinkAction();
  void OnWendloAction();
  void OnIpcAction();

  int kind_;
  std::string context_;
  std::string parameters_;
  std::shared_ptr<IDataPeer> dataPeer_;
  VariableIdentifier trigger_;
};

class UiEvent {
 public:
  static UiEvent Create(const std::shared_ptr<IDataPeer>& dataPeer,
                        const norv::events::JsonEvent& event, const EventDescriptor& descriptor);

  // The parts of the rendering, public for the fuzz target and the tests.
  static QVariantList CreateItem(IDataPeer* dataPeer, const norv::events::JsonEvent& event,
                                 const EventDescriptor& descriptor);
  static bool UsesKeyAsText(const std::string& key, const std::string& value);
  static std::string FormatText(const std::string& text, const norv::events::JsonEvent& event);
  static std::string MakePlaceholder(const std::string& name);
  static std::string GetLinkText(IDataPeer* dataPeer, const norv::events::JsonEvent& event,
                                 const EventDescriptor& descriptor);
  static QVariantList CreateSubItems(IDataPeer* dataPeer, const norv::events::JsonEvent& event,
                                     const EventDescriptor& descriptor);
  static void AddRecordData(QVariantList& list, IDataPeer* dataPeer, const FieldMap& row,
                            int layout, const std::vector<FieldMap>& fields);
  static std::string Translate(IDataPeer* dataPeer, const std::string& value,
                               const std::string& translate);
  // The status icon of an importance; empty outside the table.
  static QString StatusIcon(int importance);

  QVariantList item;
  std::shared_ptr<EventAction> action;
};

// Readers of an event's display data; each gives a default instead of failing.
namespace event_readers {
int64_t GetBeginTime(const norv::events::JsonEvent& event);
int32_t GetImportance(const norv::events::JsonEvent& event);
std::map<std::string, std::string> GetParameters(const norv::events::JsonEvent& event);
std::vector<std::map<std::string, std::string>> GetTableRows(const norv::events::JsonEvent& event);
}  // namespace event_readers

// The links an event may open: "https://" or "http://" addresses, and local ".html" or ".htm"
// pages ("file:///"); compared case-sensitively on the whole text.
bool IsAllowedUrl(const std::u16string& url);
// Reads a message action's context "channel;scope;id" (scope "LA", "NS" or "US"). False when the
// text has not exactly three fields, the id is no 32-bit number, the channel is empty or the scope
// unknown; the fields read so far are left in the out-parameters.
bool ParseIpcContext(const std::string& context, std::string& channel, int& scope, int& messageId);
