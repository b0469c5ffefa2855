/*
 * Runs the desktop side of the program around one variable store. ReadConfiguration turns a file
 * into entries, LoadPlugins loads their libraries, and each plain plug-in is initialized with the
 * framework, from which it can acquire a data peer. The store reports changes to OnVariable, which
 * opens or updates windows, and falls back to CustomizationText for texts. Reload reopens those
 * texts and fires triggers, the last of which runs the registered reload slots. Teardown order
 * matters, since plug-ins and peers use the store until they are gone.
 */
#include "framework.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMessageBox>
#include <QMutexLocker>
#include <QTextStream>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "action_center_window.h"
#include "brenlow/customization_reader.h"
#include "common_settings_window.h"
#include "data_peer.h"
#include "event_history_page.h"
#include "log.h"
#include "main_window.h"
#include "plugin_metadata.h"
#include "wendlo/widgets.h"
#include "widget_layer.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/shell.h"
#include "win32/trusted_folder.h"
#include "win32/wts.h"

// The status icons are resources of the framework's static library, registered by hand there.
static void InitFrameworkResources() { Q_INIT_RESOURCE(status); }

namespace wendlo {

namespace {

constexpr size_t kMetadataLimit = 64 * 1024;
constexpr int kProductFamily = 100;

using QueryMetadata = const char* (*)();
using PluginInstance = QObject* (*)();

// This identifier and those below are built on first use and kept, so OnVariable can compare
// against them at every change without building them again.
const VariableIdentifier& EventHistoryShowTrigger() {
  static const VariableIdentifier id("@EventHistory\\Triggers:show");
  return id;
}

const VariableIdentifier& EventHistoryContent() {
  static const VariableIdentifier id("@EventHistory:Content");
  return id;
}

const VariableIdentifier& ShowMainWindowTrigger() {
  static const VariableIdentifier id("@Triggers\\Windows:show_main_window");
  return id;
}
const VariableIdentifier& HelpPage() {
  static const VariableIdentifier id("@Help:showPage");
  return id;
}

const VariableIdentifier& ReloadedTrigger() {
  static const VariableIdentifier id("@WENDLO\\MetaData:reloaded");
  return id;
}

// The common settings window's show triggers and the page each opens on (-1: the current one).
int CommonSettingsPage(const VariableIdentifier& identifier) {
  const QString name = identifier.toString();
  if (name == QLatin1String("@CommonSettings\\Triggers:show_ui")) return 0;
  if (name == QLatin1String("@CommonSettings\\Triggers:show_connectionpage")) return 1;
  if (name == QLatin1String("@CommonSettings\\Triggers:show_notificationspage")) return 3;
  if (name == QLatin1String("@CommonSettings\\Settings1:show_ui")) return -1;
  // -2 marks a variable that is no show trigger. It has to differ from -1, which does show the
  // window, and OnVariable tests for values above -2.
  return -2;
}

// Matches a group itself or a section below it: "Product" and "Product\Name" pass, "Products" does
// not, because the backslash must follow.
bool IsTextGroup(const QString& section) {
  for (const char* group : {"Localization", "Product"}) {
    const QString g = QString::fromLatin1(group);
    if (section == g || section.startsWith(g + QLatin1Char('\\'))) return true;
  }
  return false;
}

// The installation's operator, "OperatorId" of SOFTWARE\Norvane\Halvrin; 0 when it has none.
// The installation's facts are the 32-bit deliverables' (the client core and the installer write
// them in the 32-bit view), so they are read there whatever this program's own view.
uint32_t ReadOperatorId() {
  DWORD value = 0;
  // RegGetValueW takes the buffer's size from here. A value of a type other than DWORD fails the
  // call and so also reads as 0.
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin", u"OperatorId",
                   RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY, nullptr, &value,
                   &size) != ERROR_SUCCESS) {
    return 0;
  }
  return value;
}

QByteArray QtSlotSignature(const char* slot) { return SlotSignature(slot); }

}  // namespace

// A refusal text is set just for EACCES and is then not empty, since the path stands in for a
// missing reason. Callers can therefore tell a refused file from one that cannot be opened by
// looking at the text alone.
int OpenTrustedFile(const QString& path, QString* refusal) {
  std::string why;
  const QString absolute = QFileInfo(path).absoluteFilePath();
  const int fd = win32::trusted::OpenTrustedFile(QFile::encodeName(absolute).toStdString(), &why);
  // Saved at once because the string work below may change errno, and restored before returning
  // because LoadPlugin puts it into its message.
  const int error = errno;
  if (fd < 0 && error == EACCES) *refusal = why.empty() ? absolute : QString::fromStdString(why);
  errno = error;
  return fd;
}

// A bad line is reported with its number and skipped, and reading goes on. A file that cannot be
// read gives an empty list, which only the errors distinguish from a file without entries; errors
// may be null.
QVector<PluginEntry> ReadConfiguration(const QString& path, QStringList* errors) {
  QVector<PluginEntry> entries;
  QString refusal;
  const int fd = OpenTrustedFile(path, &refusal);
  QFile file;
  // The file is read through the descriptor that was checked and not opened again by name, so what
  // is parsed is what was checked. AutoCloseHandle leaves closing it to QFile.
  if (fd < 0 ||
      !file.open(fd, QIODevice::ReadOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
    if (fd >= 0) ::close(fd);
    if (errors != nullptr) {
      errors->push_back(refusal.isEmpty()
                            ? QStringLiteral("cannot read %1").arg(path)
                            : QStringLiteral("configuration refused: %1").arg(refusal));
    }
    return entries;
  }
  int number = 0;
  // A configuration is a few lines; a bound keeps a wrong file from flooding the loader.
  while (!file.atEnd() && number < 1000) {
    // A line longer than the limit arrives in pieces, each counted and parsed as a line of its
    // own.
    const QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
    ++number;
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const bool widgets = line.startsWith(QLatin1String("widgets="));
    // The lengths of "widgets=" and "plugin=". From "plugin=libx.so IID" the first part is
    // "plugin=libx.so" and mid(7) leaves "libx.so". A first part no longer than its prefix has no
    // library name and is reported. A library path with a space gives more than two parts and is
    // reported too.
    const int key = widgets ? 8 : 7;
    if ((!widgets && !line.startsWith(QLatin1String("plugin="))) || parts.size() != 2 ||
        parts[0].size() <= key) {
      if (errors != nullptr) {
        errors->push_back(
            QStringLiteral("%1:%2: not \"plugin=<library> <IID>\" or \"widgets=<library> <IID>\"")
                .arg(path)
                .arg(number));
      }
      continue;
    }
    entries.push_back({parts[0].mid(key), parts[1], widgets});
  }
  return entries;
}

Framework::Framework(QObject* parent)
    : QObject(parent), widgets_(std::make_unique<WidgetLayer>(&store_)) {
  InitFrameworkResources();
  store_.SetFallback([this](const VariableIdentifier& id) { return CustomizationText(id); });
  store_.SetObserver([this](const VariableIdentifier& id, const QVariant& value, bool trigger) {
    OnVariable(id, value, trigger);
  });
  // Owner 0 stands for the framework itself. The store takes the bare signature, without the digit
  // of SLOT(), and finds the method by this text, so renaming the slot means changing the string
  // too.
  store_.Connect(0, ReloadedTrigger(), this, "RunReloadSlots()");
  OpenCustomization();
  osEvents_ = std::make_unique<OsEvents>(&store_);
  dateWatch_ = std::make_unique<DateWatch>(&store_);
  // Desktop locks and unlocks are recorded among the machine's session events; the folder's
  // watch tells when the record was replaced.
  for (const auto& event : win32::wts::SessionEventsSince(0)) lastSessionEvent_ = event.sequence;
  // The loop above has moved lastSessionEvent_ past the events already on record, so an unlock
  // from before the start fires nothing.
  machineWatcher_ = std::make_unique<QFileSystemWatcher>();
  machineWatcher_->addPath(QString::fromStdString((win32::machine::Root() / "machine").string()));
  connect(machineWatcher_.get(), &QFileSystemWatcher::directoryChanged, this,
          &Framework::OnMachineFolderChanged);
  store_.Set(VariableIdentifier("@WENDLO\\MetaData:operatorId"),
             QVariant::fromValue<uint>(ReadOperatorId()));
  // This session's desktop answers the machine's refusals to elevate its account (a plug-in's
  // "runas"), on the user-interface thread whatever thread asked.
  win32::shell::SetRefusedElevationNotice([this](const std::u16string& file) {
    const QString name = QString::fromStdU16String(file);
    QMetaObject::invokeMethod(
        this, [this, name] { ShowRefusedElevation(name); }, Qt::QueuedConnection);
  });
}

Framework::~Framework() {
  // Cleared first, because the installed notice refers to this object.
  win32::shell::SetRefusedElevationNotice({});
  // The sources of events end before the plug-ins do, so that they fire no more triggers into a
  // framework being taken apart.
  machineWatcher_.reset();
  dateWatch_.reset();
  osEvents_.reset();
  // Plug-in objects go first, newest first, while the store and their peers still exist.
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) delete it->instance.data();
  {
    // Drops the peers that plug-ins did not release. Their destructors call the store, a member
    // that outlives this body.
    QMutexLocker lock(&peersMutex_);
    peers_.clear();
  }
  // This window was given a plain pointer to the widget layer, so it has to go before widgets_.
  commonSettings_.reset();
  refusedElevation_.reset();
  widgets_.reset();
  eventHistory_.reset();
  mainWindow_.reset();
  QMutexLocker lock(&customizationMutex_);
  if (customization_ != nullptr) TOLMCustomizationReader_Release(&customization_);
  // The libraries stay loaded: a Qt plug-in's meta types and static objects may be referred to
  // until the process ends, as Qt's own loader keeps its plug-ins.
}

// A plug-in that fails does not stop the others; the result counts those that started.
int Framework::LoadPlugins(const QVector<PluginEntry>& entries, const QString& programFolder) {
  int started = 0;
  for (const PluginEntry& entry : entries) {
    if (LoadPlugin(entry, programFolder)) ++started;
  }
  return started;
}

// Up to the call of instance() a failure unloads the library again; after it, a failure leaves the
// library loaded and its object recorded. A name without a slash is looked up in the program
// folder, one with a slash is taken as a path, relative to the current directory unless it is
// absolute.
bool Framework::LoadPlugin(const PluginEntry& entry, const QString& programFolder) {
  const QString path = QFileInfo(entry.library.contains(QLatin1Char('/'))
                                     ? entry.library
                                     : QDir(programFolder).filePath(entry.library))
                           .absoluteFilePath();
  // The library runs as this session's account: only one that no other account could have put
  // there or changed (neither it nor a folder on its way) is loaded. Every folder on the way was
  // found unchangeable by others and no link, so the name still leads to the file looked at.
  QString refusal;
  const int fd = OpenTrustedFile(path, &refusal);
  if (fd < 0) {
    LogError(refusal.isEmpty() ? QStringLiteral("plug-in %1: cannot load: %2")
                                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)))
                               : QStringLiteral("plug-in %1: refused: %2").arg(path, refusal));
    return false;
  }
  ::close(fd);
  // RTLD_NOW makes a missing symbol fail here, where it can be logged, and not in a later call.
  // RTLD_LOCAL keeps a library's symbols from serving later ones, which matters because plug-ins
  // export the same two function names.
  void* module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    LogError(
        QStringLiteral("plug-in %1: cannot load: %2").arg(path, QString::fromLocal8Bit(dlerror())));
    return false;
  }
  auto query = reinterpret_cast<QueryMetadata>(dlsym(module, "qt_plugin_query_metadata"));
  auto instance = reinterpret_cast<PluginInstance>(dlsym(module, "qt_plugin_instance"));
  if (query == nullptr || instance == nullptr) {
    LogError(
        QStringLiteral("plug-in %1: no qt_plugin_query_metadata or qt_plugin_instance").arg(path));
    dlclose(module);
    return false;
  }
  QString error;
  // The query returns a bare pointer without a length, so the limit goes along to bound the
  // reading.
  const auto metadata = ReadPluginMetadata(query(), kMetadataLimit, &error);
  if (!metadata) {
    LogError(QStringLiteral("plug-in %1: bad metadata: %2").arg(path, error));
    dlclose(module);
    return false;
  }
  // Compared before instance() is called, so a library of the wrong kind does not get to create
  // its plug-in object.
  if (metadata->iid != entry.iid) {
    LogError(QStringLiteral("plug-in %1: IID \"%2\" is not the configured \"%3\"")
                 .arg(path, metadata->iid, entry.iid));
    dlclose(module);
    return false;
  }
  // From here on the library may have made objects of its own; it stays loaded.
  QObject* object = instance();
  if (entry.widgets) {
    // Recorded before the outcome is known, so that the destructor deletes the object even when
    // the widget layer turns it down.
    plugins_.push_back({path, module, object});
    if (!widgets_->Add(object)) {
      LogError(QStringLiteral("widget plug-in %1 (%2): the object does not answer %3")
                   .arg(path, metadata->className, QLatin1String(WENDLO_IWIDGETS_IID)));
      return false;
    }
    LogInfo(QStringLiteral("widget plug-in %1 (%2) loaded").arg(path, metadata->className));
    return true;
  }
  // The cast asks the object for the interface by its IID and gives null when the object does not
  // declare it. Matching metadata alone does not prove that it does.
  IPlugIn* plugin = qobject_cast<IPlugIn*>(object);
  if (plugin == nullptr) {
    LogError(QStringLiteral("plug-in %1 (%2): the object does not answer %3")
                 .arg(path, metadata->className, QLatin1String(WENDLO_IPLUGIN_IID)));
    plugins_.push_back({path, module, object});
    return false;
  }
  // Recorded before Initialize, so an object whose Initialize fails stays alive and is deleted
  // with the others at the end.
  plugins_.push_back({path, module, object});
  if (!plugin->Initialize(this)) {
    LogError(QStringLiteral("plug-in %1 (%2): Initialize failed").arg(path, metadata->className));
    return false;
  }
  LogInfo(QStringLiteral("plug-in %1 (%2) started").arg(path, metadata->className));
  return true;
}

// Each peer gets a fresh owner number, so dropping one leaves the others' connections alone. The
// map owns the peer; the plug-in holds a plain pointer, good until it is released or the framework
// ends.
IDataPeer* Framework::AcquireDataPeer() {
  QMutexLocker lock(&peersMutex_);
  auto peer = std::make_unique<FrameworkDataPeer>(&store_, nextOwner_++);
  IDataPeer* handle = peer.get();
  peers_.emplace(handle, std::move(peer));
  return handle;
}

void Framework::ReleaseDataPeer(IDataPeer* peer) {
  // Declared outside the locked block so that the peer is destroyed after the mutex is released.
  // Its destructor calls into the store, and doing that under this lock would tie the two
  // together.
  std::unique_ptr<FrameworkDataPeer> gone;
  {
    QMutexLocker lock(&peersMutex_);
    auto found = peers_.find(peer);
    if (found == peers_.end()) return;  // not handed out here, or released before
    gone = std::move(found->second);
    peers_.erase(found);
  }
}

// Plug-ins get a valid but empty map, so they can look up keys without testing the type first.
QVariant Framework::GetConfiguration() { return QVariantMap(); }

// The signature is normalized first, so "1OnShow( )" is looked up as "OnShow()". Checking for the
// method now lets the caller learn of a wrong name from the result, not from a slot that stays
// silent at the next reload.
bool Framework::ConnectConfigurationUpdated(QObject* receiver, const char* slot) {
  const QByteArray signature = QMetaObject::normalizedSignature(QtSlotSignature(slot).constData());
  if (receiver == nullptr || signature.isEmpty() ||
      receiver->metaObject()->indexOfMethod(signature.constData()) < 0) {
    return false;
  }
  reloadSlots_.push_back({receiver, signature});
  return true;
}

// The zero timer fires once the event loop runs, after the caller has returned. Methods with
// parameters are turned down because the later call passes none.
bool Framework::InvokeWhenEventLoopReady(QObject* receiver, const char* slot) {
  const QByteArray signature = QMetaObject::normalizedSignature(QtSlotSignature(slot).constData());
  if (receiver == nullptr || signature.isEmpty()) return false;
  const int index = receiver->metaObject()->indexOfMethod(signature.constData());
  if (index < 0 || receiver->metaObject()->method(index).parameterCount() != 0) return false;
  // The receiver may be deleted before the timer fires; the guarded pointer then becomes null and
  // the call is dropped.
  QPointer<QObject> target(receiver);
  const QMetaMethod method = receiver->metaObject()->method(index);
  QTimer::singleShot(0, this, [target, method] {
    if (!target.isNull()) method.invoke(target.data(), Qt::DirectConnection);
  });
  return true;
}

// The texts are reopened before the triggers are fired, so slots that fetch texts again get the
// new ones.
void Framework::Reload() {
  OpenCustomization();
  LogInfo(QStringLiteral("configuration reloaded"));
  store_.Fire(VariableIdentifier("@Localization\\MetaData\\Localization:updated"));
  store_.Fire(VariableIdentifier("@Localization\\MetaData\\Customization:updated"));
  // Queued behind the two triggers, so that the reload slots run after their slots.
  store_.Fire(ReloadedTrigger());
}

// The notification says only that something in the folder changed, so the record is read for newer
// events. The mark moves for each of them, including other sessions' events, so none is handled
// twice: from mark 7, a lock at 8 and this session's unlock at 9 leave the mark at 9 and fire one
// trigger.
void Framework::OnMachineFolderChanged() {
  const DWORD session = win32::machine::CurrentSessionId();
  for (const auto& event : win32::wts::SessionEventsSince(lastSessionEvent_)) {
    lastSessionEvent_ = event.sequence;
    if (event.code == WTS_SESSION_UNLOCK && event.sessionId == session) {
      LogInfo(QStringLiteral("the desktop was unlocked"));
      store_.Fire(VariableIdentifier("@WENDLO\\Desktop\\Triggers:unlock"));
    }
  }
}

// Reached through the store connection made in the constructor, not called directly by Reload.
// Receivers deleted since they registered are skipped.
void Framework::RunReloadSlots() {
  for (const SlotTarget& target : reloadSlots_) {
    if (target.receiver.isNull()) continue;
    const int index = target.receiver->metaObject()->indexOfMethod(target.signature.constData());
    if (index >= 0) {
      target.receiver->metaObject()->method(index).invoke(target.receiver.data(),
                                                          Qt::DirectConnection);
    }
  }
}

// One lock covers both the release and the reopening, so a text lookup on another thread cannot
// meet a reader that is half replaced. A failure is logged as information, because the framework
// also runs without these texts.
void Framework::OpenCustomization() {
  QMutexLocker lock(&customizationMutex_);
  if (customization_ != nullptr) TOLMCustomizationReader_Release(&customization_);
  const int result = TOLMCustomizationReader_Initialize(kProductFamily, &customization_);
  if (result != 0) {
    LogInfo(QStringLiteral("no customization texts (reader result %1)").arg(result));
  }
}

QVariant Framework::CustomizationText(const VariableIdentifier& identifier) {
  // Tested before locking, so a lookup outside the two text groups neither waits for the mutex nor
  // reaches the reader.
  if (!IsTextGroup(identifier.section())) return {};
  QMutexLocker lock(&customizationMutex_);
  if (customization_ == nullptr) return {};
  const std::u16string section = identifier.section().toStdU16String();
  const std::u16string key = identifier.name().toStdU16String();
  const char16_t* text =
      TOLMCustomizationReader_GetString(customization_, section.c_str(), key.c_str());
  if (text == nullptr) return {};
  // The text is copied into the QString while the lock is still held; afterwards a reload may
  // release the reader it came from.
  return QString::fromUtf16(text);
}

// Action-center messages are handled apart and end here. For other variables the common-settings
// test and the chain below it both run. As an example, show_connectionpage gives 1 and opens that
// page, while a name that gives -2 is passed to the settings window if that exists and follows it.
void Framework::OnVariable(const VariableIdentifier& identifier, const QVariant& value, bool) {
  if (identifier.section() == QLatin1String("ActionCenter\\Message")) {
    OnActionCenterVariable(identifier);
    return;
  }
  const int commonSettingsPage = CommonSettingsPage(identifier);
  if (commonSettingsPage > -2) {
    ShowCommonSettings(commonSettingsPage);
  } else if (commonSettings_ && CommonSettingsWindow::Follows(identifier.toString())) {
    commonSettings_->OnVariable(identifier.toString(), value);
  }
  if (identifier == ShowMainWindowTrigger()) {
    ShowMainWindow();
  } else if (identifier == EventHistoryShowTrigger()) {
    ShowEventHistory();
  } else if (identifier == EventHistoryContent()) {
    // A list published while there is no page is not lost: ShowEventHistory reads the current one
    // from the store when it creates the page.
    if (eventHistory_) eventHistory_->SetContent(value);
  } else if (identifier == HelpPage()) {
    // Requests are kept in the order they came, repeats included, for helpPagesShown.
    helpPages_.push_back(value.toString());
    LogInfo(QStringLiteral("help page \"%1\" asked for").arg(value.toString()));
  }
}

// The window is created at the first request and reused later. Refreshing before show() keeps old
// contents from appearing.
void Framework::ShowMainWindow() {
  if (!mainWindow_) mainWindow_ = std::make_unique<MainWindow>(&store_);
  mainWindow_->Refresh();
  mainWindow_->show();
  mainWindow_->raise();
  LogInfo(QStringLiteral("main window shown"));
}

// The store is read just at creation; from then on OnVariable passes each new list to the page,
// even while it is hidden.
void Framework::ShowEventHistory() {
  if (!eventHistory_) {
    eventHistory_ = std::make_unique<EventHistoryPage>(&store_);
    eventHistory_->SetContent(store_.Get(EventHistoryContent(), QVariant()));
  }
  eventHistory_->show();
  eventHistory_->raise();
  LogInfo(QStringLiteral("event history shown"));
}

void Framework::ShowCommonSettings(int page) {
  if (!commonSettings_)
    commonSettings_ = std::make_unique<CommonSettingsWindow>(&store_, widgets_.get());
  // Page 0 is a real page, so the test includes it; a negative number raises the window on the
  // page it already has.
  if (page >= 0) {
    commonSettings_->ShowPage(page);
  } else {
    commonSettings_->show();
    commonSettings_->raise();
  }
  LogInfo(QStringLiteral("common settings shown"));
}

QWidget* Framework::commonSettings() const { return commonSettings_.get(); }

// The action-center window follows its variables: it opens or rises on the show trigger, hides on
// the hide trigger and redraws on every other change while it exists.
void Framework::OnActionCenterVariable(const VariableIdentifier& identifier) {
  const QString& name = identifier.name();
  if (name == QLatin1String("triggerShow")) {
    if (!actionCenter_) actionCenter_ = std::make_unique<ActionCenterWindow>(&store_);
    actionCenter_->Refresh();
    actionCenter_->show();
    actionCenter_->raise();
    LogInfo(QStringLiteral("action center shown"));
  } else if (name == QLatin1String("triggerHide")) {
    // The window is hidden and kept, so the next show trigger finds it and refreshes it.
    if (actionCenter_) actionCenter_->hide();
  } else if (actionCenter_ && name != QLatin1String("visible") &&
             !name.endsWith(QLatin1String("Clicked")) && name != QLatin1String("closed")) {
    // Changes of "visible", "closed" and names ending in "Clicked" do not get here and cause no
    // redraw.
    actionCenter_->Refresh();
  }
}

QWidget* Framework::actionCenter() const { return actionCenter_.get(); }

QWidget* Framework::refusedElevation() const { return refusedElevation_.get(); }

// For "C:\Tools\setup.exe" the name shown is "setup.exe". Without a backslash lastIndexOf gives
// -1, so the text is taken from position 0, that is, whole.
void Framework::ShowRefusedElevation(const QString& file) {
  // The program's own name: the last part of its Windows path.
  const QString program = file.mid(file.lastIndexOf(QLatin1Char('\\')) + 1);
  const QString text =
      QStringLiteral(
          "Only an administrator of this computer can do this. This account is not one, so "
          "\"%1\" was not started.")
          .arg(program);
  // One box serves all refusals: a further one replaces the text of a box that is still open and
  // raises it.
  if (!refusedElevation_) {
    refusedElevation_ = std::make_unique<QMessageBox>();
    refusedElevation_->setObjectName(QStringLiteral("WendloElevationRefused"));
    refusedElevation_->setWindowTitle(QStringLiteral("Administrator rights needed"));
    refusedElevation_->setIcon(QMessageBox::Warning);
    refusedElevation_->setStandardButtons(QMessageBox::Close);
    // Together with show(), which returns at once, this keeps the other windows usable while the
    // message is open.
    refusedElevation_->setWindowModality(Qt::NonModal);
  }
  refusedElevation_->setText(text);
  refusedElevation_->show();
  refusedElevation_->raise();
  LogInfo(QStringLiteral("elevation refused: %1").arg(text));
}

// Null until the window has first been asked for. The framework keeps ownership, here as in the
// other window getters.
QWidget* Framework::mainWindow() const { return mainWindow_.get(); }

QWidget* Framework::eventHistory() const { return eventHistory_.get(); }

QStringList Framework::helpPagesShown() const { return helpPages_; }

}  // namespace wendlo
