// The framework: the host object its plug-ins see, the variable store, the plug-ins it loaded,
// the texts of the product's customization and the main window. Built and used on the
// user-interface thread; the data peers it hands out may be used from any thread, and
// AcquireDataPeer and ReleaseDataPeer may be called from any thread.
#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>
#include <map>
#include <memory>

#include "date_watch.h"
#include "os_events.h"
#include "variable_store.h"
#include "wendlo/plugin.h"

class QFileSystemWatcher;
class QMessageBox;
class QWidget;
struct TOLMCustomizationReader;

namespace wendlo {

class CommonSettingsWindow;
class ActionCenterWindow;
class EventHistoryPage;
class MainWindow;
class FrameworkDataPeer;
class WidgetLayer;

// One configured plug-in: its library (a file name is looked for beside the program), the
// interface id its metadata must carry, and whether it is a widget plug-in (IWidgets).
struct PluginEntry {
  QString library;
  QString iid;
  bool widgets = false;
};

// Opens a file that the framework takes configuration or code from, for reading: only a regular
// file, not a link, that root, an administrator or this account owns and no other account can
// change, in folders of which the same holds (win32::trusted::OpenTrustedFile). -1 on failure;
// for a refusal (errno EACCES) *refusal says which component and why.
int OpenTrustedFile(const QString& path, QString* refusal);

// Reads a configuration file of lines "plugin=<library> <IID>" and "widgets=<library> <IID>"
// ('#' starts a comment). Lines in another form are reported in `errors` and skipped; a file
// that OpenTrustedFile refuses is reported there and read as empty.
QVector<PluginEntry> ReadConfiguration(const QString& path, QStringList* errors);

class Framework : public QObject, public IHost {
  Q_OBJECT

 public:
  explicit Framework(QObject* parent = nullptr);
  ~Framework() override;

  // Loads each plug-in in order and initialises it; a plug-in that fails any step is logged and
  // left out, the others run. Returns how many started.
  int LoadPlugins(const QVector<PluginEntry>& entries, const QString& programFolder);

  // Rereads the customization, fires the two update triggers and runs the reload slots.
  void Reload();

  VariableStore& store() { return store_; }
  const OsEvents& osEvents() const { return *osEvents_; }
  QWidget* mainWindow() const;
  // The event-history page, once "@EventHistory\\Triggers:show" made it.
  QWidget* eventHistory() const;
  // The common settings window, once one of its show triggers made it.
  QWidget* commonSettings() const;
  QWidget* actionCenter() const;
  // The notice that an elevation of this session's account was refused, once one was.
  QWidget* refusedElevation() const;
  // The help pages asked for through "@Help:showPage", oldest first.
  QStringList helpPagesShown() const;

  // IHost.
  IDataPeer* AcquireDataPeer() override;
  void ReleaseDataPeer(IDataPeer* peer) override;
  QVariant GetConfiguration() override;
  bool ConnectConfigurationUpdated(QObject* receiver, const char* slot) override;
  bool InvokeWhenEventLoopReady(QObject* receiver, const char* slot) override;

 private slots:
  void RunReloadSlots();
  // The machine folder changed: fires the unlock trigger for new unlocks of this session.
  void OnMachineFolderChanged();

 private:
  struct LoadedPlugin {
    QString library;
    void* module;  // kept loaded until the process ends: see the destructor
    QPointer<QObject> instance;
  };
  struct SlotTarget {
    QPointer<QObject> receiver;
    QByteArray signature;
  };

  bool LoadPlugin(const PluginEntry& entry, const QString& programFolder);
  void OpenCustomization();
  QVariant CustomizationText(const VariableIdentifier& identifier);
  void OnVariable(const VariableIdentifier& identifier, const QVariant& value, bool trigger);
  void ShowMainWindow();
  void ShowEventHistory();
  void ShowCommonSettings(int page);
  void OnActionCenterVariable(const VariableIdentifier& identifier);
  // Says in a window of its own that the program was not started: the account cannot be elevated.
  void ShowRefusedElevation(const QString& file);

  VariableStore store_;
  std::unique_ptr<WidgetLayer> widgets_;
  std::unique_ptr<QFileSystemWatcher> machineWatcher_;
  uint64_t lastSessionEvent_ = 0;
  std::unique_ptr<OsEvents> osEvents_;
  std::unique_ptr<DateWatch> dateWatch_;
  std::unique_ptr<MainWindow> mainWindow_;
  std::unique_ptr<EventHistoryPage> eventHistory_;
  std::unique_ptr<CommonSettingsWindow> commonSettings_;
  std::unique_ptr<ActionCenterWindow> actionCenter_;
  std::unique_ptr<QMessageBox> refusedElevation_;
  QVector<LoadedPlugin> plugins_;
  QVector<SlotTarget> reloadSlots_;
  QStringList helpPages_;

  mutable QMutex peersMutex_;
  // Guarded by peersMutex_: the peers handed out and not yet released, and the next owner number.
  std::map<IDataPeer*, std::unique_ptr<FrameworkDataPeer>> peers_;
  uint64_t nextOwner_ = 1;

  mutable QMutex customizationMutex_;
  // Guarded by customizationMutex_: the open customization reader handle, or null.
  TOLMCustomizationReader* customization_ = nullptr;
};

}  // namespace wendlo
