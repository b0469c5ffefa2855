/*
 * Builds an entry completely before taking the mutex, then writes it under the lock, so that
 * entries of different threads do not mix and the descriptor cannot be closed in mid-write.
 * Opening, closing and writing share that one descriptor. Qt's messages join the same path through
 * the installed handler.
 */
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

namespace wendlo {

namespace {

QMutex logMutex;
int logFd = -1;  // guarded by logMutex; -1 is standard error

// write() may take part of the bytes, hence the loop; a result of zero or less drops the rest.
void WriteAll(int fd, const QByteArray& bytes) {
  const char* at = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
    if (n <= 0) return;
    at += n;
    left -= n;
  }
}

void QtMessageToLog(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const char* level = "debug";
  switch (type) {
    case QtInfoMsg:
      level = "info";
      break;
    case QtWarningMsg:
      level = "warning";
      break;
    case QtCriticalMsg:
    // Qt itself ends the program once the handler returns from a fatal message.
    case QtFatalMsg:
      level = "critical";
      break;
    default:
      break;
  }
  LogLine(level, QStringLiteral("qt: ") + text);
}

}  // namespace

bool OpenLog(const QString& path) {
  const int fd = ::open(path.toLocal8Bit().constData(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  QMutexLocker lock(&logMutex);
  // Reached only after the new file opened, so a failed open leaves the former log in use.
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
  return true;
}

void CloseLog() {
  QMutexLocker lock(&logMutex);
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
}

void InstallQtMessageHandler() { qInstallMessageHandler(QtMessageToLog); }

void LogLine(const char* level, const QString& text) {
  QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8();
  line += ' ';
  line += level;
  line += ' ';
  line += text.toUtf8();
  line += '\n';
  QMutexLocker lock(&logMutex);
  WriteAll(logFd >= 0 ? logFd : STDERR_FILENO, line);
}

}  // namespace wendlo
