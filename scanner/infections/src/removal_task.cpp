/*
 * Turns a removal's error into the task's result. SetRemovalError has to come before
 * SetResultFromRemovalError, since an error set later does not change a result already stored.
 */
#include "scanner/infections/removal_task.h"

#include "norv/logging/log.h"

RemovalTask::~RemovalTask() = default;

void RemovalTask::SetRemovalError(int error) {
  if (infection_.removalError == 0) infection_.removalError = error;
}

void RemovalTask::SetResultFromRemovalError() {
  const int error = infection_.removalError;
  SetResult(error == 0 ? kCompleted : error == 1 ? kRebootNeeded : kError);
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Removal result %d, error %d",
                     "RemovalTask::SetResultFromRemovalError", GetResult(), error);
}
