// The update agent adapter over the real agent library (Jelkoapi through the delay-load map) on a
// fresh machine, with its calls counted on the way.
#include "jelko_handler.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "imports.h"
#include "state.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using corlith::InstallationState;
using corlith::JelkoApi;
using corlith::JelkoHandler;
using win32::testing::WaitFor;

// Runs the update agent adapter against the bound agent library through a table of pass-through
// functions that count each call by name. The fixture maps and loads the library before a test and
// then clears the counters, so expected counts start at zero. Tests put versions in the agent's
// store with AddVersion, drive a JelkoHandler built on kCounting, and judge it by the counters,
// the agent's stored state or a separate probe handle. The counters are globals because the
// table's entries are captureless lambdas with no other place to keep them.
constexpr char kSeries[] = "halvrin-win32";

// Counts of the wrapped calls, and a number of initialisations still to refuse.
std::mutex g_lock;
std::map<std::string, int> g_calls;
// While this is above zero, each Initialize call takes one off and fails with 1; a value of 1
// refuses the first call and lets the second through.
int g_refuseInitialize = 0;
// Holds one entry for each GetUpdateLocationW call, in order: 0 for a call without a buffer,
// otherwise the size passed in.
std::vector<uint32_t> g_locationSizes;

void Count(const char* name) {
  std::lock_guard guard(g_lock);
  ++g_calls[name];
}
int Calls(const char* name) {
  std::lock_guard guard(g_lock);
  // A name that was not counted yet reads as 0, so tests can compare with 0. The lookup also
  // inserts that name, so even this read needs the lock.
  return g_calls[name];
}

const JelkoApi& Real() { return corlith::BoundJelkoApi(); }

// The entries are positional, so their order has to follow the members of JelkoApi.
const JelkoApi kCounting = {
    [](int32_t family, const char* client, const char* version, uint32_t a, uint32_t b,
       NORVJELKO_HANDLE* handle) {
      Count("Initialize");
      {
        // Count takes the same non-recursive mutex, so it has to run outside this block. The block
        // also ends before the call is forwarded, so the agent never runs under the lock.
        std::lock_guard guard(g_lock);
        if (g_refuseInitialize > 0) {
          --g_refuseInitialize;
          return 1;
        }
      }
      EXPECT_EQ(family, 100);
      EXPECT_STREQ(client, "HalvrinCore");
      EXPECT_STREQ(version, "4.0");
      return Real().InitializeWithFamilyId(family, client, version, a, b, handle);
    },
    [](NORVJELKO_HANDLE handle) {
      Count("Uninitialize");
      return Real().Uninitialize(handle);
    },
    [](NORVJELKO_HANDLE handle, const char* series, uint32_t version, const char* cookie,
       uint32_t flags) {
      Count("Subscribe");
      return Real().SubscribeForCertainUpdate(handle, series, version, cookie, flags);
    },
    [](NORVJELKO_HANDLE handle, const char* series, uint32_t version, uint32_t r, uint32_t* status,
       void* a, void* b) {
      Count("GetInstallationStatus");
      // Checked before forwarding, since the agent may overwrite it. The handler has to pass in
      // 99, which is none of the status values used in these tests.
      EXPECT_EQ(*status, 99u);
      return Real().GetInstallationStatus(handle, series, version, r, status, a, b);
    },
    [](NORVJELKO_HANDLE handle, const char* series, uint32_t* version) {
      Count("GetLatest");
      return Real().GetLatestUpdateVersion2(handle, series, version);
    },
    [](NORVJELKO_HANDLE handle, const char* series, NORVJELKO_UPDATE_CALLBACK callback,
       void* context) {
      Count("Register");
      return Real().RegisterForUpdateNotification(handle, series, callback, context);
    },
    [](NORVJELKO_HANDLE handle, const char* series) {
      Count("Unregister");
      return Real().UnRegisterUpdateNotification(handle, series);
    },
    [](NORVJELKO_HANDLE handle) {
      Count("ForceCheckNow");
      return Real().ForceCheckNow(handle);
    },
    [](NORVJELKO_HANDLE handle, const char* series, uint32_t version, uint32_t r,
       uint32_t* lockId) {
      Count("Lock");
      EXPECT_EQ(*lockId, 0u);
      return Real().LockUpdate(handle, series, version, r, lockId);
    },
    [](NORVJELKO_HANDLE handle, uint32_t lockId) {
      Count("Unlock");
      return Real().UnLockUpdate(handle, lockId);
    },
    [](NORVJELKO_HANDLE handle, uint32_t lockId, char16_t* buffer, uint32_t* size) {
      Count("GetLocation");
      {
        std::lock_guard guard(g_lock);
        // The size is read before the agent can change it, and only when there is a buffer to go
        // with it.
        g_locationSizes.push_back(buffer == nullptr ? 0 : *size);
      }
      return Real().GetUpdateLocationW(handle, lockId, buffer, size);
    },
    [](NORVJELKO_HANDLE handle, uint32_t lockId, uint32_t a, uint32_t status, uint32_t b) {
      Count("SetStatus");
      return Real().SetInstallationStatus(handle, lockId, a, status, b);
    },
};

class JelkoHandlerTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The mapping has to be in place before the load below, which finds the library through it.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Jelkoapi.dll", JELKOAPI_PATH));
    DelayLoadErrorInfo error{};
    ASSERT_EQ(DelayLoadLibrary(100, corlith::jelkoapi::NORVJELKO_DelayLoadInitialize, &error), 0)
        << error.library;
    std::lock_guard guard(g_lock);
    g_calls.clear();
    g_refuseInitialize = 0;
    g_locationSizes.clear();
  }

  static void AddVersion(uint32_t version) {
    fs::path folder = fs::path(::testing::TempDir()) / ("jelko-" + std::to_string(version));
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.json") << "{}";
    // A failed assertion here leaves only this helper; the test that called it goes on.
    ASSERT_EQ(jelko::AddDownloadedVersion(kSeries, version, folder), 0);
  }

  static uint32_t AgentStatus(uint32_t version) {
    // Goes straight to the bound table with a handle of its own, so the probe does not change the
    // counts. If the agent writes no status, 99 comes back.
    NORVJELKO_HANDLE handle = 0;
    Real().InitializeWithFamilyId(100, "probe", "1", 0, 0, &handle);
    uint32_t status = 99;
    Real().GetInstallationStatus(handle, kSeries, version, 0, &status, nullptr, nullptr);
    Real().Uninitialize(handle);
    return status;
  }
};

TEST_F(JelkoHandlerTest, WaitingTwiceForTheSameSeriesRegistersOnceAndTheDownloadCallsBack) {
  std::atomic<int> called{0};
  std::atomic<bool> onAgentThread{false};
  const auto test = std::this_thread::get_id();
  {
    // The inner scope ends the handler before the last counts are checked, so they include the
    // calls of its destructor.
    JelkoHandler handler(kCounting);
    auto callback = [&] {
      // Stored before the count goes up: once the test sees the count at 1, this flag is already
      // set.
      onAgentThread = std::this_thread::get_id() != test;
      ++called;
    };
    EXPECT_FALSE(handler.WaitForVersion(kSeries, 57, callback));
    EXPECT_FALSE(handler.WaitForVersion(kSeries, 57, callback));
    EXPECT_EQ(Calls("Register"), 1);
    // The callback comes for version 56 although 57 is wanted, because a registration names only
    // the series. The caller has to ask WaitForVersion again to learn whether its version is
    // there.
    AddVersion(56);
    ASSERT_TRUE(WaitFor([&] { return called == 1; }));
    EXPECT_TRUE(onAgentThread);
    // The registration stays after a call.
    AddVersion(57);
    ASSERT_TRUE(WaitFor([&] { return called == 2; }));
    EXPECT_TRUE(handler.WaitForVersion(kSeries, 57, callback));
    // Another series replaces the registration.
    EXPECT_FALSE(handler.WaitForVersion("other", 1, callback));
    EXPECT_EQ(Calls("Register"), 2);
    EXPECT_EQ(Calls("Unregister"), 1);
  }
  // One removal came from the change of series and one from the destructor. All the calls before
  // it shared a single initialisation.
  EXPECT_EQ(Calls("Unregister"), 2);
  EXPECT_EQ(Calls("Initialize"), 1);
  EXPECT_EQ(Calls("Uninitialize"), 1);
}

TEST_F(JelkoHandlerTest, ADownloadedVersionAnswersTrueAndRegistersNothing) {
  AddVersion(57);
  JelkoHandler handler(kCounting);
  EXPECT_TRUE(handler.WaitForVersion(kSeries, 57, [] {}));
  EXPECT_EQ(Calls("Register"), 0);
  // A newer download than the one wanted is not the one wanted.
  EXPECT_FALSE(handler.WaitForVersion(kSeries, 56, [] {}));
  EXPECT_EQ(Calls("Register"), 1);
}

TEST_F(JelkoHandlerTest, TheLocationIsFetchedWithTheSizeTheAgentReports) {
  AddVersion(57);
  JelkoHandler handler(kCounting);
  auto lock = handler.LockUpdate(kSeries, 57);
  ASSERT_NE(lock, nullptr);
  std::u16string path = lock->GetPath();
  std::u16string expected = win32::ToWindowsPath(jelko::VersionFolder(kSeries, 57));
  EXPECT_EQ(path, expected);
  ASSERT_EQ(g_locationSizes.size(), 2u);
  EXPECT_EQ(g_locationSizes[0], 0u);
  // The first call asks for the size and the second passes it back. It is in bytes and includes
  // the terminator: a path of 20 characters gives (20 + 1) * 2 = 42.
  EXPECT_EQ(g_locationSizes[1], (expected.size() + 1) * 2);
  auto posix = win32::ToPosixPath(path);
  ASSERT_TRUE(posix);
  EXPECT_TRUE(fs::exists(*posix / "metadata.json"));
  lock.reset();
  EXPECT_EQ(Calls("Unlock"), 1);
  jelko::State state;
  ASSERT_EQ(jelko::ReadState(state), 0);
  EXPECT_TRUE(state.locks.empty());
}

TEST_F(JelkoHandlerTest, ALockIdOfZeroGivesNullAndUnlocksNothing) {
  JelkoHandler handler(kCounting);
  // No version was added, so the agent has nothing to lock. It is still asked once, and without a
  // lock ID there is nothing to release.
  EXPECT_EQ(handler.LockUpdate(kSeries, 57), nullptr);
  EXPECT_EQ(Calls("Lock"), 1);
  EXPECT_EQ(Calls("Unlock"), 0);
}

TEST_F(JelkoHandlerTest, TheStatesReachTheAgentAsTheirValues) {
  const std::pair<InstallationState, uint32_t> cases[] = {
      {InstallationState::Installed, 1},     {InstallationState::Failed, 2},
      {InstallationState::RebootPending, 7}, {InstallationState::Installing, 4},
      {InstallationState::NotSupported, 20},
  };
  JelkoHandler handler(kCounting);
  uint32_t version = 10;
  for (const auto& [state, value] : cases) {
    // Each state gets a version of its own, 11 to 15, so no status can be left over from the case
    // before.
    AddVersion(++version);
    auto lock = handler.LockUpdate(kSeries, version);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->SetInstallationStatus(state));
    EXPECT_EQ(AgentStatus(version), value);
    EXPECT_EQ(handler.IsWaitingForReboot(kSeries, version), value == 7);
  }
}

TEST_F(JelkoHandlerTest, AfterARefusedInitialisationTheNextOperationTriesAgain) {
  {
    std::lock_guard guard(g_lock);
    g_refuseInitialize = 1;
  }
  JelkoHandler handler(kCounting);
  handler.CheckNow();
  EXPECT_EQ(Calls("Initialize"), 1);
  // The check is passed on even after the refused initialisation, but the agent records none: its
  // count stays 0.
  EXPECT_EQ(Calls("ForceCheckNow"), 1);
  jelko::State state;
  ASSERT_EQ(jelko::ReadState(state), 0);
  EXPECT_EQ(state.checkCount, 0u);
  handler.CheckNow();
  EXPECT_EQ(Calls("Initialize"), 2);
  ASSERT_EQ(jelko::ReadState(state), 0);
  EXPECT_EQ(state.checkCount, 1u);
  EXPECT_EQ(state.checks.back().client, "HalvrinCore");
  // A successful initialisation is kept, so the third check adds no further Initialize call.
  handler.CheckNow();
  EXPECT_EQ(Calls("Initialize"), 2);
}

TEST_F(JelkoHandlerTest, ASubscriptionReachesTheAgent) {
  JelkoHandler handler(kCounting);
  EXPECT_TRUE(handler.Subscribe(kSeries, 57, "cookie"));
  EXPECT_FALSE(handler.Subscribe("bad/series", 57, "cookie"));
  jelko::State state;
  ASSERT_EQ(jelko::ReadState(state), 0);
  EXPECT_TRUE(state.series[kSeries].versions[57].subscribed);
  EXPECT_EQ(state.series[kSeries].versions[57].cookie, "cookie");
}

}  // namespace
