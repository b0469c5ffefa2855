// The program Tavrel running whole scans on fresh machine roots, with the engine stand-in, the
// real settings store, session receivers of the notices and the gaming-mode library: its console
// in a pseudo-terminal of 120 columns, the control events typed there, the report files, the
// last-scan status, the cancel channel and the restart request; and the report of a scan whose
// names are markup as Chromium reads it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "engine_process.h"
#include "keltra/zendra_api.h"
#include "norv/process.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "tavrel_test_support.h"
#include "win32/file.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/userenv.h"
#include "win32/wts.h"
#include "win32_testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kavo_test::EngineProcess;
using nlohmann::json;
using tavrel_test::Count;
using win32::testing::WaitFor;

constexpr uid_t kUser = 65534;
constexpr char kPumpChannel[] = "TAVREL_IPC_MESSAGE_PUMP";
constexpr int kRunTimeoutMs = 120000;

// A receiver of a session's notice channel: each message's text, a line each, in the file.
std::mutex g_receivedMutex;
std::string g_receivedFile;
int Receive(unsigned, const void* data, size_t length, HANDLE, void*) {
  std::lock_guard lock(g_receivedMutex);
  std::ofstream out(g_receivedFile, std::ios::app);
  out << std::string(static_cast<const char*>(data), length) << "\n";
  return 0;
}
TOLM_TEST_CHILD(NoticeReceiver) {
  g_receivedFile = args.at(1);
  HANDLE server = nullptr;
  if (BexloRunServer(&server, args.at(0).c_str(), 0, &Receive, nullptr, 0) != 0) return 3;
  std::ofstream(args.at(1) + ".ready") << "ready";
  for (;;) ::pause();
}

// Sends one text to the scanner's channel and exits with the send's result.
TOLM_TEST_CHILD(ChannelSender) {
  const std::string text = args.at(0);
  return BexloSend(kPumpChannel, BEXLO_SCOPE_SERVICES, 1, text.data(), text.size(), nullptr,
                   nullptr);
}

// The program on a pseudo-terminal of 120 columns as its controlling terminal, so that keys
// typed there reach it as a console's control events; everything it shows is collected.
class TerminalRun {
 public:
  // `uid` other than -1 runs it as that account (its primary group that of the same number).
  TerminalRun(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
              uid_t uid = static_cast<uid_t>(-1)) {
    struct winsize size = {};
    size.ws_col = 120;
    size.ws_row = 40;
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
    struct termios mode = {};
    ::tcgetattr(slave, &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);  // line ends as the program writes them
    ::tcsetattr(slave, TCSANOW, &mode);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    for (const std::string& extra : env) envStrings.push_back(extra);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {TAVREL_PATH};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
      ::close(master_);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (uid != static_cast<uid_t>(-1) &&
          (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
        ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(slave);
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!stop_.load()) {
        struct pollfd ready = {master_, POLLIN, 0};
        if (::poll(&ready, 1, 100) == 0) continue;
        ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard lock(mutex_);
        out_.append(buffer, static_cast<size_t>(got));
      }
      closed_.store(true);
    });
  }
  ~TerminalRun() {
    if (pid_ > 0 && exitCode_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) {
      stop_.store(true);
      reader_.join();
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Output() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  bool WaitForText(const std::string& text, int timeoutMs = kRunTimeoutMs) {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, timeoutMs);
  }
  // Types a key on the terminal.
  void Type(char key) { [[maybe_unused]] ssize_t n = ::write(master_, &key, 1); }
  // The exit code (128 + signal for a signal), -1 when it did not end in time.
  int Wait(int timeoutMs = kRunTimeoutMs) {
    if (exitCode_ >= 0) return exitCode_;
    exitCode_ = win32::testing::WaitChild(pid_, timeoutMs);
    // Everything it wrote is read once the terminal's other side is closed.
    WaitFor([&] { return closed_.load(); }, 10000);
    return exitCode_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stop_{false};
};

class ScanRunTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      Win32Registry registry;
      registry.SetViewFlags(view);
      std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging";
      registry.CreateKey(logging);
      registry.WriteDword(logging, u"LogLevel", 6);
      registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"));
      registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                           std::u16string(u"InstallPath"),
                           std::u16string(u"C:\\Program Files\\Norvane\\Vessa"));
    }
    RegisterStore();
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    int error = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"ScanRunTestRaw", &error);
          return raw_ != nullptr;
        },
        30000))
        << error;
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Tressick.dll", TRESSICK_PATH));
    InstallTexts();
    ASSERT_TRUE(EngineProcess::MapLibrary());
    ASSERT_TRUE(engine_.Start());
    ASSERT_EQ(win32::wts::WriteSessions({{0, WTSDisconnected, std::nullopt, u"Services"}}),
              ERROR_SUCCESS);
    DWORD assigned = 0;
    ASSERT_EQ(win32::wts::Logon(kUser, 3, &assigned), ERROR_SUCCESS);
    fs::create_directories(root() / "drive_c/clean");
    std::ofstream(root() / "drive_c/clean/readme.txt") << "nothing to see";
    received_ = root() / "received";
    fs::create_directories(received_);
    fs::permissions(received_, fs::perms::all);
  }
  void TearDown() override {
    for (pid_t pid : children_) win32::testing::EndChild(pid);
    engine_.Kill();
    if (raw_ != nullptr) TolmZendra_CloseHandle(raw_);
    if (store_ > 0) StopStore(store_);
    StoreTest::TearDown();
  }

  void InstallTexts() {
    fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
    fs::create_directories(folder);
    for (fs::path p = folder; p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(REPORT_TEXTS, folder / "200.txt", fs::copy_options::overwrite_existing);
  }

  // Samples of those kinds in a new folder of drive C:, named <kind><n>.exe.
  std::string Samples(const std::string& folder, const std::vector<std::string>& kinds) {
    fs::path posix = root() / "drive_c" / folder;
    fs::create_directories(posix);
    int n = 0;
    for (const std::string& kind : kinds) {
      const std::string command = EngineProcess::ToolPath() + " sample " + kind + " '" +
                                  (posix / (kind + std::to_string(n++) + ".exe")).string() + "'";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return "C:\\" + folder;
  }

  json Tool(const json& request) { return engine_.Tool(request); }
  void Fault(const json& fault) {
    ASSERT_EQ(Tool({{"op", "fault"}, {"fault", fault}}).value("r", -1), 0) << fault;
  }
  // The next scan launch: a progress event, the detections, then a progress event every 100 ms
  // for two minutes, and then it holds until it is cancelled.
  void HoldNextScan(const std::vector<std::string>& detections = {}) {
    const std::string progress = R"({"stats":{"perc":10,"tot_c":3,"file":"C:\\held\\f"}})";
    json events = json::array();
    events.push_back({{"type", 1}, {"text", progress}});
    for (const std::string& d : detections) events.push_back({{"type", 0}, {"text", d}});
    for (int i = 0; i < 1200; ++i)
      events.push_back({{"type", 1}, {"text", progress}, {"delay", 100}});
    Fault({{"ctl", 0}, {"times", 1}, {"events", events}, {"hold", true}});
  }
  static std::string Detection(const std::string& path) {
    return json({{"obj", {{"ref", path}, {"systemwide", 0}}},
                 {"itype", "malware"},
                 {"ifmly", "virus"},
                 {"iname", "Held.Virus"},
                 {"termsess", 0},
                 {"ar", "quar"},
                 {"aa", "del,quar"},
                 {"id", 1}})
        .dump();
  }

  std::unique_ptr<TerminalRun> Start(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& env = {},
                                     uid_t uid = static_cast<uid_t>(-1)) {
    auto run = std::make_unique<TerminalRun>(arguments, env, uid);
    EXPECT_TRUE(run->started());
    return run;
  }

  // A receiver of session 0's notice channel; its file of notices.
  fs::path StartReceiver() {
    const std::string channel = "AntivirusMsgPump_0";
    const fs::path file = received_ / channel;
    win32::testing::ChildOptions options;
    options.extraEnv = {"TOLM_SESSION_ID=0"};
    children_.push_back(
        win32::testing::SpawnChild("NoticeReceiver", {channel, file.string()}, options));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(file.string() + ".ready"); }, 30000));
    return file;
  }
  static std::vector<json> Notices(const fs::path& file) {
    std::ifstream in(file);
    std::vector<json> notices;
    for (std::string line; std::getline(in, line);)
      notices.push_back(json::parse(line, nullptr, false));
    return notices;
  }

  std::string StoredString(const char16_t* path) {
    int error = -1;
    char* text = TolmZendra_GetStringUtf8(raw_, path, "", &error);
    std::string value = text != nullptr ? text : "";
    TolmZendra_FreeString(text);
    return value;
  }
  int64_t StoredInt(const char16_t* path) {
    int error = -1;
    return TolmZendra_GetInt64(raw_, path, -1, &error);
  }
  static std::string Log() { return tavrel_test::ReadLogs("Tavrel"); }
  void Gaming(bool on) {
    const auto run =
        win32::testing::RunProgram(TRESSICK_TOOL, {on ? "on" : "off", "--session", "3"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  fs::path ScanningReports() {
    // The manual report goes to the local application data of the account that runs it.
    for (const auto& entry : fs::recursive_directory_iterator(root()))
      if (entry.is_directory() && entry.path().filename() == "ScanningReports") return entry.path();
    return fs::path();
  }
  static std::vector<fs::path> Reports(const fs::path& folder) {
    std::vector<fs::path> files;
    if (folder.empty() || !fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().find("scan_report_") != std::string::npos)
        files.push_back(entry.path());
    return files;
  }

  pid_t store_ = -1;
  TolmZendraHandle raw_ = nullptr;
  EngineProcess engine_;
  fs::path received_;
  std::vector<pid_t> children_;
};

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The width of a progress line's item field: the first of the paths shown as the current item,
// with the spaces that pad it (what follows the line may come straight after it); -1 when none
// is shown.
int ItemField(const std::string& text, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const std::string shown = "Current item: " + path;
    const size_t at = text.find(shown);
    if (at == std::string::npos) continue;
    const size_t end = text.find_first_not_of(' ', at + shown.size());
    return static_cast<int>((end == std::string::npos ? text.size() : end) - (at + 14));
  }
  return -1;
}

// The lines in order: each is found after the one before.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << text;
    at = found + line.size();
  }
}

// The progress lines shown, in order, each from its carriage return to the next line end or
// carriage return.
std::vector<std::string> ProgressLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
    const size_t end = text.find_first_of("\r\n", at + 1);
    lines.push_back(text.substr(at + 1, end == std::string::npos ? end : end - at - 1));
  }
  return lines;
}

// The UTF-16LE text of a report file, without its byte-order mark.
std::u16string ReportText(const fs::path& path) {
  const std::string bytes = ReadBytes(path);
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
  return text;
}

TEST_F(ScanRunTest, AManualScanOfSamplesShowsTheRunAndLeavesTheInfections) {
  const std::string target = Samples("samples", {"eicar", "virus", "spyware", "riskware"});
  auto run = Start({"-t", target});
  ASSERT_EQ(run->Wait(), 3) << run->Output();
  const std::string out = run->Output();
  ExpectInOrder(
      out,
      {"Initializing scan api.\n", "Tavrel initialization done.\n",
       "Press Ctrl+C or Ctrl+Break to manually stop execution.\n", "Creating a scanning task.\n",
       "Target scanning path: C:\\samples\n", "Started scanning task.\n", "Progress: \n",
       "Task ended with result: Completed\n",
       "Infections found. They are not removed since --delete was not used.\n",
       "Tavrel finished. Infections found: 4\n", "Scanning report: ", "Total malware found: 4\n"});
  EXPECT_EQ(out.find("Gaming mode"), std::string::npos);
  // The progress line is that of a 120-column console: an item field of 50 characters.
  EXPECT_EQ(ItemField(out, {"C:\\samples\\eicar0.exe", "C:\\samples\\virus1.exe",
                            "C:\\samples\\spyware2.exe", "C:\\samples\\riskware3.exe"}),
            50)
      << out;
  // The last progress line agrees with the summary.
  const std::vector<std::string> lines = ProgressLines(out);
  ASSERT_FALSE(lines.empty()) << out;
  EXPECT_EQ(lines.back().rfind("100% | Scanned items: 4 | Infections: 4 | Current item: ", 0), 0u)
      << lines.back();
  // An infection line per sample: its name, a tab and its path.
  for (const char* file : {"eicar0.exe", "virus1.exe", "spyware2.exe", "riskware3.exe"})
    EXPECT_NE(out.find("\tC:\\samples\\" + std::string(file) + "\n"), std::string::npos) << file;
  for (const char* file : {"eicar0.exe", "virus1.exe", "spyware2.exe", "riskware3.exe"})
    EXPECT_TRUE(fs::exists(root() / "drive_c/samples" / file)) << file;
  const auto reports = Reports(ScanningReports());
  ASSERT_EQ(reports.size(), 1u) << out;
  EXPECT_NE(out.find("Scanning report: C:\\"), std::string::npos);
  // A manual scan keeps no last-scan status.
  EXPECT_EQ(StoredString(u"status.windows.scheduled_scanning.last_scan.result"), "");
  // What the narrow stream showed is in the log; the infection lines are not.
  const std::string log = Log();
  EXPECT_NE(log.find("Infections found: 4"), std::string::npos);
  EXPECT_EQ(log.find("\tC:\\samples\\virus1.exe"), std::string::npos);
}

TEST_F(ScanRunTest, ACleanScanFinishes) {
  auto run = Start({"-t", "C:\\clean"});
  ASSERT_EQ(run->Wait(), 0) << run->Output();
  const std::string out = run->Output();
  ExpectInOrder(out,
                {"Task ended with result: Completed\n", "Tavrel finished. Infections found: 0\n",
                 "Scanning report: ", "Total malware found: 0\n"});
  EXPECT_EQ(out.find("Infections found. They"), std::string::npos);
  EXPECT_EQ(out.find("All malware cleaned."), std::string::npos);
}

// The engine's percentage may fall back while it finds more files, and a short scan may end
// before its next progress event: the console's percentage never goes down, and its last line
// has the totals of the summary.
TEST_F(ScanRunTest, TheProgressNeverGoesDownAndItsLastLineHasTheTotals) {
  json events = json::array();
  for (int percent : {59, 99, 98, 97})
    events.push_back(
        {{"type", 1},
         {"text",
          json({{"stats", {{"perc", percent}, {"tot_c", 1}, {"file", "C:\\p\\a"}}}}).dump()}});
  for (const char* path : {"C:\\p\\v.exe", "C:\\p\\w.exe"})
    events.push_back({{"type", 0}, {"text", Detection(path)}});
  Fault({{"ctl", 0},
         {"times", 1},
         {"events", events},
         {"complete", {{"status", 0}, {"stats", {{"perc", 100}, {"tot_c", 4}, {"file", ""}}}}}});
  auto run = Start({"-t", "C:\\clean"});
  ASSERT_EQ(run->Wait(), 3) << run->Output();
  const std::string out = run->Output();
  const std::vector<std::string> lines = ProgressLines(out);
  ASSERT_GE(lines.size(), 2u) << out;
  std::vector<int> shown;
  for (const std::string& line : lines) shown.push_back(std::stoi(line));
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << out;
  EXPECT_EQ(lines.back().rfind("100% | Scanned items: 4 | Infections: 2 | Current item: ", 0), 0u)
      << lines.back();
  ExpectInOrder(out, {"Task ended with result: Completed\n", "Infections found: 2\n"});
}

TEST_F(ScanRunTest, TheConsoleKeysCancelAHeldScan) {
  struct Case {
    char key;
    bool infection;
    int code;
  };
  for (const Case& c : {Case{'\x03', false, 5}, Case{'\x1c', false, 5}, Case{'\x03', true, 3}}) {
    SCOPED_TRACE(testing::Message() << int(c.key) << " " << c.infection);
    HoldNextScan(c.infection ? std::vector<std::string>{Detection("C:\\held\\v.exe")}
                             : std::vector<std::string>{});
    auto run = Start({"-t", "C:\\clean", "-d"});
    ASSERT_TRUE(run->WaitForText("Progress: \n")) << run->Output();
    if (c.infection) {
      ASSERT_TRUE(run->WaitForText("Held.Virus\tC:\\held\\v.exe\n")) << run->Output();
    }
    ASSERT_TRUE(run->WaitForText("Current item: ")) << run->Output();
    run->Type(c.key);
    ASSERT_EQ(run->Wait(), c.code) << run->Output();
    const std::string out = run->Output();
    ExpectInOrder(out, {"Shutdown from Ctrl+C or Ctrl+Break.\n", "Scan canceled.\n",
                        "Task ended with result: Cancelled\n",
                        "Infections found: " + std::to_string(c.infection ? 1 : 0) + "\n"});
    // A cancelled scan removes nothing.
    EXPECT_EQ(out.find("Removing "), std::string::npos);
  }
}

TEST_F(ScanRunTest, HangUpAndShutdownAreLoggedWithoutACancelAndEndTheProgram) {
  for (int signal : {SIGHUP, SIGTERM}) {
    HoldNextScan();
    auto run = Start({"-t", "C:\\clean"});
    ASSERT_TRUE(run->WaitForText("Current item: ")) << run->Output();
    ::kill(run->pid(), signal);
    EXPECT_EQ(run->Wait(), 128 + signal) << run->Output();
    EXPECT_EQ(run->Output().find("Scan canceled."), std::string::npos);
    EXPECT_EQ(run->Output().find("Shutdown from Ctrl+C"), std::string::npos);
    Tool({{"op", "clear-faults"}});
  }
  const std::string log = Log();
  EXPECT_NE(log.find("In Ctr handler, ctrl type: 0x2 "), std::string::npos) << log;
  EXPECT_NE(log.find("In Ctr handler, ctrl type: 0x6 "), std::string::npos) << log;
}

TEST_F(ScanRunTest, OutputToAFileHasTheNarrowLinesButNoInfectionLine) {
  const std::string target = Samples("samples", {"virus"});
  const auto run = win32::testing::RunProgram(TAVREL_PATH, {"-t", target}, {}, {}, kRunTimeoutMs);
  ASSERT_EQ(run.exitCode, 3) << run.out << run.err;
  ExpectInOrder(run.out, {"Target scanning path: C:\\samples\n", "Started scanning task.\n",
                          "Infections found: 1\n"});
  EXPECT_EQ(run.out.find("\tC:\\samples\\virus0.exe"), std::string::npos) << run.out;
  // Without a console the progress line's item field is 32 characters.
  EXPECT_EQ(ItemField(run.out, {"C:\\samples\\virus0.exe"}), 32) << run.out;
}

TEST_F(ScanRunTest, AScheduledScanRemovesAllButRiskwareAndRecordsItsOutcome) {
  const fs::path notices = StartReceiver();
  const std::string target = Samples("samples", {"eicar", "virus", "riskware"});
  auto run = Start({"-s", "-f", "-t", target});
  ASSERT_EQ(run->Wait(), 3) << run->Output();
  const std::string out = run->Output();
  ExpectInOrder(out,
                {"Gaming mode not enabled. Ready to scan.\n", "Creating a scanning task.\n",
                 "Task ended with result: Completed\n",
                 "Prevented removal of riskware in scheduled scanning.\n",
                 "Removing 3 infections. Total number of infections: 3\n", "Infections found: 3\n",
                 "Scanning report: C:\\", "Total malware found: 3\n"});
  EXPECT_EQ(Count(out, "Prevented removal of riskware"), 1u);
  EXPECT_EQ(out.find("All malware cleaned."), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "drive_c/samples/eicar0.exe"));
  EXPECT_FALSE(fs::exists(root() / "drive_c/samples/virus1.exe"));
  EXPECT_TRUE(fs::exists(root() / "drive_c/samples/riskware2.exe"));

  ASSERT_TRUE(WaitFor([&] { return Notices(notices).size() >= 3; })) << Log();
  const auto received = Notices(notices);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_NE(received[0].dump().find("\"start\":true"), std::string::npos) << received[0];
  EXPECT_NE(received[0].dump().find("\"flyervisible\":false"), std::string::npos) << received[0];
  EXPECT_NE(received[1].dump().find("scheduled_scan_report_"), std::string::npos) << received[1];
  EXPECT_NE(received[2].dump().find("\"start\":false"), std::string::npos) << received[2];
  EXPECT_NE(received[2].dump().find("\"flyervisible\":true"), std::string::npos) << received[2];

  EXPECT_EQ(StoredString(u"status.windows.scheduled_scanning.last_scan.result"),
            "infections_found");
  EXPECT_EQ(StoredInt(u"status.windows.scheduled_scanning.last_scan.infections_count"), 3);
  const std::string path = StoredString(u"status.windows.scheduled_scanning.last_scan.report_path");
  EXPECT_NE(path.find("ScheduledScanReports\\scheduled_scan_report_"), std::string::npos) << path;
  EXPECT_NE(out.find("Scanning report: " + path + "\n"), std::string::npos);
  EXPECT_GT(StoredInt(u"windows.varnek.internal.scheduled_scanning.last_exec_time"), 0);
  EXPECT_GE(StoredInt(u"status.windows.scheduled_scanning.last_scan.end"),
            StoredInt(u"status.windows.scheduled_scanning.last_scan.start"));
}

// Without -t a scheduled scan covers the fixed drives; its page calls it a scan of chosen items,
// as the summary does, and names no target.
TEST_F(ScanRunTest, AScheduledScanOfTheFixedDrivesHasItsScanTypeInTheReport) {
  auto run = Start({"-s", "-f"});
  ASSERT_EQ(run->Wait(), 0) << run->Output();
  ExpectInOrder(run->Output(), {"Full hard drive scan for scheduled scan.\n",
                                "Tavrel finished. Infections found: 0\n", "Scanning report: C:\\"});
  fs::path latest;
  for (const auto& entry : fs::recursive_directory_iterator(root()))
    if (entry.path().filename() == "scheduled_scan_report.html") latest = entry.path();
  ASSERT_FALSE(latest.empty());
  const std::u16string page = ReportText(latest);
  EXPECT_NE(page.find(u"<li>Scan type: Scan of chosen items</li>\r\n"), std::u16string::npos)
      << std::string(page.begin(), page.end());
  EXPECT_EQ(page.find(u"Target"), std::u16string::npos);
}

TEST_F(ScanRunTest, GamingModeAtTheStartSkipsTheScheduledScan) {
  const fs::path notices = StartReceiver();
  Gaming(true);
  auto run = Start({"-s"});
  ASSERT_EQ(run->Wait(), 4) << run->Output();
  const std::string out = run->Output();
  EXPECT_NE(out.find("\nGaming mode enabled. Stopping scan.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Creating a scanning task."), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return !Notices(notices).empty(); })) << Log();
  const auto received = Notices(notices);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].dump().find("\"start\""), std::string::npos) << received[0];
  EXPECT_EQ(StoredString(u"status.windows.scheduled_scanning.last_scan.result"), "skipped");
  EXPECT_EQ(StoredInt(u"status.windows.scheduled_scanning.last_scan.start"),
            StoredInt(u"status.windows.scheduled_scanning.last_scan.end"));
  EXPECT_LE(StoredInt(u"windows.varnek.internal.scheduled_scanning.last_exec_time"), 0);
  // No cancel channel was opened.
  EXPECT_EQ(Log().find("unable to start message pump"), std::string::npos);
}

TEST_F(ScanRunTest, GamingModeEnteredDuringAScheduledScanStopsIt) {
  for (bool infection : {false, true}) {
    SCOPED_TRACE(infection);
    fs::remove(received_ / "AntivirusMsgPump_0");
    for (pid_t pid : children_) win32::testing::EndChild(pid);
    children_.clear();
    const fs::path notices = StartReceiver();
    Gaming(false);
    HoldNextScan(infection ? std::vector<std::string>{Detection("C:\\held\\v.exe")}
                           : std::vector<std::string>{});
    auto run = Start({"-s", "-t", "C:\\clean"});
    ASSERT_TRUE(run->WaitForText("Current item: ")) << run->Output();
    // The next progress event sees it.
    Gaming(true);
    ASSERT_EQ(run->Wait(), infection ? 3 : 4) << run->Output();
    const std::string out = run->Output();
    ExpectInOrder(out, {"\nEntered gaming mode.\n", "Scan canceled.\n", "Scanning report: C:\\"});
    ASSERT_TRUE(WaitFor([&] { return Notices(notices).size() >= 3; })) << Log();
    const auto received = Notices(notices);
    EXPECT_NE(received.back().dump().find("\"skipingame\":true"), std::string::npos)
        << received.back();
    EXPECT_EQ(StoredString(u"status.windows.scheduled_scanning.last_scan.result"),
              infection ? "infections_found" : "skipped");
  }
}

TEST_F(ScanRunTest, TheCancelMessageAbortsAScheduledScanAndOtherTextsAreOnlyLogged) {
  const fs::path notices = StartReceiver();
  HoldNextScan();
  auto run = Start({"-s", "-t", "C:\\clean"});
  ASSERT_TRUE(run->WaitForText("Current item: ")) << run->Output();
  // Sent as the user of session 3, whose interface is the one that cancels.
  win32::testing::ChildOptions user{.uid = kUser, .gid = kUser};
  user.extraEnv = {"TOLM_SESSION_ID=3"};
  for (const char* text : {R"({"msgvarid":"pausesched"})", "not json"}) {
    ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("ChannelSender", {text}, user)),
              0);
  }
  ASSERT_TRUE(WaitFor([&] {
    return Count(Log(), "ApplicationState::MessagePumpMsgHandler::OnMessage: unknown message") == 2;
  })) << Log();
  EXPECT_EQ(run->Output().find("Scan canceled."), std::string::npos);
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "ChannelSender", {R"({"msgvarid":"cancelschedtask","more":1})"}, user)),
            0);
  ASSERT_EQ(run->Wait(), 5) << run->Output();
  ExpectInOrder(run->Output(), {"Scan canceled.\n", "Task ended with result: Cancelled\n",
                                "Infections found: 0\n"});
  // Only the start notice: neither the report nor the end is announced for a cancelled scan.
  const auto received = Notices(notices);
  ASSERT_EQ(received.size(), 1u) << Log();
  EXPECT_NE(received[0].dump().find("\"start\":true"), std::string::npos) << received[0];
  EXPECT_NE(Log().find("Skip task complete notification as task was cancelled"), std::string::npos);
  EXPECT_EQ(StoredString(u"status.windows.scheduled_scanning.last_scan.result"), "aborted");
  EXPECT_LE(StoredInt(u"windows.varnek.internal.scheduled_scanning.last_exec_time"), 0);
}

TEST_F(ScanRunTest, ARemovalThatNeedsARestartStartsTheRestartNotifier) {
  // The notifier stand-in records its arguments and its pid, then waits until it is ended.
  const fs::path tools = root() / "drive_c/tools";
  fs::create_directories(tools);
  const fs::path recorded = tools / "recorded";
  {
    std::ofstream script(tools / "notifier");
    script << "#!/bin/sh\necho \"$$ $*\" >> '" << recorded.string() << "'\nexec sleep 600\n";
  }
  fs::permissions(tools / "notifier", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  auto removalNeedsRestart = [&](const std::string& path) {
    Fault({{"method", "fixinf"},
           {"times", 1},
           {"events",
            {{{"type", 0},
              {"text", json({{"obj", {{"ref", path}}}, {"act", "del"}, {"reboot", 1}}).dump()}}}},
           {"complete", {{"status", 0}}}});
  };
  auto recordedLines = [&] {
    std::ifstream in(recorded);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  // Without the registry value nothing is started: one line says so.
  const std::string first = Samples("first", {"virus"});
  removalNeedsRestart(first + "\\virus0.exe");
  auto run = Start({"-t", first, "-d"});
  ASSERT_EQ(run->Wait(), 3) << run->Output();
  EXPECT_EQ(Count(Log(), "Failed to read 'RestartCommand' - can't ask for restart"), 1u) << Log();
  EXPECT_TRUE(recordedLines().empty());

  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry registry;
    registry.SetViewFlags(view);
    registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                         std::u16string(u"RestartCommand"), std::u16string(u"C:\\tools\\notifier"));
  }
  int n = 0;
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"-d"}, std::vector<std::string>{"-s"}}) {
    SCOPED_TRACE(mode.front());
    const std::string target = Samples("scan" + std::to_string(n), {"virus"});
    removalNeedsRestart(target + "\\virus0.exe");
    std::vector<std::string> arguments = {"-t", target};
    arguments.insert(arguments.end(), mode.begin(), mode.end());
    auto restartRun = Start(arguments);
    // The scanner ends while the notifier still runs: it is not waited for.
    ASSERT_EQ(restartRun->Wait(), 3) << restartRun->Output();
    ASSERT_TRUE(WaitFor([&] { return recordedLines().size() == static_cast<size_t>(n + 1); }));
    const std::string line = recordedLines().back();
    const pid_t notifier = std::stoi(line);
    EXPECT_EQ(line.substr(line.find(' ') + 1), "--type scheduled_scan");
    EXPECT_EQ(::kill(notifier, 0), 0) << "the notifier has ended already";
    ::kill(notifier, SIGKILL);
    ++n;
  }
}

TEST_F(ScanRunTest, CollectionScansCountWithoutRemovalAndWriteTheUnformattedReport) {
  // Deleted by the scan itself, neither removed afterwards nor reported.
  const std::string target = Samples("collection", {"virus", "spyware"});
  auto run = Start({"-c", "-d", "-t", target});
  ASSERT_EQ(run->Wait(), 3) << run->Output();
  std::string out = run->Output();
  ExpectInOrder(
      out, {"Target scanning path: C:\\collection\n", "Auto delete collection scanning task.\n",
            "Collecting of infections disabled.\n", "Started scanning task.\n",
            "Two step removal skipped for collection scanning.\n", "Infections found: 2\n"});
  EXPECT_EQ(out.find("Removing "), std::string::npos);
  EXPECT_EQ(out.find("Scanning report: "), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "drive_c/collection/virus0.exe"));
  EXPECT_TRUE(Reports(ScanningReports()).empty());

  // The unformatted report: a line per infection, CR LF at its end.
  const std::string kept = Samples("kept", {"virus", "riskware"});
  fs::create_directories(root() / "drive_c/out");
  run = Start({"-c", "-t", kept, "-r", "C:\\out\\report.txt"});
  ASSERT_EQ(run->Wait(), 3) << run->Output();
  out = run->Output();
  EXPECT_NE(out.find("Scanning report being generated at C:\\out\\report.txt\n"),
            std::string::npos);
  EXPECT_NE(out.find("Infections found. They are not removed since --delete was not used.\n"),
            std::string::npos);
  const std::string report = ReadBytes(root() / "drive_c/out/report.txt");
  EXPECT_EQ(Count(report, "\r\n"), 2u) << report;
  EXPECT_EQ(Count(report, "\n"), 2u) << report;
  EXPECT_NE(report.find("\tC:\\kept\\virus0.exe\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\tC:\\kept\\riskware1.exe\r\n"), std::string::npos) << report;
  EXPECT_TRUE(fs::exists(root() / "drive_c/kept/virus0.exe"));

  // While the scan runs others may read the report but not write to it.
  HoldNextScan({Detection("C:\\held\\v.exe")});
  run = Start({"-c", "-t", "C:\\clean", "-r", "C:\\out\\held.txt"});
  ASSERT_TRUE(run->WaitForText("Held.Virus\tC:\\held\\v.exe\n")) << run->Output();
  HANDLE writer =
      CreateFileW(u"C:\\out\\held.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE reader =
      CreateFileW(u"C:\\out\\held.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  run->Type('\x03');
  ASSERT_EQ(run->Wait(), 3) << run->Output();
  EXPECT_EQ(ReadBytes(root() / "drive_c/out/held.txt"), "Held.Virus\tC:\\held\\v.exe\r\n");

  // A report in a folder that is not there: the run ends before any scan.
  run = Start({"-c", "-t", kept, "-r", "C:\\missing\\report.txt"});
  ASSERT_EQ(run->Wait(), 2) << run->Output();
  out = run->Output();
  EXPECT_NE(out.find("Unable to create scanning report at C:\\missing\\report.txt\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Creating a scanning task."), std::string::npos);
}

TEST_F(ScanRunTest, AScanThatFailsEndsAsFailed) {
  // A refused launch: the report and the status are still written.
  Fault({{"ctl", 0}, {"status", 0x80000007u}, {"times", 1}});
  auto run = Start({"-s", "-t", "C:\\clean"});
  ASSERT_EQ(run->Wait(), 2) << run->Output();
  std::string out = run->Output();
  ExpectInOrder(out, {"Scanning task could not be started.\n", "Infections found: 0\n",
                      "Scanning report: C:\\"});
  EXPECT_EQ(out.find("Started scanning task."), std::string::npos);
  EXPECT_EQ(StoredString(u"status.windows.scheduled_scanning.last_scan.result"), "failed");

  // A completion with the status error.
  Fault({{"ctl", 0}, {"times", 1}, {"complete", {{"status", 1}}}});
  run = Start({"-t", "C:\\clean"});
  ASSERT_EQ(run->Wait(), 2) << run->Output();
  out = run->Output();
  ExpectInOrder(out, {"Task ended with result: Error\n", "Infections found: 0\n"});
  EXPECT_EQ(out.find("Tavrel finished. "), std::string::npos);

  // The engine killed while it scans.
  HoldNextScan();
  run = Start({"-s", "-t", "C:\\clean"});
  ASSERT_TRUE(run->WaitForText("Current item: ")) << run->Output();
  engine_.Kill();
  ASSERT_EQ(run->Wait(), 2) << run->Output();
  EXPECT_NE(run->Output().find("Task ended with result: Error\n"), std::string::npos);
  EXPECT_EQ(StoredString(u"status.windows.scheduled_scanning.last_scan.result"), "failed");
}

// A scan whose engine could not read what it was given reached its end, but not over all of its
// target: the summary counts what could not be scanned, and the exit code is that of a failed
// scan, also in the last-scan status.
TEST_F(ScanRunTest, ItemsThatCouldNotBeScannedEndTheScanAsFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to scan as another account";
  // The EICAR file that only root may read, in a folder that the account may list.
  const fs::path folder = root() / "drive_c/samples";
  fs::create_directories(folder);
  const auto made = win32::testing::RunProgram(
      EngineProcess::ToolPath(), {"sample", "eicar", (folder / "eicar.com").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  fs::permissions(folder / "eicar.com", fs::perms(0600));
  fs::permissions(folder, fs::perms(0755));
  for (fs::path p = folder; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0)
      ::chmod(p.c_str(), (st.st_mode & 07777) | 0001);
  }
  ASSERT_EQ(win32::userenv::SeedAccount(kUser), ERROR_SUCCESS);

  struct Case {
    std::vector<std::string> arguments;
    uid_t uid;
  };
  const Case cases[] = {
      {{"-t", "C:\\samples\\eicar.com"}, kUser},
      {{"-s", "-f", "-t", "C:\\missing"}, static_cast<uid_t>(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    auto run = Start(c.arguments, {"TOLM_SESSION_ID=3"}, c.uid);
    ASSERT_EQ(run->Wait(), 2) << run->Output() << Log();
    const std::string out = run->Output();
    ExpectInOrder(out, {"Task ended with result: Completed\n", "Infections found: 0\n",
                        "Items that could not be scanned: 1\n", "Scanning report: "});
    EXPECT_EQ(out.find("Tavrel finished."), std::string::npos) << out;
  }
  EXPECT_EQ(StoredString(u"status.windows.scheduled_scanning.last_scan.result"), "failed");
}

TEST_F(ScanRunTest, ACancelDuringTheRemovalWaitsForIt) {
  const std::string target = Samples("samples", {"virus"});
  // The removal holds until the engine goes, which ends it as failed.
  Fault({{"method", "fixinf"}, {"times", 1}, {"hold", true}});
  auto run = Start({"-t", target, "-d"});
  ASSERT_TRUE(run->WaitForText("Removing 1 infections. Total number of infections: 1\n"))
      << run->Output();
  ASSERT_TRUE(engine_.WaitForState([](const json& state) {
    for (const json& task : state.value("tasks", json::array()))
      if (task.dump().find("fixinf") != std::string::npos) return true;
    return false;
  })) << engine_.Tool({{"op", "state"}}).dump();
  run->Type('\x03');
  ASSERT_TRUE(run->WaitForText("Shutdown from Ctrl+C or Ctrl+Break.\n")) << run->Output();
  EXPECT_EQ(run->Output().find("Scan canceled."), std::string::npos);
  engine_.Kill();
  ASSERT_EQ(run->Wait(), 3) << run->Output();
  // The cancel comes once the removal has ended; the exit code counts the infection.
  ExpectInOrder(run->Output(), {"Removing 1 infections.", "Shutdown from Ctrl+C or Ctrl+Break.\n",
                                "Scan canceled.\n"});
  EXPECT_NE(run->Output().find("Infections found: 1\n"), std::string::npos);
}

// Starts the installation's Tavrel.exe as the remote-action plug-in does (detached, so without a
// console) and exits with its exit code.
TOLM_TEST_CHILD(RemoteActionCaller) {
  const std::u16string program = win32::ToWindowsPath(TAVREL_PATH) + u".exe";
  const std::u16string arguments(args.at(0).begin(), args.at(0).end());
  HANDLE process =
      NorvProcess::Start(program.c_str(), arguments.c_str(), DETACHED_PROCESS, nullptr, nullptr);
  if (process == nullptr) return 100;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 101;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

TEST_F(ScanRunTest, StartedAsTheRemoteActionPlugInDoesItScansTheFolder) {
  const std::string target = Samples("Remote Folder", {"virus"});
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("RemoteActionCaller", {"-s -f -t \"" + target + "\""}),
                kRunTimeoutMs),
            3)
      << Log();
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("RemoteActionCaller", {"-s -f -t \"C:\\clean\""}),
                kRunTimeoutMs),
            0)
      << Log();
  // Without a console the progress line's item field is 32 characters; the log has the lines.
  const std::string log = Log();
  EXPECT_EQ(ItemField(log, {"C:\\Remote Folder\\virus0.exe"}), 32) << log;
  EXPECT_EQ(ItemField(log, {"C:\\clean\\readme.txt"}), 32) << log;
  EXPECT_NE(log.find("Target scanning path: C:\\Remote Folder"), std::string::npos);
}

TEST_F(ScanRunTest, AScanRequestBindsTheClientLibrariesInOrderAndIgnoresAStrayArgument) {
  // The loader's record of what the program loads, with a stray positional argument of any bytes.
  const fs::path trace = root() / "loader";
  fs::create_directories(trace);
  win32::testing::ChildOptions options;
  options.extraEnv = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (trace / "files").string()};
  const auto run = win32::testing::RunProgram(
      TAVREL_PATH, {"-s", std::string("\xff\xfe\x01", 3), "-t", "C:\\clean"}, options, {},
      kRunTimeoutMs);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::string files;
  for (const auto& entry : fs::directory_iterator(trace)) {
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t start = text.find(std::string("needed by ") + TAVREL_PATH);
    if (start != std::string::npos) files += text.substr(start);
  }
  const size_t bexlo = files.find("/Bexlo.so");
  const size_t ostrel = files.find("/Ostrel_32.so");
  const size_t keltra = files.find("/Keltra_32.so");
  ASSERT_NE(bexlo, std::string::npos) << files;
  ASSERT_NE(ostrel, std::string::npos);
  ASSERT_NE(keltra, std::string::npos);
  EXPECT_LT(bexlo, ostrel);
  EXPECT_LT(ostrel, keltra);
  EXPECT_EQ(Log().find("DelayLoads"), std::string::npos);
}

// Chromium's page of what a scan of an ordinary account found: the names of a sample and of a file
// that account may not read are markup (an img tag with an onerror handler, quotes), and the
// engine's databases name a detection with a script element. All of it stays text in the DOM that
// Chromium dumps: no element is made and nothing runs.
TEST_F(ScanRunTest, MarkupInTheNamesOfARealScanStaysTextInTheBrowser) {
  constexpr char kChromium[] = "/usr/bin/chromium";
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to scan as another account";

  // The engine's own signatures and one whose name holds a script element, in a folder of root's
  // that nobody else can write.
  const std::string script = "Fault<script>document.title='script ran'</script>";
  const std::string body = "TAVREL-MARKUP-SIGNATURE/0d5e1c47";
  const fs::path databases = root() / "markup-databases";
  fs::create_directory(databases);
  fs::permissions(databases, fs::perms(0755));
  const std::string engine = EngineProcess::EnginePath();
  fs::copy(engine.substr(0, engine.rfind('/')) + "/kavo-databases", databases);
  {
    std::ostringstream hex;
    for (unsigned char c : body) hex << std::hex << std::setw(2) << std::setfill('0') << int{c};
    std::ofstream(databases / "markup.ndb") << script << ":0:*:" << hex.str() << "\n";
  }
  fs::permissions(databases / "markup.ndb", fs::perms(0644));
  const auto signatures = [&] {
    const json engines = Tool({{"op", "settings"}})["settings"].value("kavo.stat.engine", json());
    for (const json& record : engines)
      if (record.value("id", 0) == 1) return record.value("sigs", int64_t{0});
    return int64_t{0};
  };
  const int64_t before = signatures();
  ASSERT_GT(before, 0);
  ASSERT_EQ(Tool({{"op", "setting"}, {"key", "kavo.standin.databases"}, {"value", databases}})
                .value("r", -1),
            0);
  ASSERT_TRUE(WaitFor([&] { return signatures() == before + 1; }, 30000)) << signatures();

  // The EICAR sample and the script signature's file, readable by all; a file only root reads.
  const fs::path folder = root() / "drive_c/markup";
  fs::create_directories(folder);
  const std::string sample = "<img src=x onerror=\"document.title='img ran'\">'q\".exe";
  // Of a type the scan's settings include: others are not opened at all.
  const std::string locked = "<img src=y onerror=document.title=1>.dll";
  const auto made = win32::testing::RunProgram(EngineProcess::ToolPath(),
                                               {"sample", "eicar", (folder / sample).string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::ofstream(folder / "fault.bin") << body;
  std::ofstream(folder / locked) << "not for other accounts";
  fs::permissions(folder / sample, fs::perms(0644));
  fs::permissions(folder / "fault.bin", fs::perms(0644));
  fs::permissions(folder / locked, fs::perms(0600));
  // The folder is the account's to list; the machine root is reachable by it.
  fs::permissions(folder, fs::perms(0755));
  for (fs::path p = folder; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0)
      ::chmod(p.c_str(), (st.st_mode & 07777) | 0001);
  }

  // The account's profile, where its reports go.
  ASSERT_EQ(win32::userenv::SeedAccount(kUser), ERROR_SUCCESS);
  auto run = Start({"-t", "C:\\markup"}, {"TOLM_SESSION_ID=3"}, kUser);
  ASSERT_EQ(run->Wait(), 3) << run->Output() << Log();
  const std::string out = run->Output();
  // Infections count before what could not be scanned.
  ExpectInOrder(out, {"Infections found: 2\n", "Items that could not be scanned: 1\n"});
  const auto reports = Reports(ScanningReports());
  ASSERT_EQ(reports.size(), 1u) << out;

  // Chromium makes the file's URL from the path itself.
  const fs::path work = root() / "chromium";
  const auto chromium = win32::testing::RunProgram(
      kChromium,
      {"--headless", "--no-sandbox", "--disable-gpu",
       "--user-data-dir=" + (work / "profile").string(), "--dump-dom", reports[0].string()},
      {}, {}, kRunTimeoutMs);
  ASSERT_EQ(chromium.exitCode, 0) << chromium.err;
  const std::string& dom = chromium.out;
  ASSERT_NE(dom.find("<title>Scan report</title>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("ran</title>"), std::string::npos) << dom;
  // The names are there as text: the detection's in its link, the sample's and the unreadable
  // file's paths as the engine gave them.
  EXPECT_NE(dom.find("Fault&lt;script&gt;document.title='script ran'&lt;/script&gt;</a>"),
            std::string::npos)
      << dom;
  EXPECT_NE(
      dom.find("<li class=\"inf_obj\">C:\\markup\\&lt;img src=x onerror=\"document.title='img "
               "ran'\"&gt;'q\".exe</li>"),
      std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<li>C:\\markup\\&lt;img src=y onerror=document.title=1&gt;.dll</li>"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("name=Fault%3Cscript%3Edocument.title%3D%27script%20ran%27%3C%2Fscript%3E\""),
            std::string::npos)
      << dom;
}

}  // namespace
