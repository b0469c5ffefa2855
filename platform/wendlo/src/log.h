// The framework's log: one line per event, with time and level, appended to a file named at start
// (standard error until then); Qt's own messages come here too. Thread-safe.
#pragma once

#include <QString>

namespace wendlo {

// Opens `path` for appending (close-on-exec); false, and the log stays on standard error, when it
// cannot be opened.
bool OpenLog(const QString& path);
void CloseLog();
// Routes qDebug/qWarning/qCritical and the rest into the log.
void InstallQtMessageHandler();
void LogLine(const char* level, const QString& text);

inline void LogInfo(const QString& text) { LogLine("info", text); }
inline void LogError(const QString& text) { LogLine("error", text); }

}  // namespace wendlo
