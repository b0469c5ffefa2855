// The scan options that the engine adapter reads from the settings store: the manual-scan group
// of the product settings, and for a scheduled scan three values of the scheduled-scan group
// instead. Every read loads the one setting again; without the settings controller (gone with
// the application state) the reads give their defaults. Not thread-safe; read on the engine
// adapter's threads one at a time.
#pragma once

#include <QString>
#include <memory>

#include "scanner/ui/data_peer.h"
#include "zendra_settings/roots.h"

class ScannerCommandLine;

using VarnSettingsController = ZendraSettings::Controller<VarnSettings>;

class OdsSettings : public DataPeerUser {
  Q_OBJECT

 public:
  OdsSettings(IDataPeer* dataPeer, std::weak_ptr<VarnSettingsController> controller);
  ~OdsSettings() override;

  void Initialize() override {}

  // Defaults without a controller: true, true, true, and empty texts.
  virtual bool ScanOnlyKnownFileTypes();
  virtual bool ScanInsideArchives();
  virtual bool NormalPriority();
  virtual QString ActionOnInfection();
  // The extension lists, empty unless their switch is on.
  virtual QString IncludedExtensions();
  virtual QString ExcludedExtensions();

 protected:
  std::weak_ptr<VarnSettingsController> controller_;
};

// The scan options of this run: a scheduled scan (-s) reads the scheduled-scan group for the
// file types, archives and priority.
class CommandLineOdsSettings : public OdsSettings {
  Q_OBJECT

 public:
  CommandLineOdsSettings(const ScannerCommandLine* commandLine, IDataPeer* dataPeer,
                         std::weak_ptr<VarnSettingsController> controller);
  ~CommandLineOdsSettings() override;

  bool ScanOnlyKnownFileTypes() override;
  bool ScanInsideArchives() override;
  bool NormalPriority() override;

 private:
  const ScannerCommandLine* commandLine_;
};
