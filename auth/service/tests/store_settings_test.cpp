// The token endpoint client with its settings from the real settings store: Zorvel hosted by a
// real Garrow on the test machine, read through SettingsImpl (the settings client bound through
// the delay-load map), and the login against the back-end simulator at the server and port the
// store holds. A change in the store applies to the next login.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth_test_support.h"
#include "backend_process.h"
#include "keltra/zendra_api.h"
#include "plugin_store_fixture.h"
#include "server_comm.h"
#include "settings_impl.h"

namespace {

using backend::testing::BackendProcess;
using clientauth::ServerComm;
using clientauth::SettingsImpl;

class StoreSettingsTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    RegisterStore();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    backend_ =
        std::make_unique<BackendProcess>(root() / "backend", std::vector<std::string>{"--install"});
    auth_test::OpenServiceLog();
  }
  void TearDown() override {
    auth_test::CloseServiceLog();
    backend_.reset();
    StoreTest::TearDown();
  }

  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(StoreSettingsTest, TheLoginGoesToTheServerAndPortThatTheStoreHolds) {
  pid_t pid = StartStore();
  int error = -1;
  void* handle = SettingsImpl::OpenHandle(&error, nullptr);
  ASSERT_NE(handle, nullptr) << error << StoreLog();
  SettingsImpl settings(handle);
  // The simulator's late-bound base document names it.
  EXPECT_EQ(settings.GetServer(), u"127.0.0.1");
  EXPECT_EQ(settings.GetPort(), backend_->Port());
  ServerComm comm(&settings, nullptr, NorvHttpRequest::OpenSession(clientauth::kUserAgent));
  EXPECT_TRUE(comm.IsConfigured());

  // An administrator's values in the machine's document: none, then the simulator again.
  TolmZendraHandle admin = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
  ASSERT_NE(admin, nullptr) << error;
  ASSERT_EQ(TolmZendra_SetString(admin, clientauth::kServerSetting, u""), 0);
  EXPECT_EQ(settings.GetServer(), u"");
  EXPECT_FALSE(comm.IsConfigured());
  ASSERT_EQ(TolmZendra_SetString(admin, clientauth::kServerSetting, u"127.0.0.1"), 0);
  ASSERT_EQ(TolmZendra_SetInt32(admin, clientauth::kPortSetting, backend_->Port()), 0);
  EXPECT_EQ(settings.GetServer(), u"127.0.0.1");
  EXPECT_EQ(settings.GetPort(), backend_->Port());
  EXPECT_TRUE(comm.IsConfigured());

  ASSERT_EQ(backend_
                ->Control("PUT", "/_sim/client-auth/accounts/machine-uuid",
                          R"({"password":"machine-password"})")
                .status,
            204);
  std::string token;
  int64_t lifetime = 0;
  EXPECT_EQ(comm.Login("machine-uuid", "machine-password", token, lifetime), 0);
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(lifetime, 3600);

  // Nothing is cached: another port in the store, and the next login goes there.
  ASSERT_EQ(TolmZendra_SetInt32(admin, clientauth::kPortSetting, 1), 0);
  size_t before = backend_->Requests().size();
  EXPECT_EQ(comm.Login("machine-uuid", "machine-password", token, lifetime), 1);
  EXPECT_EQ(backend_->Requests().size(), before);
  EXPECT_NE(auth_test::ServiceLog().find("Failed to send to 127.0.0.1:1: "), std::string::npos)
      << auth_test::ServiceLog();
  TolmZendra_CloseHandle(admin);
  StopStore(pid);
}

}  // namespace
