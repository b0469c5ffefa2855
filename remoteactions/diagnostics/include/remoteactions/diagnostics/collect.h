// The diagnostics collection of the action "collect_norvdiag": asks the logged-on user for
// consent through the consent application, runs the diagnostics tool as the service account into
// C:\ProgramData\Norvane\Upload\norvdiag.zip, uploads the archive, removes it and turns the
// outcome into one task-state text.
// Threads: an executor belongs to the "norvdiag" worker thread of one action execution; it blocks
// there while it waits for a session, the consent application, the tool and the upload, and the
// plug-in's stop event ends each of these waits.
#pragma once

#include <memory>
#include <string>

#include "remoteactions/diagnostics/upload.h"
#include "remoteactions/execution.h"
#include "win32/base.h"

namespace remoteactions::diagnostics {

// What the diagnostics collection needs of the remote-action executor of its action.
class ICommonFunctions {
 public:
  virtual ~ICommonFunctions() = default;
  // The status message of the action with the given status state and task state.
  virtual void sendProgressStatus(const ActionExecutionRequest& request,
                                  const std::u16string& statusState,
                                  const std::u16string& taskState) = 0;
  // The product's installation folder; empty when it cannot be read.
  virtual std::u16string getInstallationFolder() = 0;
  // Runs program with the arguments (one command-line text) as the service account and waits for
  // its end or the stop event; true with its exit code only when it ran to its end.
  virtual bool executeAsSystem(const std::u16string& program, const std::u16string& arguments,
                               const std::u16string& workingFolder, HANDLE stopEvent,
                               DWORD& exitCode) = 0;
  // Waits for an active user session, runs the registered user-interface application there and
  // waits for its end; true with its exit code only when it ran to its end. Otherwise exitCode is
  // 2 when the application did not launch, 666 when the stop event ended the wait for it, and
  // left unchanged when the wait for a session ended.
  virtual bool executeUi(const std::u16string& application, HANDLE stopEvent, DWORD& exitCode) = 0;
};

// The outcome codes of a collection (the upload adds its own, UploadCode).
enum CollectCode : int {
  kCollected = 0,
  kNoArchivePath = 1002,
  kToolNotStarted = 1003,
  kToolExit1 = 1004,
  kToolExit2 = 1005,
  kCancelled = 1006,
  kToolExit666 = 1007,
  kToolOtherExit = 1008,
  kNoArchive = 1009,
};

// Consent results.
inline constexpr int kConsentGiven = 0;
inline constexpr int kConsentNotAsked = 2;          // the application did not launch
inline constexpr int kConsentServerEdition = 8584;  // a server: nobody is asked
inline constexpr int kConsentRefused = 1223;
// The wait for a user ended without one (a stop, a failed wait, nobody logged on).
inline constexpr int kConsentNoAnswer = 774;

// The consent application's registered name and the archive below the common application data.
inline constexpr char16_t kConsentApplication[] = u"RemoteNorvDiag";
inline constexpr char16_t kArchiveBelowAppData[] = u"Norvane\\Upload\\norvdiag.zip";

class ICollectNORVDiagExecutor {
 public:
  virtual ~ICollectNORVDiagExecutor() = default;
  virtual int getUserConsent() = 0;
  // The action's final task-state text.
  virtual std::u16string collectNORVDiag(const ActionExecutionRequest& request) = 0;
  virtual IFileUploader& getFileUploader() = 0;
};

class CollectNORVDiagExecutor : public ICollectNORVDiagExecutor {
 public:
  // functions: the action's executor (not owned); stopEvent: the plug-in's stop event (not
  // owned); settingsHandle: the plug-in's handle of the client "remote_action_handler" (not
  // owned).
  CollectNORVDiagExecutor(ICommonFunctions& functions, HANDLE stopEvent, void* settingsHandle);
  ~CollectNORVDiagExecutor() override;
  CollectNORVDiagExecutor(const CollectNORVDiagExecutor&) = delete;
  CollectNORVDiagExecutor& operator=(const CollectNORVDiagExecutor&) = delete;

  int getUserConsent() override;
  std::u16string collectNORVDiag(const ActionExecutionRequest& request) override;
  // Created with the stop event on first use; owned by the executor.
  IFileUploader& getFileUploader() override;

  // The text of a collection or upload code ("unknown", logged, for a code without one).
  static std::u16string norvDiagErrorCodeToString(int code);
  // The tool's arguments for an archive path: the path whole in one argument.
  static std::u16string toolArguments(const std::u16string& archive);

  // Replaces the uploader that getFileUploader would create.
  void setFileUploaderForTesting(std::unique_ptr<IFileUploader> uploader);

 private:
  int doCollectNORVDiag(const ActionExecutionRequest& request);
  std::u16string prepareArchivePath();
  bool createUploadFolder(const std::u16string& folder);
  bool removeExistingArchive(const std::u16string& archive);
  int executeNORVDiag(const std::u16string& archive);

  ICommonFunctions& functions_;
  HANDLE stopEvent_;
  HttpRequestPreparer preparer_;
  std::unique_ptr<IFileUploader> uploader_;
};

}  // namespace remoteactions::diagnostics
