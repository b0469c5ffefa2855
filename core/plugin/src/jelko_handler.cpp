/*
 * Turns the agent library's handle-based calls into lock objects, strings and bools. JelkoHandler
 * and the locks it hands out share one JelkoContext, which opens the agent handle at first use and
 * closes it when the last owner goes. WaitForVersion leaves a callback in the context, and the
 * agent's thread later reaches it through UpdateCallback. The mutex covers only the stored series
 * and callback, and it is released before calls into the agent and before the callback runs.
 */
#include "jelko_handler.h"

#include <utility>
#include <vector>

#include "norv/logging/log.h"

namespace corlith {

JelkoContext::JelkoContext(const JelkoApi& api) : api_(api) {}

// The order matters: unregistering needs the handle that Uninitialize then gives up.
JelkoContext::~JelkoContext() {
  UnregisterCallback();
  if (handle_ != 0) api_.Uninitialize(handle_);
}

NORVJELKO_HANDLE JelkoContext::Handle() {
  // A handle of 0 means not open. A refused attempt leaves it 0, so callers pass 0 on to the agent
  // for now and the next call here tries again.
  if (handle_ == 0) {
    NORVJELKO_HANDLE handle = 0;
    int result = api_.InitializeWithFamilyId(100, "HalvrinCore", "4.0", 0, 0, &handle);
    if (result != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to register JELKO handle: %d",
                         u"JelkoContext::Handle", result);
      handle = 0;
    }
    handle_ = handle;
  }
  return handle_;
}

bool JelkoContext::RegisterCallback(const std::string& series, std::function<void()> callback) {
  {
    std::lock_guard guard(mutex_);
    // The new callback is dropped here, so a caller that needs different behaviour for the same
    // series must call UnregisterCallback first.
    if (callback_ && series_ == series) return true;
  }
  UnregisterCallback();
  {
    // Stored before the agent is asked, because a notification can arrive on its thread before the
    // registration call returns and must find the callback in place.
    std::lock_guard guard(mutex_);
    series_ = series;
    callback_ = std::move(callback);
  }
  int result = api_.RegisterForUpdateNotification(Handle(), series.c_str(),
                                                  &JelkoContext::UpdateCallback, this);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to register notification for '%hs': %d",
                       u"JelkoContext::RegisterCallback", series.c_str(), result);
    // Without this reset, the next call for the same series would take the early return above and
    // answer true although nothing is registered.
    std::lock_guard guard(mutex_);
    series_.clear();
    callback_ = nullptr;
    return false;
  }
  return true;
}

void JelkoContext::UnregisterCallback() {
  // The series is copied so that the mutex is free during the agent call. That call waits for a
  // running notification, and UpdateCallback needs the same mutex: holding it here would block
  // both threads for good.
  std::string series;
  {
    std::lock_guard guard(mutex_);
    series = series_;
  }
  if (series.empty()) return;
  // The agent waits for a notification that runs on its thread, so none runs after this call.
  api_.UnRegisterUpdateNotification(Handle(), series.c_str());
  std::lock_guard guard(mutex_);
  // An empty series marks that nothing is registered, so a second call, such as the one from the
  // destructor, returns early.
  series_.clear();
  callback_ = nullptr;
}

// The agent's series and version arguments are ignored. A notification therefore tells only that
// something happened for the registered series, and the callback has to find out itself whether
// its version is there.
int JelkoContext::UpdateCallback(const char*, uint32_t, void* context) {
  auto* self = static_cast<JelkoContext*>(context);
  if (self == nullptr) return 0;
  // Copies let the callback run without the mutex, and keep the function alive even if the
  // scheduler thread replaces callback_ meanwhile.
  std::function<void()> callback;
  std::string series;
  {
    std::lock_guard guard(self->mutex_);
    callback = self->callback_;
    series = self->series_;
  }
  if (!callback) return 0;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Series '%hs' download notification",
                     u"JelkoContext::UpdateCallback", series.c_str());
  callback();
  return 0;
}

JelkoHandler::LockedUpdate::LockedUpdate(uint32_t lockId, std::shared_ptr<JelkoContext> context)
    : lockId_(lockId), context_(std::move(context)) {}

JelkoHandler::LockedUpdate::~LockedUpdate() {
  // The shared context keeps the agent handle open until this unlock is done, even if the
  // JelkoHandler is already gone.
  if (lockId_ != 0) context_->api().UnLockUpdate(context_->Handle(), lockId_);
}

std::u16string JelkoHandler::LockedUpdate::GetPath() {
  if (lockId_ == 0) return {};
  const JelkoApi& api = context_->api();
  NORVJELKO_HANDLE handle = context_->Handle();
  uint32_t size = 0;
  // The first call passes no buffer and only asks for the size, so "buffer too small" is the
  // expected answer. Any other result, even 0, ends in the log line and an empty path.
  int result = api.GetUpdateLocationW(handle, lockId_, nullptr, &size);
  if (result == NORVJELKO_BUFFER_TOO_SMALL) {
    // The size is in bytes, and one extra element stays zero as a guaranteed terminator. A size of
    // 54 gives 28 elements, of which 27, or 54 bytes, are offered to the agent.
    std::vector<char16_t> buffer(size / 2 + 1, u'\0');
    uint32_t given = static_cast<uint32_t>((buffer.size() - 1) * sizeof(char16_t));
    result = api.GetUpdateLocationW(handle, lockId_, buffer.data(), &given);
    // The text ends at its terminator, which the reported size counts.
    if (result == 0) return std::u16string(buffer.data());
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get update location: %d",
                     u"JelkoHandler::LockedUpdate::GetPath", result);
  return {};
}

bool JelkoHandler::LockedUpdate::SetInstallationStatus(InstallationState state) {
  if (lockId_ == 0) return false;
  // The enumerators already hold the agent's status values, so a plain cast is enough.
  int result = context_->api().SetInstallationStatus(context_->Handle(), lockId_, 0,
                                                     static_cast<uint32_t>(state), 0);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to set installation status: %d",
                       u"JelkoHandler::LockedUpdate::SetInstallationStatus", result);
    return false;
  }
  return true;
}

JelkoHandler::JelkoHandler(const JelkoApi& api) : context_(std::make_shared<JelkoContext>(api)) {}

JelkoHandler::~JelkoHandler() = default;

bool JelkoHandler::Subscribe(const std::string& series, uint32_t version,
                             const std::string& cookie) {
  NORVJELKO_HANDLE handle = context_->Handle();
  int result =
      context_->api().SubscribeForCertainUpdate(handle, series.c_str(), version, cookie.c_str(), 0);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to subscribe series '%hs': %d",
                       u"JelkoHandler::Subscribe", series.c_str(), result);
    return false;
  }
  return true;
}

bool JelkoHandler::IsWaitingForReboot(const std::string& series, uint32_t version) {
  NORVJELKO_HANDLE handle = context_->Handle();
  // The comparison below is reached only when the call returned 0, so this starting value is never
  // taken for an answer.
  uint32_t status = 99;
  return context_->api().GetInstallationStatus(handle, series.c_str(), version, 0, &status, nullptr,
                                               nullptr) == 0 &&
         status == NORVJELKO_STATUS_REBOOT_PENDING;
}

bool JelkoHandler::WaitForVersion(const std::string& series, uint32_t version,
                                  std::function<void()> callback) {
  NORVJELKO_HANDLE handle = context_->Handle();
  uint32_t latest = 0;
  // Only an exact match counts: if version 12 is wanted and the agent reports 13, the callback is
  // still registered and the answer is false.
  if (context_->api().GetLatestUpdateVersion2(handle, series.c_str(), &latest) == 0 &&
      latest == version) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Desired version %u already downloaded",
                       u"JelkoHandler::WaitForVersion", version);
    return true;
  }
  context_->RegisterCallback(series, std::move(callback));
  // A download that ended between the look above and the registration told nobody: look once
  // more, now that its notification has somewhere to go.
  if (context_->api().GetLatestUpdateVersion2(handle, series.c_str(), &latest) == 0 &&
      latest == version) {
    // The callback may already have run between the registration and this point, so a caller must
    // cope with getting both the callback and true.
    context_->UnregisterCallback();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Desired version %u already downloaded",
                       u"JelkoHandler::WaitForVersion", version);
    return true;
  }
  return false;
}

void JelkoHandler::CheckNow() {
  NORVJELKO_HANDLE handle = context_->Handle();
  int result = context_->api().ForceCheckNow(handle);
  if (result != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to check now : %d",
                       u"JelkoHandler::CheckNow", result);
}

std::shared_ptr<JelkoHandler::LockedUpdate> JelkoHandler::LockUpdate(const std::string& series,
                                                                     uint32_t version) {
  NORVJELKO_HANDLE handle = context_->Handle();
  uint32_t lockId = 0;
  int result = context_->api().LockUpdate(handle, series.c_str(), version, 0, &lockId);
  if (result != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to lock series '%hs' version %u: %d",
                       u"JelkoHandler::LockedUpdate::LockedUpdate", series.c_str(), version,
                       result);
  // The id decides, not the result code: 0 stands for no lock, as it does throughout LockedUpdate.
  if (lockId == 0) return nullptr;
  return std::make_shared<LockedUpdate>(lockId, context_);
}

}  // namespace corlith
