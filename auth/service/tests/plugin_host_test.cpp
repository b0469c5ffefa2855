// The client-authentication plug-in Quessa hosted by a real Garrow with the real store and the
// back-end simulator, reached over "CLIENT_AUTH_SERVICE" by raw records and by the client library.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "quessa_fixture.h"
#include "win32/identity.h"

namespace quessa_test {
namespace {

using clientauth::ClientAuthMessage;
using clientauth::ClientAuthRequestType;

constexpr char kMachine[] = "S-1-5-18";

class QuessaHostTest : public QuessaTest {};

TEST_F(QuessaHostTest, LoginThenGetTokenGivesTheSimulatorsToken) {
  RegisterStore();
  RegisterQuessa();
  AddAccount("machine-uuid", "machine-password");
  pid_t pid = StartServices();
  ASSERT_EQ(Login(kMachine, "machine-uuid", "machine-password"), 0) << QuessaLog();
  std::string token;
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    AuthAnswer answer = AuthRequest(MakeAuthRequest(ClientAuthRequestType::GetToken, kMachine));
    if (answer.value() != 0) return false;
    token = answer.response->token;
    return true;
  })) << QuessaLog();
  nlohmann::json state = nlohmann::json::parse(Backend().Control("GET", "/_sim/client-auth").body);
  EXPECT_TRUE(state["tokens"].contains(token)) << state.dump();
  EXPECT_EQ(StopServices(pid), 0);
}

}  // namespace
}  // namespace quessa_test
