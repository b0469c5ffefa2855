// The common settings plug-in in a real framework (in-process, offscreen, as root, and as an
// ordinary account's framework program in a session) beside the settings store hosted by a real
// Garrow: start-up, the bindings of the store to the pages' variables, the proxy display, the
// save with and without elevation, the save gate of the proxy address, the links and programs
// the pages open and the data-pipeline click before the marketing consent is withdrawn.
#include "cadrel.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "application.h"
#include "backend_process.h"
#include "bexlo/bexlo.h"
#include "control_protocol.h"
#include "data_peer_helper.h"
#include "framework.h"
#include "framework_process.h"
#include "keltra/zendra_api.h"
#include "log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "norv/zendra_settings.h"
#include "plugin_store_fixture.h"
#include "wendlo/data_peer.h"
#include "wendlo/widgets.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/shell.h"

namespace {

constexpr char kIid[] = "com.norvane.halvrin.commonsettings";
constexpr char kWidgetsIid[] = "com.norvane.halvrin.commonsettings.widgets";
constexpr uid_t kUser = 65534;

template <typename Done>
bool ProcessUntil(Done done) {
  QTimer wake;
  wake.start(20);
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Every file below the machine's log folder whose name holds "Cadrel", as text (UTF-16 logs).
std::string CadrelLog() {
  std::string all;
  auto folder = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log");
  if (!folder || !std::filesystem::exists(*folder)) return all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(*folder)) {
    if (entry.path().filename().string().find("Cadrel") == std::string::npos) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           static_cast<uint8_t>(bytes[i + 1]) << 8));
    all += NorvString::WideToUtf8(text);
  }
  return all;
}

// A recording program: appends its arguments, one line per start, to `mark`.
void WriteRecorder(const std::string& path, const std::string& mark) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << mark << "'\n";
  ::chmod(path.c_str(), 0755);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The data pipeline's channel, recording what arrives, in arrival order.
class RecordingServer {
 public:
  explicit RecordingServer(const char* name) {
    ok = BexloRunServer(&server_, name, 0, &Callback, this, 0) == 0;
  }
  ~RecordingServer() {
    if (server_ != nullptr) BexloStopServer(server_);
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  bool ok = false;

 private:
  static int Callback(unsigned, const void* data, size_t length, HANDLE, void* context) {
    auto* self = static_cast<RecordingServer*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.emplace_back(static_cast<const char*>(data), length);
    return 0;
  }
  HANDLE server_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

class CadrelTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Istrel_32.dll", ISTREL_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_32.dll", QUILLET_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      Win32Registry registry;
      registry.SetViewFlags(view);
      const std::u16string key = u"Software\\Norvane\\TOLM\\Zendra";
      registry.CreateKey(key);
      registry.WriteString(key, std::u16string(u"WardelPath"), WindowsPath(WARDEL_PATH));
    }
    RegisterStore();
    BeforeStoreStart();
    store_ = StartStore();
    int error = 0;
    machine_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"cadrel-test", &error);
    ASSERT_NE(machine_, nullptr) << error;
    user_ = TolmZendra_OpenHandle(u"vessa", u"", u"cadrel-test", &error);
    ASSERT_NE(user_, nullptr) << error;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = wendlo::MakeApplication(argc_, argv_);
    ASSERT_TRUE(wendlo::OpenLog(QString::fromStdString((root() / "wendlo.log").string())));
  }
  void TearDown() override {
    win32::shell::SetElevationConsentForTesting(true);
    if (peer_ != nullptr) framework_->ReleaseDataPeer(peer_);
    framework_.reset();
    wendlo::CloseLog();
    app_.reset();
    if (machine_ != nullptr) TolmZendra_CloseHandle(machine_);
    if (user_ != nullptr) TolmZendra_CloseHandle(user_);
    if (store_ > 0) {
      EXPECT_EQ(StopStore(store_), 0);
    }
    StoreTest::TearDown();
  }

  // Runs before the store starts, with its registration made.
  virtual void BeforeStoreStart() {}

  // Starts the framework with the plug-in and waits for its first load of the store.
  // With `widgets` the widget plug-in Pimbrel is loaded too (and counts among the started).
  int StartFramework(bool widgets = false) {
    framework_ = std::make_unique<wendlo::Framework>();
    QVector<wendlo::PluginEntry> entries = {
        {QString::fromUtf8(CADREL_PATH), QString::fromLatin1(kIid)}};
    if (widgets)
      entries.push_back({QString::fromUtf8(PIMBREL_PATH), QString::fromLatin1(kWidgetsIid), true});
    int started = framework_->LoadPlugins(entries, QString());
    if (widgets) --started;
    peer_ = framework_->AcquireDataPeer();
    if (started == 1) {
      EXPECT_TRUE(ProcessUntil([] {
        return CadrelLog().find("loadConfiguration() done") != std::string::npos;
      })) << CadrelLog();
    }
    return started;
  }
  // The plug-in object the framework loaded; its class is this test's own copy of the same code,
  // so a static conversion reaches it (its type information stays in the plug-in's library).
  Cadrel* plugin() { return static_cast<Cadrel*>(Instance()); }
  QObject* Instance() {
    void* module = ::dlopen(CADREL_PATH, RTLD_NOW | RTLD_NOLOAD);
    auto instance = reinterpret_cast<QObject* (*)()>(dlsym(module, "qt_plugin_instance"));
    QObject* object = instance != nullptr ? instance() : nullptr;
    ::dlclose(module);
    return object;
  }

  QVariant Get(const char* name) {
    return framework_->store().Get(VariableIdentifier(name), QVariant());
  }
  void Set(const char* name, const QVariant& value) {
    framework_->store().Set(VariableIdentifier(name), value);
  }
  // Runs the queued notifications until the variable holds `expected`.
  bool WaitFor(const char* name, const QVariant& expected) {
    return ProcessUntil([&] { return Get(name) == expected; });
  }
  // Asks for a save as a page host named "Host" and waits for the plug-in's answer.
  int SaveAndWait() {
    Set("@TOLMSettings:saveResultReceiver", QVariant());
    Set("@TOLMSettings:save", QStringLiteral("Host"));
    EXPECT_TRUE(WaitFor("@TOLMSettings:saveResultReceiver", QStringLiteral("Host"))) << CadrelLog();
    return Get("@TOLMSettings:saveResult").toInt();
  }
  std::u16string MachineString(const char16_t* path) {
    int error = 0;
    char16_t* text = TolmZendra_GetString(machine_, path, nullptr, &error);
    std::u16string value = text != nullptr ? text : u"";
    TolmZendra_FreeString(text);
    return value;
  }
  // Reloads the pages from the store, as a show of the window does, and waits for it.
  void Reload() {
    Set("@TOLMSettings:CommonSettings_Connection_connectionStatus", QVariant());
    framework_->store().Fire(VariableIdentifier("@CommonSettings\\Triggers:show_ui"));
    ASSERT_TRUE(ProcessUntil(
        [&] { return Get("@TOLMSettings:CommonSettings_Connection_connectionStatus").isValid(); }));
  }

  pid_t store_ = -1;
  TolmZendraHandle machine_ = nullptr;
  TolmZendraHandle user_ = nullptr;
  int argc_ = 1;
  char name_[16] = "cadrel_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<wendlo::Framework> framework_;
  IDataPeer* peer_ = nullptr;
};

TEST_F(CadrelTest, WithoutAnOperatorIdTheStartGoesOnAndPublishesTheStore) {
  ASSERT_EQ(TolmZendra_SetBool(machine_, u"windows.ruvo.status.cloud", false), 0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"user_defined"), 0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"common.profile_management.profile_version", u"0"), 0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"common.profile_management.current_profile", u"p-1"),
            0);
  ASSERT_EQ(StartFramework(), 1) << CadrelLog();
  EXPECT_NE(CadrelLog().find("Cadrel::initializeComponents: Failed to read operator ID from "
                             "refistry. Using Shared Settings instead."),
            std::string::npos)
      << CadrelLog();
  const QVariant status = Get("@TOLMSettings:CommonSettings_Connection_connectionStatus");
  EXPECT_EQ(status.userType(), QMetaType::Int);
  EXPECT_EQ(status.toInt(), 0);
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Connection_HTTP_optionCustomHttpProxy"), true);
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy"), false);
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Connection_HTTP_optionBrowserHttpProxy"), false);
  for (const char* option :
       {"optionNoHttpProxy", "optionBrowserHttpProxy", "optionCustomHttpProxy"})
    EXPECT_TRUE(
        Get(("@TOLMSettings:CommonSettings_Connection_HTTP_" + std::string(option) + "_readonly")
                .c_str())
            .isValid())
        << option;
  EXPECT_FALSE(Get("@TOLMSettings:CommonSettings_CentralManagement_ProfileLastChanged").isValid());
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_CentralManagement_ProfileId"), QStringLiteral("p-1"));
  EXPECT_EQ(Get("@CommonSettings\\Ui:okButtonEnabled"), true);
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Jelko_ProgressStatus"),
            QStringLiteral("showNextCheckTime"));
}

// The store's schema makes the proxy settings read-only.
class CadrelReadOnlyTest : public CadrelTest {
 protected:
  void BeforeStoreStart() override {
    WriteFile(DataFile("vessa.S-1-5-18.base.zendra"), R"({"data":{"eff_schema":{
        "windows":{"type":"object","properties":{"mossel2":{"type":"object","properties":{
          "proxy_type":{"type":"string","default":"no_proxy","readonly":true},
          "user_proxy":{"type":"string","default":"p.example:81","readonly":true}}}}}},
        "values":{}}})");
  }
};

TEST_F(CadrelReadOnlyTest, AReadOnlyPathMakesEveryCompanionOfItsRowTrue) {
  ASSERT_EQ(StartFramework(), 1);
  for (const char* name :
       {"@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy_readonly",
        "@TOLMSettings:CommonSettings_Connection_HTTP_optionBrowserHttpProxy_readonly",
        "@TOLMSettings:CommonSettings_Connection_HTTP_optionCustomHttpProxy_readonly",
        "@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Address_readonly",
        "@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Port_readonly"})
    EXPECT_EQ(Get(name), true) << name << CadrelLog();
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy"), true);
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Port").toInt(), 81);
}

TEST_F(CadrelTest, AStoredProxyShowsMaskedAndItsCachedValueStaysTheStoredText) {
  ASSERT_EQ(TolmZendra_SetBool(machine_, u"windows.ruvo.status.cloud", true), 0);
  ASSERT_EQ(StartFramework(), 1);
  struct Case {
    const char16_t* stored;
    const char* address;
    int port;
  };
  const Case cases[] = {
      {u"http://user:secret@proxy.example:3128", "http://*****@proxy.example", 3128},
      {u"proxy.example:8080", "proxy.example", 8080},
      {u"proxy.example", "proxy.example", 80},
      {u"HTTPS://PROXY.EXAMPLE", "proxy.example", 443},
      {u"", "", 80},
  };
  Cadrel* cadrel = plugin();
  ASSERT_NE(cadrel, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.user_proxy", c.stored), 0);
    Reload();
    // The store's notification of an earlier case's write may come after the reload has read
    // this one, and put that case's value back until this write's own notification comes.
    ASSERT_TRUE(ProcessUntil([&] {
      return cadrel->bindings().cached(8).toString() == QString::fromStdU16String(c.stored);
    })) << CadrelLog();
    EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Address"),
              QString::fromUtf8(c.address));
    EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Port").toInt(),
              c.port);
  }
  // The password never reaches the log.
  EXPECT_EQ(CadrelLog().find("secret"), std::string::npos);
}

TEST_F(CadrelTest, ASaveOfUnchangedMachineSettingsNeedsNoElevationAndKeepsCredentials) {
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"user_defined"), 0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.user_proxy",
                                 u"http://user:secret@proxy.example:3128"),
            0);
  ASSERT_EQ(TolmZendra_SetBool(user_, u"windows.notifications.marketing_messages.enabled", false),
            0);
  ASSERT_EQ(StartFramework(), 1);
  // Even an administrator's elevation would be declined: a save that asked for it would fail.
  win32::shell::SetElevationConsentForTesting(false);
  Set("@TOLMSettings:CommonSettings_Notifications_programMessagesCheckbox", true);
  EXPECT_EQ(SaveAndWait(), 0) << CadrelLog();
  EXPECT_EQ(MachineString(u"windows.mossel2.user_proxy"), u"http://user:secret@proxy.example:3128");
  int error = 0;
  EXPECT_TRUE(TolmZendra_GetBool(user_, u"windows.notifications.marketing_messages.enabled", false,
                                 &error));
  EXPECT_EQ(CadrelLog().find("Elevation failed"), std::string::npos);
  EXPECT_EQ(Get("@CommonSettings\\Ui:okButtonEnabled"), true);
}

TEST_F(CadrelTest, AnAdministratorsProxyChangeIsStoredWithTheUsersSid) {
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"no_proxy"), 0);
  ASSERT_EQ(StartFramework(), 1);
  Set("@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy", false);
  Set("@TOLMSettings:CommonSettings_Connection_HTTP_optionCustomHttpProxy", true);
  Set("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Address",
      QStringLiteral("proxy.example"));
  Set("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Port", 8080);
  EXPECT_EQ(SaveAndWait(), 0) << CadrelLog() << ReadLog(u"Wardel");
  EXPECT_EQ(MachineString(u"windows.mossel2.proxy_type"), u"user_defined");
  EXPECT_EQ(MachineString(u"windows.mossel2.user_proxy"), u"proxy.example:8080");
  EXPECT_EQ(MachineString(u"windows.mossel2.current_user_sid").rfind(u"S-1-", 0), 0u);
}

TEST_F(CadrelTest, ABareStoredHostIsWrittenWithItsPortByTheNextSave) {
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"user_defined"), 0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.user_proxy", u"proxy.example"), 0);
  ASSERT_EQ(StartFramework(), 1);
  ASSERT_EQ(Get("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Port").toInt(), 80);
  EXPECT_EQ(SaveAndWait(), 0) << CadrelLog();
  EXPECT_EQ(MachineString(u"windows.mossel2.user_proxy"), u"proxy.example:80");
}

TEST_F(CadrelTest, ADeclinedElevationWritesNothingAndEnablesOkAgain) {
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"no_proxy"), 0);
  ASSERT_EQ(StartFramework(), 1);
  win32::shell::SetElevationConsentForTesting(false);
  Set("@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy", false);
  Set("@TOLMSettings:CommonSettings_Connection_HTTP_optionBrowserHttpProxy", true);
  EXPECT_EQ(SaveAndWait(), 20) << CadrelLog();
  EXPECT_EQ(MachineString(u"windows.mossel2.proxy_type"), u"no_proxy");
  EXPECT_EQ(Get("@CommonSettings\\Ui:okButtonEnabled"), true);
}

TEST_F(CadrelTest, TheSaveGateOfACustomProxyAddress) {
  ASSERT_EQ(StartFramework(), 1);
  Set("@CommonSettings:UserCustomProxy", true);
  const std::pair<const char*, bool> cases[] = {
      {"proxy-1.example_net", true},
      {"http://proxy.example", true},
      {"proxy.example:8080", false},
      {"", true},
  };
  for (const auto& [address, acceptable] : cases) {
    Set("@CommonSettings:ProxyStyleSheet", QStringLiteral("unset"));
    Set("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Address",
        QString::fromUtf8(address));
    ASSERT_TRUE(ProcessUntil([&] {
      return Get("@CommonSettings:ProxyStyleSheet") != QStringLiteral("unset");
    })) << address;
    EXPECT_EQ(Get("@CommonSettings:SaveButtonEnabled"), acceptable) << address;
    EXPECT_EQ(Get("@CommonSettings:ProxyStyleSheet"),
              acceptable ? QString() : QStringLiteral("color: red;"))
        << address;
  }
}

TEST_F(CadrelTest, LinksOpenThroughTheShellOnlyForWebAddresses) {
  const std::string mark = (root() / "browser.txt").string();
  const std::string browser = *win32::ToPosixPath(u"C:\\Tools\\browser");
  WriteRecorder(browser, mark);
  for (const char16_t* scheme : {u"http", u"https", u"file", u"ftp"}) {
    const std::u16string key = std::u16string(scheme) + u"\\shell\\open\\command";
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &opened, nullptr),
              ERROR_SUCCESS);
    const std::u16string command = u"C:\\Tools\\browser \"%1\"";
    ASSERT_EQ(
        RegSetValueExW(opened, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * 2)),
        ERROR_SUCCESS);
    RegCloseKey(opened);
  }
  ASSERT_EQ(StartFramework(), 1);
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"file:///etc/passwd", false, "Link does not start with http or https : file:///etc/passwd"},
      {"ftp://files.example/policy", false, "Link does not start with http or https : ftp://"},
      {"", false, "Link url is empty"},
      {"HTTPS://policy.example/privacy", true, nullptr},
  };
  for (const auto& [link, opened, refusal] : cases) {
    Set("@Product\\Links:PrivacyPolicy", QString::fromUtf8(link));
    framework_->store().Fire(VariableIdentifier("@CommonSettings\\BasePrivacyPolicy:clicked"));
    if (!opened) {
      ASSERT_TRUE(ProcessUntil([&] { return CadrelLog().find(refusal) != std::string::npos; }))
          << CadrelLog();
    } else {
      ASSERT_TRUE(ProcessUntil([&] { return ReadText(mark).find(link) != std::string::npos; }))
          << CadrelLog();
    }
  }
  // Refused links were asked for first; the one that opened came after them.
  EXPECT_EQ(ReadText(mark), "HTTPS://policy.example/privacy\n");
}

TEST_F(CadrelTest, TheEventViewerAndTheUpdateLogOpenInTheSystemsPrograms) {
  const std::string viewerMark = (root() / "eventvwr.txt").string();
  const std::string notepadMark = (root() / "notepad.txt").string();
  WriteRecorder(*win32::ToPosixPath(u"C:\\Windows\\System32\\eventvwr.exe"), viewerMark);
  WriteRecorder(*win32::ToPosixPath(u"C:\\Windows\\System32\\notepad.exe"), notepadMark);
  // The machine's shell folders, as the machine's preparation seeds them.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry registry;
    registry.SetViewFlags(view);
    const std::u16string key =
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    registry.CreateKey(key);
    registry.WriteString(key, std::u16string(u"Common AppData"),
                         std::u16string(u"C:\\ProgramData"));
  }
  ASSERT_EQ(StartFramework(), 1);
  framework_->store().Fire(
      VariableIdentifier("@CommonSettings\\Triggers:central_management_open_event_viewer"));
  framework_->store().Fire(VariableIdentifier("@CommonSettings\\Triggers:open_log_file"));
  ASSERT_TRUE(ProcessUntil([&] {
    return !ReadText(viewerMark).empty() && !ReadText(notepadMark).empty();
  })) << CadrelLog();
  const std::string line = ReadText(notepadMark);
  EXPECT_NE(line.find("JELKO\\JELKO.log\n"), std::string::npos) << line;
}

TEST_F(CadrelTest, WithdrawingTheMarketingConsentIsReportedBeforeTheWrite) {
  RecordingServer metrics("NORV_GALW_METRICS_PLUGIN_SERVER");
  ASSERT_TRUE(metrics.ok);
  ASSERT_EQ(TolmZendra_SetBool(user_, u"windows.notifications.marketing_messages.enabled", true),
            0);
  ASSERT_EQ(StartFramework(), 1);
  ASSERT_EQ(Get("@TOLMSettings:CommonSettings_Notifications_programMessagesCheckbox"), true);
  Set("@TOLMSettings:CommonSettings_Notifications_programMessagesCheckbox", false);
  EXPECT_EQ(SaveAndWait(), 0) << CadrelLog();
  int error = 0;
  EXPECT_FALSE(
      TolmZendra_GetBool(user_, u"windows.notifications.marketing_messages.enabled", true, &error));
  // The click was sent (and answered) before the write that the save waited for.
  const std::vector<std::string> messages = metrics.Messages();
  ASSERT_FALSE(messages.empty()) << CadrelLog();
  std::string all;
  for (const std::string& message : messages) all += message;
  EXPECT_NE(all.find("common_settings"), std::string::npos) << all;
  EXPECT_NE(all.find("marketingConsent"), std::string::npos) << all;
}

TEST_F(CadrelTest, PackagesWithoutASubscriptionAndTheManagementProxiesList) {
  ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(
                machine_, u"windows.mossel2.packages",
                R"([{"time_downloaded":1700000000,"title":"Engine","status":1,"time_subscribed":5},
                    {"time_downloaded":1700000000,"title":"Gone","status":1,"time_subscribed":0}])"),
            0);
  ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(
                machine_, u"windows.policy_manager.proxy_auto_selection.addresses",
                R"([{"host":"a.example"},{"host":""},{"host":"b.example"}])"),
            0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"common.profile_management.current_profile", u"p-1"),
            0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"common.profile_management.profile_name", u"Office"),
            0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"common.profile_management.profile_version", u"0"), 0);
  ASSERT_EQ(
      TolmZendra_SetInt64(machine_, u"status.windows.zendra.last_successful_connection_timestamp",
                          1700000100),
      0);
  ASSERT_EQ(StartFramework(), 1);
  const QVariantList table =
      Get("@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_downloads").toList();
  ASSERT_EQ(table.size(), 2) << CadrelLog();
  EXPECT_EQ(table[0].toList().value(1), QStringLiteral("Engine"));
  // The profile row: a version of 0 seconds names no change.
  EXPECT_EQ(table[1].toList(),
            (QVariantList{1700000100, QStringLiteral("Settings profile: Office"), 1}));
  // A new connection time rebuilds the table through the store's notification, with the profile
  // as it is then.
  ASSERT_EQ(
      TolmZendra_SetString(machine_, u"common.profile_management.profile_version", u"1700000000"),
      0);
  ASSERT_EQ(
      TolmZendra_SetInt64(machine_, u"status.windows.zendra.last_successful_connection_timestamp",
                          1700000200),
      0);
  ASSERT_TRUE(ProcessUntil([&] {
    const QVariantList rows =
        Get("@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_downloads").toList();
    return rows.size() == 2 && rows[1].toList().value(1).toString().contains(". Last change: ");
  })) << CadrelLog();
  EXPECT_EQ(Get("@Halvrin\\Info:PolicyManagerProxy"), QStringLiteral("a.example, b.example"));
  EXPECT_EQ(Get("@Halvrin\\Info:IsPolicyManagerProxyEmpty"), false);
  // A change of the list reaches the pages through the store's notification.
  ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(
                machine_, u"windows.policy_manager.proxy_auto_selection.addresses", "[{\"x\":1}]"),
            0);
  EXPECT_TRUE(WaitFor("@Halvrin\\Info:IsPolicyManagerProxyEmpty", true)) << CadrelLog();
  EXPECT_EQ(Get("@Halvrin\\Info:PolicyManagerProxy"), QString());
}

// Sets TZ while it lives and puts the one before back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ"); old != nullptr) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_.has_value())
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST_F(CadrelTest, AReloadShowsAnUnchangedStoredTimeInTheZoneOfTheReload) {
  const char* variable = "@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_lastUpdateDate";
  ASSERT_EQ(TolmZendra_SetInt64(machine_, u"windows.mossel2.last_check_time", 1700000000), 0);
  TolmZendraSettings system(u"vessa", u"S-1-5-18", u"cadrel-test-system");
  TolmZendraSettings user(u"vessa", u"", u"cadrel-test-user");
  {
    ScopedZone zone("UTC0");
    ASSERT_EQ(StartFramework(), 1);
    plugin()->bindings().loadValuesFromSettings(system, user);
    const QDateTime shown = Get(variable).toDateTime();
    EXPECT_EQ(shown.toSecsSinceEpoch(), 1700000000) << CadrelLog();
    EXPECT_EQ(shown.offsetFromUtc(), 0);
  }
  for (const auto& [zone, offset] : {std::pair{"JST-9", 9 * 3600}, std::pair{"UTC0", 0}}) {
    ScopedZone scoped(zone);
    plugin()->bindings().loadValuesFromSettings(system, user);
    const QDateTime shown = Get(variable).toDateTime();
    EXPECT_EQ(shown.toSecsSinceEpoch(), 1700000000) << zone;
    EXPECT_EQ(shown.offsetFromUtc(), offset) << zone;
    EXPECT_EQ(shown.timeSpec(), Qt::LocalTime) << zone;
  }
  // A new stored time in the same zone is converted anew.
  ScopedZone zone("UTC0");
  ASSERT_EQ(TolmZendra_SetInt64(machine_, u"windows.mossel2.last_check_time", 1700003600), 0);
  plugin()->bindings().loadValuesFromSettings(system, user);
  EXPECT_EQ(Get(variable).toDateTime().toSecsSinceEpoch(), 1700003600);
}

// A progress record of the agent with its status code and percentage.
std::vector<uint8_t> Progress(int32_t code, int32_t percentage) {
  std::vector<uint8_t> record(112, 0);
  record[0] = 112;
  std::memcpy(record.data() + 8, &code, sizeof code);
  std::memcpy(record.data() + 96, &percentage, sizeof percentage);
  return record;
}

TEST_F(CadrelTest, TheAgentsProgressCodesSetThePagesProgress) {
  ASSERT_EQ(StartFramework(), 1);
  Cadrel* cadrel = plugin();
  ASSERT_NE(cadrel, nullptr);
  struct Case {
    int32_t code;
    int32_t percentage;
    const char* status;
    const char* enable;
    const char* shownPercentage;  // null: left as it was
  };
  const Case cases[] = {
      {6, 250, "downloading", "0", "100"},
      {6, 42, "downloading", "0", "42"},
      {6, -1, "downloading", "0", "100"},
      {7, 3, "downloading", "0", "100"},
      {0, 50, "showNextCheckTime", "1", nullptr},
      {8, 50, "showNextCheckTime", "1", nullptr},
      {1, 50, "suspended", "1", nullptr},
      {2, 50, "suspended", "1", nullptr},
      {5, 50, "checking", "0", nullptr},
      // Without a readable next check time a code of 11 to 14 shows the next check.
      {12, 50, "showNextCheckTime", "1", nullptr},
  };
  const char* percentageName = "@TOLMSettings:CommonSettings_Jelko_ProgressPercentage";
  for (const Case& c : cases) {
    Set(percentageName, QStringLiteral("unchanged"));
    const std::vector<uint8_t> record = Progress(c.code, c.percentage);
    cadrel->OnProgress(1, 0, 0, record.data());
    EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Jelko_ProgressStatus"), QString(c.status))
        << c.code;
    EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Jelko_EnableCheckNow"), QString(c.enable))
        << c.code;
    EXPECT_EQ(Get(percentageName),
              QString(c.shownPercentage != nullptr ? c.shownPercentage : "unchanged"))
        << c.code;
  }
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  ASSERT_EQ(TolmZendra_SetInt32(machine_, u"windows.mossel2.next_check_time",
                                static_cast<int32_t>(now - 3600)),
            0);
  cadrel->OnProgress(1, 0, 0, Progress(12, 0).data());
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Jelko_ProgressStatus"), QStringLiteral("whenOnline"));
  ASSERT_EQ(TolmZendra_SetInt32(machine_, u"windows.mossel2.next_check_time",
                                static_cast<int32_t>(now + 3600)),
            0);
  cadrel->OnProgress(1, 0, 0, Progress(13, 0).data());
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Jelko_ProgressStatus"),
            QStringLiteral("showNextCheckTime"));
}

TEST_F(CadrelTest, WithoutTheAgentCheckNowStillAsksTheClientCoreToSynchronise) {
  ASSERT_EQ(StartFramework(), 1);
  framework_->store().Fire(VariableIdentifier("@CommonSettings\\Triggers:force_check_now"));
  ASSERT_TRUE(ProcessUntil([] {
    return CadrelLog().find("Cadrel::onForceCheckNow: Done") != std::string::npos;
  })) << CadrelLog();
  const std::string log = CadrelLog();
  EXPECT_NE(log.find("JELKOHandler::DelayLoadDLL: Delay load: DLL not found:Jelkoapi.dll"),
            std::string::npos)
      << log;
  // The client core is not running here: the synchronisation it was asked for fails.
  EXPECT_NE(log.find("Cadrel::onForceCheckNow: Backend Synchonize failed:"), std::string::npos)
      << log;
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Jelko_ProgressStatus"), QStringLiteral("checking"));
}

TEST_F(CadrelTest, AFullCheckShowsTheSettingsFirst) {
  ASSERT_EQ(StartFramework(), 1);
  framework_->store().Fire(VariableIdentifier("@CommonSettings\\Triggers:full_check_now"));
  ASSERT_TRUE(ProcessUntil([&] { return framework_->commonSettings() != nullptr; })) << CadrelLog();
  ASSERT_TRUE(ProcessUntil([] {
    return CadrelLog().find("Cadrel::onForceCheckNow: Done") != std::string::npos;
  })) << CadrelLog();
}

TEST_F(CadrelTest, ShownPagesHoldTheAgentAndACheckRunsThroughIt) {
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Jelkoapi.dll", JELKOAPI_PATH));
  ASSERT_EQ(StartFramework(), 1);
  Cadrel* cadrel = plugin();
  Set("@CommonSettings:visible", true);
  ASSERT_TRUE(ProcessUntil([&] { return cadrel->handler()->loaded(); })) << CadrelLog();
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Jelko_EnableCheckNow"), QStringLiteral("1"));
  // The agent reports the check it was asked for: checking, then done.
  framework_->store().Fire(VariableIdentifier("@CommonSettings\\Triggers:force_check_now"));
  ASSERT_TRUE(ProcessUntil([] {
    return CadrelLog().find("comm_Status_code:5") != std::string::npos &&
           CadrelLog().find("comm_Status_code:0") != std::string::npos;
  })) << CadrelLog();
  EXPECT_TRUE(WaitFor("@TOLMSettings:CommonSettings_Jelko_ProgressStatus",
                      QStringLiteral("showNextCheckTime")));
  Set("@CommonSettings:visible", false);
  ASSERT_TRUE(ProcessUntil([&] { return !cadrel->handler()->loaded(); })) << CadrelLog();
}

// The agent refuses the first check.
class FirstCheckRefused : public JELKOHandler {
 public:
  using JELKOHandler::JELKOHandler;
  int ForceCheckNow() override {
    if (refusedHandle == 0) {
      refusedHandle = handle();
      return 1;
    }
    return JELKOHandler::ForceCheckNow();
  }
  uintptr_t refusedHandle = 0;
};

TEST_F(CadrelTest, ACheckRefusedOnceIsRetriedOnAFreshHandleAfterTheFirstIsReleased) {
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Jelkoapi.dll", JELKOAPI_PATH));
  FirstCheckRefused handler(0, nullptr);
  EXPECT_TRUE(handler.CheckNow());
  ASSERT_NE(handler.refusedHandle, 0u);
  EXPECT_NE(handler.handle(), handler.refusedHandle);
  // The refused handle was given back: the agent no longer knows it.
  using Uninitialize = int (*)(uintptr_t);
  void* agent = ::dlopen(JELKOAPI_PATH, RTLD_NOW);
  ASSERT_NE(agent, nullptr);
  auto uninitialize = reinterpret_cast<Uninitialize>(::dlsym(agent, "NORVJELKO_Uninitialize"));
  ASSERT_NE(uninitialize, nullptr);
  EXPECT_EQ(uninitialize(handler.refusedHandle), 3);
  ::dlclose(agent);
}

TEST_F(CadrelTest, ObserversNeedAValidVariableName) {
  ASSERT_EQ(StartFramework(), 1);
  cadrel::DataPeerHelper helper;
  QObject receiver;
  EXPECT_FALSE(helper.registerObserver("@A:b", &receiver, "deleteLater()"));  // no peer
  helper.setPeer(peer_);
  for (const char* name : {"A:b", "@A:b:c", "@:b", "@AB:", "@A@B:c"})
    EXPECT_FALSE(helper.registerObserver(name, &receiver, "deleteLater()")) << name;
  EXPECT_TRUE(helper.registerObserver("@AB:c", &receiver, "deleteLater()"));
  EXPECT_TRUE(helper.registerObserver("@AB:c", &receiver, "deleteLater()"));
  helper.takePeer();
}

// The framework program as an ordinary account in its session.
class CadrelSessionTest : public CadrelTest {
 protected:
  void SetUp() override {
    CadrelTest::SetUp();
    std::ofstream(win32::machine::Root() / "machine" / "system", std::ios::trunc)
        << "ui_control=1\n";
  }
  QJsonValue Get(wendlo_test::FrameworkProcess& framework, const char* id) {
    wendlo::ControlRequest request;
    request.command = wendlo::ControlCommand::kGet;
    request.identifier = VariableIdentifier(id);
    return QJsonDocument::fromJson(framework.Send(request).response).object().value("value");
  }
  int Send(wendlo_test::FrameworkProcess& framework, wendlo::ControlCommand command, const char* id,
           const QVariant& value = QVariant()) {
    wendlo::ControlRequest request;
    request.command = command;
    request.identifier = VariableIdentifier(id);
    request.value = value;
    return framework.Send(request).code;
  }
  // A save of a changed proxy type as the account; the save result.
  int SaveAsUser(wendlo_test::FrameworkProcess& framework) {
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return Get(framework, "@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy")
              .toBool();
        },
        30000))
        << framework.Log();
    Send(framework, wendlo::ControlCommand::kSet,
         "@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy", false);
    Send(framework, wendlo::ControlCommand::kSet,
         "@TOLMSettings:CommonSettings_Connection_HTTP_optionBrowserHttpProxy", true);
    Send(framework, wendlo::ControlCommand::kSet, "@TOLMSettings:save", QStringLiteral("Host"));
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] { return Get(framework, "@TOLMSettings:saveResultReceiver").toString() == "Host"; },
        60000))
        << framework.Log();
    return Get(framework, "@TOLMSettings:saveResult").toInt(-1);
  }
};

TEST_F(CadrelSessionTest, AnOrdinaryUsersSaveIsRefusedOrDenied) {
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"no_proxy"), 0);
  wendlo_test::FrameworkOptions options;
  options.uid = kUser;
  options.plugins = {{CADREL_PATH, kIid}};
  options.widgets = {{PIMBREL_PATH, kWidgetsIid}};
  {
    wendlo_test::FrameworkProcess framework("declined", options);
    std::string why;
    ASSERT_TRUE(framework.Start(&why)) << why;
    EXPECT_EQ(SaveAsUser(framework), 20) << framework.Log();
    EXPECT_EQ(Get(framework, "@CommonSettings\\Ui:okButtonEnabled").toBool(), true);
    EXPECT_EQ(framework.Stop(), 0) << framework.Log();
  }
  // A granted prompt runs the relay with the account's own rights: the store denies the write.
  std::ofstream(win32::machine::Root() / "machine" / "accounts", std::ios::app)
      << "elevation_grant=1\n";
  {
    wendlo_test::FrameworkProcess framework("denied", options);
    std::string why;
    ASSERT_TRUE(framework.Start(&why)) << why;
    EXPECT_EQ(SaveAsUser(framework), 5) << framework.Log();
    EXPECT_EQ(framework.Stop(), 0) << framework.Log();
  }
  EXPECT_EQ(MachineString(u"windows.mossel2.proxy_type"), u"no_proxy");
}

TEST_F(CadrelSessionTest, OkClosesTheWindowOnASuccessfulSaveAndCancelClosesItAfterARestore) {
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"no_proxy"), 0);
  wendlo_test::FrameworkOptions options;
  options.uid = kUser;
  options.plugins = {{CADREL_PATH, kIid}};
  options.widgets = {{PIMBREL_PATH, kWidgetsIid}};
  wendlo_test::FrameworkProcess framework("buttons", options);
  std::string why;
  ASSERT_TRUE(framework.Start(&why)) << why;
  auto visible = [&] { return Get(framework, "@CommonSettings:visible").toBool(); };
  auto click = [&](const char* object) {
    wendlo::ControlRequest request;
    request.command = wendlo::ControlCommand::kClick;
    request.object = QString::fromLatin1(object);
    return framework.Send(request).code;
  };
  ASSERT_EQ(Send(framework, wendlo::ControlCommand::kTrigger,
                 "@CommonSettings\\Triggers:show_connectionpage"),
            0);
  ASSERT_TRUE(win32::testing::WaitFor(visible, 30000)) << framework.Log();
  EXPECT_EQ(Get(framework, "@CommonSettings\\Ui:currentPage").toString(),
            "CommonSettingsConnectionPage");
  // Nothing changed: the save needs no elevation, succeeds and closes the window. The page shows
  // the store's values first (before they came, its defaults would count as changes).
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        return Get(framework, "@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy")
            .toBool();
      },
      30000))
      << framework.Log();
  ASSERT_EQ(click("CommonSettingsOk"), 0) << framework.Log();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !visible(); }, 30000)) << framework.Log();
  EXPECT_EQ(Get(framework, "@TOLMSettings:saveResult").toInt(-1), 0);
  EXPECT_EQ(Get(framework, "@TOLMSettings:saveResultReceiver").toString(),
            "CommonSettingsPageHost");

  // Cancel after an edit closes the window (the last save succeeded: no restore is asked for);
  // the pages shown again hold the store's value.
  ASSERT_EQ(Send(framework, wendlo::ControlCommand::kTrigger, "@CommonSettings\\Triggers:show_ui"),
            0);
  ASSERT_TRUE(win32::testing::WaitFor(visible, 30000)) << framework.Log();
  ASSERT_EQ(Send(framework, wendlo::ControlCommand::kSet,
                 "@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy", false),
            0);
  ASSERT_EQ(click("CommonSettingsCancel"), 0) << framework.Log();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !visible(); }, 30000)) << framework.Log();
  ASSERT_EQ(Send(framework, wendlo::ControlCommand::kTrigger, "@CommonSettings\\Triggers:show_ui"),
            0);
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        return visible() &&
               Get(framework, "@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy")
                   .toBool();
      },
      30000))
      << framework.Log();
  EXPECT_EQ(framework.Stop(), 0) << framework.Log();
}

class CadrelPagesTest : public CadrelSessionTest {
 protected:
  void ExpectPagesMatch(bool onDisplay) {
    ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"user_defined"), 0);
    ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.user_proxy",
                                   u"http://user:secret@proxy.example:3128"),
              0);
    ASSERT_EQ(TolmZendra_SetBool(machine_, u"windows.ruvo.status.cloud", true), 0);
    ASSERT_EQ(TolmZendra_SetString(machine_, u"platform.ip_addresses", u"192.0.2.7"), 0);
    ASSERT_EQ(
        TolmZendra_SetObjectFromStringUtf8(
            machine_, u"windows.mossel2.packages",
            R"([{"time_downloaded":1700000000,"title":"Engine","status":1,"time_subscribed":5}])"),
        0);
    wendlo_test::FrameworkOptions options;
    options.uid = kUser;
    options.onDisplay = onDisplay;
    options.plugins = {{CADREL_PATH, kIid}};
    options.widgets = {{PIMBREL_PATH, kWidgetsIid}};
    wendlo_test::FrameworkProcess framework("pages", options);
    std::string why;
    ASSERT_TRUE(framework.Start(&why)) << why;
    ASSERT_EQ(
        Send(framework, wendlo::ControlCommand::kTrigger, "@CommonSettings\\Triggers:show_ui"), 0);
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] {
          return Get(framework, "@CommonSettings:visible").toBool() &&
                 Get(framework,
                     "@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Address")
                         .toString() == "http://*****@proxy.example";
        },
        30000))
        << framework.Log();
    for (const char* page : {"CommonSettingsAutomaticUpdatesPage", "CommonSettingsConnectionPage",
                             "CommonSettingsPrivacyPage", "CommonSettingsNotificationsPage",
                             "CommonSettingsCentralManagementPage"}) {
      ASSERT_EQ(Send(framework, wendlo::ControlCommand::kSet, "@CommonSettings\\Ui:showPage",
                     QString::fromLatin1(page)),
                0);
      ASSERT_TRUE(win32::testing::WaitFor(
          [&] { return Get(framework, "@CommonSettings\\Ui:currentPage").toString() == page; },
          30000))
          << framework.Log();
      EXPECT_TRUE(framework.MatchesReference(
          QString::fromLatin1(page),
          std::string("ui/commonsettings/tests/screenshots/") + page + ".png", &why))
          << why;
    }
    EXPECT_EQ(framework.Stop(), 0) << framework.Log();
  }
  // The window with the message box of a failed save, and the box gone after its OK.
  void ExpectMessageBoxMatches(bool onDisplay) {
    ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"no_proxy"), 0);
    wendlo_test::FrameworkOptions options;
    options.uid = kUser;
    options.onDisplay = onDisplay;
    options.plugins = {{CADREL_PATH, kIid}};
    options.widgets = {{PIMBREL_PATH, kWidgetsIid}};
    wendlo_test::FrameworkProcess framework("messagebox", options);
    std::string why;
    ASSERT_TRUE(framework.Start(&why)) << why;
    ASSERT_EQ(
        Send(framework, wendlo::ControlCommand::kTrigger, "@CommonSettings\\Triggers:show_ui"), 0);
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] { return Get(framework, "@CommonSettings:visible").toBool(); }, 30000))
        << framework.Log();
    ASSERT_EQ(Send(framework, wendlo::ControlCommand::kSet, "@TOLMSettings:saveResult", 5), 0);
    ASSERT_EQ(Send(framework, wendlo::ControlCommand::kSet, "@TOLMSettings:saveResultReceiver",
                   QStringLiteral("CommonSettingsPageHost")),
              0);
    ASSERT_EQ(Send(framework, wendlo::ControlCommand::kTrigger, "@TOLMSettings:saveResultNotifier"),
              0);
    auto boxShown = [&] { return Get(framework, "@CommonSettings\\Ui:messageBoxVisible"); };
    ASSERT_TRUE(win32::testing::WaitFor([&] { return boxShown() == QJsonValue(true); }, 30000))
        << framework.Log();
    EXPECT_TRUE(framework.MatchesReference(
        QStringLiteral("CommonSettingsWindow"),
        "ui/commonsettings/tests/screenshots/CommonSettingsMessageBox.png", &why))
        << why;
    wendlo::ControlRequest click;
    click.command = wendlo::ControlCommand::kClick;
    click.object = QStringLiteral("MessageBoxOk");
    ASSERT_EQ(framework.Send(click).code, 0) << framework.Log();
    ASSERT_TRUE(win32::testing::WaitFor([&] { return boxShown() == QJsonValue(false); }, 30000))
        << framework.Log();
    EXPECT_TRUE(Get(framework, "@CommonSettings:visible").toBool());
    EXPECT_EQ(framework.Stop(), 0) << framework.Log();
  }
};

// An ordinary account's OK: the elevation that a change of the proxy type needs is declined
// without a prompt, and the window says why nothing was saved.
TEST_F(CadrelPagesTest, AnOrdinaryAccountsSaveThatCannotBeElevatedSaysWhy) {
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"no_proxy"), 0);
  wendlo_test::FrameworkOptions options;
  options.uid = kUser;
  options.plugins = {{CADREL_PATH, kIid}};
  options.widgets = {{PIMBREL_PATH, kWidgetsIid}};
  wendlo_test::FrameworkProcess framework("declined", options);
  std::string why;
  ASSERT_TRUE(framework.Start(&why)) << why;
  auto click = [&](const char* object) {
    wendlo::ControlRequest request;
    request.command = wendlo::ControlCommand::kClick;
    request.object = QString::fromLatin1(object);
    return framework.Send(request).code;
  };
  ASSERT_EQ(Send(framework, wendlo::ControlCommand::kTrigger,
                 "@CommonSettings\\Triggers:show_connectionpage"),
            0);
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        return Get(framework, "@CommonSettings:visible").toBool() &&
               Get(framework, "@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy")
                   .toBool();
      },
      30000))
      << framework.Log();
  ASSERT_EQ(click("CommonSettings_Connection_HTTP_optionBrowserHttpProxy"), 0) << framework.Log();
  ASSERT_EQ(click("CommonSettingsOk"), 0) << framework.Log();
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        return Get(framework, "@TOLMSettings:saveResult").toInt(-1) == 20 &&
               Get(framework, "@CommonSettings\\Ui:messageBoxVisible") == QJsonValue(true);
      },
      60000))
      << Get(framework, "@TOLMSettings:saveResult").toInt(-1) << framework.Log();
  EXPECT_TRUE(framework.MatchesReference(
      QStringLiteral("CommonSettingsWindow"),
      "ui/commonsettings/tests/screenshots/CommonSettingsDeclinedElevation.png", &why))
      << why;
  EXPECT_TRUE(Get(framework, "@CommonSettings:visible").toBool());
  EXPECT_EQ(MachineString(u"windows.mossel2.proxy_type"), u"no_proxy");
  EXPECT_EQ(framework.Stop(), 0) << framework.Log();
}

TEST_F(CadrelPagesTest, TheMessageBoxOffscreenMatchesItsReference) {
  ExpectMessageBoxMatches(false);
}

TEST_F(CadrelPagesTest, TheMessageBoxOnADisplayMatchesItsReference) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the X11 platform's ICU buffer shows as a leak under the address sanitizer";
#endif
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display (run under xvfb-run for the grab on a real window)";
  }
  ExpectMessageBoxMatches(true);
}

TEST_F(CadrelPagesTest, EveryPageOffscreenMatchesItsReference) { ExpectPagesMatch(false); }

TEST_F(CadrelPagesTest, EveryPageOnADisplayMatchesItsReference) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the X11 platform's ICU buffer shows as a leak under the address sanitizer";
#endif
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display (run under xvfb-run for the grab on a real window)";
  }
  ExpectPagesMatch(true);
}

// The settings window's page host from the widget plug-in, in the framework beside the plug-in.
class PimbrelTest : public CadrelTest {
 protected:
  void SetUp() override {
    CadrelTest::SetUp();
    // The framework's warnings and debug lines go to its log, as in the program.
    wendlo::InstallQtMessageHandler();
    ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.mossel2.proxy_type", u"no_proxy"), 0);
  }
  // Shows the window and waits until it is visible; its page host.
  QWidget* ShowWindow() {
    Set("@CommonSettings:visible", false);
    framework_->store().Fire(VariableIdentifier("@CommonSettings\\Triggers:show_ui"));
    EXPECT_TRUE(WaitFor("@CommonSettings:visible", true));
    QWidget* window = framework_->commonSettings();
    return window != nullptr ? window->findChild<QWidget*>("CommonSettingsPageHost") : nullptr;
  }
  bool WindowOpen() { return framework_->commonSettings()->isVisible(); }
  // What the plug-in publishes for a save: the result, the host it is meant for, the notification.
  // Waits until the window has handed the notification to the page host (each one writes the
  // host's notifier property with the next number).
  void Answer(int result, const char* receiver) {
    QWidget* host = framework_->commonSettings()->findChild<QWidget*>("CommonSettingsPageHost");
    ASSERT_NE(host, nullptr);
    const int before = host->property("commonSettingsSaveNotifier").toInt();
    Set("@TOLMSettings:saveResult", result);
    Set("@TOLMSettings:saveResultReceiver", QString::fromLatin1(receiver));
    framework_->store().Fire(VariableIdentifier("@TOLMSettings:saveResultNotifier"));
    ASSERT_TRUE(ProcessUntil(
        [&] { return host->property("commonSettingsSaveNotifier").toInt() == before + 1; }));
  }
  std::string FrameworkLog() {
    std::ifstream in(root() / "wendlo.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  QAction* Action(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == QLatin1String("TriggerActionWorkaround"))
        return widget->findChild<QAction*>(QString::fromLatin1(name));
    }
    return nullptr;
  }
};

TEST_F(PimbrelTest, TheFactoryMakesThePageHostAloneAndKeepsTheFirstOfANameRegisteredTwice) {
  ASSERT_EQ(StartFramework(true), 1);
  void* module = ::dlopen(PIMBREL_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  auto instance = reinterpret_cast<QObject* (*)()>(dlsym(module, "qt_plugin_instance"));
  ASSERT_NE(instance, nullptr);
  QObject* object = instance();
  ::dlclose(module);
  EXPECT_EQ(object, instance());
  for (const char* name : {"Widgets", "WidgetFactory", "IWidgets", WENDLO_IWIDGETS_IID})
    EXPECT_NE(object->qt_metacast(name), nullptr) << name;
  auto* factory = qobject_cast<WidgetFactory*>(object);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->count(), 1);
  EXPECT_EQ(factory->names(), QStringList{"CommonSettingsGroupPageHost"});
  QWidget parent;
  EXPECT_EQ(factory->create("GroupPageHost", &parent, "x"), nullptr);
  EXPECT_EQ(factory->create("", &parent, "x"), nullptr);
  QWidget* host = factory->create("CommonSettingsGroupPageHost", &parent, "Made");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->objectName(), "Made");
  EXPECT_EQ(host->parentWidget(), &parent);
  EXPECT_STREQ(host->metaObject()->className(), "CommonSettingsGroupPageHost");
  EXPECT_EQ(qobject_cast<GroupPageHost*>(host)->name(), "Made");
  EXPECT_EQ(host->property("triggerTemplateAction").toString(), "storeTemplateAction");

  EXPECT_FALSE(factory->registerWidget("CommonSettingsGroupPageHost",
                                       std::make_unique<WidgetCreator<QWidget>>()));
  EXPECT_EQ(factory->count(), 1);
  EXPECT_STREQ(
      factory->create("CommonSettingsGroupPageHost", &parent, "Again")->metaObject()->className(),
      "CommonSettingsGroupPageHost");
  EXPECT_NE(FrameworkLog().find("Widget CommonSettingsGroupPageHost is already registered in "
                                "this widget collection!"),
            std::string::npos)
      << FrameworkLog();
}

TEST_F(PimbrelTest, OkCommitsTheViewedPagesSavesAndClosesOnSuccess) {
  ASSERT_EQ(StartFramework(true), 1);
  QWidget* host = ShowWindow();
  ASSERT_NE(host, nullptr);
  ASSERT_STREQ(host->metaObject()->className(), "CommonSettingsGroupPageHost");
  // The first and the third page shown, the others not.
  Set("@CommonSettings\\Ui:showPage", QStringLiteral("CommonSettingsPrivacyPage"));
  ASSERT_TRUE(
      WaitFor("@CommonSettings\\Ui:currentPage", QStringLiteral("CommonSettingsPrivacyPage")));
  std::vector<std::string> committed;
  for (QAction* save : framework_->commonSettings()->findChildren<QAction*>("save")) {
    const std::string page = save->parent()->objectName().toStdString();
    QObject::connect(save, &QAction::triggered, [&committed, page] { committed.push_back(page); });
  }
  ASSERT_EQ(committed.size(), 0u);
  auto* groupHost = qobject_cast<GroupPageHost*>(host);
  ASSERT_EQ(groupHost->viewedPages().size(), 2);
  // An edit on the shown page that the page's commit writes.
  auto* usage =
      framework_->commonSettings()->findChild<QAbstractButton*>("CommonSettingsSendUsageData");
  ASSERT_NE(usage, nullptr);
  const bool before = usage->isChecked();
  usage->setChecked(!before);  // not through a click: only the commit writes it
  Set("@TOLMSettings:saveResultReceiver", QVariant());
  framework_->commonSettings()->findChild<QAbstractButton*>("CommonSettingsOk")->click();
  std::sort(committed.begin(), committed.end());
  EXPECT_EQ(committed, (std::vector<std::string>{"CommonSettingsAutomaticUpdatesPage",
                                                 "CommonSettingsPrivacyPage"}));
  EXPECT_TRUE(groupHost->viewedPages().isEmpty());
  EXPECT_EQ(Get("@TOLMSettings:CommonSettings_Send_usage_data"), !before);
  EXPECT_EQ(Get("@TOLMSettings:save"), QStringLiteral("CommonSettingsPageHost"));
  ASSERT_TRUE(WaitFor("@TOLMSettings:saveResultReceiver", QStringLiteral("CommonSettingsPageHost")))
      << CadrelLog();
  EXPECT_EQ(Get("@TOLMSettings:saveResult"), 0) << CadrelLog();
  ASSERT_TRUE(WaitFor("@CommonSettings:visible", false));
  EXPECT_FALSE(WindowOpen());
}

TEST_F(PimbrelTest, WhatTheSaveResultsDoWithTheWindow) {
  ASSERT_EQ(StartFramework(true), 1);
  ASSERT_NE(ShowWindow(), nullptr);
  auto* box = framework_->commonSettings()->findChild<MessageBoxWidget*>("CommonSettingsMsgBox");
  ASSERT_NE(box, nullptr);
  struct Case {
    int result;
    const char* receiver;
    bool open;
    bool box;
    // What the box says why (the start of its text).
    const char* why;
  };
  // A declined elevation is only logged by the page host; the window says why nothing was saved,
  // as no prompt was shown to any account but an administrator.
  const Case cases[] = {
      {5, "CommonSettingsPageHost", true, true,
       "The settings were not saved: this account may not change them."},
      {20, "CommonSettingsPageHost", true, true,
       "The settings were not saved: changing them needs an administrator's rights, and the "
       "elevation to them was declined"},
      {1, "CommonSettingsPageHost", true, true,
       "The settings could not be saved because of an error"},
      {0, "AnotherHost", true, false, nullptr},
      {20, "AnotherHost", true, false, nullptr},
      {1, "AnotherHost", true, false, nullptr},
      {0, "CommonSettingsPageHost", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << " for " << c.receiver);
    ASSERT_NO_FATAL_FAILURE(Answer(c.result, c.receiver));
    EXPECT_EQ(WindowOpen(), c.open);
    EXPECT_EQ(box->isVisible(), c.box);
    if (c.why != nullptr) {
      auto* label = box->findChild<QLabel*>("MessageBoxText");
      const QString text = label->text();
      EXPECT_TRUE(text.startsWith(QString::fromLatin1(c.why))) << text.toStdString();
      // Laid out over the window, its text whole.
      EXPECT_GT(box->width(), 200);
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    }
    if (box->isVisible()) {
      box->findChild<QAbstractButton*>("MessageBoxOk")->click();
      EXPECT_FALSE(box->isVisible());
      EXPECT_TRUE(WindowOpen());
    }
  }
  EXPECT_NE(FrameworkLog().find("CommonSettingsGroupPageHost: user cancelled UAC"),
            std::string::npos)
      << FrameworkLog();
  EXPECT_NE(FrameworkLog().find("CommonSettingsGroupPageHost::setCommonSettingsSaveNotifier Save "
                                "result: 5"),
            std::string::npos)
      << FrameworkLog();
}

TEST_F(PimbrelTest, ADeclinedElevationLeavesTheWindowOpen) {
  ASSERT_EQ(StartFramework(true), 1);
  ASSERT_NE(ShowWindow(), nullptr);
  win32::shell::SetElevationConsentForTesting(false);
  Set("@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy", false);
  Set("@TOLMSettings:CommonSettings_Connection_HTTP_optionBrowserHttpProxy", true);
  Set("@TOLMSettings:saveResultReceiver", QVariant());
  framework_->commonSettings()->findChild<QAbstractButton*>("CommonSettingsOk")->click();
  ASSERT_TRUE(
      WaitFor("@TOLMSettings:saveResultReceiver", QStringLiteral("CommonSettingsPageHost")));
  EXPECT_EQ(Get("@TOLMSettings:saveResult"), 20);
  ASSERT_TRUE(
      ProcessUntil([&] { return FrameworkLog().find("user cancelled UAC") != std::string::npos; }));
  EXPECT_TRUE(WindowOpen());
  auto* box = framework_->commonSettings()->findChild<MessageBoxWidget*>("CommonSettingsMsgBox");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(box->findChild<QLabel*>("MessageBoxText")
                  ->text()
                  .contains(QStringLiteral("needs an administrator's rights")));
  EXPECT_EQ(MachineString(u"windows.mossel2.proxy_type"), u"no_proxy");
}

TEST_F(PimbrelTest, CancelRequestsARestoreOnlyAfterAFailedSave) {
  ASSERT_EQ(StartFramework(true), 1);
  for (const int result : {0, 5}) {
    SCOPED_TRACE(result);
    QWidget* host = ShowWindow();
    ASSERT_NE(host, nullptr);
    Set("@TOLMSettings:restoreVariables", QVariant());
    // The result, not meant for this host: nothing happens.
    ASSERT_NO_FATAL_FAILURE(Answer(result, "AnotherHost"));
    ASSERT_EQ(host->property("commonSettingsSaveResult").toInt(), result);
    framework_->commonSettings()->findChild<QAbstractButton*>("CommonSettingsCancel")->click();
    EXPECT_EQ(Get("@TOLMSettings:restoreVariables"),
              result == 0 ? QVariant() : QVariant(QStringLiteral("CommonSettingsPageHost")));
    EXPECT_FALSE(WindowOpen());
  }
}

TEST_F(PimbrelTest, TheStoreActionNamedByThePropertyCarriesTheNextSave) {
  ASSERT_EQ(StartFramework(true), 1);
  QWidget* host = ShowWindow();
  ASSERT_NE(host, nullptr);
  QAction* standard = Action("storeTemplateAction");
  ASSERT_NE(standard, nullptr);
  QAction other(standard->parent());
  other.setObjectName("otherStoreAction");
  QStringList texts;
  QObject::connect(&other, &QAction::triggered, [&] { texts.push_back(other.text()); });
  ASSERT_TRUE(host->setProperty("triggerTemplateAction", QStringLiteral("otherStoreAction")));
  EXPECT_EQ(host->property("triggerTemplateAction").toString(), "otherStoreAction");
  Set("@TOLMSettings:save", QVariant());
  ASSERT_TRUE(QMetaObject::invokeMethod(host, "savePages"));
  EXPECT_EQ(texts, QStringList{"@TOLMSettings:save=CommonSettingsPageHost"});
  EXPECT_EQ(Get("@TOLMSettings:save"), QVariant());

  // No action of that name: nothing is sent and the window waits.
  ASSERT_TRUE(host->setProperty("triggerTemplateAction", QStringLiteral("missingAction")));
  ASSERT_TRUE(QMetaObject::invokeMethod(host, "savePages"));
  ASSERT_TRUE(QMetaObject::invokeMethod(host, "onCancelButtonClicked"));
  EXPECT_EQ(Get("@TOLMSettings:save"), QVariant());
  EXPECT_EQ(texts.size(), 1);
  EXPECT_FALSE(WindowOpen());  // the cancel still closes
}

TEST_F(PimbrelTest, TheFrameworksStoreAndTriggerActions) {
  ASSERT_EQ(StartFramework(true), 1);
  ASSERT_NE(ShowWindow(), nullptr);
  QAction* store = Action("storeTemplateAction");
  QAction* trigger = Action("triggerTemplateAction");
  ASSERT_NE(store, nullptr);
  ASSERT_NE(trigger, nullptr);
  const std::pair<const char*, QVariant> texts[] = {
      {"@Test:value=a=b", QStringLiteral("a=b")},  // the value is all after the first '='
      {"@Test:empty=", QString()},
      {"@Test:none", QVariant()},    // no '=': nothing stored
      {"not a name=x", QVariant()},  // no variable's name
  };
  for (const auto& [text, expected] : texts) {
    SCOPED_TRACE(text);
    store->setText(QString::fromLatin1(text));
    store->trigger();
    const QString name = QString::fromLatin1(text).section('=', 0, 0);
    if (wendlo::IsVariableName(name)) {
      EXPECT_EQ(framework_->store().Get(VariableIdentifier(name), QVariant()), expected);
    }
  }
  EXPECT_EQ(Get("@Test:value"), QStringLiteral("a=b"));
  EXPECT_TRUE(Get("@Test:empty").isValid());
  EXPECT_FALSE(Get("@Test:none").isValid());
  // A name alone fires: here the framework's trigger that shows the window.
  framework_->commonSettings()->close();
  ASSERT_TRUE(WaitFor("@CommonSettings:visible", false));
  trigger->setText(QStringLiteral("@CommonSettings\\Settings1:show_ui"));
  trigger->trigger();
  EXPECT_TRUE(WaitFor("@CommonSettings:visible", true));
}

TEST_F(PimbrelTest, WithoutTheWidgetPlugInOkSavesNothingAndCancelCloses) {
  ASSERT_EQ(StartFramework(false), 1);
  QWidget* host = ShowWindow();
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host->metaObject()->className(), "GroupPageHost");
  Set("@TOLMSettings:save", QVariant());
  framework_->commonSettings()->findChild<QAbstractButton*>("CommonSettingsOk")->click();
  // The click is handled at once: the host has no save, and nothing was stored.
  EXPECT_NE(FrameworkLog().find("the page host cannot save"), std::string::npos) << FrameworkLog();
  EXPECT_EQ(Get("@TOLMSettings:save"), QVariant());
  EXPECT_TRUE(WindowOpen());
  framework_->commonSettings()->findChild<QAbstractButton*>("CommonSettingsCancel")->click();
  EXPECT_FALSE(WindowOpen());
  EXPECT_NE(FrameworkLog().find("no widget plug-in makes"), std::string::npos) << FrameworkLog();
}

// A machine that synchronised with the back-end simulator, its management server, and whose
// status report wrote the platform's facts.
class SynchronisedPagesTest : public PimbrelTest {
 protected:
  void BeforeStoreStart() override {
    backend_ = std::make_unique<backend::testing::BackendProcess>(
        root() / "backend",
        std::vector<std::string>{"--token", "machine-token", "--install", "--client-auth"});
  }
  void TearDown() override {
    PimbrelTest::TearDown();
    backend_.reset();
  }
  QString Shown(const QString& object) {
    auto* label = framework_->commonSettings()->findChild<QLabel*>(object);
    return label != nullptr ? label->text() : QStringLiteral("(no label)");
  }
  std::unique_ptr<backend::testing::BackendProcess> backend_;
};

TEST_F(SynchronisedPagesTest, EveryFieldShowsTheMachinesValueInWordsOrNotAvailable) {
  ASSERT_TRUE(ProcessUntil([&] {
    return MachineString(u"common.profile_management.profile_name") == u"Simulator";
  })) << "the store did not synchronise with the simulator";
  ASSERT_EQ(TolmZendra_SetString(machine_, u"platform.ip_addresses", u"192.0.2.7"), 0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"platform.dns_address", u"host.example"), 0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"platform.wins_address", u"HOST"), 0);
  ASSERT_EQ(TolmZendra_SetString(machine_, u"windows.policy_manager.host_id", u"host-7"), 0);
  ASSERT_EQ(TolmZendra_SetBool(machine_, u"windows.ruvo.status.cloud", true), 0);
  ASSERT_EQ(StartFramework(true), 1);
  ASSERT_NE(ShowWindow(), nullptr);
  const std::vector<std::pair<QString, QString>> fields = {
      {"CommonSettingsManagement_0", "host-7"},
      {"CommonSettingsManagement_1", "192.0.2.7"},
      {"CommonSettingsManagement_2", "host.example"},
      {"CommonSettingsManagement_3", "HOST"},
      {"CommonSettingsManagement_4", "127.0.0.1"},
      {"CommonSettingsManagement_5", "None"},
      {"CommonSettingsManagement_6", "Simulator"},
      {"CommonSettingsManagement_7", "simulator-default"},
      {"CommonSettingsManagement_8",
       QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC).toString(Qt::TextDate)},
      {"CommonSettingsManagement_9", "n/a"},
      {"CommonSettingsConnectionStatus", "Yes"},
      {"CommonSettings_Jelko_ProgressStatus", "Waiting for the next check"},
      {"CommonSettings_AutomaticUpdates_Downloads_lastUpdateStatus", "n/a"},
      {"CommonSettings_AutomaticUpdates_Downloads_updateServerName", "n/a"},
      {"CommonSettingsProxyUser", "n/a"},
  };
  // The values come as the store's notifications are processed; then each field is checked.
  ProcessUntil([&] {
    return std::all_of(fields.begin(), fields.end(),
                       [&](const auto& field) { return Shown(field.first) == field.second; });
  });
  for (const auto& [object, expected] : fields)
    EXPECT_EQ(Shown(object), expected) << object.toStdString();

  // No field is left blank or shows a state's name or a bool as a number.
  for (QLabel* label : framework_->commonSettings()->findChildren<QLabel*>()) {
    if (!label->objectName().startsWith(QLatin1String("CommonSettings"))) continue;
    const QString text = label->text();
    EXPECT_FALSE(text.isEmpty()) << label->objectName().toStdString();
    for (const char* raw :
         {"0", "1", "showNextCheckTime", "checking", "downloading", "suspended", "whenOnline"})
      EXPECT_NE(text, QLatin1String(raw)) << label->objectName().toStdString();
  }
  // The state as the update agent's progress changes it.
  const std::vector<std::pair<const char*, const char*>> states = {
      {"checking", "Checking for updates"},
      {"downloading", "Downloading updates"},
      {"suspended", "Suspended"},
      {"whenOnline", "Waiting for a network connection"}};
  for (const auto& [state, words] : states) {
    Set("@TOLMSettings:CommonSettings_Jelko_ProgressStatus", QString::fromLatin1(state));
    EXPECT_TRUE(ProcessUntil([&] {
      return Shown("CommonSettings_Jelko_ProgressStatus") == QLatin1String(words);
    })) << state;
  }
  ASSERT_EQ(TolmZendra_SetBool(machine_, u"windows.ruvo.status.cloud", false), 0);
  EXPECT_TRUE(ProcessUntil([&] { return Shown("CommonSettingsConnectionStatus") == "No"; }));
}

}  // namespace
