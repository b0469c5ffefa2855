/*
 * Binds the messaging library and json-c into the test process before each test and opens a log
 * that can be read back as UTF-8. The recording handler turns each request into text, which a test
 * then polls for. Deliveries and queries take the same mutex, so requests may arrive on a server's
 * thread while a test is reading.
 */
#include "gorvath_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "imports.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "win32/utf.h"

namespace gorvath::testing {

void GorvathTest::SetUp() {
  MachineTest::SetUp();
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"json-c.dll", JSONC_PATH));
  // Binding finds each library through the mappings made above, so the mappings must come first.
  ASSERT_EQ(DelayLoadLibrary(100, gorvath_imports::TOLMIPCDelayLoadInitialize, nullptr), 0);
  ASSERT_EQ(DelayLoadLibrary(1400, gorvath_imports::JsonCProbe, nullptr), 0);
  NorvTolmLog_OpenA("Varnek", "NORVQuarantine", kLevelDebug, 0);
}

void GorvathTest::TearDown() {
  NorvTolmLog_Close();
  MachineTest::TearDown();
}

std::string GorvathTest::LogText() {
  NorvTolmLog_Flush();
  return HelperLog(root());
}

std::string HelperLog(const std::filesystem::path& root) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "NORVQuarantine.log") continue;
    // The log is UTF-16 text; the tests compare UTF-8.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string raw = bytes.str();
    std::u16string wide(raw.size() / 2, u'\0');
    // Two bytes make one unit, low byte first: FF FE gives 0xFEFF, the mark erased below. An odd
    // last byte is left out.
    for (size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                      static_cast<unsigned char>(raw[2 * i + 1]) << 8);
    if (!wide.empty() && wide[0] == u'\xFEFF') wide.erase(0, 1);
    all += win32::Utf16ToUtf8(wide);
  }
  return all;
}

void RecordingHandler::OnStartMessagePump(MessagePump*) {
  std::lock_guard lock(mutex_);
  ++starts_;
}

void RecordingHandler::OnMessage(MessagePump*, json_object* request) {
  std::string text = gorvath_imports::json_object_to_json_string(request);
  // In json-c the serialised text belongs to the object, so it is copied before the release.
  ReleaseJson(request);
  std::lock_guard lock(mutex_);
  requests_.push_back(text);
}

std::vector<std::string> RecordingHandler::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace gorvath::testing
