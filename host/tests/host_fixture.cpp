#include "host_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "bexlo/bexlo.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace host_test {
namespace {

std::u16string Decimal(int64_t value) {
  std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

std::u16string HostKey(int32_t family) {
  return u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\" + Decimal(family);
}

Win32Registry HostView() {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  return registry;
}

}  // namespace

void HostTest::SetUp() {
  MachineTest::SetUp();
  // The host finds the messaging library through its family's registry map only.
  // Both views: the host reads the 32-bit one, the tests' own client the 64-bit one.
  for (int32_t family : {100, 7, -3, 8})
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(family, u"Bexlo.dll", BEXLO_PATH));
#ifdef ZOBREL_PATH
  // The download library, for the plug-ins that bind it (their tests define its path).
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Zobrel.dll", ZOBREL_PATH));
#endif
  // The customization reader and the flyer library, built beside the messaging library, for the
  // plug-ins that bind them in the product's family.
  for (const char* library : {"Brenlow", "Marrick"}) {
    auto path = std::filesystem::path(BEXLO_PATH).parent_path() / (std::string(library) + ".so");
    if (std::filesystem::exists(path)) {
      ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(
          100, win32::Utf8ToUtf16(std::string(library) + ".dll"), path.string()));
    }
  }
  Win32Registry registry = HostView();
  // A machine has its common application-data folder registered; the host's dumps go below it.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry shell;
    shell.SetViewFlags(view);
    std::u16string folders =
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    ASSERT_TRUE(shell.CreateKey(folders));
    ASSERT_TRUE(shell.WriteString(folders, std::u16string(u"Common AppData"),
                                  std::u16string(u"%ProgramData%")));
  }
  // Debug lines show what the host did step by step.
  std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging";
  ASSERT_TRUE(registry.CreateKey(logging));
  ASSERT_TRUE(registry.WriteDword(logging, std::u16string(u"LogLevel"), 5));
}

void HostTest::TearDown() {
  for (pid_t pid : started_) win32::testing::EndChild(pid);
  MachineTest::TearDown();
}

std::u16string HostTest::WindowsPath(const std::string& posixPath) {
  return win32::ToWindowsPath(posixPath);
}
std::u16string HostTest::TestPluginPath() { return WindowsPath(HOST_TEST_PLUGIN_PATH); }
std::u16string HostTest::RawPluginPath() { return WindowsPath(HOST_RAW_PLUGIN_PATH); }

void HostTest::Register(int32_t family, const Registration& r, bool view64) {
  Win32Registry registry;
  registry.SetViewFlags(view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
  std::u16string key = HostKey(family) + u"\\Plugins\\" + r.key;
  ASSERT_TRUE(registry.CreateKey(key));
  registry.WriteString(key, std::u16string(u"Name"), r.name);
  registry.WriteString(key, std::u16string(u"DllName"),
                       r.dllName.empty() ? TestPluginPath() : r.dllName);
  registry.WriteDword(key, std::u16string(u"HosterID"), r.hosterId);
  for (const auto& [name, value] : r.dwords) registry.WriteDword(key, name, value);
  for (const auto& [name, value] : r.strings) registry.WriteString(key, name, value);
  if (!r.dependOnModules.empty())
    registry.WriteMultiString(key, std::u16string(u"DependOnModules"), r.dependOnModules);
}

void HostTest::SetHostDword(int32_t family, const std::u16string& name, uint32_t value) {
  Win32Registry registry = HostView();
  ASSERT_TRUE(registry.CreateKey(HostKey(family)));
  ASSERT_TRUE(registry.WriteDword(HostKey(family), name, value));
}

void HostTest::SetPluginDword(int32_t family, const std::u16string& key, const std::u16string& name,
                              uint32_t value) {
  Win32Registry registry = HostView();
  ASSERT_TRUE(registry.WriteDword(HostKey(family) + u"\\Plugins\\" + key, name, value));
}

void HostTest::CreateHostSubkey(int32_t family, const std::u16string& name) {
  Win32Registry registry = HostView();
  ASSERT_TRUE(registry.CreateKey(HostKey(family) + u"\\" + name));
}

pid_t HostTest::StartGarrow(const std::vector<std::string>& args, uid_t uid,
                            const std::vector<std::string>& extraEnv) {
  // An ordinary account's host runs in a user session only once the account is logged on to it,
  // as on a real machine: the session's names belong to its user.
  if (uid != static_cast<uid_t>(-1) && uid != 0) {
    for (const std::string& entry : extraEnv) {
      if (entry.rfind("TOLM_SESSION_ID=", 0) != 0) continue;
      DWORD session = static_cast<DWORD>(std::stoul(entry.substr(16)));
      DWORD assigned = 0;
      if (session != 0) win32::wts::Logon(uid, session, &assigned);
    }
  }
  // Everything the child needs is made before the fork. The test process has threads by now (a
  // client library's monitor, the registry's watcher, messaging workers), and the child of a
  // process with threads may only make async-signal-safe calls until it execs: an allocation
  // there waits forever on an allocator lock that another thread held at the fork (the
  // sanitizers' allocator, unlike the C library's, does not release its locks in the child), and
  // the host that the test waits for never starts.
  std::string program = garrowProgram_.empty() ? std::string(GARROW_PATH) : garrowProgram_;
  std::vector<std::string> arguments = args;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& arg : arguments) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // This process's environment, with the entries of extraEnv in place of those of the same name.
  std::vector<std::string> entries = extraEnv;
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const std::string& extra : entries) replaced = replaced || nameOf(extra) == nameOf(*entry);
    if (!replaced) envp.push_back(*entry);
  }
  for (std::string& extra : entries) envp.push_back(extra.data());
  envp.push_back(nullptr);
  const bool changeAccount = uid != static_cast<uid_t>(-1);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A process group of its own, which this process (its parent, in another group of the same
    // session) keeps from being orphaned for as long as the test runs. In the test process's
    // group, the host would be orphaned with it when whatever started the test (a shell, a
    // time-out command) ended first, and the kernel then hangs up and continues every stopped
    // member: a host that a test has stopped would run again and answer.
    ::setpgid(0, 0);
    if (changeAccount && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  started_.push_back(pid);
  return pid;
}

int HostTest::WaitGarrow(pid_t pid, int timeoutMs) {
  return win32::testing::WaitChild(pid, timeoutMs);
}

int HostTest::RunGarrow(const std::vector<std::string>& args, int timeoutMs) {
  return WaitGarrow(StartGarrow(args), timeoutMs);
}

bool HostTest::WaitForChannel(const std::string& channel, int timeoutMs, int scope) {
  return win32::testing::WaitFor([&] { return BexloIsServerRunning(channel.c_str(), scope) != 0; },
                                 timeoutMs);
}

int HostTest::Send(const std::string& channel, unsigned messageId,
                   const std::vector<uint8_t>& payload, std::vector<uint8_t>* response, int scope) {
  HANDLE message = nullptr;
  if (BexloCreateMessage(&message) != 0) return -2000;
  BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
  int result =
      BexloSend(channel.c_str(), scope, messageId, payload.empty() ? nullptr : payload.data(),
                payload.size(), message, &options);
  int answer = -1000 - result;
  if (result == 0) {
    answer = BexloMessageGetReturnCode(message);
    if (response != nullptr) {
      size_t length = 0;
      const void* bytes = BexloMessageGetResponse(message, &length);
      response->clear();
      if (bytes != nullptr)
        response->assign(static_cast<const uint8_t*>(bytes),
                         static_cast<const uint8_t*>(bytes) + length);
    }
  }
  BexloDeleteMessage(message);
  return answer;
}

std::vector<uint8_t> HostTest::NamePayload(const std::u16string& name) {
  std::vector<uint8_t> payload;
  uint32_t n = static_cast<uint32_t>(name.size() * 2);
  for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (char16_t c : name) {
    payload.push_back(static_cast<uint8_t>(c));
    payload.push_back(static_cast<uint8_t>(c >> 8));
  }
  return payload;
}

int HostTest::WaitForQuery(const std::string& channel, const std::u16string& name, int expected,
                           int timeoutMs, int scope) {
  int answer = -1;
  win32::testing::WaitFor(
      [&] { return (answer = Send(channel, 4, NamePayload(name), nullptr, scope)) == expected; },
      timeoutMs);
  return answer;
}

std::string HostTest::ReadLog(const std::u16string& component) {
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\TOLM\\" + component + u".log");
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

bool HostTest::LogContains(const std::u16string& component, const std::string& text) {
  return ReadLog(component).find(text) != std::string::npos;
}

bool HostTest::WaitForLog(const std::u16string& component, const std::string& text, int timeoutMs) {
  // The whole log is read and converted at every look, so a long wait looks less and less often.
  return win32::testing::WaitFor([&] { return LogContains(component, text); }, timeoutMs) ||
         LogContains(component, text);
}

size_t HostTest::CountInLog(const std::u16string& component, const std::string& text) {
  std::string log = ReadLog(component);
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

}  // namespace host_test
