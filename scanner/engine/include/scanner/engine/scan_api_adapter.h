// The scanner's link to the engine platform kavoapi32: it binds the library (on its loader thread,
// FennickInitializer), owns the platform context of the process, subscribes to the engine's
// events, opens the sessions of the scan, queries engine values and publishes the engine state to
// the data peer, and adds detections to the exclusions. One per scanner process, owned by the
// application state; its log is the module log "ModernApi".
// Thread-safety: LoadApiDll and InitializeFennick run on the loader thread; the platform callbacks
// on the platform's threads; SetProtectionTurnedOn on the thread that delivers the status;
// ExcludeMalware on the cleaner thread; the rest on the owner's thread. The context mutex
// serialises opening and clearing the context.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "kavoapi/kavoapi.h"
#include "scanner/engine/engine_statistics.h"
#include "scanner/engine/fennick_initializer.h"
#include "scanner/infections/exclusions.h"
#include "scanner/ui/data_peer.h"
#include "scanner/ui/logger.h"

class Infection;
class ManualScanningTask;
class OdsSettings;
class RemovalTask;
class ScanningEventHandler;
class ScanningTask;

// The receiver of the records that on-access alerts give; the scanner installs none.
class OasAlertHandler {
 public:
  virtual ~OasAlertHandler() = default;
  // The record belongs to the caller and ends with the alert. Called on a platform thread.
  virtual void OnOasAlertInfection(const Infection& record) = 0;
};

class ScanApiAdapter : public DataPeerUser, public Logger, public Exclusions {
  Q_OBJECT

 public:
  ScanApiAdapter(IDataPeer* dataPeer, const std::shared_ptr<Exclusions::Controller>& controller);
  ~ScanApiAdapter() override;

  // Publishes the connected variable as false and starts the loader; with `wait`, returns once
  // the loader has ended. Whether the platform context is up.
  bool Initialize(bool wait);
  // The same without the wait.
  void Initialize() override;

  // Launches the removal on the session of the scanning part that found the infection, or on a
  // session of its own; false when there is no such session or the engine refused it. With
  // `lockTaskMutex` the task's callbacks wait until UnlockTaskMutex.
  virtual bool StartRemovalTask(RemovalTask* task, bool lockTaskMutex);
  virtual void UnlockTaskMutex();
  // Adds the detection to the excluded applications; false without a record, without elevation
  // or when it was listed already.
  virtual bool ExcludeMalware(const Infection* infection);
  // Opens a session for the part and launches its scan; false when either is refused.
  virtual bool StartManualScanningTask(ManualScanningTask* task);
  // Disposes of the part's session; true also when it has none.
  virtual bool EndManualScanningTask(ManualScanningTask* task);
  // Asks the engine to cancel the part's task; false when the part has no session or the engine
  // refused the command.
  virtual bool AbortManualScanningTask(ManualScanningTask* task);
  // A cancel command ended: its pseudo task is freed.
  virtual void OnPseudoTaskComplete(ScanningTask* task);
  // Binds the platform library through the delay-load map of `family`; false (logged with the
  // resolver's code and names) when it cannot be bound.
  virtual bool LoadApiDll(int family);
  // Opens the platform context, registers the alert callback and subscribes to the engine's
  // events; false while the context cannot be opened.
  virtual bool InitializeFennick();
  // The platform's connected callback: ends the loader's wait for the connection.
  virtual void SignalConnected();
  // Stops the loader and, when the context was up, publishes the connected variable as false,
  // closes the context and unloads the library. A second call does nothing.
  virtual void Cleanup();
  virtual void PublishConnected(bool connected);
  virtual bool EnsurePlatformContext();
  virtual void UninitializeScanningPlatformContext();
  virtual void ClearConnected();
  virtual void SetProtectionTurnedOn(bool on);
  virtual void UnloadApiDll();
  // The engine's answer to a query of `name`; empty when the query fails.
  virtual QString QueryEngineSetting(const QString& name);
  // "Varn-", the account's name, "-" and the time, with the characters a session name cannot
  // hold turned into "-".
  virtual QString BuildSessionName();
  // The caller's SAM-compatible name; empty when it cannot be had.
  virtual QString GetUserName();
  virtual qint64 CurrentTimeMs();
  virtual QStringList ListFixedDrives();
  virtual NORVKAVO_HANDLE ScanApi_InitializeScanningPlatformContext();
  // Opens a session named by BuildSessionName (its Latin-1 form in *sessionName).
  virtual NORVKAVO_Status ScanApi_CreateScanningSession(NORVKAVO_HANDLE handle,
                                                        QByteArray* sessionName);
  // A query command (5 or 9) of {"rl": name}; the answer in *text.
  virtual bool ScanApi_QueryInformation(const QString& name, QString* text, uint32_t controlId);
  virtual NORVKAVO_Status PlatformInitializeContext(const NORVKAVO_PlatformParameters* parameters,
                                                    NORVKAVO_HANDLE* handle);
  virtual NORVKAVO_Status PlatformCreateSession(NORVKAVO_HANDLE handle,
                                                const NORVKAVO_SessionParameters* parameters);
  virtual NORVKAVO_Status PlatformExecuteCommand(NORVKAVO_HANDLE handle, uint32_t controlId,
                                                 void* data, uint32_t size);
  virtual NORVKAVO_Status PlatformUninitializeContext(NORVKAVO_HANDLE handle);
  // The session of the part that found the removal's infection, or a new one.
  virtual bool GetSessionForRemovalTask(RemovalTask* task, QByteArray* sessionName);
  // The 20-byte task command of a launch (0) or cancel (6) and its JSON text in *json, which
  // must outlive the platform call.
  virtual void BuildTaskCommand(uint32_t controlId, ScanningTask* subject, ScanningTask* extra,
                                NORVKAVO_TaskCommand* command, QByteArray* json,
                                const QByteArray& sessionName);
  virtual void ScanApi_SetUpRequestParamsInTaskParamsStruct(NORVKAVO_TaskCommand* command,
                                                            const QVariantMap& document,
                                                            QByteArray* json);
  virtual void SetMethodAndParameters(ScanningTask* task, QVariantMap* document,
                                      QVariantMap* parameters);
  virtual void SetScanParameters(ManualScanningTask* task, QVariantMap* parameters);
  virtual void SetFileFilterParameters(QVariantMap* parameters);
  virtual void SetFixByIdParameters(RemovalTask* task, QVariantMap* parameters);
  virtual void SetFixByTargetParameters(RemovalTask* task, QVariantMap* parameters);
  virtual void SetFilesParameter(ManualScanningTask* task, QVariantMap* parameters);
  virtual NORVKAVO_Status SetupCallAndLog_NORVKAVO_ExecuteCommand(NORVKAVO_HANDLE handle,
                                                                  const QByteArray& sessionName,
                                                                  uint32_t controlId,
                                                                  ScanningTask* subject,
                                                                  ScanningTask* extra);
  // The scan settings of the run: false and empty texts without them.
  virtual bool ScanOnlyKnownFileTypes();
  virtual bool ScanInsideArchives();
  virtual bool NormalPriority();
  // The engine action value of the settings' action text (0 report only, 1 clean, 2 delete, 3
  // rename); 0, logged, for a text it does not know.
  virtual int GetActionOnInfection();
  virtual QString IncludedExtensions();
  virtual QString ExcludedExtensions();
  virtual void RegisterAlertCallback();
  virtual void SetOasAlertCallback();

  // The on-access alerts of the engine, on a platform thread: the alert's JSON text (UTF-8; any
  // bytes) becomes an infection record of its kind, handed to the alert handler; a
  // behavioural-protection block's text is also stored in the user's settings. A text that is not
  // an object, or lacks what its kind needs, gives no record.
  virtual void OnOasAlert(const char* json);
  virtual void SendOasAlertToHandler(const Infection& record);
  virtual void SaveLastOnAccessAlert(const QByteArray& json);
  virtual bool CreateInfectionFromWTSAlertJson(Infection* record, const QByteArray& json,
                                               const QVariantMap& map);
  virtual bool CreateVirusInfectionFromOasAlertJson(Infection* record, const QByteArray& json,
                                                    const QVariantMap& map);
  virtual bool CreateInfectionFromAccessControlJson(Infection* record, const QByteArray& json,
                                                    const QVariantMap& map);
  virtual bool CreateSentrelInfectionFromOasAlertJson(Infection* record, const QVariantMap& map);
  // Not owned; null (the scanner's case) logs every handled alert as not processed.
  void SetOasAlertHandler(OasAlertHandler* handler) { alertHandler_.store(handler); }
  virtual void SubscribeForEvents();
  // Queries "kavo.stat.engine" and publishes the anti-virus engines it lists.
  virtual void RefreshEngineStatistics();
  virtual void PublishEngineStatistics(const QVariantList& engines);

  // The task callbacks' work: a task's event of notification type `type` (0 detection or removal
  // event, 1 progress, 2 error; others ignored) and its completion. `json` is the engine's UTF-8
  // text, valid only during the call.
  virtual void OnTaskEvent(ScanningTask* task, uint32_t type, const char* json);
  virtual void OnTaskCompleted(uint32_t taskId, void* userData, int status, const char* json);
  virtual void OnTaskProgress(ScanningTask* task, ScanningEventHandler* handler, const char* json);
  virtual void DispatchTaskEvent(ScanningTask* task, ScanningEventHandler* handler,
                                 const char* json);
  virtual void OnInfectionFound(ManualScanningTask* task, ScanningEventHandler* handler,
                                const char* json);
  virtual void OnRemovalTaskEvent(RemovalTask* task, ScanningEventHandler* handler,
                                  const char* json);
  virtual void DispatchTaskError(ScanningTask* task, ScanningEventHandler* handler,
                                 const char* json);
  virtual void OnTaskError(ManualScanningTask* task, ScanningEventHandler* handler,
                           const char* json);
  virtual void OnTaskError(RemovalTask* task, ScanningEventHandler* handler, const char* json);
  virtual void OnTaskEnd(RemovalTask* task, ScanningEventHandler* handler, const char* json);
  virtual void CompleteTask(ScanningTask* task, ScanningEventHandler* handler, const char* json);
  virtual void HandleRemovalErrorInInfectionEvent(RemovalTask* task, ScanningEventHandler* handler,
                                                  const QVariantMap& map);
  virtual void MarkRemovalEventSeen(RemovalTask* task, const QVariantMap& map);
  // Writes the scenario's code into the removal error of the task's record, then its result.
  virtual void SetRemovalErrorScenario(RemovalTask* task, int scenario);
  // The text's object (empty when it is none), with its statistics applied to the task.
  virtual QVariantMap ParseTaskJson(ScanningTask* task, const char* json);
  virtual void SetTaskResultFromJsonMeta(ScanningTask* task, const QVariantMap& map);

  // Registers the alert callback and subscribes to the engine's events, once per adapter. The
  // library refuses the subscription while its context is not yet connected (it connects on a
  // thread of its own), so the connected callback makes a refused announcement again.
  void AnnounceToEngine(NORVKAVO_HANDLE handle);

  // Not owned; set by the application state once Initialize has succeeded.
  void SetScanSettings(OdsSettings* settings) { scanSettings_ = settings; }
  bool IsContextInitialized() const { return contextInitialized_.load(); }
  // The session a task was started on; empty when it has none.
  QByteArray SessionOf(const ScanningTask* task);
  size_t PendingPseudoTasks();
  // The task callbacks wait here for a launch that holds the task mutex.
  void PassTaskMutex();
  NORVKAVO_HANDLE context() const { return context_.load(); }
  FennickInitializer& loader() { return loader_; }

  // The subscription's text.
  static const char kEventSubscription[];

 public slots:
  void OnTurnOnOffStatusChanged();

 private:
  std::atomic<OasAlertHandler*> alertHandler_{nullptr};
  std::atomic<qint64> lastSessionStamp_{0};  // the time stamp of the last session name
  OdsSettings* scanSettings_ = nullptr;
  std::atomic<bool> contextInitialized_{false};
  std::atomic<bool> cleanedUp_{false};
  FennickInitializer loader_;
  std::atomic<NORVKAVO_HANDLE> context_{0};
  // The handle of the announcement under way (the connected callback's may come before context_
  // is set); 0 outside one.
  NORVKAVO_HANDLE AnnounceHandle() const;
  std::mutex announceMutex_;  // guards announceHandle_ and subscribed_
  NORVKAVO_HANDLE announceHandle_ = 0;
  bool subscribed_ = false;

  struct SessionRecord {
    ScanningTask* task;  // compared by identity
    QByteArray session;
  };
  std::mutex tablesMutex_;  // guards sessions_ and pseudoTasks_
  std::vector<SessionRecord> sessions_;
  std::list<std::unique_ptr<ScanningTask>> pseudoTasks_;
  // Held by a removal launched with the lock until UnlockTaskMutex, which may come from
  // another thread than the launch's.
  std::binary_semaphore taskMutex_{1};
  std::atomic<bool> taskMutexHeld_{false};
};

// The engine action targets of a command: [{"action": virus, "id": "vir"}, {"action": spyware,
// "id": "spy"}].
QVariantList BuildActionTargets(int virusAction, int spywareAction);

// The adapter's log while one exists: the platform callbacks write through it.
NorvTolmLogging::LoggerWin* ScanApiLogger();
