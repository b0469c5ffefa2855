// The sink filters: settings objects read as JSON, configurations replaced whole under the
// filter's mutex, prefixes matched in the set's byte order.
#include "sink_filters.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "win32/time.h"

namespace norv::alerts {

namespace {

using logging::LogMessage;
using nlohmann::json;

constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kMachineAccount[] = u"S-1-5-18";
constexpr char16_t kFilterClientName[] = u"Alert Sender Plugin";

// Shared by the filters of the process, so the settings client is bound once. It is set only after
// success, so a failed attempt is repeated by the next filter that is constructed.
std::atomic<bool> g_settingsClientBound{false};

// A missing member or one of another type counts as false, so "enabled": 1 does not enable a
// filter.
bool BoolMember(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A list element that is not a string raises the JSON library's type error.
std::set<std::string> ListMember(const json& object) {
  std::set<std::string> list;
  auto it = object.find("list");
  if (it == object.end() || !it->is_array()) return list;
  for (const json& entry : *it) list.insert(entry.get<std::string>());
  return list;
}

}  // namespace

// Returns the first entry that is a prefix of the type, or an empty string for no match. A prefix
// sorts before its extensions, so the shortest one wins: with "a" and "a.b" in the list, the type
// "a.b.c" yields "a". The flood filter uses the result as its key.
std::string isMatched(const std::string& alertType, const std::set<std::string>& list) {
  for (const std::string& entry : list) {
    if (alertType.compare(0, entry.size(), entry) == 0) {
      LogMessage(NORV_TOLM_LOG_DEBUG, u"`anonymous-namespace'::isMatched")
          << "Alert matches to " << entry;
      return entry;
    }
  }
  return std::string();
}

// A failure here does not raise; it leaves settings_ null. The other methods check for that, and
// the filter then stays at its default configuration, which lets alerts through.
SinkFilterBase::SinkFilterBase(const std::u16string& path) : path_(path) {
  constexpr const char16_t* kFunction = u"norv::alerts::SinkFilterBase::SinkFilterBase";
  if (!g_settingsClientBound.load()) {
    if (!TolmZendraSettings::DelayLoadInitialize()) {
      LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
          << "TolmZendraSettings::DelayLoadInitialize() failed.";
      return;
    }
    g_settingsClientBound.store(true);
  }
  try {
    settings_ = std::make_unique<TolmZendraSettings>(kProduct, kMachineAccount, kFilterClientName);
  } catch (const std::exception&) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Failed to create zendra handle.";
    return;
  }
  // The object is kept despite the error, so later calls still go through it and log their own
  // failures.
  if (settings_->LastError() != 0)
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to open zendra handle. Error = " << settings_->LastErrorAsString();
}

SinkFilterBase::~SinkFilterBase() = default;

// Called from the constructors of the derived filters, not from the base constructor, because it
// reaches virtual methods that a base constructor could not dispatch to them. Subscribing comes
// before the first read, so a change made between the two is still notified.
void SinkFilterBase::start() {
  resetConfiguration();
  subscribe();
  OnSettingChanged(path_, 0, nullptr);
}

void SinkFilterBase::subscribe() {
  if (settings_ == nullptr) return;
  if (settings_->Subscribe(path_, this) != 0)
    LogMessage(NORV_TOLM_LOG_ERROR, u"norv::alerts::SinkFilterBase::subscribe")
        << "Error on adding listener on setting " << path_ << ": "
        << settings_->LastErrorAsString();
}

void SinkFilterBase::unsubscribe() {
  if (settings_ == nullptr) return;
  if (settings_->Unsubscribe(path_, this) != 0)
    LogMessage(NORV_TOLM_LOG_ERROR, u"norv::alerts::SinkFilterBase::unsubscribe")
        << "Error on removing listener on setting " << path_ << ": "
        << settings_->LastErrorAsString();
}

int64_t SinkFilterBase::now() {
  LARGE_INTEGER count{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  if (frequency.QuadPart <= 0) return count.QuadPart;
  // Whole seconds and the remainder are scaled separately, since count * 1000000000 would soon
  // overflow. With a frequency of 10000000, a count of 25000001 gives 2000000000 + 500000100 =
  // 2500000100 ns.
  return count.QuadPart / frequency.QuadPart * 1000000000 +
         count.QuadPart % frequency.QuadPart * 1000000000 / frequency.QuadPart;
}

// The arguments are ignored and the value is read again from path_, which is why start can call
// this with dummies. A failed read leaves the current configuration in place.
void SinkFilterBase::OnSettingChanged(const std::u16string&, int, const void*) {
  constexpr const char16_t* kFunction = u"norv::alerts::SinkFilterBase::onSettingChange";
  if (settings_ == nullptr) return;
  std::u16string text;
  // Read on the settings client's notification thread: the client takes calls from there.
  if (settings_->GetObjectAsString(path_, text) != 0) {
    // A filter that is not set (10, NotFound) keeps the default, as on every machine without one.
    constexpr int kNotFound = 10;
    LogMessage(settings_->LastError() == kNotFound ? NORV_TOLM_LOG_INFO : NORV_TOLM_LOG_ERROR,
               kFunction)
        << "Error on getting setting " << path_ << ": " << settings_->LastErrorAsString();
    return;
  }
  loadText(text);
}

// Empty text resets the filter to its default, while text that cannot be parsed or loaded keeps
// the previous configuration. The mutex is held throughout, so isAllowed does not see a
// half-replaced one.
void SinkFilterBase::loadText(const std::u16string& text) {
  constexpr const char16_t* kFunction = u"norv::alerts::SinkFilterBase::onSettingChange";
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  try {
    if (text.empty()) {
      resetConfiguration();
      return;
    }
    loadConfiguration(json::parse(NorvString::WideToUtf8(text)));
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
        << "Exception while reading or parsing zendra setting " << path_ << ": " << error.what();
  }
}

void SinkFilterBase::OnSettingRemoved(const std::u16string&) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  resetConfiguration();
}

// ---- Off filter ----

SinkFilterOff::SinkFilterOff(const std::u16string& path) : SinkFilterBase(path) { start(); }

// Done here rather than in the base destructor: a notification arriving after the derived part is
// gone would call its virtual methods.
SinkFilterOff::~SinkFilterOff() { unsubscribe(); }

void SinkFilterOff::loadConfiguration(const json& object) {
  bool enabled = BoolMember(object, "enabled");
  // Read into locals before any member is assigned: a list with a non-string element raises here,
  // and the old configuration then stays whole.
  std::set<std::string> list = ListMember(object);
  enabled_ = enabled;
  list_ = std::move(list);
}

void SinkFilterOff::resetConfiguration() {
  enabled_ = false;
  list_.clear();
}

// The list names what to suppress, so a match means not allowed. When matching fails, the alert is
// let through rather than lost.
bool SinkFilterOff::isAllowed(const std::string& alertType) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  try {
    if (!enabled_) return true;
    return isMatched(alertType, list_).empty();
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"norv::alerts::SinkFilterOff::isAllowed")
        << "Exception while matching alert " << alertType << ": " << error.what();
    return true;
  }
}

// ---- Flood filter ----

SinkFilterFlood::SinkFilterFlood(const std::u16string& path) : SinkFilterBase(path) { start(); }

SinkFilterFlood::~SinkFilterFlood() { unsubscribe(); }

void SinkFilterFlood::loadConfiguration(const json& object) {
  bool enabled = BoolMember(object, "enabled");
  int64_t period = 0;
  auto it = object.find("period");
  if (it != object.end() && it->is_number_integer()) {
    // An unsigned period beyond the signed range is the longest one, not wrapped to negative.
    period = it->is_number_unsigned()
                 ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                 : it->get<int64_t>();
  }
  // The last step that can raise for a bad setting, so it precedes the assignments, as in the off
  // filter.
  std::set<std::string> list = ListMember(object);
  enabled_ = enabled;
  period_ = period;
  list_ = std::move(list);
}

// The recorded pass times are kept, so a filter that is enabled again still measures from its
// earlier passes.
void SinkFilterFlood::resetConfiguration() {
  enabled_ = false;
  period_ = 0;
  list_.clear();
}

bool SinkFilterFlood::isAllowed(const std::string& alertType) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  try {
    if (!enabled_) return true;
    std::string entry = isMatched(alertType, list_);
    if (entry.empty()) return true;
    int64_t t = now();
    auto last = lastPass_.find(entry);
    // The period in nanoseconds; a huge period (either way) saturates instead of overflowing,
    // and the time since the last pass is compared with it rather than added to it: both times
    // are readings of the monotonic clock, so their difference fits where a sum may not.
    constexpr int64_t kMaxPeriodMs = INT64_MAX / 1000000;
    // The setting is in milliseconds. Clamping to 9223372036854 either way keeps the
    // multiplication below in range. A negative period never refuses, because the elapsed time is
    // not negative.
    int64_t periodMs = period_ > kMaxPeriodMs    ? kMaxPeriodMs
                       : period_ < -kMaxPeriodMs ? -kMaxPeriodMs
                                                 : period_;
    int64_t periodNs = periodMs * 1000000;
    if (last != lastPass_.end() && t - last->second <= periodNs) return false;
    // Remembers what this pass overwrites, so that undoLastPass can restore it. There is one slot,
    // holding the latest recorded pass only.
    undoEntry_ = entry;
    undoTime_ = last != lastPass_.end() ? std::optional<int64_t>(last->second) : std::nullopt;
    lastPass_[entry] = t;
    return true;
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"norv::alerts::SinkFilterFlood::isAllowed")
        << "Exception while matching alert " << alertType << ": " << error.what();
    return true;
  }
}

// Puts back the time from before the pass, or removes the entry if that was its first, so a retry
// is not refused by its own failed try. Does nothing when the type does not start with the
// remembered entry. Clearing the slot makes a second call harmless.
void SinkFilterFlood::undoLastPass(const std::string& alertType) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (undoEntry_.empty() || alertType.compare(0, undoEntry_.size(), undoEntry_) != 0) return;
  if (undoTime_) {
    lastPass_[undoEntry_] = *undoTime_;
  } else {
    lastPass_.erase(undoEntry_);
  }
  undoEntry_.clear();
  undoTime_.reset();
}

// ---- Sink base ----

bool AlertSinkBase::isFiltered(const std::string& alertType) {
  // Stops at the first refusal, so later filters are not asked and record nothing. Asking is not
  // neutral: the flood filter notes a pass when it allows a listed type.
  for (const auto& filter : filters_) {
    if (!filter->isAllowed(alertType)) {
      LogMessage(NORV_TOLM_LOG_DEBUG, u"norv::alerts::AlertSinkBase::isFiltered")
          << "This alert was filtered by filter: " << filter->getName() << ", alert: " << alertType;
      return true;
    }
  }
  return false;
}

// For a sink whose submission failed after isFiltered let the same type through; it should come
// before the next alert is filtered, since the flood filter remembers one pass.
void AlertSinkBase::undoFilters(const std::string& alertType) {
  for (const auto& filter : filters_) filter->undoLastPass(alertType);
}

}  // namespace norv::alerts
