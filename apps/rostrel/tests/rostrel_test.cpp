// Rostrel in a real Garrow: with a pending restart it starts the notifier that "RestartCommand"
// names with the recorded type and forced time (a recording program stands for the notifier),
// without one it starts nothing and logs nothing, and a missing command is logged; the plug-in
// always ends cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

namespace fs = std::filesystem;
using host_test::HostTest;

constexpr char16_t kPendingKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Restart\\Pending";

// Joins byte pairs, low byte first, into UTF-16 and converts them to UTF-8. A missing file gives
// an empty string, which the tests for absent messages rely on.
std::string ReadHalvrinLog(const std::string& component) {
  const fs::path path =
      win32::machine::Root() / ("drive_c/ProgramData/Norvane/Log/Halvrin/" + component + ".log");
  std::ifstream in(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string wide;
  // The casts to unsigned char prevent sign extension: a low byte E9 would otherwise turn into
  // FFE9 where char is signed. An odd last byte is ignored.
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                         (static_cast<unsigned char>(raw[i + 1]) << 8)));
  return win32::Utf16ToUtf8(wide);
}

class RostrelTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Set before any key is written, so that the test's own registry calls use the 32-bit view.
    win32::registry::SetProcessView(win32::registry::View::k32);
    // The family 7 and the hoster id 3 must match the host's arguments and the channel name in
    // RunHostOnce.
    Register(7, {u"r", u"Rostrel", WindowsPath(ROSTREL_PATH), 3, {}, {}});
    record_ = root() / "record.txt";
  }

  // The notifier's stand-in: a program in a folder with spaces that writes its arguments.
  std::u16string InstallRecorder() {
    const fs::path folder = root() / "drive_c/Program Files/Norvane Halvrin";
    fs::create_directories(folder);
    const fs::path program = folder / "Restart Notifier";
    // The script writes to a ".new" file and renames it when complete, so Record, which polls for
    // the final name, cannot read half a record. The quoted "$@" keeps an argument with spaces on
    // one line.
    std::ofstream(program) << "#!/bin/sh\n{ printf 'session:%s\\n' \"$TOLM_SESSION_ID\"; "
                              "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done; } > \""
                           << record_.string() << ".new\" && mv \"" << record_.string()
                           << ".new\" \"" << record_.string() << "\"\n";
    ::chmod(program.c_str(), 0755);
    // The same file as above in its Windows form, as the plug-in reads it from the registry.
    return u"C:\\Program Files\\Norvane Halvrin\\Restart Notifier";
  }

  // Creates the key if needed; the options take effect only at creation. The byte count includes
  // the terminator: "update" is stored as (6 + 1) * 2 = 14 bytes.
  static void SetText(const char16_t* key, const char16_t* name, const std::u16string& value,
                      DWORD options = 0) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, options, KEY_ALL_ACCESS, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(handle);
  }
  // The key is volatile, so it would not outlive a restart of the machine. A forceAt of 0 writes
  // no ForceAt value at all, which is the case without a forced time.
  static void SetPending(const std::u16string& type, uint64_t forceAt) {
    SetText(kPendingKey, u"Type", type, REG_OPTION_VOLATILE);
    if (forceAt == 0) return;
    HKEY handle = nullptr;
    // Opening is enough here, since SetText has just created the key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, KEY_ALL_ACCESS, &handle),
              ERROR_SUCCESS);
    RegSetValueExW(handle, u"ForceAt", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&forceAt), 8);
    RegCloseKey(handle);
  }

  // Runs the host until the plug-in has ended its one run; the plug-in's log afterwards.
  std::string RunHostOnce() {
    const pid_t host = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"});
    EXPECT_TRUE(WaitForChannel("TOLMHoster_7_3_0")) << ReadLog(u"Hoster_7");
    // The plug-in's main function returns at once, with a clean end.
    ++runs_;
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] { return CountInLog(u"Hoster_7", "Rostrel] Stopped in") >= runs_; }, 30000))
        << ReadLog(u"Hoster_7");
    EXPECT_FALSE(LogContains(u"Hoster_7", "Rostrel] PluginMain << return failed"));
    EXPECT_EQ(Send("TOLMHoster_7_3_0", 5, {}), 0);
    // The plug-in's log is read only after the host has exited.
    EXPECT_EQ(WaitGarrow(host, 30000), 0);
    return ReadHalvrinLog("Rostrel");
  }

  // The plug-in does not wait for the notifier, so the record may appear after the host has ended.
  // On a timeout the result is empty and the comparison with the expected lines fails.
  std::vector<std::string> Record() {
    std::vector<std::string> lines;
    if (!win32::testing::WaitFor([&] { return fs::exists(record_); }, 30000)) return lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path record_;
  size_t runs_ = 0;
};

TEST_F(RostrelTest, APendingRestartIsAnnouncedAgainWithItsTypeAndTime) {
  struct Case {
    std::u16string type;
    uint64_t forceAt;
    std::vector<std::string> expected;
  };
  // Without a time the recorder sees two arguments; with 1800000123 it sees four, the flag and its
  // value being separate arguments.
  const std::vector<Case> cases = {
      {u"update", 0, {"session:0", "arg:--type", "arg:update"}},
      {u"virus",
       1800000123,
       {"session:0", "arg:--type", "arg:virus", "arg:--force_at", "arg:1800000123"}},
  };
  const std::u16string command = InstallRecorder();
  SetText(u"SOFTWARE\\Norvane\\Halvrin", u"RestartCommand", command);
  for (const Case& c : cases) {
    SCOPED_TRACE(win32::Utf16ToUtf8(c.type));
    // An old record would end the wait in Record at once and be compared with the wrong case.
    fs::remove(record_);
    // Removes the whole key, so that no ForceAt of an earlier case can leak into the next one.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPendingKey);
    SetPending(c.type, c.forceAt);
    const std::string log = RunHostOnce();
    EXPECT_EQ(Record(), c.expected);
    EXPECT_NE(log.find("Rostrel::LaunchPendingRestarts: Launched notification for type '" +
                       win32::Utf16ToUtf8(c.type) + "'"),
              std::string::npos)
        << log;
  }
  EXPECT_NE(ReadLog(u"Hoster_7").find("Rostrel"), std::string::npos);
}

TEST_F(RostrelTest, WithoutAPendingRestartNothingIsStartedOrLogged) {
  // The command is valid here, so only the missing pending entry can be what prevents the launch.
  SetText(u"SOFTWARE\\Norvane\\Halvrin", u"RestartCommand", InstallRecorder());
  const std::string log = RunHostOnce();
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(log.find("LaunchPendingRestarts"), std::string::npos) << log;
  EXPECT_EQ(log.find("LaunchProcess"), std::string::npos) << log;
}

TEST_F(RostrelTest, AMissingOrBrokenCommandIsLoggedAndThePluginEndsCleanly) {
  // RestartCommand is deliberately not set yet: the first run gets past the Type check and fails
  // at reading the command.
  SetPending(u"update", 0);
  std::string log = RunHostOnce();
  EXPECT_NE(log.find("Rostrel::LaunchPendingRestarts: Failed to read RestartCommand"),
            std::string::npos)
      << log;
  // The pending entry is not written again, because the plug-in leaves it in place; the second run
  // gets as far as the launch.
  SetText(u"SOFTWARE\\Norvane\\Halvrin", u"RestartCommand",
          u"C:\\Program Files\\Norvane Halvrin\\missing");
  log = RunHostOnce();
  // The final 2 is the GetLastError value, the platform's "file not found".
  EXPECT_NE(log.find("Rostrel::LaunchProcess: Failed to launch 'C:\\Program Files\\Norvane "
                     "Halvrin\\missing': 2"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
