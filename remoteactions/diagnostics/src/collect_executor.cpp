#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "norv/logging/log_message.h"
#include "norv/os.h"
#include "norv/path.h"
#include "norv/security.h"
#include "remoteactions/action_catalogue.h"
#include "remoteactions/diagnostics/collect.h"
#include "win32/identity.h"
#include "win32/no_follow.h"
#include "win32/owners.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/wts.h"

namespace remoteactions::diagnostics {
namespace {

using norv::logging::LogMessage;

// A path as the log writes it: in double quotes, every quote and backslash escaped.
std::u16string QuotedCollectPath(const std::u16string& path) {
  std::u16string out = u"\"";
  for (char16_t c : path) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  out += u'"';
  return out;
}

// The folder of the machine at `path` ("C:\..."), opened without following a link in any of its
// components; an invalid descriptor with errno when it cannot be.
// Whether an account is logged on to any user session, active or not: someone who could be asked
// once the session is active again.
bool AnyUserLoggedOn() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return true;
  bool found = false;
  for (DWORD i = 0; i < count && !found; ++i) {
    if (sessions[i].SessionId == 0) continue;
    LPWSTR user = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, WTSUserName,
                                     &user, &bytes))
      continue;
    found = user != nullptr && user[0] != 0;
    WTSFreeMemory(user);
  }
  WTSFreeMemory(sessions);
  return found;
}

win32::UniqueFd OpenMachineFolder(const std::u16string& path) {
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') {
    errno = ENOENT;
    return win32::UniqueFd();
  }
  std::optional<std::filesystem::path> drive = win32::ToPosixPath(path.substr(0, 3));
  std::optional<std::filesystem::path> folder = win32::ToPosixPath(path);
  if (!drive || !folder) {
    errno = ENOENT;
    return win32::UniqueFd();
  }
  std::filesystem::path relative = folder->lexically_relative(*drive);
  if (!relative.empty() && *relative.begin() == "..") {
    errno = EXDEV;
    return win32::UniqueFd();
  }
  win32::UniqueFd driveFd(::open(drive->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!driveFd) return win32::UniqueFd();
  return win32::UniqueFd(win32::nofollow::WalkFolders(driveFd.get(), *drive, relative));
}

// The archive's folder when it is fit to hold the archive: a real folder all the way down, owned
// by an administrator or the system account, so that no other account can have planted a link or
// a file the service would write or delete through.
win32::UniqueFd OpenTrustedUploadFolder(const std::u16string& folder) {
  win32::UniqueFd fd = OpenMachineFolder(folder);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !win32::identity::IsAdministratorUid(st.st_uid))
    return win32::UniqueFd();
  return fd;
}

// The entry of `name` in the folder, without following a link: its status, or nothing when
// there is none (errno ENOENT) or it cannot be read.
std::optional<struct stat> EntryStatus(int folderFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::string ArchiveLeafName(const std::u16string& archive) {
  std::optional<std::filesystem::path> posix = win32::ToPosixPath(archive);
  return posix ? posix->filename().string() : std::string();
}

std::u16string ArchiveFolder(const std::u16string& archive) {
  std::u16string parent, leaf;
  return NorvPath::SplitParent(archive, parent, leaf) ? parent : std::u16string();
}

// True when the archive is a regular file in its trusted folder.
bool ArchiveExists(const std::u16string& archive) {
  win32::UniqueFd folder = OpenTrustedUploadFolder(ArchiveFolder(archive));
  if (!folder) return false;
  std::optional<struct stat> st = EntryStatus(folder.get(), ArchiveLeafName(archive));
  return st && S_ISREG(st->st_mode);
}

}  // namespace

CollectNORVDiagExecutor::CollectNORVDiagExecutor(ICommonFunctions& functions, HANDLE stopEvent,
                                                 void* settingsHandle)
    : functions_(functions), stopEvent_(stopEvent), preparer_(settingsHandle) {}

CollectNORVDiagExecutor::~CollectNORVDiagExecutor() = default;

IFileUploader& CollectNORVDiagExecutor::getFileUploader() {
  if (!uploader_) uploader_ = std::make_unique<FileUploader>(stopEvent_);
  return *uploader_;
}

void CollectNORVDiagExecutor::setFileUploaderForTesting(std::unique_ptr<IFileUploader> uploader) {
  uploader_ = std::move(uploader);
}

std::u16string CollectNORVDiagExecutor::collectNORVDiag(const ActionExecutionRequest& request) {
  const int code = doCollectNORVDiag(request);
  std::u16string text = norvDiagErrorCodeToString(code);
  LogMessage(NORV_TOLM_LOG_INFO, u"CollectNORVDiagExecutor::collectNORVDiag")
      << "Collect of norvdiag string result: " << text;
  return text;
}

int CollectNORVDiagExecutor::doCollectNORVDiag(const ActionExecutionRequest& request) {
  constexpr char16_t kScope[] = u"CollectNORVDiagExecutor::doCollectNORVDiag";
  LogMessage(NORV_TOLM_LOG_INFO, kScope)
      << "Start of collect NORVDiag, action params = " << request.params;
  functions_.sendProgressStatus(request, u"ongoing", u"norvdiag_waiting_user");

  const int consent = getUserConsent();
  if (consent == kConsentRefused) return kCancelled;
  if (consent != kConsentGiven && consent != kConsentNotAsked && consent != kConsentServerEdition)
    return kToolOtherExit;

  const std::u16string archive = prepareArchivePath();
  if (archive.empty()) return kNoArchivePath;
  // The archive never outlives the action, whatever ends it.
  struct ArchiveRemover {
    CollectNORVDiagExecutor& executor;
    const std::u16string& archive;
    ~ArchiveRemover() { executor.removeExistingArchive(archive); }
  } remover{*this, archive};

  functions_.sendProgressStatus(request, u"ongoing", u"norvdiag_collecting");
  const int toolCode = executeNORVDiag(archive);
  if (toolCode != kCollected) return toolCode;

  HttpRequestData upload;
  upload.fileFullName = archive;
  int code = preparer_.prepareHttpRequestData(request.params, upload);
  if (code == kUploaded) {
    functions_.sendProgressStatus(request, u"ongoing", u"norvdiag_uploading");
    code = getFileUploader().upload(upload);
  }
  if (code != kUploaded) {
    LogMessage(NORV_TOLM_LOG_INFO, kScope) << "Uploading fail. Collect NORVDiag finished with fail";
    return code;
  }
  LogMessage(NORV_TOLM_LOG_INFO, kScope) << "Collect NORVDiag finished successfully";
  return kCollected;
}

int CollectNORVDiagExecutor::getUserConsent() {
  constexpr char16_t kScope[] = u"CollectNORVDiagExecutor::getUserConsent";
  if (NorvOs::IsWindowsServer()) {
    LogMessage(NORV_TOLM_LOG_INFO, kScope) << "Server Windows detected, skipping.";
    return kConsentServerEdition;
  }
  // With nobody logged on there is no one to wait for: the question stays unanswered, as when the
  // wait for a user session ends without one, rather than holding the queue until someone logs on.
  if (!AnyUserLoggedOn()) {
    LogMessage(NORV_TOLM_LOG_WARNING, kScope) << "No user is logged on to answer RemoteNorvDiag";
    return kConsentNoAnswer;
  }
  DWORD exitCode = 0;
  if (functions_.executeUi(kConsentApplication, stopEvent_, exitCode)) {
    LogMessage(NORV_TOLM_LOG_INFO, kScope)
        << "RemoteNorvDiag finished with exit code: " << static_cast<int>(exitCode);
    return static_cast<int>(exitCode);
  }
  LogMessage(NORV_TOLM_LOG_WARNING, kScope) << "Failed to start RemoteNorvDiag";
  // The wait for a session ended without a code: neither consent nor refusal.
  return exitCode == 0 ? kConsentNoAnswer : static_cast<int>(exitCode);
}

std::u16string CollectNORVDiagExecutor::prepareArchivePath() {
  constexpr char16_t kScope[] = u"CollectNORVDiagExecutor::prepareArchivePath";
  const std::u16string base = NorvPath::GetSpecialFolder(NorvPath::CommonAppData);
  if (base.empty()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "NorvPath::GetSpecialFolder failed";
    return std::u16string();
  }
  const std::u16string archive = NorvPath::Combine(base, kArchiveBelowAppData);
  if (!createUploadFolder(ArchiveFolder(archive)) || !removeExistingArchive(archive))
    return std::u16string();
  LogMessage(NORV_TOLM_LOG_DEBUG, kScope) << QuotedCollectPath(archive) << " ready";
  return archive;
}

bool CollectNORVDiagExecutor::createUploadFolder(const std::u16string& folder) {
  constexpr char16_t kScope[] = u"CollectNORVDiagExecutor::createUploadFolder";
  if (folder.empty()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Folder path is empty";
    return false;
  }
  SecurityAttributes attributes;
  attributes.SetAdminsOnly();
  if (NorvPath::IsFile(folder)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope)
        << "A file exists with the same name " << QuotedCollectPath(folder);
    return false;
  }
  if (NorvPath::Exists(folder)) {
    // A link or a folder another account made is never written or deleted through.
    if (!OpenTrustedUploadFolder(folder)) {
      LogMessage(NORV_TOLM_LOG_ERROR, kScope)
          << "The folder " << QuotedCollectPath(folder)
          << " is a link or not owned by administrators; it is not used";
      return false;
    }
    if (!attributes.ApplyToFile(folder.c_str())) {
      LogMessage(NORV_TOLM_LOG_ERROR, kScope)
          << "Failed to set security attributes for " << QuotedCollectPath(folder);
      return false;
    }
    return true;
  }
  if (!NorvPath::CreateDirectories(folder, attributes.attributes) ||
      !OpenTrustedUploadFolder(folder)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Failed to create " << QuotedCollectPath(folder);
    return false;
  }
  return true;
}

bool CollectNORVDiagExecutor::removeExistingArchive(const std::u16string& archive) {
  constexpr char16_t kScope[] = u"CollectNORVDiagExecutor::removeExistingArchive";
  if (archive.empty()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Archive path is empty";
    return false;
  }
  win32::UniqueFd folder = OpenTrustedUploadFolder(ArchiveFolder(archive));
  const std::string name = ArchiveLeafName(archive);
  if (folder && !name.empty()) {
    std::optional<struct stat> st = EntryStatus(folder.get(), name);
    if (!st && errno == ENOENT) return true;
    // The entry itself goes, a link included, never what a link points at.
    if (st && !S_ISDIR(st->st_mode) && ::unlinkat(folder.get(), name.c_str(), 0) == 0) {
      LogMessage(NORV_TOLM_LOG_DEBUG, kScope) << QuotedCollectPath(archive) << " removed";
      return true;
    }
  }
  LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Failed to remove: " << QuotedCollectPath(archive);
  return false;
}

std::u16string CollectNORVDiagExecutor::toolArguments(const std::u16string& archive) {
  std::u16string out = u"/out=" + archive;
  // A blank would split the path into two arguments.
  if (out.find_first_of(u" \t") != std::u16string::npos) out = win32::process::QuoteArgument(out);
  return u"/silent " + out;
}

int CollectNORVDiagExecutor::executeNORVDiag(const std::u16string& archive) {
  constexpr char16_t kScope[] = u"CollectNORVDiagExecutor::executeNORVDiag";
  const std::u16string folder = functions_.getInstallationFolder();
  const std::u16string tool =
      NorvPath::Combine(NorvPath::Combine(folder, u"diagnostics"), u"norvdiag.exe");
  const std::u16string arguments = toolArguments(archive);
  LogMessage(NORV_TOLM_LOG_DEBUG, kScope)
      << "Prepare run " << QuotedCollectPath(tool) << " with params: " << arguments;
  DWORD exitCode = 0;
  if (!functions_.executeAsSystem(tool, arguments, folder, stopEvent_, exitCode)) {
    LogMessage(NORV_TOLM_LOG_WARNING, kScope) << "Failed start to work norvdiag.exe!";
    return kToolNotStarted;
  }
  LogMessage(NORV_TOLM_LOG_INFO, kScope)
      << QuotedCollectPath(tool) << " finished with exit code: " << exitCode;
  if (!ArchiveExists(archive)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kScope) << "Norvdiag archive does not exist";
    return kNoArchive;
  }
  switch (exitCode) {
    case 0:
      return kCollected;
    case 1:
      return kToolExit1;
    case 2:
      return kToolExit2;
    case 3:
      return kCancelled;
    case 666:
      return kToolExit666;
    default:
      return kToolOtherExit;
  }
}

std::u16string CollectNORVDiagExecutor::norvDiagErrorCodeToString(int code) {
  const auto& states = DiagnosticsCodeStates();
  auto it = states.find(code);
  if (it != states.end()) return it->second;
  LogMessage(NORV_TOLM_LOG_ERROR, u"CollectNORVDiagExecutor::norvDiagErrorCodeToString")
      << "Unknown collect norvdiag error code: " << code;
  return u"unknown";
}

}  // namespace remoteactions::diagnostics
