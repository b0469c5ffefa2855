// WendloApi loaded as its callers load it, against the framework running as an account in its
// session: a peer exists only while the framework runs in the caller's session, an increase fires
// the trigger there (the main window opens) and answers 0, and bad peers and names are refused.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>

#include "framework_process.h"
#include "win32_testing.h"

namespace {

using wendlo::ControlCommand;
using wendlo_test::FrameworkOptions;
using wendlo_test::FrameworkProcess;

constexpr uid_t kUser = 65534;

struct Api {
  void* (*create)(void*, int32_t, int32_t) = nullptr;
  int32_t (*increase)(void*, const char*) = nullptr;
  void (*destroy)(void*) = nullptr;
  void (*stub)() = nullptr;
};

const Api& Load() {
  static const Api api = [] {
    Api a;
    void* library = ::dlopen(WENDLO_API_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return a;
    a.create = reinterpret_cast<decltype(a.create)>(::dlsym(library, "WendloApi_CreateDataPeer"));
    a.increase =
        reinterpret_cast<decltype(a.increase)>(::dlsym(library, "WendloApi_IncreaseValueEx"));
    a.destroy = reinterpret_cast<decltype(a.destroy)>(::dlsym(library, "WendloApi_DeleteDataPeer"));
    a.stub = reinterpret_cast<decltype(a.stub)>(::dlsym(library, "WendloApi_DelayLoadStub"));
    return a;
  }();
  return api;
}

bool MainWindowShown(const FrameworkProcess& framework) {
  const auto answer = framework.Send(ControlCommand::kWindows, {});
  for (const auto& window :
       QJsonDocument::fromJson(answer.response).object().value("windows").toArray()) {
    const QJsonObject w = window.toObject();
    if (w.value("object").toString() == "WendloMainWindow" && w.value("visible").toBool())
      return true;
  }
  return false;
}

class WendloApiTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_NE(Load().create, nullptr);
    ASSERT_NE(Load().stub, nullptr);
    ::setenv("TOLM_SESSION_ID", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("TOLM_SESSION_ID");
    MachineTest::TearDown();
  }
};

TEST_F(WendloApiTest, APeerExistsWhileTheFrameworkRunsInTheSessionAndFiresItsTriggers) {
  const Api& api = Load();
  api.stub();
  EXPECT_EQ(api.create(nullptr, 100, -1), nullptr);
  FrameworkOptions options;
  options.uid = kUser;
  FrameworkProcess framework("wendlo", options);
  std::string why;
  ASSERT_TRUE(framework.Start(&why)) << why;
  void* peer = api.create(nullptr, 100, -1);
  ASSERT_NE(peer, nullptr);
  EXPECT_FALSE(MainWindowShown(framework));
  EXPECT_EQ(api.increase(peer, "@Triggers\\Windows:show_main_window"), 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return MainWindowShown(framework); }, 30000))
      << framework.Log();
  // Names the channel refuses, and pointers that are no peer.
  for (const char* bad : {"", "show_main_window", "@@A:b", "@A:b:c"})
    EXPECT_EQ(api.increase(peer, bad), 2) << bad;
  EXPECT_EQ(api.increase(peer, nullptr), 1);
  EXPECT_EQ(api.increase(nullptr, "@A:b"), 1);
  int notAPeer = 0;
  EXPECT_EQ(api.increase(&notAPeer, "@A:b"), 1);
  api.destroy(&notAPeer);
  api.destroy(nullptr);
  api.destroy(peer);
  EXPECT_EQ(api.increase(peer, "@A:b"), 1);

  // Another session has no framework, so no peer.
  ::setenv("TOLM_SESSION_ID", "2", 1);
  EXPECT_EQ(api.create(nullptr, 100, -1), nullptr);
  ::setenv("TOLM_SESSION_ID", "1", 1);
  void* again = api.create(nullptr, 100, -1);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(framework.Stop(), 0) << framework.Log();
  // The framework is gone: the old peer's increase fails, and no new peer is made.
  EXPECT_NE(api.increase(again, "@A:b"), 0);
  EXPECT_EQ(api.create(nullptr, 100, -1), nullptr);
  api.destroy(again);
}

}  // namespace
