// The engine loader thread: brings the engine platform up without blocking the adapter's owner. It
// binds the platform library kavoapi32 (family 1400), asks the adapter to open the platform
// context and subscribe to engine events, then waits until the platform reports the connection
// or until it is told to stop. While protection is off, or while the library cannot be bound or
// the context cannot be opened, it tries again every 5000 ms.
// Thread-safety: `run` runs on the thread only; AbortAndWaitUntilDone, SetProtectionTurnedOn and
// SignalConnected may be called from any thread. Setup and the start are the owner's, before the
// thread runs. The owner stops the thread before it destroys the object.
#pragma once

#include <QThread>
#include <atomic>

#include "win32/owners.h"
#include "win32/sync.h"

class ScanApiAdapter;
namespace NorvTolmLogging {
class LoggerWin;
}

class FennickInitializer : public QThread {
 public:
  // The pause between attempts, and the step in which AbortAndWaitUntilDone looks again.
  static constexpr DWORD kRetryIntervalMs = 5000;
  static constexpr unsigned long kAbortPollMs = 100;

  FennickInitializer();
  ~FennickInitializer() override;
  FennickInitializer(const FennickInitializer&) = delete;
  FennickInitializer& operator=(const FennickInitializer&) = delete;

  // The adapter's logger and the adapter (neither owned); set before each start.
  void Setup(NorvTolmLogging::LoggerWin* logger, ScanApiAdapter* adapter);
  // Asks the thread to stop and returns once it has ended; also when it never ran.
  void AbortAndWaitUntilDone();
  void SetProtectionTurnedOn(bool on) { protectionTurnedOn_.store(on); }
  // The platform reported the connection (its connected callback, on a platform thread).
  void SignalConnected() { SetEvent(connectedEvent_.get()); }
  bool IsLibraryLoaded() const { return libraryLoaded_.load(); }

 protected:
  void run() override;
  virtual bool IsAbortRequested() const { return abortRequested_.load(); }
  virtual bool IsProtectionTurnedOn() const { return protectionTurnedOn_.load(); }
  virtual bool TryToLoadApiDll();
  virtual bool LoadApiDll();
  virtual bool InitializeFennick();
  // The WaitForSingleObject result.
  virtual DWORD Wait(HANDLE event, DWORD timeoutMs);
  virtual void WaitUntilStoppedOrConnected();

  ScanApiAdapter* adapter() const { return adapter_; }
  NorvTolmLogging::LoggerWin* logger() const { return logger_; }
  HANDLE stopEvent() const { return stopEvent_.get(); }

 private:
  ScanApiAdapter* adapter_ = nullptr;
  NorvTolmLogging::LoggerWin* logger_ = nullptr;
  std::atomic<bool> abortRequested_{false};
  std::atomic<bool> protectionTurnedOn_{true};
  win32::UniqueHandle stopEvent_;       // auto-reset
  win32::UniqueHandle connectedEvent_;  // manual-reset
  // Set once the library is bound; the loader thread alone writes it.
  std::atomic<bool> libraryLoaded_{false};
};
