/*
 * Connects the firewall to the settings store: it reads the current settings and profile,
 * publishes status, caches lists of rule names and passes changes on to delegates. start opens a
 * read and a write handle, creates the DNS cache and subscribes; a change then runs from
 * OnZendraChange through onSettingChanged to the delegates, and a change of the DNS cache joins
 * the same path. Store access and the cached lists are guarded by one recursive lock, the
 * delegates by a second lock that is not held while they are called. Requests to reapply take
 * another way: they set an event, and a thread that lives as long as the object waits a little and
 * then changes a counter in the store. stop is final, and start refuses to run after it.
 */
#include "fw_settings.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "fw_constants.h"
#include "norv/logging/log_message.h"
#include "rule_name_list.h"
#include "win32/sync.h"
#include "zendra_access.h"

using norv::logging::LogMessage;

namespace {

constexpr char16_t kReadClient[] = u"Brastow";
constexpr char16_t kWriteClient[] = u"Brastow_set";
constexpr char16_t kTriggerClient[] = u"FWSettings_triggerSettingsChanged";

// The two reapply counters. Their numbers carry no meaning; triggerIntSettingChange only makes
// sure that they change.
constexpr char16_t kTriggerFiltersReapply[] = u"windows.firewall.trigger_filters_reapply";
constexpr char16_t kTriggerSettingsReapply[] = u"windows.firewall.trigger_settings_reapply";
constexpr char16_t kProfiles[] = u"windows.firewall.profiles";
constexpr char16_t kCurrentProfileName[] = u"windows.firewall.current_profile_name";
constexpr char16_t kAutoselectedProfileName[] =
    u"windows.firewall.current_autoselected_profile_name";
constexpr char16_t kWinfwEnabled[] = u"windows.firewall.winfw_enabled";
constexpr char16_t kEnabled[] = u"windows.firewall.enabled";
constexpr char16_t kActivated[] = u"windows.firewall.activated";
constexpr char16_t kAutomaticSelection[] = u"windows.firewall.automatic_profile_selection";
constexpr char16_t kAutomaticSelectionEnabled[] =
    u"windows.firewall.automatic_profile_selection.enabled";
constexpr char16_t kIsolation[] = u"windows.firewall.network_isolation";
constexpr char16_t kIsolationEnabled[] = u"windows.firewall.network_isolation.enabled";
constexpr char16_t kIsolationLocalEnabled[] = u"windows.firewall.network_isolation.local.enabled";
constexpr char16_t kIsolationAllowOtherRules[] =
    u"windows.firewall.network_isolation.allow_other_rules";
constexpr char16_t kIsolationProfileName[] = u"windows.firewall.network_isolation.profile_name";
// Despite its "status." prefix this value is only read here, as are the two process lists below;
// publishStatus does not write them.
constexpr char16_t kDnsIsolation[] = u"status.windows.firewall.network_isolation.dns_isolation";
constexpr char16_t kSensorActivated[] = u"windows.sensor.activated";
constexpr char16_t kWhitelistedProcesses[] =
    u"status.windows.firewall.network_isolation.whitelisted_processes";
constexpr char16_t kAdditionalWhitelistedProcesses[] =
    u"status.windows.firewall.network_isolation.additional_whitelisted_processes";
// Both written and read here: publishStatus stores the isolation state that was last published,
// and getCurrentSettings compares it with the present one.
constexpr char16_t kProfileIsolationStatus[] =
    u"status.windows.firewall.network_isolation.profile_isolation";
constexpr char16_t kStatusSecurityLevel[] = u"status.windows.firewall.current_security_level";
constexpr char16_t kStatusSecurityLevelName[] =
    u"status.windows.firewall.current_security_level_name";
constexpr char16_t kStatusCombinedEnabled[] = u"status.windows.firewall.combined.enabled";
constexpr char16_t kStatusEnabled[] = u"status.windows.firewall.enabled";
constexpr char16_t kStatusWinfwEnabled[] = u"status.windows.firewall.winfw_enabled";
constexpr char16_t kStatusIsolationEnabled[] = u"status.windows.firewall.network_isolation.enabled";
constexpr char16_t kStatusEnabledByGpo[] = u"status.windows.firewall.enabled_by_gpo";

// The DNS cache of the host rules: its refresh interval after a pass with a change, and how long an
// address that is no longer given stays.
constexpr uint64_t kDnsRefreshAfterChangeMs = 10000;
constexpr uint32_t kDnsAddressLifetimeMinutes = 240;

// Debounce times of the two reapply triggers.
constexpr DWORD kFiltersReapplyDelayMs = 5000;
constexpr DWORD kSettingsReapplyDelayMs = 2000;

// The store reads of this thread that got no answer (unansweredStoreReads).
thread_local uint64_t tUnansweredReads = 0;

// Reads the per-network defaults below `member` of a profile object; each flag keeps the value it
// holds when the field is missing or of another type.
void ReadNetworkDefaults(void* profile, const std::u16string& member,
                         DefaultNetworkSettings& settings) {
  struct Flag {
    const char16_t* name;
    bool* value;
  };
  const Flag flags[] = {
      {u"fw_enabled", &settings.fw_enabled},
      {u"block_all_inbound", &settings.block_all_inbound},
      {u"allow_unknown_inbound", &settings.allow_unknown_inbound},
      {u"allow_unknown_outbound", &settings.allow_unknown_outbound},
      {u"allow_interactive_notifications", &settings.allow_interactive_notifications},
      {u"allow_unicast_responses_to_multicast", &settings.allow_unicast_responses_to_multicast}};
  for (const Flag& flag : flags) {
    int error = 0;
    // The member name is extended to a path inside the profile object, for example
    // "defaults.public_network.fw_enabled".
    std::u16string path = member + u"." + flag.name;
    // The present value is passed as the default, and the result is taken over only without an
    // error, so the initial values of DefaultNetworkSettings are what a profile with missing
    // fields ends up with.
    bool value = fwkeltra::TolmZendra_ObjectGetBool(profile, path.c_str(), *flag.value, &error);
    if (error == 0) *flag.value = value;
  }
  // Unlike the flags, the list is replaced by whatever the read returns.
  settings.excluded_interfaces =
      Zendra::getStrArrayFromObject(profile, member + u".excluded_interfaces");
}

}  // namespace

// The events are manual-reset, so a trigger stays set during the thread's delay until the thread
// resets it, and the stop event stays set for both places that wait on it. The thread starts in
// the body, after the events exist, because it copies their handles at once. It runs before start
// is called, so early reapply requests are served too.
FWSettings::FWSettings()
    : stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      filtersTrigger_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      settingsTrigger_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  triggerThread_ = std::thread([this] { triggerReapplyFiltersThreadFunc(); });
}

// The order matters: stop sets the event that ends the thread, the join waits for it, and only
// then are the handles closed that the thread waits on. stop may have been called before; a second
// run finds no delegates, cache or handles left.
FWSettings::~FWSettings() {
  stop();
  if (triggerThread_.joinable()) triggerThread_.join();
  for (HANDLE event : {stopEvent_, filtersTrigger_, settingsTrigger_})
    if (event != nullptr) CloseHandle(event);
}

// The keys that start subscribes to. Automatic selection and isolation are listed as whole
// objects, without separate entries for the flags below them that the getters read.
const std::vector<std::u16string>& FWSettings::SubscribedKeys() {
  static const std::vector<std::u16string> keys = {kTriggerFiltersReapply,
                                                   kTriggerSettingsReapply,
                                                   kProfiles,
                                                   kCurrentProfileName,
                                                   kAutoselectedProfileName,
                                                   kWinfwEnabled,
                                                   kEnabled,
                                                   kActivated,
                                                   kAutomaticSelection,
                                                   kIsolation,
                                                   kDnsIsolation,
                                                   kSensorActivated,
                                                   kWhitelistedProcesses,
                                                   kAdditionalWhitelistedProcesses};
  return keys;
}

// Fails when the library cannot be loaded or a handle cannot be opened, and after stop. Trouble
// with the DNS cache, the normalizer or a subscription is logged only, and the provider runs
// without that part. A handle opened before a failure stays open until stop closes it.
bool FWSettings::start(const DelegateList& delegates) {
  static constexpr const char16_t* kFunction = u"FWSettings::start";
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (stopped_) return false;
  {
    // The delegates are in place before the first subscription, so a notification that arrives
    // while start is still running already finds them.
    std::lock_guard<std::mutex> delegatesGuard(delegatesLock_);
    delegates_ = delegates;
  }
  DelayLoadErrorInfo loadError{};
  if (fwkeltra::LoadZendraLibrary(&loadError) != 0) {
    LogMessage(kLevelError, kFunction)
        << "Failed to delay load zendra library! Error=" << static_cast<unsigned>(loadError.code);
    return false;
  }
  for (auto [handle, client] :
       {std::pair{&readHandle_, kReadClient}, std::pair{&writeHandle_, kWriteClient}}) {
    int error = 0;
    *handle =
        fwkeltra::TolmZendra_OpenHandle(kZendraProduct, kZendraMachineAccount, client, &error);
    if (*handle == nullptr) {
      // A null handle may come without an error code; 1 is logged then, so that the message does
      // not name the code for success.
      LogMessage(kLevelError, kFunction) << "Failed to open zendra handle. Error = "
                                         << fwkeltra::ErrorName(error != 0 ? error : 1);
      return false;
    }
  }
  try {
    dnsCache_ = std::make_shared<norv::FwDnsCache>(
        kDnsRefreshAfterChangeMs,
        [this] {
          LogMessage(kLevelDebug, u"FWSettings::onDnsCacheChanged") << "Dns cache changed";
          // A changed address is reported as a change of the profiles, because the rules with host
          // names live there and have to be resolved again. onSettingChanged uses neither the type
          // nor the value, so 0 and null will do.
          onSettingChanged(kProfiles, 0, nullptr);
        },
        kDnsAddressLifetimeMinutes);
  } catch (const std::exception& e) {
    // Without the cache every rule that names addresses is left out.
    LogMessage(kLevelError, kFunction) << e.what();
  }
  try {
    // Made only when the cache exists; without it normalizer_ stays empty.
    if (dnsCache_) normalizer_ = createRuleHostAddressNormalizer();
  } catch (const std::exception& e) {
    LogMessage(kLevelError, kFunction) << e.what();
  }
  for (const std::u16string& key : SubscribedKeys()) {
    // The object itself is the context that OnZendraChange casts back, so it must outlive the
    // subscriptions.
    int result =
        fwkeltra::TolmZendra_Subscribe(readHandle_, key.c_str(), &FWSettings::OnZendraChange, this);
    if (result != 0)
      LogMessage(kLevelError, kFunction)
          << "Failed to subscribe to " << key << ". Error: " << fwkeltra::ErrorName(result);
  }
  // Needs the read handle, and has to happen before the cachedRuleNames methods are used: they
  // know only the keys that were loaded here or by a later call.
  for (const char16_t* key : fw_constants::kRuleNameListKeys) cacheRuleNamesFromZendraArray(key);
  return true;
}

// Works in a fixed order: wake the thread, shut out new notifications and wait for running ones,
// drop the DNS cache, then close the handles. It must not be called from a delegate's
// onFWSettingChanged, since it would wait for the very notification it is running in.
void FWSettings::stop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  {
    // From here on a notification walks no list; those already walking one end first.
    std::unique_lock<std::mutex> guard(delegatesLock_);
    delegatesClosed_ = true;
    delegates_.clear();
    // lock_ is not held during this wait, because a delegate that is still running may call
    // getters that need it.
    notificationsDone_.wait(guard, [this] { return notifying_ == 0; });
  }
  std::shared_ptr<norv::FwDnsCache> cache;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    normalizer_.reset();
    // From here on resolveHostAddresses finds no cache and returns an empty list.
    cache = std::move(dnsCache_);
  }
  // Its refresh thread ends outside the lock: a lookup that resolves under the lock would
  // otherwise hold up the stop, and the callback it may be running needs no lock of the provider.
  cache.reset();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Set under the lock that start holds throughout, so a start either finishes before this point,
  // and its handles are closed below, or sees the flag and refuses.
  stopped_ = true;
  for (void** handle : {&readHandle_, &writeHandle_}) {
    if (*handle != nullptr) fwkeltra::TolmZendra_CloseHandle(*handle);
    *handle = nullptr;
  }
}

bool FWSettings::handlesOpenForTesting() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return readHandle_ != nullptr || writeHandle_ != nullptr;
}

void FWSettings::OnZendraChange(const char16_t* path, int type, const void* value, void* context) {
  static_cast<FWSettings*>(context)->onSettingChanged(path, type, value);
}

// Calls the delegates on a copy of the list and without delegatesLock_, so they may take their
// time without blocking other notifications. notifying_ counts the calls under way, and stop waits
// until it is back to 0.
void FWSettings::onSettingChanged(const char16_t* path, int valueType, const void* value) {
  DelegateList delegates;
  {
    std::lock_guard<std::mutex> guard(delegatesLock_);
    if (delegatesClosed_) return;
    delegates = delegates_;
    ++notifying_;
  }
  // The count is lowered in a destructor so that it also drops when a delegate throws; otherwise
  // stop would wait forever.
  struct Done {
    FWSettings* self;
    ~Done() {
      std::lock_guard<std::mutex> guard(self->delegatesLock_);
      if (--self->notifying_ == 0) self->notificationsDone_.notify_all();
    }
  } done{this};
  // A null path is passed on as an empty key.
  const std::u16string key = path != nullptr ? std::u16string(path) : std::u16string();
  for (const auto& delegate : delegates)
    if (delegate) delegate->onFWSettingChanged(key);
}

void FWSettings::noteRead(int error) {
  // A missing value, or one of another kind, is the store's answer; anything else (the store
  // unreachable or failing, the handle closed, the access refused) says nothing about the value.
  if (error != TolmZendraError_Success && error != TolmZendraError_NotFound &&
      error != TolmZendraError_InvalidType)
    ++tUnansweredReads;
}

// The count belongs to the calling thread and is never reset. To learn whether a series of reads
// can be relied on, take the count before and after it on the same thread: if it went from 3 to 4,
// one read got no answer and its result says nothing about the stored value.
uint64_t FWSettings::unansweredStoreReads() { return tUnansweredReads; }

bool FWSettings::readBool(const char16_t* path, bool defaultValue) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int error = 0;
  const bool value = fwkeltra::TolmZendra_GetBool(readHandle_, path, defaultValue, &error);
  noteRead(error);
  return value;
}

std::u16string FWSettings::readString(const char16_t* path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int error = 0;
  std::u16string value =
      fwkeltra::TakeString(fwkeltra::TolmZendra_GetString(readHandle_, path, u"", &error));
  noteRead(error);
  return value;
}

// Gives an empty list before start, after stop and when the cache could not be created, so an
// empty result does not prove that the host has no address.
std::vector<std::u16string> FWSettings::resolveHostAddresses(const std::u16string& host) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::shared_ptr<norv::FwDnsCache> cache = dnsCache_;
  return cache ? cache->getAddresses(host) : std::vector<std::u16string>{};
}

bool FWSettings::isNetworkIsolationActive() {
  return readBool(kIsolationEnabled, false) || readBool(kIsolationLocalEnabled, false);
}

// Counts as activated when the flag is missing, and isolation makes it true whatever the flag
// says.
bool FWSettings::isActivated() { return readBool(kActivated, true) || isNetworkIsolationActive(); }

// Isolation comes first, then the automatically selected name, then the configured one. Automatic
// selection without a chosen name yet falls through to the configured name. The lock spans the
// reads, which take it again themselves; this is why it is recursive.
std::u16string FWSettings::getCurrentProfileName() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (isNetworkIsolationActive()) return readString(kIsolationProfileName);
  if (readBool(kAutomaticSelectionEnabled, false)) {
    std::u16string selected = readString(kAutoselectedProfileName);
    if (!selected.empty()) return selected;
  }
  return readString(kCurrentProfileName);
}

// The caller owns the returned object and must release it, as getCurrentSettings does with an
// ObjectHolder. Under isolation the isolation object itself takes the place of the profile. Null
// means that a read failed, that the stored profiles are no array, or that none has the current
// name.
void* FWSettings::getCurrentProfileObject() {
  static constexpr const char16_t* kFunction = u"FWSettings::getCurrentProfileObject";
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int error = 0;
  if (isNetworkIsolationActive()) {
    void* isolation = fwkeltra::TolmZendra_GetObject(readHandle_, kIsolation, &error);
    if (isolation == nullptr) {
      // A null object without an error code would look like a successful read to noteRead, so it
      // is counted as a general failure. A missing object keeps its own code and is not counted as
      // unanswered.
      noteRead(error != 0 ? error : TolmZendraError_GenericFailure);
      LogMessage(kLevelWarning, kFunction)
          << "Error reading " << kIsolation << ": " << fwkeltra::ErrorName(error);
    }
    return isolation;
  }
  const std::u16string name = getCurrentProfileName();
  fwkeltra::ObjectHolder profiles(fwkeltra::TolmZendra_GetObject(readHandle_, kProfiles, &error));
  if (!profiles) {
    noteRead(error != 0 ? error : TolmZendraError_GenericFailure);
    LogMessage(kLevelWarning, kFunction)
        << "Error reading " << kProfiles << ": " << fwkeltra::ErrorName(error);
    return nullptr;
  }
  if (!fwkeltra::TolmZendra_ObjectIsArray(profiles.get())) return nullptr;
  intptr_t size = fwkeltra::TolmZendra_ArrayGetSize(profiles.get());
  for (intptr_t index = 0; index < size; ++index) {
    fwkeltra::ObjectHolder item(
        fwkeltra::TolmZendra_ArrayGetItem(profiles.get(), static_cast<size_t>(index), &error));
    if (!item) {
      LogMessage(kLevelError, kFunction)
          << "Failed to get profile for item " << static_cast<long long>(index) << ": "
          << fwkeltra::ErrorName(error);
      // An unreadable entry does not end the search; the wanted profile may follow it.
      continue;
    }
    std::u16string profileName = fwkeltra::TakeString(
        fwkeltra::TolmZendra_ObjectGetString(item.get(), u"profile_name", u"", nullptr));
    // The first profile of that name wins. release hands the object to the caller, while the
    // holders free the entries passed over.
    if (profileName == name) return item.release();
  }
  return nullptr;
}

// Holds the lock throughout, so the nested reads cannot be interleaved with a stop that closes the
// handles. If the firewall is off or the profile cannot be had, the result still carries the flags
// and the profile name, and the network settings keep their initial values.
FWCurrentSettings FWSettings::getCurrentSettings() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  FWCurrentSettings settings;
  const bool isolation = isNetworkIsolationActive();
  settings.network_isolation = isolation;
  // Isolation switches the firewall on even if the two flags say otherwise; without it both must
  // be true, which they are when missing.
  settings.enabled = isolation || (readBool(kEnabled, true) && readBool(kActivated, true));
  settings.winfw_enabled = isolation || readBool(kWinfwEnabled, true);
  settings.isolation_allow_other_rules = readBool(kIsolationAllowOtherRules, true);
  // Compares with the state last written by publishStatus. When isolation has just been turned on,
  // true is compared with a stored false and gives true; after publishStatus has stored true, the
  // next call gives false. Publishing before reading would hide the change.
  settings.isolation_changed = isolation != readBool(kProfileIsolationStatus, false);
  settings.profile_name = getCurrentProfileName();
  if (!settings.enabled) return settings;
  fwkeltra::ObjectHolder profile(getCurrentProfileObject());
  if (!profile) return settings;
  int error = 0;
  bool allowOtherRules =
      fwkeltra::TolmZendra_ObjectGetBool(profile.get(), u"allow_other_rules", true, &error);
  settings.allow_other_rules = error == 0 ? allowOtherRules : true;
  settings.profile_visible_name = fwkeltra::TakeString(
      fwkeltra::TolmZendra_ObjectGetString(profile.get(), u"profile_visible_name", u"", nullptr));
  if (isolation) {
    // Isolation uses one fixed set of defaults for all three networks and ignores any in the
    // stored object.
    settings.public_network = settings.private_network = settings.domain_network =
        DefaultNetworkSettings::ForIsolation();
  } else {
    ReadNetworkDefaults(profile.get(), u"defaults.public_network", settings.public_network);
    ReadNetworkDefaults(profile.get(), u"defaults.private_network", settings.private_network);
    ReadNetworkDefaults(profile.get(), u"defaults.domain_network", settings.domain_network);
  }
  return settings;
}

// `isolation` and settings.network_isolation are separate inputs and go to separate keys: the
// first is published as the isolation status, the second is what the next getCurrentSettings
// compares with.
void FWSettings::publishStatus(const FWCurrentSettings& settings, bool isolation, bool enabledByGpo,
                               bool serviceRunning) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Zendra::setString(readHandle_, kStatusSecurityLevel, settings.profile_name);
  Zendra::setString(readHandle_, kStatusSecurityLevelName, settings.profile_visible_name);
  // True only if everything is on at once: with the firewall turned off for public networks alone,
  // the combined status is already false.
  const bool combined = settings.enabled && settings.winfw_enabled &&
                        settings.public_network.fw_enabled && settings.private_network.fw_enabled &&
                        settings.domain_network.fw_enabled && serviceRunning;
  Zendra::setBool(combined, readHandle_, kStatusCombinedEnabled);
  Zendra::setBool(settings.enabled, readHandle_, kStatusEnabled);
  Zendra::setBool(settings.winfw_enabled, readHandle_, kStatusWinfwEnabled);
  Zendra::setBool(isolation, readHandle_, kStatusIsolationEnabled);
  Zendra::setBool(enabledByGpo, readHandle_, kStatusEnabledByGpo);
  Zendra::setBool(settings.network_isolation, readHandle_, kProfileIsolationStatus);
}

// Returns what was last published, not what the settings ask for now; false when nothing was
// published yet.
bool FWSettings::isStatusEnabled() { return readBool(kStatusEnabled, false); }
bool FWSettings::isStatusWinfwEnabled() { return readBool(kStatusWinfwEnabled, false); }
bool FWSettings::isSensorActivated() { return readBool(kSensorActivated, false); }
bool FWSettings::isDnsIsolation() { return readBool(kDnsIsolation, false); }

AutomaticProfileSelectionSettings FWSettings::getAutomaticProfileSelectionSettings() {
  static constexpr const char16_t* kFunction = u"FWSettings::getAutomaticProfileSelectionSettings";
  std::lock_guard<std::recursive_mutex> guard(lock_);
  AutomaticProfileSelectionSettings settings;
  int error = 0;
  fwkeltra::ObjectHolder object(
      fwkeltra::TolmZendra_GetObject(readHandle_, kAutomaticSelection, &error));
  if (!object) {
    // Settings that cannot be read come back with their initial values; only the count tells the
    // caller that the store gave no answer.
    noteRead(error != 0 ? error : TolmZendraError_GenericFailure);
    LogMessage(kLevelWarning, kFunction)
        << "Settings cannot be read: " << fwkeltra::ErrorName(error);
    return settings;
  }
  settings.initializeFromZendraObject(object.get());
  return settings;
}

std::vector<std::u16string> FWSettings::getWhitelistedProcesses() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int error = 0;
  std::vector<std::u16string> processes =
      Zendra::getStrArray(readHandle_, kWhitelistedProcesses, &error);
  // The error is noted after each of the two reads, because the second reuses the variable and
  // would cover up a failure of the first.
  noteRead(error);
  for (std::u16string& process :
       Zendra::getStrArray(readHandle_, kAdditionalWhitelistedProcesses, &error))
    processes.push_back(std::move(process));
  noteRead(error);
  return processes;
}

// The name takes effect in getCurrentProfileName only while automatic selection is on and
// isolation is off. An empty name makes that method use the configured profile.
void FWSettings::setCurrentAutoselectedProfileName(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Zendra::setString(writeHandle_, kAutoselectedProfileName, name);
}

// Replaces the cached list of a key by the stored one. A list that is missing from the store is
// normal and gives an empty list without a message. The entry is created even if nothing could be
// read, which makes the key known to the other cachedRuleNames methods.
void FWSettings::cacheRuleNamesFromZendraArray(const std::u16string& key) {
  static constexpr const char16_t* kFunction = u"FWSettings::cacheRuleNamesFromZendraArray";
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::u16string> names;
  int error = 0;
  std::string text = fwkeltra::TakeString(
      fwkeltra::TolmZendra_GetObjectAsStringUtf8(readHandle_, key.c_str(), &error));
  noteRead(error);
  if (error == 0) {
    std::string reason;
    if (!rule_name_list::Parse(text, names, reason))
      LogMessage(kLevelWarning, kFunction) << "Reading " << key << " error: " << reason;
  } else if (error == TolmZendraError_InvalidType) {
    // A plain value where the list belongs is no list either.
    LogMessage(kLevelWarning, kFunction)
        << "Reading " << key << " error: " << fwkeltra::ErrorName(error);
  }
  // names keeps the order and occurrences maps a name to its positions there, so that adding and
  // removing need no search through the list. Both have to be changed together.
  RuleNameList& list = ruleNames_[key];
  list.occurrences.clear();
  list.names.clear();
  for (std::u16string& name : names) {
    list.names.push_back(std::move(name));
    auto at = std::prev(list.names.end());
    // Stores an iterator into names, which relies on iterators staying valid while other elements
    // are added or erased. Stored duplicates are kept: for a, b, a the name a gets two positions
    // in order.
    list.occurrences[*at].push_back(at);
  }
}

// Changes the cache only; cachedRuleNamesStore writes it to the store.
void FWSettings::cachedRuleNamesAdd(const std::u16string& key, const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto list = ruleNames_.find(key);
  if (list == ruleNames_.end()) {
    LogMessage(kLevelWarning, u"FWSettings::cachedRuleNamesAdd") << "Unknown array name: " << key;
    return;
  }
  // The lookup creates an empty entry for a new name, which is filled below. Since removal drops
  // entries that become empty, an empty one here means that the name is new.
  auto& occurrences = list->second.occurrences[name];
  // A name already in the list is not added again, so duplicates can only come from the store.
  if (!occurrences.empty()) return;
  list->second.names.push_back(name);
  occurrences.push_back(std::prev(list->second.names.end()));
}

void FWSettings::cachedRuleNamesRemove(const std::u16string& key, const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto list = ruleNames_.find(key);
  if (list == ruleNames_.end()) {
    LogMessage(kLevelWarning, u"FWSettings::cachedRuleNamesRemove")
        << "Unknown array name: " << key;
    return;
  }
  auto counted = list->second.occurrences.find(name);
  if (counted == list->second.occurrences.end()) return;
  // The first occurrence goes, as a search of the list in order would find it.
  auto& at = counted->second;
  // The element is erased through its stored position, which must then leave occurrences too, as
  // it no longer points to anything. From a, b, a this makes b, a, and a second call leaves b.
  list->second.names.erase(at.front());
  at.erase(at.begin());
  if (at.empty()) list->second.occurrences.erase(counted);
}

// Returns a list of its own, so the caller can use it after the lock is released.
std::vector<std::u16string> FWSettings::cachedRuleNamesGet(const std::u16string& key) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto list = ruleNames_.find(key);
  if (list == ruleNames_.end()) {
    LogMessage(kLevelWarning, u"FWSettings::cachedRuleNamesGet") << "Unknown array name: " << key;
    return {};
  }
  return list->second.ordered();
}

// Writes the whole cached list over the stored one. A failed write is only logged, and the cache
// keeps its content, so a later call can try again.
void FWSettings::cachedRuleNamesStore(const std::u16string& key) {
  static constexpr const char16_t* kFunction = u"FWSettings::cachedRuleNamesStore";
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto list = ruleNames_.find(key);
  if (list == ruleNames_.end()) {
    LogMessage(kLevelWarning, kFunction) << "Unknown array name: " << key;
    return;
  }
  std::string text = rule_name_list::Serialize(list->second.ordered());
  int result =
      fwkeltra::TolmZendra_SetObjectFromStringUtf8(writeHandle_, key.c_str(), text.c_str());
  if (result == TolmZendraError_InvalidType) {
    // The store keeps the kind of a stored value: a value of another kind where the list belongs
    // (one that could not be read as a list) is removed, so that the list replaces it.
    LogMessage(kLevelWarning, kFunction) << "Replacing a value of another kind at " << key;
    fwkeltra::TolmZendra_DeleteValue(writeHandle_, key.c_str());
    // The result of this second write is the one that counts; if the removal did not work, the
    // trouble shows here.
    result = fwkeltra::TolmZendra_SetObjectFromStringUtf8(writeHandle_, key.c_str(), text.c_str());
  }
  if (result != 0)
    LogMessage(kLevelError, kFunction)
        << "Failed to write: " << key << ", error: " << fwkeltra::ErrorName(result);
}

// Only sets an event and returns; the store is written later on the trigger thread. Several calls
// before the thread resets the event count as one.
void FWSettings::triggerFiltersReapply() { SetEvent(filtersTrigger_); }

void FWSettings::triggerSettingsReapply() { SetEvent(settingsTrigger_); }

void FWSettings::triggerReapplyFiltersThreadFunc() {
  static constexpr const char16_t* kFunction = u"FWSettings::triggerReapplyFiltersThreadFunc";
  // When several events are set, the wait reports the lowest index. Stop therefore comes before
  // both triggers, and filters before settings; the tests of `result` below depend on this order.
  const HANDLE events[] = {stopEvent_, filtersTrigger_, settingsTrigger_};
  for (;;) {
    LogMessage(kLevelDebug, kFunction) << "Start waiting";
    DWORD result = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    // Anything but the two triggers ends the thread, a failed wait included, which would otherwise
    // repeat in an endless loop.
    if (result != WAIT_OBJECT_0 + 1 && result != WAIT_OBJECT_0 + 2) {
      LogMessage(kLevelInfo, kFunction)
          << "Exit signaled. obj=" << static_cast<unsigned long>(result);
      return;
    }
    const bool filters = result == WAIT_OBJECT_0 + 1;
    LogMessage(kLevelDebug, kFunction) << "Got signal, waiting a bit";
    // A delay that stop can cut short: a timeout is the normal case, anything else ends the
    // thread. The time runs from the first request and is not extended by later ones. With a
    // filters request at 0 s and a settings request at 1 s, the filters change is made at about 5
    // s, and the settings one follows after its own 2 s, at about 7 s.
    if (WaitForSingleObject(stopEvent_, filters ? kFiltersReapplyDelayMs
                                                : kSettingsReapplyDelayMs) != WAIT_TIMEOUT) {
      LogMessage(kLevelInfo, kFunction) << "Stop signaled";
      return;
    }
    LogMessage(kLevelDebug, kFunction) << "Triggering change";
    // Requests that came during the wait are served by this one change.
    ResetEvent(filters ? filtersTrigger_ : settingsTrigger_);
    // The event was reset before this write, so a request that arrives during the write sets it
    // again and gets a change of its own instead of being lost.
    triggerIntSettingChange(filters ? kTriggerFiltersReapply : kTriggerSettingsReapply);
  }
}

// Opens a handle of its own for each change rather than using those of start, so it needs neither
// lock_ nor a started provider.
void FWSettings::triggerIntSettingChange(const std::u16string& key) {
  static constexpr const char16_t* kFunction = u"FWSettings::triggerIntSettingChange";
  // A request made before the provider started binds the library itself.
  DelayLoadErrorInfo loadError{};
  if (fwkeltra::LoadZendraLibrary(&loadError) != 0) {
    LogMessage(kLevelError, kFunction)
        << "Failed to delay load zendra library! Error=" << static_cast<unsigned>(loadError.code);
    return;
  }
  int error = 0;
  void* handle = fwkeltra::TolmZendra_OpenHandle(kZendraProduct, kZendraMachineAccount,
                                                 kTriggerClient, &error);
  if (handle == nullptr) {
    LogMessage(kLevelError, kFunction)
        << "Failed to open zendra handle. Error = " << fwkeltra::ErrorName(error != 0 ? error : 1);
    return;
  }
  // A missing counter is read with the default 1 and so becomes 2.
  int32_t value = fwkeltra::TolmZendra_GetInt32(handle, key.c_str(), 1, nullptr);
  // The counter only has to change: at the top of the range it wraps around.
  int32_t next = static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
  // The sum was formed without a sign because signed overflow is undefined in C++: 2147483647
  // becomes -2147483648, which still differs from the old value.
  int result = fwkeltra::TolmZendra_SetInt32(handle, key.c_str(), next);
  if (result != 0)
    LogMessage(kLevelWarning, kFunction)
        << "Failed to set zendra int. Error = " << fwkeltra::ErrorName(result);
  fwkeltra::TolmZendra_CloseHandle(handle);
}
