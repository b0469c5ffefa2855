// Test support for the client core in a real host: on top of client authentication's fixture (a
// fresh machine, the store Zorvel, Quessa and the back-end simulator accepting any account), the
// libraries Corlith binds in the delay-load map, the installation's facts in the registry
// (operator 123) and Corlith registered in the service family's host as "HalvrinCore". The test
// process can drive Corlith's own objects too: LoadLibrariesInProcess binds the same libraries.
// Not thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "corlith_log.h"
#include "quessa_fixture.h"

namespace corlith_test {

constexpr uint32_t kOperatorId = 123;

class CorlithTest : public quessa_test::QuessaTest {
 protected:
  void SetUp() override;
  std::vector<std::string> BackendArguments() const override {
    return {"--install", "--open-accounts"};
  }

  // Registers Corlith ("HalvrinCore") after the store, and after Quessa when `afterQuessa`, with
  // extra DWORD values of its registration (e.g. "HangTimeout").
  void RegisterCorlith(bool afterQuessa = false,
                       const std::map<std::u16string, uint32_t>& dwords = {});
  // Sets a DWORD of HKLM\SOFTWARE\Norvane\Halvrin in the host's (32-bit) view.
  static void SetHalvrinDword(const std::u16string& name, uint32_t value);
  // Binds the settings client, the device-credential and the client-authentication libraries in
  // this process, as PluginInitialize does in the host.
  static void LoadLibrariesInProcess();
  // The Quessa record of the machine account: its uuid, empty when it has none.
  static std::string MachineAccountUuid();
};

}  // namespace corlith_test
