/*
 * Prepares the registry and the delay-load map so that the host, and the test process itself, can
 * load Corlith and the libraries it binds. SetUp must run first, since LoadLibrariesInProcess
 * resolves its libraries through the mappings made there. Registration is left to each test, which
 * can first choose its dependencies and extra values.
 */
#include "corlith_fixture.h"

#include "imports.h"
#include "win32/registry.h"

namespace corlith_test {
namespace {

// Creates the key if needed and writes into the 32-bit view. A failed ASSERT leaves only this
// helper, so the calling test goes on with the failure recorded.
void SetDword(const std::u16string& key, const std::u16string& name, uint32_t value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(handle, name.c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

}  // namespace

void CorlithTest::SetUp() {
  // The base fixture goes first, because the steps below add to the machine it sets up.
  QuessaTest::SetUp();
  // The plug-in's registry calls work in the host's view.
  win32::registry::SetProcessView(win32::registry::View::k32);
  // The mappings belong to series 100, the number that RegisterCorlith and LoadLibrariesInProcess
  // also use; a different number in one place would separate them.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Trellan32.dll", TRELLAN32_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Jelkoapi.dll", JELKOAPI_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Zobrel.dll", ZOBREL_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_32.dll", QUILLET_32_PATH));
  SetHalvrinDword(u"OperatorId", kOperatorId);
  // Debug lines show every task the plug-in runs.
  SetDword(u"SOFTWARE\\Norvane\\TOLM\\Logging\\Halvrin", u"LogLevel", 5);
  // And the client library's name every failed exchange with the authentication service.
  SetDword(u"SOFTWARE\\Norvane\\TOLM\\Logging\\TOLM\\ClientAuth", u"LogLevel", 5);
  // And the service's answer to each request.
  SetDword(u"SOFTWARE\\Norvane\\TOLM\\Logging\\TOLM\\ClientAuthPlugin", u"LogLevel", 5);
}

void CorlithTest::RegisterCorlith(bool afterQuessa,
                                  const std::map<std::u16string, uint32_t>& dwords) {
  host_test::Registration corlith;
  corlith.dwords = dwords;
  corlith.key = u"HalvrinCore";
  corlith.name = u"HalvrinCore";
  corlith.dllName = WindowsPath(CORLITH_PATH);
  corlith.dependOnModules = {u"100\\Zendra"};
  // With afterQuessa the list becomes 100\Zendra, 100\ClientAuth; otherwise it holds the store
  // alone.
  if (afterQuessa) corlith.dependOnModules.push_back(u"100\\ClientAuth");
  Register(100, corlith);
}

void CorlithTest::SetHalvrinDword(const std::u16string& name, uint32_t value) {
  SetDword(u"SOFTWARE\\Norvane\\Halvrin", name, value);
}

void CorlithTest::LoadLibrariesInProcess() {
  DelayLoadErrorInfo error{};
  // Each ASSERT returns at the first library that fails to bind and prints its name, so the later
  // ones stay unbound.
  ASSERT_EQ(DelayLoadLibrary(100, corlith::keltra::TolmZendra_DelayLoadInitialize, &error), 0)
      << error.library;
  ASSERT_EQ(DelayLoadLibrary(100, corlith::trellan::TRELLAN_DelayLoadInitialize, &error), 0)
      << error.library;
  ASSERT_EQ(DelayLoadLibrary(100, corlith::quillet::TolmClientAuth_DelayLoadInitialize, &error), 0)
      << error.library;
}

std::string CorlithTest::MachineAccountUuid() {
  auto answer = quessa_test::AuthRequest(
      quessa_test::MakeAuthRequest(clientauth::ClientAuthRequestType::GetUserInfo, "S-1-5-18"));
  // A failed request and an answer without a response both give an empty string, so callers cannot
  // tell them from a missing record.
  return answer.value() == 0 && answer.response ? answer.response->uuid : std::string();
}

}  // namespace corlith_test
