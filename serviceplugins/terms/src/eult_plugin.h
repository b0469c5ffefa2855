// EultPlugin, the plug-in object of Nostrin: once a while after start and then daily it reads the
// offered version of the product's terms from the version document named in the settings store,
// offers a new version to every user through a machine-wide action-center message with an Accept
// button, and records the acceptance that the button sends to its channel "EultPluginChannel".
// Threads: PluginInitialize, PluginMain and the checks on the plug-in's thread, PluginStop from the
// host's control thread, acceptances on the messaging library's threads; a check and an acceptance
// never interleave (one mutex).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "norv/plugin_base.h"
#include "win32/base.h"

class TolmZendraSettings;

class EultPlugin : public HosterPlugin {
 public:
  EultPlugin();
  ~EultPlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;

  // One check of the version document (the daily step of PluginMain).
  void CheckForNewLicenseTerms();
  // Records an acceptance sent by `client` (a message of the channel), when its sender may accept.
  void OnAcceptance(unsigned messageId, const void* data, size_t size, HANDLE message);

 private:
  static int IPCServerCallback(unsigned messageId, const void* data, size_t size, HANDLE message,
                               void* context);
  static bool DelayLoadLibraries();
  std::string GetVersionFromUrl(const std::u16string& url, const std::u16string& proxy);
  void SetAcceptedVersion(const std::string& version);
  void SendForAcceptance(const std::string& version);
  void Resolve();
  void ReportTermsView(const std::string& version);
  void ReportTermsAccepted(const std::string& version);

  HANDLE stopEvent_ = nullptr;
  HANDLE server_ = nullptr;
  std::unique_ptr<TolmZendraSettings> settings_;
  std::mutex lock_;  // held by a whole check and a whole acceptance
};
