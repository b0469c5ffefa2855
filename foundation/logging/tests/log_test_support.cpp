/*
 * Maps the Windows paths the tests name to files on disk, reads log files back and writes the
 * registry values a logger is configured by. Reading is a chain: ReadMessages takes its lines from
 * ReadLines, that its bytes from ReadBytes, and that its file from Posix. A malformed file is
 * reported through ADD_FAILURE, which lets the caller go on with the lines decoded so far.
 * Registry values have to be set before the logger reads them.
 */
#include "log_test_support.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "norv/logging/log.h"
#include "win32/path.h"
#include "win32/utf.h"

namespace logging_test {

std::u16string LogPath(const std::u16string& product, const std::u16string& component,
                       const std::u16string& suffix) {
  return u"C:\\ProgramData\\Norvane\\Log\\" + product + u"\\" + component + suffix;
}

std::filesystem::path Posix(const std::u16string& windowsPath) {
  auto path = win32::ToPosixPath(windowsPath);
  // A failed conversion becomes an empty path: Exists checks for it, and ReadBytes fails to open
  // it.
  return path ? *path : std::filesystem::path();
}

bool Exists(const std::u16string& windowsPath) {
  std::filesystem::path path = Posix(windowsPath);
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

std::optional<std::string> ReadBytes(const std::u16string& windowsPath) {
  std::ifstream in(Posix(windowsPath), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::u16string> ReadLines(const std::u16string& windowsPath) {
  std::vector<std::u16string> lines;
  auto bytes = ReadBytes(windowsPath);
  if (!bytes) {
    ADD_FAILURE() << "no file " << Narrow(windowsPath);
    return lines;
  }
  // The casts matter where char is signed: the byte 0xFF would compare as -1 and never equal 0xFF.
  if (bytes->size() < 2 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
      static_cast<unsigned char>((*bytes)[1]) != 0xFE) {
    ADD_FAILURE() << "no byte-order mark in " << Narrow(windowsPath);
    return lines;
  }
  if (bytes->size() % 2 != 0) ADD_FAILURE() << "odd size of " << Narrow(windowsPath);
  // Two bytes of mark, then two per character: 8 bytes give 3 characters. An odd last byte is
  // dropped by the division.
  std::u16string text((bytes->size() - 2) / 2, u'\0');
  std::memcpy(text.data(), bytes->data() + 2, text.size() * 2);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    if (end == std::u16string::npos) {
      ADD_FAILURE() << "unterminated line in " << Narrow(windowsPath);
      break;
    }
    // A line end right at start yields an empty string, so blank lines keep their place in the
    // result.
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::u16string MessageOf(const std::u16string& line) {
  size_t bracket = line.find(u"] ");
  // Six characters are skipped: "] ", the two-character tag and ": ". In "] *E: error 7" the
  // message starts at index 6.
  if (bracket == std::u16string::npos || line.size() < bracket + 6) return std::u16string();
  return line.substr(bracket + 6);
}

std::vector<std::u16string> ReadMessages(const std::u16string& windowsPath) {
  std::vector<std::u16string> messages;
  for (const auto& line : ReadLines(windowsPath)) {
    // Only blank lines are left out; a line without a header still counts, as an empty message.
    if (!line.empty()) messages.push_back(MessageOf(line));
  }
  return messages;
}

void SetRegistryString(HKEY root, const std::u16string& key, const std::u16string& name,
                       const std::u16string& value, REGSAM view, DWORD type) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                            &opened, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminating null: "ab" is stored as 6 bytes.
  ASSERT_EQ(
      RegSetValueExW(opened, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * 2)),
      ERROR_SUCCESS);
  RegCloseKey(opened);
}

static std::u16string LoggingKey(const std::u16string& subkey) {
  std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\Logging";
  if (!subkey.empty()) key += u"\\" + subkey;
  return key;
}

void SetLoggingDword(const std::u16string& subkey, const std::u16string& name, uint32_t value) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, LoggingKey(subkey).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(opened, name.c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), sizeof(value)),
            ERROR_SUCCESS);
  RegCloseKey(opened);
}

void SetLoggingString(const std::u16string& subkey, const std::u16string& name,
                      const std::u16string& value, DWORD type) {
  SetRegistryString(HKEY_LOCAL_MACHINE, LoggingKey(subkey), name, value, KEY_WOW64_32KEY, type);
}

std::string Narrow(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

void LogTest::TearDown() {
  // Closing can still write banners and even create the file of a lazy open, so it comes before
  // the base fixture's teardown.
  NorvTolmLog_Close();
  win32::testing::MachineTest::TearDown();
}

}  // namespace logging_test
