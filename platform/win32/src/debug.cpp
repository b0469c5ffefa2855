#include "win32/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/machine.h"
#include "win32/utf.h"

namespace {

// A line longer than this is cut, so that one caller cannot grow a line without bound.
constexpr size_t kMaxLineBytes = 64 * 1024;
// When the capture file grows beyond this it is moved aside to debug-output.log.1 (replacing
// the previous one), so that the file stays bounded.
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;

void AppendLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.size() > kMaxLineBytes) text.resize(kMaxLineBytes);
  std::string line = "[" + std::to_string(::getpid()) + "] " + text + "\n";

  std::filesystem::path path = win32::DebugOutputLogPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    // Every process of the machine may add debugger output, as on the original platform.
    if ((st.st_mode & 0777) != 0666 && st.st_uid == ::geteuid()) ::fchmod(fd, 0666);
    if (st.st_size > kMaxFileBytes) {
      std::filesystem::path old = path;
      old += ".1";
      ::rename(path.c_str(), old.c_str());
    }
  }
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace

namespace win32 {
std::filesystem::path DebugOutputLogPath() {
  return machine::StateFolder("machine") / "debug-output.log";
}
}  // namespace win32

void OutputDebugStringW(LPCWSTR outputString) {
  if (outputString == nullptr) return;
  PreserveLastError keep;
  AppendLine(win32::Utf16ToUtf8(std::u16string_view(outputString, win32::U16Length(outputString))));
}

void OutputDebugStringA(LPCSTR outputString) {
  if (outputString == nullptr) return;
  PreserveLastError keep;
  AppendLine(outputString);
}

BOOL IsDebuggerPresent() {
  const char* env = std::getenv("TOLM_DEBUGGER_PRESENT");
  return env != nullptr && std::strcmp(env, "1") == 0 ? TRUE : FALSE;
}
