// WinFW, the applier that keeps the Windows Firewall in line with the settings provider: one of
// the provider's two delegates. This build holds the applier's frame (start succeeds, stop ends
// nothing yet) and its rule operations, which write the profile's rules property by property,
// delete the ones that left it and switch the rules of other software off and on again.
// Threads: onFWSettingChanged on the store's notification thread; start and stop on the plug-in
// thread; the rule operations on the settings-change thread, the only one that touches the
// Windows Firewall, so they take no lock of their own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fw_settings.h"
#include "winfw/netfw.h"

class WinFW : public FWSettingsDelegate {
 public:
  WinFW() = default;
  ~WinFW() override;
  WinFW(const WinFW&) = delete;
  WinFW& operator=(const WinFW&) = delete;

  void onFWSettingChanged(const std::u16string& key) override;
  // Starts applying the provider's settings; false when the applier cannot work.
  virtual bool start(std::shared_ptr<FWSettings> settings);
  virtual void stop();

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
  // Whether the applier's stop has been asked for; looking does not consume the request.
  bool stopRequested() const { return mStopRequested.load(); }

  std::shared_ptr<IFWSettingsProvider> mSettings;
  // The Windows Firewall's policy object (one reference of the applier's own); may be null.
  INetFwPolicy2* mFWPolicy = nullptr;
  // The snapshot last applied.
  FWCurrentSettings mCurrentSettings;
  // Set beside the stop event, so that a long walk over the rules can end early while the
  // request stays for the settings-change thread.
  std::atomic<bool> mStopRequested{false};
};
