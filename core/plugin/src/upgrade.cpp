/*
 * Carries a product upgrade through two phases with the installer process between them.
 * UpdateProduct checks whether the target may be installed, waits for its package, fetches the
 * packs and calls LaunchUpdate, which verifies the locked package, opens the UpdateStatus record
 * and starts the installer. FinalizeUpdate reschedules itself until that record counts as
 * finished, then turns the result into an installation state, a blocked version or a counted
 * attempt, and deletes the record. Because the record holds the series, version and target, the
 * second phase works even when the object no longer holds the lock.
 */
#include "upgrade.h"

#include <vector>

#include "norv/file_reader.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/process.h"
#include "norv/string.h"
#include "registry_settings.h"
#include "settings.h"
#include "update_handler.h"
#include "win32/process.h"

namespace corlith {
namespace {

using json = nlohmann::json;

// Holds a single version, the last one whose installer answered "not supported"; blocking another
// version replaces it.
constexpr char16_t kBlocked[] = u"status.windows.trellan.update.blocked";
constexpr char16_t kMaximumAttempts[] = u"windows.trellan.upgrade.maximum_attempts";
// Says which version the attempts counter belongs to. For any other version the counter is ignored
// and counts as zero.
constexpr char16_t kCounterVersion[] = u"status.trellan.upgrade.mossel2_version";
constexpr char16_t kCounter[] = u"status.trellan.upgrade.attempts_counter";
constexpr char16_t kProxy[] = u"windows.mossel2.current_proxy";

// Reported for a package that is turned down before its installer runs; the value goes to the
// tracking call only and never passes through OutcomeOf.
constexpr uint32_t kRejected = 70;

// The text member at the pointer; throws json::exception when it is missing or not a text.
std::string TextAt(const json& document, const char* pointer) {
  const json& value = document.at(json::json_pointer(pointer));
  // Id 302 is the JSON library's own number for a wrong type. A number at "/version" thus ends in
  // the same json::exception handler as a missing member.
  if (!value.is_string())
    throw json::type_error::create(
        302, std::string("type must be string, but is ") + value.type_name(), &value);
  return value.get<std::string>();
}

std::u16string UpgradeDecimal(uint64_t value) {
  return NorvString::Utf8ToWide(std::to_string(value));
}

}  // namespace

// The index joins this table to UpgradePacks: UpdateProduct stores the pack of entry i at
// packs[i], and ReplacePlaceholders puts packs[i] where the placeholder of entry i stands. A new
// type therefore needs room in both arrays.
const std::array<PackType, 4> kPackTypes = {{
    {u"settings", "/latebounds/settings", u"%LB_SETTINGS%"},
    {u"customization", "/latebounds/customization", u"%LB_CUSTOMIZATION%"},
    {u"localization", "/latebounds/localization", u"%LB_LOCALIZATION%"},
    {u"help", "/latebounds/help", u"%LB_HELP%"},
}};

// Resolves the command by its text alone, without looking at the disk, and returns empty when it
// would leave the folder. With the folder C:\p, "bin\..\setup.exe" gives C:\p\setup.exe, while
// "bin\..\..\setup.exe" gives empty.
std::u16string ContainedCommandPath(const std::u16string& folder, const std::u16string& command) {
  // A leading separator makes a path rooted or a network path, and a colon names a drive or a file
  // stream; none of these would be resolved below the folder.
  if (command.empty() || command.front() == u'\\' || command.front() == u'/' ||
      command.find(u':') != std::u16string::npos)
    return {};
  std::vector<std::u16string> parts;
  size_t start = 0;
  // The bound includes the size itself, so a command ending in a separator yields one last empty
  // part, which is skipped below. Taking a substring at exactly the size is allowed and gives an
  // empty text.
  while (start <= command.size()) {
    size_t end = command.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = command.size();
    std::u16string part = command.substr(start, end - start);
    if (part == u"..") {
      // With nothing left to drop, the step would climb above the folder. It is refused even if
      // later parts would lead back in, as in "..\p\setup.exe".
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // Commands such as "." or "bin\.." name the folder itself and not a file in it.
  if (parts.empty()) return {};
  std::u16string path = folder;
  for (const std::u16string& part : parts) path = NorvPath::Combine(path, part);
  return path;
}

// The value ends up inside the installer's command line, where a quote or white space could end
// the argument and start another. One such character empties the whole value instead of being cut
// out: "proxy:8080" passes unchanged, "proxy 8080" becomes empty.
std::u16string ProxyForInstaller(const std::u16string& proxy) {
  for (char16_t c : proxy) {
    // Besides the quote, this covers the control characters (below 0x20 and 0x7F to 0x9F), the
    // Unicode spaces, the line and paragraph separators and the byte order mark.
    const bool unsafe = c == u'"' || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) ||
                        c == u' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                        c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
                        c == 0xFEFF;
    if (unsafe) {
      // The value itself is not logged: a proxy address may carry credentials.
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                         u"%s: The proxy holds a quote, white space or a control character; the "
                         u"installer gets an empty proxy",
                         u"UpdateHandler::LaunchUpdate");
      return {};
    }
  }
  return proxy;
}

// Goes through the parameters once and never rescans what it inserted, so a proxy that happens to
// contain "%LB_HELP%" stays as it is. With the proxy "h:1", "/p=%PROXY% %X%" becomes "/p=h:1 %X%":
// an unknown name is copied unchanged, percent signs included. The placeholder of an empty pack
// simply disappears.
std::u16string ReplacePlaceholders(const std::u16string& params, const UpgradePacks& packs,
                                   const std::u16string& proxy) {
  std::u16string out;
  out.reserve(params.size());
  size_t at = 0;
  while (at < params.size()) {
    bool replaced = false;
    if (params[at] == u'%') {
      auto tryReplace = [&](const std::u16string_view name, const std::u16string& with) {
        // At most one name is replaced per turn. After a match the position already stands behind
        // the placeholder, and an adjoining one is left to the next turn of the outer loop.
        if (replaced || params.compare(at, name.size(), name) != 0) return;
        out += with;
        at += name.size();
        replaced = true;
      };
      for (size_t i = 0; i < kPackTypes.size(); ++i)
        tryReplace(kPackTypes[i].placeholder, packs[i]);
      tryReplace(u"%PROXY%", proxy);
    }
    if (!replaced) out += params[at++];
  }
  return out;
}

// Decides what FinalizeUpdate does with the installer's exit result. Success leads to the user
// notification, a counted attempt works towards the cap that IsExceededAttempts checks, and a
// block keeps UpdateProduct from trying the same version again.
UpgradeOutcome OutcomeOf(uint32_t result) {
  switch (result) {
    case 0:
    case 101:
      return {InstallationState::Installed,     true, false, false, NORV_TOLM_LOG_INFO,
              u"%s: Update was successful: %lu"};
    case 100:
      return {InstallationState::RebootPending, false, true, false, NORV_TOLM_LOG_WARNING,
              u"%s: Update failed: %lu"};
    // A busy host says nothing about the package, so this failure sets no flag: it uses up no
    // attempt and blocks nothing.
    case 99:
      return {InstallationState::Failed,
              false,
              false,
              false,
              NORV_TOLM_LOG_INFO,
              u"%s: Host is busy with another installation, retry later."};
    case 200:
      return {InstallationState::NotSupported, false, false, true, NORV_TOLM_LOG_INFO,
              u"%s: Update is not supported"};
    // Any result not named above, such as 7, is a plain failure that counts as an attempt, so an
    // installer that keeps failing reaches the cap in the end.
    default:
      return {InstallationState::Failed, false, true, false, NORV_TOLM_LOG_WARNING,
              u"%s: Update failed: %lu"};
  }
}

namespace {

// The outcome of an upgrade in words, for the log.
const char16_t* UpgradeOutcomeText(InstallationState state) {
  switch (state) {
    case InstallationState::Installed:
      return u"installed";
    case InstallationState::RebootPending:
      return u"failed, reboot pending";
    case InstallationState::NotSupported:
      return u"not supported";
    default:
      return u"failed";
  }
}

}  // namespace

// Leaves the check to the configured latebound command and accepts nothing but exit code 0. The
// quotes keep a folder name with spaces in one argument.
bool UpdatePackage::ValidateSignature(UpgradeServices& services) {
  const uint32_t exit = services.RunProcess(RegistrySettings::GetLateboundCommand(),
                                            u"--verify \"" + folder_ + u"\" --type upgrade");
  if (exit == 0) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: BRAX2 verification failed: %lu - '%s'",
                     u"UpdatePackage::ValidateSignature", exit, folder_.c_str());
  return false;
}

bool UpdatePackage::LoadConfig() {
  const std::u16string path = NorvPath::Combine(folder_, u"metadata.json");
  NorvFileReader reader;
  if (!reader.ReadFile(path, kMaxMetadataBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%s': %lu",
                       u"UpdatePackage::LoadConfig", path.c_str(), reader.GetLastError());
    return false;
  }
  std::string text;
  reader.GetText(text);
  return ParseMetadata(text);
}

bool UpdatePackage::ParseMetadata(const std::string& text) {
  try {
    metadata_ = json::parse(text);
    return true;
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse metadata.json: %hs",
                       u"UpdatePackage::LoadConfig", error.what());
    // When parsing throws, the assignment has not taken place and an earlier document would still
    // be there. Emptied, the metadata makes the getters below fail and return empty texts.
    metadata_ = json();
    return false;
  }
}

// Must run before GetUpdateCommand and GetUpdateParams, since it loads the metadata they read.
// Version and config are compared as whole texts, so a package with "7.1" does not match an
// expected "7.1.0".
bool UpdatePackage::ParseConfig(const std::u16string& config, const std::string& version) {
  static constexpr char16_t kFunction[] = u"UpdatePackage::ParseConfig";
  if (!LoadConfig()) return false;
  try {
    const std::string packageVersion = TextAt(metadata_, "/version");
    if (packageVersion != version) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Expected '%hs'. Package has '%hs'", kFunction,
                         version.c_str(), packageVersion.c_str());
      return false;
    }
    const std::string packageConfig = TextAt(metadata_, "/config");
    if (NorvString::Utf8ToWide(packageConfig) != config) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Expected config '%s'. Package has '%hs'",
                         kFunction, config.c_str(), packageConfig.c_str());
      return false;
    }
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse metadata: %hs", kFunction,
                       error.what());
    return false;
  }
  // A command that names something outside the package folder is not the package's own.
  const json* command = nullptr;
  // Each level is tested before it is indexed, because operator[] on a changeable document inserts
  // a missing member and throws on a value of another type. A missing command or one that is not a
  // text is not judged here; GetUpdateCommand logs it and returns empty.
  if (metadata_.is_object() && metadata_.contains("update") && metadata_["update"].is_object() &&
      metadata_["update"].contains("command") && metadata_["update"]["command"].is_string())
    command = &metadata_["update"]["command"];
  if (command != nullptr &&
      ContainedCommandPath(folder_, NorvString::Utf8ToWide(command->get<std::string>())).empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: update.command '%hs' does not name a file in the package folder",
                       kFunction, command->get<std::string>().c_str());
    return false;
  }
  return true;
}

// Resolves the command by the same rule as ParseConfig, so the path that is started is the one
// that was accepted there.
std::u16string UpdatePackage::GetUpdateCommand() {
  try {
    return ContainedCommandPath(folder_,
                                NorvString::Utf8ToWide(TextAt(metadata_, "/update/command")));
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get update.command: %hs",
                       u"UpdatePackage::GetUpdateCommand", error.what());
    return {};
  }
}

// Returns the raw text with its placeholders, which LaunchUpdate fills in. Missing parameters are
// logged and give an empty text; they do not stop the launch.
std::u16string UpdatePackage::GetUpdateParams() {
  try {
    return NorvString::Utf8ToWide(TextAt(metadata_, "/update/params"));
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get update.params: %hs",
                       u"UpdatePackage::GetUpdateParams", error.what());
    return {};
  }
}

// Both arguments must outlive this object. UpdateHandler sees to that by declaring upgrade_ after
// jelko_ and upgradeServices_, so it is destroyed before them.
ProductUpgrade::ProductUpgrade(JelkoHandler& jelko, UpgradeServices& services)
    : jelko_(jelko), services_(services) {}

// Keeps no progress of its own: each early return leaves the installer unstarted, and a later
// check goes through all steps again from the top.
void ProductUpgrade::UpdateProduct(const SpiUpdate& response) {
  static constexpr char16_t kFunction[] = u"UpdateHandler::UpdateProduct";
  const SpiUpdate::Impl& impl = response.impl();
  if (RegistrySettings::IsUpdateDisabled()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Updates are disabled by debug setting",
                       kFunction);
    return;
  }
  const std::string target = impl.GetString("/upgrades/win32/version");
  if (IsUpdateBlocked(target)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                       u"%s: Update to %hs blocked (due to previous attempt returning 'not "
                       u"supported')",
                       kFunction, target.c_str());
    return;
  }
  const std::string series = impl.GetString("/upgrades/win32/mossel2_series");
  const uint32_t seriesVersion = impl.GetUInt("/upgrades/win32/mossel2_version");
  const std::string cookie = impl.GetString("/upgrades/win32/mossel2_cookie");
  if (!jelko_.Subscribe(series, seriesVersion, cookie)) return;
  if (jelko_.IsWaitingForReboot(series, seriesVersion)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Previous update attempt waiting for reboot",
                       kFunction);
    return;
  }
  // The callback holds the services object and not this one. When it is called it queues a check
  // without delay, which leads back here once the awaited version has arrived.
  UpgradeServices& services = services_;
  if (!jelko_.WaitForVersion(series, seriesVersion, [&services] { services.ScheduleCheck(0); })) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Waiting for MOSSEL2 download...", kFunction);
    return;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Downloading latebounds for update...", kFunction);
  UpgradePacks packs;
  for (size_t i = 0; i < kPackTypes.size(); ++i) {
    const std::u16string url = impl.GetUrl(kPackTypes[i].pointer);
    // No URL means the answer offers no pack of this type; the entry stays empty and the others go
    // on. A URL whose download fails is different: it gives up the launch, so the installer never
    // starts without a pack it was promised.
    if (url.empty()) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Given empty URL for update of type: %ls.",
                         u"UpdateHandler::DownloadUpdateLatebound", kPackTypes[i].name);
      continue;
    }
    packs[i] = services_.DownloadUpgradePack(kPackTypes[i].name, url);
    if (packs[i].empty()) return;
  }
  // The package is locked only inside this call, so the lock is not held during the downloads.
  LaunchUpdate(response, packs);
}

// Used before UpdateStatus::Begin, so there is no record to close and no attempt is counted; the
// state and the tracking report are all that remains of the rejection.
void ProductUpgrade::RejectPackage(JelkoHandler::LockedUpdate& lock, const std::string& target,
                                   const std::u16string& message) {
  lock.SetInstallationStatus(InstallationState::Failed);
  services_.TrackProductUpdate(NorvString::WideToUtf8(RegistrySettings::GetVersion()), kRejected,
                               target, message);
}

// The order matters: the package is locked before it is verified, verified before its metadata is
// read, and recorded before it is started. Only a package that passed both checks gets as far as
// the record.
void ProductUpgrade::LaunchUpdate(const SpiUpdate& response, const UpgradePacks& packs) {
  static constexpr char16_t kFunction[] = u"UpdateHandler::LaunchUpdate";
  const SpiUpdate::Impl& impl = response.impl();
  const std::string target = impl.GetString("/upgrades/win32/version");
  const std::string series = impl.GetString("/upgrades/win32/mossel2_series");
  const uint32_t seriesVersion = impl.GetUInt("/upgrades/win32/mossel2_version");

  std::shared_ptr<JelkoHandler::LockedUpdate> lock = jelko_.LockUpdate(series, seriesVersion);
  if (!lock) return;
  UpdatePackage package(lock->GetPath());
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Verifying update at '%s'", kFunction,
                     package.folder().c_str());
  if (!package.ValidateSignature(services_)) {
    // A verify step given up at the plug-in's stop says nothing about the package.
    if (services_.Stopping()) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stopped while verifying series '%hs' version %u",
                         kFunction, series.c_str(), seriesVersion);
      return;
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Series '%hs' version %u BRAX2 validation failed",
                       kFunction, series.c_str(), seriesVersion);
    RejectPackage(*lock, target, u"BRAX2 validation failed");
    return;
  }
  if (!package.ParseConfig(RegistrySettings::GetConfig(), target)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Series '%hs' version %u config parse failed",
                       kFunction, series.c_str(), seriesVersion);
    RejectPackage(*lock, target, u"Invalid config");
    return;
  }
  // Nothing has been recorded yet at this point, so a version over its cap leaves the installation
  // state as it was.
  if (IsExceededAttempts(seriesVersion)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                       u"%s: Exceeded maximum number of attempts to install this mossel2 version.",
                       kFunction);
    return;
  }
  // Without the record the installer's result could never be collected (Begin logs why).
  if (!UpdateStatus::Begin(series, seriesVersion, target)) return;
  // Set only once the record exists, so that FinalizeUpdate has what it needs to replace this
  // state with the final one.
  lock->SetInstallationStatus(InstallationState::Installing);

  const std::u16string command = package.GetUpdateCommand();
  const std::u16string arguments =
      ReplacePlaceholders(package.GetUpdateParams(), packs,
                          ProxyForInstaller(ZendraSettings::GetString(kProxy, u"", true)));
  uint32_t error = 0;
  const uint32_t pid = Launch(command, arguments, package.folder(), error);
  if (pid != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Update launched", kFunction);
    // Keeps the locked update alive after this method returns, while the installer works from its
    // folder. FinalizeUpdate takes it over.
    lock_ = lock;
  } else {
    // Closes the record with the reason, so a failed start goes through FinalizeUpdate like any
    // other ended upgrade and its message reaches the tracking report.
    UpdateStatus::End(u"Process launch failed: " + UpgradeDecimal(error));
  }
  // Queued after a failed start as well, because only FinalizeUpdate clears the record.
  services_.ScheduleFinalize(20);
}

// Returns the process id, or 0 with a nonzero error code. The caller does not wait for the
// process; its end is noticed through UpdateStatus.
uint32_t ProductUpgrade::Launch(const std::u16string& command, const std::u16string& arguments,
                                const std::u16string& folder, uint32_t& error) {
  static constexpr char16_t kFunction[] = u"Process::Launch";
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %s %s", kFunction, command.c_str(),
                     arguments.c_str());
  HANDLE process = NorvProcess::Start(command.c_str(), arguments.c_str(), DETACHED_PROCESS,
                                      folder.c_str(), nullptr);
  if (process == nullptr) {
    // Read before the log call, which could change the last error. A zero is replaced so that the
    // message in the record never reports a failure with code 0.
    error = GetLastError();
    if (error == 0) error = ERROR_FILE_NOT_FOUND;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to launch process: %lu", kFunction, error);
    return 0;
  }
  const uint32_t pid = GetProcessId(process);
  // Recorded while the handle still holds the process, so its start time is the installer's own
  // and a later process that gets the same pid does not count as the installer.
  UpdateStatus::SetProcess(static_cast<pid_t>(pid));
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Launched PID: %lu", kFunction, pid);
  // Closing the handle does not end the installer; it only gives up this process's hold on it.
  CloseHandle(process);
  return pid;
}

// Polls every 20 seconds while the installer runs and settles the upgrade once it has ended.
// Without a record it returns without queuing itself again, which ends the polling.
void ProductUpgrade::FinalizeUpdate() {
  static constexpr char16_t kFunction[] = u"UpdateHandler::FinalizeUpdate";
  if (!UpdateStatus::IsUpdateInProgress()) return;
  if (!UpdateStatus::IsUpdateFinished()) {
    services_.ScheduleFinalize(20);
    return;
  }
  std::shared_ptr<JelkoHandler::LockedUpdate> lock = std::move(lock_);
  lock_.reset();
  // The held lock is missing after a failed start or when the plug-in was started anew since the
  // launch; the series and version in the record then lead back to the package. If locking fails,
  // only the installation state is left out and the remaining steps still run.
  if (!lock)
    lock = jelko_.LockUpdate(UpdateStatus::GetMossel2Series(), UpdateStatus::GetMossel2Version());
  const uint32_t result = UpdateStatus::GetResult();
  const UpgradeOutcome outcome = OutcomeOf(result);
  if (lock) lock->SetInstallationStatus(outcome.state);
  NorvTolmLog_PrintW(outcome.level, outcome.format, kFunction, result);
  const std::string target = UpdateStatus::GetProductVersion();
  // UpdateNotifier takes the old friendly version from UpdateStatus, so the user has to be told
  // before the record is deleted below.
  if (outcome.success) services_.NotifyUser();
  if (outcome.block) SetUpdateBlocked(target);
  if (outcome.countAttempt) IncrementAttempts(UpdateStatus::GetMossel2Version());
  // The version read here is the one installed after the installer has ended, so the report sets
  // it beside the target the upgrade was meant to reach.
  services_.TrackProductUpdate(NorvString::WideToUtf8(RegistrySettings::GetVersion()), result,
                               target, UpdateStatus::GetErrorMessage());
  // The client information tool shows the installed version but not how the last upgrade ended;
  // this line is where support staff find it, the installer's message included.
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                     u"%s: Upgrade to %hs (series '%hs' version %u) ended with result %lu (%s); "
                     u"installed version %s; installer message '%s'",
                     kFunction, target.c_str(), UpdateStatus::GetMossel2Series().c_str(),
                     UpdateStatus::GetMossel2Version(), result, UpgradeOutcomeText(outcome.state),
                     RegistrySettings::GetVersion().c_str(),
                     UpdateStatus::GetErrorMessage().c_str());
  services_.DeleteUpdatePackages();
  // Comes after every read of the record, including those for the log line above. From here on
  // another call returns at its first check, so an upgrade is not settled twice.
  UpdateStatus::Delete();
  if (outcome.success) services_.UpdateFinished();
}

// Only an exact match is blocked, so a newer target is tried again. With nothing stored, the empty
// default equals an empty version, and an answer without a target goes no further either.
bool ProductUpgrade::IsUpdateBlocked(const std::string& version) {
  return ZendraSettings::GetStringUtf8(kBlocked, "", true) == version;
}

void ProductUpgrade::SetUpdateBlocked(const std::string& version) {
  ZendraSettings::SetStringUtf8(kBlocked, version);
}

// With a cap of 3, a counter of 2 still allows the launch and a counter of 3 stops it. A version
// other than the counted one has used no attempts yet.
bool ProductUpgrade::IsExceededAttempts(uint32_t seriesVersion) {
  static constexpr char16_t kFunction[] = u"UpdateHandler::IsExceededAttempts";
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: mossel2Version: %d", kFunction, seriesVersion);
  const int32_t maximum = ZendraSettings::GetInt32(kMaximumAttempts, 0, true);
  // A cap below 1 means no cap, as 0 does.
  if (maximum <= 0) return false;
  // The setting is signed while the series version is not. The cast undoes the one made when it
  // was stored, so versions above 2147483647 still compare equal.
  if (static_cast<uint32_t>(ZendraSettings::GetInt32(kCounterVersion, 0, true)) == seriesVersion)
    return ZendraSettings::GetInt32(kCounter, 0, true) >= maximum;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: New version, returning false...", kFunction);
  return false;
}

// Continues the count for the stored version and starts over for any other. With version 5 and
// counter 2 stored, a call for 5 writes 3, while a call for 6 writes version 6 and counter 1.
void ProductUpgrade::IncrementAttempts(uint32_t seriesVersion) {
  static constexpr char16_t kFunction[] = u"UpdateHandler::IncrementAttempts";
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: mossel2Version: %d", kFunction, seriesVersion);
  int32_t counter = 0;
  if (static_cast<uint32_t>(ZendraSettings::GetInt32(kCounterVersion, 0, true)) == seriesVersion)
    counter = ZendraSettings::GetInt32(kCounter, 0, true);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Writing %d to '%s'...", kFunction, seriesVersion,
                     kCounterVersion);
  ZendraSettings::SetInt32(kCounterVersion, static_cast<int32_t>(seriesVersion));
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Writing %d to '%s'...", kFunction, counter + 1,
                     kCounter);
  ZendraSettings::SetInt32(kCounter, counter + 1);
}

}  // namespace corlith
