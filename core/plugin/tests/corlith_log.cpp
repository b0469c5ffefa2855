/*
 * Reads test output back from disk afresh on each call, so a caller sees whatever has been written
 * by then.
 */
#include "corlith_log.h"

#include <fstream>
#include <iterator>

#include "norv/string.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace corlith_test {

std::string CorlithLog() {
  auto path =
      win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\Halvrin\\halvrin_core_plugin.log");
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Starts at 2 to skip the byte order mark, then joins pairs low byte first: 41 00 becomes
  // 0x0041, "A". An odd last byte, as from a half-written character, is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

bool WaitForCorlithLog(const std::string& text, int timeoutMs) {
  return win32::testing::WaitFor([&] { return CorlithLog().find(text) != std::string::npos; },
                                 timeoutMs);
}

size_t CountInCorlithLog(const std::string& text) {
  std::string log = CorlithLog();
  size_t count = 0;
  // Advancing by one counts overlapping matches too: "aa" is found twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // getline sets eof only when it stops without finding a line end.
    if (in.eof()) break;  // no line end yet
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace corlith_test
