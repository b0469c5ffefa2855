// The scanner's application object: it owns every object of one run (the engine adapter, the
// cleaner, the scanning task and its event handler, the scan settings, the settings controller,
// the message pump of a scheduled scan) and runs the scan from the gaming-mode check to the exit
// code: the task with its console progress, the removal of what it found, the report, the lines
// of the infections on the console and in the unformatted report, and for a scheduled scan the
// notices to the user sessions, the cancel channel and the last-scan status in the settings
// store. A removal that needs a restart asks the restart notifier program to prompt for it.
// Thread-safety: HandleAction runs on the main thread; CancelScan may come from the console's
// control thread, the message pump's threads and the engine's callback threads (through the
// gaming-mode check). One lock serialises cancellation against the task's creation, its start,
// the reading of its result, the removal and the report.
#pragma once

#include <QString>
#include <memory>
#include <mutex>
#include <string>

#include "scanner/ctrl_handler.h"
#include "scanner/scanning_task.h"
#include "scanner/ui/session_notices.h"
#include "win32/base.h"

class CommandLineOdsSettings;
class ComplexScanningTask;
class GamingModeDetector;
class NullDataPeer;
class OdsCleaner;
class OdsReport;
class ScanApiAdapter;
class ScannerCommandLine;
class VarnSettings;
namespace ZendraSettings {
template <typename T>
class Controller;
}

// The names with which a scheduled scan's outcome is stored, by exit code; empty outside 0-5.
const char* ExitCodeName(int code);

class ApplicationState;

// The start and end notices of a scheduled scan and its cancel channel: made after the task,
// destroyed at the end of the run, when it sends the end notice and stops the channel.
class ScheduledScanningNotifier {
 public:
  explicit ScheduledScanningNotifier(ApplicationState* state) : state_(state) {}
  virtual ~ScheduledScanningNotifier();
  virtual void SendNotice(bool start, bool flyerVisible, bool skippedInGame);

 private:
  void GenerateEndFlyer();
  ApplicationState* state_;
};

// Asks the restart notifier program (the registry value "RestartCommand") to prompt for a
// restart; it is started detached and not waited for.
class RestartNotifier {
 public:
  virtual ~RestartNotifier() = default;
  void TriggerRestartPrompt(const std::u16string& type);
  // The started process, or null.
  virtual HANDLE Launch(const std::u16string& application, const std::u16string& arguments);
};

class ApplicationState : public ScanCanceller {
 public:
  using SettingsController = ZendraSettings::Controller<VarnSettings>;
  // The channel of a scheduled scan's cancel message.
  static constexpr char kChannelName[] = "TAVREL_IPC_MESSAGE_PUMP";

  explicit ApplicationState(const ScannerCommandLine* commandLine);
  ~ApplicationState() override;
  ApplicationState(const ApplicationState&) = delete;
  ApplicationState& operator=(const ApplicationState&) = delete;

  // The engine platform up and the unformatted report open; false (with its message) when
  // either fails.
  bool Initialize();
  // Runs the scan to its end; the exit code.
  int HandleAction();

  void CancelScan() override;
  virtual void StartIpcMessagePump();
  virtual void StopIpcMessagePump();
  virtual bool IsCancelled();
  virtual bool IsStoppedForGamingMode();
  virtual bool IsRestartNeeded();
  virtual void RequestRestart(const std::u16string& type);
  virtual bool InitializeScanApi();
  virtual bool CreateScanningTask();
  // False when a scheduled scan is to be skipped for gaming mode.
  virtual bool CheckGamingMode();
  virtual void CheckGamingModeDuringScan();
  virtual int GetExitCode();
  virtual bool IsGamingModeOn();
  virtual int RunScanningTask();
  virtual void FinishScan(int exitCode);
  virtual int RemoveInfections();
  virtual int GetInfectionCount();
  // Under the lock: how many objects the engine could not scan, 0 without a task.
  virtual int GetUnscannedCount();
  virtual void StartCleaner();
  virtual void WaitForCleaner();
  virtual void NotifyScheduledTaskResult(const QString& reportPath, bool malwareFound,
                                         bool allCleaned);
  virtual void NotifyScheduledTaskReport(const QString& reportPath, bool malwareFound,
                                         bool allCleaned);
  virtual void NotifyGamingModeSkip();
  virtual void PreventRiskwareRemoval(Infection* infection);
  virtual void StoreLastExecutionTime();
  virtual bool OpenUnformattedReport();
  virtual std::unique_ptr<ComplexScanningTask> MakeScanningTask();
  virtual std::unique_ptr<OdsReport> MakeReport();
  virtual void WriteInfectionLine(const Infection& infection);
  virtual QString FormatInfectionLine(const Infection& infection);
  virtual void WriteToConsole(const QString& text);
  virtual void WriteToReportFile(const QString& text, HANDLE file);
  virtual void StoreSkippedScanStatus(int exitCode);
  // Start and end in the store's ticks (100 ns since 1970).
  virtual void StoreScheduledScanStatus(int64_t start, int64_t end, int exitCode, int infections,
                                        const QString& reportPath);
  virtual std::unique_ptr<ScheduledScanningNotifier> MakeScheduledScanningNotifier();

  const ScannerCommandLine* commandLine() const { return commandLine_; }

 private:
  // Ends the run's wait when the task has ended; writes the infection lines; checks gaming mode
  // on each progress event.
  class ApplicationScanningEventHandler : public ScanningEventHandler {
   public:
    explicit ApplicationScanningEventHandler(ApplicationState* state);
    ~ApplicationScanningEventHandler() override;
    void OnProgress(ScanningTask* task) override;
    void OnScanEnd(ScanningTask* task) override;
    void OnInfectionFound(ScanningTask* task, Infection* infection) override;
    HANDLE event() const { return event_; }

   private:
    HANDLE event_;  // manual-reset
    ApplicationState* state_;
  };

  // The cancel message of the scanner's channel.
  class MessagePumpMsgHandler : public MessageHandler {
   public:
    explicit MessagePumpMsgHandler(ApplicationState* state);
    void OnMessage(MessagePump* pump, const QString& text) override;

   private:
    ApplicationState* state_;
  };

  bool HasFlag(uint32_t bit) const;
  int64_t NowTicks() const;

  const ScannerCommandLine* commandLine_;
  MessagePump messagePump_;
  MessagePumpMsgHandler messageHandler_;
  std::unique_ptr<NullDataPeer> dataPeer_;
  std::shared_ptr<SettingsController> controller_;
  std::unique_ptr<ScanApiAdapter> adapter_;
  std::unique_ptr<OdsCleaner> cleaner_;
  std::unique_ptr<GamingModeDetector> gamingMode_;
  std::mutex mutex_;  // guards task_, handler_, cancelled_ and the steps that take it
  std::unique_ptr<ApplicationScanningEventHandler> handler_;
  std::unique_ptr<ComplexScanningTask> task_;
  std::unique_ptr<CommandLineOdsSettings> scanSettings_;
  std::atomic<bool> cancelled_{false};
  bool startFailed_ = false;
  bool failed_ = false;  // the task ended with the result Error
  std::atomic<bool> gaming_{false};
  HANDLE reportFile_ = nullptr;
};
