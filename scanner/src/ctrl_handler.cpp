#include "scanner/ctrl_handler.h"

#include <atomic>
#include <iostream>
#include <shared_mutex>

#include "norv/logging/log.h"

namespace {

std::atomic<ScanCanceller*> gPublishedState{nullptr};
// Held shared by a handler while it uses the published state, so that clearing the pointer waits
// until no handler still holds the state that the entry is about to destroy.
std::shared_mutex gStateInUse;

}  // namespace

namespace CtrlCHandler {

void Publish(ScanCanceller* state) {
  std::unique_lock lock(gStateInUse);
  gPublishedState.store(state, std::memory_order_release);
}

ScanCanceller* Published() { return gPublishedState.load(std::memory_order_acquire); }

BOOL HandlerRoutine(DWORD ctrlType) {
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG,
                     "%s: * In Ctr handler, ctrl type: 0x%x (CTRL_BREAK_EVENT: 0x%x, CTRL_C_EVENT: "
                     "0x%x,CTRL_CLOSE_EVENT: 0x%x, CTRL_LOGOFF_EVENT: 0x%x, CTRL_SHUTDOWN_EVENT: "
                     "0x%x)\n",
                     "CtrlCHandler::HandlerRoutine", ctrlType, CTRL_BREAK_EVENT, CTRL_C_EVENT,
                     CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT);
  if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_BREAK_EVENT) return TRUE;
  std::shared_lock lock(gStateInUse);
  ScanCanceller* state = Published();
  if (state != nullptr) {
    // One write, so that a progress line from an engine thread does not split it.
    std::cout << "\nShutdown from Ctrl+C or Ctrl+Break.\n" << std::flush;
    state->CancelScan();
  }
  return TRUE;
}

}  // namespace CtrlCHandler
