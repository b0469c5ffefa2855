// The machine account's registration: Corlith in a real Garrow beside the store and Quessa, with
// the back-end simulator; and the registration object in this process on a test clock against the
// same services.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client_auth_registration.h"
#include "corlith_fixture.h"
#include "norv/logging/log.h"
#include "scheduler_probe.h"
#include "settings.h"
#include "store.h"
#include "win32/path.h"

namespace {

namespace fs = std::filesystem;
using corlith::ClientAuthRegistration;
using corlith_test::CorlithLog;
using corlith_test::CorlithTest;
using corlith_test::DueInSeconds;
using corlith_test::kOperatorId;
using win32::testing::WaitFor;

constexpr char kRegistration[] = "ClientAuthRegistration";

// The index of the token request that logged in with the uuid; -1 when none.
int TokenRequestIndex(const std::vector<nlohmann::json>& requests, const std::string& uuid) {
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    if (request.value("path", "") != "/dumra-login/token") continue;
    auto body = nlohmann::json::parse(request.value("body", "{}"), nullptr, false);
    if (body.is_object() && body.value("client_uuid", "") == uuid) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(CorlithTest, TheMachineAccountLogsInWithProvisionedCredentialsAfterTheStart) {
  RegisterStore();
  RegisterQuessa();
  RegisterCorlith();
  pid_t host = StartServices();
  ASSERT_TRUE(WaitFor([] { return !MachineAccountUuid().empty(); }, 30000)) << CorlithLog();
  trellan::Credentials provisioned;
  ASSERT_EQ(trellan::Load(kOperatorId, provisioned), trellan::Result::Ok);
  EXPECT_EQ(MachineAccountUuid(), provisioned.clientId);
  EXPECT_FALSE(provisioned.password.empty());
  // The simulator issued the token, and the store was asked to synchronise the account.
  ASSERT_TRUE(WaitFor([&] {
    auto requests = Backend().Requests();
    int token = TokenRequestIndex(requests, provisioned.clientId);
    return token >= 0 && requests[token].value("status", 0) == 200;
  }));
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin",
                         "SettingsManager::HandleRequestByType: Synchronize:  [RWA] 'halvrin_core' "
                         "(S-1-5-18) - Success"))
      << StoreLog();
  std::string log = CorlithLog();
  EXPECT_NE(log.find("ClientAuthRegistration::RegisterNow: SYSTEM login to DUMRA UUID: " +
                     provisioned.clientId),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(provisioned.password), std::string::npos);
  EXPECT_EQ(log.find("Failed to synchronize"), std::string::npos) << log;
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(CorlithTest, WithTheWelkSettingTheCachedItemsServeAndNoOperatorHandleIsOpened) {
  RegisterStore();
  RegisterQuessa();
  pid_t host = StartServices();
  LoadLibrariesInProcess();
  ASSERT_TRUE(corlith::ZendraSettings::SetBool(u"windows.client_auth.dumra.use_welk_credentials",
                                               true) == 0);
  corlith::ZendraInstance::CloseHandle();
  trellan::Credentials cached;
  cached.cache[0] = "welk-client-1";
  cached.cache[1] = "welk-password";
  ASSERT_EQ(trellan::Save(kOperatorId, cached), trellan::Result::Ok);
  EXPECT_EQ(StopServices(host), 0);

  RegisterCorlith();
  host = StartServices();
  ASSERT_TRUE(WaitFor([] { return MachineAccountUuid() == "welk-client-1"; }, 30000))
      << CorlithLog();
  trellan::Credentials after;
  ASSERT_EQ(trellan::Load(kOperatorId, after), trellan::Result::Ok);
  EXPECT_TRUE(after.clientId.empty()) << "the device's credentials were provisioned";
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(CorlithTest, AnAccountAlreadyRegisteredReadsNoCredentials) {
  RegisterStore();
  RegisterQuessa();
  pid_t host = StartServices();
  ASSERT_EQ(Login("S-1-5-18", "registered-before", "its-password"), 0);
  EXPECT_EQ(StopServices(host), 0);

  // Started once Quessa runs: a Quessa still starting may answer the question for the account
  // with another error than "unavailable", on which the attempt goes on to log in.
  RegisterCorlith(true);
  host = StartServices();
  ASSERT_TRUE(corlith_test::WaitForCorlithLog("Task::Execute: ClientAuthRegistration"));
  // Stopped once the service has answered the attempt's question: the host signals every
  // plug-in at once, so a stop before that may take the service away mid-question, and the
  // attempt then goes on as for an account that is not registered.
  ASSERT_TRUE(WaitFor([] {
    return QuessaLog().find("ClientAuthPlugin::HandleGetUserInfo: 0") != std::string::npos;
  })) << QuessaLog();
  EXPECT_EQ(StopServices(host), 0);
  trellan::Credentials none;
  EXPECT_EQ(trellan::Load(kOperatorId, none), trellan::Result::NotFound);
  EXPECT_EQ(CorlithLog().find("SYSTEM login"), std::string::npos)
      << CorlithLog() << ReadLog(u"ClientAuth") << QuessaLog() << ReadLog(u"Hoster");
  host = StartServices();
  EXPECT_EQ(MachineAccountUuid(), "registered-before");
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(CorlithTest, WithoutTheClientAuthenticationServiceTheAttemptRepeatsEverySecond) {
  RegisterStore();
  RegisterCorlith();
  pid_t host = StartStore();
  ASSERT_TRUE(WaitFor(
      [] { return corlith_test::CountInCorlithLog("Task::Execute: ClientAuthRegistration") >= 3; },
      30000))
      << CorlithLog();
  trellan::Credentials none;
  EXPECT_EQ(trellan::Load(kOperatorId, none), trellan::Result::NotFound);
  EXPECT_EQ(StopStore(host), 0);
}

// The registration object in this process, its next attempt read off a scheduler on a test
// clock.
class RegistrationClockTest : public CorlithTest {
 protected:
  void SetUp() override {
    CorlithTest::SetUp();
    RegisterStore();
    RegisterQuessa();
    host_ = StartServices();
    LoadLibrariesInProcess();
    NorvTolmLog_OpenW(u"Halvrin", u"halvrin_core_plugin", NORV_TOLM_LOG_DEBUG, 0);
  }
  void TearDown() override {
    NorvTolmLog_Close();
    corlith::ZendraInstance::CloseHandle();
    CorlithTest::TearDown();
  }
  std::shared_ptr<Norv::ManualClock> clock_ = std::make_shared<Norv::ManualClock>(1000000000);
  std::shared_ptr<Norv::TaskScheduler> scheduler_ = std::make_shared<Norv::TaskScheduler>(clock_);
  pid_t host_ = -1;
};

TEST_F(RegistrationClockTest,
       ALoginQuessaCannotSaveIsTriedAgainAfterAMinuteWithTheSameCredentials) {
  // A data folder another account could change: Quessa refuses to save there.
  auto folder = win32::ToPosixPath(quessa_test::kQuessaDataPath);
  ASSERT_TRUE(folder);
  ASSERT_EQ(::chmod(folder->c_str(), 0777), 0);
  ASSERT_EQ(MachineAccountUuid(), "");
  ClientAuthRegistration registration(scheduler_);
  registration.RegisterNow();
  EXPECT_FALSE(registration.IsRegistered());
  EXPECT_DOUBLE_EQ(DueInSeconds(*scheduler_, kRegistration), 60);
  EXPECT_TRUE(registration.HoldsCredentialsForTesting());
  EXPECT_NE(CorlithLog().find("ClientAuth::LoginSystem: Failed to login: "), std::string::npos)
      << CorlithLog();

  // Once Quessa can save, the next attempt finds the account registered and keeps nothing.
  ASSERT_EQ(::chmod(folder->c_str(), 0700), 0);
  scheduler_->RemoveTasks(kRegistration);
  registration.RegisterNow();
  EXPECT_TRUE(registration.IsRegistered());
  EXPECT_FALSE(registration.HoldsCredentialsForTesting());
  EXPECT_EQ(DueInSeconds(*scheduler_, kRegistration), -1);
  trellan::Credentials provisioned;
  ASSERT_EQ(trellan::Load(kOperatorId, provisioned), trellan::Result::Ok);
  EXPECT_EQ(MachineAccountUuid(), provisioned.clientId);
  // Registered: a later attempt asks and queues nothing.
  registration.RegisterNow();
  EXPECT_EQ(DueInSeconds(*scheduler_, kRegistration), -1);
}

TEST_F(RegistrationClockTest, NoCredentialsOrAnEmptyPasswordAreTriedAgainAfterSixToEighteenHours) {
  // Operator 0 has no device credentials.
  SetHalvrinDword(u"OperatorId", 0);
  for (int round = 0; round < 2; ++round) {
    ClientAuthRegistration registration(scheduler_);
    registration.RegisterNow();
    double due = DueInSeconds(*scheduler_, kRegistration);
    EXPECT_GE(due, 21600);
    EXPECT_LE(due, 64800);
    EXPECT_FALSE(registration.HoldsCredentialsForTesting());
    scheduler_->RemoveTasks(kRegistration);
    if (round == 0) {
      // Cached items with an empty password.
      SetHalvrinDword(u"OperatorId", kOperatorId);
      ASSERT_EQ(
          corlith::ZendraSettings::SetBool(u"windows.client_auth.dumra.use_welk_credentials", true),
          0);
      trellan::Credentials cached;
      cached.cache[0] = "welk-client-2";
      cached.cache[1] = "";
      ASSERT_EQ(trellan::Save(kOperatorId, cached), trellan::Result::Ok);
    }
  }
  EXPECT_TRUE(MachineAccountUuid().empty());
}

}  // namespace
