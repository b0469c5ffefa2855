// The C interface over the module's process-wide logger and over caller-owned loggers.
#include <cstdarg>

#include "norv/logging/log.h"
#include "norv/logging/logger.h"

using NorvTolmLogging::GlobalLogger;
using NorvTolmLogging::GlobalLoggerAlive;
using NorvTolmLogging::LoggerWin;

extern "C" {

void NorvTolmLog_OpenW(const char16_t* product, const char16_t* component, int level,
                       unsigned flags) {
  if (GlobalLoggerAlive()) GlobalLogger()->OpenW(product, component, level, flags);
}

void NorvTolmLog_OpenA(const char* product, const char* component, int level, unsigned flags) {
  if (GlobalLoggerAlive()) GlobalLogger()->OpenA(product, component, level, flags);
}

void NorvTolmLog_PrintW(int level, const char16_t* format, ...) {
  if (!GlobalLoggerAlive()) return;
  LoggerWin* logger = GlobalLogger();
  if (logger->IsLevelFiltered(level)) return;
  va_list args;
  va_start(args, format);
  logger->PrintW(level, format, args);
  va_end(args);
}

void NorvTolmLog_PrintA(int level, const char* format, ...) {
  if (!GlobalLoggerAlive()) return;
  LoggerWin* logger = GlobalLogger();
  if (logger->IsLevelFiltered(level)) return;
  va_list args;
  va_start(args, format);
  logger->PrintA(level, format, args);
  va_end(args);
}

bool NorvTolmLog_IsLevelEnabled(int level) {
  return GlobalLoggerAlive() && GlobalLogger()->IsLevelEnabled(level);
}

void NorvTolmLog_Close() {
  if (GlobalLoggerAlive()) GlobalLogger()->Close();
}

void NorvTolmLog_Flush() {
  if (GlobalLoggerAlive()) GlobalLogger()->Flush();
}

LoggerWin* NorvTolmLog_GetLogger() { return GlobalLogger(); }

LoggerWin* NorvTolmLog_CreateLoggerW(const char16_t* product, const char16_t* component, int level,
                                     unsigned flags) {
  LoggerWin* logger = NorvTolmLogging::NewLoggerWin();
  if (logger != nullptr) logger->OpenW(product, component, level, flags);
  return logger;
}

LoggerWin* NorvTolmLog_CreateLoggerA(const char* product, const char* component, int level,
                                     unsigned flags) {
  LoggerWin* logger = NorvTolmLogging::NewLoggerWin();
  if (logger != nullptr) logger->OpenA(product, component, level, flags);
  return logger;
}

void NorvTolmLog_LoggerPrintW(LoggerWin* logger, int level, const char16_t* format, ...) {
  if (logger == nullptr || logger->IsLevelFiltered(level)) return;
  va_list args;
  va_start(args, format);
  logger->PrintW(level, format, args);
  va_end(args);
}

void NorvTolmLog_LoggerPrintA(LoggerWin* logger, int level, const char* format, ...) {
  if (logger == nullptr || logger->IsLevelFiltered(level)) return;
  va_list args;
  va_start(args, format);
  logger->PrintA(level, format, args);
  va_end(args);
}

bool NorvTolmLog_LoggerIsLevelEnabled(LoggerWin* logger, int level) {
  return logger != nullptr && logger->IsLevelEnabled(level);
}

void NorvTolmLog_LoggerFlush(LoggerWin* logger) {
  if (logger != nullptr) logger->Flush();
}

void NorvTolmLog_DestroyLogger(LoggerWin* logger) {
  if (logger == nullptr) return;
  NorvTolmLogging::LastErrorPreserver preserver;
  logger->Close();
  delete logger;
}

}  // extern "C"
