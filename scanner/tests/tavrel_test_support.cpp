/*
 * Collects the log files whose names start with a prefix, decodes their UTF-16 bytes and joins
 * them into one UTF-8 string that a test can search.
 */
#include "tavrel_test_support.h"

#include <fstream>
#include <iterator>

#include "win32/path.h"
#include "win32/utf.h"

namespace tavrel_test {

std::filesystem::path LogFolder() {
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\Varnek\\NORVGUI");
  return path ? *path : std::filesystem::path();
}

std::vector<std::filesystem::path> LogFiles(const std::string& component) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // With the error code, a missing folder or the empty path yields no entries instead of throwing;
  // the order of the files is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), error))
    if (entry.path().filename().string().rfind(component, 0) == 0) files.push_back(entry.path());
  return files;
}

std::string ReadLogs(const std::string& component) {
  std::string all;
  for (const auto& file : LogFiles(component)) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    // A first byte of 0xFF is taken as the start of a two-byte byte order mark, which is skipped.
    size_t start = bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF ? 2 : 0;
    // Low byte first: 41 00 gives U+0041. An odd last byte is dropped.
    for (size_t i = start; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           static_cast<uint8_t>(bytes[i + 1]) << 8));
    all += win32::Utf16ToUtf8(text);
  }
  return all;
}

size_t Count(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  // Stepping by one also counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
    ++count;
  return count;
}

}  // namespace tavrel_test
