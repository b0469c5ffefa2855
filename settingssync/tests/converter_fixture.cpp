/*
 * Runs the converter's tests against a live store and engine, writing and reading each side
 * directly and polling until an expected value or log line shows up. SetUp binds both client
 * libraries before the engine and the store start, and StartStore leaves the open handle in raw_
 * that the store setters and GetJson depend on. WaitEngine, WaitStore and WaitLog poll the same
 * readers that tests call for a single look. Log checks read the log file back from disk.
 */
#include "converter_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace settingssync_test {

using nlohmann::json;
namespace keltra = settingssync::keltra;
namespace kavo = settingssync::kavo;

namespace {

std::filesystem::path ConverterLogPath() {
  auto path =
      win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\TOLM\\SettingsConverterPlugin.log");
  // An empty path makes the open in Log() fail, so the log then reads as empty text.
  return path ? *path : std::filesystem::path();
}

// Gives nullopt while no mark can be read, so StartStore can tell a first start from a restart:
// with no earlier mark, the first readable one counts as new.
std::optional<uint32_t> StoreStartMark() {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  uint32_t value = 0;
  if (!registry.ReadDword(std::u16string(u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance"),
                          u"StartTime", &value))
    return std::nullopt;
  return value;
}

}  // namespace

void ConverterTest::SetUp() {
  StoreTest::SetUp();
  RegisterStore();
  // The libraries must be mapped before the Bind calls below, which load through this map.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
  NorvTolmLog_Close();
  NorvTolmLog_OpenW(u"TOLM", u"SettingsConverterPlugin", NORV_TOLM_LOG_VERBOSE, 0);
  ASSERT_EQ(BindSettingsClient(), 0);
  ASSERT_EQ(BindEnginePlatform(), 0);
  ASSERT_TRUE(engine.Start());
  StartStore();
}

// Runs even when an assertion cut SetUp short, so the handle and the store are released only if
// they were obtained.
void ConverterTest::TearDown() {
  if (raw_ != nullptr) keltra::TolmZendra_CloseHandle(raw_);
  raw_ = nullptr;
  if (store_ > 0) StopStoreNow();
  engine.Kill();
  NorvTolmLog_Close();
  StoreTest::TearDown();
}

void ConverterTest::StartStore() {
  // Subscriptions made before the store has marked its start would be taken for ones that
  // outlived a restart and be made again.
  std::optional<uint32_t> before = StoreStartMark();
  // The qualified name picks the base class's method; unqualified, this function would call
  // itself.
  store_ = store_test::StoreTest::StartStore();
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        std::optional<uint32_t> now = StoreStartMark();
        return now && now != before;
      },
      30000))
      << StoreLog();
  int error = -1;
  raw_ = keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"ConverterTestRaw", &error);
  ASSERT_NE(raw_, nullptr) << error;
}

void ConverterTest::StopStoreNow() {
  EXPECT_EQ(StopStore(store_), 0);
  // Keeps TearDown from stopping the same store again.
  store_ = -1;
}

void ConverterTest::SetBool(const std::u16string& path, bool value) {
  ASSERT_EQ(keltra::TolmZendra_SetBool(raw_, path.c_str(), value), 0);
}

void ConverterTest::SetInt(const std::u16string& path, int64_t value) {
  ASSERT_EQ(keltra::TolmZendra_SetInt64(raw_, path.c_str(), value), 0);
}

void ConverterTest::SetString(const std::u16string& path, const std::u16string& value) {
  ASSERT_EQ(keltra::TolmZendra_SetString(raw_, path.c_str(), value.c_str()), 0);
}

void ConverterTest::SetJson(const std::u16string& path, const std::string& json) {
  ASSERT_EQ(keltra::TolmZendra_SetObjectFromString(raw_, path.c_str(),
                                                   NorvString::Utf8ToWide(json).c_str()),
            0);
}

// Tries object, bool, integer and string in turn and takes the first read that reports no error;
// the defaults passed in never decide. Gives an empty text when all four fail.
std::string ConverterTest::GetJson(const std::u16string& path) {
  int error = 0;
  char16_t* text = keltra::TolmZendra_GetObjectAsString(raw_, path.c_str(), &error);
  std::string result = text != nullptr ? NorvString::WideToUtf8(text) : "";
  keltra::TolmZendra_FreeString(text);
  if (error == 0) return result;
  // A scalar: its JSON text.
  bool flag = keltra::TolmZendra_GetBool(raw_, path.c_str(), false, &error);
  if (error == 0) return flag ? "true" : "false";
  int64_t number = keltra::TolmZendra_GetInt64(raw_, path.c_str(), 0, &error);
  if (error == 0) return std::to_string(number);
  char16_t* string = keltra::TolmZendra_GetString(raw_, path.c_str(), u"", &error);
  // dump() adds quotes and escapes, so a stored abc comes back as "abc" with its quotes, and
  // WaitStore must expect it that way.
  result = error == 0 ? json(NorvString::WideToUtf8(string)).dump() : "";
  keltra::TolmZendra_FreeString(string);
  return result;
}

void ConverterTest::EngineSet(const std::string& key, const json& value) {
  json answer = engine.Tool({{"op", "setting"}, {"key", key}, {"value", value}});
  // An answer without "r" counts as a failure.
  ASSERT_EQ(answer.value("r", NORVKAVO_FAILED), NORVKAVO_OK) << key << " " << answer.dump();
}

// Gives JSON null when the query fails, so waiting for null in WaitEngine also succeeds on a
// failing query.
json ConverterTest::EngineValue(const std::string& key) {
  char* text = nullptr;
  if (kavo::NORVKAVO_QuerySettingValue(key.c_str(), &text) != NORVKAVO_OK || text == nullptr)
    return nullptr;
  json value = json::parse(text, nullptr, false);
  kavo::NORVKAVO_FreeMemory(0, text);
  // Scalars come as {"<key>": value}.
  if (value.is_object() && value.contains(key)) return value[key];
  return value;
}

size_t ConverterTest::EngineWrites(const std::string& key) const {
  size_t count = 0;
  for (const json& line : engine.Log()) {
    std::string call = line.value("call", "");
    // Matches by prefix, so each typed variant of the call counts. The pid check leaves out calls
    // logged for other processes.
    if (line.value("key", "") == key && call.rfind("SetSetting", 0) == 0 &&
        line.value("pid", -1) == static_cast<int>(getpid()))
      ++count;
  }
  return count;
}

bool ConverterTest::WaitEngine(const std::string& key, const json& expected) {
  return win32::testing::WaitFor([&] { return EngineValue(key) == expected; });
}

bool ConverterTest::WaitStore(const std::u16string& path, const std::string& expected) {
  return win32::testing::WaitFor([&] { return GetJson(path) == expected; });
}

std::string ConverterTest::Log() {
  NorvTolmLog_Flush();
  std::ifstream in(ConverterLogPath(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Decodes UTF-16, low byte first, from after the two bytes of the byte order mark; an odd last
  // byte is dropped. The uint8_t casts prevent sign extension: E9 00 must give 00E9, not FFE9.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

std::vector<std::string> ConverterTest::LinesWith(const std::string& text) {
  std::vector<std::string> lines;
  std::string log = Log();
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline is still taken.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Counts over the whole log, earlier lines included; to await a further line, pass the present
// count plus one.
bool ConverterTest::WaitLog(const std::string& text, size_t count) {
  return win32::testing::WaitFor([&] { return CountInLog(text) >= count; });
}

int ConverterTest::LevelOf(const std::string& line) {
  const char* tags[] = {"*F", "*E", ".W", " I", " D", " V"};
  size_t name = line.find("SettingsConverter::");
  if (name == std::string::npos) name = line.find("ZendraReader::");
  if (name == std::string::npos || name < 4) return -1;
  // The header ends with the level's tag, a colon and a blank.
  std::string tag = line.substr(name - 4, 2);
  for (int level = 1; level <= 6; ++level)
    if (tag == tags[level - 1]) return level;
  return -1;
}

}  // namespace settingssync_test
