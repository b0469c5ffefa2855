/*
 * Restarts the process-wide log for a test and reads back what the service wrote, turning the
 * UTF-16 file into UTF-8 for comparison. The log's readers flush first, so lines still buffered
 * are seen.
 */
#include "auth_test_support.h"

#include <fstream>
#include <iterator>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/path.h"

namespace auth_test {
namespace {

std::filesystem::path LogPath() {
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\TOLM\\ClientAuthPlugin.log");
  return path ? *path : std::filesystem::path();
}

}  // namespace

void OpenServiceLog() {
  NorvTolmLog_Close();
  NorvTolmLog_OpenW(u"TOLM", u"ClientAuthPlugin", NORV_TOLM_LOG_DEBUG,
                    NORV_TOLM_LOG_FLAG_LAZY_OPEN);
}

void CloseServiceLog() { NorvTolmLog_Close(); }

bool ServiceLogExists() {
  NorvTolmLog_Flush();
  return std::filesystem::exists(LogPath());
}

std::string ServiceLog() {
  NorvTolmLog_Flush();
  std::string bytes = ReadText(LogPath());
  std::u16string text;
  // Skips the first two bytes, the place of the byte-order mark, then joins pairs with the low
  // byte first: 41 00 becomes 'A'. A missing file reads as empty and gives no text; an odd last
  // byte is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace auth_test
