// A machine with the real settings store running (Zorvel in Garrow), the settings client and the
// messaging library in the delay-load map, a user logged on to a session, and helpers to run
// deskshell and read the shell extension's log.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "plugin_store_fixture.h"
#include "win32_testing.h"

namespace corvash::testing {

constexpr char16_t kShowOverlay[] = u"windows.access_control.protected_paths.show_overlay_icon";
constexpr char16_t kEffective[] = u"status.windows.access_control.protected_paths.add_paths";
constexpr char16_t kOverlayClsid[] = u"{6A4C1F32-8E0B-4D7A-9C51-2B3E8F0D7A14}";
constexpr char16_t kMenuClsid[] = u"{3D9B7E21-5C4A-4F86-A0E3-91C2B4D6E858}";

class CorvashTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a value into the store as JSON text.
  void Store(const char16_t* path, const std::string& json);
  // Runs deskshell with the arguments, as the logged-on user unless asAdmin.
  win32::testing::ProgramRun Shell(const std::vector<std::string>& args, bool asAdmin = false);
  // How a test runs a program as the logged-on user (its local folder for logs set).
  win32::testing::ChildOptions UserOptions();
  // The shell extension's logs (every process's) as UTF-8.
  std::string ExtensionLog();
  // Sets the machine's log level for the modules that open their logs after the call.
  void SetLogLevel(DWORD level);

  TolmZendraHandle raw_ = nullptr;
  pid_t store_ = -1;
  DWORD session_ = 0;  // the logged-on user's
};

}  // namespace corvash::testing
