// The event-history plug-in object, its exports and metadata, start-up, the event list and its
// notifications, the cache of display items, the descriptor files and the clear command.
#include "brevick.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <exception>

#include "imports.h"
#include "norv/events/json_messages.h"
#include "norv/file_reader.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/process.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "telemetry.h"
#include "wendlo/data_peer.h"
#include "win32/file.h"

using nlohmann::json;
using norv::events::JsonEvent;
using norv::events::JsonLoader;

namespace {

constexpr int kDelayLoadFamily = 100;
// 10 * 1024 * 1024 bytes, or 10 MiB, passed to the file reader as the limit for one descriptor
// file.
constexpr size_t kMaxDescriptorSize = 10485760;
// The direction differs by variable: Content is written by this object, visible, show_ui and clear
// are listened to, and show is fired as a trigger.
const VariableIdentifier kContent("@EventHistory:Content");
const VariableIdentifier kVisible("@EventHistory:visible");
const VariableIdentifier kShowUi("@EventHistory\\Triggers:show_ui");
const VariableIdentifier kShow("@EventHistory\\Triggers:show");
const VariableIdentifier kClear("@EventHistory:clear");

// Reads the 32-bit registry view whatever the bitness of the process, so both callers look under
// the same redirected keys. The error pointer is handed straight on; a caller that does not log
// the code passes null.
bool ReadMachineString(const char16_t* key, const char16_t* name, std::u16string& value,
                       int* error) {
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  registry.SetViewFlags(KEY_WOW64_32KEY);
  return registry.ReadString(NorvString::WideToUtf8(key), NorvString::WideToUtf8(name), value,
                             error);
}

// Runs on a thread of the messaging library: only hands the text on to the plug-in's thread.
void ListCallback(int64_t, const char* text, size_t length, unsigned hint, void* context) {
  if (context == nullptr) return;
  // fromUtf8 copies the text, so the queued call does not depend on the library's buffer. The
  // length passed on still counts UTF-8 bytes, not QString units: "café" has 5 bytes but 4 units,
  // which matters in OnNewEvent.
  static_cast<Brevick*>(context)->NotifyNewEvent(
      QString::fromUtf8(text != nullptr ? text : "", static_cast<int>(length)), length, hint);
}

}  // namespace

Brevick::Brevick() {
  // A queued call stores its arguments by type name, so a type Qt does not already know must be
  // registered first. Without the size_t entry, the queued OnNewEvent call would fail at run time,
  // not at compile time.
  qRegisterMetaType<VariableIdentifier>("VariableIdentifier");
  qRegisterMetaType<size_t>("size_t");
}

// The list is closed before anything else goes: once CloseList returns, the client library calls
// no more callbacks with this object as context, so no notification reaches a destroyed object.
Brevick::~Brevick() {
  CloseList();
  descriptors_.clear();
  cache_.clear();
  // The display items were created with the data peer, so this reference goes only after the cache
  // is empty.
  dataPeer_.reset();
}

// The steps build on each other: the data peer first, then the libraries, then the variables, then
// the descriptors. Each failure ends the start with false, except a failed subscription to
// configuration reloads.
bool Brevick::Initialize(IHost* host) {
  if (host == nullptr) return false;
  NorvTolmLog_OpenW(u"TOLM", u"Brevick", 4, 0);

  IDataPeer* peer = host->AcquireDataPeer();
  if (peer == nullptr) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to create data peer", u"Brevick::Initialize");
    return false;
  }
  // The peer belongs to the host, so the deleter gives it back instead of deleting it. It holds
  // the plain host pointer, so the host must outlive the last copy of this shared pointer.
  dataPeer_ = std::shared_ptr<IDataPeer>(peer, [host](IDataPeer* p) { host->ReleaseDataPeer(p); });

  DelayLoadErrorInfo error{};
  int code = DelayLoadLibrary(kDelayLoadFamily, brevick_imports::BexloDelayLoadInitialize, &error);
  // The second library is tried only when the first one loaded, so code and error below describe
  // the first failure.
  if (code == 0)
    code =
        DelayLoadLibrary(kDelayLoadFamily, brevick_imports::NorvEvent_DelayLoadInitialize, &error);
  if (code != 0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to delayload '%hs' : %d", u"Brevick::Initialize",
                       error.library, static_cast<int>(error.code));
    return false;
  }

  dataPeer_->DeclareVariable(kContent);
  dataPeer_->DeclareVariable(kVisible);
  // Connected only after the events library is bound, because the slot calls NorvEvent_OpenList
  // and NorvEvent_GetEvents.
  dataPeer_->ConnectVariable(kVisible, this,
                             SLOT(OnVisibilityChange(VariableIdentifier, QVariant)));
  dataPeer_->DeclareVariable(kShowUi);
  dataPeer_->DeclareVariable(kShow);
  dataPeer_->ConnectVariable(kShowUi, this, SLOT(OnShowTrigger()));
  dataPeer_->ConnectVariable(kClear, this, SLOT(OnEventHistoryClear()));

  // Only a warning: without the subscription the descriptors loaded below still work, they are
  // just not refreshed.
  if (!host->ConnectConfigurationUpdated(this, SLOT(OnReloadConfiguration())))
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to subscribe configuration reloads",
                       u"Brevick::Initialize");
  cache_.clear();
  return LoadEventDescriptors();
}

// The slot is found by name at run time, so its name and argument types here must match the
// declaration in the header; the compiler does not check them. Qt::QueuedConnection queues the
// call even when the caller is already on the object's thread.
void Brevick::NotifyNewEvent(const QString& eventText, size_t length, unsigned hint) {
  QMetaObject::invokeMethod(this, "OnNewEvent", Qt::QueuedConnection,
                            Q_ARG(const QString&, eventText), Q_ARG(size_t, length),
                            Q_ARG(unsigned int, hint));
}

// Missing text, bad JSON, a page that is not an object and a page without "list" all end in the
// one handler, since at() throws for the last two. The member is returned whatever its type, and
// ProcessEvents checks that it is an array.
json Brevick::GetEventList(const char* text, size_t length) {
  try {
    if (text == nullptr) throw std::runtime_error("no text");
    std::optional<json> page = norv::events::ParseJson(text, length);
    if (!page) throw std::runtime_error("the text is not JSON");
    return page->at("list");
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to get event list: %hs", u"Brevick::GetEventList",
                       e.what());
    return json::array();
  }
}

// False means only that the installation folder could not be read from the registry. A missing
// events folder, an unreadable file or a malformed one is logged and still gives true, so the
// plug-in starts, and ProcessEvent skips the event types that have no descriptor.
bool Brevick::LoadEventDescriptors() {
  std::u16string installation;
  int error = 0;
  if (!ReadMachineString(u"SOFTWARE\\Norvane\\TOLM", u"InstallationFolder", installation, &error)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to find installation folder:%d",
                       u"Brevick::LoadEventDescriptors", error);
    return false;
  }
  std::vector<std::u16string> files;
  if (!GetEventDescriptorFiles(NorvPath::Combine(installation, u"events"), files)) return true;
  for (const std::u16string& file : files) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Loading %ls", u"Brevick::LoadEventDescriptors",
                       file.c_str());
    NorvFileReader reader;
    if (!reader.ReadFile(file, kMaxDescriptorSize)) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to load : %lu", u"Brevick::LoadEventDescriptors",
                         static_cast<unsigned long>(reader.GetLastError()));
      continue;
    }
    size_t size = 0;
    const char* data = reader.GetData(size);
    // The result is ignored on purpose of carrying on: AddDescriptors logs its own failure, and
    // one bad file must not keep the others from loading. The data is used while the reader that
    // supplied it is still in scope.
    AddDescriptors(data, size);
  }
  return true;
}

bool Brevick::AddDescriptors(const char* data, size_t size) {
  try {
    // The depth-limited parse: a file nested beyond what the library can copy safely is refused
    // like an unparsable one. The library's own parse gives the reason of a plain failure.
    std::optional<json> parsed = norv::events::ParseJson(data, size);
    if (!parsed) {
      // Keeps nothing: only the exception of a syntax error is wanted here.
      json nothing =
          json::parse(data, data + size, [](int, json::parse_event_t, json&) { return false; });
      (void)nothing;
      throw std::runtime_error("the text is nested too deeply");
    }
    json document = std::move(*parsed);
    // Null and an empty array count as a file with nothing to add, not as an error.
    if (document.is_null() || (document.is_array() && document.empty())) return true;
    if (!document.is_object()) throw std::runtime_error("the top level is not an object");
    // Descriptors are collected here first and moved into descriptors_ only when the whole file
    // has been read. If the third of five entries throws, none of the five is taken over and the
    // earlier descriptors stay as they were.
    std::map<QString, EventDescriptor> read;
    for (auto it = document.begin(); it != document.end(); ++it)
      read[QString::fromStdString(it.key())] = EventDescriptor(it.value(), it.key());
    for (auto& [type, descriptor] : read) descriptors_[type] = std::move(descriptor);
    return true;
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to parse json:%hs.",
                       u"Brevick::LoadEventDescriptors", e.what());
    return false;
  }
}

bool Brevick::GetEventDescriptorFiles(const std::u16string& folder,
                                      std::vector<std::u16string>& files) {
  WIN32_FIND_DATAW found{};
  std::u16string pattern = NorvPath::Combine(folder, u"*.json");
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  // FindFirstFileW reports failure with INVALID_HANDLE_VALUE, not null, and a folder without any
  // matching file also ends up here.
  if (find == INVALID_HANDLE_VALUE) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Could not find event descriptors from %ls : %lu",
                       u"Brevick::GetEventDescriptorFiles", folder.c_str(),
                       static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // The first match is already in found when the loop starts, so the body has to run before
  // FindNextFileW is called.
  do {
    // The pattern also matches a directory whose name ends in .json, which cannot be read as a
    // file.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      files.push_back(NorvPath::Combine(folder, found.cFileName));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return true;
}

void Brevick::OnReloadConfiguration() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Reload event descriptors",
                     u"Brevick::OnReloadConfiguration");
  // Loading only adds or replaces entries, so without this step a type whose file is gone would
  // keep its old descriptor. The published list is not touched here; the new descriptors apply to
  // events processed later.
  descriptors_.clear();
  LoadEventDescriptors();
}

void Brevick::OnVisibilityChange(VariableIdentifier, QVariant value) {
  cache_.clear();
  if (!value.toBool()) {
    CloseList();
    return;
  }
  // A second "visible" while the list is open reuses it and only reads the events again, so there
  // is one subscription at a time for CloseList to end.
  if (list_ == nullptr) {
    int error = 0;
    list_ = brevick_imports::NorvEvent_OpenList(nullptr, &ListCallback, this, &error);
    if (list_ == nullptr) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to open list : %d",
                         u"Brevick::OnVisibilityChange", error);
      return;
    }
  }
  char* text = nullptr;
  size_t length = 0;
  int result = brevick_imports::NorvEvent_GetEvents(list_, 0, 0, &text, &length);
  if (result != 0) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to get events : %d",
                       u"Brevick::OnVisibilityChange", result);
    // The text comes from the events library, so it goes back through that library's own function
    // on the failing path as well as the normal one.
    if (text != nullptr) brevick_imports::NorvEvent_FreeString(text);
    return;
  }
  // The length counts the terminating zero.
  json events = GetEventList(text, text != nullptr && length > 0 ? length - 1 : 0);
  ProcessEvents(events);
  if (text != nullptr) brevick_imports::NorvEvent_FreeString(text);
}

void Brevick::CloseList() {
  // May be called with no list open, as when the view is hidden twice or the destructor runs after
  // hiding; resetting the pointer below keeps the handle from being closed twice.
  if (list_ == nullptr) return;
  brevick_imports::NorvEvent_CloseList(list_);
  list_ = nullptr;
}

void Brevick::ProcessEvents(const json& events) {
  if (!events.is_array()) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Invalid event data", u"Brevick::ProcessEvents");
    return;
  }
  for (const json& element : events) {
    // The element is wrapped unchecked, so the test on the next line is what keeps incomplete
    // events out. One bad element is skipped without losing the rest, and the list is published
    // once after the loop, not once per event.
    JsonEvent event(norv::events::kFromJson, element);
    if (event.IsAcceptable(norv::events::kValidateNewEvent)) ProcessEvent(event);
  }
  PopulateFromCache();
}

// Adds or replaces one cache entry but does not publish; the callers run PopulateFromCache
// afterwards. An event whose type has no descriptor leaves the cache unchanged.
void Brevick::ProcessEvent(const JsonEvent& event) {
  std::string type = event.GetType();
  auto descriptor = descriptors_.find(QString::fromStdString(type));
  if (descriptor == descriptors_.end()) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Could not find descriptor for event %hs",
                       u"Brevick::ProcessEvent", type.c_str());
    return;
  }
  UiEvent item = UiEvent::Create(dataPeer_, event, descriptor->second);
  // The old action goes when its entry is overwritten, after the new one exists.
  cache_[event.GetRefId()] = std::move(item);
}

// Publishes the complete list each time, not a difference. The map keeps its keys sorted, so items
// with ids 12, 3 and 7 appear as 3, 7, 12 whatever order they arrived in.
void Brevick::PopulateFromCache() {
  QVariantList list;
  list.reserve(static_cast<int>(cache_.size()));
  for (const auto& [refId, item] : cache_) list.append(QVariant(item.item));
  NorvTolmLog_PrintW(kLevelDebug, u"%s: %zu items", u"Brevick::PopulateFromCache",
                     static_cast<size_t>(list.size()));
  if (dataPeer_ != nullptr) dataPeer_->SetValue(kContent, list, 0);
}

void Brevick::EmptyContent() {
  NorvTolmLog_PrintW(kLevelDebug, u"%s: ", u"Brevick::EmptyContent");
  cache_.clear();
  if (dataPeer_ != nullptr) dataPeer_->SetValue(kContent, QVariantList(), 0);
}

void Brevick::OnNewEvent(const QString& jsonStr, size_t jsonLen, unsigned int hint) {
  // The hint is a set of bits, so it is masked, not compared. A deletion empties the whole list
  // without reading the text, so it does not matter which event the text names.
  if ((hint & norv::events::kHintDeleted) != 0) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Got delete notification", u"Brevick::OnNewEvent");
    EmptyContent();
    return;
  }
  QByteArray text = jsonStr.toUtf8();
  // jsonLen counts the bytes of the original text, and converting to QString and back can change
  // the size: one invalid byte returns as the three bytes of U+FFFD. Taking the smaller value
  // keeps the read inside the buffer.
  size_t length = std::min(jsonLen, static_cast<size_t>(text.size()));
  // The stored mode demands a ref_id, which is the key of the cache. A text that fails the check
  // leaves the cache and the published list as they are.
  std::unique_ptr<JsonEvent> event = JsonLoader::LoadFromString<JsonEvent>(
      text.constData(), length, norv::events::kValidateStoredEvent);
  if (event == nullptr) return;
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Got update notification", u"Brevick::OnNewEvent");
  ProcessEvent(*event);
  PopulateFromCache();
}

void Brevick::OnShowTrigger() {
  // A failed report is only logged, so the trigger below is fired either way.
  Telemetry::TrackShow();
  if (dataPeer_ != nullptr) dataPeer_->FireTrigger(kShow, false);
}

void Brevick::OnEventHistoryClear() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: ", u"Brevick::OnEventHistoryClear");
  Telemetry::TrackClickClearAll();
  std::u16string command;
  // No error pointer is passed, since the message below does not print the code.
  if (!ReadMachineString(u"SOFTWARE\\Norvane\\Events", u"ClearCommand", command, nullptr)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to get tool path",
                       u"Brevick::OnEventHistoryClear");
    return;
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Launching %ls", u"Brevick::OnEventHistoryClear",
                     command.c_str());
  // The "runas" verb asks Windows to start the command elevated, so the user may see a consent
  // prompt. The cached items are left alone here; they are emptied when a deletion notification
  // reaches OnNewEvent.
  HANDLE process = NorvProcess::ShellExecute(command.c_str(), u"", u"runas", nullptr);
  // Closing the handle does not end the process; it only means that nothing here waits for it.
  if (process != nullptr) CloseHandle(process);
}

extern "C" __attribute__((visibility("default"))) const char* qt_plugin_query_metadata() {
  // The Qt 5.9 binary form, written out rather than generated: the framework checks the IID.
  static const QByteArray block = [] {
    QJsonObject object;
    object.insert(QStringLiteral("IID"), QStringLiteral("com.norvane.halvrin.norvevents"));
    object.insert(QStringLiteral("className"), QStringLiteral("Brevick"));
    // 329984 is 0x050900, Qt's encoding of 5.9.0 with one byte for each part. Qt refuses a plug-in
    // whose major version differs from its own or whose minor version is newer.
    object.insert(QStringLiteral("version"), 329984);
    object.insert(QStringLiteral("debug"), false);
    object.insert(QStringLiteral("MetaData"), QJsonObject());
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return QByteArray("QTMETADATA  ") + QJsonDocument(object).toBinaryData();
    QT_WARNING_POP
  }();
  // The pointer stays valid after the return because the block is static; it is built on the first
  // call and reused.
  return block.constData();
}

extern "C" __attribute__((visibility("default"))) QObject* qt_plugin_instance() {
  // QPointer becomes null when the object is deleted, so a later call creates a new plug-in
  // instead of returning a dangling pointer.
  static QPointer<QObject> instance;
  if (instance.isNull()) instance = new Brevick;
  return instance.data();
}
