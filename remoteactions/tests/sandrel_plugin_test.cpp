// The remote-action plug-in Sandrel in a real Garrow beside the store Zorvel, the
// client-authentication service Quessa and the metrics plug-in Dulvane, with the back-end
// simulator taking only the tokens its token endpoint issued and the machine account logged in:
// orders placed in the simulator come in with the store's synchronisation, run through the
// plug-in's own executor (scripted programs stand in for the scanner and the hotfix installer) and
// come back as the store's patches and as status messages at the ingestion service.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keltra/zendra_api.h"
#include "norv/win32_registry.h"
#include "quessa_fixture.h"
#include "remoteactions/start_scan_event.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kMachine[] = "S-1-5-18";
constexpr uid_t kOtherAccount = 65534;
constexpr char16_t kLocalScanTrigger[] = u"windows.local_actions.scan_for_malware.trigger";
constexpr char16_t kLocalScanAcknowledged[] =
    u"status.windows.local_actions.scan_for_malware.trigger";
constexpr char16_t kControllerType[] =
    u"status.windows.remote_actions.controllers.full_network_isolation.type";

bool WaitLong(const std::function<bool()>& condition, int timeoutMs = 90000) {
  return win32::testing::WaitFor(condition, timeoutMs);
}

// Another account signals the start-scan event by its name.
TOLM_TEST_CHILD(SignalStartScan) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, remoteactions::kStartScanEventName);
  if (event == nullptr) return 2;
  const bool set = SetEvent(event);
  CloseHandle(event);
  return set ? 0 : 3;
}

// Another account writes an order into the machine's pending table; the store's answer.
TOLM_TEST_CHILD(WritePending) {
  int error = 0;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"intruder", &error);
  if (handle == nullptr) return 100 + error;
  const int result = TolmZendra_SetObjectFromStringUtf8(
      handle, u"windows.remote_actions_pending.id_900",
      R"({"isolate_from_network":{"trigger":900,"command_id":9000}})");
  TolmZendra_CloseHandle(handle);
  return result;
}

// The software updater's stand-in, on the test's machine root.
TOLM_TEST_CHILD(RunTrabo) {
  execl(TRABO_PATH, TRABO_PATH, static_cast<char*>(nullptr));
  return 127;
}

class SandrelTest : public quessa_test::QuessaTest {
 protected:
  std::vector<std::string> BackendArguments() const override {
    return {"--install", "--issued-tokens"};
  }

  void SetUp() override {
    QuessaTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_32.dll", QUILLET_32_PATH));
    // The plug-in's whole log in one file, so that its starts can be counted.
    for (REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_32KEY}}) {
      Win32Registry registry;
      registry.SetViewFlags(view);
      constexpr char16_t kLogging[] =
          u"SOFTWARE\\Norvane\\TOLM\\Logging\\OBRIK\\RemoteActionHandlerPlugin";
      ASSERT_TRUE(registry.CreateKey(kLogging));
      ASSERT_TRUE(registry.WriteDword(kLogging, u"LogMaxSizeKB", 64 * 1024));
    }
    records_ = root() / "drive_c/Records";
    fs::create_directories(records_);
    install_ = root() / "drive_c/Program Files/Norvane/Halvrin";
    fs::create_directories(install_);
    Import(
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Halvrin]\r\n"
        u"\"InstallPath\"=\"C:\\\\Program Files\\\\Norvane\\\\Halvrin\"\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Halvrin\\Hotfixes]\r\n"
        u"\"HotfixCommand\"=\"C:\\\\Program Files\\\\Norvane\\\\Halvrin\\\\hotfix.exe\"\r\n");
    // The scanner stand-in records each scan and finds nothing; the hotfix installer appends its
    // URL, takes 2 s for a URL with "slow" in it and stays for one with "long".
    WriteProgram("Tavrel",
                 "#!/bin/sh\necho scan >> \"" + (records_ / "scans").string() + "\"\nexit 0\n");
    WriteProgram("hotfix", "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"" +
                               (records_ / "hotfix.urls").string() +
                               "\"\ncase \"$2\" in *long*) echo $$ > \"" +
                               (records_ / "hotfix.pid").string() +
                               "\"; exec sleep 3600;; *slow*) sleep 2;; esac\nexit 0\n");
  }

  void TearDown() override {
    // A hotfix left running when its host stopped.
    std::ifstream pidFile(records_ / "hotfix.pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 0) ::kill(pid, SIGKILL);
    QuessaTest::TearDown();
  }

  static void Import(const std::u16string& text) {
    ASSERT_EQ(win32::registry::ImportRegText(u"Windows Registry Editor Version 5.00\r\n\r\n" + text,
                                             KEY_WOW64_32KEY),
              ERROR_SUCCESS);
  }
  static void SetConfig(const std::u16string& config) {
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    ASSERT_TRUE(registry.WriteString(u"SOFTWARE\\Norvane\\Halvrin", u"Config", config));
  }
  void WriteProgram(const std::string& file, const std::string& text) {
    std::ofstream(install_ / file) << text;
    ::chmod((install_ / file).c_str(), 0755);
  }
  std::vector<std::string> RecordLines(const std::string& name) {
    std::ifstream in(records_ / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Started after the store unless `alone` (a host without the store).
  void RegisterSandrel(bool alone = false) {
    host_test::Registration sandrel;
    sandrel.key = u"Sandrel";
    sandrel.name = u"Sandrel";
    sandrel.dllName = WindowsPath(SANDREL_PATH);
    // After the data pipeline too: a status message sent before its channel is served is lost
    // (the report of an action that a stop ended goes out at once at the next start).
    if (!alone) sandrel.dependOnModules = {u"100\\Zendra", u"100\\Dulvane"};
    // The host waits for its main function before it stops the store, so that the results of
    // the actions that a stop ends are stored.
    sandrel.dwords = {{u"IsolatedStop", 1}};
    Register(100, sandrel);
  }

  // The store (with the machine's data pipeline pointed at the simulator), Quessa, Dulvane and
  // Sandrel registered in the service family's host.
  void RegisterServices() {
    RegisterStore();
    AddAccount("machine-uuid", "machine-password");
    pid_t store = StartStore();
    PointDataPipelineAtBackend();
    ASSERT_EQ(StopStore(store), 0);
    RegisterQuessa();
    RegisterDulvane(DULVANE_PATH);
    RegisterSandrel();
  }

  // Starts the host and waits until the plug-in has started `starts` times in all; the host's pid.
  pid_t Start(size_t starts = 1) {
    pid_t host = StartServices();
    EXPECT_TRUE(WaitLong([&] { return CountInSandrelLog("Starting: ") >= starts; }))
        << starts << " starts expected, " << CountInSandrelLog("Starting: ") << " seen\n"
        << ReadLog(u"Hoster").substr(
               ReadLog(u"Hoster").size() > 6000 ? ReadLog(u"Hoster").size() - 6000 : 0);
    return host;
  }
  void LogIn() { ASSERT_EQ(Login(kMachine, "machine-uuid", "machine-password"), 0) << QuessaLog(); }

  static std::string SandrelLog() {
    auto path =
        win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\OBRIK\\RemoteActionHandlerPlugin.log");
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           static_cast<uint8_t>(bytes[i + 1]) << 8));
    return win32::Utf16ToUtf8(text);
  }
  static size_t CountInSandrelLog(const std::string& text) {
    const std::string log = SandrelLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // A handle of the test's own on the machine's settings.
  TolmZendraHandle Handle() {
    if (handle_ == nullptr) {
      int error = 0;
      handle_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
      EXPECT_NE(handle_, nullptr) << error;
    }
    return handle_;
  }
  void CloseHandle() {
    if (handle_ != nullptr) TolmZendra_CloseHandle(handle_);
    handle_ = nullptr;
  }
  int64_t ReadInt(const char16_t* path, int64_t fallback = -1) {
    int error = 0;
    return TolmZendra_GetInt64(Handle(), path, fallback, &error);
  }
  std::string ReadString(const char16_t* path) {
    int error = 0;
    char* text = TolmZendra_GetStringUtf8(Handle(), path, "", &error);
    std::string value = text != nullptr ? text : "";
    if (text != nullptr) TolmZendra_FreeString(text);
    return error == 0 ? value : "(error " + std::to_string(error) + ")";
  }

  json PlaceOrder(const std::string& action, const json& params = nullptr) {
    json body = {{"action", action}};
    if (!params.is_null()) body["params"] = params;
    auto reply = Backend().Control("POST", "/_sim/products/vessa/orders", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }
  json Orders() {
    auto reply = Backend().Control("GET", "/_sim/products/vessa/orders");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }
  // Asks the store to synchronise now; true when it took the request.
  bool Synchronize() { return TolmZendra_Synchronize(Handle()) == 0; }
  // Synchronises until the condition on the order list holds.
  // (The list is asked a few times a second: each look is a request to the simulator.)
  bool WaitForOrders(const std::function<bool(const json&)>& condition, int timeoutMs = 120000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      json orders = Orders();
      if (orders.is_array() && condition(orders)) return true;
      Synchronize();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // The order's done entry and final record came back in patches, its last status message is
  // final and its member has left the base.
  static bool Finished(const json& order) {
    return order.contains("done") && order.contains("record") && !order["pending"].get<bool>() &&
           order["record"].value("state", -1) == 3 && !order["statuses"].empty() &&
           order["statuses"].back().value("status", "") != "Ongoing";
  }
  std::string Logs() { return SandrelLog() + ReadLog(u"Hoster"); }

  fs::path records_;
  fs::path install_;

 private:
  TolmZendraHandle handle_ = nullptr;
};

TEST_F(SandrelTest, AStopWhileTheStoreIsNotRunningEndsTheMainFunctionWithoutWorkers) {
  RegisterSandrel(/*alone=*/true);
  pid_t host = StartGarrow({"-app"});
  ASSERT_TRUE(WaitLong([] { return CountInSandrelLog("Starting: ") == 1; })) << ReadLog(u"Hoster");
  EXPECT_EQ(StopServices(host), 0);
  const std::string log = SandrelLog();
  EXPECT_NE(log.find("Exit requested before connection is done"), std::string::npos) << log;
  EXPECT_NE(ReadLog(u"Hoster").find("[100\\Sandrel] PluginMain << return failed"),
            std::string::npos)
      << ReadLog(u"Hoster");
  // Nothing ran beyond the attempts: no pass, no scheduler, no stop of a running main.
  EXPECT_EQ(log.find("Stopped: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Checking pending remote actions"), std::string::npos) << log;
}

struct ConfigCase {
  const char* name;
  const char16_t* config;  // null: no value
  const char* type;        // empty: nothing written
};
void PrintTo(const ConfigCase& value, std::ostream* out) { *out << value.name; }

class SandrelConfigTest : public SandrelTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(SandrelConfigTest, TheInstallationsConfigNamesTheNetworkIsolationController) {
  if (GetParam().config != nullptr) SetConfig(GetParam().config);
  RegisterServices();
  pid_t host = Start();
  // The controller type is written by the second task of the start; the pass before it (with
  // the synchronisation stamp) or the scan trigger's check show that the start is through.
  ASSERT_TRUE(WaitLong([&] {
    return !std::string(GetParam().type).empty() ? ReadString(kControllerType) == GetParam().type
                                                 : CountInSandrelLog("Starting: ") == 1;
  })) << Logs();
  EXPECT_EQ(StopServices(host), 0);
  host = Start(2);
  EXPECT_EQ(ReadString(kControllerType),
            std::string(GetParam().type).empty() ? "(error 10)" : GetParam().type);
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
}

INSTANTIATE_TEST_SUITE_P(Configs, SandrelConfigTest,
                         ::testing::Values(ConfigCase{"UpperCaseObrik", u"OBRIK", "obrik-zendra"},
                                           ConfigCase{"Empty", u"", ""},
                                           ConfigCase{"RunCommandDefault", u"default", ""},
                                           ConfigCase{"Missing", nullptr, ""}),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SandrelTest, EachSignalOfTheStartScanEventByAnotherAccountRunsOneLocalScan) {
  RegisterServices();
  pid_t host = Start();
  // The event exists once the plug-in has made it, some time after its start is logged.
  ASSERT_TRUE(WaitLong([] {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, remoteactions::kStartScanEventName);
    if (event == nullptr) return false;
    ::CloseHandle(event);
    return true;
  })) << Logs();
  for (int signal = 1; signal <= 3; ++signal) {
    ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                  "SignalStartScan", {}, {.uid = kOtherAccount, .gid = kOtherAccount})),
              0);
    // Each signal is seen before the next: the trigger and the scan's acknowledgement.
    ASSERT_TRUE(WaitLong([&] {
      return ReadInt(kLocalScanTrigger, 0) == signal &&
             ReadInt(kLocalScanAcknowledged, 0) == signal;
    })) << signal
        << Logs();
    EXPECT_EQ(RecordLines("scans").size(), static_cast<size_t>(signal));
  }
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
  // A local scan has no command: no status message is sent for it.
  EXPECT_EQ(CountInSandrelLog("Sending alert to PELMO"), 0u) << SandrelLog();
}

TEST_F(SandrelTest, AnIsolateOrderOfTheBackEndRunsAndComesBackInThePatchesAndStatusMessages) {
  RegisterServices();
  pid_t host = Start();
  LogIn();
  const json order = PlaceOrder("isolate_from_network");
  ASSERT_TRUE(order.is_object());
  ASSERT_TRUE(WaitForOrders([](const json& orders) { return Finished(orders.at(0)); }))
      << Orders().dump() << Logs();
  const json placed = Orders().at(0);
  EXPECT_EQ(placed["record"]["result"]["status"], "Finished") << placed.dump();
  EXPECT_EQ(placed["record"]["result"]["task_status"], "Success") << placed.dump();
  EXPECT_EQ(placed["record"]["state"], 3) << placed.dump();
  EXPECT_EQ(placed["done"], (json{{"command_id", order["command_id"]},
                                  {"instruction", "ISOLATE_FROM_NETWORK"},
                                  {"status", "Finished"},
                                  {"task_status", "Success"}}));
  EXPECT_EQ(placed["statuses"].back(), (json{{"command", order["command_id"]},
                                             {"instruction", "ISOLATE_FROM_NETWORK"},
                                             {"status", "Finished"},
                                             {"taskstatus", "Success"}}));
  EXPECT_FALSE(placed["pending"].get<bool>());
  int error = 0;
  EXPECT_TRUE(
      TolmZendra_GetBool(Handle(), u"windows.firewall.network_isolation.enabled", false, &error));
  EXPECT_EQ(error, 0);
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(SandrelTest, ASoftwareUpdateScanOrderIsAnsweredByTheUpdater) {
  RegisterServices();
  const pid_t trabo = win32::testing::SpawnChild("RunTrabo");
  pid_t host = Start();
  LogIn();
  const json order = PlaceOrder("scan_for_software_updates");
  ASSERT_TRUE(order.is_object());
  ASSERT_TRUE(WaitForOrders([](const json& orders) { return Finished(orders.at(0)); }))
      << Orders().dump() << Logs();
  const json placed = Orders().at(0);
  EXPECT_EQ(placed["done"], (json{{"command_id", order["command_id"]},
                                  {"instruction", "SCAN_ONLY_MISSING_SOFTWARE_UPDATES"},
                                  {"status", "Finished"},
                                  {"task_status", "Success"}}));
  EXPECT_EQ(placed["statuses"].front().value("status", ""), "Ongoing") << placed.dump();
  EXPECT_EQ(placed["statuses"].back().value("taskstatus", ""), "Success") << placed.dump();
  const int64_t start =
      ReadInt(u"windows.software_updater.remote_operations.scan_for_updates.start");
  EXPECT_GT(start, 0);
  EXPECT_EQ(ReadInt(u"windows.software_updater.remote_operations.scan_for_updates.ack"), start);
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
  ::kill(trabo, SIGTERM);
  EXPECT_EQ(win32::testing::WaitChild(trabo, 30000), 0);
}

TEST_F(SandrelTest, ANonAdministratorCannotWriteThePendingTable) {
  RegisterServices();
  pid_t host = Start();
  const int result = win32::testing::WaitChild(
      win32::testing::SpawnChild("WritePending", {}, {.uid = kOtherAccount, .gid = kOtherAccount}));
  EXPECT_NE(result, 0) << "the store took the write";
  int error = 0;
  EXPECT_EQ(TolmZendra_GetType(Handle(), u"windows.remote_actions_pending.id_900", &error), 0);
  // Had it been taken, the pass that a change of the table starts would have run it.
  EXPECT_EQ(CountInSandrelLog("Executing: "), 0u) << SandrelLog();
  // The default document's value (false), or none: never isolated.
  int read = 0;
  EXPECT_FALSE(
      TolmZendra_GetBool(Handle(), u"windows.firewall.network_isolation.enabled", false, &read));
  EXPECT_TRUE(read == 0 || read == 10) << read;
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(SandrelTest, AStopDuringALongActionFailsItBeforeMainReturnsAndReportsItAtTheNextStart) {
  RegisterServices();
  pid_t host = Start();
  LogIn();
  const json order = PlaceOrder("install_hotfix", {{"url", "https://hotfix.example/long"}});
  ASSERT_TRUE(WaitLong([&] {
    Synchronize();
    return RecordLines("hotfix.urls").size() == 1;
  })) << Logs();
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
  // The main function returned after the record's failure was stored.
  const size_t stopped = SandrelLog().find("Stopped: ");
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_NE(SandrelLog().find("hotfix failed to execute"), std::string::npos);
  host = Start(2);
  // The record says so before anything of the next start could change it: state 2 and failed,
  // or already reported.
  // Its done entry stays until the store has synchronised it: the patches carry it.
  ASSERT_TRUE(WaitForOrders([](const json& orders) { return Finished(orders.at(0)); }))
      << Orders().dump() << Logs();
  const json placed = Orders().at(0);
  // The next start found the record in state 2, not still executing.
  EXPECT_EQ(CountInSandrelLog("was executing when the plug-in stopped"), 0u) << SandrelLog();
  EXPECT_EQ(placed["record"]["result"]["status"], "Failed") << placed.dump();
  EXPECT_EQ(placed["record"]["result"]["task_status"], "InternalError") << placed.dump();
  EXPECT_EQ(placed["done"]["status"], "Failed") << placed.dump();
  EXPECT_EQ(placed["statuses"].back()["status"], "Failed") << placed.dump();
  EXPECT_EQ(RecordLines("hotfix.urls").size(), 1u);
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(SandrelTest, OrdersOfEveryShapeLeaveThePluginRunning) {
  RegisterServices();
  pid_t host = Start();
  LogIn();
  const std::vector<std::pair<std::string, std::string>> members = {
      {"id_a", "1"},
      {"id_b", "[]"},
      {"id_c", "{}"},
      {"id_d", R"({"isolate_from_network": 5})"},
      {"id_e", R"({"isolate_from_network": {"trigger": "x", "command_id": 1}})"},
      {"id_f", R"({"isolate_from_network": {"trigger": 1e300, "command_id": 1}})"},
      {"id%2Eg", R"({"isolate_from_network": {"trigger": 7, "command_id": 7}})"},
      {"id_h", R"({"bad.name": {"trigger": 8, "command_id": 8}})"},
      {"id_i", R"({"isolate_from_network": {"trigger": 18446744073709551615, "command_id": 1}})"},
      {"id_j", R"({"isolate_from_network": [[[[[[[[[[1]]]]]]]]]]})"}};
  for (const auto& [name, value] : members)
    ASSERT_EQ(Backend().Control("PUT", "/_sim/products/vessa/orders/raw/" + name, value).status,
              200)
        << name;
  // A good order after them still runs: the plug-in has read every member on its way.
  PlaceOrder("release_from_network_isolation");
  ASSERT_TRUE(WaitForOrders([](const json& orders) { return Finished(orders.back()); }))
      << Orders().dump() << Logs();
  EXPECT_GE(CountInSandrelLog("pending remote action"), 1u);
  EXPECT_EQ(CountInSandrelLog("Stopped: "), 0u);
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
}

// A descriptor of a process itself, opened while it is known to run: its number passes to
// another process once it has ended and been reaped (on a busy machine within seconds), the
// descriptor never does. `fd` is -1 when it could not be opened.
struct ProcessFd {
  explicit ProcessFd(pid_t pid)
      : fd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}
  ~ProcessFd() {
    if (fd >= 0) ::close(fd);
  }
  ProcessFd(const ProcessFd&) = delete;
  ProcessFd& operator=(const ProcessFd&) = delete;
  const int fd;
};

// Whether the process still runs (one that has ended, even unreaped, does not).
bool Running(const ProcessFd& process) {
  pollfd ended{process.fd, POLLIN, 0};
  return process.fd >= 0 && ::poll(&ended, 1, 0) == 0;
}

// The host is killed while an order's scan runs and another order is placed while it is down:
// the next start ends the scanner that the killed host left behind before it could report
// anything, fails the order, and both orders' done entries reach the back end.
TEST_F(SandrelTest, AScanLeftRunningByAKilledHostIsEndedAndItsOrderFailsWithItsDoneEntry) {
  // The scanner stand-in writes its process id, waits to be released and then reports an
  // infection, as a scan that quarantined something would.
  WriteProgram("Tavrel", "#!/bin/sh\necho $$ > \"" + (records_ / "scan.pid").string() +
                             "\"\nwhile [ ! -e \"" + (records_ / "release").string() +
                             "\" ]; do sleep 0.1; done\necho infection >> \"" +
                             (records_ / "reports").string() + "\"\nexit 3\n");
  RegisterServices();
  pid_t host = Start();
  LogIn();
  const json scan = PlaceOrder("scan_for_malware");
  ASSERT_TRUE(WaitLong([&] {
    Synchronize();
    return !RecordLines("scan.pid").empty();
  })) << Logs();
  const pid_t scannerPid = std::stoi(RecordLines("scan.pid").at(0));
  // The scanner waits to be released, so the descriptor opened now is its own.
  const ProcessFd scanner(scannerPid);
  ASSERT_GE(scanner.fd, 0) << Logs();
  // The kill comes once the record holds the scanner's process id, which the plug-in writes right
  // after the start: a kill between the two leaves a program that no later start can name.
  constexpr char16_t kProcessMark[] =
      u"windows.remote_actions.scan_for_malware.internal.process_id";
  ASSERT_TRUE(WaitLong([&] { return ReadInt(kProcessMark) == scannerPid; })) << Logs();
  // The store answers reads with a change before it is on its disk, and the kill would take the
  // change with it: the same value written again is answered once the store's earlier changes
  // are durable.
  ASSERT_EQ(TolmZendra_SetInt64(Handle(), kProcessMark, scannerPid), 0) << Logs();
  CloseHandle();
  ::kill(host, SIGKILL);
  EXPECT_EQ(WaitGarrow(host, 30000), 128 + SIGKILL);
  ASSERT_TRUE(Running(scanner));
  const json isolate = PlaceOrder("isolate_from_network");
  host = Start(2);
  ASSERT_TRUE(WaitForOrders([](const json& orders) {
    return orders.size() == 2 && Finished(orders.at(0)) && Finished(orders.at(1));
  })) << Orders().dump()
      << Logs();
  EXPECT_FALSE(Running(scanner));
  std::ofstream(records_ / "release") << "go";
  const json orders = Orders();
  EXPECT_EQ(orders.at(0)["done"], (json{{"command_id", scan["command_id"]},
                                        {"instruction", "SCAN_NOW"},
                                        {"status", "Failed"},
                                        {"task_status", "InternalError"}}))
      << orders.dump();
  EXPECT_EQ(orders.at(0)["statuses"].back().value("taskstatus", ""), "InternalError");
  EXPECT_EQ(orders.at(1)["done"].value("task_status", ""), "Success") << orders.dump();
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
  // The scanner never got to report: it was ended, not left to go on.
  EXPECT_TRUE(RecordLines("reports").empty());
}

// The host is killed at random moments (the seed is printed) while 20 hotfix orders run, some of
// them 2 s long, and started again until every order is done: no URL runs twice, every outcome
// that came back for an order (record, done entry, status messages) is the same one, and it is
// "Success" only for an order whose URL ran.
TEST_F(SandrelTest, HotfixOrdersRunAtMostOnceAcrossKillsOfTheHost) {
  RegisterServices();
  pid_t host = Start();
  LogIn();
  std::map<int64_t, std::string> urls;  // command id -> URL
  int64_t lastTrigger = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string url = "https://hotfix.example/" +
                            std::string(i % 3 == 0 ? "slow-" : "quick-") + std::to_string(i);
    const json order = PlaceOrder("install_hotfix", {{"url", url}});
    urls[order["command_id"].get<int64_t>()] = url;
    lastTrigger = order["trigger"].get<int64_t>();
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Every order has left the base with its done entry at the back end, and the record's last
  // request is idle again: one group runs its requests one at a time in trigger order.
  auto allDone = [&](const json& orders) {
    for (const json& order : orders)
      if (order["pending"].get<bool>() || !order.contains("done")) return false;
    return ReadInt(u"windows.remote_actions.install_hotfix.trigger", 0) == lastTrigger &&
           ReadInt(u"windows.remote_actions.install_hotfix.state", 0) == 3;
  };
  size_t starts = 1;
  int kills = 0;
  for (int kill = 0; kill < 6 && !allDone(Orders()); ++kill, ++kills) {
    Synchronize();
    // A kill at a random moment of the orders' lives, once past 15 s of a start.
    const int waitMs = kill == 2 ? 16000 : std::uniform_int_distribution<int>(100, 5000)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    CloseHandle();
    ::kill(host, SIGKILL);
    EXPECT_EQ(WaitGarrow(host, 30000), 128 + SIGKILL);
    host = Start(++starts);
  }
  ASSERT_TRUE(WaitForOrders(allDone, 300000)) << Orders().dump() << Logs();
  std::map<std::string, int> runs;
  for (const std::string& url : RecordLines("hotfix.urls")) ++runs[url];
  size_t failed = 0;
  for (const json& order : Orders())
    failed += order.contains("done") && order["done"].value("task_status", "") != "Success";
  std::cout << "seed " << seed << ": " << kills << " kills while orders ran, " << runs.size()
            << " hotfixes started, " << failed << " orders failed\n";
  for (const auto& [url, count] : runs) EXPECT_EQ(count, 1) << url;
  // The logs of every start go with the first order found wrong: they tell which start reported
  // what, across the kills.
  std::string logs = Logs();
  auto logsOnce = [&] { return std::exchange(logs, std::string()); };
  for (const json& order : Orders()) {
    const std::string url = urls.at(order["command_id"].get<int64_t>());
    std::set<std::string> outcomes;
    if (order.contains("done")) outcomes.insert(order["done"].value("task_status", ""));
    // A record is final in state 2 or 3; a patch may have caught one while its result was being
    // written.
    const int recordState = order.contains("record") ? order["record"].value("state", -1) : -1;
    if ((recordState == 2 || recordState == 3) && order["record"].contains("result") &&
        order["record"]["result"].value("status", "") != "Ongoing")
      outcomes.insert(order["record"]["result"].value("task_status", ""));
    for (const json& message : order["statuses"])
      if (message.value("status", "") != "Ongoing")
        outcomes.insert(message.value("taskstatus", ""));
    EXPECT_LE(outcomes.size(), 1u) << order.dump() << (outcomes.size() > 1 ? logsOnce() : "");
    for (const std::string& outcome : outcomes) {
      const bool known = outcome == "Success" || outcome == "InternalError";
      EXPECT_TRUE(known) << order.dump() << (known ? "" : logsOnce());
      if (outcome == "Success") {
        EXPECT_EQ(runs.count(url), 1u) << order.dump() << (runs.count(url) == 1 ? "" : logsOnce());
      }
    }
  }
  CloseHandle();
  EXPECT_EQ(StopServices(host), 0);
}

}  // namespace
