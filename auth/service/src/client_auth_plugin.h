// ClientAuthPlugin: the client-authentication service's plug-in object in the service host. It
// reads its data folder from the plug-in configuration, builds the credential store, the token
// endpoint client and the token manager, loads the accounts of the active sessions, serves the
// channel "CLIENT_AUTH_SERVICE" with its access rules and runs the manager's refresh loop as its
// main function.
// Threads: initialise, main and uninitialise on the host's plug-in thread; stop, power and session
// events from other host threads; requests on the messaging library's threads, several at once.
// The object takes no lock of its own: the token manager and the credentials lock their state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/client_auth_message.h"
#include "caller_identity.h"
#include "credentials.h"
#include "norv/plugin_base.h"
#include "server_comm.h"
#include "settings_impl.h"
#include "storage.h"
#include "token_manager.h"
#include "win32/base.h"

namespace clientauth {

class ClientAuthPlugin : public HosterPlugin {
 public:
  ClientAuthPlugin();
  ~ClientAuthPlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginPowerEvent(int event, int data) override;
  void PluginSessionChangeEvent(int event, int data) override;

  // The messaging server's callback: 0 after a response was set, 1 otherwise.
  static int IpcCallback(unsigned messageType, const void* data, size_t size, HANDLE message,
                         void* context);
  // Answers one request; false for an unknown type (no response).
  bool HandleRequest(const ClientAuthMessage& request, ClientAuthMessage& reply, HANDLE message);

 private:
  bool DelayLoad();
  std::u16string GetPluginConfigurationString(const std::u16string& name);
  void CreateComponents(const std::u16string& dataPath, void* settingsHandle);
  void DestroyComponents();
  void LoadActiveSessions();

  void HandleLogin(const ClientAuthMessage& request, ClientAuthMessage& reply,
                   const CallerIdentity& caller);
  void HandleSetUserProfileName(const ClientAuthMessage& request, ClientAuthMessage& reply,
                                const CallerIdentity& caller);
  void HandleGetToken(ClientAuthMessage& reply, const CallerIdentity& caller);
  void HandleGetUserInfo(ClientAuthMessage& reply, const CallerIdentity& caller);
  void HandleGetUserProfileName(ClientAuthMessage& reply, const CallerIdentity& caller);
  void HandleRefreshNow(ClientAuthMessage& reply, const CallerIdentity& caller);
  void HandleSetPermanentToken(const ClientAuthMessage& request, ClientAuthMessage& reply,
                               const CallerIdentity& caller);

  HANDLE stopEvent_ = nullptr;  // manual reset, owned
  std::unique_ptr<SettingsImpl> settings_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<Credentials> credentials_;
  std::unique_ptr<ServerComm> serverComm_;
  std::unique_ptr<TokenManager> tokenManager_;
  HANDLE server_ = nullptr;
};

// The user SID string of a session; empty when nobody is logged on or it cannot be found.
std::string SessionUserSid(DWORD sessionId);

}  // namespace clientauth
