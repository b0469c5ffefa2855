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
#include <memory>
#include <mutex>

#include "kavoapi/kavoapi.h"
#include "scanner/engine/engine_statistics.h"
#include "scanner/engine/fennick_initializer.h"
#include "scanner/infections/exclusions.h"
#include "scanner/ui/data_peer.h"
#include "scanner/ui/logger.h"

class Infection;
class OdsSettings;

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

  // Adds the detection to the excluded applications; false without a record, without elevation
  // or when it was listed already.
  virtual bool ExcludeMalware(const Infection* infection);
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
  virtual void SubscribeForEvents();
  // Queries "kavo.stat.engine" and publishes the anti-virus engines it lists.
  virtual void RefreshEngineStatistics();
  virtual void PublishEngineStatistics(const QVariantList& engines);

  // Registers the alert callback and subscribes to the engine's events, once per adapter. The
  // library refuses the subscription while its context is not yet connected (it connects on a
  // thread of its own), so the connected callback makes a refused announcement again.
  void AnnounceToEngine(NORVKAVO_HANDLE handle);

  // Not owned; set by the application state once Initialize has succeeded.
  void SetScanSettings(OdsSettings* settings) { scanSettings_ = settings; }
  bool IsContextInitialized() const { return contextInitialized_.load(); }
  NORVKAVO_HANDLE context() const { return context_.load(); }
  FennickInitializer& loader() { return loader_; }

  // The subscription's text.
  static const char kEventSubscription[];

 public slots:
  void OnTurnOnOffStatusChanged();

 private:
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
};

// The adapter's log while one exists: the platform callbacks write through it.
NorvTolmLogging::LoggerWin* ScanApiLogger();
