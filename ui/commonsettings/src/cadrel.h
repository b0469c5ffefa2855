// The common settings plug-in: keeps the common settings pages' shared variables in step with the
// settings store, follows the pages' triggers (save, restore, check now, open log, privacy
// policies, event viewer) and writes the pages' edits back, through an elevated handle where
// machine-wide settings change. Framework slots run on the user-interface thread; settings change
// notifications arrive on the settings client's threads and go to the bindings, which lock their
// own state.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <string>

#include "bindings.h"
#include "data_peer_helper.h"
#include "jelko_handler.h"
#include "norv/zendra_settings.h"
#include "wendlo/plugin.h"
#include "wendlo/variable_identifier.h"

// The update agent's progress callback: four values of its notification, the last pointing at
// its 112-byte progress record.
class IMossel2ProgressCallback {
 public:
  virtual ~IMossel2ProgressCallback() = default;
  virtual int OnProgress(uint32_t first, uint32_t second, uint32_t third, const void* record) = 0;
};

Q_DECLARE_INTERFACE(IMossel2ProgressCallback, "IMossel2ProgressCallback")
Q_DECLARE_INTERFACE(TolmZendraSettingsListener, "TolmZendraSettingsListener")

class BasePlugin : public QObject, public IPlugIn {
  Q_OBJECT
  Q_INTERFACES(IPlugIn)

 public:
  BasePlugin();
  ~BasePlugin() override;

  bool Initialize(IHost* host) override;

  virtual void postLoad() {}
  virtual bool loadConfiguration(const QVariant& configuration);
  virtual bool initializeComponents() = 0;

 public slots:
  void onSharedVariableChanged();
  void onUpdateTimerTick();
  void onConfigUpdated();
  void onEventLoopReady();

 protected:
  bool reload(const char* name);

  IHost* host_ = nullptr;
  cadrel::DataPeerHelper peer_;
  class QTimer* updateTimer_ = nullptr;
};

class Cadrel : public BasePlugin,
               public IMossel2ProgressCallback,
               public TolmZendraSettingsListener {
  Q_OBJECT
  Q_INTERFACES(IMossel2ProgressCallback TolmZendraSettingsListener)

 public:
  Cadrel();
  ~Cadrel() override;

  bool loadConfiguration(const QVariant& configuration) override;
  bool initializeComponents() override;
  virtual bool loadPrivacyInformation();
  virtual bool loadCentralManagementInformation();
  virtual bool initializeUpdateVariables();
  virtual bool initializeInformationVariables();
  virtual bool DelayLoadLibraries();

  int OnProgress(uint32_t first, uint32_t second, uint32_t third, const void* record) override;
  void OnSettingChanged(const std::u16string& path, int type, const void* value) override;

  cadrel::Bindings& bindings() { return bindings_; }
  uint32_t operatorId() const { return operatorId_; }
  // The save of the pages' edits; a save result code.
  int save();
  // The page's progress variables for an agent progress record (a copy of its 112 bytes).
  void parseMossel2Status(const uint8_t* record);
  JELKOHandler* handler() { return handler_.get(); }

 public slots:
  void onSaveRequest(const VariableIdentifier& a_identifier, const QVariant& a_value);
  void onRestoreRequest(const VariableIdentifier&, const QVariant&);
  void onLocalizationUpdated();
  void onCustomizationUpdated();
  void onSettingsWindowRejected();
  void onDownloadsOpenLogFile();
  void onForceCheckNow();
  void onDateChange();
  void onSettingsWindowShow();
  void onVisibilityChange(const VariableIdentifier& identifier, const QVariant& value);
  void onProxyAddressChanged();
  void onShowBrimholtPrivacyPolicy();
  void onShowProductPrivacyPolicy();
  void onFullCheckNow();
  void onCentralManagementOpenEventViewer();

 private:
  bool registerObservers();
  void loadValuesFromSettings();
  int saveSystemSettings();
  int SaveProxyType(TolmZendraSettings& settings, const QString& type);
  int SaveNotifications();
  void openLink(const QString& link);

  std::shared_ptr<TolmZendraSettings> system_;
  std::shared_ptr<TolmZendraSettings> user_;
  uint32_t operatorId_ = 0;
  cadrel::Bindings bindings_;
  std::unique_ptr<JELKOHandler> handler_;
};
