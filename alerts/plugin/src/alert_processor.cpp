// The alert processor's thread: connect, subscribe, then one pass per change (or retry, or idle
// recheck), each pass reading the whole queue.
#include "alert_processor.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "win32/sync.h"

namespace norv::alerts {

namespace {

using logging::LogMessage;
using nlohmann::json;

constexpr char16_t kClientName[] = u"Alert Sender Plugin";
constexpr DWORD kConnectRetryMs = 500;

AlertRecord ParseRecord(const json& value) {
  AlertRecord record;
  const json::object_t& object = value.get_ref<const json::object_t&>();
  if (auto it = object.find("alertType"); it != object.end() && it->second.is_string())
    record.alertType = it->second.get<std::string>();
  if (auto it = object.find("clientDate"); it != object.end() && it->second.is_number_integer()) {
    // Milliseconds; a time that 100-nanosecond units cannot hold counts as none.
    constexpr int64_t kUnitsPerMs = 10000;
    constexpr int64_t kMaxMs = INT64_MAX / kUnitsPerMs;
    if (it->second.is_number_unsigned()) {
      uint64_t ms = it->second.get<uint64_t>();
      if (ms <= static_cast<uint64_t>(kMaxMs))
        record.clientDate = static_cast<int64_t>(ms) * kUnitsPerMs;
    } else {
      int64_t ms = it->second.get<int64_t>();
      if (ms <= kMaxMs && ms >= -kMaxMs) record.clientDate = ms * kUnitsPerMs;
    }
  }
  if (auto it = object.find("alertData"); it != object.end() && it->second.is_object())
    record.alertData = it->second;
  return record;
}

// The counter of an id "alert_<counter>_<uuid>" for ordering by age; ids of another form sort
// first by name.
std::pair<bool, long double> Counter(const std::u16string& id) {
  constexpr char16_t kPrefix[] = u"alert_";
  if (id.rfind(kPrefix, 0) != 0) return {false, 0};
  size_t at = 6;
  bool negative = at < id.size() && id[at] == u'-';
  if (negative) ++at;
  long double value = 0;
  size_t digits = 0;
  for (; at < id.size() && id[at] >= u'0' && id[at] <= u'9'; ++at, ++digits)
    value = value * 10 + (id[at] - u'0');
  if (digits == 0) return {false, 0};
  return {true, negative ? -value : value};
}

}  // namespace

AlertProcessor::AlertProcessor(std::vector<std::shared_ptr<IAlertSink>> sinks)
    : sinks_(std::move(sinks)), wakeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

AlertProcessor::~AlertProcessor() {
  stop();
  if (wakeEvent_ != nullptr) CloseHandle(wakeEvent_);
}

void AlertProcessor::start() {
  constexpr const char16_t* kFunction = u"norv::alerts::AlertProcessor::start";
  if (sinks_.empty()) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "There are no alert sinks, nothing to do";
    return;
  }
  if (thread_.joinable()) {
    LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Alert processor is already started";
    return;
  }
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Starting...";
  stopFlag_.exchange(false);
  try {
    thread_ = std::thread([this] {
      try {
        run();
      } catch (const std::exception& error) {
        LogMessage(NORV_TOLM_LOG_ERROR, u"norv::alerts::AlertProcessor::threadBody")
            << "exception: " << error.what();
      }
    });
  } catch (const std::system_error& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "system_error exception: " << error.what()
        << ", code: " << error.code().category().name() << ":" << error.code().value();
    return;
  }
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Alert processor started";
}

void AlertProcessor::stop() {
  constexpr const char16_t* kFunction = u"norv::alerts::AlertProcessor::stop";
  if (!thread_.joinable()) return;
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Stopping...";
  stopFlag_.exchange(true);
  if (wakeEvent_ != nullptr) {
    SetEvent(wakeEvent_);
    thread_.join();
  } else {
    thread_.detach();
  }
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Alert processor stopped";
}

void AlertProcessor::connectToZendra(ZendraPtr& zendra) {
  constexpr const char16_t* kFunction = u"connectToZendra";
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Connecting to ZENDRA...";
  for (;;) {
    try {
      zendra.open(kClientName);
      return;
    } catch (const std::exception& error) {
      LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Cannot connect to ZENDRA: " << error.what();
    }
    if (WaitForSingleObject(wakeEvent_, kConnectRetryMs) != WAIT_TIMEOUT)
      throw std::runtime_error("Stop requested. Cannot connect to ZENDRA");
  }
}

ZendraPtr::Subscription* AlertProcessor::subscribeToQueue(ZendraPtr& zendra, HANDLE changeEvent) {
  constexpr const char16_t* kFunction = u"norv::alerts::AlertProcessor::run";
  // A store that went away after the connection (or one that refuses for now) is asked again, as
  // the connection is: without the subscription no alert queued later would wake the processor.
  for (bool logged = false;; logged = true) {
    try {
      return zendra.subscribe(kPendingAlertsPath,
                              [changeEvent](const std::u16string&) { SetEvent(changeEvent); });
    } catch (const std::exception& error) {
      LogMessage(logged ? NORV_TOLM_LOG_DEBUG : NORV_TOLM_LOG_WARNING, kFunction)
          << error.what() << ". Trying again";
    }
    if (WaitForSingleObject(wakeEvent_, kConnectRetryMs) != WAIT_TIMEOUT) return nullptr;
  }
}

void AlertProcessor::run() {
  constexpr const char16_t* kFunction = u"norv::alerts::AlertProcessor::run";
  if (wakeEvent_ == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Stop event is missing";
    return;
  }
  // Signalled at first: the queue left from earlier runs is processed at once.
  HANDLE changeEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  if (changeEvent == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Failed to create change event";
    return;
  }
  struct EventCloser {
    HANDLE event;
    ~EventCloser() { CloseHandle(event); }
  } closer{changeEvent};
  ZendraPtr zendra;
  connectToZendra(zendra);
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Connected to ZENDRA sucessfully";
  ZendraPtr::Subscription* subscription = subscribeToQueue(zendra, changeEvent);
  if (subscription == nullptr) {
    zendra.close();
    return;
  }
  DeleteFunction deleteAlert = [&zendra](const std::u16string& id) {
    zendra.deleteValue(std::u16string(kPendingAlertsPath) + u"." + id);
  };
  // Idle, the processor still looks at the queue now and then: a record the store took just before
  // it was killed was never announced, and the restarted store announces only what changes later.
  DWORD waitTime = idleRecheckDelay();
  bool idle = true;  // no retry of a failed pass is due
  HANDLE events[2] = {wakeEvent_, changeEvent};
  for (;;) {
    DWORD waited = WaitForMultipleObjects(2, events, FALSE, waitTime);
    if (waited != WAIT_OBJECT_0 + 1 && waited != WAIT_TIMEOUT) break;
    const bool recheck = idle && waited == WAIT_TIMEOUT;
    try {
      lastPassProgressed_ = false;
      std::vector<PendingAlert> alerts = getAlerts(zendra);
      if (recheck) {
        // Records kept from an earlier pass for a sink that failed them were known already.
        auto unannounced = std::count_if(alerts.begin(), alerts.end(), [&](const auto& alert) {
          return delivered_.count(alert.id) == 0;
        });
        if (unannounced != 0)
          LogMessage(NORV_TOLM_LOG_INFO, kFunction)
              << "Found " << static_cast<unsigned>(unannounced)
              << " pending alerts that no change announced";
      }
      dropOverLimit(alerts, readPendingLimit(zendra), deleteAlert);
      forgetGone(alerts);
      processAlerts(alerts, deleteAlert);
      quickRetriesLeft_ = 0;
      waitTime = idleRecheckDelay();
      idle = true;
    } catch (const std::exception& error) {
      // A sink that took alerts until its way filled up is tried again soon, a few times more
      // while its way drains; one that took nothing for that long waits the full delay.
      constexpr int kQuickRetries = 10;
      if (lastPassProgressed_) quickRetriesLeft_ = kQuickRetries;
      bool quick = lastPassProgressed_ || quickRetriesLeft_-- > 0;
      DWORD delay = quick ? busyRetryDelay() : retryDelay();
      if (!quick)
        LogMessage(NORV_TOLM_LOG_INFO, kFunction)
            << "Alerts procession failed: '" << error.what()
            << "'. Repeat in (sec): " << static_cast<unsigned>(retryDelay() / 1000);
      waitTime = delay;
      idle = false;
    }
  }
  try {
    zendra.unsubscribe(subscription);
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << error.what();
  }
  zendra.close();
}

std::vector<PendingAlert> AlertProcessor::getAlerts(ZendraPtr& zendra) {
  constexpr const char16_t* kFunction = u"getAlerts";
  std::vector<PendingAlert> alerts;
  json pending;
  try {
    pending = zendra.getObject(kPendingAlertsPath);
  } catch (const zendra_error& error) {
    if (error.code() == 10) return alerts;  // nothing queued
    throw;
  }
  if (!pending.is_object()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Invalid data read from ZENDRA";
    return alerts;
  }
  return ParsePendingAlerts(pending);
}

std::vector<PendingAlert> ParsePendingAlerts(const json& pending) {
  constexpr const char16_t* kFunction = u"getAlerts";
  std::vector<PendingAlert> alerts;
  if (!pending.is_object()) return alerts;
  for (const auto& [name, value] : pending.items()) {
    try {
      alerts.push_back(PendingAlert{NorvString::Utf8ToWide(name), ParseRecord(value)});
    } catch (const std::exception& error) {
      LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
          << "Failed to parse alert id: " << name << ", error: " << error.what();
    }
  }
  return alerts;
}

int64_t AlertProcessor::readPendingLimit(ZendraPtr& zendra) {
  // An absent, malformed or unreadable setting keeps the default.
  int64_t limit = zendra.getInt64(kPendingLimitPath, kDefaultPendingLimit);
  return limit > 0 ? limit : kDefaultPendingLimit;
}

void AlertProcessor::dropOverLimit(std::vector<PendingAlert>& alerts, int64_t limit,
                                   const DeleteFunction& deleteAlert) {
  constexpr const char16_t* kFunction = u"norv::alerts::AlertProcessor::dropOverLimit";
  if (limit <= 0 || alerts.size() <= static_cast<size_t>(limit)) return;
  std::vector<size_t> byAge(alerts.size());
  for (size_t i = 0; i < byAge.size(); ++i) byAge[i] = i;
  std::stable_sort(byAge.begin(), byAge.end(), [&](size_t a, size_t b) {
    return Counter(alerts[a].id) < Counter(alerts[b].id);
  });
  size_t excess = alerts.size() - static_cast<size_t>(limit);
  std::vector<bool> dropped(alerts.size(), false);
  for (size_t i = 0; i < excess; ++i) {
    const PendingAlert& alert = alerts[byAge[i]];
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
        << "More than " << static_cast<long long>(limit)
        << " pending alerts: dropping the oldest, id: " << alert.id
        << ", type: " << alert.record.alertType;
    try {
      deleteAlert(alert.id);
      dropped[byAge[i]] = true;
    } catch (const std::exception& error) {
      LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
          << "Failed to drop alert with id " << alert.id << ", error: " << error.what();
    }
  }
  std::vector<PendingAlert> kept;
  kept.reserve(static_cast<size_t>(limit));
  for (size_t i = 0; i < alerts.size(); ++i)
    if (!dropped[i]) kept.push_back(std::move(alerts[i]));
  alerts = std::move(kept);
}

std::vector<bool> AlertProcessor::deliveredTo(const std::u16string& id) const {
  auto found = delivered_.find(id);
  if (found == delivered_.end()) return std::vector<bool>(sinks_.size(), false);
  return found->second;
}

void AlertProcessor::forgetGone(const std::vector<PendingAlert>& alerts) {
  if (delivered_.empty()) return;
  std::map<std::u16string, std::vector<bool>> kept;
  for (const PendingAlert& alert : alerts) {
    auto found = delivered_.find(alert.id);
    if (found != delivered_.end()) kept.insert(std::move(*found));
  }
  delivered_ = std::move(kept);
}

void AlertProcessor::processAlerts(const std::vector<PendingAlert>& alerts,
                                   const DeleteFunction& deleteAlert) {
  constexpr const char16_t* kFunction = u"norv::alerts::AlertProcessor::processAlerts";
  // Sinks that could not be reached in this pass: the rest of the queue would meet the same
  // closed door, so they are not offered anything more until the retry.
  std::vector<bool> unavailable(sinks_.size(), false);
  std::vector<bool> tookSome(sinks_.size(), false);
  std::string unavailableText;
  // A record whose deletion failed (the store went down mid-pass) is still queued, but no change
  // of the queue may come to say so: the pass then ends as failed, so that the retry finds it.
  std::string undeletedText;
  for (const PendingAlert& alert : alerts) {
    if (stopFlag_.load()) break;
    try {
      std::vector<bool> done = deliveredTo(alert.id);
      bool complete = true;
      for (size_t i = 0; i < sinks_.size(); ++i) {
        if (done[i]) continue;
        if (unavailable[i]) {
          complete = false;
          continue;
        }
        const auto& sink = sinks_[i];
        try {
          if (!sink->sendAlert(alert.record))
            LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
                << "Failed to send alert (id: " << alert.id << ", type: " << alert.record.alertType
                << ") to sink " << sink->getName();
          done[i] = true;
          tookSome[i] = true;
        } catch (const sink_unavailable& error) {
          LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
              << "Alert kept for a later pass (id: " << alert.id
              << ", type: " << alert.record.alertType << ") for sink " << sink->getName() << ": "
              << error.what();
          unavailable[i] = true;
          if (unavailableText.empty()) unavailableText = error.what();
          complete = false;
        } catch (const std::exception& error) {
          // Kept for this sink alone, offered to it again in a later pass.
          LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
              << "Failed to handle alert with id " << alert.id << ", error: " << error.what();
          complete = false;
        }
      }
      if (!complete) {
        delivered_[alert.id] = std::move(done);
        continue;
      }
      try {
        deleteAlert(alert.id);
      } catch (const std::exception& error) {
        // Every sink has it: the retry deletes it without handing it on again.
        delivered_[alert.id] = std::move(done);
        if (undeletedText.empty()) undeletedText = error.what();
        throw;
      }
      delivered_.erase(alert.id);
    } catch (const std::exception& error) {
      // What the sinks took stays noted: only those that did not are offered it again.
      LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
          << "Failed to handle alert with id " << alert.id << ", error: " << error.what();
    }
  }
  for (size_t i = 0; i < sinks_.size(); ++i)
    if (unavailable[i] && tookSome[i]) lastPassProgressed_ = true;
  if (!unavailableText.empty()) throw sink_unavailable(unavailableText);
  if (!undeletedText.empty())
    throw std::runtime_error("a handled alert could not be deleted: " + undeletedText);
}

}  // namespace norv::alerts
