// The status monitor and the status documents it sends.
#include "status_monitoring.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>

#include "amberlin/alert_api.h"
#include "keltra/zendra_api.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "norv/security.h"
#include "norv/string.h"
#include "win32/format.h"
#include "win32/sync.h"
#include "win32/timer_queue.h"

namespace status_keltra {

// Watches settings in the Zendra store and sends their values to an IAlertSender as one flat JSON
// document, adding platform facts when the status is a full one. Store callbacks, a timer and a
// named event hand work to a single monitoring thread through a locked set of paths and through
// events. Each turn of that thread retries an owed full status, runs the periodic and
// outdated-database checks, then waits for the next event or deadline. The last-sent time and the
// status counter are kept in the store, not in the object. The library must be loaded and both
// handles opened before anything is read or written.
NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, int*), TolmZendra_GetType);
NORV_DELAY_IMPORT(kKeltra, bool(void*, const char16_t*, bool, int*), TolmZendra_GetBool);
NORV_DELAY_IMPORT(kKeltra, int64_t(void*, const char16_t*, int64_t, int*), TolmZendra_GetInt64);
NORV_DELAY_IMPORT(kKeltra, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kKeltra, char16_t*(void*, const char16_t*, int*), TolmZendra_GetObjectAsString);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, int64_t), TolmZendra_SetInt64);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, const char16_t*), TolmZendra_SetString);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Subscribe);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Unsubscribe);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);

}  // namespace status_keltra

namespace {

using nlohmann::json;
using norv::logging::LogMessage;
namespace keltra = status_keltra;

constexpr char16_t kProduct[] = u"vessa";
// The well-known SID of the Local System account; both store handles are opened with it.
constexpr char16_t kMachine[] = u"S-1-5-18";

// Holds a JSON array of setting paths. It decides what a full status reports and, together with
// the fixed paths in getSubscribedPaths, what is subscribed to.
constexpr char16_t kSettingsToUpstream[] = u"windows.settings_upstream.settings_to_upstream";
// Read in seconds; kDefaultPeriodSeconds, 43200 or 12 hours, applies when it cannot be read.
constexpr char16_t kTimeoutPath[] = u"windows.settings_upstream.timeout";
constexpr char16_t kTriggerPath[] = u"windows.trigger_status_update";
constexpr char16_t kSensorActivated[] = u"windows.sensor.activated";
// Kept in whole seconds, while the monitor calculates in finer units; getZendraTimestamp and
// setZendraTimestamp convert between the two.
constexpr char16_t kLastSent[] = u"status.windows.settings_upstream.last_sent_timestamp";
constexpr char16_t kUpstreamsCount[] = u"status.windows.settings_upstream.upstreams_count";
constexpr char16_t kProtectionStatus[] = u"status.windows.av.virus_protection_status";
constexpr char16_t kDbOldTimestamp[] = u"status.windows.zendra.dbold_alert_timestamp";
constexpr char16_t kUpdates[] = u"status.windows.scanning_platform.updates";
constexpr char16_t kBrolmVersion[] = u"status.windows.scanning_platform.updates.brolm.version";
constexpr char16_t kTiverlVersion[] = u"status.windows.scanning_platform.updates.Tiverl.version";
constexpr char16_t kBrolmSerial[] =
    u"status.windows.scanning_platform.updates.brolm.file_set_visible_version";
constexpr char16_t kTiverlSerial[] =
    u"status.windows.scanning_platform.updates.Tiverl.file_set_visible_version";
constexpr char16_t kLatestTime[] = u"status.windows.scanning_platform.latest_update.time";
constexpr char16_t kLatestSerial[] = u"status.windows.scanning_platform.latest_update.serial";
constexpr char16_t kCurrentProfile[] = u"common.profile_management.current_profile";
constexpr char16_t kProfileVersion[] = u"common.profile_management.profile_version";
constexpr char16_t kProfileName[] = u"common.profile_management.profile_name";
constexpr char16_t kLastZendraUpdate[] = u"status.windows.zendra.last_successful_update_timestamp";
constexpr char16_t kAdDn[] = u"status.platform.ad_distinguished_name";
constexpr char16_t kAdGuid[] = u"status.platform.ad_guid";

constexpr int64_t kUnits = StatusMonitoring::kUnitsPerSecond;
constexpr int64_t kDefaultPeriodSeconds = 43200;
// For the first ten minutes after start() no outdated-database alert is raised.
constexpr int64_t kGracePeriod = 600 * kUnits;
// The longest single wait, one hour. The checks at the top of the monitoring loop therefore run at
// least that often even when no event arrives.
constexpr DWORD kIdleTimeoutMs = 3600000;
// After the first change the thread waits this long, so that a burst of changes goes out as one
// status.
constexpr DWORD kDebounceMs = 200;
// How long a protection status other than kProtectionOk is held back before it is reported.
constexpr int64_t kDelayedHold = 30 * kUnits;
constexpr int64_t kDbOldInterval = 86400 * kUnits;
// The age reported when the time of the last update is missing or lies in the future.
constexpr int64_t kUnknownDbAge = 7 * 86400 * kUnits;
constexpr int64_t kProtectionOk = 32;
// Names the security level in the status; the back end's value replaces it once supplied.
constexpr char kSecurityLevelOid[] = "1.3.6.1.4.1.99999.1.1";
constexpr char kDbOldAlertType[] = "on_access_scanner.engine.updates.outdated";

std::string StatusUtf8(const std::u16string& text) { return NorvString::WideToUtf8(text); }

// The library's text is copied and, unlike the strings returned by the getters, not released here.
std::u16string ErrorText(int code) {
  const char16_t* text = keltra::TolmZendra_ErrorAsString(code);
  return text != nullptr ? std::u16string(text) : std::u16string(u"Unknown");
}

// Seconds to time units, held at the ends of the range instead of overflowing.
int64_t SecondsToUnits(int64_t seconds) {
  // Dividing first gives the largest count of seconds whose product still fits, so the
  // multiplication below cannot overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kUnits;
  if (seconds > kMax) return std::numeric_limits<int64_t>::max();
  if (seconds < -kMax) return std::numeric_limits<int64_t>::min();
  return seconds * kUnits;
}

// |a - b| without overflow, held at the largest value.
int64_t AbsoluteDifference(int64_t a, int64_t b) {
  // The 128-bit subtraction holds even the distance between the smallest and the largest 64-bit
  // value, which would overflow in 64 bits.
  __int128 difference = static_cast<__int128>(a) - b;
  if (difference < 0) difference = -difference;
  if (difference > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(difference);
}

// Used for log text only; a null result tells the caller to print the number instead.
const char* TypeName(int type) {
  switch (type) {
    case 0:
      return "TolmZendraType_None";
    case 1:
      return "TolmZendraType_Object";
    case 2:
      return "TolmZendraType_Array";
    case 3:
      return "TolmZendraType_String";
    case 4:
      return "TolmZendraType_Int";
    case 5:
      return "TolmZendraType_Bool";
    case 100:
      return "TolmZendraType_Constraint";
    default:
      return nullptr;
  }
}

// Milliseconds until `units` have passed, rounded up, within a wait's range.
DWORD UnitsToWaitMs(int64_t units) {
  if (units <= 0) return 0;
  // One millisecond is 10000 units. Rounding up keeps the thread from waking just before a
  // deadline and finding nothing due: 10001 units give 2 ms, not 1.
  int64_t ms = (units + 9999) / 10000;
  return ms >= kIdleTimeoutMs ? kIdleTimeoutMs : static_cast<DWORD>(ms);
}

}  // namespace

StatusMonitoring::StatusMonitoring(IAlertSender& sender, IStatusFacts* facts)
    : sender_(sender), facts_(facts != nullptr ? *facts : PlatformStatusFacts()) {
  constexpr const char16_t* kFunction = u"StatusMonitoring::StatusMonitoring";
  // Manual-reset, so one SetEvent is seen both by the main wait and by the debounce wait and stays
  // set until start() resets it. The other events are auto-reset: each wake-up consumes the
  // signal.
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  resubscribeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  changedEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Any user's process may ask for a full status (the client core does after a synchronisation).
  SecurityAttributes security;
  security.SetUsersReadWrite();
  // The one event that may be missing: without it the monitoring thread waits on three handles and
  // outside requests for a full status go unheard, while start() refuses to run without any of the
  // other three.
  triggerEvent_ = CreateEventW(security.attributes, FALSE, FALSE, kTriggerStatusEventName);
  if (triggerEvent_ == nullptr)
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to create trigger event, error: " << static_cast<unsigned long>(GetLastError());
}

StatusMonitoring::~StatusMonitoring() {
  // The timer callback and the monitoring thread use the events and both store handles, so they
  // must have ended before anything is closed.
  stop();
  for (HANDLE* handle : {&stopEvent_, &triggerEvent_, &resubscribeEvent_, &changedEvent_}) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
  }
  if (readHandle_ != nullptr) keltra::TolmZendra_CloseHandle(readHandle_);
  if (writeHandle_ != nullptr) keltra::TolmZendra_CloseHandle(writeHandle_);
}

// Makes the store usable and may be called again after a failure: a handle that is already open is
// kept and only the missing one is opened. The library has to load first, because every keltra
// function is resolved from it.
bool StatusMonitoring::loadZendra() {
  constexpr const char16_t* kFunction = u"StatusMonitoring::loadZendra";
  if (readHandle_ != nullptr && writeHandle_ != nullptr) return true;
  DelayLoadErrorInfo loadError{};
  if (int code = DelayLoadLibrary(100, keltra::TolmZendra_DelayLoadInitialize, &loadError);
      code != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to delay load '" << loadError.library << "': " << code;
    return false;
  }
  int error = 0;
  if (readHandle_ == nullptr) {
    readHandle_ = keltra::TolmZendra_OpenHandle(kProduct, kMachine, u"alert_sender_plugin", &error);
    if (readHandle_ == nullptr) {
      LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
          << "Failed to open zendra handle: " << ErrorText(error);
      return false;
    }
  }
  writeHandle_ =
      keltra::TolmZendra_OpenHandle(kProduct, kMachine, u"alert_sender_plugin_write", &error);
  if (writeHandle_ == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to open zendra write handle: " << ErrorText(error);
    return false;
  }
  return true;
}

// Begins monitoring, or does nothing when it already runs. When an event or the store is missing
// it logs and leaves started_ false, so a later call can try again.
void StatusMonitoring::start() {
  constexpr const char16_t* kFunction = u"StatusMonitoring::start";
  if (started_.load()) return;
  if (stopEvent_ == nullptr || resubscribeEvent_ == nullptr || changedEvent_ == nullptr ||
      !loadZendra()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Zendra not initialized, don't monitor settings!";
    return;
  }
  // An earlier stop() leaves the event set; without the reset the new thread would end at its
  // first wait.
  ResetEvent(stopEvent_);
  // Set before the thread exists, since its first turn already measures the grace period from this
  // time.
  startTime_ = getCurrentTime();
  started_.store(true);
  // The timer only serves the held protection status. If it cannot be created the failure is
  // logged and monitoring goes on without it.
  if (!CreateTimerQueueTimer(&timer_, nullptr, &StatusMonitoring::TimerRoutine, this,
                             getTimerPeriod(), getTimerPeriod(), WT_EXECUTEDEFAULT)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to create timer, error: " << static_cast<unsigned long>(GetLastError());
    timer_ = nullptr;
  }
  logProfileInfo();
  thread_ = std::thread([this] { settingsMonitoringThreadProc(); });
}

// Ends the timer first and then the thread; it has no effect when nothing was started. It must not
// run on the monitoring thread or in the timer callback, as it waits for both to finish.
void StatusMonitoring::stop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  if (timer_ != nullptr) {
    // INVALID_HANDLE_VALUE makes the call wait for a callback that is still running, so none can
    // touch this object afterwards.
    DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
    timer_ = nullptr;
  }
  if (thread_.joinable()) thread_.join();
  started_.store(false);
}

void CALLBACK StatusMonitoring::TimerRoutine(PVOID parameter, BOOLEAN) {
  auto* self = static_cast<StatusMonitoring*>(parameter);
  // Queues the protection status again once its hold has run out. The partial status built from it
  // then finds the deadline due and lets the value through.
  if (self->isDelayedSettingsDue()) self->onSettingChanged(kProtectionStatus);
}

void StatusMonitoring::TOLMZendraSubscribeCallback(const char16_t* path, int, const void*,
                                                   void* context) {
  LogMessage(NORV_TOLM_LOG_INFO, u"StatusMonitoring::TOLMZendraSubscribeCallback")
      << "Changed: " << path;
  // The context is the object passed when subscribing, which is how a plain function pointer gets
  // back to its monitor.
  if (context != nullptr) static_cast<StatusMonitoring*>(context)->onSettingChanged(path);
}

bool StatusMonitoring::gracePeriodOver(int64_t now) {
  // A clock set back to before the start counts as over; otherwise the grace period would stretch
  // by the size of the jump.
  return now < startTime_ || now - startTime_ >= kGracePeriod;
}

// Picks the nearest of the deadlines that apply: the hourly limit or the end of the grace period,
// the retry of an owed full status, and the end of the window for a deferred one. For example, 100
// s after the start with nothing pending, the wait is 500000 ms, so the database check runs as
// soon as the grace period ends.
DWORD StatusMonitoring::waitTimeout() {
  int64_t now = getCurrentTime();
  DWORD timeout =
      gracePeriodOver(now) ? kIdleTimeoutMs : UnitsToWaitMs(startTime_ + kGracePeriod - now);
  if (fullStatusOwed_ && getFullStatusRetryMs() < timeout) timeout = getFullStatusRetryMs();
  if (requestedFullPending_) {
    DWORD window = UnitsToWaitMs(lastRequestedFull_ + getRequestedFullStatusInterval() - now);
    if (window < timeout) timeout = window;
  }
  return timeout;
}

void StatusMonitoring::settingsMonitoringThreadProc() {
  constexpr const char16_t* kFunction = u"StatusMonitoring::settingsMonitoringThreadProc";
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Started monitoring";
  std::u16string dn, guid;
  bool changed = false;
  // Nothing is subscribed yet, so no callback would report a directory identity that this call has
  // just written to the store. The two paths are queued by hand and go out with the first wake-up.
  getActiveDirectrotyHostNameAndGuid(dn, guid, changed);
  if (changed) {
    onSettingChanged(kAdDn);
    onSettingChanged(kAdGuid);
  }
  subscribeForAllZendraSettingChanges();
  // When several handles are signalled the wait returns the lowest index, so a stop wins over any
  // other work. The trigger stands last so that it can be left out through count.
  HANDLE handles[4] = {stopEvent_, resubscribeEvent_, changedEvent_, triggerEvent_};
  DWORD count = triggerEvent_ != nullptr ? 4 : 3;
  for (;;) {
    // A full status the sender did not accept is tried again on each turn, whatever woke the
    // thread; waitTimeout shortens the wait while one is owed.
    if (fullStatusOwed_) {
      LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Sending the full status again";
      doSendStatusUpstream(std::nullopt);
    }
    doPeriodicCheck();
    checkDatabaseOutdated();
    sendDeferredFullStatus();
    DWORD result = WaitForMultipleObjects(count, handles, FALSE, waitTimeout());
    if (result == WAIT_OBJECT_0) break;
    if (result == WAIT_OBJECT_0 + 1) {
      LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Detected resubscribe request";
      // Everything is dropped and subscribed anew, because the list of paths may have gained and
      // lost entries. Doing this here keeps it out of the store's own callback, which only sets
      // the event.
      unsubscribeFromAllZendraSettingChanges();
      subscribeForAllZendraSettingChanges();
      continue;
    }
    if (result == WAIT_OBJECT_0 + 2) {
      LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Detected settings change";
      // Waiting on the stop event instead of sleeping lets a stop cut the debounce short.
      if (WaitForSingleObject(stopEvent_, kDebounceMs) == WAIT_OBJECT_0) break;
      std::set<std::u16string> taken;
      {
        std::lock_guard<std::mutex> guard(pendingLock_);
        // Swapping holds the lock only briefly, so callbacks are not blocked while the status is
        // built and sent.
        taken.swap(pendingPaths_);
      }
      // A change of the trigger setting asks for a full status, which goes at most once per
      // interval; the other changed paths still go as a partial status.
      if (taken.erase(kTriggerPath) != 0) requestFullStatus();
      // The set can be empty: a change that arrives during the debounce is taken with this batch
      // but sets the event again, so the next wake-up finds nothing left.
      if (!taken.empty()) doSendStatusUpstream(taken);
      continue;
    }
    if (count == 4 && result == WAIT_OBJECT_0 + 3) {
      LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Detected full status upstream request";
      requestFullStatus();
      continue;
    }
    // A timeout needs no handling of its own, as the checks at the top of the loop are the work it
    // wakes for.
    if (result == WAIT_TIMEOUT) continue;
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
        << "Wait error: " << static_cast<unsigned long>(result);
    // Leaving the loop keeps a wait that fails immediately from spinning.
    break;
  }
  // The callbacks carry a pointer to this object, so the subscriptions are withdrawn on the thread
  // that stop() joins, before the destructor closes the handle they were made with.
  unsubscribeFromAllZendraSettingChanges();
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Finished monitoring";
}

// Limits requested full statuses to one per interval. The first goes out at once, and later ones
// inside the interval collapse into a single pending one: with an interval of 60 s, requests at 0,
// 10 and 20 s give statuses at 0 and 60 s. A zero time means none was requested yet, and a clock
// set back ends the interval early.
void StatusMonitoring::requestFullStatus() {
  int64_t now = getCurrentTime();
  int64_t interval = getRequestedFullStatusInterval();
  if (lastRequestedFull_ == 0 || now < lastRequestedFull_ || now - lastRequestedFull_ >= interval) {
    lastRequestedFull_ = now;
    requestedFullPending_ = false;
    doSendStatusUpstream(std::nullopt);
    return;
  }
  if (!requestedFullPending_)
    LogMessage(NORV_TOLM_LOG_INFO, u"StatusMonitoring::requestFullStatus")
        << "Full status requested again within the interval; it is sent when the interval ends";
  requestedFullPending_ = true;
}

// Sends the pending request once its window has passed. The test mirrors the one in
// requestFullStatus, so that call takes its sending branch and clears the pending flag.
void StatusMonitoring::sendDeferredFullStatus() {
  if (!requestedFullPending_) return;
  int64_t now = getCurrentTime();
  if (now >= lastRequestedFull_ && now - lastRequestedFull_ < getRequestedFullStatusInterval())
    return;
  requestFullStatus();
}

void StatusMonitoring::subscribeForAllZendraSettingChanges() {
  constexpr const char16_t* kFunction = u"StatusMonitoring::subscribeForAllZendraSettingChanges";
  for (const std::u16string& path : getSubscribedPaths()) {
    int code = keltra::TolmZendra_Subscribe(readHandle_, path.c_str(),
                                            &StatusMonitoring::TOLMZendraSubscribeCallback, this);
    if (code != 0) {
      LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
          << "Failed to subscribe to '" << path << "'. Error: " << ErrorText(code);
      continue;
    }
    // Only paths that were really subscribed are remembered, so unsubscribing never names one that
    // failed here.
    subscribed_.insert(path);
  }
}

void StatusMonitoring::unsubscribeFromAllZendraSettingChanges() {
  constexpr const char16_t* kFunction = u"StatusMonitoring::unsubscribeFromAllZendraSettingChanges";
  for (const std::u16string& path : subscribed_) {
    int code = keltra::TolmZendra_Unsubscribe(readHandle_, path.c_str(),
                                              &StatusMonitoring::TOLMZendraSubscribeCallback, this);
    if (code != 0)
      LogMessage(NORV_TOLM_LOG_DEBUG, kFunction)
          << "Failed to unsubscribe from " << path << ": " << ErrorText(code);
  }
  subscribed_.clear();
}

// Reads the list from the store on each call, so an edit applies to the next status without any
// cached copy to refresh. A read error gives an empty set, the same as an empty list.
std::set<std::u16string> StatusMonitoring::getNamesOfSettingsToUpstream() {
  constexpr const char16_t* kFunction = u"StatusMonitoring::getNamesOfSettingsToUpstream";
  std::set<std::u16string> names;
  int error = 0;
  char16_t* text = keltra::TolmZendra_GetObjectAsString(readHandle_, kSettingsToUpstream, &error);
  std::u16string value = text != nullptr ? std::u16string(text) : std::u16string();
  // The text belongs to the library's allocator. It is copied and released before the error is
  // looked at, so it is not leaked on any path.
  if (text != nullptr) keltra::TolmZendra_FreeString(text);
  if (error == 0) names = namesToUpstream(value);
  if (names.empty()) LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "No entries to upstream defined";
  return names;
}

std::set<std::u16string> StatusMonitoring::namesToUpstream(const std::u16string& text) {
  std::set<std::u16string> names;
  // Parsing without exceptions turns malformed text into a value that is not an array, which
  // yields no names. Entries that are not strings or are empty are skipped and duplicates merge:
  // [\"a.b\", 5, \"\", \"a.b\"] gives just a.b.
  json list = json::parse(StatusUtf8(text), nullptr, false);
  if (!list.is_array()) return names;
  for (const json& entry : list)
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty())
      names.insert(NorvString::Utf8ToWide(entry.get<std::string>()));
  return names;
}

// Has three outcomes: the parsed object or array; nothing plus an error text for malformed JSON;
// nothing with the error left untouched for a valid scalar such as 5. The caller tells the last
// two apart by whether its error string is still empty.
std::optional<json> StatusMonitoring::structuredValue(const std::u16string& text,
                                                      std::string* error) {
  try {
    json parsed = json::parse(StatusUtf8(text));
    if (parsed.is_object() || parsed.is_array()) return parsed;
  } catch (const std::exception& parseError) {
    if (error != nullptr) *error = parseError.what();
  }
  return std::nullopt;
}

// Adds the paths the monitor itself depends on to the configured ones, so an empty or unreadable
// list still leaves it able to notice a new list, a trigger, an engine update or a profile change.
std::set<std::u16string> StatusMonitoring::getSubscribedPaths() {
  std::set<std::u16string> paths = getNamesOfSettingsToUpstream();
  for (const char16_t* path :
       {kSettingsToUpstream, kTriggerPath, kUpdates, kCurrentProfile, kProfileVersion})
    paths.insert(path);
  return paths;
}

bool StatusMonitoring::isProfileSetting(const std::u16string& path) {
  return path == kCurrentProfile || path == kProfileVersion;
}

// Sorts a changed path by what it needs. It is reached from the store callback, the timer and the
// monitoring thread, so it only signals events, queues under the lock or updates the store, and
// never sends a status itself.
void StatusMonitoring::onSettingChanged(const char16_t* path) {
  if (path == nullptr) return;
  std::u16string text(path);
  if (isProfileSetting(text)) logProfileInfo();
  // The test looks for the text anywhere in the path, so a change below the list or below the
  // updates object is caught as well.
  if (text.find(kSettingsToUpstream) != std::u16string::npos) {
    SetEvent(resubscribeEvent_);
  } else if (text.find(kUpdates) != std::u16string::npos) {
    // An engine update is not queued as a change; it is turned into the latest-update values.
    // Their paths do not contain kUpdates, so writing them cannot lead back into this branch.
    updateLatestUpdate();
  } else {
    std::lock_guard<std::mutex> guard(pendingLock_);
    pendingPaths_.insert(text);
    // Set after the insert, so the woken thread finds the path in the set.
    SetEvent(changedEvent_);
  }
}

void StatusMonitoring::insertSettingToUpstream(const std::u16string& name,
                                               std::set<std::u16string>& set) {
  LogMessage(NORV_TOLM_LOG_INFO, u"StatusMonitoring::insertSettingToUpstream")
      << "Sending status for: " << name;
  set.insert(name);
  // The profile id and its version always travel together.
  if (name == kCurrentProfile) set.insert(kProfileVersion);
  if (name == kProfileVersion) set.insert(kCurrentProfile);
}

// Builds and sends one status. No value means a full status; a set of paths means a partial one,
// which is still widened to a full status when none was ever recorded as sent or when the set
// holds an empty path or the trigger. Settings go in first, then the full status's facts, which
// replace members of the same name, and last the hold on the protection status, which may remove a
// member again.
void StatusMonitoring::doSendStatusUpstream(
    const std::optional<std::set<std::u16string>>& changed) {
  constexpr const char16_t* kFunction = u"StatusMonitoring::doSendStatusUpstream";
  std::set<std::u16string> names = getNamesOfSettingsToUpstream();
  std::set<std::u16string> report;
  bool full = !changed.has_value() || getLastSentTimestamp() == 0 ||
              changed->count(std::u16string()) != 0 || changed->count(kTriggerPath) != 0;
  if (full) {
    LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Sending full status";
    report = names;
  } else {
    for (const std::u16string& path : *changed) {
      std::u16string name = path;
      // A changed path that is not listed itself is reported under the first listed name, in set
      // order, that it begins with: a change of a.b.c with a.b listed sends the whole value of
      // a.b. With no such name the path itself is reported.
      if (names.count(path) == 0) {
        for (const std::u16string& candidate : names)
          if (path.compare(0, candidate.size(), candidate) == 0) {
            name = candidate;
            break;
          }
      }
      insertSettingToUpstream(name, report);
    }
  }
  json document = json::object();
  addZendraSettingsToStatusUpstreamJSONObject(document, report);
  if (full) addFullStatus(document);
  processDelayedSettings(document);
  bool sent = true;
  // Holding back the protection status can leave a partial document empty. Nothing is sent then
  // and the counter is not used up.
  if (hasContent(document)) {
    addStatusCounter(document);
    sent = sender_.sendSettingsUpstream(document);
  }
  // A full status that could not be handed over (the metrics service not up yet) does not count
  // as sent: it is tried again at the next turn of the monitoring thread, which comes soon.
  if (full) {
    fullStatusOwed_ = !sent;
    if (sent) setLastSentTimestamp(getCurrentTime());
  }
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Done sending status";
}

// Asks the store for each setting's type and reads it with the matching getter. The full dotted
// path becomes a single member name, not nested objects. A setting that cannot be read is logged
// and left out, and the remaining ones still go.
void StatusMonitoring::addZendraSettingsToStatusUpstreamJSONObject(
    json& document, const std::set<std::u16string>& names) {
  constexpr const char16_t* kFunction =
      u"StatusMonitoring::addZendraSettingsToStatusUpstreamJSONObject";
  for (const std::u16string& name : names) {
    int error = 0;
    int type = keltra::TolmZendra_GetType(readHandle_, name.c_str(), &error);
    if (error != 0) {
      LogMessage(NORV_TOLM_LOG_INFO, kFunction)
          << "Cannot read type for " << name << ": " << ErrorText(error);
      continue;
    }
    std::string member = StatusUtf8(name);
    switch (type) {
      case TolmZendraType_Object:
      case TolmZendraType_Array: {
        char16_t* text = keltra::TolmZendra_GetObjectAsString(readHandle_, name.c_str(), &error);
        std::u16string value = text != nullptr ? std::u16string(text) : std::u16string();
        if (text != nullptr) keltra::TolmZendra_FreeString(text);
        if (error != 0) {
          LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
              << "Failed to read object from " << name << ": " << ErrorText(error);
          break;
        }
        std::string parseError;
        if (std::optional<json> parsed = structuredValue(value, &parseError)) {
          document[member] = std::move(*parsed);
        } else if (parseError.empty()) {
          LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Failed to parse JSON for " << name;
        } else {
          LogMessage(NORV_TOLM_LOG_DEBUG, kFunction)
              << "Parsing error for " << name << ": " << parseError;
        }
        break;
      }
      case TolmZendraType_String: {
        char16_t* text = keltra::TolmZendra_GetString(readHandle_, name.c_str(), u"", &error);
        std::u16string value = text != nullptr ? std::u16string(text) : std::u16string();
        if (text != nullptr) keltra::TolmZendra_FreeString(text);
        if (error != 0)
          LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
              << "Failed to read string from " << name << ": " << ErrorText(error);
        else
          document[member] = StatusUtf8(value);
        break;
      }
      case TolmZendraType_Integer: {
        int64_t value = keltra::TolmZendra_GetInt64(readHandle_, name.c_str(), 0, &error);
        if (error != 0)
          LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
              << "Failed to read int64 from " << name << ": " << ErrorText(error);
        else
          document[member] = value;
        break;
      }
      case TolmZendraType_Bool: {
        bool value = keltra::TolmZendra_GetBool(readHandle_, name.c_str(), false, &error);
        if (error != 0)
          LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
              << "Failed to read bool from " << name << ": " << ErrorText(error);
        else
          document[member] = value;
        break;
      }
      default: {
        const char* typeName = TypeName(type);
        LogMessage message(NORV_TOLM_LOG_WARNING, kFunction);
        message << "Unsupported type for " << name << ": ";
        if (typeName != nullptr)
          message << typeName;
        else
          message << "Unknown zendra type " << type;
        break;
      }
    }
  }
}

// Numbers the status: a stored 41 is written back as 42 and sent as 42. The number is raised
// before the sending, so it counts attempts, and a failed write still leaves it in the document.
void StatusMonitoring::addStatusCounter(json& document) {
  int64_t count = getZendraInt64(kUpstreamsCount, 0) + 1;
  int code = keltra::TolmZendra_SetInt64(writeHandle_, kUpstreamsCount, count);
  if (code != 0)
    LogMessage(NORV_TOLM_LOG_WARNING, u"StatusMonitoring::addStatusCounter")
        << "Failed to write " << kUpstreamsCount << ": " << ErrorText(code);
  document[StatusUtf8(kUpstreamsCount)] = count;
}

// Adds what only a full status carries. Some facts are always present, even when their text is
// empty; those added through addIfNotEmpty or addCached are left out instead.
void StatusMonitoring::addFullStatus(json& document) {
  constexpr const char16_t* kFunction = u"StatusMonitoring::addFullStatus";
  auto addIfNotEmpty = [&](const char* member, const std::string& value) {
    if (!value.empty()) document[member] = value;
  };
  // A platform fact that is also cached in the store under its own name.
  auto addCached = [&](const char* member, const std::string& value) {
    // An empty fact changes neither the document nor the store, so a value cached earlier stays in
    // place.
    if (value.empty()) return;
    document[member] = value;
    std::u16string path = NorvString::Utf8ToWide(member);
    int code = keltra::TolmZendra_SetString(writeHandle_, path.c_str(),
                                            NorvString::Utf8ToWide(value).c_str());
    if (code != 0)
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
          << "Error writing " << member << ": " << ErrorText(code);
  };
  std::string clientVersion = facts_.getClientVersion();
  document["status.full_status"] = true;
  document["status.windows.products.product_version"] = facts_.getProductVersion();
  addIfNotEmpty("status.windows.products.varn", clientVersion);
  addIfNotEmpty("status.windows.products.management_agent", clientVersion);
  addIfNotEmpty("status.windows.products.firewall", clientVersion);
  addIfNotEmpty("status.windows.products.trabo", facts_.getInstallerVersion(1700));
  if (getZendraBool(kSensorActivated))
    addIfNotEmpty("status.windows.products.drelmo", clientVersion);
  document["status.windows.jelko.days_for_db_to_become_old"] = 7;
  document["status.windows.jelko.enabled"] = true;
  document["status.windows.jelko.version"] = clientVersion;
  document["platform.server_product"] = false;
  document["platform.platform"] = 1;
  document["platform.version"] = facts_.getOsVersion();
  addIfNotEmpty("platform.release_id", facts_.getReleaseId());
  document["platform.type"] = facts_.getPlatformType();
  document["platform.type_extended"] = facts_.getPlatformTypeExtended();
  document["platform.architecture"] = facts_.isWow64() ? 9 : 0;
  document["platform.service_pack_version"] = facts_.getServicePackVersion();
  addCached("platform.wins_address", facts_.getComputerNameEx(4));
  addCached("platform.dns_address", facts_.getComputerNameEx(7));
  addCached("platform.ip_addresses", facts_.getIPAddresses());
  addCached("platform.current_user", facts_.getUserName());
  std::u16string dn, guid;
  bool changed = false;
  getActiveDirectrotyHostNameAndGuid(dn, guid, changed);
  document["status.platform.ad_distinguished_name"] = StatusUtf8(dn);
  document["status.platform.ad_guid"] = StatusUtf8(guid);
  document["status.windows.av.current_security_level"] = kSecurityLevelOid;
}

// Finds the computer's directory identity and keeps the store's copy in step with it. When the
// computer is joined but the directory cannot be asked, or names no host, the cached values stand.
// When it is not joined both texts are cleared. The store is written, and changed set, only for a
// text that differs from the cached one.
void StatusMonitoring::getActiveDirectrotyHostNameAndGuid(std::u16string& dn, std::u16string& guid,
                                                          bool& changed) {
  changed = false;
  std::u16string cachedDn = getZendraString(kAdDn);
  std::u16string cachedGuid = getZendraString(kAdGuid);
  dn = cachedDn;
  guid = cachedGuid;
  if (facts_.isDomainJoined()) {
    std::string queriedDn, queriedGuid;
    if (facts_.getAdHostNameAndGuid(queriedDn, queriedGuid) && !queriedDn.empty()) {
      dn = NorvString::Utf8ToWide(queriedDn);
      guid = NorvString::Utf8ToWide(queriedGuid);
    }
  } else {
    dn.clear();
    guid.clear();
  }
  LogMessage(NORV_TOLM_LOG_DEBUG, u"StatusMonitoring::getActiveDirectrotyHostNameAndGuid")
      << "dn=" << dn << ", guid=" << guid;
  if (dn != cachedDn) {
    setZendraString(kAdDn, dn);
    changed = true;
  }
  if (guid != cachedGuid) {
    setZendraString(kAdGuid, guid);
    changed = true;
  }
}

bool StatusMonitoring::hasContent(const json& document) {
  return document.is_object() && !document.empty();
}

// Keeps short disturbances of the protection status out of the reports. A value of 33 is taken out
// of the document and a 30 s deadline starts; if 32 follows after 10 s, it is sent at once and the
// deadline dropped. If 33 is still there when the deadline passes, the timer queues the path and
// this method lets it through.
void StatusMonitoring::processDelayedSettings(json& document) {
  try {
    std::string member = StatusUtf8(kProtectionStatus);
    if (!document.is_object() || !document.contains(member)) return;
    int64_t status = document[member].is_number() ? document[member].get<int64_t>() : 0;
    if (status == kProtectionOk || isDelayedSettingsDue()) {
      cancelDelayedSettings();
      return;
    }
    document.erase(member);
    scheduleDelayedSettings();
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"StatusMonitoring::processDelayedSettings")
        << "Failed to process json: " << error.what();
  }
}

void StatusMonitoring::scheduleDelayedSettings() {
  int64_t none = 0;
  // The deadline is set only when none is running, so repeated changes cannot keep pushing it
  // back. Zero stands for no deadline.
  delayedDeadline_.compare_exchange_strong(none, getCurrentTime() + kDelayedHold);
}

void StatusMonitoring::cancelDelayedSettings() { delayedDeadline_.store(0); }

bool StatusMonitoring::isDelayedSettingsDue() {
  int64_t deadline = delayedDeadline_.load();
  return deadline != 0 && getCurrentTime() >= deadline;
}

// Sends a full status when the last one is at least a period away. A recorded time of 0 counts as
// decades ago and so sends at once. The absolute difference makes a clock set back by more than a
// period do the same, instead of silencing the check until the clock catches up.
void StatusMonitoring::doPeriodicCheck() {
  int64_t period = SecondsToUnits(getZendraInt64(kTimeoutPath, kDefaultPeriodSeconds));
  if (AbsoluteDifference(getCurrentTime(), getLastSentTimestamp()) >= period)
    doSendStatusUpstream(std::nullopt);
}

// Raises at most one outdated-database alert a day, and only after the grace period with a
// protection status of 33 or 34.
void StatusMonitoring::checkDatabaseOutdated() {
  int64_t now = getCurrentTime();
  if (!gracePeriodOver(now)) return;
  int64_t status = getZendraInt64(kProtectionStatus, 0);
  if (status != 33 && status != 34) return;
  int64_t last = getZendraTimestamp(kDbOldTimestamp);
  // A recorded time in the future, left by a clock that was set back, does not block the alert.
  if (last != 0 && now >= last && now - last < kDbOldInterval) return;
  // Recorded before the alert is sent, so a failing alert is not repeated on every turn of the
  // thread.
  setZendraTimestamp(kDbOldTimestamp, now);
  int64_t latest = getZendraTimestamp(kLatestTime);
  int64_t age = latest != 0 && latest <= now ? now - latest : kUnknownDbAge;
  sendDbOldAlert(age);
}

void StatusMonitoring::sendDbOldAlert(int64_t age) {
  constexpr const char16_t* kFunction = u"StatusMonitoring::sendDbOldAlert";
  try {
    // Whole days, rounded down: an age of 47 hours gives 1, and kUnknownDbAge gives 7.
    int64_t days = age / (3600 * kUnits) / 24;
    LogMessage(NORV_TOLM_LOG_INFO, kFunction)
        << "daysFromLastUpdate: " << static_cast<long long>(days);
    std::string data = json{{"daysFromLastUpdate", days}}.dump();
    int result = NorvAlertApi_SendAlert(kDbOldAlertType, data.c_str());
    if (result != 0)
      LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
          << "NorvAlertApi_SendAlert() Failed, error: " << result;
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Exception: " << error.what();
  }
}

// Copies the higher of the two engine versions, with the serial that belongs to it, to the
// latest-update settings; on a tie brolm is taken. With brolm 100 and Tiverl 200, the stored time
// becomes 200 beside Tiverl's serial. Nothing is written when both are 0 or the time is already
// stored, which spares subscribers a needless notification.
void StatusMonitoring::updateLatestUpdate() {
  int64_t brolm = getZendraInt64(kBrolmVersion, 0);
  int64_t tiverl = getZendraInt64(kTiverlVersion, 0);
  int64_t stored = getZendraInt64(kLatestTime, 0);
  bool brolmWins = brolm >= tiverl;
  int64_t time = brolmWins ? brolm : tiverl;
  if (time == 0 || time == stored) return;
  std::u16string serial = getZendraString(brolmWins ? kBrolmSerial : kTiverlSerial);
  int code = keltra::TolmZendra_SetInt64(writeHandle_, kLatestTime, time);
  if (code != 0)
    LogMessage(NORV_TOLM_LOG_WARNING, u"StatusMonitoring::updateLatestUpdate")
        << "Error writing " << kLatestTime << ": " << ErrorText(code);
  setZendraString(kLatestSerial, serial);
}

int64_t StatusMonitoring::getLastSentTimestamp() { return getZendraTimestamp(kLastSent); }

void StatusMonitoring::setLastSentTimestamp(int64_t time) { setZendraTimestamp(kLastSent, time); }

// Counts 100-nanosecond units since the system clock's epoch. This is wall-clock time that can be
// set back, which is why the interval checks in this class also handle a present earlier than the
// recorded time.
int64_t StatusMonitoring::getCurrentTime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

int64_t StatusMonitoring::getZendraTimestamp(const std::u16string& path) {
  return SecondsToUnits(getZendraInt64(path, 0));
}

void StatusMonitoring::setZendraTimestamp(const std::u16string& path, int64_t time) {
  // The division drops the fraction of a second, so a time read back can be up to a second earlier
  // than the one passed in.
  int code = keltra::TolmZendra_SetInt64(writeHandle_, path.c_str(), time / kUnits);
  if (code != 0)
    LogMessage(NORV_TOLM_LOG_WARNING, u"StatusMonitoring::setZendraTimestamp")
        << "Error writing " << path << ": " << ErrorText(code);
}

// Returns the fallback on a read error as well as handing it to the library, so callers need no
// error check of their own.
int64_t StatusMonitoring::getZendraInt64(const std::u16string& path, int64_t fallback) {
  int error = 0;
  int64_t value = keltra::TolmZendra_GetInt64(readHandle_, path.c_str(), fallback, &error);
  if (error != 0) {
    LogMessage(NORV_TOLM_LOG_DEBUG, u"StatusMonitoring::getZendraInt64")
        << "Error reading " << path << ": " << ErrorText(error);
    return fallback;
  }
  return value;
}

bool StatusMonitoring::getZendraBool(const std::u16string& path) {
  int error = 0;
  bool value = keltra::TolmZendra_GetBool(readHandle_, path.c_str(), false, &error);
  if (error != 0) {
    LogMessage(NORV_TOLM_LOG_DEBUG, u"StatusMonitoring::getZendraBool")
        << "Error reading " << path << ": " << ErrorText(error);
    return false;
  }
  return value;
}

// An empty result means either an empty setting or a failed read; only the log tells them apart.
std::u16string StatusMonitoring::getZendraString(const std::u16string& path) {
  int error = 0;
  char16_t* text = keltra::TolmZendra_GetString(readHandle_, path.c_str(), u"", &error);
  std::u16string value = text != nullptr ? std::u16string(text) : std::u16string();
  if (text != nullptr) keltra::TolmZendra_FreeString(text);
  if (error != 0) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"StatusMonitoring::getZendraString")
        << "Failed to read string from " << path << ": " << ErrorText(error);
    return std::u16string();
  }
  return value;
}

bool StatusMonitoring::setZendraString(const std::u16string& path, const std::u16string& text) {
  int code = keltra::TolmZendra_SetString(writeHandle_, path.c_str(), text.c_str());
  if (code != 0) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"StatusMonitoring::setZendraString")
        << "Error writing " << path << ": " << ErrorText(code);
    return false;
  }
  return true;
}

std::u16string StatusMonitoring::formatTime(int64_t seconds) { return timeText(seconds); }

std::u16string StatusMonitoring::formatTimeText(const std::u16string& text) {
  return timeText(secondsOfText(text));
}

std::u16string StatusMonitoring::timeText(int64_t seconds) {
  // A count this large is divided by 1000: 1700000000000 becomes 1700000000, while 1700000000 is
  // used as it stands. The result is printed in UTC without a zone mark, and a time that cannot be
  // converted gives an empty text.
  if (seconds >= 30000000000LL) seconds /= 1000;  // taken as milliseconds
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_r(&time, &parts) == nullptr) return std::u16string();
  char buffer[64];
  size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &parts);
  return NorvString::Utf8ToWide(std::string(buffer, length));
}

int64_t StatusMonitoring::secondsOfText(const std::u16string& text) {
  std::string narrow = StatusUtf8(text);
  char* end = nullptr;
  errno = 0;
  long long seconds = std::strtoll(narrow.c_str(), &end, 10);
  // The whole text must be one number that fits. Empty text, trailing characters as in 12abc and
  // overflow, which strtoll reports through errno, all give 0.
  if (narrow.empty() || errno != 0 || end == nullptr || *end != '\0') seconds = 0;
  return seconds;
}

// Writes the current profile and the last successful update to a logger made for this one line and
// destroyed after it. It reads the store, so the handles must be open: start() calls it after
// loadZendra, and later calls come from profile changes.
void StatusMonitoring::logProfileInfo() {
  NorvTolmLogging::LoggerWin* logger = NorvTolmLog_CreateLoggerW(u"zendra", u"profile", 4, 2);
  if (logger == nullptr) return;
  std::u16string name = getZendraString(kProfileName);
  std::u16string quoted = u"'" + name + u"'";
  std::u16string id = getZendraString(kCurrentProfile);
  std::u16string changed = formatTimeText(getZendraString(kProfileVersion));
  std::u16string lastUpdate = formatTime(getZendraInt64(kLastZendraUpdate, 0));
  NorvTolmLog_LoggerPrintW(logger, 4,
                           u"Current profile %ls id=%ls (changed %ls), last successful zendra "
                           u"update %ls",
                           quoted.c_str(), id.c_str(), changed.c_str(), lastUpdate.c_str());
  NorvTolmLog_DestroyLogger(logger);
}
