// ZendraPlugin: the settings store's plug-in object in the host. It reads the plug-in's
// configuration, builds the file storage, the change notifier and the settings manager, seeds
// machine documents from late-bound base files, serves the channel "ZENDRA_SERVICE" (store records
// as messaging type 1, a late-bound refresh as type 2), starts the settings tool for a one-time
// import, and marks every run under the volatile Instance key so that clients notice a restart.
// Threads: initialise, main and uninitialise on the host's plug-in thread; stop and power events
// from other host threads; HandleMessage on the messaging library's threads, several at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "norv/plugin_base.h"
#include "win32/base.h"

namespace zendra {
class SettingsManager;
struct AccountQuota;
class Storage;
}  // namespace zendra

class ZendraPlugin : public HosterPlugin {
 public:
  ZendraPlugin();
  ~ZendraPlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginPowerEvent(int event, int data) override;

  // The messaging server's callback.
  static int HandleMessage(unsigned messageType, const void* data, size_t length, HANDLE message,
                           void* context);

  // Decodes one store record, has the manager answer it and sets the response; 0 when a response
  // was set, else 1 (malformed record, unroutable request).
  int HandleStandardMessage(const void* data, size_t length, HANDLE message, bool admin);
  int HandleUpdateLateboundMessage();

 private:
  bool DelayLoadLibraries();
  // A plug-in configuration value; empty (with a log line) when it cannot be read.
  std::u16string GetPluginConfigurationString(const std::u16string& name);
  // The per-account quota of the store's configuration (the defaults where a value is absent).
  zendra::AccountQuota ReadAccountQuota();
  void ImportSettings();
  void WriteServerInstanceTimestamp();

  HANDLE stopEvent = nullptr;  // manual-reset, owned; the stop signal of every store thread
  HANDLE server = nullptr;     // the messaging server; null when not running
  std::unique_ptr<zendra::SettingsManager> manager;
  std::unique_ptr<zendra::Storage> storage;
  std::vector<std::u16string> products;  // written during PluginInitialize only
};

namespace zendra {

// The import file may be handed to the settings tool (which runs with the service's rights and
// deletes it afterwards) only when no other account could have planted or replaced it: a regular
// file, not a link, in a folder owned by an administrator and writable by no one else, the file
// itself owned by an administrator. False with a reason for the log otherwise.
bool IsTrustedImportFile(const std::u16string& windowsPath, std::string* reason);

}  // namespace zendra
