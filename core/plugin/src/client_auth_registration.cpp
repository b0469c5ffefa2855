/*
 * Logs the SYSTEM account in to client authentication and keeps trying until that works.
 * ScheduleRegistration queues RegisterNow, which ends either by marking the account registered and
 * wiping the credentials or by queueing itself again. It first asks the library whether the
 * account already has a UUID, and only if not does it need a client id and password from
 * LoadCredentials. The pair stays in the object between failed logins, so a retry does not
 * provision again.
 */
#include "client_auth_registration.h"

#include <vector>

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "registry_settings.h"
#include "settings.h"
#include "task.h"

namespace corlith {
namespace {

constexpr char16_t kSystem[] = u"S-1-5-18";
constexpr int kServiceUnavailable = 3;

// Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
// about to be released.
void Wipe(std::vector<char>& bytes) {
  volatile char* data = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
}

void Wipe(std::string& text) {
  volatile char* data = text.data();
  for (size_t i = 0; i < text.size(); ++i) data[i] = 0;
  text.clear();
}

// One credential text through the two-call size query: the size counts the terminator, which is
// dropped; empty when the library gives none.
template <typename Get>
std::string ReadCredentialText(Get get, trellan_credentials* credentials) {
  size_t size = 0;
  // These getters return non-zero on success, the reverse of trellan_get_cache_data. For "abc" the
  // size is 4, the buffer gets 5 zeroed bytes, and assign stops at the first zero, giving 3
  // characters. The extra byte ends the text even if the library fills all of size.
  if (get(credentials, nullptr, &size) == 0 || size == 0 || size > 65536) return {};
  std::vector<char> buffer(size + 1, '\0');
  size_t given = size;
  std::string text;
  if (get(credentials, buffer.data(), &given) != 0) text.assign(buffer.data());
  Wipe(buffer);
  return text;
}

}  // namespace

bool ClientAuth::DelayLoad() {
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(100, quillet::TolmClientAuth_DelayLoadInitialize, &error) == 0) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%hs': %d", u"ClientAuth::DelayLoad",
                     error.library, static_cast<int>(error.code));
  return false;
}

void WipeText(std::u16string& text) {
  volatile char16_t* data = text.data();
  for (size_t i = 0; i < text.size(); ++i) data[i] = 0;
  text.clear();
}

std::u16string GetTrellanCacheData(uint32_t operatorId, uint32_t index) {
  size_t size = 0;
  if (trellan::trellan_get_cache_data(operatorId, index, nullptr, &size) != 0 || size == 0 ||
      size > 65536)
    return {};
  std::vector<char> buffer(size + 1, '\0');
  size_t given = size;
  std::u16string result;
  if (trellan::trellan_get_cache_data(operatorId, index, buffer.data(), &given) == 0)
    result = NorvString::Utf8ToWide(std::string(buffer.data()));
  Wipe(buffer);
  return result;
}

ClientAuthRegistration::ClientAuthRegistration(std::shared_ptr<Norv::TaskScheduler> scheduler)
    : scheduler_(std::move(scheduler)) {}

ClientAuthRegistration::~ClientAuthRegistration() { ClearCredentials(); }

void ClientAuthRegistration::ClearCredentials() {
  WipeText(clientId_);
  WipeText(password_);
}

void ClientAuthRegistration::ScheduleRegistration(int64_t delaySeconds, int64_t extraSeconds) {
  // The task holds a raw this, so the scheduler must be done with it before this object goes;
  // PluginUninitialize resets the scheduler first for that reason.
  scheduler_->AddTask(std::make_unique<Task>("ClientAuthRegistration", [this] { RegisterNow(); }),
                      delaySeconds * 1000, extraSeconds * 1000);
}

void ClientAuthRegistration::RegisterNow() {
  if (ClientAuth::DelayLoad()) {
    char16_t* uuid = nullptr;
    int code = quillet::TolmClientAuth_GetUuid(kSystem, &uuid);
    // Only the result code matters here, so the string is freed before the branches, which return
    // early.
    if (uuid != nullptr) quillet::TolmClientAuth_FreeString(uuid);
    if (code == 0) {
      registered_ = true;
      ClearCredentials();
      return;
    }
    // Code 3 is retried after one second without touching the credentials; any other failure goes
    // on to a login.
    if (code == kServiceUnavailable) {
      ScheduleRegistration(1, 0);
      return;
    }
  }
  if ((!clientId_.empty() && !password_.empty()) || LoadCredentials()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: SYSTEM login to DUMRA UUID: %s",
                       u"ClientAuthRegistration::RegisterNow", clientId_.c_str());
    if (ClientAuth::DelayLoad()) {
      int code = quillet::TolmClientAuth_Login(kSystem, clientId_.c_str(), password_.c_str(), 0);
      if (code == 0) {
        ClearCredentials();
        registered_ = true;
        ZendraSettings::SynchronizeToServer(kSystem);
        return;
      }
      if (code != kServiceUnavailable)
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to login: %s",
                           u"ClientAuth::LoginSystem",
                           quillet::TolmClientAuth_ErrorAsString(static_cast<unsigned>(code)));
    }
    // Reached when the library did not load, was unavailable or refused the login; each waits 60
    // seconds.
    ScheduleRegistration(60, 0);
    return;
  }
  // Without credentials there is nothing to log in with, so the next try waits at least 21600
  // seconds, six hours.
  ScheduleRegistration(21600, 43200);
}

bool ClientAuthRegistration::LoadCredentials() {
  const bool useWelk =
      ZendraSettings::GetBool(u"windows.client_auth.dumra.use_welk_credentials", false, false);
  const uint32_t operatorId = RegistrySettings::GetOperatorId();
  if (useWelk) {
    ClearCredentials();
    clientId_ = GetTrellanCacheData(operatorId, 0);
    password_ = GetTrellanCacheData(operatorId, 1);
  } else if (trellan_operator* handle = trellan::trellan_get_operator_handle(operatorId)) {
    // The stand-in of the device-credential library needs no server address or proxy on the
    // handle, so nothing is configured here.
    trellan_credentials* credentials = nullptr;
    if (trellan::trellan_client_credentials_provision(handle, &credentials) != 0 &&
        credentials != nullptr) {
      std::string uuid =
          ReadCredentialText(trellan::trellan_client_credentials_get_uuid, credentials);
      std::string password =
          ReadCredentialText(trellan::trellan_client_credentials_get_password, credentials);
      trellan::trellan_client_credentials_delete_handle(credentials);
      // A pair already held is replaced only when both new texts were read.
      if (!uuid.empty() && !password.empty()) {
        ClearCredentials();
        clientId_ = NorvString::Utf8ToWide(uuid);
        password_ = NorvString::Utf8ToWide(password);
      }
      Wipe(uuid);
      Wipe(password);
    }
    trellan::trellan_delete_operator_handle(handle);
  }
  // Half a pair is useless for a login, so it is wiped and reported as none.
  if (clientId_.empty() || password_.empty()) {
    ClearCredentials();
    return false;
  }
  return true;
}

}  // namespace corlith
