/*
 * Runs a thread that tries to load the platform library and open its context, pausing between
 * rounds, until it succeeds or is stopped. After success the thread waits for the connection or a
 * stop, then ends. Setup must come before the thread starts, because the rounds use the logger and
 * the adapter it stores.
 */
#include "scanner/engine/fennick_initializer.h"

#include "kavo_api/kavoapi_imports.h"
#include "norv/logging/log.h"
#include "scanner/engine/scan_api_adapter.h"

// The stop event resets itself after one wait; the connected event is manual-reset, so a
// connection signalled before the thread begins to wait still ends that wait.
FennickInitializer::FennickInitializer()
    : stopEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      connectedEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

FennickInitializer::~FennickInitializer() {
  // A thread that outlived its owner's cleanup would run on a destroyed object.
  if (isRunning()) AbortAndWaitUntilDone();
}

void FennickInitializer::Setup(NorvTolmLogging::LoggerWin* logger, ScanApiAdapter* adapter) {
  logger_ = logger;
  adapter_ = adapter;
}

void FennickInitializer::run() {
  constexpr const char* kTag = "FennickInitializer::run";
  if (IsAbortRequested()) return;
  for (;;) {
    if (!IsProtectionTurnedOn()) {
      NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                               "%s: Protection turned off, skipping KAVO initialization", kTag);
    } else if (TryToLoadApiDll() && InitializeFennick()) {
      NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                               "%s: Fennick KAVO initialized ok, waiting for connection", kTag);
      WaitUntilStoppedOrConnected();
      return;
    }
    // The pause doubles as the stop wait, so a stop ends it early. The flag, not the wait's
    // result, decides whether to leave.
    Wait(stopEvent_.get(), kRetryIntervalMs);
    if (IsAbortRequested()) return;
  }
}

bool FennickInitializer::TryToLoadApiDll() {
  // When the library loads but the context fails, later rounds skip the load and repeat the second
  // step alone.
  if (libraryLoaded_.load()) return true;
  constexpr const char* kTag = "FennickInitializer::TryToLoadApiDll";
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Trying to load Fennick dll", kTag);
  if (LoadApiDll()) {
    unsigned version = kavo_api::imports::NORVKAVO_QueryApiVersion();
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                             "%s: Fennick dll was loaded successfully, version=%u", kTag, version);
    libraryLoaded_.store(true);
  }
  return libraryLoaded_.load();
}

bool FennickInitializer::LoadApiDll() {
  return adapter_ != nullptr && adapter_->LoadApiDll(kavo_api::imports::kKavoFamily);
}

bool FennickInitializer::InitializeFennick() {
  return adapter_ != nullptr && adapter_->InitializeFennick();
}

DWORD FennickInitializer::Wait(HANDLE event, DWORD timeoutMs) {
  return WaitForSingleObject(event, timeoutMs);
}

void FennickInitializer::WaitUntilStoppedOrConnected() {
  const HANDLE events[] = {stopEvent_.get(), connectedEvent_.get()};
  DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Wait result: 0x%x",
                           "FennickInitializer::WaitUntilStoppedOrConnected", result);
}

void FennickInitializer::AbortAndWaitUntilDone() {
  constexpr const char* kTag = "FennickInitializer::AbortAndWaitUntilDone";
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Aborting thread", kTag);
  // The flag goes first: a thread woken by the event must already find it set, or it would use up
  // the signal and start another round.
  abortRequested_.store(true);
  SetEvent(stopEvent_.get());
  while (isRunning()) QThread::msleep(kAbortPollMs);
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: thread exited", kTag);
}
