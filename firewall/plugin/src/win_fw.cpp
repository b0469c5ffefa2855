// The applier's frame: its start and stop, the settings-change thread, the passes over the
// snapshot, the per-network defaults, the built-in and whitelisted-process rules and the removal
// of its rules at the end. The rule operations themselves are in win_fw_rules.cpp.
#include "win_fw.h"

#include <utility>

#include "fw_constants.h"
#include "gpo_monitor.h"
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/com.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win_fw_helpers.h"
#include "winfw/fwpm.h"

using norv::logging::LogMessage;
using win_fw::formatHResult;

namespace {

// When this key alone is pending, onFWSettingChangedImpl writes just the rules. Together with any
// other key it adds nothing, because the full pass runs then.
constexpr char16_t kFiltersReapplyKey[] = u"windows.firewall.trigger_filters_reapply";
// Forces the per-network defaults to be written even when the snapshot equals the last one,
// provided the firewall is enabled in the snapshot or was before.
constexpr char16_t kSettingsReapplyKey[] = u"windows.firewall.trigger_settings_reapply";
constexpr char16_t kCurrentProfileNameKey[] = u"windows.firewall.current_profile_name";
// This and the isolation prefix are compared with startsWith, so a change of any key beneath them
// counts as a profile change. The whitelist keys below are compared whole.
constexpr char16_t kProfilesPrefix[] = u"windows.firewall.profiles";
constexpr char16_t kIsolationPrefix[] = u"windows.firewall.network_isolation";
constexpr char16_t kWhitelistKey[] =
    u"status.windows.firewall.network_isolation.whitelisted_processes";
constexpr char16_t kAdditionalWhitelistKey[] =
    u"status.windows.firewall.network_isolation.additional_whitelisted_processes";

// While this service is not running, isFwPolicyInterfaceAlive makes no policy object and isolation
// is reported as inactive.
constexpr char16_t kFirewallServiceName[] = u"MpsSvc";
constexpr char16_t kSessionName[] = u"NorvaneManageableWinFirewallSession";
constexpr char16_t kSessionDescription[] = u"Monitoring session for Norvane Manageable firewall";

// While the Windows Firewall cannot be reached the thread looks again this often.
constexpr DWORD kPolicyPollMs = 20000;
// A pass postponed because the store did not answer is tried again this often.
constexpr DWORD kStoreRetryMs = 5000;

// Results of the policy object that mean it will never answer again.
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006);
constexpr HRESULT kShutdownInProgress = static_cast<HRESULT>(0x8007045B);
constexpr HRESULT kUnknownInterface = static_cast<HRESULT>(0x800706B5);
constexpr HRESULT kNoEndpoint = static_cast<HRESULT>(0x800706D9);

// Searching backwards from position 0 can match at position 0 alone, so the rest of the text is
// not scanned.
bool startsWith(const std::u16string& text, const char16_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Only the four results above, or a null pointer, count as dead. Any other failure still counts as
// alive, so that a passing error does not throw the policy object away. The value read is not
// used; the call matters for its result.
bool pingFwPolicyInterface(INetFwPolicy2* policy) {
  if (policy == nullptr) return false;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  HRESULT hr = policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled);
  if (hr == kInvalidHandle || hr == kShutdownInProgress || hr == kUnknownInterface ||
      hr == kNoEndpoint) {
    LogMessage(kLevelWarning, u"pingFwPolicyInterface")
        << "get_FirewallEnabled returned: " << formatHResult(hr);
    return false;
  }
  return true;
}

// "C:\dir\app.exe" gives "app.exe" and a bare "app.exe" is returned unchanged. A path that ends in
// a slash gives an empty name, which onFennickWhitelistChanged relies on to leave out items that
// name no program.
std::u16string fileNameOf(const std::u16string& path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Logs a failed write of a Windows Firewall property under its name.
void checkPut(const char16_t* prefix, const char16_t* call, HRESULT hr) {
  if (FAILED(hr))
    LogMessage(kLevelError, prefix) << call << " failed with error: " << formatHResult(hr);
}

}  // namespace

WinFW::WinFW() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE, for a thread already initialised the same way, also succeeds and also needs its
  // CoUninitialize. RPC_E_CHANGED_MODE means that the thread already has another apartment type:
  // COM can be used, but no reference was taken, so the destructor must not give one back.
  if (SUCCEEDED(hr)) {
    mComInitialized = true;
  } else if (hr != RPC_E_CHANGED_MODE) {
    LogMessage(kLevelError, u"WinFW::WinFW") << "CoInitializeEx failed: " << static_cast<long>(hr);
  }
  // Both events start unsignalled and reset themselves when a wait returns. Several changes before
  // the thread wakes therefore merge into one signal, and mChangedKeys keeps what they were.
  mChangedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  mStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

WinFW::~WinFW() {
  // Joins the thread before any handle it waits on is closed. The policy object must also be
  // released before CoUninitialize, which is why COM is left only afterwards.
  cleanup();
  if (mFWPolicy != nullptr) mFWPolicy->Release();
  mFWPolicy = nullptr;
  if (mComInitialized) CoUninitialize();
  if (mChangedEvent != nullptr) CloseHandle(mChangedEvent);
  if (mStopEvent != nullptr) CloseHandle(mStopEvent);
}

bool WinFW::start(std::shared_ptr<FWSettings> settings) {
  static constexpr const char16_t* kFunction = u"WinFW::start";
  LogMessage(kLevelInfo, kFunction) << "";
  // Held until start returns. The new thread's first step, isFwPolicyInterfaceAlive, needs the
  // same lock, so it cannot look at the members before start has filled them in.
  std::lock_guard<std::recursive_mutex> guard(mLock);
  mSettings = std::move(settings);

  FWPM_SESSION0 session{};
  // The session's display fields take pointers to writable characters, so the constants are copied
  // into local strings, which must live until FwpmEngineOpen0 has returned.
  std::u16string name = kSessionName;
  std::u16string description = kSessionDescription;
  session.displayData.name = name.data();
  session.displayData.description = description.data();
  HANDLE engine = nullptr;
  DWORD result = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
  if (result != ERROR_SUCCESS) {
    LogMessage(kLevelError, kFunction)
        << "FwpmEngineOpen failed with error " << formatHResult(HRESULT_FROM_WIN32(result));
    return false;
  }
  mEngineHandle = engine;
  mSessionKey = session.sessionKey;

  if (!startFWStatusObserver())
    LogMessage(kLevelError, kFunction) << "Failed to start monitoring fw status";

  // The first pass finds these pending and applies everything, the whitelist included.
  onFWSettingChanged(kSettingsReapplyKey);
  // The bare prefix matches itself in startsWith and so sets profileChanged, while the reapply key
  // sets reapplyForced. With three keys pending, the first pass cannot be mistaken for a
  // rules-only one.
  onFWSettingChanged(kProfilesPrefix);
  onFWSettingChanged(kWhitelistKey);
  mThread = std::thread([this] { onFWSettingsChangedThreadFunc(); });

  // Locks mLock a second time on this thread, which works because the mutex is recursive. The
  // result is ignored: start succeeds without the event monitor.
  startMonitoringEvents(mEngineHandle, mSessionKey);
  return true;
}

void WinFW::stop() {
  LogMessage(kLevelInfo, u"WinFW::stop") << "";
  cleanup();
}

void WinFW::cleanup() {
  LogMessage(kLevelInfo, u"WinFW::cleanup") << "";
  // Set before the event, so that a walk over the rules already under way ends early and the
  // thread gets back to its wait, where it finds the stop event.
  mStopRequested = true;
  SetEvent(mStopEvent);
  // The thread's last work (the removal of the rules) never waits for the lock held here.
  if (mThread.joinable()) mThread.join();
  // Taken only after the join. The thread locks mLock itself, for example to take the pending
  // keys, and could not finish if this side held the lock while waiting for it.
  std::lock_guard<std::recursive_mutex> guard(mLock);
  LogMessage(kLevelInfo, u"WinFW::stopMonitoringEvents") << "";
  // Before the session closes: once stopped, no callback of the monitor runs.
  if (mEventMonitor) mEventMonitor->stopMonitoring();
  mEventMonitor.reset();
  // The thread asks the observer whether the service runs, so the observer may go only once the
  // thread has ended.
  stopFWStatusObserver();
  if (mEngineHandle != nullptr) {
    DWORD result = FwpmEngineClose0(mEngineHandle);
    if (result != ERROR_SUCCESS)
      LogMessage(kLevelError, u"WinFW::cleanup")
          << "FwpmEngineClose failed with error: " << formatHResult(HRESULT_FROM_WIN32(result));
    // Cleared so that the second run, from the destructor after stop, does not close the same
    // session twice.
    mEngineHandle = nullptr;
  }
  releaseFWPolicy();
}

bool WinFW::startFWStatusObserver() {
  LogMessage(kLevelInfo, u"WinFW::startFWStatusObserver") << "";
  mStatusObserver = createFWStatusObserver();
  return mStatusObserver && mStatusObserver->start(mSettings);
}

void WinFW::stopFWStatusObserver() {
  LogMessage(kLevelInfo, u"WinFW::stopFWStatusObserver") << "";
  if (!mStatusObserver) return;
  LogMessage(kLevelInfo, u"FirewallStatusObserver::stopMonitoring") << "";
  mStatusObserver->stopMonitoring();
  mStatusObserver.reset();
}

std::shared_ptr<FirewallStatusObserver> WinFW::createFWStatusObserver() {
  return std::make_shared<FirewallStatusObserver>(kFirewallServiceName);
}

std::shared_ptr<NetworkIsolationHandlers> WinFW::createNetworkIsolationHandlers() {
  return std::make_shared<NetworkIsolationHandlers>();
}

// Returns false when the subscription fails, and mEventMonitor then stays empty. The monitor is
// kept only once it has started.
bool WinFW::startMonitoringEvents(HANDLE engineHandle, const GUID& sessionKey) {
  LogMessage(kLevelInfo, u"WinFW::startMonitoringEvents") << "";
  auto monitor = std::make_shared<WinFWEventMonitor>(engineHandle, sessionKey);
  // Without its net-event subscription the monitor does nothing; the applier goes on.
  if (!monitor->startMonitoring(mSettings)) return false;
  std::lock_guard<std::recursive_mutex> guard(mLock);
  mEventMonitor = std::move(monitor);
  return true;
}

void WinFW::freeFwpmMemory(void** memory) { FwpmFreeMemory0(memory); }

void WinFW::onFWSettingChanged(const std::u16string& key) {
  if (key != kFiltersReapplyKey && key != kSettingsReapplyKey)
    LogMessage(kLevelInfo, u"WinFW::onFWSettingChanged") << "Changed: " << key;
  std::lock_guard<std::recursive_mutex> guard(mLock);
  // The key goes in before the signal and under the lock, so a thread woken by the event finds it.
  // A key that arrives during a pass stays in the set, and the event starts another pass.
  mChangedKeys.insert(key);
  SetEvent(mChangedEvent);
}

void WinFW::publishNotRunningStatus() {
  if (!mSettings) return;
  mSettings->publishStatus(mSettings->getCurrentSettings(), false,
                           GpoMonitor::firewallChangesAllowed(), false);
}

// Works in two stages. It first waits until a policy object answers, looking again every 20
// seconds and publishing the not-running status once. It then installs the built-in rules and
// serves changes until a stop. Keys reported during the first stage stay pending with their event
// set, so the first wait of the second stage returns at once.
void WinFW::onFWSettingsChangedThreadFunc() {
  static constexpr const char16_t* kFunction = u"WinFW::onFWSettingsChangedThreadFunc";
  bool serve = false;
  bool published = false;
  for (;;) {
    if (isFwPolicyInterfaceAlive()) {
      serve = true;
      break;
    }
    if (!published) {
      publishNotRunningStatus();
      published = true;
    }
    // Serves as the pause between two looks, so a stop ends it immediately. A failed wait also
    // leaves the loop, with serve still false.
    if (WaitForSingleObject(mStopEvent, kPolicyPollMs) != WAIT_TIMEOUT) break;
  }
  if (serve) {
    {
      std::lock_guard<std::recursive_mutex> guard(mLock);
      applyNorvaneDefaultRules();
    }
    // When both events are set, WaitForMultipleObjects reports the lowest index. The stop event
    // comes first so that a steady flow of changes cannot hold up the end.
    const HANDLE events[2] = {mStopEvent, mChangedEvent};
    for (bool serving = true; serving;) {
      // Without a postponed pass the thread sleeps until an event comes. With one it wakes after 5
      // seconds even if no key has changed.
      DWORD result =
          WaitForMultipleObjects(2, events, FALSE, mRetryPending ? kStoreRetryMs : INFINITE);
      switch (result) {
        case WAIT_OBJECT_0:
          LogMessage(kLevelDebug, kFunction) << "Got mStopEvent signal";
          serving = false;
          break;
        case WAIT_TIMEOUT:  // the keys of a postponed pass are still pending
        case WAIT_OBJECT_0 + 1:
          // If the policy is gone, the pending keys are not taken: they stay in mChangedKeys for a
          // later wake that finds a policy object.
          if (isFwPolicyInterfaceAlive())
            onFWSettingChangedImpl();
          else
            publishNotRunningStatus();
          break;
        default:
          LogMessage(kLevelError, kFunction) << "Unknown exit code: " << static_cast<long>(result);
          // A failed wait would fail again at once, so the loop ends here instead of spinning.
          serving = false;
          break;
      }
    }
  }
  // Reached from every way out of the loops, including a stop that came before any policy object
  // answered.
  handleRulesRemoval();
  LogMessage(kLevelDebug, kFunction) << "Done";
}

bool WinFW::isFwPolicyInterfaceAlive() {
  std::lock_guard<std::recursive_mutex> guard(mLock);
  if (mFWPolicy != nullptr && !pingFwPolicyInterface(mFWPolicy)) {
    LogMessage(kLevelWarning, u"WinFW::isFwPolicyInterfaceAlive")
        << "mFWPolicy is not alive, release";
    releaseFWPolicy();
  }
  // Without an observer the service is taken to be running. When the observer says it is not, no
  // object is made, which spares a failing attempt on each look.
  if (mFWPolicy == nullptr && (!mStatusObserver || mStatusObserver->isFirewallServiceRunning())) {
    mFWPolicy = initializeFWPolicy();
    // The object is created in this process, so its creation can succeed while the service behind
    // it does not answer. It is kept only after a first ping.
    if (mFWPolicy != nullptr && !pingFwPolicyInterface(mFWPolicy)) {
      LogMessage(kLevelWarning, u"WinFW::isFwPolicyInterfaceAlive")
          << "mFWPolicy is not alive, release";
      releaseFWPolicy();
    }
  }
  return mFWPolicy != nullptr;
}

INetFwPolicy2* WinFW::initializeFWPolicy() {
  INetFwPolicy2* policy = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_INetFwPolicy2, reinterpret_cast<void**>(&policy));
  if (FAILED(hr) || policy == nullptr) {
    LogMessage(kLevelError, u"WinFW::initializeFWPolicy")
        << "CoCreateInstance for INetFwPolicy2 failed: " << static_cast<long>(hr);
    return nullptr;
  }
  return policy;
}

void WinFW::releaseFWPolicy() {
  std::lock_guard<std::recursive_mutex> guard(mLock);
  if (mFWPolicy != nullptr) mFWPolicy->Release();
  mFWPolicy = nullptr;
}

bool WinFW::storeAnsweredSince(uint64_t mark, const char16_t* function) {
  // The counter is compared with its earlier value: a mark of 4 and a count of 5 mean that one
  // read in between went unanswered. Without settings there is nothing to wait for.
  if (!mSettings || mSettings->unansweredStoreReads() == mark) return true;
  // Defaults read in place of values the store did not give would lift isolation and delete the
  // installed rules: what is in force stays until the store answers.
  if (!mPassPostponed && !mRetryPending)
    LogMessage(kLevelWarning, function)
        << "The settings store did not answer; nothing applied, trying again every "
        << static_cast<unsigned long>(kStoreRetryMs) << " ms";
  mPassPostponed = true;
  return false;
}

// Takes the pending keys in one step, works out from them which kind of pass is needed and puts
// them back if the pass was postponed. Without a policy object it returns before taking any key.
void WinFW::onFWSettingChangedImpl() {
  static constexpr const char16_t* kFunction = u"WinFW::onFWSettingChangedImpl";
  if (mFWPolicy == nullptr) {
    LogMessage(kLevelWarning, kFunction) << "No mFWPolicy";
    return;
  }
  bool whitelistChanged = false;
  bool filtersOnly = false;
  bool profileChanged = false;
  bool reapplyForced = false;
  std::set<std::u16string> taken;
  {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    taken = mChangedKeys;
    whitelistChanged =
        mChangedKeys.count(kWhitelistKey) != 0 || mChangedKeys.count(kAdditionalWhitelistKey) != 0;
    // {filters} gives a rules-only pass; {filters, profiles} gives the full one. The set can also
    // be empty, when a key was taken by the pass before its own signal was served. That too goes
    // the full way with both flags false, which for an unchanged snapshot only publishes the
    // status again.
    filtersOnly = mChangedKeys.size() == 1 && *mChangedKeys.begin() == kFiltersReapplyKey;
    if (!filtersOnly) {
      for (const std::u16string& key : mChangedKeys) {
        if (key == kCurrentProfileNameKey || startsWith(key, kProfilesPrefix) ||
            startsWith(key, kIsolationPrefix))
          profileChanged = true;
        if (key == kSettingsReapplyKey) reapplyForced = true;
      }
    }
    // Cleared before the work starts, not after it, so that keys reported during the pass are kept
    // for the next one.
    mChangedKeys.clear();
  }
  mPassPostponed = false;
  {
    // The rules, the defaults and the whitelisted programs' rules of this pass are one state.
    const FirewallPass pass(*this);
    if (filtersOnly) {
      applyCurrentRules();
    } else {
      LogMessage(kLevelInfo, kFunction) << "Settings changed";
      applyCurrentSettings(profileChanged, reapplyForced);
    }
    if (whitelistChanged) onFennickWhitelistChanged();
  }
  if (mPassPostponed) {
    // The same keys make the same pass once the store answers; keys reported meanwhile join them.
    std::lock_guard<std::recursive_mutex> guard(mLock);
    mChangedKeys.insert(taken.begin(), taken.end());
  } else if (mRetryPending) {
    LogMessage(kLevelInfo, kFunction)
        << "The settings store answers again; postponed changes applied";
  }
  // Selects the timeout of the thread's next wait, and keeps storeAnsweredSince from logging its
  // warning again on each retry.
  mRetryPending = mPassPostponed;
}

// Compares a fresh snapshot with the last applied one and writes only what the difference calls
// for, then publishes the status. One mark covers the whole pass, so an unanswered read at any
// point is noticed at the next check, before more is written.
void WinFW::applyCurrentSettings(bool profileKeysChanged, bool reapplyForced) {
  static constexpr const char16_t* kFunction = u"WinFW::applyCurrentSettings";
  if (mFWPolicy == nullptr || !mSettings) return;
  const uint64_t mark = mSettings->unansweredStoreReads();
  FWCurrentSettings snapshot = mSettings->getCurrentSettings();
  const bool statusEnabled = mSettings->isStatusEnabled();
  if (!storeAnsweredSince(mark, kFunction)) return;
  const bool unchanged = snapshot == mCurrentSettings;
  const bool serviceRunning = !mStatusObserver || mStatusObserver->isFirewallServiceRunning();
  const bool gpoAllows = GpoMonitor::firewallChangesAllowed();

  if (!statusEnabled && !snapshot.enabled) {
    mCurrentSettings = snapshot;
  } else if (!reapplyForced && unchanged) {
    if (profileKeysChanged) applyCurrentRules();
    if (mPassPostponed) return;
  } else if (!snapshot.enabled && !mCurrentSettings.enabled) {
    // Off before and off now: nothing to write.
  } else {
    LogMessage(kLevelInfo, kFunction) << "Applying FW settings";
    const FWCurrentSettings previous = mCurrentSettings;
    // Must be set before the defaults are written: applyDefaultNetworkSettings takes the enabled
    // flags from mCurrentSettings, not from its arguments.
    mCurrentSettings = snapshot;
    if (!unchanged || profileKeysChanged) applyCurrentRules();
    // Reads the store too, so it comes before the check below. It must also precede publishStatus,
    // which replaces the published state it compares with.
    const bool turnedOff = wasFirewallTurnedOff(snapshot);
    if (mPassPostponed || !storeAnsweredSince(mark, kFunction)) {
      // The next try compares with what was in force before, and so makes this pass again.
      mCurrentSettings = previous;
      return;
    }
    applyDefaultNetworkSettings(NET_FW_PROFILE2_PUBLIC, mCurrentSettings.public_network, turnedOff);
    applyDefaultNetworkSettings(NET_FW_PROFILE2_PRIVATE, mCurrentSettings.private_network,
                                turnedOff);
    applyDefaultNetworkSettings(NET_FW_PROFILE2_DOMAIN, mCurrentSettings.domain_network, turnedOff);
    if (mCurrentSettings.isolation_changed) {
      std::shared_ptr<NetworkIsolationHandlers> handlers = createNetworkIsolationHandlers();
      if (handlers) handlers->executeAll();
    }
  }
  const bool isolationActive = isNetworkIsolationActive();
  // The isolation state comes from new store reads. If one went unanswered, the status is not
  // published, but what was written above stays.
  if (!storeAnsweredSince(mark, kFunction)) return;
  mSettings->publishStatus(mCurrentSettings, isolationActive, gpoAllows, serviceRunning);
}

// Both snapshot flags must be off and both published ones on. A snapshot that turns off enabled
// but keeps winfw_enabled does not count as turned off.
bool WinFW::wasFirewallTurnedOff(const FWCurrentSettings& snapshot) {
  return mSettings && mSettings->isStatusEnabled() && mSettings->isStatusWinfwEnabled() &&
         !snapshot.enabled && !snapshot.winfw_enabled;
}

bool WinFW::isNetworkIsolationActive() {
  if (!mSettings) return false;
  const bool serviceRunning = !mStatusObserver || mStatusObserver->isFirewallServiceRunning();
  bool active = mSettings->getCurrentSettings().network_isolation &&
                GpoMonitor::firewallChangesAllowed() && serviceRunning;
  // On an activated sensor the DNS isolation state has the last word: with network_isolation set
  // but isDnsIsolation false, the result is false. It can only withdraw isolation here, not add
  // it.
  if (active && mSettings->isSensorActivated()) active = mSettings->isDnsIsolation();
  return active;
}

// Enabled with both firewall flags on: switches the profile on and writes the defaults. Enabled
// with either flag off: switches it off and returns. Turned off: switches it off, yet still writes
// the defaults. Neither enabled nor turned off: leaves the switch as it is and writes just the
// defaults, which is how handleRulesRemoval uses it. A failed write is logged and the next one
// still made.
void WinFW::applyDefaultNetworkSettings(NET_FW_PROFILE_TYPE2 profileType,
                                        const DefaultNetworkSettings& defaults, bool turnedOff) {
  static constexpr const char16_t* kFunction = u"WinFW::applyDefaultNetworkSettings";
  if (mFWPolicy == nullptr) return;
  const bool enabled = mCurrentSettings.enabled;
  const bool winfwEnabled = mCurrentSettings.winfw_enabled;
  if ((enabled || turnedOff) && !(winfwEnabled && defaults.fw_enabled)) {
    LogMessage(kLevelDebug, kFunction) << "Disable firewall for " << static_cast<long>(profileType);
    checkPut(kFunction, u"put_FirewallEnabled",
             mFWPolicy->put_FirewallEnabled(profileType, VARIANT_FALSE));
    if (!turnedOff) return;
  } else if (enabled) {
    checkPut(kFunction, u"put_FirewallEnabled",
             mFWPolicy->put_FirewallEnabled(profileType, VARIANT_TRUE));
  }
  checkPut(kFunction, u"put_BlockAllInboundTraffic",
           mFWPolicy->put_BlockAllInboundTraffic(
               profileType, defaults.block_all_inbound ? VARIANT_TRUE : VARIANT_FALSE));
  checkPut(
      kFunction, u"put_DefaultInboundAction",
      mFWPolicy->put_DefaultInboundAction(
          profileType, defaults.allow_unknown_inbound ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK));
  checkPut(kFunction, u"put_DefaultOutboundAction",
           mFWPolicy->put_DefaultOutboundAction(profileType, defaults.allow_unknown_outbound
                                                                 ? NET_FW_ACTION_ALLOW
                                                                 : NET_FW_ACTION_BLOCK));
  // This property and the next are negative in Windows, so an allowed setting is written as
  // VARIANT_FALSE.
  checkPut(
      kFunction, u"put_NotificationsDisabled",
      mFWPolicy->put_NotificationsDisabled(
          profileType, defaults.allow_interactive_notifications ? VARIANT_FALSE : VARIANT_TRUE));
  checkPut(kFunction, u"put_UnicastResponsesToMulticastBroadcastDisabled",
           mFWPolicy->put_UnicastResponsesToMulticastBroadcastDisabled(
               profileType,
               defaults.allow_unicast_responses_to_multicast ? VARIANT_FALSE : VARIANT_TRUE));
}

WinFW::FirewallPass::FirewallPass(WinFW& applier) : mApplier(applier) {
  // The depth is raised even when this scope opens nothing, because the destructor lowers it in
  // every case. A nested scope keeps mPass null and so ends nothing.
  if (mApplier.mPassDepth++ != 0 || mApplier.mFWPolicy == nullptr) return;
  void* pass = nullptr;
  // QueryInterface gives the scope a reference of its own, so the pass can still be ended if
  // mFWPolicy is released in the meantime. A policy without this interface makes the scope a
  // no-op.
  if (FAILED(mApplier.mFWPolicy->QueryInterface(IID_IWinFwPass, &pass)) || pass == nullptr) return;
  mPass = static_cast<IWinFwPass*>(pass);
  // A pass the firewall did not take leaves its changes loaded as they come, as without one.
  if (FAILED(mPass->BeginPass())) {
    // With mPass null again, the destructor does not end a pass that was never begun.
    mPass->Release();
    mPass = nullptr;
  }
}

WinFW::FirewallPass::~FirewallPass() {
  --mApplier.mPassDepth;
  if (mPass == nullptr) return;
  mPass->EndPass();
  mPass->Release();
}

void WinFW::applyNorvaneDefaultRules() {
  if (!mSettings) return;
  const FirewallPass pass(*this);
  std::vector<FWRule> rules = mSettings->getBuiltInRules();
  LogMessage(kLevelInfo, u"WinFW::applyNorvaneDefaultRules")
      << "Applying rules: " << static_cast<unsigned long long>(rules.size());
  // Left out of the installed list because removeObsoleteRules deletes listed rules that the
  // profile does not want, and would take these with them. An uninstall removes them by
  // kBuiltInRuleNames instead.
  for (const FWRule& rule : rules) applyFWRule(rule, false);
}

// With C:\a\x.exe and D:\b\x.exe both wanted, each name is the prefix and its full path; with only
// the first, it is the prefix and "x.exe". A name thus depends on the whole list: when the second
// program joins, the first one's short name goes stale and onFennickWhitelistChanged deletes that
// rule.
std::u16string WinFW::whitelistedProcessRuleName(const std::u16string& path,
                                                 const std::vector<std::u16string>& wanted) {
  const std::u16string fileName = fileNameOf(path);
  for (const std::u16string& other : wanted) {
    // The same path listed twice is no clash. Both entries get the same short name and so share
    // one rule.
    if (!NorvString::EqualsIgnoreCase(other, path) &&
        NorvString::EqualsIgnoreCase(fileNameOf(other), fileName))
      return std::u16string(fw_constants::kWhitelistedProcessRulePrefix) + path;
  }
  return std::u16string(fw_constants::kWhitelistedProcessRulePrefix) + fileName;
}

void WinFW::onFennickWhitelistChanged() {
  static constexpr const char16_t* kFunction = u"WinFW::onFennickWhitelistChanged";
  if (mFWPolicy == nullptr) {
    LogMessage(kLevelWarning, kFunction) << "No mFWPolicy";
    return;
  }
  if (!mSettings) return;
  // An item that is not a program path (empty, or a value of another kind read as empty) would
  // make a rule without a program, which lets every program out: it is left out.
  const uint64_t mark = mSettings->unansweredStoreReads();
  std::vector<std::u16string> whitelist = mSettings->getWhitelistedProcesses();
  // An unanswered read is no empty whitelist: the rules stay until the store answers.
  if (!storeAnsweredSince(mark, kFunction)) return;
  std::vector<std::u16string> wanted;
  for (std::u16string& path : whitelist) {
    if (!fileNameOf(path).empty())
      wanted.push_back(std::move(path));
    else
      LogMessage(kLevelWarning, kFunction) << "Not a program path, left out: [" << path << "]";
  }
  if (wanted.empty())
    LogMessage(kLevelInfo, kFunction) << "Empty fennick whitelist";
  else
    LogMessage(kLevelInfo, kFunction)
        << "Fennick whitelist has items: " << static_cast<unsigned long long>(wanted.size());

  const FirewallPass pass(*this);
  const std::u16string listKey = fw_constants::kInstalledFennickRules;
  // Read before the loop below adds names, so that it holds what earlier passes left behind.
  std::vector<std::u16string> stored = mSettings->cachedRuleNamesGet(listKey);
  if (stored.empty())
    LogMessage(kLevelInfo, kFunction) << "Stored Zendra fennick whitelist is empty";
  else
    LogMessage(kLevelInfo, kFunction) << "Stored Zendra fennick whitelist has items: "
                                      << static_cast<unsigned long long>(stored.size());

  std::set<std::u16string> names;
  for (const std::u16string& path : wanted) {
    LogMessage(kLevelDebug, kFunction) << path;
    FWRule rule;
    const std::u16string name = whitelistedProcessRuleName(path, wanted);
    rule.set(name, name, 1, 0, 0);
    rule.enabled = true;
    rule.protocol = 6;
    rule.application_path = path;
    names.insert(name);
    // Kept out of the general installed list, since these rules belong to no profile. The next
    // line enters the name in their own list.
    applyFWRule(rule, false);
    mSettings->cachedRuleNamesAdd(listKey, name);
  }
  // Runs after the wanted rules are written, so a program whose rule changes its name is not left
  // without one in between. With A and B stored and B and C wanted, only A is removed.
  for (const std::u16string& name : stored) {
    if (names.count(name) != 0) continue;
    mSettings->cachedRuleNamesRemove(listKey, name);
    deleteFWRule(name);
  }
  mSettings->cachedRuleNamesStore(listKey);
}

void WinFW::handleRulesRemoval() {
  static constexpr const char16_t* kFunction = u"WinFW::handleRulesRemoval";
  // The serving loop has ended: the walks over the rules below must go through to the end.
  mStopRequested = false;
  Win32Registry registry;
  uint32_t uninstallingValue = 0;
  if (!registry.ReadDword(NorvString::WideToUtf8(fw_constants::kBusinessProductKey),
                          NorvString::WideToUtf8(fw_constants::kUninstallingValue),
                          &uninstallingValue))
    uninstallingValue = 0;
  const bool uninstalling = uninstallingValue != 0;
  const bool deactivated = mSettings && !mSettings->isActivated();
  // An ordinary stop ends here and leaves the rules in force in the Windows Firewall.
  if (!uninstalling && !deactivated) return;

  LogMessage(kLevelInfo, kFunction) << "Uninstall all rules";
  const FirewallPass pass(*this);
  // With nothing wanted, every rule in the installed list is obsolete and is deleted.
  removeObsoleteRules({});
  // Only an uninstall goes this far. After a mere deactivation the built-in and
  // whitelisted-process rules stay.
  if (uninstalling && mSettings) {
    for (const char16_t* name : fw_constants::kBuiltInRuleNames) deleteFWRule(name);
    for (const std::u16string& name :
         mSettings->cachedRuleNamesGet(fw_constants::kInstalledFennickRules)) {
      deleteFWRule(name);
      mSettings->cachedRuleNamesRemove(fw_constants::kInstalledFennickRules, name);
    }
    restoreDeletedNonNorvaneRules(true);
  }
  if (mSettings) {
    mSettings->cachedRuleNamesStore(fw_constants::kInstalledRules);
    mSettings->cachedRuleNamesStore(fw_constants::kInstalledFennickRules);
  }
  // With enabled false and turnedOff passed as false, applyDefaultNetworkSettings does not touch
  // the on/off switch of the three profiles. It resets just their default actions and notification
  // settings. Without a policy object these calls do nothing.
  mCurrentSettings.enabled = false;
  const DefaultNetworkSettings windowsDefaults;
  applyDefaultNetworkSettings(NET_FW_PROFILE2_PUBLIC, windowsDefaults, false);
  applyDefaultNetworkSettings(NET_FW_PROFILE2_PRIVATE, windowsDefaults, false);
  applyDefaultNetworkSettings(NET_FW_PROFILE2_DOMAIN, windowsDefaults, false);
}
