// FWSettings, the firewall plug-in's gateway to the settings store: it opens the store handles,
// subscribes to the firewall keys and passes every change on to its delegates (the applier and the
// automatic profile selection), answers their questions about the effective settings, writes the
// firewall's status and the rule-name lists, and turns reapply requests into debounced increments
// of two trigger keys.
// Threads: the store's notification thread calls onSettingChanged, which runs the delegates; the
// delegates call the other operations from their own threads; the "locked" operations are
// serialised by one recursive mutex. The reapply-trigger thread runs from construction to
// destruction and touches only its events and a short-lived handle of its own.
// triggerFiltersReapply and triggerSettingsReapply may be called from any thread at any time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "automatic_profile_selection_settings.h"
#include "fw_dns_cache.h"
#include "fw_settings_model.h"
#include "rule_host_address_normalizer.h"
#include "win32/base.h"

// A receiver of every change of a subscribed firewall key.
class FWSettingsDelegate {
 public:
  virtual void onFWSettingChanged(const std::u16string& key) = 0;
  virtual ~FWSettingsDelegate() = default;
};

// What the applier, the automatic selection and the observers ask of the settings provider.
class IFWSettingsProvider {
 public:
  // `windows.firewall.activated` (default true), or isolation active.
  virtual bool isActivated() = 0;
  // The rules in force (locked).
  virtual std::vector<FWRule> getRules() = 0;
  // The rule-name lists kept in memory (locked); a key other than the three lists only logs.
  virtual void cachedRuleNamesAdd(const std::u16string& key, const std::u16string& name) = 0;
  virtual void cachedRuleNamesRemove(const std::u16string& key, const std::u16string& name) = 0;
  // Writes the list to the store (locked).
  virtual void cachedRuleNamesStore(const std::u16string& key) = 0;
  virtual std::vector<std::u16string> cachedRuleNamesGet(const std::u16string& key) = 0;
  virtual void triggerFiltersReapply() = 0;
  virtual void triggerSettingsReapply() = 0;
  // The effective settings, read in one pass (locked).
  virtual FWCurrentSettings getCurrentSettings() = 0;
  virtual std::u16string getCurrentProfileName() = 0;
  virtual void publishStatus(const FWCurrentSettings& settings, bool isolation, bool enabledByGpo,
                             bool serviceRunning) = 0;
  virtual bool isStatusEnabled() = 0;
  virtual bool isStatusWinfwEnabled() = 0;
  virtual bool isSensorActivated() = 0;
  virtual bool isDnsIsolation() = 0;
  virtual AutomaticProfileSelectionSettings getAutomaticProfileSelectionSettings() = 0;
  virtual std::vector<std::u16string> getWhitelistedProcesses() = 0;
  virtual void setCurrentAutoselectedProfileName(const std::u16string& name) = 0;
  virtual std::vector<FWRule> getBuiltInRules() = 0;
  // How many store reads of the calling thread got no answer (the store unreachable, failing or
  // refusing) since the thread began; a value that is merely missing was answered. A caller
  // compares the count around its reads to tell "nothing there" from "could not read".
  virtual uint64_t unansweredStoreReads() = 0;
  virtual ~IFWSettingsProvider() = default;
};

class FWSettings : public IFWSettingsProvider {
 public:
  using DelegateList = std::vector<std::shared_ptr<FWSettingsDelegate>>;

  // Creates the events and starts the reapply-trigger thread.
  FWSettings();
  // Stops (when not stopped yet) and joins the reapply-trigger thread.
  ~FWSettings() override;
  FWSettings(const FWSettings&) = delete;
  FWSettings& operator=(const FWSettings&) = delete;

  // Binds the settings client, opens both handles, subscribes the firewall keys and loads the
  // rule-name lists; false (logged) when the library or a handle is not available. Called once.
  bool start(const DelegateList& delegates);
  // Ends the reapply-trigger thread, closes both handles and drops the delegates. Once it has
  // returned no delegate is called any more. It waits for the notifications under way, so a
  // delegate must not call it from onFWSettingChanged.
  void stop();

  bool isActivated() override;
  std::vector<FWRule> getRules() override;
  void cachedRuleNamesAdd(const std::u16string& key, const std::u16string& name) override;
  void cachedRuleNamesRemove(const std::u16string& key, const std::u16string& name) override;
  void cachedRuleNamesStore(const std::u16string& key) override;
  std::vector<std::u16string> cachedRuleNamesGet(const std::u16string& key) override;
  void triggerFiltersReapply() override;
  void triggerSettingsReapply() override;
  FWCurrentSettings getCurrentSettings() override;
  std::u16string getCurrentProfileName() override;
  void publishStatus(const FWCurrentSettings& settings, bool isolation, bool enabledByGpo,
                     bool serviceRunning) override;
  bool isStatusEnabled() override;
  bool isStatusWinfwEnabled() override;
  bool isSensorActivated() override;
  bool isDnsIsolation() override;
  AutomaticProfileSelectionSettings getAutomaticProfileSelectionSettings() override;
  std::vector<std::u16string> getWhitelistedProcesses() override;
  void setCurrentAutoselectedProfileName(const std::u16string& name) override;
  std::vector<FWRule> getBuiltInRules() override;
  uint64_t unansweredStoreReads() override;

  // The store's subscription callback: every delegate in list order gets the changed path.
  virtual void onSettingChanged(const char16_t* path, int valueType, const void* value);
  // Reads one element of a `rules` or `additional_rules` array into `rule`; false (and the rule
  // written to the rejected-rule log) when it cannot be used. Addresses are normalised only for
  // an enabled rule.
  virtual bool readFWRule(void* ruleObject, FWRule& rule);
  // A new normaliser whose host resolver is the provider's DNS cache (resolveHostAddresses).
  virtual std::shared_ptr<norv::RuleHostAddressNormalizer> createRuleHostAddressNormalizer();

  // The address list through the normaliser; empty without one.
  std::u16string normalizeAddresses(const std::u16string& addresses);

  bool isNetworkIsolationActive();

  // The host resolver of the rules' address normaliser: the DNS cache's addresses of a host name,
  // empty without a cache (before start, after stop, or when the cache could not be made).
  std::vector<std::u16string> resolveHostAddresses(const std::u16string& host);

  // Whether the reading and the writing handle are open.
  bool handlesOpenForTesting();

  // The keys the provider subscribes to, in order.
  static const std::vector<std::u16string>& SubscribedKeys();

 private:
  // Body of the reapply-trigger thread.
  void triggerReapplyFiltersThreadFunc();
  static void OnZendraChange(const char16_t* path, int type, const void* value, void* context);
  void cacheRuleNamesFromZendraArray(const std::u16string& key);
  static void triggerIntSettingChange(const std::u16string& key);
  // The current profile's object (the isolation record while isolating); null when there is none.
  void* getCurrentProfileObject();
  // The member of the current profile object (a rules array), logged and null when there is no
  // profile or no such member.
  void* getCurrentProfileRulesObject(const std::u16string& member);
  // Appends the usable, enabled and valid rules of the array to `rules`.
  void readRulesFromRulesArray(void* array, std::vector<FWRule>& rules);
  // Counts a read of the calling thread that got no answer.
  static void noteRead(int error);
  bool readBool(const char16_t* path, bool defaultValue);
  std::u16string readString(const char16_t* path);

  std::recursive_mutex lock_;  // guards the handles, the rule-name lists and stopped_
  HANDLE stopEvent_;           // manual-reset
  HANDLE filtersTrigger_;      // manual-reset
  HANDLE settingsTrigger_;     // manual-reset
  void* readHandle_ = nullptr;
  void* writeHandle_ = nullptr;
  bool stopped_ = false;
  // A rule-name list in order, with where each name occurs in it (first occurrence first), so
  // that a pass over a thousand rules neither searches the list for every name it adds nor moves
  // the rest of it for every name it removes.
  struct RuleNameList {
    std::list<std::u16string> names;
    std::unordered_map<std::u16string, std::vector<std::list<std::u16string>::iterator>>
        occurrences;
    std::vector<std::u16string> ordered() const { return {names.begin(), names.end()}; }
  };
  std::map<std::u16string, RuleNameList> ruleNames_;
  // The cache of the rules' host names, from start to stop; its refresh thread calls
  // onSettingChanged as for a change of the profiles. Guarded by lock_.
  std::shared_ptr<norv::FwDnsCache> dnsCache_;
  // The rules' address normaliser, from start to stop; its resolver is resolveHostAddresses.
  // Guarded by lock_.
  std::shared_ptr<norv::RuleHostAddressNormalizer> normalizer_;

  // The delegates have a lock of their own, so that a notification never waits for the provider's
  // lock and stop can wait for the notifications in flight without holding it.
  std::mutex delegatesLock_;  // guards delegates_, notifying_ and delegatesClosed_
  std::condition_variable notificationsDone_;
  DelegateList delegates_;
  int notifying_ = 0;             // notifications walking their copy of the list
  bool delegatesClosed_ = false;  // set by stop: no notification starts afterwards

  std::thread triggerThread_;
};
