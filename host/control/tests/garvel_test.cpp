// Garvel's exports against real hosts: a per-user host of family 7, host id 3 on the test's
// machine, plug-in registrations that are missing, disabled or only in the 64-bit view, a stand-in
// host that fails every request, and a process in which the messaging library cannot be found.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "bexlo/bexlo.h"
#include "host_fixture.h"
#include "norv/win32_registry.h"
#include "win32/base.h"
#include "win32/registry.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace host_test {
namespace {

using win32::testing::WaitFor;

// The exports as a caller of the library binds them.
struct Garvel {
  int32_t (*StartPlugin)(int32_t, uint32_t, const char*);
  int32_t (*StopAndUnloadPlugin)(int32_t, uint32_t, const char*);
  int32_t (*RestartPlugin)(int32_t, uint32_t, const char*);
  int32_t (*GetPluginStatus)(int32_t, uint32_t, const char*);
  int32_t (*IsPluginRunning)(int32_t, uint32_t, const char*, int32_t*);
  int32_t (*IsRunning)(int32_t, uint32_t, uint32_t);
  int32_t (*StartForCurrentUser)(int32_t, int32_t);
  uint32_t (*GetActiveUserSession)();
  uint32_t (*GetSystemUserSession)();
  int32_t (*APIConfigure)(int32_t, uint32_t, int32_t, void*);
  int32_t (*ApiInitialize)(void*);
  int32_t (*StopAllUserAccountHosters)(void*, void*, void*);
  void (*DelayLoadStub)();
  int32_t (*UnloadDelayLoadedLibraries)();
};

template <typename F>
void Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (function == nullptr) ADD_FAILURE() << "Garvel does not export " << name;
}

// Loaded once per process and kept, as its callers keep it.
const Garvel& LoadGarvel() {
  static Garvel garvel = [] {
    Garvel g{};
    void* library = dlopen(GARVEL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      ADD_FAILURE() << dlerror();
      return g;
    }
    Bind(library, "TOLMHosterStartPlugin", g.StartPlugin);
    Bind(library, "TOLMHosterStopAndUnloadPlugin", g.StopAndUnloadPlugin);
    Bind(library, "TOLMHosterRestartPlugin", g.RestartPlugin);
    Bind(library, "TOLMHosterGetPluginStatus", g.GetPluginStatus);
    Bind(library, "TOLMHosterIsPluginRunning", g.IsPluginRunning);
    Bind(library, "TOLMHosterIsRunning", g.IsRunning);
    Bind(library, "TOLMHosterStartForCurrentUser", g.StartForCurrentUser);
    Bind(library, "TOLMHosterGetActiveUserSession", g.GetActiveUserSession);
    Bind(library, "TOLMHosterGetSystemUserSession", g.GetSystemUserSession);
    Bind(library, "TOLMHosterAPIConfigure", g.APIConfigure);
    Bind(library, "TOLMHosterApiInitialize", g.ApiInitialize);
    Bind(library, "TOLMHosterStopAllUserAccountHosters", g.StopAllUserAccountHosters);
    Bind(library, "TOLMHosterDelayLoadStub", g.DelayLoadStub);
    Bind(library, "TOLMHosterAPIUnloadDelayLoadedLibraries", g.UnloadDelayLoadedLibraries);
    return g;
  }();
  return garvel;
}

constexpr char kChannel[] = "TOLMHoster_7_3_0";

// Garvel's callers are 32-bit programs: their registry view is the 32-bit one.
void UseCallersView() { win32::registry::SetProcessView(win32::registry::View::k32); }

class GarvelTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    UseCallersView();
    garvel_ = &LoadGarvel();
    ASSERT_NE(garvel_->StartPlugin, nullptr);
  }

  pid_t StartHost() {
    pid_t pid = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"});
    EXPECT_TRUE(WaitForChannel(kChannel)) << ReadLog(u"Hoster_7");
    return pid;
  }

  int StopHost(pid_t pid) {
    EXPECT_EQ(Send(kChannel, 5, {}), 0);
    return WaitGarrow(pid);
  }

  bool WaitForStatus(const char* name, int32_t expected) {
    return WaitFor([&] { return garvel_->GetPluginStatus(7, 0, name) == expected; });
  }

  const Garvel* garvel_ = nullptr;
};

TEST_F(GarvelTest, DrivesAPluginOfARunningHost) {
  Register(7, {u"s", u"Sample", u"", 3, {}, {{u"LogComponent", u"Sample"}}});
  pid_t pid = StartHost();
  ASSERT_TRUE(WaitForStatus("Sample", 4));
  int32_t running = -1;
  EXPECT_EQ(garvel_->IsPluginRunning(7, 0, "Sample", &running), 0);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(garvel_->StartPlugin(7, 0, "Sample"), 2);  // already started
  EXPECT_EQ(garvel_->IsRunning(7, 3, 0), 1);
  EXPECT_EQ(garvel_->IsRunning(7, 4, 0), 0);
  EXPECT_EQ(garvel_->IsRunning(7, 3, 5), 0);

  // Stop and restart go to the named host id in every listed session (here session 0 only).
  EXPECT_EQ(garvel_->StopAndUnloadPlugin(7, 3, "sample"), 0);
  EXPECT_EQ(garvel_->GetPluginStatus(7, 0, "Sample"), 2);
  running = -1;
  EXPECT_EQ(garvel_->IsPluginRunning(7, 0, "Sample", &running), 0);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(garvel_->StartPlugin(7, 0, "Sample"), 0);
  EXPECT_TRUE(WaitForStatus("Sample", 4));
  EXPECT_EQ(garvel_->RestartPlugin(7, 3, "Sample"), 0);
  EXPECT_TRUE(WaitForStatus("Sample", 4));
  // The wrong host id has no host anywhere: nobody answered.
  EXPECT_EQ(garvel_->StopAndUnloadPlugin(7, 4, "Sample"), 2);
  EXPECT_EQ(StopHost(pid), 0);

  EXPECT_TRUE(LogContains(u"Garvel", "DllMain: Loaded to '"));
  EXPECT_TRUE(LogContains(u"Garvel", "TOLMHosterStartPlugin: '7\\Sample' session:0 - OK"));
  EXPECT_TRUE(LogContains(u"Garvel",
                          "TOLMHosterStopAndUnloadPlugin: '7\\sample' hosterId:3 - success: 1, "
                          "fail: 0"));
  EXPECT_TRUE(LogContains(u"Garvel",
                          "TOLMHosterRestartPlugin: '7\\Sample' hosterId:3 - success: 1, fail: 0"));
  EXPECT_TRUE(LogContains(u"Garvel",
                          "TOLMHosterStopAndUnloadPlugin: '7\\Sample' hosterId:4 - success: 0, "
                          "fail: 0"));
}

TEST_F(GarvelTest, DisabledUnregisteredAndNoHost) {
  Register(7, {u"d", u"Off", u"", 3, {{u"Disabled", 1}}, {}});
  Register(7, {u"s", u"Sample", u"", 3, {}, {}});
  // Only the 64-bit view has this one: the look-up falls back to it.
  Register(7, {u"w", u"Wide", u"", 3, {}, {}}, true);
  int32_t running = -1;
  struct Case {
    const char* name;
    int32_t start, status, isRunning;
  };
  // No host runs: a registered plug-in reads as "host not running" (1).
  const Case cases[] = {
      {"Off", 3, 5, 1},      // disabled: no message to any host
      {"Unknown", 1, 0, 1},  // not registered
      {"Sample", 1, 1, 1},   // host not running
      {"Wide", 1, 1, 1},     // 64-bit view only
      {nullptr, 1, 0, 1},    // null name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(garvel_->StartPlugin(7, 0, c.name), c.start);
    EXPECT_EQ(garvel_->GetPluginStatus(7, 0, c.name), c.status);
    running = -1;
    EXPECT_EQ(garvel_->IsPluginRunning(7, 0, c.name, &running), c.isRunning);
    EXPECT_EQ(running, 0);
  }
  EXPECT_EQ(garvel_->IsPluginRunning(7, 0, "Sample", nullptr), 1);
  EXPECT_EQ(garvel_->StopAndUnloadPlugin(7, 3, "Sample"), 2);
  EXPECT_EQ(garvel_->RestartPlugin(7, 3, "Sample"), 2);
  EXPECT_EQ(garvel_->StopAndUnloadPlugin(7, 3, nullptr), 1);
  EXPECT_EQ(garvel_->RestartPlugin(7, 3, nullptr), 1);
  EXPECT_EQ(garvel_->IsRunning(7, 3, 0), 0);
  EXPECT_TRUE(LogContains(u"Garvel", "TOLMHosterStartPlugin: '7\\Sample' session:0 - FAILED"));
  // Neither the disabled nor the unregistered plug-in leaves a line.
  EXPECT_FALSE(LogContains(u"Garvel", "'7\\Off'"));
  EXPECT_FALSE(LogContains(u"Garvel", "'7\\Unknown'"));

  // With a host, the plug-in of the 64-bit view is asked for by name.
  pid_t pid = StartHost();
  EXPECT_EQ(garvel_->GetPluginStatus(7, 0, "Off"), 5);
  EXPECT_EQ(garvel_->StartPlugin(7, 0, "Off"), 3);
  EXPECT_EQ(garvel_->GetPluginStatus(7, 0, "Wide"), 1);  // not registered for the host's view
  EXPECT_EQ(StopHost(pid), 0);
}

// A host in a user session that fails every request.
TOLM_TEST_CHILD(FailingHost) {
  HANDLE server = nullptr;
  auto fail = [](unsigned, const void*, size_t, HANDLE, void*) { return 1; };
  if (BexloRunServer(&server, args.at(0).c_str(), BEXLO_SERVER_HOST, fail, nullptr, 0) != 0)
    return 3;
  for (;;) ::pause();
}

TEST_F(GarvelTest, OneFailingSessionMakesStopAndRestartFail) {
  Register(7, {u"s", u"Sample", u"", 3, {}, {}});
  constexpr uid_t kUser = 65534;
  DWORD assigned = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, 2, &assigned), ERROR_SUCCESS);
  pid_t failing =
      win32::testing::SpawnChild("FailingHost", {"TOLMHoster_7_3_2"},
                                 {.uid = kUser, .gid = kUser, .extraEnv = {"TOLM_SESSION_ID=2"}});
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { win32::testing::EndChild(pid); }
  } killAtEnd{failing};
  ASSERT_TRUE(WaitForChannel("TOLMHoster_7_3_2", 30000, 2));
  pid_t pid = StartHost();
  ASSERT_TRUE(WaitForStatus("Sample", 4));
  EXPECT_EQ(garvel_->StopAndUnloadPlugin(7, 3, "Sample"), 1);
  EXPECT_EQ(garvel_->RestartPlugin(7, 3, "Sample"), 1);
  EXPECT_TRUE(LogContains(u"Garvel",
                          "TOLMHosterStopAndUnloadPlugin: '7\\Sample' hosterId:3 - success: 1, "
                          "fail: 1"));
  EXPECT_EQ(garvel_->IsRunning(7, 3, 2), 1);
  EXPECT_EQ(StopHost(pid), 0);
}

// Another account may serve a host's name of session 2 in its own session 1, which comes first in
// the order of sessions: that is no host of session 2.
TEST_F(GarvelTest, AHostsNameServedInAnotherSessionIsNotThatSessionsHost) {
  constexpr uid_t kAttacker = 65534;
  constexpr uid_t kVictim = 65533;
  DWORD assigned = 0;
  ASSERT_EQ(win32::wts::Logon(kAttacker, 1, &assigned), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::Logon(kVictim, 2, &assigned), ERROR_SUCCESS);
  pid_t squatter = win32::testing::SpawnChild(
      "FailingHost", {"TOLMHoster_7_3_2"},
      {.uid = kAttacker, .gid = kAttacker, .extraEnv = {"TOLM_SESSION_ID=1"}});
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { win32::testing::EndChild(pid); }
  } killAtEnd{squatter};
  ASSERT_TRUE(WaitForChannel("TOLMHoster_7_3_2", 30000, 2));
  EXPECT_EQ(garvel_->IsRunning(7, 3, 2), 0);
}

TEST_F(GarvelTest, StartForCurrentUserNeedsTheHosterPath) {
  EXPECT_EQ(garvel_->StartForCurrentUser(7, 3), 0);
  EXPECT_TRUE(LogContains(
      u"Garvel",
      "GetHosterPath: Failed to read hoster path from 'SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7': 1"));

  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  ASSERT_TRUE(registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7")));
  ASSERT_TRUE(registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7"),
                                   std::u16string(u"HosterPath"), WindowsPath(GARROW_PATH)));
  EXPECT_EQ(garvel_->StartForCurrentUser(7, 3), 1);
  // The host of that family and host id runs as this process's user in its session.
  ASSERT_TRUE(WaitForChannel(kChannel)) << ReadLog(u"Hoster_7");
  EXPECT_EQ(garvel_->IsRunning(7, 3, 0), 1);
  EXPECT_TRUE(LogContains(u"Hoster_7", "-app -pointappfamily:7 -hosterid:3"));
  EXPECT_EQ(Send(kChannel, 5, {}), 0);
  EXPECT_TRUE(WaitFor([] { return BexloIsServerRunning(kChannel, 0) == 0; }, 30000));
}

TEST_F(GarvelTest, SessionExports) {
  struct Case {
    std::vector<win32::wts::Session> table;
    uint32_t active;
  };
  const Case cases[] = {
      {{{0, WTSActive, std::nullopt, u"Services"}, {1, WTSConnected, std::nullopt, u"Console"}}, 0},
      {{{0, WTSDisconnected, std::nullopt, u"Services"},
        {1, WTSActive, 65534, u"Console"},
        {4, WTSDisconnected, 65534, u"RDP-Tcp#1"},
        {3, WTSActive, 65534, u"RDP-Tcp#0"}},
       3},
      {{{0, WTSDisconnected, std::nullopt, u"Services"},
        {1, WTSConnected, std::nullopt, u"Console"}},
       0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(win32::wts::WriteSessions(c.table), ERROR_SUCCESS);
    EXPECT_EQ(garvel_->GetActiveUserSession(), c.active);
  }
  EXPECT_EQ(garvel_->GetSystemUserSession(), 0u);
}

TEST_F(GarvelTest, FixedAndUnsupportedExports) {
  EXPECT_EQ(garvel_->ApiInitialize(nullptr), 1);
  EXPECT_EQ(garvel_->StopAllUserAccountHosters(nullptr, nullptr, nullptr), 1);
  garvel_->DelayLoadStub();
  // The tamper protection of the service host is not part of this system.
  SetLastError(0);
  EXPECT_EQ(garvel_->APIConfigure(7, 3, 1, nullptr), 1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(LogContains(u"Garvel",
                          "TOLMHosterAPIConfigure: Not supported (familyId: 7, hosterId: 3, "
                          "request: 1)"));

  // The messaging library is bound by the first request, unloaded, and bound again by the next.
  pid_t pid = StartHost();
  EXPECT_EQ(garvel_->IsRunning(7, 3, 0), 1);
  EXPECT_EQ(garvel_->UnloadDelayLoadedLibraries(), 0);
  EXPECT_EQ(garvel_->UnloadDelayLoadedLibraries(), 1);
  EXPECT_EQ(garvel_->IsRunning(7, 3, 0), 1);
  EXPECT_EQ(StopHost(pid), 0);
}

// In a process whose family has no map of the messaging library: every export that needs it
// fails, after the checks that do not.
TOLM_TEST_CHILD(WithoutMessagingLibrary) {
  UseCallersView();
  const Garvel& g = LoadGarvel();
  int32_t running = -1;
  int failures = 0;
  auto expect = [&](int32_t got, int32_t wanted) { failures += got == wanted ? 0 : 1; };
  expect(g.StartPlugin(55, 0, "Sample"), 1);
  expect(g.StartPlugin(55, 0, "Off"), 3);
  expect(g.GetPluginStatus(55, 0, "Sample"), 0);
  expect(g.GetPluginStatus(55, 0, "Off"), 5);
  expect(g.IsPluginRunning(55, 0, "Sample", &running), 1);
  expect(running, 0);
  expect(g.StopAndUnloadPlugin(55, 3, "Sample"), 1);
  expect(g.RestartPlugin(55, 3, "Sample"), 1);
  expect(g.IsRunning(55, 3, 0), 0);
  return failures;
}

TEST_F(GarvelTest, WithoutTheMessagingLibraryRequestsFail) {
  Register(55, {u"s", u"Sample", u"", 3, {}, {}});
  Register(55, {u"d", u"Off", u"", 3, {{u"Disabled", 1}}, {}});
  pid_t child = win32::testing::SpawnChild("WithoutMessagingLibrary");
  EXPECT_EQ(win32::testing::WaitChild(child, 30000), 0);
  EXPECT_TRUE(
      LogContains(u"Garvel", "InitializeIPC: Delay loading Bexlo.dll (family: 55) failed: 1"))
      << ReadLog(u"Garvel");
}

}  // namespace
}  // namespace host_test
