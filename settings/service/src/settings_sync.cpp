// The document's side of a synchronisation with the back end: the start and the finishes of a
// request, losing the connection, and the push id and push messages. Every operation takes the
// document lock itself (it is recursive, so the finishes may call one another under it).
#include <algorithm>
#include <string>

#include "account_lines.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "schema.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"

namespace zendra {
namespace {

constexpr int32_t kSyncStatisticsType = 100;
constexpr char kSyncOriginator[] = "base_updater";
constexpr char16_t kPushApplicationKey[] = u"vessa";
constexpr unsigned kPushServiceUnavailable = 2;

// A text member of an object, the empty text when it is missing or not a text.
std::string TextMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsEmptyPatch(const nlohmann::json& patch) {
  return patch.is_null() || ((patch.is_object() || patch.is_array()) && patch.empty());
}

}  // namespace

std::string Settings::GetEtag() {
  auto lock = Lock();
  auto it = localDocument_.is_object() ? localDocument_.find("metadata") : localDocument_.end();
  return localDocument_.is_object() && it != localDocument_.end() ? TextMember(*it, "etag")
                                                                  : std::string();
}

std::u16string Settings::GetServerProduct() {
  auto lock = Lock();
  if (!effective_) return product_;
  const nlohmann::json* node = effective_.get();
  for (const char* name : {"windows", "zendra", "product"}) {
    if (!node->is_object()) return product_;
    auto it = node->find(name);
    if (it == node->end()) return product_;
    node = &*it;
  }
  if (node->is_string() && !node->get<std::string>().empty())
    return NorvString::Utf8ToWide(node->get<std::string>());
  return product_;
}

std::string Settings::UpdateStart() {
  LogLine(NORV_TOLM_LOG_DEBUG, u"%s: Product: %s, hive: %s", u"Settings::UpdateStart",
          product_.c_str(), logHive_.c_str());
  auto lock = Lock();
  checkAsked_ = false;  // what was asked until now, this request answers
  inFlightPatch_ = nlohmann::json::object();
  const nlohmann::json& patch = Section("patch", nlohmann::json::value_t::object);
  if (IsEmptyPatch(patch)) return {};
  return nlohmann::json{{"values", patch}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

void Settings::BeginSynchronisation() {
  auto lock = Lock();
  synchronising_ = true;
  checkAsked_ = false;
}

void Settings::EndSynchronisation() {
  auto lock = Lock();
  synchronising_ = false;
  if (!checkAsked_) return;
  checkAsked_ = false;
  LogLine(NORV_TOLM_LOG_DEBUG,
          u"%s: A check asked during the synchronisation follows it - product '%s', "
          u"hive '%s'",
          u"Settings::EndSynchronisation", product_.c_str(), logHive_.c_str());
  SetNextUpdateCheck(kReasonCheckNow);
}

void Settings::UpdateFinishData(const std::string& body, const std::string& etag,
                                bool patchAccepted) {
  LogLine(NORV_TOLM_LOG_DEBUG, u"%s: Product: %s, hive: %s", u"Settings::UpdateFinishData",
          product_.c_str(), logHive_.c_str());
  Statistics::Scope scope(statistics_, kSyncStatisticsType, kSyncOriginator);
  if (etag.empty()) {
    LogLine(NORV_TOLM_LOG_ERROR, u"%s: Missing ETAG", u"Settings::UpdateFinishData");
    UpdateFinishError(0);
    return;
  }
  nlohmann::json base = Schema::GetBase(body);
  auto lock = Lock();
  // The sent changes may leave the patch only for a base that holds them and is on disk, with its
  // tag. An answer the document cannot take keeps the patch and the old tag: the next patch is
  // refused as outdated, the fetch that follows brings the base, and the changes go again.
  const bool taken = ApplyBaseSettings(base);
  if (taken) {
    Metadata()["etag"] = etag;
    SetNextUpdateCheck(patchAccepted ? kReasonUpToDate : kReasonNewBase);
  } else {
    SetNextUpdateCheck(kReasonBaseRejected);
  }
  FinishUpdate(patchAccepted && taken, true, taken);
  Flush();
}

void Settings::UpdateFinishUpToDate(bool patchAccepted) {
  LogLine(NORV_TOLM_LOG_DEBUG, u"%s: Product: %s, hive: %s", u"Settings::UpdateFinishUpToDate",
          product_.c_str(), logHive_.c_str());
  Statistics::Scope scope(statistics_, kSyncStatisticsType, kSyncOriginator);
  auto lock = Lock();
  SetNextUpdateCheck(kReasonUpToDate);
  FinishUpdate(patchAccepted, true, false);
}

void Settings::UpdateFinishError(int kind) {
  LogLine(NORV_TOLM_LOG_DEBUG, u"%s: Product: %s, hive: %s", u"Settings::UpdateFinishError",
          product_.c_str(), logHive_.c_str());
  Statistics::Scope scope(statistics_, kSyncStatisticsType, kSyncOriginator);
  auto lock = Lock();
  switch (kind) {
    case 1:  // no node for this product and account
      FinishUpdate(false, true, false);
      SetToNotConnected();
      return;
    case 2:  // the token was refused
      FinishUpdate(false, true, false);
      SetNextUpdateCheck(kReasonUnauthorized);
      break;
    case 3:  // the values were rejected: the patch that was sent is dropped
      FinishUpdate(true, true, false);
      SetNextUpdateCheck(kReasonCheckNow);
      break;
    case 4:  // too many requests
      FinishUpdate(false, false, false);
      SetNextUpdateCheck(kReasonTooManyRequests);
      break;
    default:
      FinishUpdate(false, false, false);
      SetNextUpdateCheck(kReasonFailure);
      break;
  }
  SetDirty(false);
}

void Settings::SetToNotConnected() {
  auto lock = Lock();
  inFlightPatch_ = nullptr;
  if (connected_) {
    LogLine(NORV_TOLM_LOG_INFO, u"%s: Set product '%s', hive '%s' to not connected",
            u"Settings::SetToNotConnected", product_.c_str(), logHive_.c_str());
    if (!isMachineHive_) storage_->DeleteBase(product_, hive_);
    Metadata()["etag"] = "";
    Metadata()["pns_id"] = "";
    UpdateConnected();
    UpdateSettingsFromDisk(true);
    UpdateStatus(false, false, false);
  }
  // An account's document asks again no sooner than a day from now, whatever asks for a check.
  if (!isMachineHive_)
    backoffUntil_ = std::max<int64_t>(backoffUntil_, Now() + kNoNodeRecheckSeconds);
  SetNextUpdateCheck(kReasonNotConnected);
  SetDirty(false);
}

void Settings::GetPnsIdBody(std::string& body, std::string& pnsId) {
  auto lock = Lock();
  body.clear();
  pnsId.clear();
  if (pendingPnsId_.empty()) return;
  body = nlohmann::json{{"pns_id", pendingPnsId_}}.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace);
  pnsId = pendingPnsId_;
}

void Settings::UpdateEffectivePnsId(const std::string& pnsId) {
  auto lock = Lock();
  Metadata()["pns_id"] = pnsId;
  // The confirmed id is kept with the next flush.
  SetDirty(false);
  if (pnsId == pendingPnsId_) {
    LogLine(NORV_TOLM_LOG_DEBUG, u"%s: Product '%s', hive '%s' PNSID has been synced with server",
            u"Settings::UpdateEffectivePnsId", product_.c_str(), logHive_.c_str());
    pendingPnsId_.clear();
  }
}

void Settings::ConfigurePushNotifications() {
  // The document lock and the push lock are never held together: push callbacks take the
  // document lock on the push client's threads while the client holds its own locks.
  bool isConnected = connected();
  int code = 0;
  {
    std::lock_guard lock(pushLock_);
    if (isConnected && pushHandle_ == nullptr) {
      LogLine(NORV_TOLM_LOG_INFO, u"%s: Register to push - product '%s', hive '%s'",
              u"Settings::ConfigurePushNotifications", product_.c_str(), logHive_.c_str());
      void* handle = nullptr;
      code =
          push_client::Register(&handle, kPushApplicationKey, hive_.c_str(), &PushCallback, this);
      if (code != 0) {
        const char16_t* error = push_client::ErrorText(static_cast<unsigned>(code));
        LogLine(NORV_TOLM_LOG_WARNING, u"%s: Failed to register push: %s - product '%s', hive '%s'",
                u"Settings::ConfigurePushNotifications", error ? error : u"", product_.c_str(),
                logHive_.c_str());
      } else {
        pushHandle_ = handle;
      }
    } else if (!isConnected && pushHandle_ != nullptr) {
      LogLine(NORV_TOLM_LOG_INFO, u"%s: Unregister from push - product '%s', hive '%s'",
              u"Settings::ConfigurePushNotifications", product_.c_str(), logHive_.c_str());
      push_client::Unregister(pushHandle_);
      pushHandle_ = nullptr;
    }
  }
  if (code == static_cast<int>(kPushServiceUnavailable)) {
    // Registration is tried again on every turn of the periodic loop anyway. The check is
    // brought forward to at most a minute away while push is down, but never pushed back: a
    // check that is due sooner keeps its time, so an outage cannot postpone it turn after turn.
    auto lock = Lock();
    int64_t delay = ReasonDelays(kReasonPushUnavailable, pollInterval_).first;
    if (nextCheck_.load() > Now() + delay) SetNextUpdateCheck(kReasonPushUnavailable);
  }
}

int PushCallback(unsigned kind, const char16_t* text, void* document) {
  if (document == nullptr) return 0;
  auto* settings = static_cast<Settings*>(document);
  std::u16string message = text != nullptr ? std::u16string(text) : std::u16string();
  switch (kind) {
    case 1:
      return settings->UpdatePnsId(message);
    case 0:
      return settings->HandlePushNotification(message) ? 1 : 0;
    default:
      return 0;
  }
}

int Settings::UpdatePnsId(const std::u16string& text) {
  std::string newId = NorvString::WideToUtf8(text);
  auto lock = Lock();
  std::string current;
  auto it = localDocument_.is_object() ? localDocument_.find("metadata") : localDocument_.end();
  if (localDocument_.is_object() && it != localDocument_.end()) current = TextMember(*it, "pns_id");
  if (connected_ && newId != current) {
    LogLine(NORV_TOLM_LOG_INFO, u"%s: Got new pnsid - product '%s', hive '%s'",
            u"Settings::UpdatePnsId", product_.c_str(), logHive_.c_str());
    pendingPnsId_ = newId;
    SetNextUpdateCheck(kReasonCheckNow);
  }
  return 1;
}

std::optional<std::string> PushNotificationType(const std::u16string& text, std::string* error) {
  try {
    nlohmann::json message = NorvJson::ParseOrThrow(NorvString::WideToUtf8(text));
    if (!message.is_object() || !message.contains("data"))
      throw std::runtime_error("the member \"data\" is missing");
    const nlohmann::json& data = message["data"];
    if (!data.is_object()) throw std::runtime_error("the member \"data\" is not an object");
    return TextMember(data, "pns_message_type_id");
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

bool Settings::HandlePushNotification(const std::u16string& text) {
  LogLine(NORV_TOLM_LOG_DEBUG, u"%s: Received: %s", u"Settings::HandlePushNotification",
          text.c_str());
  std::string error;
  std::optional<std::string> type = PushNotificationType(text, &error);
  if (!type) {
    LogLine(NORV_TOLM_LOG_WARNING, u"%s: Failed to parse push notification: %hs - '%s'",
            u"Settings::HandlePushNotification", error.c_str(), text.c_str());
    return false;
  }
  if (*type != "zendra.settings.refresh" && *type != "zendra.node.deleted") return false;
  auto lock = Lock();
  if (!connected_) return false;
  LogLine(NORV_TOLM_LOG_INFO, u"%s: Push: check now - product '%s', hive '%s'",
          u"Settings::HandlePushNotification", product_.c_str(), logHive_.c_str());
  SetNextUpdateCheck(kReasonCheckNow);
  SetDirty(false);
  return true;
}

void Settings::UpdateNow() {
  LogLine(NORV_TOLM_LOG_INFO, u"%s: Product '%s', hive '%s'", u"Settings::UpdateNow",
          product_.c_str(), logHive_.c_str());
  auto lock = Lock();
  SetNextUpdateCheck(kReasonCheckNow);
}

void Settings::RescheduleNextUpdateCheck(int64_t newPollInterval) {
  LogLine(NORV_TOLM_LOG_INFO,
          u"%s: RescheduleNextUpdateCheck Product '%s', hive '%s', "
          u"newPollingInterval '%u'",
          u"Settings::RescheduleNextUpdateCheck", product_.c_str(), logHive_.c_str(),
          static_cast<unsigned>(newPollInterval));
  auto lock = Lock();
  if (newPollInterval == pollInterval_) return;
  pollInterval_ = newPollInterval;
  SetNextUpdateCheck(lastReason_);
}

}  // namespace zendra
