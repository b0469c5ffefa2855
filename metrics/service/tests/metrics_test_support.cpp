/*
 * Gives tests two views of what the plug-in left behind: its log, decoded from UTF-16 on disk, and
 * a database, queried through a forked sqlite3. Failures come back as text, an empty log or an
 * "error: " string, so callers compare strings.
 */
#include "metrics_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/path.h"

namespace metrics_test {
namespace {

std::filesystem::path LogPath() {
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\TOLM\\MetricsPlugin.log");
  return path ? *path : std::filesystem::path();
}

}  // namespace

void OpenPluginLog() {
  NorvTolmLog_Close();
  NorvTolmLog_OpenW(u"TOLM", u"MetricsPlugin", NORV_TOLM_LOG_DEBUG, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
}

void ClosePluginLog() { NorvTolmLog_Close(); }

std::string PluginLog() {
  // Log text still buffered in this process must reach the file before it is read.
  NorvTolmLog_Flush();
  std::ifstream in(LogPath(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Skips the two-byte order mark, then joins little-endian pairs: 41 00 becomes 'A'. An odd last
  // byte is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

std::string Sqlite(const std::filesystem::path& file, const std::string& sql) {
  int out[2];
  if (::pipe(out) != 0) return "error: pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    // Waits for the service's write in progress, as the service's own readers do, instead of
    // failing with "database is locked".
    ::execlp("sqlite3", "sqlite3", "-batch", "-cmd", ".timeout 10000", file.c_str(), sql.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Drained to end of file before waitpid: a child blocked on a full pipe would never exit.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Exit code 127 means sqlite3 could not be started.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "error: " + text;
  return text;
}

}  // namespace metrics_test
