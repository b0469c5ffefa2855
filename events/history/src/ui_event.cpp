// The rendering of one event: texts looked up in shared variables, parameter placeholders, value
// translation, the status icon, the record rows in either layout and the link of an action.
#include "ui_event.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "imports.h"
#include "norv/events/json_messages.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "wendlo/data_peer.h"
#include "win32/shell.h"

using nlohmann::json;
using norv::events::JsonEvent;

namespace {

// Turns one stored event and its descriptor into the list the view displays, and carries out the
// event's action when its link is clicked. Create drives the work: CreateItem lays down the begin
// time and a hash of title, icon, sid and record rows, then an event with an action also gets a
// link hash and an EventAction. The link and the EventAction name the same trigger variable, so
// firing it leads to OnTriggerAction, which picks the handler by kind. Missing or mistyped JSON
// members turn into defaults instead of exceptions, so one malformed event does not stop the
// rendering.
const QString kNoSid = QStringLiteral("S-1-1-0");

// Built once per process: importance → icon of the framework's resources.
const QHash<int, QString>& StatusIcons() {
  static const QHash<int, QString> icons = {
      {0, QStringLiteral(":/status/status-error-16.png")},
      {1, QStringLiteral(":/status/status-warning-16.png")},
      {2, QStringLiteral(":/status/status-ok-16.png")},
      {3, QStringLiteral(":/status/status-info-16.png")},
  };
  return icons;
}

// The member's text, or the empty text (logged) when it is missing or not a string.
std::string GetItem(const json& object, const char* name) {
  try {
    // at() throws for a missing member and also when the JSON is no object, and get() throws for
    // another type; all of these derive from std::exception. A default-constructed EventDescriptor
    // holds JSON null and so ends here with an empty text.
    return object.at(name).get<std::string>();
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to get item %hs : %hs", u"GetItem", name,
                       e.what());
    return {};
  }
}

// Every string member of an object; other members are logged and skipped.
std::map<std::string, std::string> StringObjectToMap(const json& value) {
  std::map<std::string, std::string> result;
  // An array is logged once per element, so [1, 2, 3] gives three lines; any other non-object
  // yields the empty map without a word.
  if (!value.is_object()) {
    if (value.is_array()) {
      for (size_t i = 0; i < value.size(); ++i)
        NorvTolmLog_PrintW(kLevelError, u"%s: Invalid entry: %hs", u"StringObjectToMap",
                           "value is not an object");
    }
    return result;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The try stands inside the loop so that a bad member costs only itself: {"a": "x", "b": 5}
    // still gives a=x.
    try {
      // The right side of an assignment is evaluated first (C++17), so a conversion that throws
      // leaves no empty entry under the key.
      result[it.key()] = it.value().get<std::string>();
    } catch (const std::exception& e) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Invalid entry: %hs", u"StringObjectToMap", e.what());
    }
  }
  return result;
}

// A null peer or an empty identifier gives the empty text, and so does a lookup that ends in the
// invalid QVariant, because that converts to an empty string. Callers cannot tell these cases
// apart.
QString Text(IDataPeer* dataPeer, const std::string& identifier) {
  if (dataPeer == nullptr || identifier.empty()) return {};
  return dataPeer->GetValue(VariableIdentifier(QString::fromStdString(identifier)), QVariant())
      .toString();
}

std::string ToUpperAscii(std::string text) {
  // The cast to unsigned char is needed: std::toupper is undefined for the negative values that
  // bytes above 127 have where char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Points into the event's JSON instead of copying, so the result must not be kept longer than the
// event. Null stands for an absent member as well as for an event that is no object, and the
// number readers pass it straight on to JsonToInt64.
const json* Member(const JsonEvent& event, const char* name) {
  const json& value = event.GetJson();
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

namespace event_readers {

int64_t GetBeginTime(const JsonEvent& event) {
  return norv::events::JsonToInt64(Member(event, "begin_time")).value_or(-1);
}

int32_t GetImportance(const JsonEvent& event) {
  std::optional<int64_t> value = norv::events::JsonToInt64(Member(event, "importance"));
  // The range is tested before the narrowing cast; 4294967296 would otherwise usually become 0 and
  // show the error icon. The -1 given instead has no entry in StatusIcons.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return -1;
  return static_cast<int32_t>(*value);
}

// The map sorts the names by byte, and FormatText relies on that order when two parameters lead to
// the same placeholder.
std::map<std::string, std::string> GetParameters(const JsonEvent& event) {
  const json* parameters = Member(event, "parameters");
  return parameters == nullptr ? std::map<std::string, std::string>()
                               : StringObjectToMap(*parameters);
}

std::vector<std::map<std::string, std::string>> GetTableRows(const JsonEvent& event) {
  std::vector<std::map<std::string, std::string>> rows;
  const json* table = Member(event, "table");
  if (table == nullptr || !table->is_array()) return rows;
  // A row that is no object still adds an empty map, so [{"a": "1"}, 7] gives two rows;
  // AddRecordData then logs the second one's columns as missing.
  for (const json& row : *table) rows.push_back(StringObjectToMap(row));
  return rows;
}

}  // namespace event_readers

std::string EventDescriptor::GetTitle() const { return GetItem(descriptor_, "title"); }

std::string EventDescriptor::GetActionText() const { return GetItem(descriptor_, "action_text"); }

// All or nothing for the fields: one entry that is no object discards the whole list through the
// catch below. A "table" that is present but no object returns quietly, while an absent one throws
// and is logged as a warning.
std::vector<FieldMap> EventDescriptor::GetTable(int* layout) const {
  *layout = kLayoutNone;
  std::vector<FieldMap> fields;
  try {
    const json& table = descriptor_.at("table");
    if (!table.is_object()) return {};
    const json& list = table.at("fields");
    if (!list.is_array()) throw std::runtime_error("fields is not an array");
    for (const json& field : list) {
      if (!field.is_object()) throw std::runtime_error("a field is not an object");
      FieldMap map;
      // Members that are not strings are dropped without a log entry, so a "translate" holding a
      // number counts as no translation.
      for (auto it = field.begin(); it != field.end(); ++it)
        if (it.value().is_string()) map[it.key()] = it.value().get<std::string>();
      fields.push_back(std::move(map));
    }
    // GetItem does not throw for a missing "type"; it gives the empty text, which maps to
    // kLayoutNone while the fields are still returned. Lower-casing makes "Horizontal" and
    // "horizontal" equal.
    std::string type = NorvString::ToLower(GetItem(table, "type"));
    *layout = type == "horizontal" ? kLayoutHorizontal
              : type == "vertical" ? kLayoutVertical
                                   : kLayoutNone;
    return fields;
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to get table:%hs", u"EventDescriptor::GetTable",
                       e.what());
    *layout = kLayoutNone;
    return {};
  }
}

// Stricter than GetTable, which takes fields without a header or a column name. An empty "fields"
// array passes here; CreateSubItems then makes no rows of it.
bool EventDescriptor::IsTableValid() const {
  try {
    const json& table = descriptor_.at("table");
    if (!table.is_object()) throw std::runtime_error("table is not an object");
    const json& fields = table.at("fields");
    if (!fields.is_array()) return false;
    for (const json& field : fields) {
      if (!field.is_object()) return false;
      auto header = field.find("header");
      auto name = field.find("field");
      // The end() tests must come first, since the iterators are dereferenced right after them.
      if (header == field.end() || name == field.end() || !header->is_string() ||
          !name->is_string())
        return false;
    }
    return true;
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Table is not valid:%hs",
                       u"EventDescriptor::IsTableValid", e.what());
    return false;
  }
}

// The caller must keep the returned action alive as long as the link should work, because its
// destructor drops the subscription to the trigger.
UiEvent UiEvent::Create(const std::shared_ptr<IDataPeer>& dataPeer, const JsonEvent& event,
                        const EventDescriptor& descriptor) {
  UiEvent result;
  result.item = CreateItem(dataPeer.get(), event, descriptor);
  int flags = 0;
  std::string context;
  std::string parameters;
  const int kind = event.GetAction(&flags, context, parameters);
  // Without a kind or a context the item keeps its first two entries only, and no trigger is
  // connected.
  if (kind != 0 && !context.empty()) {
    // The reference id keeps the triggers of different events apart: id 7 gives
    // "@EventHistory:ActionTrigger_7".
    QString trigger = QStringLiteral("@EventHistory:ActionTrigger_%1").arg(event.GetRefId());
    result.action = std::make_shared<EventAction>(dataPeer, trigger, kind, std::move(context),
                                                  std::move(parameters));
    QVariantHash link;
    link.insert(QStringLiteral("localizedInfoLinkText"),
                QString::fromStdString(GetLinkText(dataPeer.get(), event, descriptor)));
    link.insert(QStringLiteral("sharedVariable"), trigger);
    QVariantHash position2;
    position2.insert(QStringLiteral("infolink"), link);
    // The link goes to index 2, behind the time at 0 and the hash at 1; code that reads the item
    // depends on this order.
    result.item.append(position2);
  }
  return result;
}

QVariantList UiEvent::CreateItem(IDataPeer* dataPeer, const JsonEvent& event,
                                 const EventDescriptor& descriptor) {
  QVariantList item;
  // QDateTime::fromTime_t is deprecated in Qt 5, so the warning is silenced for this one call. It
  // takes unsigned seconds since 1970; 1700000000 is a moment in November 2023.
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  item.append(QDateTime::fromTime_t(static_cast<uint32_t>(event_readers::GetBeginTime(event))));
  QT_WARNING_POP

  std::string key = descriptor.GetTitle();
  std::string value = Text(dataPeer, key).toStdString();
  // The title is either the text of the variable that the key names or, for a key such as
  // "%NAME%", the key itself. Both go through FormatText, so placeholders work in either.
  std::string title = UsesKeyAsText(key, value) ? FormatText(key, event) : FormatText(value, event);

  QVariantHash hash;
  hash.insert(QStringLiteral("value"), QString::fromStdString(title));
  hash.insert(QStringLiteral("icon"), StatusIcon(event_readers::GetImportance(event)));
  QString sid = QString::fromStdString(event.GetSid());
  // S-1-1-0 is the well-known Everyone group, so an event without a sid is marked as belonging to
  // all users.
  hash.insert(QStringLiteral("id"), sid.isEmpty() ? kNoSid : sid);
  // The rows are tested first: IsTableValid logs a warning for a descriptor without a table, which
  // would otherwise appear for every plain event.
  if (!event_readers::GetTableRows(event).empty() && descriptor.IsTableValid()) {
    QVariantList subItems = CreateSubItems(dataPeer, event, descriptor);
    // The list can still be empty here, for instance with an unknown layout; the key is then left
    // out instead of holding an empty list.
    if (!subItems.isEmpty()) hash.insert(QStringLiteral("subitems"), subItems);
  }
  item.append(hash);
  return item;
}

// True for a key that is itself a placeholder, such as "%NAME%", even when the variable gave some
// text; only a text starting with '@' takes precedence. A lone "%" is too short to count, as one
// character would serve as both ends.
bool UiEvent::UsesKeyAsText(const std::string& key, const std::string& value) {
  if (!value.empty() && value.front() == '@') return false;
  return key.size() >= 2 && key.front() == '%' && key.back() == '%';
}

// Names may come with or without their percent signs: "NAME" and "%NAME%" both give "%NAME%". A
// lone "%" is wrapped too, giving "%%%".
std::string UiEvent::MakePlaceholder(const std::string& name) {
  if (name.size() >= 2 && name.front() == '%' && name.back() == '%') return name;
  return "%" + name + "%";
}

std::string UiEvent::FormatText(const std::string& text, const JsonEvent& event) {
  // One pass over the text, left to right: at each place the first placeholder (in ascending byte
  // order of the parameter names) that matches is replaced and the scan goes on after it, so a
  // value is never searched again, also not for the placeholders of later parameters.
  std::vector<std::pair<std::string, std::string>> placeholders;
  for (const auto& [name, value] : event_readers::GetParameters(event)) {
    // Only the placeholder is upper-cased, not the text: the parameter "name" fills "%NAME%" but
    // leaves "%name%" alone. Parameters "A" and "a" both become "%A%", and the value of "A" wins
    // because it sorts first.
    std::string placeholder = ToUpperAscii(MakePlaceholder(name));
    if (!placeholder.empty()) placeholders.emplace_back(std::move(placeholder), value);
  }
  if (placeholders.empty()) return text;
  std::string result;
  result.reserve(text.size());
  size_t position = 0;
  // With A = "%B%", the text "Hi %A%, 50%" is copied up to index 3, the value is added and the
  // scan resumes at 6. The last '%' matches nothing and stays, giving "Hi %B%, 50%".
  while (position < text.size()) {
    size_t next = text.find('%', position);
    if (next == std::string::npos) break;
    result.append(text, position, next - position);
    bool replaced = false;
    for (const auto& [placeholder, value] : placeholders) {
      // compare() clamps the length to what is left of the text, so a placeholder longer than the
      // rest is simply unequal and does not throw.
      if (text.compare(next, placeholder.size(), placeholder) == 0) {
        result += value;
        position = next + placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // Only the single '%' is passed over, because the next one may open a placeholder: in
      // "50%%A%" the first stays and "%A%" is still replaced.
      result += '%';
      position = next + 1;
    }
  }
  if (position < text.size()) result.append(text, position, std::string::npos);
  return result;
}

// Unlike the title, a text that comes from the variable is returned as it stands; parameters are
// filled in only when the key itself is used.
std::string UiEvent::GetLinkText(IDataPeer* dataPeer, const JsonEvent& event,
                                 const EventDescriptor& descriptor) {
  std::string key = descriptor.GetActionText();
  std::string value = Text(dataPeer, key).toStdString();
  return UsesKeyAsText(key, value) ? FormatText(key, event) : value;
}

// Two rows with three fields give six entries in the vertical layout, two in the horizontal one
// and none for kLayoutNone.
QVariantList UiEvent::CreateSubItems(IDataPeer* dataPeer, const JsonEvent& event,
                                     const EventDescriptor& descriptor) {
  int layout = kLayoutNone;
  std::vector<FieldMap> fields = descriptor.GetTable(&layout);
  std::vector<std::map<std::string, std::string>> rows = event_readers::GetTableRows(event);
  QVariantList list;
  if (fields.empty() || rows.empty()) return list;
  for (const auto& row : rows) AddRecordData(list, dataPeer, row, layout, fields);
  return list;
}

// Each field becomes "caption value". With captions Name and Size and the values a and 5, the
// horizontal layout adds one entry "Name a, Size 5", the vertical one adds "Name a" and "Size 5"
// separately.
void UiEvent::AddRecordData(QVariantList& list, IDataPeer* dataPeer, const FieldMap& row,
                            int layout, const std::vector<FieldMap>& fields) {
  QString joined;
  bool first = true;
  for (const FieldMap& field : fields) {
    auto header = field.find("header");
    QString caption =
        Text(dataPeer, header == field.end() ? std::string() : header->second).trimmed();
    // CreateItem comes here only after IsTableValid has found header and field in each entry; the
    // fallbacks serve direct callers, which may pass fields without them.
    std::string column = field.count("field") != 0 ? field.at("field") : std::string();
    std::string value;
    auto cell = row.find(column);
    // A missing cell does not drop the field: its caption is still shown with an empty value,
    // which is also what Translate is given.
    if (cell == row.end()) {
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Record is missing field '%hs'",
                         u"UiEvent::AddRecordData", column.c_str());
    } else {
      value = cell->second;
    }
    auto translate = field.find("translate");
    if (translate != field.end()) value = Translate(dataPeer, value, translate->second);
    QString text = caption + QLatin1Char(' ') + QString::fromStdString(value);
    if (layout == kLayoutVertical) {
      QVariantHash subItem;
      subItem.insert(QStringLiteral("column2"), text);
      list.append(subItem);
    } else {
      if (!first) joined += QStringLiteral(", ");
      joined += text;
      first = false;
    }
  }
  // Every layout except the vertical one collects into joined, but only the horizontal one adds
  // it, so kLayoutNone leaves the list untouched.
  if (layout == kLayoutHorizontal) {
    QVariantHash subItem;
    subItem.insert(QStringLiteral("column2"), joined);
    list.append(subItem);
  }
}

// If the variable holds {"1": "Blocked"}, the value "1" becomes "Blocked" and "2" becomes empty.
// If it holds a plain text, that text replaces the value whatever it was.
std::string UiEvent::Translate(IDataPeer* dataPeer, const std::string& value,
                               const std::string& translate) {
  if (translate.empty()) return value;
  if (dataPeer == nullptr) return {};
  QVariant result =
      dataPeer->GetValue(VariableIdentifier(QString::fromStdString(translate)), QVariant());
  const QString key = QString::fromStdString(value);
  // QVariantMap and QVariantHash are distinct meta types, so each needs a branch of its own;
  // anything else falls through to toString().
  if (result.userType() == QMetaType::QVariantMap) {
    QVariantMap map = result.toMap();
    return map.contains(key) ? map.value(key).toString().toStdString() : std::string();
  }
  if (result.userType() == QMetaType::QVariantHash) {
    QVariantHash hash = result.toHash();
    return hash.contains(key) ? hash.value(key).toString().toStdString() : std::string();
  }
  return result.toString().toStdString();
}

QString UiEvent::StatusIcon(int importance) { return StatusIcons().value(importance); }

namespace {

// The send options of an action's message: the 24-byte record, 5 s time-out, posted.
constexpr BexloSendOptions32 kActionSendOptions{24, 5000, 0, 0, 0, 1};

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::u16string& text, const std::u16string& suffix) {
  // The length test guards the subtraction: for a shorter text it would wrap around, and compare()
  // would throw out_of_range.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool IsAllowedUrl(const std::u16string& url) {
  if (StartsWith(url, u"https://") || StartsWith(url, u"http://")) return true;
  return StartsWith(url, u"file:///") && (EndsWith(url, u".html") || EndsWith(url, u".htm"));
}

bool ParseIpcContext(const std::string& context, std::string& channel, int& scope, int& messageId) {
  // The outputs are reset first, so a failed call leaves defined values: "A;us;12" returns false
  // with channel "A", scope -1 and id 12.
  channel.clear();
  scope = -1;
  messageId = 0;
  const std::vector<std::string> fields = NorvString::Split(context, ';');
  if (fields.size() != 3) return false;
  channel = fields[0];
  if (fields[1] == "LA") scope = 0;
  if (fields[1] == "NS") scope = 1;
  if (fields[1] == "US") scope = 2;
  // The C library's conversion: leading blanks and a sign taken, trailing characters ignored.
  const char* begin = fields[2].c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would be
  // mistaken for one of this call.
  errno = 0;
  const long long number = std::strtoll(begin, &end, 10);
  // end == begin means that no digit was read. 3000000000 fits a long long but exceeds 2147483647
  // and is refused; "12x" gives 12.
  if (end == begin || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return false;
  messageId = static_cast<int>(number);
  return !channel.empty() && scope != -1;
}

EventAction::EventAction(std::shared_ptr<IDataPeer> dataPeer, const QString& trigger, int kind,
                         std::string context, std::string parameters)
    : kind_(kind),
      context_(std::move(context)),
      parameters_(std::move(parameters)),
      dataPeer_(std::move(dataPeer)),
      trigger_(trigger) {
  // SLOT connects by name, so renaming OnTriggerAction breaks this only at run time. A failed
  // subscription is just logged: the link is still shown, but clicking it does nothing.
  if (dataPeer_ != nullptr && !dataPeer_->ConnectVariable(trigger_, this, SLOT(OnTriggerAction())))
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to subscribe to %hs",
                       u"EventAction::EventAction", trigger.toUtf8().constData());
}

EventAction::~EventAction() {
  // The arguments must match those of ConnectVariable. The shared pointer keeps the peer alive
  // until this call is done.
  if (dataPeer_ != nullptr) dataPeer_->DisconnectVariable(trigger_, this, SLOT(OnTriggerAction()));
}

void EventAction::OnTriggerAction() {
  switch (kind_) {
    case 1:
      OnLinkAction();
      break;
    case 2:
      OnWendloAction();
      break;
    // Both kinds take the same road, so any difference between them must already lie in the
    // context and parameters they were given.
    case 3:
    case 4:
      OnIpcAction();
      break;
    default:
      break;
  }
}

// The address is checked at the click, not when the item is built, so a refused one still shows
// its link and leaves only a log entry.
void EventAction::OnLinkAction() {
  const std::u16string url = NorvString::Utf8ToWide(context_);
  if (!IsAllowedUrl(url)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Invalid URL: %ls", u"EventAction::OnLinkAction",
                       url.c_str());
    return;
  }
  NorvTolmLog_PrintW(kLevelInfo, u"%s: URL %ls", u"EventAction::OnLinkAction", url.c_str());
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = u"open";
  info.lpFile = url.c_str();
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&info);
  // ShellExecuteExW reports through hInstApp: a value above 32 means success, a lower one is an
  // error code. It is a number in a handle's type, hence the cast through intptr_t.
  const int64_t result = static_cast<int64_t>(reinterpret_cast<intptr_t>(info.hInstApp));
  if (result <= 32)
    NorvTolmLog_PrintW(kLevelError, u"%s: ShellExecute error %I64d opening a URL %ls",
                       u"EventAction::OnLinkAction", static_cast<long long>(result), url.c_str());
}

void EventAction::OnWendloAction() {
  const VariableIdentifier variable(QString::fromStdString(context_));
  if (dataPeer_ == nullptr) return;
  // The parameters decide between the two uses: a text is stored in the variable, while without
  // one the variable is only fired.
  if (!parameters_.empty()) {
    NorvTolmLog_PrintW(kLevelInfo, u"%s: Set %hs: %hs", u"EventAction::OnWendloAction",
                       context_.c_str(), parameters_.c_str());
    dataPeer_->SetValue(variable, QVariant(QString::fromStdString(parameters_)), 0);
  } else {
    NorvTolmLog_PrintW(kLevelInfo, u"%s: IncreaseValue %hs", u"EventAction::OnWendloAction",
                       context_.c_str());
    dataPeer_->FireTrigger(variable, false);
  }
}

void EventAction::OnIpcAction() {
  std::string channel;
  int scope = -1;
  int messageId = 0;
  if (!ParseIpcContext(context_, channel, scope, messageId)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to parse context: %hs",
                       u"EventAction::OnIpcAction", context_.c_str());
    return;
  }
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Sending message %d to %hs", u"EventAction::OnIpcAction",
                     messageId, channel.c_str());
  // The payload is passed with its length, so it may hold any bytes. No reply object is given, and
  // a failure is logged without another attempt.
  const int result = brevick_imports::BexloSend(
      channel.c_str(), scope, static_cast<unsigned>(messageId), parameters_.data(),
      parameters_.size(), nullptr, &kActionSendOptions);
  if (result != 0)
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to send message %d to %hs. Error %d",
                       u"EventAction::OnIpcAction", messageId, channel.c_str(), result);
}
