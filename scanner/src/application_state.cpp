/*
 * Takes one virus scan from construction to exit code. The constructor builds the settings, the
 * engine adapter and the cleaner; Initialize() must then succeed before HandleAction() checks
 * gaming mode, creates the task, waits for it, removes what was found, picks the code and writes
 * the report. Engine callbacks come in through ApplicationScanningEventHandler and cancel requests
 * through MessagePumpMsgHandler, and both reach the run through cancelled_ and gaming_. The task
 * is created, started and aborted under mutex_. A scheduled run also holds a
 * ScheduledScanningNotifier, whose destruction ends the notices and the message pump.
 */
#include "scanner/application_state.h"

#include <QVariantMap>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "norv/logging/log.h"
#include "norv/process.h"
#include "norv/win32_registry.h"
#include "scanner/command_line.h"
#include "scanner/complex_scanning_task.h"
#include "scanner/engine/scan_api_adapter.h"
#include "scanner/infections/infection_remover.h"
#include "scanner/ods_settings.h"
#include "scanner/report/ods_report.h"
#include "scanner/ui/data_peer.h"
#include "scanner/ui/gaming_mode_detector.h"
#include "scanner/ui/localization_reader.h"
#include "scanner/ui/variables.h"
#include "win32/console.h"
#include "win32/file.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "wostrel/json_variant.h"
#include "zendra_settings/roots.h"

namespace {

// The cleaner is given the address of this object, so it has to outlive the call that passes it. A
// function static is built on first use and then stays in place until the process exits.
const VariableIdentifier& DoneCleanTrigger() {
  static const VariableIdentifier trigger(tavrel::ui::kDoneCleanTrigger);
  return trigger;
}

// The result points into the string's own buffer, so it is valid only while the string lives
// unchanged.
const char16_t* Wide(const QString& text) {
  return reinterpret_cast<const char16_t*>(text.utf16());
}

// What the report reads of the run's multi-part task: its totals and its first part's targets.
class ComplexReportedScan : public ReportedScan {
 public:
  // Keeps a reference, not a copy, so the task must outlive this view. FinishScan() makes it on
  // the stack, under the mutex, for one report.
  explicit ComplexReportedScan(ComplexScanningTask& task) : task_(task) {}
  int64_t GetStartTimeSeconds() const override { return task_.GetStartTimeSeconds(); }
  int64_t GetEndTimeSeconds() const override { return task_.GetEndTimeSeconds(); }
  int GetResult() const override { return task_.GetResult(); }
  // The test for an empty list must come before front(); the task's own kind is the fallback.
  // GetTaskTargetKind() never looks at the parts.
  int GetTargetKind() const override {
    const auto& parts = task_.GetParts();
    return parts.empty() ? task_.GetTargetKind() : parts.front()->GetTargetKind();
  }
  bool HasParts() const override { return !task_.GetParts().empty(); }
  QStringList GetFirstPartTargets() const override {
    const auto& parts = task_.GetParts();
    return parts.empty() ? QStringList() : parts.front()->GetTargets();
  }
  uint64_t GetScannedItems() const override { return task_.GetScannedItems(); }
  // Adds up what the parts kept: parts with 2 and 3 infections give 5, and a task without parts
  // gives 0.
  int GetInfectionTotal() const override {
    int kept = 0;
    for (const auto& part : task_.GetParts())
      kept += static_cast<int>(part->GetInfections().size());
    return kept;
  }
  const Infection& GetInfectionAt(int index) const override { return task_.GetInfectionAt(index); }
  CappedErrorList GetErrors() const override { return task_.GetErrors(); }
  std::vector<const ManualScanningTask*> GetParts() const override {
    std::vector<const ManualScanningTask*> parts;
    for (const auto& part : task_.GetParts()) parts.push_back(part.get());
    return parts;
  }
  int GetTaskTargetKind() const override { return task_.GetTargetKind(); }

 private:
  ComplexScanningTask& task_;
};

class CleanerForReport : public ReportedCleaner {
 public:
  explicit CleanerForReport(const MultipleInfectionRemover& cleaner) : cleaner_(cleaner) {}
  bool IsRestartNeeded() const override { return cleaner_.IsRestartNeeded(); }

 private:
  const MultipleInfectionRemover& cleaner_;
};

// A narrow line and its line end, on the standard output stream (mirrored into the log), in one
// write, so that a progress line from an engine thread does not split it.
void PrintLine(const std::string& text) { std::cout << (text + "\n") << std::flush; }

}  // namespace

// The position in the table is the exit code: 0 gives success, 3 infections_found, 5 aborted. A
// new code needs both a name at its index and a higher bound in the check. Codes outside 0 to 5
// give an empty string, which StoreScheduledScanStatus() does not store.
const char* ExitCodeName(int code) {
  static const char* const kNames[] = {"success",          "invalid_argument", "failed",
                                       "infections_found", "skipped",          "aborted"};
  if (code < 0 || code > 5) return "";
  return kNames[code];
}

// ---- Scheduled-scan notices -------------------------------------------------------------------

ScheduledScanningNotifier::~ScheduledScanningNotifier() { GenerateEndFlyer(); }

void ScheduledScanningNotifier::SendNotice(bool start, bool flyerVisible, bool skippedInGame) {
  GUINotifier().NotifyScheduledScanning(start, flyerVisible, skippedInGame);
}

// Runs from the destructor, so state_ must still be alive then. A gaming mode stop sets the
// cancelled flag as well, which is why both flags are tested: a plain cancel sends no notice,
// while a gaming mode stop sends one with skippedInGame true. The pump is stopped in either case.
void ScheduledScanningNotifier::GenerateEndFlyer() {
  if (state_->IsCancelled() && !state_->IsStoppedForGamingMode()) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG,
                       "%s: Skip task complete notification as task was cancelled",
                       "ScheduledScanningNotifier::GenerateEndFlyer");
  } else {
    SendNotice(false, true, state_->IsStoppedForGamingMode());
  }
  state_->StopIpcMessagePump();
}

// ---- Restart request --------------------------------------------------------------------------

void RestartNotifier::TriggerRestartPrompt(const std::u16string& type) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %ls", u"RestartNotifier::TriggerRestartPrompt",
                     type.c_str());
  Win32Registry registry;
  std::u16string command;
  // A value that cannot be read and one that is empty end alike, with a warning and no prompt. The
  // caller is not told.
  if (!registry.ReadString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                           std::u16string(u"RestartCommand"), command) ||
      command.empty()) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_WARNING,
                       "%s: Failed to read 'RestartCommand' - can't ask for restart",
                       "RestartNotifier::TriggerRestartPrompt");
    return;
  }
  // For the type scheduled_scan the arguments are "--type scheduled_scan". Null and
  // INVALID_HANDLE_VALUE both count as a failed start and return before CloseHandle().
  HANDLE process = Launch(command, u"--type " + type);
  if (process == nullptr || process == INVALID_HANDLE_VALUE) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to launch '%ls', error %d",
                       u"RestartNotifier::TriggerRestartPrompt", command.c_str(),
                       static_cast<int>(GetLastError()));
    return;
  }
  // The prompt is the notifier's business: the scanner does not wait for it.
  CloseHandle(process);
}

HANDLE RestartNotifier::Launch(const std::u16string& application, const std::u16string& arguments) {
  return NorvProcess::Start(application.c_str(), arguments.c_str(), DETACHED_PROCESS, nullptr,
                            nullptr);
}

// ---- Event handler and message handler --------------------------------------------------------

ApplicationState::ApplicationScanningEventHandler::ApplicationScanningEventHandler(
    ApplicationState* state)
    : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), state_(state) {}

ApplicationState::ApplicationScanningEventHandler::~ApplicationScanningEventHandler() {
  if (event_ != nullptr) CloseHandle(event_);
}

// Gaming mode is polled from here, so a running scan notices it at its next progress report and
// not sooner.
void ApplicationState::ApplicationScanningEventHandler::OnProgress(ScanningTask*) {
  state_->CheckGamingModeDuringScan();
}

// The event is manual-reset and stays set until ResetEvent(), so a scan that ends before
// RunScanningTask() reaches its wait is not missed.
void ApplicationState::ApplicationScanningEventHandler::OnScanEnd(ScanningTask*) {
  SetEvent(event_);
}

void ApplicationState::ApplicationScanningEventHandler::OnInfectionFound(ScanningTask*,
                                                                         Infection* infection) {
  if (infection != nullptr) state_->WriteInfectionLine(*infection);
}

ApplicationState::MessagePumpMsgHandler::MessagePumpMsgHandler(ApplicationState* state)
    : MessageHandler(QString::fromLatin1(kChannelName)), state_(state) {}

void ApplicationState::MessagePumpMsgHandler::OnMessage(MessagePump*, const QString& text) {
  constexpr const char* kTag = "ApplicationState::MessagePumpMsgHandler::OnMessage";
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: %s", kTag, text.toUtf8().constData());
  const QVariantMap map = JsonToQVariant(text).toMap();
  // A message without a msgvarid entry yields an empty string here and ends in the warning, as
  // does one with another name.
  if (map.value(QStringLiteral("msgvarid")).toString() == QLatin1String("cancelschedtask")) {
    state_->CancelScan();
  } else {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_WARNING, "%s: unknown message", kTag);
  }
}

// ---- Construction -----------------------------------------------------------------------------

ApplicationState::ApplicationState(const ScannerCommandLine* commandLine)
    : commandLine_(commandLine),
      messageHandler_(this),
      dataPeer_(std::make_unique<NullDataPeer>()),
      controller_(std::make_shared<SettingsController>(u"vessa", u"S-1-5-18", u"Tavrel", false)),
      adapter_(std::make_unique<ScanApiAdapter>(dataPeer_.get(), controller_)),
      cleaner_(std::make_unique<OdsCleaner>(adapter_.get(), dataPeer_.get())),
      gamingMode_(std::make_unique<GamingModeDetector>()) {
  // Built in the body, once the members it is given have their values. The adapter does not learn
  // of it until Initialize().
  scanSettings_ =
      std::make_unique<CommandLineOdsSettings>(commandLine_, dataPeer_.get(), controller_);
  cleaner_->Initialize();
}

ApplicationState::~ApplicationState() {
  if (reportFile_ != nullptr) CloseHandle(reportFile_);
  reportFile_ = nullptr;
  // The platform context ends first: after it no callback runs, so none can reach the task, its
  // handler or the cleaner once they are gone.
  adapter_->Cleanup();
  // The cleaner was handed pointers to records inside the task, so its thread has to end before
  // task_ is reset.
  if (cleaner_->isRunning()) cleaner_->wait();
  // The adapter lets go of the raw settings pointer before the settings are destroyed. The resets
  // then go from users to what they use: the cleaner was built on the adapter and goes before it,
  // and dataPeer_, whose raw pointer went to the settings, the adapter and the cleaner, goes last.
  adapter_->SetScanSettings(nullptr);
  scanSettings_.reset();
  task_.reset();
  handler_.reset();
  cleaner_.reset();
  adapter_.reset();
  controller_.reset();
  dataPeer_.reset();
}

bool ApplicationState::HasFlag(uint32_t bit) const { return commandLine_->HasFlag(bit); }

// Counts units of 100 nanoseconds since the system clock's epoch: one second is 10,000,000 ticks,
// so 1.5 seconds would be 15,000,000.
int64_t ApplicationState::NowTicks() const {
  using namespace std::chrono;
  return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(
             system_clock::now().time_since_epoch())
      .count();
}

// The report file is opened last, so an engine that fails to initialize does not create or empty
// one.
bool ApplicationState::Initialize() {
  if (!InitializeScanApi()) {
    PrintLine("Failed to initialize scan api");
    return false;
  }
  adapter_->SetScanSettings(scanSettings_.get());
  if (!OpenUnformattedReport()) return false;
  PrintLine("Tavrel initialization done.");
  return true;
}

bool ApplicationState::InitializeScanApi() {
  PrintLine("Initializing scan api.");
  return adapter_->Initialize(true);
}

// ---- The run ----------------------------------------------------------------------------------

int ApplicationState::HandleAction() {
  // A scheduled run that finds gaming mode on ends here, before a task or a notifier exists. No
  // start notice goes out, and the status is stored at once because FinishScan() is not reached.
  if (!CheckGamingMode()) {
    StoreSkippedScanStatus(4);
    return 4;
  }
  CreateScanningTask();
  // Comes after the task is created, so that a cancel message arriving as soon as the pump runs
  // finds a task to abort.
  std::unique_ptr<ScheduledScanningNotifier> notifier = MakeScheduledScanningNotifier();
  const int result = RunScanningTask();
  if (result == ScanningTask::kStartFailed) startFailed_ = true;
  if (result == ScanningTask::kCancelled) cancelled_.store(true);
  // A scan the engine ended in failure still removes what it found before the failure.
  if (result == ScanningTask::kError) failed_ = true;
  // A failed start or a cancel skips the removal, but the run still goes on to the exit code and
  // FinishScan().
  if (!startFailed_ && !cancelled_.load()) RemoveInfections();
  const int code = GetExitCode();
  FinishScan(code);
  if (IsRestartNeeded()) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s: Restart needed", "ApplicationState::HandleAction");
    RequestRestart(u"scheduled_scan");
  }
  // Destroyed by hand so that the end notice follows the report and the restart request. Until
  // then the pump keeps taking cancel messages.
  notifier.reset();
  return code;
}

bool ApplicationState::CheckGamingMode() {
  if (!HasFlag(CommandLineFlag::ScheduledScan)) return true;
  if (IsGamingModeOn()) {
    PrintLine("\nGaming mode enabled. Stopping scan.");
    NotifyGamingModeSkip();
    return false;
  }
  PrintLine("Gaming mode not enabled. Ready to scan.");
  return true;
}

void ApplicationState::CheckGamingModeDuringScan() {
  if (IsCancelled() || !HasFlag(CommandLineFlag::ScheduledScan) || !IsGamingModeOn()) return;
  PrintLine("\nEntered gaming mode.");
  // Must be set before CancelScan() sets cancelled_. Code that tests both flags would otherwise
  // take a gaming mode stop for a plain cancel and drop its notices. Once cancelled_ is set, later
  // progress reports return at the first test above.
  gaming_.store(true);
  CancelScan();
}

bool ApplicationState::IsGamingModeOn() { return gamingMode_->IsGamingModeOn(); }

// Can be called from a callback while HandleAction() waits without the mutex. Before a task exists
// only the flag is set. The flag is atomic, so IsCancelled() needs no lock. The waiting run does
// not continue from here but when OnScanEnd() sets the event.
void ApplicationState::CancelScan() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true);
  if (task_) task_->AbortScanning();
  PrintLine("\nScan canceled.");
}

bool ApplicationState::IsCancelled() { return cancelled_.load(); }

bool ApplicationState::IsStoppedForGamingMode() { return gaming_.load(); }

bool ApplicationState::IsRestartNeeded() { return cleaner_->IsRestartNeeded(); }

void ApplicationState::RequestRestart(const std::u16string& type) {
  RestartNotifier().TriggerRestartPrompt(type);
}

std::unique_ptr<ComplexScanningTask> ApplicationState::MakeScanningTask() {
  return std::make_unique<ComplexScanningReportingTask>();
}

// Gives the task at most one part. A given target wins over the scheduled full scan, so a run with
// both flags scans just that target; with neither flag the task has no parts.
bool ApplicationState::CreateScanningTask() {
  PrintLine("Creating a scanning task.");
  std::lock_guard lock(mutex_);
  handler_ = std::make_unique<ApplicationScanningEventHandler>(this);
  task_ = MakeScanningTask();
  task_->SetAdapter(adapter_.get());
  ManualScanningSubTask* part = nullptr;
  if (HasFlag(CommandLineFlag::TargetGiven)) {
    PrintLine("Target scanning path: " + commandLine_->target().toLocal8Bit().toStdString());
    part = task_->AddPart(ManualScanningTask::kListedTargets, QStringList{commandLine_->target()},
                          100, 0);
  } else if (HasFlag(CommandLineFlag::ScheduledScan)) {
    PrintLine("Full hard drive scan for scheduled scan.");
    part = task_->AddPart(ManualScanningTask::kFixedDrives, QStringList{QString()}, 100, 0);
  }
  if (part != nullptr) {
    // RemoveInfections() leaves collection scans alone, so for them --delete has to work through
    // the part's own virus and spyware actions, set before the scan starts.
    if (HasFlag(CommandLineFlag::DeleteInfections) && HasFlag(CommandLineFlag::CollectionScan)) {
      part->SetVirusAction(2);
      part->SetSpywareAction(2);
      PrintLine("Auto delete collection scanning task.");
    }
    if (HasFlag(CommandLineFlag::CollectionScan)) {
      part->SetKeepInfections(false);
      PrintLine("Collecting of infections disabled.");
    }
  }
  // The handler has to be in place before Start(): the wait in RunScanningTask() ends through its
  // OnScanEnd().
  task_->SetEventHandler(handler_.get());
  return true;
}

int ApplicationState::RunScanningTask() {
  {
    std::lock_guard lock(mutex_);
    // Reset before Start(), not after it: a scan may end at once, and a later reset would wipe out
    // that signal and leave the wait below hanging.
    ResetEvent(handler_->event());
    if (!task_->Start()) {
      PrintLine("Scanning task could not be started.");
      return ScanningTask::kStartFailed;
    }
  }
  PrintLine("Started scanning task.");
  PrintLine("Progress: ");
  // The mutex is not held during the wait, since CancelScan() needs it to abort the task. It is
  // taken again to read the result.
  WaitForSingleObject(handler_->event(), INFINITE);
  std::lock_guard lock(mutex_);
  const int result = task_->GetResult();
  PrintLine("\nTask ended with result: " + task_->ResultName(result).toStdString());
  return result;
}

// Returns how many records went to the cleaner with an action other than exclude, or 0 when there
// is no removal. With 3 infections, one of them excluded, all 3 are added, the count is 2 and the
// line reads "Removing 2 infections. Total number of infections: 3".
int ApplicationState::RemoveInfections() {
  const int total = task_->GetInfectionTotal();
  if (!HasFlag(CommandLineFlag::DeleteInfections) && total > 0) {
    PrintLine("Infections found. They are not removed since --delete was not used.");
    return 0;
  }
  if (HasFlag(CommandLineFlag::CollectionScan)) {
    PrintLine("Two step removal skipped for collection scanning.");
    return 0;
  }
  if (IsCancelled() || total == 0) return 0;
  // Held until the cleaner has finished, so that the task owning the records is not replaced under
  // it. A CancelScan() from another thread waits for the mutex until then.
  std::lock_guard lock(mutex_);
  ResetEvent(handler_->event());
  cleaner_->Reset();
  cleaner_->SetDoneTrigger(&DoneCleanTrigger());
  int count = 0;
  for (int i = 0; i < total; ++i) {
    // The kept record itself: the cleaner writes its outcome into it for the report.
    auto* record = const_cast<Infection*>(&task_->GetInfectionAt(i));
    // The action is settled before the record is handed to the cleaner and before the count looks
    // at it.
    PreventRiskwareRemoval(record);
    cleaner_->AddInfection(record);
    if (record->GetAction() != Infection::kActionExclude) ++count;
  }
  if (count > 0)
    PrintLine("Removing " + std::to_string(count) +
              " infections. Total number of infections: " + std::to_string(total));
  else
    PrintLine("No infections to remove.");
  // Started even when the count is 0: total is above 0 here, so the cleaner holds at least the
  // excluded records.
  StartCleaner();
  WaitForCleaner();
  return count;
}

// Scheduled scans switch --delete on by themselves, so riskware is held back here by setting its
// action to none. An excluded record keeps its action. The change is made in the task's own
// record, which the report reads later.
void ApplicationState::PreventRiskwareRemoval(Infection* infection) {
  if (infection->GetType() != Infection::kTypeRiskware ||
      !HasFlag(CommandLineFlag::ScheduledScan) ||
      infection->GetAction() == Infection::kActionExclude)
    return;
  infection->SetAction(Infection::kActionNone);
  PrintLine("Prevented removal of riskware in scheduled scanning.");
}

void ApplicationState::StartCleaner() { cleaner_->Start(); }

void ApplicationState::WaitForCleaner() { cleaner_->wait(); }

// Takes the mutex itself and gives 0 as long as no task has been created.
int ApplicationState::GetInfectionCount() {
  std::lock_guard lock(mutex_);
  return task_ ? task_->GetInfectionTotal() : 0;
}

int ApplicationState::GetUnscannedCount() {
  std::lock_guard lock(mutex_);
  return task_ ? task_->GetErrors().GetTotal() : 0;
}

int ApplicationState::GetExitCode() {
  // A scan that could not read part of what it was given did not cover its target: it has not
  // succeeded, whatever it found in the rest.
  const int unscanned = GetUnscannedCount();
  int code = 0;
  // Gaming mode is tested before the cancel because such a stop sets both flags. Found infections
  // override whatever is chosen here: a cancelled scan that kept 2 infections returns 3, not 5. A
  // completed scan with no infections but 4 unscanned items returns 2.
  if (gaming_.load())
    code = 4;
  else if (cancelled_.load())
    code = 5;
  else if (startFailed_ || failed_ || unscanned > 0)
    code = 2;
  else
    std::cout << "Tavrel finished. ";
  // When no other code was chosen, this continues the text printed above, as in "Tavrel finished.
  // Infections found: 0".
  const int n = GetInfectionCount();
  PrintLine("Infections found: " + std::to_string(n));
  if (unscanned > 0) PrintLine("Items that could not be scanned: " + std::to_string(unscanned));
  return n > 0 ? 3 : code;
}

// ---- Report, notices and status ---------------------------------------------------------------

std::unique_ptr<OdsReport> ApplicationState::MakeReport() {
  auto reader = std::make_unique<LocalizationReaderTOLMCustomization>();
  if (!reader->Initialize()) {
    PrintLine("Failed to initialize localizations. Unable to create scanning report.");
    return nullptr;
  }
  std::unique_ptr<OdsReport> report;
  if (HasFlag(CommandLineFlag::ScheduledScan))
    report = std::make_unique<ScheduledScanningOdsReport>(std::move(reader), dataPeer_.get(),
                                                          controller_);
  else
    report = std::make_unique<OdsReport>(std::move(reader), dataPeer_.get(), controller_);
  report->Initialize();
  return report;
}

// For a collection scan, or when MakeReport() gives null, it returns before the report, the result
// notice and the stored status.
void ApplicationState::FinishScan(int exitCode) {
  if (HasFlag(CommandLineFlag::CollectionScan)) return;
  std::unique_ptr<OdsReport> report = MakeReport();
  if (!report) return;
  const int total = task_->GetInfectionTotal();
  std::lock_guard lock(mutex_);
  const ComplexReportedScan scan(*task_);
  const CleanerForReport cleaner(*cleaner_);
  const QString path = report->Write(scan, &cleaner, !HasFlag(CommandLineFlag::DeleteInfections));
  int malware = total;
  bool allCleaned = false;
  // The cleaner's figures replace the task's total when deletion was asked for and the run was not
  // cancelled. The stored status below still gets the task's total.
  if (!IsCancelled() && HasFlag(CommandLineFlag::DeleteInfections)) {
    malware = cleaner_->GetInfectionCount();
    allCleaned = cleaner_->AreAllRemoved();
  }
  NotifyScheduledTaskResult(path, malware > 0, allCleaned);
  StoreScheduledScanStatus(task_->GetStartTime(), task_->GetEndTime(), exitCode, total, path);
  PrintLine("Scanning report: " + path.toLocal8Bit().toStdString());
  PrintLine("Total malware found: " + std::to_string(malware));
  if (total > 0 && allCleaned) PrintLine("All malware cleaned.");
}

void ApplicationState::NotifyScheduledTaskResult(const QString& reportPath, bool malwareFound,
                                                 bool allCleaned) {
  if (!HasFlag(CommandLineFlag::ScheduledScan)) return;
  // A plain cancel stays silent. A gaming mode stop still announces its report, but the last
  // execution time keeps its earlier value.
  if (IsCancelled() && !IsStoppedForGamingMode()) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Scan was aborted. Skip notifying GUI",
                       "ApplicationState::NotifyScheduledTaskResult");
    return;
  }
  NotifyScheduledTaskReport(reportPath, malwareFound, allCleaned);
  if (!IsStoppedForGamingMode()) StoreLastExecutionTime();
}

void ApplicationState::NotifyScheduledTaskReport(const QString& reportPath, bool malwareFound,
                                                 bool allCleaned) {
  GUINotifier().NotifyReportCreated(reportPath, malwareFound, allCleaned);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG,
                     u"%s: Notified about report, wasmalware=%d, allcleaned=%d path %s",
                     u"ApplicationState::NotifyScheduledTaskReport", malwareFound ? 1 : 0,
                     allCleaned ? 1 : 0, Wide(reportPath));
}

void ApplicationState::NotifyGamingModeSkip() { GUINotifier().NotifySkippedInGame(); }

void ApplicationState::StoreLastExecutionTime() {
  if (!controller_) return;
  VarnSettings& settings = controller_->Get();
  // The ticks go in unconverted, so NowTicks() has to keep the unit of
  // ZendraSettings::TimePoint::duration.
  settings.internal.scheduled_scanning_last_exec_time.Set(
      ZendraSettings::TimePoint(ZendraSettings::TimePoint::duration(NowTicks())));
  settings.Save();
}

// Stores equal start and end times, no infections and an empty path, so that the report path of an
// earlier scan does not stay beside the new result.
void ApplicationState::StoreSkippedScanStatus(int exitCode) {
  const int64_t now = NowTicks();
  StoreScheduledScanStatus(now, now, exitCode, 0, QString());
}

void ApplicationState::StoreScheduledScanStatus(int64_t start, int64_t end, int exitCode,
                                                int infections, const QString& reportPath) {
  if (!controller_ || !HasFlag(CommandLineFlag::ScheduledScan)) return;
  VarnSettings& settings = controller_->Get();
  Settings::ScheduledScan& group = settings.scheduled_scan;
  group.last_scan_start.Set(ZendraSettings::TimePoint(ZendraSettings::TimePoint::duration(start)));
  group.last_scan_end.Set(ZendraSettings::TimePoint(ZendraSettings::TimePoint::duration(end)));
  const std::string name = ExitCodeName(exitCode);
  // A code without a name leaves the earlier result text in place, while the other fields are
  // still updated.
  if (!name.empty()) group.last_scan_result.Set(name);
  group.last_scan_infections_count.Set(infections);
  group.last_scan_report_path.Set(reportPath.toStdString());
  settings.Save();
}

std::unique_ptr<ScheduledScanningNotifier> ApplicationState::MakeScheduledScanningNotifier() {
  if (!HasFlag(CommandLineFlag::ScheduledScan)) return nullptr;
  auto notifier = std::make_unique<ScheduledScanningNotifier>(this);
  // The pump starts before the start notice, so a cancel can already be received when the GUI
  // learns of the scan.
  StartIpcMessagePump();
  notifier->SendNotice(true, !HasFlag(CommandLineFlag::NoFlyer), false);
  return notifier;
}

// A pump that does not start is logged and the scan goes on, without cancel messages.
void ApplicationState::StartIpcMessagePump() {
  if (!messagePump_.Start(&messageHandler_, QString::fromLatin1(kChannelName), 0))
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: unable to start message pump %s",
                       "ApplicationState::StartIpcMessagePump", kChannelName);
}

void ApplicationState::StopIpcMessagePump() { messagePump_.Stop(); }

// ---- Infection lines and the unformatted report -----------------------------------------------

bool ApplicationState::OpenUnformattedReport() {
  // Needing no file counts as success: reportFile_ stays null and WriteInfectionLine() writes to
  // the console alone. When a file is needed, CREATE_ALWAYS empties one left from an earlier run.
  if (!HasFlag(CommandLineFlag::CollectionScan) || !HasFlag(CommandLineFlag::ReportGiven))
    return true;
  const QString& path = commandLine_->report();
  const QByteArray shown = path.toLocal8Bit();
  // Others may read the report while it grows, but nobody else may write to it.
  HANDLE file = CreateFileW(Wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  std::cout.flush();
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("Unable to create scanning report at %s\n", shown.constData());
    std::fflush(stdout);
    return false;
  }
  reportFile_ = file;
  std::printf("Scanning report being generated at %s\n", shown.constData());
  std::fflush(stdout);
  return true;
}

// Gives name, tab, place and line feed. An infection Abc in the file C:\x.exe becomes "Abc", a tab
// and "C:\x.exe"; for an object that is not a file the place is "System".
QString ApplicationState::FormatInfectionLine(const Infection& infection) {
  const InfectedObject& object = infection.GetObject();
  const QString where =
      object.GetType() == InfectedObject::kFile ? object.path : QStringLiteral("System");
  return infection.GetName() + QLatin1Char('\t') + where + QLatin1Char('\n');
}

void ApplicationState::WriteInfectionLine(const Infection& infection) {
  const QString line = FormatInfectionLine(infection);
  WriteToConsole(line);
  if (reportFile_ != nullptr) WriteToReportFile(line, reportFile_);
}

void ApplicationState::WriteToConsole(const QString& text) {
  // The narrow stream's text goes first, so that the console shows the lines in order.
  std::cout.flush();
  std::fflush(stdout);
  DWORD written = 0;
  // WriteConsoleW() counts UTF-16 units, which is what QString::size() returns, so no conversion
  // is needed.
  WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text.utf16(), static_cast<DWORD>(text.size()),
                &written, nullptr);
}

void ApplicationState::WriteToReportFile(const QString& text, HANDLE file) {
  QByteArray bytes = text.toUtf8();
  // Expects bare line feeds, since an existing carriage return would be doubled. The size is read
  // after the replacement: "a", a tab, "System" and a line feed grow from 9 bytes to 10.
  bytes.replace("\n", "\r\n");
  DWORD written = 0;
  WriteFile(file, bytes.constData(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
