/*
 * Runs model tests against a real settings store and lets them read back both the stored values
 * and the log. SetUp registers the store and opens a fresh log, Start launches the store and opens
 * a raw handle, and TearDown undoes this in reverse. The JSON helpers go through that raw handle,
 * so they need Start to have run first. The log helpers work on one file whose name is shared by
 * the opening and reading code.
 */
#include "model_test_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace model_test {
namespace {

// Has to name the file that OpenLog() writes. When the path cannot be mapped the result is empty,
// and ModelLog() then reads nothing.
std::filesystem::path LogPath() {
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\TOLM\\ZendraModelTest.log");
  return path ? *path : std::filesystem::path();
}

void OpenLog() {
  NorvTolmLog_OpenW(u"TOLM", u"ZendraModelTest", NORV_TOLM_LOG_VERBOSE,
                    NORV_TOLM_LOG_FLAG_LAZY_OPEN);
}

}  // namespace

void ModelStoreTest::SetUp() {
  StoreTest::SetUp();
  RegisterStore();
  NorvTolmLog_Close();
  OpenLog();
}

// The raw handle is closed while the store may still be running; the store is stopped only if the
// test has not done so, which Stop() marks with -1.
void ModelStoreTest::TearDown() {
  TolmZendra_CloseHandle(raw_);
  raw_ = nullptr;
  if (store_ > 0) Stop();
  NorvTolmLog_Close();
  StoreTest::TearDown();
}

// The store's start mark, which the settings client's restart watch follows; none while missing.
static std::optional<uint32_t> InstanceMark() {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  uint32_t value = 0;
  if (!registry.ReadDword(std::u16string(u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance"),
                          u"StartTime", &value))
    return std::nullopt;
  return value;
}

void ModelStoreTest::Start() {
  // Subscriptions made before the store has marked its start would be taken for ones that
  // outlived a restart and be made again, and a change in between would not be notified.
  std::optional<uint32_t> before = InstanceMark();
  store_ = StartStore();
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        std::optional<uint32_t> now = InstanceMark();
        // With no earlier mark, the first one to appear counts; after a restart, an unchanged old
        // mark keeps the wait going.
        return now && now != before;
      },
      30000))
      << StoreLog();
  // The handle outlives Stop(), so a second Start() in the same test keeps using it.
  if (raw_ == nullptr) {
    int error = -1;
    raw_ = TolmZendra_OpenHandle(kProduct, kMachine, u"ModelTestRaw", &error);
    ASSERT_NE(raw_, nullptr) << error;
  }
}

void ModelStoreTest::Stop() {
  EXPECT_EQ(StopStore(store_), 0);
  store_ = -1;
}

int ModelStoreTest::SetJson(const std::u16string& path, const std::string& json) {
  int result = TolmZendra_SetObjectFromStringUtf8(raw_, path.c_str(), json.c_str());
  if (result != TolmZendraError_InvalidType) return result;
  // The store keeps a value's kind: a value of another kind replaces it only after a delete.
  TolmZendra_DeleteValue(raw_, path.c_str());
  return TolmZendra_SetObjectFromStringUtf8(raw_, path.c_str(), json.c_str());
}

std::string ModelStoreTest::GetJson(const std::u16string& path) { return GetJsonOf(raw_, path); }

std::string ModelStoreTest::GetJsonOf(TolmZendraHandle handle, const std::u16string& path) {
  int error = -1;
  int type = TolmZendra_GetType(handle, path.c_str(), &error);
  // A value that cannot be read gives an empty string, unlike a stored empty text, which gives a
  // pair of quotes.
  if (error != 0) return "";
  switch (type) {
    case TolmZendraType_Bool:
      return TolmZendra_GetBool(handle, path.c_str(), false, &error) ? "true" : "false";
    case TolmZendraType_Integer:
      return std::to_string(TolmZendra_GetInt64(handle, path.c_str(), 0, &error));
    case TolmZendraType_String: {
      char* text = TolmZendra_GetStringUtf8(handle, path.c_str(), "", &error);
      std::string result = "\"" + std::string(text != nullptr ? text : "") + "\"";
      TolmZendra_FreeString(text);
      return result;
    }
    default: {
      char* text = TolmZendra_GetObjectAsStringUtf8(handle, path.c_str(), &error);
      std::string result = error == 0 && text != nullptr ? text : "";
      TolmZendra_FreeString(text);
      return result;
    }
  }
}

std::string ModelStoreTest::ModelLog() {
  NorvTolmLog_Flush();
  std::ifstream in(LogPath(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Skips the first two bytes, then joins little-endian pairs: 41 00 becomes 0x0041. An odd last
  // byte is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

size_t ModelStoreTest::CountInModelLog(const std::string& text) {
  std::string log = ModelLog();
  size_t count = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

void ModelStoreTest::ClearModelLog() {
  // Closed before the removal so that the log does not hold the file open; the error code keeps a
  // file that does not exist from throwing.
  NorvTolmLog_Close();
  std::error_code error;
  std::filesystem::remove(LogPath(), error);
  OpenLog();
}

}  // namespace model_test
