/*
 * Polls the update server and acts on its answer. A scheduler task runs CheckNow, which asks the
 * server, stores the response and schedules the next check. An accepted response first updates the
 * product id, provisioning group and update version, then its version is compared with the
 * installed one: equal versions lead to the latebound packages, a newer one to the product
 * upgrade. The work is passed on to packages_ and upgrade_. An empty workFolder_ switches checking
 * off, and failureCount_ decides between the normal interval and a backoff delay.
 */
#include "update_handler.h"

#include <utility>

#include "admin_folder.h"
#include "client_auth_registration.h"
#include "norv/cert_verifier.h"
#include "norv/data_folder.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/security.h"
#include "norv/string.h"
#include "norv/version.h"
#include "registry_settings.h"
#include "settings.h"
#include "task.h"
#include "upgrade_services.h"
#include "win32/file.h"
#include "win32/owners.h"

namespace corlith {
namespace {

using json = nlohmann::json;

// 1 MiB (1024 * 1024), the most that is accepted as a response body.
constexpr uint32_t kMaxResponseBytes = 1048576;
// One day in seconds, used when the setting is missing and when it is not positive.
constexpr int32_t kDefaultPollInterval = 86400;

std::u16string Decimal(uint64_t value) { return NorvString::Utf8ToWide(std::to_string(value)); }

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends. The searched text must not be empty.
void ReplaceAll(std::u16string& text, const std::u16string& what, const std::u16string& with) {
  for (size_t at = text.find(what); at != std::u16string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// Works byte by byte on UTF-8, so a character outside ASCII becomes several escapes: "é" is C3 A9
// and gives "%C3%A9", and a space gives "%20". The loop variable is unsigned because a negative
// char would index outside kHex.
std::string PercentEncode(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A failed parse resets the document as well as the flag, so nothing of an earlier response can be
// read through this object.
void SpiUpdate::Impl::Parse(const std::string& text) {
  try {
    document = NorvJson::ParseOrThrow(text);
    valid = true;
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse SPI response: %hs",
                       u"SpiUpdate::Impl::Parse", error.what());
    document = json();
    valid = false;
  }
}

// A missing path and a value of another type both throw inside and both come back as an empty
// string, with a warning.
std::string SpiUpdate::Impl::GetString(const char* pointer) const {
  try {
    return document.at(json::json_pointer(pointer)).get<std::string>();
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to read %hs: %hs",
                       u"SpiUpdate::Impl::GetString", pointer, error.what());
    return {};
  }
}

// 0 stands for a missing or unsuitable value, so a caller cannot tell it from a real 0. Booleans
// count as 1 and 0; a number in quotes is a string and reads as 0.
uint32_t SpiUpdate::Impl::GetUInt(const char* pointer) const {
  try {
    const json& value = document.at(json::json_pointer(pointer));
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) {
      // Truncated toward zero; a value that no 32-bit number holds reads as absent rather than
      // converting outside the type's range.
      double number = value.get<double>();
      // Written as a negated range so that NaN, which fails every comparison, is refused too. The
      // bounds fit the truncation: -0.5 becomes 0 and 4294967295.5 becomes 4294967295, while
      // 4294967296 is refused.
      if (!(number > -1.0 && number < 4294967296.0))
        throw json::type_error::create(302, "number does not fit in 32 bits", &value);
      return static_cast<uint32_t>(number);
    }
    if (!value.is_number())
      throw json::type_error::create(
          302, std::string("type must be number, but is ") + value.type_name(), &value);
    return value.get<uint32_t>();
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to read %hs: %hs",
                       u"SpiUpdate::Impl::GetUInt", pointer, error.what());
    return 0;
  }
}

std::u16string SpiUpdate::Impl::GetWString(const char* pointer) const {
  return NorvString::Utf8ToWide(GetString(pointer));
}

// With language "en", "a/%LANG%/b" becomes "a/en/b". A missing URL stays empty.
std::u16string SpiUpdate::Impl::GetUrl(const char* pointer) const {
  std::u16string url = GetWString(pointer);
  ReplaceAll(url, u"%LANG%", language);
  return url;
}

SpiUpdate::SpiUpdate(std::u16string language) : impl_(std::make_shared<Impl>()) {
  impl_->language = std::move(language);
}

// Builds the helpers in the order of their dependencies: packages_ needs the final work folder,
// upgradeServices_ needs this object, and upgrade_ needs both jelko_ and upgradeServices_.
UpdateHandler::UpdateHandler(HANDLE stopEvent, std::shared_ptr<Norv::TaskScheduler> scheduler,
                             std::function<void()> onProductIdChanged,
                             std::function<void()> onUpdateFinished, const JelkoApi& jelkoApi)
    : scheduler_(std::move(scheduler)),
      stopEvent_(stopEvent),
      onProductIdChanged_(std::move(onProductIdChanged)),
      onUpdateFinished_(std::move(onUpdateFinished)),
      jelko_(std::make_unique<JelkoHandler>(jelkoApi)) {
  session_ = NorvHttpRequest::OpenSession(u"Halvrin Core");
  std::u16string common = NorvPath::GetSpecialFolder(0);
  if (!common.empty()) workFolder_ = NorvPath::Combine(common, u"Norvane\\Halvrin\\Download");
  // Packages are downloaded there and installed from there: a folder another account could have
  // made or may change is not used (and nothing is checked for or installed).
  std::u16string refusal;
  if (!workFolder_.empty() && NorvDataFolder::Prepare(workFolder_, NorvDataFolder::kReadableByAll,
                                                      &refusal) != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Refusing work folder '%s': %s",
                       u"UpdateHandler::UpdateHandler", workFolder_.c_str(), refusal.c_str());
    workFolder_.clear();
  }
  packages_ = std::make_unique<LateboundPackages>(stopEvent_, workFolder_);
  upgradeServices_ = std::make_unique<PluginUpgradeServices>(*this, stopEvent_, onUpdateFinished_);
  upgrade_ = std::make_unique<ProductUpgrade>(*jelko_, *upgradeServices_);
  // The helpers exist even without a work folder, so calls that go through them do not meet a null
  // pointer; only the scheduled work is left out.
  if (workFolder_.empty()) return;
  // Finalising is due after 10 seconds, ahead of the 300 seconds given for the first check,
  // because CheckNow does not ask the server while the Update key exists.
  ScheduleFinalize(10);
  ScheduleCheck(300, PollInterval());
}

UpdateHandler::~UpdateHandler() {
  // The kept lock and the agent's notification refer to the services: they go first.
  upgrade_.reset();
  jelko_.reset();
  NorvHttpRequest::CloseSession(session_);
}

// Read afresh for each scheduling, so a changed setting takes effect with the next check that is
// planned.
int32_t UpdateHandler::PollInterval() {
  int32_t interval =
      ZendraSettings::GetInt32(u"windows.trellan.spi.poll_interval", kDefaultPollInterval, false);
  // A zero or negative interval would check without pause.
  return interval > 0 ? interval : kDefaultPollInterval;
}

// Takes seconds and gives the scheduler milliseconds; the 64-bit parameters keep the largest
// 32-bit interval times 1000 from overflowing. The task holds a plain pointer to this object, so
// it must not run after the destructor has begun.
void UpdateHandler::ScheduleCheck(int64_t delaySeconds, int64_t extraSeconds) {
  scheduler_->AddTask(std::make_unique<Task>(
                          "UpdateCheck", [this] { CheckNow(); }, true),
                      delaySeconds * 1000, extraSeconds * 1000);
}

void UpdateHandler::ScheduleFinalize(int64_t delaySeconds) {
  scheduler_->AddTask(std::make_unique<Task>(
                          "UpdateFinalize", [this] { FinalizeUpdate(); }, true),
                      delaySeconds * 1000, 0);
}

// Keeps the polling going: each run with a work folder ends by scheduling the next one, also when
// the check was skipped or failed. Returning early without scheduling, as for the missing folder,
// ends the chain.
void UpdateHandler::CheckNow() {
  if (workFolder_.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Workdir is not set, can't do anything",
                       u"UpdateHandler::CheckNow");
    return;
  }
  if (UpdateStatus::IsUpdateInProgress())
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Can't check now - update ongoing",
                       u"UpdateHandler::CheckNow");
  else
    CheckFromServer();
  if (failureCount_ > 0) {
    ScheduleCheck(GetRandomBackoffDelay(failureCount_, 7200, 10), 0);
  } else {
    int32_t interval = PollInterval();
    // With the default interval of 86400 this passes 43200 seconds as the delay and 86400 as the
    // extra time.
    ScheduleCheck(interval / 2, interval);
  }
}

// Takes the values once, so the response is later compared with what was really sent, not with
// settings that changed meanwhile. Only a missing product id is logged from the settings read
// here; the other two settings may be absent.
SpiRequest UpdateHandler::ReadRequest() {
  SpiRequest request;
  request.provisioningGroup =
      ZendraSettings::GetString(u"windows.trellan.client.provisioning_group", u"", true);
  request.updateVersion = ZendraSettings::GetInt32(u"windows.trellan.spi.update_version", 0, true);
  request.operatorId = RegistrySettings::GetOperatorId();
  request.productId = static_cast<uint32_t>(
      ZendraSettings::GetInt32(u"windows.trellan.subscriptions.product_id", 0, false));
  return request;
}

void UpdateHandler::CheckFromServer() {
  // Must come before ReadRequest, because it may change the provisioning group that the request
  // carries.
  HandleAdminProvisioningGroup();
  SpiRequest request = ReadRequest();
  NorvHttpRequest http(session_);
  VoraCertVerifier verifier;
  verifier.Install(http);
  std::u16string url = BuildUpdateUrl(request);
  // An address that cannot be used leaves failureCount_ alone: it is not counted as a failed
  // request.
  if (!http.SetUrl(url)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid update URL: %s",
                       u"UpdateHandler::CheckFromServer", url.c_str());
    return;
  }
  http.SetMaxResponseSize(kMaxResponseBytes);
  http.SetProxy(ZendraSettings::GetString(u"windows.mossel2.current_proxy", u"", false),
                ZendraSettings::GetString(u"windows.mossel2.proxy_bypass_list", u"", false));
  http.AddTransactionIdHeader();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Calling: %s (txid: %s)",
                     u"UpdateHandler::CheckFromServer", url.c_str(),
                     http.GetTransactionId().c_str());
  if (http.Execute(stopEvent_) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to GET '%s': %s",
                       u"UpdateHandler::CheckFromServer", url.c_str(),
                       http.GetErrorDescription().c_str());
    // Only a failed request lengthens the wait. A body that cannot be read or a response that is
    // rejected comes after the reset below, so the normal interval applies.
    ++failureCount_;
    return;
  }
  failureCount_ = 0;
  std::string body;
  if (!http.GetResponseText(body)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read SPI response data",
                       u"UpdateHandler::CheckFromServer");
    return;
  }
  // Stored before it is parsed, so a response that is then rejected can still be looked at on
  // disk.
  WriteResponseToDisk(body);
  SpiUpdate response(RegistrySettings::GetLanguage());
  response.impl().Parse(body);
  HandleUpdateResponse(response, request);
}

// Example: operator 12, product 34, group "beta" and version 7 give the server followed by
// "/update/spi/55/operators/12/products/34?provisioning_group=beta&version=7". Empty or zero
// values are left out of the query.
std::u16string UpdateHandler::BuildUpdateUrl(const SpiRequest& request) {
  std::u16string server =
      ZendraSettings::GetString(u"windows.trellan.spi.update_server", u"", false);
  std::u16string url = u"%SERVER%/update/spi/55/operators/%OPERATORID%/products/%PRODUCTID%";
  // The server goes in first, so a placeholder contained in the server setting is filled in by the
  // two calls after it.
  ReplaceAll(url, u"%SERVER%", server);
  ReplaceAll(url, u"%OPERATORID%", Decimal(request.operatorId));
  ReplaceAll(url, u"%PRODUCTID%", Decimal(request.productId));
  std::string query;
  auto add = [&](const char* name, const std::string& value) {
    query += query.empty() ? "?" : "&";
    query += std::string(name) + "=" + PercentEncode(value);
  };
  if (!request.provisioningGroup.empty())
    add("provisioning_group", NorvString::WideToUtf8(request.provisioningGroup));
  if (request.updateVersion != 0)
    add("version", std::to_string(static_cast<uint32_t>(request.updateVersion)));
  std::u16string agent = GetTrellanCacheData(request.operatorId, 0);
  if (!agent.empty()) add("agent_id", NorvString::WideToUtf8(agent));
  return url + NorvString::Utf8ToWide(query);
}

// Lets the administrator's group override the current one, and withdraws it once when the
// administrator's value disappears. Example: "beta" is set, so current and previous become "beta";
// when it is removed, previous is still "beta" and current is emptied. On the next run previous is
// empty too, so a group that came from the server is kept.
void UpdateHandler::HandleAdminProvisioningGroup() {
  static constexpr char16_t kAdmin[] = u"windows.trellan.spi.admin_controlled_provisioning_group";
  static constexpr char16_t kPrevious[] =
      u"windows.trellan.client.previous_admin_controlled_provisioning_group";
  static constexpr char16_t kCurrent[] = u"windows.trellan.client.provisioning_group";
  std::u16string admin = ZendraSettings::GetString(kAdmin, u"", true);
  std::u16string previous = ZendraSettings::GetString(kPrevious, u"", true);
  std::u16string current = ZendraSettings::GetString(kCurrent, u"", true);
  if (admin != current) {
    if (admin.empty()) {
      if (!previous.empty()) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Changing provisioning group to empty",
                           u"UpdateHandler::HandleAdminProvisioningGroup");
        ZendraSettings::SetString(kCurrent, u"");
      }
    } else {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Changing provisioning group to %ls",
                         u"UpdateHandler::HandleAdminProvisioningGroup", admin.c_str());
      ZendraSettings::SetString(kCurrent, admin);
    }
  }
  // Written on every run, after the comparison: this is how the next run notices that the
  // administrator's value was removed.
  ZendraSettings::SetString(kPrevious, admin);
}

// Keeps the last response on disk. It returns nothing, so the update check goes on whether or not
// the file could be written.
void UpdateHandler::WriteResponseToDisk(const std::string& text) {
  std::u16string common = NorvPath::GetSpecialFolder(0);
  if (common.empty()) return;
  const std::u16string norvane = NorvPath::Combine(common, u"Norvane");
  const std::u16string trellan = NorvPath::Combine(norvane, u"TRELLAN");
  const std::u16string folder =
      NorvPath::Combine(trellan, Decimal(RegistrySettings::GetOperatorId()));
  const std::u16string path = NorvPath::Combine(folder, u"update.json");
  // The file goes only where no other account could have put a link or file in its place.
  for (const std::u16string& part : {norvane, trellan, folder}) {
    // The folders are taken from the outermost inwards, and the first refusal ends the method
    // before anything is written.
    if (!AdministratorOnlyFolder(part)) return;
  }
  // Written whole under a temporary name and renamed over the last one, so that a crash leaves
  // the previous response or the new one, never a part of it.
  const std::u16string temporary = path + u".tmp";
  win32::UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!file.valid()) return;
  DWORD written = 0;
  // Counts as written only when all bytes went out and were flushed, so the rename below does not
  // put an incomplete file in place. The cast of the size fits because the response is limited to
  // 1 MiB.
  bool ok = WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                      nullptr) != FALSE &&
            written == text.size() && FlushFileBuffers(file.get()) != FALSE;
  // Taken before the handle is closed, since closing may change the thread's last error.
  DWORD error = GetLastError();
  // The file was opened without sharing for deletion, so it must be closed before it can be
  // renamed or deleted.
  file.Reset();
  if (ok && !MoveFileExW(temporary.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temporary.c_str());
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to write '%s': %lu",
                       u"UpdateHandler::WriteResponseToDisk", path.c_str(), error);
  }
}

// Checks first and writes afterwards: until the ids and the operator are accepted, no setting is
// touched. False means that the response must not be used further.
bool UpdateHandler::ValidateAndUpdateConfig(const SpiUpdate& response, const SpiRequest& request) {
  static constexpr char16_t kFunction[] = u"UpdateHandler::ValidateAndUpdateConfig";
  const SpiUpdate::Impl& impl = response.impl();
  const uint32_t op = impl.valid ? impl.GetUInt("/config/operator") : 0;
  const uint32_t product = impl.valid ? impl.GetUInt("/config/product") : 0;
  const uint32_t version = impl.valid ? impl.GetUInt("/config/version") : 0;
  // GetUInt gives 0 for a missing field, so this test also refuses responses without one of the
  // three.
  if (!impl.valid || op == 0 || product == 0 || version == 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Response is not valid", kFunction);
    return false;
  }
  if (op != request.operatorId) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Response is for different operator %u - unable to handle", kFunction,
                       op);
    return false;
  }
  // Written for each accepted response, even with an unchanged id, so the registry follows the
  // server; the setting below is written only on a change.
  RegistrySettings::SetProductId(product);
  if (product != request.productId) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Product id changed from %u to %u", kFunction,
                       request.productId, product);
    ZendraSettings::SetInt32(u"windows.trellan.subscriptions.product_id",
                             static_cast<int32_t>(product));
    // Called after registry and setting have been written, so the callback can read the new id
    // there.
    if (onProductIdChanged_) onProductIdChanged_();
  }
  std::u16string group;
  // The group is optional. Asking first avoids the warning GetWString would log, and the const
  // document may only be indexed with a key that exists.
  if (impl.document.contains("config") && impl.document["config"].contains("provisioning_group"))
    group = impl.GetWString("/config/provisioning_group");
  // A response without a group leaves the current one in place; it does not clear it.
  if (!group.empty() && group != request.provisioningGroup) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Provisioning group changed from '%s' to '%s'",
                       kFunction, request.provisioningGroup.c_str(), group.c_str());
    ZendraSettings::SetString(u"windows.trellan.client.provisioning_group", group);
  }
  // Compared as unsigned, because versions above 2147483647 are held as negative numbers in the
  // request.
  if (version != static_cast<uint32_t>(request.updateVersion))
    ZendraSettings::SetInt32(u"windows.trellan.spi.update_version", static_cast<int32_t>(version));
  return true;
}

void UpdateHandler::HandleUpdateResponse(const SpiUpdate& response, const SpiRequest& request) {
  static constexpr char16_t kFunction[] = u"UpdateHandler::HandleUpdateResponse";
  if (!ValidateAndUpdateConfig(response, request)) return;
  // Kept as soon as the response is accepted, before the version checks, so TryBeginUpdate can use
  // it even if this method returns early below.
  storedResponse_ = response;
  Version installed;
  std::u16string installedText = RegistrySettings::GetVersion();
  if (!installed.Parse(installedText)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Failed to determine installed product version: '%s'", kFunction,
                       installedText.c_str());
    return;
  }
  const std::string availableText = response.impl().GetString("/upgrades/win32/version");
  Version available;
  if (!available.Parse(availableText)) available = Version();
  // The revision is cleared on both sides, so versions that differ only there count as equal and
  // do not start a product upgrade.
  installed.SetRevision(0);
  available.SetRevision(0);
  // The debug switch lets the latebound packages through for any version. The product comparison
  // below is made independently, so one response can lead to both.
  if (installed == available || RegistrySettings::IgnoreLateboundVersionCheck())
    UpdateLatebounds(response);
  if (available > installed) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Upgrade to version '%hs' available", kFunction,
                       availableText.c_str());
    UpdateProduct(response);
  } else if (installed > available) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Got response for old version '%hs' - ignoring",
                       kFunction, availableText.c_str());
  }
}

void UpdateHandler::UpdateLatebounds(const SpiUpdate& response) {
  packages_->UpdateLatebounds(response);
}

void UpdateHandler::UpdateProduct(const SpiUpdate& response) { upgrade_->UpdateProduct(response); }

void UpdateHandler::FinalizeUpdate() { upgrade_->FinalizeUpdate(); }

// Starts the upgrade from the last accepted response, without asking the server or comparing
// versions here. The fields are tested again because storedResponse_ holds nothing usable until a
// first response has been accepted.
void UpdateHandler::TryBeginUpdate() {
  const SpiUpdate::Impl& impl = storedResponse_.impl();
  if (impl.valid && impl.GetUInt("/config/operator") != 0 && impl.GetUInt("/config/product") != 0 &&
      impl.GetUInt("/config/version") != 0) {
    UpdateProduct(storedResponse_);
    return;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: No stored SPI response",
                     u"UpdateHandler::TryBeginUpdate");
}

}  // namespace corlith
