/*
 * Builds a machine for a test step by step: SetUp maps and binds the client libraries, writes the
 * registry facts and starts the engine, but leaves the host to the test. A test registers the
 * plug-in, may change facts or maps, and then calls StartHost, which opens raw_; the store helpers
 * work through that handle and so need a started host. Since the plug-in runs in another process,
 * the Wait functions poll up to 30 seconds for a store value, an engine value or a log line.
 * TearDown also copes with a SetUp or StartHost that ended early.
 */
#include "vantrel_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "imports.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "settingssync/settings_converter.h"
#include "win32_testing.h"

namespace vantrel_test {

using nlohmann::json;
namespace keltra = settingssync::keltra;
namespace kavo = settingssync::kavo;

namespace {

// Points at the 32-bit view of HKEY_LOCAL_MACHINE, where the host reads its facts. Without the
// view flag the tests and the host could look at different keys under SOFTWARE.
Win32Registry HostRegistry() {
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  registry.SetViewFlags(KEY_WOW64_32KEY);
  return registry;
}

}  // namespace

void VantrelTest::SetUp() {
  StoreTest::SetUp();
  RegisterStore();
  // Tests may map this name to a missing file later on. That affects the host alone, since this
  // process binds its own calls further down while the map is still good.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
  // The plug-in's debug lines (the engine library's retries, the USB mode) and the host's line
  // of each plug-in's return are part of what the tests look at.
  Win32Registry registry = HostRegistry();
  ASSERT_TRUE(registry.CreateKey(
      std::u16string(u"SOFTWARE\\Norvane\\TOLM\\Logging\\TOLM\\SettingsConverterPlugin")));
  ASSERT_TRUE(registry.WriteDword(
      std::u16string(u"SOFTWARE\\Norvane\\TOLM\\Logging\\TOLM\\SettingsConverterPlugin"),
      u"LogLevel", 5));
  ASSERT_TRUE(
      registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\TOLM\\Logging\\TOLM\\Hoster")));
  ASSERT_TRUE(registry.WriteDword(std::u16string(u"SOFTWARE\\Norvane\\TOLM\\Logging\\TOLM\\Hoster"),
                                  u"LogLevel", 5));
  // The test's own calls of both libraries, bound while the map names them.
  ASSERT_EQ(BindSettingsClient(), 0);
  ASSERT_EQ(BindEnginePlatform(), 0);
  // The installation's facts as setup leaves them.
  SetRegistryString(kHalvrinKey, u"ProductName", u"Norvane Vessa");
  SetRegistryString(kHalvrinKey, u"Version", u"4.0.1.2");
  SetRegistryDword(kHalvrinKey, u"OperatorId", 1234);
  ASSERT_TRUE(engine.Start());
}

void VantrelTest::TearDown() {
  if (raw_ != nullptr) keltra::TolmZendra_CloseHandle(raw_);
  raw_ = nullptr;
  // Positive only when StartHost forked the host itself and StopHost has not run since, for
  // instance after a failed assertion. The process is killed and reaped here so that it does not
  // outlive the test.
  if (lone_ > 0) {
    ::kill(lone_, SIGKILL);
    win32::testing::WaitChild(lone_, 20000);
    lone_ = -1;
  }
  engine.Kill();
  StoreTest::TearDown();
}

void VantrelTest::RegisterVantrel(const std::string& path) {
  host_test::Registration registration;
  registration.key = u"Vantrel";
  registration.name = u"Vantrel";
  registration.dllName = WindowsPath(path);
  registration.dependOnModules = {u"100\\Zendra"};
  Register(100, registration);
}

void VantrelTest::StartHost(bool lone, const std::vector<std::string>& environment) {
  if (!lone) {
    host_ = StartGarrow({"-app"}, static_cast<uid_t>(-1), environment);
  } else {
    // A copy of the program in a folder of its own: the libraries beside the build's program are
    // not found there, only through the map.
    std::filesystem::path folder = root() / "drive_c/Program Files/Norvane/Host";
    std::filesystem::create_directories(folder);
    std::filesystem::path program = folder / "Garrow";
    std::filesystem::copy_file(HOST_PROGRAM_PATH, program,
                               std::filesystem::copy_options::overwrite_existing);
    // Made before the fork: the child of a process with threads only calls exec (an allocation
    // there can wait forever on a lock that another thread held at the fork).
    std::string path = program.string();
    char app[] = "-app";
    char* argv[] = {path.data(), app, nullptr};
    // envp will hold raw pointers into these strings, so the copy must stay alive and unchanged
    // until the exec.
    std::vector<std::string> entries = environment;
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool replaced = false;
      // An inherited variable gives way to an extra one of the same name. Keeping both would leave
      // it to the program's lookup which value counts.
      for (const std::string& extra : entries)
        replaced = replaced || nameOf(extra) == nameOf(*entry);
      if (!replaced) envp.push_back(*entry);
    }
    for (std::string& extra : entries) envp.push_back(extra.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    // The child leaves by _exit when the exec fails, so that the test program's exit handlers and
    // buffered output do not run a second time in it.
    if (pid == 0) {
      ::execve(path.c_str(), argv, envp.data());
      ::_exit(127);
    }
    // Setting both marks the host as lone; StopHost compares them to know that TearDown has
    // nothing left to kill.
    host_ = lone_ = pid;
  }
  // A failed fork gives -1 and stops here. The ASSERTs end just this function, which is why tests
  // wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_GT(host_, 0);
  ASSERT_TRUE(WaitForChannel(zendra::kZendraServiceChannel))
      << ReadLog(u"Hoster") << ReadLog(u"ZendraPlugin");
  int error = -1;
  raw_ = keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"VantrelTestRaw", &error);
  ASSERT_NE(raw_, nullptr) << error;
}

int VantrelTest::StopHost() {
  EXPECT_EQ(Send(store_test::kHostChannel, 5, {}), 0);
  int code = WaitGarrow(host_, 30000);
  if (host_ == lone_) lone_ = -1;
  host_ = -1;
  return code;
}

// Tests do not take the answer as the plug-in's end: they wait for its Stopped line afterwards.
int VantrelTest::StopPlugin() { return Send(store_test::kHostChannel, 3, NamePayload(u"Vantrel")); }

void VantrelTest::SetRegistryString(const std::u16string& key, const std::u16string& name,
                                    const std::u16string& value) {
  Win32Registry registry = HostRegistry();
  ASSERT_TRUE(registry.CreateKey(key));
  ASSERT_TRUE(registry.WriteString(key, name, value));
}

void VantrelTest::SetRegistryDword(const std::u16string& key, const std::u16string& name,
                                   uint32_t value) {
  Win32Registry registry = HostRegistry();
  ASSERT_TRUE(registry.CreateKey(key));
  ASSERT_TRUE(registry.WriteDword(key, name, value));
}

void VantrelTest::DeleteRegistryValue(const std::u16string& key, const std::u16string& name) {
  Win32Registry registry = HostRegistry();
  registry.DeleteValue(key, name);
}

std::u16string VantrelTest::RegistryString(const std::u16string& key, const std::u16string& name) {
  Win32Registry registry = HostRegistry();
  std::u16string value;
  if (!registry.ReadString(key, name, value)) return u"<none>";
  return value;
}

void VantrelTest::SetBool(const std::u16string& path, bool value) {
  ASSERT_EQ(keltra::TolmZendra_SetBool(raw_, path.c_str(), value), 0);
}

void VantrelTest::SetInt(const std::u16string& path, int64_t value) {
  ASSERT_EQ(keltra::TolmZendra_SetInt64(raw_, path.c_str(), value), 0);
}

void VantrelTest::SetString(const std::u16string& path, const std::u16string& value) {
  ASSERT_EQ(keltra::TolmZendra_SetString(raw_, path.c_str(), value.c_str()), 0);
}

void VantrelTest::SetJson(const std::u16string& path, const std::string& text) {
  ASSERT_EQ(keltra::TolmZendra_SetObjectFromString(raw_, path.c_str(),
                                                   NorvString::Utf8ToWide(text).c_str()),
            0);
}

// Tries object, bool, integer and string in that order and takes the first getter that reports
// error 0. This relies on a getter reporting an error for a value of another type.
json VantrelTest::StoreValue(const std::u16string& path) {
  int error = 0;
  char16_t* text = keltra::TolmZendra_GetObjectAsString(raw_, path.c_str(), &error);
  std::string object = text != nullptr ? NorvString::WideToUtf8(text) : "";
  keltra::TolmZendra_FreeString(text);
  if (error == 0) return json::parse(object, nullptr, false);
  bool flag = keltra::TolmZendra_GetBool(raw_, path.c_str(), false, &error);
  if (error == 0) return flag;
  int64_t number = keltra::TolmZendra_GetInt64(raw_, path.c_str(), 0, &error);
  if (error == 0) return number;
  char16_t* string = keltra::TolmZendra_GetString(raw_, path.c_str(), u"", &error);
  json result = error == 0 ? json(NorvString::WideToUtf8(string)) : json();
  keltra::TolmZendra_FreeString(string);
  return result;
}

bool VantrelTest::WaitStore(const std::u16string& path, const json& expected) {
  return win32::testing::WaitFor([&] { return StoreValue(path) == expected; }, 30000);
}

void VantrelTest::EngineSet(const std::string& key, const json& value) {
  json answer = engine.Tool({{"op", "setting"}, {"key", key}, {"value", value}});
  ASSERT_EQ(answer.value("r", NORVKAVO_FAILED), NORVKAVO_OK) << key << " " << answer.dump();
}

// A failed query gives JSON null, which tests compare with nullptr.
json VantrelTest::EngineValue(const std::string& key) {
  char* text = nullptr;
  if (kavo::NORVKAVO_QuerySettingValue(key.c_str(), &text) != NORVKAVO_OK || text == nullptr)
    return nullptr;
  json value = json::parse(text, nullptr, false);
  kavo::NORVKAVO_FreeMemory(0, text);
  // Scalars come as {"<key>": value}.
  if (value.is_object() && value.contains(key)) return value[key];
  return value;
}

bool VantrelTest::WaitEngine(const std::string& key, const json& expected) {
  return win32::testing::WaitFor([&] { return EngineValue(key) == expected; }, 30000);
}

// Matches the log's pid with host_, so ask before StopHost resets it to -1. The prefix test covers
// set calls of different types, such as SetSettingString.
size_t VantrelTest::HostEngineWrites(const std::string& key, bool refusedToo) const {
  size_t count = 0;
  for (const json& line : engine.Log()) {
    std::string call = line.value("call", "");
    if (line.value("key", "") != key || call.rfind("SetSetting", 0) != 0 ||
        line.value("pid", -1) != static_cast<int>(host_))
      continue;
    if (!refusedToo && line.contains("r") && line["r"] != 0) continue;
    ++count;
  }
  return count;
}

std::vector<std::string> VantrelTest::LinesWith(const std::string& text) {
  std::vector<std::string> lines;
  std::string log = Log();
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a line break still counts: end becomes the log's size and start then
    // passes it, which ends the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(text) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Counts from the beginning of the log, which is kept over host restarts. A second start therefore
// has to be waited for with 2 lines, not 1.
bool VantrelTest::WaitLog(const std::string& text, size_t count) {
  return win32::testing::WaitFor([&] { return Count(text) >= count; }, 30000);
}

int VantrelTest::LevelOf(const std::string& line, const std::string& function) {
  // In "*E: name: " the function starts at 4, so the two characters from 0 are the tag *E, second
  // in this list, and the level is 2. Fewer than four characters before the name cannot hold a
  // tag.
  const char* tags[] = {"*F", "*E", ".W", " I", " D", " V"};
  size_t name = line.find(function + ": ");
  if (name == std::string::npos || name < 4) return -1;
  // The header ends with the level's tag, a colon and a blank.
  std::string tag = line.substr(name - 4, 2);
  for (int level = 1; level <= 6; ++level)
    if (tag == tags[level - 1]) return level;
  return -1;
}

// The line is logged ahead of the engine writes, so a test still has to wait for the product
// values themselves.
bool VantrelTest::WaitStarted() {
  return WaitLog("SystemSettingsConverter::storeProductInfoInKAVOAPI: Storing: ");
}

}  // namespace vantrel_test
