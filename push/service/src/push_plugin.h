// The push plug-in Ravelle: serves "PushService", where client processes register their channels
// for an account, and runs the push client that keeps every account's registration with the back
// end, long-polls it and hands verified messages to those channels.
// Threads: the host calls the plug-in entries (Main on the plug-in's thread, Stop from its control
// thread); the messaging library calls OnChannelMessage on its threads, several at once.
#pragma once

#include <memory>
#include <string>

#include "jwt.h"
#include "norv/plugin_base.h"
#include "push_client.h"
#include "settings.h"
#include "win32/base.h"

class PushPlugin : public HosterPlugin {
 public:
  PushPlugin();
  ~PushPlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginPowerEvent(int, int) override {}
  void PluginSessionChangeEvent(int, int) override {}

  virtual int OnIpcMessage(unsigned type, const std::u16string& text, HANDLE message);
  virtual int OnRegister(const std::u16string& sid, HANDLE message);
  virtual int OnUnregister(const std::u16string& sid, HANDLE message);
  virtual bool CheckAccess(const std::u16string& sid, HANDLE message);
  virtual bool DelayLoadLibraries();
  virtual std::string GetConfigurationPath();
  virtual bool InitializePublicKey();

  static int OnChannelMessage(unsigned type, const void* payload, size_t length, HANDLE message,
                              void* context);

 private:
  uint32_t GetConfigurationDword(const std::u16string& name, uint32_t fallback);

  HANDLE stopEvent = nullptr;
  HANDLE server = nullptr;
  std::unique_ptr<ravelle::PublicKey> publicKey;
  std::unique_ptr<ravelle::Settings> configuration;
  std::unique_ptr<ravelle::PushClient> client;
};
