// NetworkIsolationHandlers: runs the programs other components register to run when the computer
// enters or leaves network isolation. Each value under one of three HKLM keys is one handler, its
// string data the program's full path; the key says how it starts: as every logged-on user, as a
// user-interface application in every session through the product's launcher, or as the service's
// own account. Programs start without arguments and are not waited for. The registrations are
// read anew on every run. No state; the applier runs it on its settings-change thread.
#pragma once

#include <string>

class NetworkIsolationHandlers {
 public:
  using Launcher = void (NetworkIsolationHandlers::*)(const std::u16string& path);

  NetworkIsolationHandlers() = default;
  virtual ~NetworkIsolationHandlers() = default;
  NetworkIsolationHandlers(const NetworkIsolationHandlers&) = delete;
  NetworkIsolationHandlers& operator=(const NetworkIsolationHandlers&) = delete;

  // Every handler of one key, in the order of enumeration, through the launcher.
  virtual void executeNetworkIsolationHandlers(const std::u16string& key, Launcher launcher);
  // The User, then the Ui, then the System handlers.
  virtual void executeAll();
  // Once in each logged-on session, as that session's user.
  virtual void launchAppForAllLoggedInUsers(const std::u16string& path);
  // Through the user-interface launcher in each logged-on session.
  virtual void launchUI(const std::u16string& path);
  // As the account of the host service, detached.
  virtual void launchSystem(const std::u16string& path);
};
