/*
 * Opens the component's logger at info level and destroys it with its owner; a null logger is
 * skipped.
 */
#include "scanner/ui/logger.h"

#include "norv/logging/log.h"

Logger::Logger(const char* component)
    : logger_(NorvTolmLog_CreateLoggerA("Varnek\\NORVGUI", component, NORV_TOLM_LOG_INFO,
                                        NORV_TOLM_LOG_FLAG_USER_SID)) {}

Logger::~Logger() {
  if (logger_ != nullptr) NorvTolmLog_DestroyLogger(logger_);
}
