// WinFW, the applier that keeps the Windows Firewall in line with the settings provider: one of
// the provider's two delegates. Its settings-change thread takes a snapshot of the effective
// settings on every change, writes the current profile's rules, the defaults of the three network
// types and the whitelisted-process rules, runs the isolation handlers when the isolation state
// changes and publishes the firewall's status; it installs the six built-in rules once per start
// and removes its rules at the end when the product is uninstalled or the firewall deactivated.
// Threads: onFWSettingChanged on the store's notification thread (it only records the key);
// construction, start, stop and destruction on the plug-in thread; everything else on the
// settings-change thread, the only one that touches the Windows Firewall, so the rule operations
// take no lock of their own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "firewall_status_observer.h"
#include "fw_settings.h"
#include "network_isolation_handlers.h"
#include "win32/base.h"
#include "win32/guid.h"
#include "win_fw_event_monitor.h"
#include "winfw/netfw.h"
#include "winfw/pass.h"

class WinFW : public FWSettingsDelegate {
 public:
  // Initialises COM for the multithreaded apartment on the constructing thread and makes the
  // events; the object is usable even when COM cannot be initialised.
  WinFW();
  ~WinFW() override;
  WinFW(const WinFW&) = delete;
  WinFW& operator=(const WinFW&) = delete;

  // Records the key for the settings-change thread and wakes it; a key already pending is kept
  // once.
  void onFWSettingChanged(const std::u16string& key) override;
  // Opens the filtering-engine session, starts the status observer and the settings-change
  // thread with a full first pass pending; false (and nothing started) when the session cannot
  // be opened. Called once.
  virtual bool start(std::shared_ptr<FWSettings> settings);
  // Ends the settings-change thread (which removes the rules when uninstalling or deactivated),
  // the observer and the session, and releases the policy object. The object is not started
  // again.
  virtual void stop();

  // The body of the settings-change thread.
  virtual void onFWSettingsChangedThreadFunc();
  // One pass over the snapshot: rules, per-network defaults, isolation handlers, status.
  virtual void applyCurrentSettings(bool profileKeysChanged, bool reapplyForced);
  // The defaults of one Windows profile type (NET_FW_PROFILE2_...).
  virtual void applyDefaultNetworkSettings(NET_FW_PROFILE_TYPE2 profileType,
                                           const DefaultNetworkSettings& defaults, bool turnedOff);
  // The six built-in rules, not entered among the installed rules.
  virtual void applyNorvaneDefaultRules();
  // Serves the pending keys.
  virtual void onFWSettingChangedImpl();
  // The whitelisted-process rules in step with the whitelists of the store.
  virtual void onFennickWhitelistChanged();
  // Whether the last published status had the firewall on while the snapshot has it off.
  virtual bool wasFirewallTurnedOff(const FWCurrentSettings& snapshot);
  // The isolation state to publish.
  virtual bool isNetworkIsolationActive();
  // A new policy object; null (logged) when none can be made.
  virtual INetFwPolicy2* initializeFWPolicy();
  virtual void releaseFWPolicy();
  // Drops a policy object that stopped answering and makes a new one when the service runs;
  // whether a policy object exists afterwards.
  virtual bool isFwPolicyInterfaceAlive();
  // Starts the event monitor of the session; true whatever the monitor reported.
  virtual bool startMonitoringEvents(HANDLE engineHandle, const GUID& sessionKey);
  virtual std::shared_ptr<FirewallStatusObserver> createFWStatusObserver();
  virtual std::shared_ptr<NetworkIsolationHandlers> createNetworkIsolationHandlers();
  // Hands memory the filtering platform returned back to it.
  virtual void freeFwpmMemory(void** memory);
  // At the end of the settings-change thread: the applier's rules removed and the defaults reset
  // when the product is being uninstalled or the firewall is deactivated.
  virtual void handleRulesRemoval();

  // The name of the rule that lets a whitelisted program out: the prefix and the program's file
  // name, or the prefix and the whole path when another wanted path has the same file name
  // (ignoring case), so that neither program loses its rule.
  static std::u16string whitelistedProcessRuleName(const std::u16string& path,
                                                   const std::vector<std::u16string>& wanted);

  // The rules of the current profile into the Windows Firewall: outside rules switched on again
  // where the profile allows them, each wanted rule written, installed rules that left the
  // profile deleted, the installed list stored, outside rules switched off where not allowed.
  virtual void applyCurrentRules();
  // Writes one rule, creating it when the firewall has none of its name; records the name among
  // the installed rules when asked.
  virtual void applyFWRule(const FWRule& rule, bool recordAsInstalled);
  // A new rule object of the caller's own; null (logged) when none can be made.
  virtual INetFwRule* createNewFWRule();
  // Removes the rule of that name; true when the firewall has none of that name afterwards.
  virtual bool deleteFWRule(const std::u16string& name);
  // Deletes every installed rule that none of the wanted rules names.
  virtual void removeObsoleteRules(const std::vector<FWRule>& wanted);
  virtual bool shouldRestoreOtherRules(bool forced);
  virtual bool shouldDisableOtherRules();
  // Calls back with every rule of the firewall; true when it went through to the end, false when
  // it could not start, the collection failed midway or a stop cut it short.
  virtual bool enumerateAllFWRules(const std::function<void(INetFwRule*)>& callback);
  virtual void restoreDeletedNonNorvaneRules(bool forced);
  virtual void deleteNonNorvaneRules();
  // Clears what the rule does not want before its protocol changes, so that no value that does
  // not fit the new protocol is left.
  virtual void removeEmptyValuesFromFWRule(INetFwRule* object, const FWRule& rule);

  // The property writers: each reads the current value and writes only when it differs.
  void fwRule_SetName(const std::u16string& ruleName, INetFwRule* object,
                      const std::u16string& wanted);
  void fwRule_SetDescription(const std::u16string& ruleName, INetFwRule* object,
                             const std::u16string& wanted);
  void fwRule_SetGrouping(const std::u16string& ruleName, INetFwRule* object,
                          const std::u16string& wanted);
  void fwRule_SetApplicationName(const std::u16string& ruleName, INetFwRule* object,
                                 const std::u16string& wanted);
  void fwRule_SetServiceName(const std::u16string& ruleName, INetFwRule* object,
                             const std::u16string& wanted);
  void fwRule_SetRemotePorts(const std::u16string& ruleName, INetFwRule* object,
                             const std::u16string& wanted);
  void fwRule_SetRemoteAddresses(const std::u16string& ruleName, INetFwRule* object,
                                 const std::u16string& wanted);
  void fwRule_SetLocalPorts(const std::u16string& ruleName, INetFwRule* object,
                            const std::u16string& wanted);
  void fwRule_SetLocalAddresses(const std::u16string& ruleName, INetFwRule* object,
                                const std::u16string& wanted);
  void fwRule_SetInterfaceTypes(const std::u16string& ruleName, INetFwRule* object,
                                const std::u16string& wanted);
  void fwRule_IcmpTypesAndCodes(const std::u16string& ruleName, INetFwRule* object,
                                const std::u16string& wanted);
  void fwRule_SetEdgeTraversal(const std::u16string& ruleName, INetFwRule* object, bool allowed);
  bool fwRule_SetDirection(const std::u16string& ruleName, INetFwRule* object,
                           NET_FW_RULE_DIRECTION direction);
  void fwRule_SetProfiles(const std::u16string& ruleName, INetFwRule* object, LONG mask);
  void fwRule_SetEnabled(const std::u16string& ruleName, INetFwRule* object);
  bool fwRule_SetAction(const std::u16string& ruleName, INetFwRule* object, NET_FW_ACTION action);

 protected:
  // One pass of the writer over the firewall, from its construction to its destruction, for a
  // firewall that loads its filter once per pass (one whose policy offers IWinFwPass): the states
  // on the way are never loaded and the final one is loaded at once. Passes nest; only the
  // outermost one is told to the firewall. On the thread that makes the pass.
  class FirewallPass {
   public:
    explicit FirewallPass(WinFW& applier);
    ~FirewallPass();
    FirewallPass(const FirewallPass&) = delete;
    FirewallPass& operator=(const FirewallPass&) = delete;

   private:
    WinFW& mApplier;
    IWinFwPass* mPass = nullptr;
  };

  // Whether the applier's stop has been asked for; looking does not consume the request.
  bool stopRequested() const { return mStopRequested.load(); }
  // Publishes the state of a firewall whose policy cannot be reached: isolation off, policy not
  // applied.
  void publishNotRunningStatus();
  // Whether every store read of this thread since `mark` (an earlier unansweredStoreReads) was
  // answered; when one was not, the pass is postponed: it applies nothing more, its keys stay
  // pending and the thread runs it again once the store answers.
  bool storeAnsweredSince(uint64_t mark, const char16_t* function);
  bool startFWStatusObserver();
  void stopFWStatusObserver();
  // Ends the thread, the observer and the session; runs again without effect.
  void cleanup();
  // The engine session's handle; null when none is open.
  HANDLE engineHandleForTesting() const { return mEngineHandle; }

  std::shared_ptr<IFWSettingsProvider> mSettings;
  // The Windows Firewall's policy object (one reference of the applier's own); may be null.
  INetFwPolicy2* mFWPolicy = nullptr;
  // The snapshot last applied.
  FWCurrentSettings mCurrentSettings;
  // Set beside the stop event, so that a long walk over the rules can end early while the
  // request stays for the settings-change thread.
  std::atomic<bool> mStopRequested{false};
  // Set by a pass whose store reads were not all answered (settings-change thread only).
  bool mPassPostponed = false;
  // Postponed keys wait for the next try (settings-change thread only).
  bool mRetryPending = false;
  // The writer's passes open on the thread that makes them (FirewallPass).
  unsigned mPassDepth = 0;

  // Guards mChangedKeys, the creation and release of mFWPolicy, start and the end of cleanup.
  std::recursive_mutex mLock;
  std::set<std::u16string> mChangedKeys;
  HANDLE mChangedEvent = nullptr;  // auto-reset
  HANDLE mStopEvent = nullptr;     // auto-reset, set once
  std::thread mThread;
  std::shared_ptr<FirewallStatusObserver> mStatusObserver;
  // The engine's event monitor from start to cleanup; none when its subscription failed.
  std::shared_ptr<WinFWEventMonitor> mEventMonitor;
  HANDLE mEngineHandle = nullptr;
  GUID mSessionKey{};
  bool mComInitialized = false;
};
