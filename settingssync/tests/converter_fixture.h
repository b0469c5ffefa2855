// Test support for the settings converter: a fresh machine with the real store (Zorvel in a real
// Garrow) and the real engine service, both client libraries bound through the delay-load map as
// the plug-in binds them, a raw store handle beside the converter, the engine's command log and
// the process log the converter writes. Not thread-safe; used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_process.h"
#include "imports.h"
#include "keltra/zendra_api.h"
#include "plugin_store_fixture.h"
#include "settingssync/settings_converter.h"

namespace settingssync_test {

// Calls of the settings client that only the tests make.
namespace test_imports {
NORV_DELAY_IMPORT(settingssync::keltra::kLibrary, int(TolmZendraHandle, const char16_t*),
                  TolmZendra_DeleteValue);
using settingssync::keltra::TolmZendra_Subscribe;
}  // namespace test_imports

// A converter whose table the test fills before Start.
class TestConverter : public SettingsConverter {
 public:
  TestConverter() : SettingsConverter(nullptr, u"S-1-5-18") {}
  using SettingsConverter::mutableDefinitions;
};

class ConverterTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartStore();
  void StopStoreNow();

  // Raw store access; JSON texts in UTF-8.
  void SetBool(const std::u16string& path, bool value);
  void SetInt(const std::u16string& path, int64_t value);
  void SetString(const std::u16string& path, const std::u16string& value);
  void SetJson(const std::u16string& path, const std::string& json);
  std::string GetJson(const std::u16string& path);

  // Engine access: writes through the kavo tool (not counted among the library's writes), reads
  // by the library's query.
  void EngineSet(const std::string& key, const nlohmann::json& value);
  nlohmann::json EngineValue(const std::string& key);
  // The engine's writes of a key so far (typed set calls in its command log).
  size_t EngineWrites(const std::string& key) const;
  // Waits until the engine's value of the key is `expected`.
  bool WaitEngine(const std::string& key, const nlohmann::json& expected);
  bool WaitStore(const std::u16string& path, const std::string& expected);

  // The converter's log, its lines holding a text, and waits for one.
  static std::string Log();
  static std::vector<std::string> LinesWith(const std::string& text);
  static size_t CountInLog(const std::string& text) { return LinesWith(text).size(); }
  static bool WaitLog(const std::string& text, size_t count = 1);
  // The level a line was written at (from its header), or -1.
  static int LevelOf(const std::string& line);

  kavo_test::EngineProcess engine;
  TolmZendraHandle raw_ = nullptr;
  pid_t store_ = -1;
};

}  // namespace settingssync_test
