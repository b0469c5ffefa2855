#include "scanner/ctrl_handler.h"

#include <atomic>
#include <iostream>

#include "norv/logging/log.h"

namespace {

std::atomic<ScanCanceller*> gPublishedState{nullptr};

}  // namespace

namespace CtrlCHandler {

void Publish(ScanCanceller* state) { gPublishedState.store(state, std::memory_order_release); }

ScanCanceller* Published() { return gPublishedState.load(std::memory_order_acquire); }

BOOL HandlerRoutine(DWORD ctrlType) {
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG,
                     "%s: * In Ctr handler, ctrl type: 0x%x (CTRL_BREAK_EVENT: 0x%x, CTRL_C_EVENT: "
                     "0x%x,CTRL_CLOSE_EVENT: 0x%x, CTRL_LOGOFF_EVENT: 0x%x, CTRL_SHUTDOWN_EVENT: "
                     "0x%x)\n",
                     "CtrlCHandler::HandlerRoutine", ctrlType, CTRL_BREAK_EVENT, CTRL_C_EVENT,
                     CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT);
  ScanCanceller* state = Published();
  if (state != nullptr && (ctrlType == CTRL_C_EVENT || ctrlType == CTRL_BREAK_EVENT)) {
    std::cout << std::endl << "Shutdown from Ctrl+C or Ctrl+Break." << std::endl;
    state->CancelScan();
  }
  return TRUE;
}

}  // namespace CtrlCHandler
