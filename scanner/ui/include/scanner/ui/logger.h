// A module's own log beside the process's: a logger of the logging library opened for one
// component ("ModernApi" for the engine adapter), the account's SID in its file name. The owner
// writes its lines to logger(); a logger that could not be made drops them.
// Thread-safe: the logging library's loggers may be written from any thread.
#pragma once

namespace NorvTolmLogging {
class LoggerWin;
}

class Logger {
 public:
  explicit Logger(const char* component);
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // None when the logger could not be made.
  NorvTolmLogging::LoggerWin* logger() const { return logger_; }

 protected:
  NorvTolmLogging::LoggerWin* logger_ = nullptr;
};
