/*
 * Gives each log test its own log file and reads that file back as plain messages. SetUp derives
 * component from the running test's name, OpenLog opens the process-wide logger under it, and
 * Messages decodes the file, which Lines then filters. Reading closes the logger, so a test must
 * call OpenLog again before logging more. TearDown closes the logger before the machine goes away.
 */
#include "legacy_test_support.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "norv/legacy/logging.h"
#include "norv/logging/log.h"
#include "win32/path.h"
#include "win32/utf.h"

namespace legacy_test {

std::string Narrow(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

void LogTest::SetUp() {
  MachineTest::SetUp();
  // Depths outlive a test, so a scope that lost its closing line would otherwise indent the next
  // one.
  norv::logging::LogSink::instance().resetDepthsForTesting();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  component = win32::Utf8ToUtf16(std::string(info->test_suite_name()) + "_" + info->name());
  // Parameterized tests have "/" in their names, which would act as a folder separator in the log
  // path.
  for (auto& c : component)
    if (c == u'/') c = u'_';
}

void LogTest::TearDown() {
  NorvTolmLog_Close();
  MachineTest::TearDown();
}

void LogTest::OpenLog(int level) { NorvTolmLog_OpenW(u"LegacyTest", component.c_str(), level, 0); }

std::vector<std::string> LogTest::Messages() {
  NorvTolmLog_Close();
  std::vector<std::string> messages;
  auto path =
      win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\LegacyTest\\" + component + u".log");
  if (!path) {
    ADD_FAILURE() << "no log path";
    return messages;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return messages;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 2) return messages;
  // Skips the 2-byte mark and drops an odd last byte: 9 bytes give 3 units.
  std::u16string text((bytes.size() - 2) / 2, u'\0');
  std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(start, end - start);
    start = end + 2;
    size_t bracket = line.find(u"] ");
    // The text starts 6 characters after the first "]": in "[x] abcdmsg" the bracket is at 2 and
    // "msg" at 8. Shorter lines are skipped.
    if (bracket == std::u16string::npos || line.size() < bracket + 6) continue;
    messages.push_back(Narrow(line.substr(bracket + 6)));
  }
  return messages;
}

std::vector<std::string> LogTest::Lines() {
  std::vector<std::string> lines;
  for (auto& message : Messages())
    if (message.rfind("***", 0) != 0) lines.push_back(message);
  return lines;
}

}  // namespace legacy_test
