// The host id of the central-management page when the store holds none: the plug-in in a real
// framework (in-process, offscreen) asks client authentication, served by Quessa beside the store
// in a real Garrow, for the machine account's uuid.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>
#include <string>

#include "application.h"
#include "framework.h"
#include "keltra/zendra_api.h"
#include "log.h"
#include "quessa_fixture.h"
#include "wendlo/variable_identifier.h"

namespace {

constexpr char kMachineUuid[] = "cadrel-machine";
constexpr char kMachinePassword[] = "cadrel-password";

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

class HostIdTest : public quessa_test::QuessaTest {
 protected:
  void SetUp() override {
    QuessaTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Istrel_32.dll", ISTREL_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    RegisterStore();
    RegisterQuessa();
    AddAccount(kMachineUuid, kMachinePassword);
    services_ = StartServices();
    ASSERT_GT(services_, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = wendlo::MakeApplication(argc_, argv_);
    ASSERT_TRUE(wendlo::OpenLog(QString::fromStdString((root() / "wendlo.log").string())));
  }
  void TearDown() override {
    framework_.reset();
    wendlo::CloseLog();
    app_.reset();
    if (services_ > 0) {
      EXPECT_EQ(StopServices(services_), 0);
    }
    QuessaTest::TearDown();
  }

  pid_t services_ = -1;
  int argc_ = 1;
  char name_[16] = "host_id_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<wendlo::Framework> framework_;
};

TEST_F(HostIdTest, WithoutAStoredHostIdTheMachineAccountsUuidIsShown) {
  ASSERT_EQ(Login("S-1-5-18", kMachineUuid, kMachinePassword), 0) << QuessaLog();
  framework_ = std::make_unique<wendlo::Framework>();
  // The central-management page is shown by the product's customization.
  framework_->store().Set(
      VariableIdentifier("@Product\\Customization:ShowCentralManagementSettings"),
      QStringLiteral("true"));
  ASSERT_EQ(framework_->LoadPlugins({{QString::fromUtf8(CADREL_PATH),
                                      QStringLiteral("com.norvane.halvrin.commonsettings")}},
                                    QString()),
            1);
  const VariableIdentifier hostId("@Halvrin\\Info:HostId");
  const VariableIdentifier shown("@CommonSettings:ShowCentralManagementSettings");
  EXPECT_TRUE(ProcessUntil([&] {
    return framework_->store().Get(hostId, QVariant()).toString() == kMachineUuid &&
           framework_->store().Get(shown, QVariant()).toString() == "true";
  })) << QuessaLog();
}

}  // namespace
