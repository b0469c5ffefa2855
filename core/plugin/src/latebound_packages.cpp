/*
 * Fetches component packs over HTTPS and hands them to an external installer program.
 * UpdateLatebounds takes the pack types one by one: PackUrl finds the address, DownloadLatebound
 * fetches the file, and InstallLatebound runs the installer only for a file that is new.
 * DownloadFile publishes its job in activeJob_ so that CancelDownloads can reach it from another
 * thread. The stop event must be set before CancelDownloads is called, or a download that has not
 * yet published its job would still begin.
 */
#include "latebound_packages.h"

#include <utility>

#include "norv/cert_verifier.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/string.h"
#include "process_run.h"
#include "registry_settings.h"
#include "settings.h"
#include "update_handler.h"
#include "win32/file.h"
#include "win32/sync.h"

namespace corlith {
namespace {

// Filled by OnDownloadEvent during the blocking download. If no completion event arrives, upToDate
// stays false and a successful download counts as fresh.
struct DownloadState {
  bool upToDate = false;
};

void OnDownloadEvent(void* context, uint32_t kind, uint32_t, uint32_t skipped) {
  if (kind == TOLM_DOWNLOAD_COMPLETE) static_cast<DownloadState*>(context)->upToDate = skipped != 0;
}

// The context is the VoraCertVerifier on DownloadFile's stack, which outlives the job it is
// attached to.
int AcceptPinnedCertificate(void* context, const BYTE* certificate, DWORD length) {
  return static_cast<const VoraCertVerifier*>(context)->IsPinnedCertificate(certificate, length)
             ? 1
             : 0;
}

// The answer's text at the pointer, without a log line when the member is missing.
bool HasUrl(const SpiUpdate::Impl& impl, const std::string& pointer) {
  // Building a json_pointer throws on malformed pointer text; such a pointer is treated as a
  // missing member.
  try {
    return impl.document.contains(nlohmann::json::json_pointer(pointer));
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

LateboundPackages::LateboundPackages(HANDLE stopEvent, std::u16string workFolder,
                                     const DownloadApi& api)
    : stopEvent_(stopEvent), workFolder_(std::move(workFolder)), api_(api) {}

void LateboundPackages::UpdateLatebounds(const SpiUpdate& response) {
  for (const char16_t* type : kTypes) {
    std::u16string url = PackUrl(response, type);
    if (url.empty()) continue;
    std::u16string path = DownloadLatebound(type, url, false);
    if (!path.empty()) InstallLatebound(type, path);
  }
}

std::u16string LateboundPackages::PackUrl(const SpiUpdate& response, const char16_t* type) {
  const SpiUpdate::Impl& impl = response.impl();
  const std::string pointer = "/latebounds/" + NorvString::WideToUtf8(type);
  // A pack the answer leaves out is skipped without a line.
  if (!impl.valid || !HasUrl(impl, pointer)) return {};
  return impl.GetUrl(pointer.c_str());
}

bool LateboundPackages::IsHttpsUrl(const std::u16string& url) {
  static constexpr std::u16string_view kScheme = u"https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char16_t c = url[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::u16string LateboundPackages::DownloadLatebound(const std::u16string& type,
                                                    const std::u16string& url, bool forUpgrade) {
  std::u16string path = GetPackagePath(type, forUpgrade);
  bool fresh = false;
  if (!DownloadFile(url, path, fresh)) return {};
  // An unchanged pack needs no second installation, so the regular check gets an empty path. An
  // upgrade needs the file itself, whether or not it was just fetched.
  if (!forUpgrade && !fresh) return {};
  return path;
}

std::u16string LateboundPackages::GetPackagePath(const std::u16string& type,
                                                 bool forUpgrade) const {
  // Separate names keep the two uses apart: "settings" gives settings.zip or settings_update.zip,
  // and DeleteUpdatePackages touches only the latter.
  return NorvPath::Combine(workFolder_, type + (forUpgrade ? u"_update.zip" : u".zip"));
}

bool LateboundPackages::Stopping() const {
  // A timeout of 0 only polls the event; without an event the answer is false.
  return stopEvent_ != nullptr && WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0;
}

bool LateboundPackages::DownloadFile(const std::u16string& url, const std::u16string& path,
                                     bool& fresh) {
  static constexpr char16_t kFunction[] = u"UpdateHandler::DownloadFile";
  fresh = false;
  if (!IsHttpsUrl(url)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Downloading '%s' failed: %s", kFunction,
                       url.c_str(), u"not an HTTPS URL");
    return false;
  }
  TolmDownload::DownloadJob* job = api_.CreateJob(url.c_str());
  if (job == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Downloading '%s' failed: %s", kFunction,
                       url.c_str(), api_.GetErrorString(TolmDownloadUnknownError));
    return false;
  }
  VoraCertVerifier verifier;
  if (verifier.LoadCertificates())
    api_.SetServerCertVerifier(job, AcceptPinnedCertificate, &verifier);
  std::u16string proxy = ZendraSettings::GetString(u"windows.mossel2.current_proxy", u"", false);
  // SetProxy takes no job, so it is called before each download, with null when the setting is
  // empty.
  api_.SetProxy(proxy.empty() ? nullptr : proxy.c_str());
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Downloading '%s'", kFunction, url.c_str());

  DownloadState state;
  // Stays in force when a stop prevents the start, so that case is logged and returned as a
  // failure like any other.
  int32_t result = TolmDownloadCancelled;
  bool started = false;
  {
    std::lock_guard lock(jobMutex_);
    // A stop that came first finds no job to cancel: this download must not begin.
    started = !Stopping();
    if (started) activeJob_ = job;
  }
  if (started) {
    result = api_.DownloadFileBlocking(job, path.c_str(), OnDownloadEvent, &state, nullptr);
    // The mutex is free during the download, or CancelDownloads would have to wait for its end.
    // Clearing the pointer under the mutex before DeleteJob ensures that CancelDownloads never
    // gets a deleted job.
    std::lock_guard lock(jobMutex_);
    activeJob_ = nullptr;
  }
  api_.DeleteJob(job);
  if (result != TolmDownloadSuccess) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Downloading '%s' failed: %s", kFunction,
                       url.c_str(), api_.GetErrorString(result));
    return false;
  }
  fresh = !state.upToDate;
  return true;
}

bool LateboundPackages::InstallLatebound(const std::u16string& type, const std::u16string& path) {
  std::u16string program = RegistrySettings::GetLateboundCommand();
  // The path is quoted because it may hold spaces: type help and path C:\My Work\help.zip give
  // --install --help "C:\My Work\help.zip".
  std::u16string arguments = u"--install --" + type + u" \"" + path + u"\"";
  DWORD exitCode = Process::Run(program, arguments, stopEvent_);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Installing latebound %s: %s",
                     u"UpdateHandler::InstallLatebound", type.c_str(),
                     exitCode == 0 ? u"success" : u"failure");
  // Kept, the file would count as up to date at the next check and never be installed again.
  if (exitCode != 0) DeletePackage(path);
  return exitCode == 0;
}

void LateboundPackages::DeleteUpdatePackages() {
  for (const char16_t* type : kTypes) DeletePackage(GetPackagePath(type, true));
}

void LateboundPackages::DeletePackage(const std::u16string& path) {
  DeleteFileW(path.c_str());
  // The size metafile sits beside the package, as in settings.zip.dl, and goes with it. Results
  // are ignored, so a missing file does no harm.
  DeleteFileW((path + u".dl").c_str());
}

void LateboundPackages::CancelDownloads() {
  std::lock_guard lock(jobMutex_);
  if (activeJob_ != nullptr) api_.CancelJob(activeJob_);
}

}  // namespace corlith
