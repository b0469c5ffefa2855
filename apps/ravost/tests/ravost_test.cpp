// The uninstaller and the installer stand-in as real processes on a fresh machine: as root (the
// system account), as an administrator and as another account; the product's files and key, its
// installation record and the stand-in's record of its calls.
#include "ravost.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "msiexec/stored_password.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/sddl.h"
#include "win32/service.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using win32::testing::ChildOptions;
using win32::testing::ProgramRun;
using win32::testing::RunProgram;

constexpr char kCode[] = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
constexpr uid_t kAdmin = 1;  // in the group the machine names its administrators
constexpr uid_t kOther = 65534;
const ChildOptions kAsAdmin{.uid = kAdmin, .gid = kAdmin};
const ChildOptions kAsOther{.uid = kOther, .gid = kOther};

// The uninstaller's call of the installer with the password that the dialog accepted, in this
// process's own Ravost: the password reaches the stand-in as the dialog would hand it on.
TOLM_TEST_CHILD(LaunchWithPassword) {
  win32::registry::UseFlavourView();
  return Ravost().LaunchUninstall(false, args.at(0));
}

// The machine's service manager, which starts the installer service on an administrator's request.
TOLM_TEST_CHILD(InstallerServiceManager) { return win32::scm::RunManager({true}); }

// The installer with the arguments args, in a process of its own that the test does not wait for.
TOLM_TEST_CHILD(RunInstaller) {
  std::vector<char*> argv{const_cast<char*>(MSIEXEC_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(MSIEXEC_PATH, argv.data());
  return 121;
}

std::string WindowsPath(const std::string& posix) {
  std::string text = "\\\\?\\unix";
  for (char c : posix) text += c == '/' ? '\\' : c;
  return text;
}

class RavostTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(RunProgram(MACHINE_PATH, {"check"}).exitCode, 0);
    std::ofstream(root() / "machine/accounts", std::ios::app) << "admin_group=daemon\n";
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    const fs::path system = root() / "drive_c/Windows/System32";
    fs::create_directories(system);
    fs::create_symlink(MSIEXEC_PATH, system / "msiexec.exe");
    Reg({"add", "HKLM\\SOFTWARE\\Norvane\\Halvrin", "/v", "ProductCode", "/t", "REG_SZ", "/d",
         kCode});
    Install();
  }

  void Reg(std::vector<std::string> args) {
    args.push_back("/reg:32");
    args.push_back("/f");
    const ProgramRun run = RunProgram(REG_PATH, args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  void SetPassword(const std::string& stored) {
    Reg({"add", "HKLM\\SOFTWARE\\Norvane\\Halvrin", "/v", "UninstallationPassword", "/t", "REG_SZ",
         "/d", stored});
  }

  // The product's files, its key and the installation record that names them.
  void Install() {
    fs::create_directories(product() / "bin");
    std::ofstream(product() / "bin/Garrow.txt") << "x";
    for (fs::path p = product(); p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    Reg({"add", "HKLM\\SOFTWARE\\Norvane\\Halvrin\\Parts", "/v", "Engine", "/t", "REG_SZ", "/d",
         "1"});
    const fs::path records = root() / "drive_c/Windows/Installer/Products";
    fs::create_directories(records);
    const json record = {
        {"files", {"C:\\Program Files\\Norvane\\Product"}},
        {"keys", {{{"key", "HKLM\\SOFTWARE\\Norvane\\Halvrin\\Parts"}, {"view", 32}}}},
        {"closing_command", "\"" + WindowsPath(RAVOST_PATH) + "\" /finalize"}};
    std::ofstream(records / (std::string(kCode) + ".json")) << record.dump();
  }
  fs::path product() { return root() / "drive_c/Program Files/Norvane/Product"; }
  bool Installed() { return fs::exists(product() / "bin/Garrow.txt"); }

  ProgramRun Ravost(const std::vector<std::string>& args, const ChildOptions& options = {}) {
    ChildOptions withEnv = options;
    withEnv.extraEnv.push_back("QT_QPA_PLATFORM=offscreen");
    return RunProgram(RAVOST_PATH, args, withEnv);
  }

  std::vector<json> Calls() {
    std::vector<json> calls;
    std::ifstream in(root() / "drive_c/Windows/Installer/calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }
  bool WaitForCalls(size_t count) {
    return win32::testing::WaitFor([&] { return Calls().size() >= count; }, 30000);
  }
  // Until no installer process of this machine runs any more (it was started before the
  // uninstaller ended). Other tests' installers, the installer services of their machines among
  // them, run from the same program meanwhile: only one whose machine root is this one counts.
  bool WaitForNoInstaller() {
    const std::string mark = "TOLM_ROOT=" + root().string();
    return win32::testing::WaitFor([&] {
      DIR* proc = ::opendir("/proc");
      bool running = false;
      while (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
        char target[4096];
        const std::string folder = std::string("/proc/") + entry->d_name;
        const ssize_t n = ::readlink((folder + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, n) != MSIEXEC_PATH) continue;
        std::ifstream variables(folder + "/environ", std::ios::binary);
        for (std::string variable; std::getline(variables, variable, '\0');)
          if (variable == mark) running = true;
      }
      if (proc != nullptr) ::closedir(proc);
      return !running;
    });
  }
  // Until the closing step ran: the uninstaller's log says so.
  bool WaitForFinalize() {
    return win32::testing::WaitFor(
        [&] { return Log().find("Ravost::Run: Finalize") != std::string::npos; }, 30000);
  }
  std::string Log() {
    std::ifstream in(root() / "drive_c/ProgramData/Norvane/Log/Halvrin/Ravost.log",
                     std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           static_cast<uint8_t>(bytes[i + 1]) << 8));
    return win32::Utf16ToUtf8(text);
  }
  std::string InstallerLog() {
    std::ifstream in(root() / "drive_c/ProgramData/Norvane/Log/Halvrin/halvrin_msi.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The installer service as the machine's preparation registers it: demand start, the system
  // account.
  void RegisterInstallerService() {
    const std::string service = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\msiserver";
    for (const std::vector<std::string>& value :
         {std::vector<std::string>{"/v", "ImagePath", "/t", "REG_SZ", "/d",
                                   "\"C:\\Windows\\System32\\msiexec.exe\" /V"},
          {"/v", "Type", "/t", "REG_DWORD", "/d", "16"},
          {"/v", "Start", "/t", "REG_DWORD", "/d", "3"},
          {"/v", "ObjectName", "/t", "REG_SZ", "/d", "LocalSystem"}}) {
      std::vector<std::string> args = {"add", service};
      args.insert(args.end(), value.begin(), value.end());
      args.push_back("/f");
      const ProgramRun run = RunProgram(REG_PATH, args);
      ASSERT_EQ(run.exitCode, 0) << run.err;
    }
  }
  bool KeyGone() {
    return RunProgram(REG_PATH, {"query", "HKLM\\SOFTWARE\\Norvane\\Halvrin\\Parts", "/reg:32"})
               .exitCode != 0;
  }
};

TEST_F(RavostTest, TheShortSilentFormsAndTheLongOneAreTheSameOption) {
  size_t calls = 0;
  for (const std::string option : {"-s", "/s", "--silent", "/silent", "/SILENT"}) {
    if (!Installed()) Install();
    const ProgramRun run = Ravost({option});
    EXPECT_EQ(run.exitCode, 0) << option;
    ASSERT_TRUE(WaitForCalls(++calls)) << option;
    const json call = Calls().back();
    EXPECT_EQ(call["outcome"], "removed") << call.dump();
    EXPECT_EQ(call["arguments"],
              json({std::string("/X") + kCode, "/qb-!", "/L*v",
                    "C:\\ProgramData\\Norvane\\Log\\Halvrin\\halvrin_msi.log", "/quiet"}));
    EXPECT_FALSE(Installed()) << option;
    EXPECT_TRUE(KeyGone());
  }
}

TEST_F(RavostTest, SilentWithAPasswordSetStartsNothing) {
  SetPassword(stored_password::MakeSlowForm("pw", 1000));
  for (const ChildOptions& account : {kAsOther, kAsAdmin}) {
    EXPECT_EQ(Ravost({"/s"}, account).exitCode, 1);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(Installed());
  // The system account is never asked: it uninstalls, silently, without a dialog.
  EXPECT_EQ(Ravost({"/s"}).exitCode, 0);
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(Calls().back()["outcome"], "removed");
  EXPECT_FALSE(Installed());
}

TEST_F(RavostTest, CheckPasswordAnswersInItsExitCode) {
  const std::string stored = stored_password::MakeSaltedForm("right one", std::string(64, 'z'));
  struct Case {
    bool set;
    bool system;
    std::vector<std::string> args;
    int expected;
  };
  const Case cases[] = {
      {true, false, {"/check_password"}, 2},       {false, false, {"/check_password"}, 0},
      {true, true, {"/check_password"}, 0},        {true, false, {"/check_password=right one"}, 0},
      {true, false, {"/check_password=wrong"}, 2}, {true, true, {"/check_password=wrong"}, 0},
  };
  for (const Case& c : cases) {
    SetPassword(c.set ? stored : "");
    EXPECT_EQ(Ravost(c.args, c.system ? ChildOptions{} : kAsOther).exitCode, c.expected)
        << c.args[0] << " set " << c.set << " system " << c.system;
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RavostTest, WithoutAProductCodeOrAnInstallerNothingIsRemoved) {
  Reg({"delete", "HKLM\\SOFTWARE\\Norvane\\Halvrin", "/v", "ProductCode"});
  EXPECT_EQ(Ravost({"/s"}).exitCode, 1);
  EXPECT_NE(Log().find("Ravost::LaunchUninstall: Failed to read product code from registry"),
            std::string::npos)
      << Log();
  Reg({"add", "HKLM\\SOFTWARE\\Norvane\\Halvrin", "/v", "ProductCode", "/t", "REG_SZ", "/d",
       kCode});
  fs::remove(root() / "drive_c/Windows/System32/msiexec.exe");
  EXPECT_EQ(Ravost({"/s"}).exitCode, 1);
  EXPECT_NE(Log().find("Ravost::LaunchMsiExec: Failed to start msiexec.exe: 2"), std::string::npos)
      << Log();
  EXPECT_TRUE(Installed());
}

TEST_F(RavostTest, WithoutTheCustomizationReaderAndNoPasswordItUninstallsAtOnce) {
  const ProgramRun run = Ravost({});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(WaitForCalls(1));
  const json call = Calls().back();
  EXPECT_EQ(call["outcome"], "removed");
  EXPECT_EQ(call["arguments"].size(), 4u);  // no /quiet
  EXPECT_NE(Log().find("Failed to load 'Brenlow.dll'"), std::string::npos);
  // The installer ran the closing step: the uninstaller with "finalize".
  EXPECT_TRUE(WaitForFinalize());
  EXPECT_NE(InstallerLog().find("-- Removal completed successfully."), std::string::npos);
}

TEST_F(RavostTest, TheClosingStepReportsTheUninstallation) {
  HANDLE server = nullptr;
  std::mutex lock;
  std::vector<std::string> received;
  struct Context {
    std::mutex* lock;
    std::vector<std::string>* received;
  } context{&lock, &received};
  ASSERT_EQ(BexloRunServer(
                &server, "NORV_GALW_METRICS_PLUGIN_SERVER", BEXLO_SERVER_HOST,
                [](unsigned, const void* data, size_t length, HANDLE, void* c) {
                  auto* self = static_cast<Context*>(c);
                  std::lock_guard<std::mutex> guard(*self->lock);
                  self->received->emplace_back(static_cast<const char*>(data), length);
                  return 0;
                },
                &context, 0),
            0);
  EXPECT_EQ(Ravost({"/finalize"}).exitCode, 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !received.empty();
  }));
  BexloStopServer(server);
  EXPECT_EQ(Log().find("Failed to track uninstall"), std::string::npos) << Log();

  // Without the data-pipeline client in the map (and in the program's folder): the failure is
  // logged, the result is still 0.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll",
                                                  (root() / "missing/Ostrel_32.so").string()));
  const fs::path folder = root() / "uninstaller";
  fs::create_directories(folder);
  const fs::path build = fs::path(RAVOST_PATH).parent_path();
  for (const char* file : {"Ravost", "win32.so"}) fs::copy_file(build / file, folder / file);
  EXPECT_EQ(RunProgram((folder / "Ravost").string(), {"/finalize"}).exitCode, 0);
  EXPECT_NE(Log().find("Failed to load 'Ostrel_32.dll': "), std::string::npos) << Log();
}

TEST_F(RavostTest, APasswordWithSpacesAndQuotesReachesTheInstallerAsOneValue) {
  const std::string password = "my \"big\" pass\\ word\\";
  SetPassword(stored_password::MakeSlowForm(password, 1000));
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("LaunchWithPassword", {password})),
            0);
  ASSERT_TRUE(WaitForCalls(1));
  const json call = Calls().back();
  EXPECT_EQ(call["outcome"], "removed") << call.dump();
  EXPECT_EQ(call["arguments"].back(), "UNINSTALLATION_PASSWORD=<hidden>");
  EXPECT_FALSE(Installed());
  EXPECT_EQ(Calls().back().dump().find("big"), std::string::npos);
  EXPECT_EQ(InstallerLog().find("big"), std::string::npos);
  EXPECT_EQ(Log().find("big"), std::string::npos);
}

TEST_F(RavostTest, AWrongPasswordChangesNothing) {
  SetPassword(stored_password::MakeSlowForm("right", 1000));
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("LaunchWithPassword", {"wrong"})),
            0);
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(Calls().back()["outcome"], "wrong password");
  EXPECT_TRUE(Installed());
  EXPECT_FALSE(KeyGone());
  EXPECT_NE(InstallerLog().find("Removal refused: the uninstallation password is wrong."),
            std::string::npos);
}

// The stored form in the key for administrators alone: administrators are asked for the
// password against it (the installer as well), an ordinary account cannot read it and leaves the
// decision to the installer, which refuses that account anyway.
TEST_F(RavostTest, APasswordKeptForAdministratorsIsCheckedForThemAndLeftToTheInstallerForOthers) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      u"D:(A;OICI;GA;;;BA)(A;OICI;GA;;;SY)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES adminsOnly{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, stored_password::kKey, 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, &adminsOnly, &key, nullptr),
            ERROR_SUCCESS);
  LocalFree(descriptor);
  const std::u16string stored =
      win32::Utf8ToUtf16(stored_password::MakeSlowForm("right one", 1000));
  ASSERT_EQ(RegSetValueExW(key, stored_password::kValueName, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(stored.c_str()),
                           static_cast<DWORD>((stored.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(win32::registry::PrepareUserHive(kAdmin), ERROR_SUCCESS);
  ASSERT_EQ(win32::registry::PrepareUserHive(kOther), ERROR_SUCCESS);
  const struct {
    const char* who;
    ChildOptions account;
    const char* password;
    int expected;
  } cases[] = {
      {"an administrator, wrong", kAsAdmin, "/check_password=wrong", 2},
      {"an administrator, right", kAsAdmin, "/check_password=right one", 0},
      {"an ordinary account, wrong", kAsOther, "/check_password=wrong", 0},
      {"the system account, wrong", {}, "/check_password=wrong", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ravost({c.password}, c.account).exitCode, c.expected) << c.who << "\n" << Log();
  // The installer checks a given password against the same form.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("LaunchWithPassword", {"wrong"})),
            0);
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(Calls().back()["outcome"], "wrong password");
  EXPECT_TRUE(Installed());
}

TEST_F(RavostTest, TheInstallerRefusesAnOrdinaryAccount) {
  const ProgramRun run = Ravost({"/s"}, kAsOther);
  EXPECT_EQ(run.exitCode, 0);  // the uninstaller started the installer
  EXPECT_TRUE(WaitForNoInstaller());
  EXPECT_TRUE(Installed());
  EXPECT_FALSE(KeyGone());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RavostTest, TheInstallerTakesItsArgumentsApartSafely) {
  struct Case {
    std::vector<std::string> args;
    int expected;
  };
  const Case cases[] = {
      {{}, 1639},
      {{"/X"}, 1639},
      {{"/Xnot-a-code"}, 1639},
      {{"/X", kCode, "/bogus"}, 1639},
      {{"/X{11111111-2222-3333-4444-555555555555}", "/quiet"}, 1605},
      {{"=value", std::string("/X") + kCode}, 1639},
  };
  for (const Case& c : cases) {
    // The exit status keeps the low byte of the installer's code.
    EXPECT_EQ(RunProgram(MSIEXEC_PATH, c.args).exitCode, c.expected & 0xFF) << json(c.args).dump();
  }
  EXPECT_TRUE(Installed());
  // An installation record that another account could have changed is not used.
  fs::permissions(root() / "drive_c/Windows/Installer/Products" / (std::string(kCode) + ".json"),
                  fs::perms(0666));
  EXPECT_EQ(RunProgram(MSIEXEC_PATH, {std::string("/X") + kCode}).exitCode, 1605 & 0xFF);
  EXPECT_TRUE(Installed());
  const ProgramRun help = RunProgram(MSIEXEC_PATH, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: msiexec"), std::string::npos);
}

// An administrator other than the system account cannot change the system's files and keys: its
// installer hands the removal to the installer service, which the service manager starts on
// demand as the system account and which checks the password for that administrator.
TEST_F(RavostTest, AnAdministratorsRemovalIsCarriedOutByTheInstallerService) {
  ASSERT_NO_FATAL_FAILURE(RegisterInstallerService());
  // Root's log folder, as the machine's programs leave it: only the service may write there.
  const fs::path logs = root() / "drive_c/ProgramData/Norvane/Log/Halvrin";
  fs::create_directories(logs);
  const pid_t manager = win32::testing::SpawnChild("InstallerServiceManager", {});
  ASSERT_TRUE(win32::testing::WaitFor([] { return win32::scm::IsManagerRunning(); }));
  SetPassword(stored_password::MakeSlowForm("right", 1000));
  const std::string remove = std::string("/X") + kCode;
  const std::string log = "C:\\ProgramData\\Norvane\\Log\\Halvrin\\halvrin_msi.log";
  struct Case {
    std::vector<std::string> properties;
    int expected;
    const char* outcome;
  };
  const Case cases[] = {
      {{}, 1603, "wrong password"},  // the system account alone goes without one
      {{"UNINSTALLATION_PASSWORD=wrong"}, 1603, "wrong password"},
      {{"UNINSTALLATION_PASSWORD=right"}, 0, "removed"},
  };
  size_t calls = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {remove, "/qb-!", "/L*v", log};
    args.insert(args.end(), c.properties.begin(), c.properties.end());
    EXPECT_EQ(RunProgram(MSIEXEC_PATH, args, kAsAdmin).exitCode, c.expected & 0xFF) << c.outcome;
    ASSERT_TRUE(WaitForCalls(++calls));
    EXPECT_EQ(Calls().back()["outcome"], c.outcome);
    EXPECT_EQ(Calls().back()["uid"], kAdmin);
    if (c.expected != 0) {
      EXPECT_TRUE(Installed());
      EXPECT_FALSE(KeyGone());
    }
  }
  EXPECT_FALSE(Installed());
  EXPECT_TRUE(KeyGone());
  // The service ran the closing step and logged the removal; no password in either record.
  EXPECT_TRUE(WaitForFinalize());
  EXPECT_NE(InstallerLog().find("started by the installer service for uid 1"), std::string::npos)
      << InstallerLog();
  EXPECT_NE(InstallerLog().find("-- Removal completed successfully."), std::string::npos);
  EXPECT_EQ(InstallerLog().find("right"), std::string::npos);
  for (const json& call : Calls()) EXPECT_EQ(call.dump().find("right"), std::string::npos);
  // An ordinary account is refused by its own installer before anything reaches the service.
  EXPECT_EQ(RunProgram(MSIEXEC_PATH, {remove, "UNINSTALLATION_PASSWORD=right"}, kAsOther).exitCode,
            1625 & 0xFF);
  EXPECT_EQ(Calls().size(), calls);
  EXPECT_EQ(win32::scm::ShutdownManager(), 0u);
  EXPECT_EQ(win32::testing::WaitChild(manager, 30000), 0);
}

// At the machine's start the service manager may come up after an administrator's installer has
// asked it for the installer service: the request that found no manager is asked again, and the
// removal is carried out once the manager runs, instead of waiting for a service that nobody
// starts.
TEST_F(RavostTest, AnAdministratorsRemovalWaitsForTheServiceManagerToComeUp) {
  ASSERT_NO_FATAL_FAILURE(RegisterInstallerService());
  fs::create_directories(root() / "drive_c/ProgramData/Norvane/Log/Halvrin");
  SetPassword(stored_password::MakeSlowForm("right", 1000));
  // In the manager's place, a socket that takes the installer's start request and drops it
  // unanswered, as a manager that is not up yet leaves it.
  const fs::path socketPath = win32::scm::SocketPath();
  fs::create_directories(socketPath.parent_path());
  fs::remove(socketPath);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  const pid_t installer = win32::testing::SpawnChild(
      "RunInstaller",
      {std::string("/X") + kCode, "/qb-!", "/L*v",
       "C:\\ProgramData\\Norvane\\Log\\Halvrin\\halvrin_msi.log", "UNINSTALLATION_PASSWORD=right"},
      kAsAdmin);
  ASSERT_GT(installer, 0);
  pollfd asked{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&asked, 1, 30000), 1) << "the installer did not ask for the service";
  const int request = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(request, 0);
  ::close(request);
  ::close(listener);
  fs::remove(socketPath);

  // The manager comes up; the installer's next request starts the service, which removes.
  const pid_t manager = win32::testing::SpawnChild("InstallerServiceManager", {});
  ASSERT_TRUE(win32::testing::WaitFor([] { return win32::scm::IsManagerRunning(); }));
  EXPECT_EQ(win32::testing::WaitChild(installer, 60000), 0) << InstallerLog();
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(Calls().back()["outcome"], "removed");
  EXPECT_EQ(Calls().back()["uid"], kAdmin);
  EXPECT_FALSE(Installed());
  EXPECT_TRUE(KeyGone());
  EXPECT_NE(InstallerLog().find("started by the installer service for uid 1"), std::string::npos)
      << InstallerLog();
  EXPECT_TRUE(WaitForFinalize());
  EXPECT_EQ(win32::scm::ShutdownManager(), 0u);
  EXPECT_EQ(win32::testing::WaitChild(manager, 30000), 0);
}

}  // namespace
