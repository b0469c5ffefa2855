// The logging C interface that every module calls: the module's process-wide logger (open,
// print, level test, flush, close) and loggers of its own for a second, separately configured
// log (not in the 64-bit flavour). Thread-safe: any thread may call any function. No function
// throws or changes the calling thread's last-error value.
//
// The library is built into each module with hidden visibility, so every module (program or
// shared library) has its own process-wide logger behind these functions.
//
// Formats follow the Windows C runtime: in a wide format %s and %ls take a UTF-16 string and %S
// and %hs a UTF-8 one; in a narrow format %s takes a UTF-8 string.
#pragma once

namespace NorvTolmLogging {
class LoggerWin;
}

// Levels: a line passes when its level is at most the logger's threshold.
constexpr int NORV_TOLM_LOG_FATAL = 1;
constexpr int NORV_TOLM_LOG_ERROR = 2;
constexpr int NORV_TOLM_LOG_WARNING = 3;
constexpr int NORV_TOLM_LOG_INFO = 4;
constexpr int NORV_TOLM_LOG_DEBUG = 5;
constexpr int NORV_TOLM_LOG_VERBOSE = 6;
// The same levels under the short names the product's own log calls use.
inline constexpr int kLevelFatal = NORV_TOLM_LOG_FATAL;
inline constexpr int kLevelError = NORV_TOLM_LOG_ERROR;
inline constexpr int kLevelWarning = NORV_TOLM_LOG_WARNING;
inline constexpr int kLevelInfo = NORV_TOLM_LOG_INFO;
inline constexpr int kLevelDebug = NORV_TOLM_LOG_DEBUG;
inline constexpr int kLevelVerbose = NORV_TOLM_LOG_VERBOSE;

// Open flags.
constexpr unsigned NORV_TOLM_LOG_FLAG_BANNER_DEBUG = 0x02;  // banners at level 5 instead of 4
constexpr unsigned NORV_TOLM_LOG_FLAG_LAZY_OPEN = 0x04;     // prepare the file at the first line
constexpr unsigned NORV_TOLM_LOG_FLAG_USER_SID = 0x08;      // administrators: SID in the file name
constexpr unsigned NORV_TOLM_LOG_FLAG_UTC = 0x10;           // UTC line times and start banner
constexpr unsigned NORV_TOLM_LOG_FLAG_RESTRICTED = 0x20;    // administrators: no read for users

extern "C" {

// The process-wide logger. Product may hold backslashes (nested folders); null names are ignored.
// A second open while the logger is open does nothing.
void NorvTolmLog_OpenW(const char16_t* product, const char16_t* component, int level,
                       unsigned flags);
// Names in UTF-8.
void NorvTolmLog_OpenA(const char* product, const char* component, int level, unsigned flags);
void NorvTolmLog_PrintW(int level, const char16_t* format, ...);
// Format and text in UTF-8.
void NorvTolmLog_PrintA(int level, const char* format, ...);
// True exactly when a line of that level would be formatted now.
bool NorvTolmLog_IsLevelEnabled(int level);
void NorvTolmLog_Close();
void NorvTolmLog_Flush();
// The process-wide logger of this module; null only once it has been destroyed at exit.
NorvTolmLogging::LoggerWin* NorvTolmLog_GetLogger();

// The 64-bit flavour (TOLM_FLAVOUR_64) has the process-wide logger only.
#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
#define NORV_TOLM_LOG_HAS_INSTANCE_LOGGERS 0
#else
#define NORV_TOLM_LOG_HAS_INSTANCE_LOGGERS 1
#endif
#if NORV_TOLM_LOG_HAS_INSTANCE_LOGGERS
// A logger of the caller's own, opened with the arguments; null when it cannot be made. Release it
// with NorvTolmLog_DestroyLogger. Every function below ignores a null logger.
NorvTolmLogging::LoggerWin* NorvTolmLog_CreateLoggerW(const char16_t* product,
                                                      const char16_t* component, int level,
                                                      unsigned flags);
NorvTolmLogging::LoggerWin* NorvTolmLog_CreateLoggerA(const char* product, const char* component,
                                                      int level, unsigned flags);
void NorvTolmLog_LoggerPrintW(NorvTolmLogging::LoggerWin* logger, int level, const char16_t* format,
                              ...);
void NorvTolmLog_LoggerPrintA(NorvTolmLogging::LoggerWin* logger, int level, const char* format,
                              ...);
bool NorvTolmLog_LoggerIsLevelEnabled(NorvTolmLogging::LoggerWin* logger, int level);
void NorvTolmLog_LoggerFlush(NorvTolmLogging::LoggerWin* logger);
// Writes the end banner, closes and deletes the logger.
void NorvTolmLog_DestroyLogger(NorvTolmLogging::LoggerWin* logger);
#endif

}  // extern "C"
