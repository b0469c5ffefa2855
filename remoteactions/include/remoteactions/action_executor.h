// RemoteActionExecutor: carries out one remote or local action on a worker thread and returns its
// state text: the on-demand scanner run, the update agent's check, the client core's synchronise
// request, the engine's statistics reset, the network-isolation and status-update settings, the
// software updater's operations (a start value and its acknowledgement through settings, with a
// bounded wait), and the registered uninstall and hotfix commands. It also offers, as
// ICommonFunctions, the means that the diagnostics executor shares: progress status messages, the
// installation folder, running a program as the service and running a user-interface application
// in the user's desktop. Programs are started with command lines built from argument lists, never
// through a shell, and a started program is left running when the stop event ends the wait.
// Threads: one executor is made per action and used by one worker thread; the stop event is only
// waited on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "remoteactions/remote_action_plugin.h"

namespace remoteactions {

// The registry key and value that point scans of an installation under automated test at a folder.
inline constexpr char16_t kAutomatedTestingKey[] = u"SOFTWARE\\Norvane\\AutomatedTesting";
inline constexpr char16_t kScanFolderValue[] = u"RemoteActionScanForMalwareFolder";
inline constexpr char16_t kHalvrinKey[] = u"SOFTWARE\\Norvane\\Halvrin";
inline constexpr char16_t kHotfixesKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Hotfixes";
inline constexpr char16_t kTolmKey[] = u"SOFTWARE\\Norvane\\TOLM";
inline constexpr char kCoreChannel[] = "HALVRIN_CORE_PLUGIN";
// The exit code that stands for "still running when the stop was requested".
inline constexpr uint32_t kStillRunningExitCode = 666;
// The longest hotfix URL accepted.
inline constexpr size_t kMaxHotfixUrlLength = 2048;

// One argument quoted so that the C runtime's command-line splitting gives it back unchanged.
std::u16string QuoteCommandLineArgument(const std::u16string& argument);
// The arguments quoted one by one and joined with single spaces.
std::u16string BuildArguments(const std::vector<std::u16string>& arguments);

// The state of a scan by the scanner's exit code, and of an uninstallation by the uninstaller's.
std::u16string ScanStateOf(uint32_t exitCode);
std::u16string UninstallStateOf(uint32_t exitCode);

// The "url" member of hotfix params (UTF-16 JSON text); empty when the params are not JSON (or
// nest too deeply), or have no string member "url". On a JSON error `error` gets the parser's text.
std::string HotfixUrlFromParams(const std::u16string& params, std::string* error = nullptr);
// True for an absolute https URL of at most kMaxHotfixUrlLength characters with a host, and
// without blank, control character, double quote or backslash.
bool IsAcceptableHotfixUrl(const std::string& url);

// The software updater's settings of one operation: the plug-in writes the params (when the
// operation has them) and a start value, the updater writes the result text and then the start
// value back to the ack key. The wait for that is bounded by the plug-in's own machine setting
// (seconds; a missing or non-positive value gives the default), read per operation.
struct SoftwareUpdaterOperation {
  const char16_t* ackKey;
  const char16_t* startKey;
  const char16_t* paramsKey;  // empty when the operation has no params
  const char16_t* resultKey;
  const char16_t* waitSetting;
  int64_t defaultWaitSeconds;
};
inline constexpr char16_t kScanWaitSetting[] =
    u"windows.remote_action_handler.software_updater.scan_wait_seconds";
inline constexpr char16_t kInstallWaitSetting[] =
    u"windows.remote_action_handler.software_updater.install_wait_seconds";
inline constexpr int64_t kDefaultScanWaitSeconds = 60 * 60;
inline constexpr int64_t kDefaultInstallWaitSeconds = 24 * 60 * 60;
// No bound is longer than a week (the wait's milliseconds stay within its 32-bit count).
inline constexpr int64_t kLongestWaitSeconds = 7 * 24 * 60 * 60;
const SoftwareUpdaterOperation& ScanOperation();
const SoftwareUpdaterOperation& InstallOperation();
// The action state of the updater's result text; every text it does not name is a success.
std::u16string toSoftwareUpdaterState(const std::u16string& result);
// The settings client's value type by name, as the acknowledgement's type error shows it.
std::u16string ZendraTypeName(int type);
// An operation's start value: the clock's seconds, but later than the start and acknowledgement
// values already stored.
int64_t NextStartValue(int64_t now, int64_t storedStart, int64_t storedAck);

// The means the diagnostics executor shares with the action executor.
class ICommonFunctions {
 public:
  virtual ~ICommonFunctions() = default;
  virtual void sendProgressStatus(const ActionExecutionRequest& request,
                                  const std::u16string& status,
                                  const std::u16string& taskStatus) = 0;
  virtual std::u16string getInstallationFolder() = 0;
  // Starts the program detached with the argument list and waits for it or the stop event.
  virtual bool executeAsSystem(const std::u16string& program,
                               const std::vector<std::u16string>& arguments,
                               const std::u16string& folder, HANDLE stopEvent,
                               uint32_t& exitCode) = 0;
  // Waits for a user session, runs the application there and waits for it or the stop event.
  virtual bool executeUi(const std::u16string& application, HANDLE stopEvent,
                         uint32_t& exitCode) = 0;
};

class RemoteActionExecutor : public ICommonFunctions, public IActionExecutor {
 public:
  RemoteActionExecutor(TolmZendraHandle handle, HANDLE stopEvent);
  ~RemoteActionExecutor() override;
  RemoteActionExecutor(const RemoteActionExecutor&) = delete;
  RemoteActionExecutor& operator=(const RemoteActionExecutor&) = delete;

  void sendProgressStatus(const ActionExecutionRequest& request, const std::u16string& status,
                          const std::u16string& taskStatus) override;
  std::u16string getInstallationFolder() override;
  bool executeAsSystem(const std::u16string& program, const std::vector<std::u16string>& arguments,
                       const std::u16string& folder, HANDLE stopEvent, uint32_t& exitCode) override;
  bool executeUi(const std::u16string& application, HANDLE stopEvent, uint32_t& exitCode) override;

  std::u16string executeAction(const std::u16string& action,
                               const ActionExecutionRequest& request) override;

  virtual std::u16string doScanForUpdates(const ActionExecutionRequest& request);
  virtual std::u16string doScanForAvdbUpdates(const ActionExecutionRequest& request);
  virtual std::u16string doScanForSoftwareUpdates(const ActionExecutionRequest& request);
  virtual std::u16string doScanForMalware(const ActionExecutionRequest& request);
  virtual std::u16string doResetAntivirusStatistics(const ActionExecutionRequest& request);
  virtual std::u16string doCollectDiagnostics(const ActionExecutionRequest& request);
  virtual std::u16string doSendStatusUpdate(const ActionExecutionRequest& request);
  virtual std::u16string doInstallSoftwareUpdates(const ActionExecutionRequest& request);
  virtual std::u16string doIsolateFromNetwork(bool isolate);
  virtual std::u16string doUninstall(const ActionExecutionRequest& request);
  virtual std::u16string doInstallHotfix(const ActionExecutionRequest& request);
  virtual std::u16string doSoftwareUpdaterOperation(const ActionExecutionRequest& request,
                                                    const SoftwareUpdaterOperation& operation);
  virtual std::u16string getScanForMalwareFolder();
  virtual bool sendIpcMsgToKnownChannelName(const std::string& channel, uint32_t id,
                                            const std::string& payload);
  virtual bool sendIpcMsgToKnownChannelName(const std::string& channel, uint32_t id,
                                            const std::u16string& payload);

 private:
  using Means = std::function<std::u16string(const ActionExecutionRequest&)>;

  TolmZendraHandle handle_;
  HANDLE stopEvent_;
  std::map<std::u16string, Means> dispatch_;
  // Where executeAsSystem writes the process id of the program it starts (empty: nowhere).
  std::u16string processMarkPath_;
};

}  // namespace remoteactions
