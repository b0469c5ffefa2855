// The plug-in's access rules from real processes of different accounts over the real channel:
// root, another administrator, the account itself, another account and Network Service, over
// every request type.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norv/string.h"
#include "quessa_fixture.h"
#include "win32/identity.h"

namespace quessa_test {
namespace {

using clientauth::ClientAuthMessage;
using clientauth::ClientAuthRequestType;

// Run compares the caller with this value and leaves the child's ids alone when they match, so
// root's calls run under the test process's own account.
constexpr uid_t kRoot = 0;
constexpr uid_t kOtherAdmin = 1;       // made an administrator through its group (daemon)
constexpr uid_t kNetworkService = 13;  // configured as Network Service
constexpr uid_t kOwner = 65533;
constexpr uid_t kStranger = 65534;

// One request: the answer's value as the exit code; 100 when no response came, 101 when the send
// failed. Arguments: type, sid, uuid, password, token, profile name.
TOLM_TEST_CHILD(AuthCall) {
  // The child is a process of its own, so everything it needs comes as text: the request type
  // travels as the decimal value of its enumerator, and at() throws if the parent passed too few
  // arguments.
  ClientAuthMessage request =
      MakeAuthRequest(static_cast<ClientAuthRequestType>(std::stoi(args.at(0))), args.at(1));
  request.uuid = args.at(2);
  request.password = args.at(3);
  request.token = args.at(4);
  request.profileName = args.at(5);
  AuthAnswer answer = AuthRequest(request);
  // This check comes first so that a failed send is told apart from a missing response. 101 and
  // 100 are values that no row of the tables below expects, so either one shows up as a mismatch
  // and not as a refusal.
  if (answer.returnCode <= -1000) return 101;
  return answer.response ? answer.value() : 100;
}

// One request with one of its texts made in the child (too long for a command line): the answer's
// value as the exit code, as AuthCall. Arguments: type, the text's field ("password", "name" or
// "token"), its length, its byte (decimal).
TOLM_TEST_CHILD(AuthCallOfSize) {
  ClientAuthMessage request =
      MakeAuthRequest(static_cast<ClientAuthRequestType>(std::stoi(args.at(0))));
  // A length of 0 gives an empty text. The byte survives the trip as a number whatever the sign of
  // char: '\xff' is written as -1 or 255, and the cast turns either back into the byte 0xff.
  std::string text(std::stoul(args.at(2)), static_cast<char>(std::stoi(args.at(3))));
  request.uuid = "owner-uuid";
  request.password = "owner-password";
  // A field name that matches none of the three, such as "none", leaves the good credentials in
  // place and makes an ordinary request.
  if (args.at(1) == "password") request.password = text;
  if (args.at(1) == "name") request.profileName = text;
  if (args.at(1) == "token") request.token = text;
  AuthAnswer answer = AuthRequest(request);
  if (answer.returnCode <= -1000) return 101;
  return answer.response ? answer.value() : 100;
}

// One row of the access table. The last three members have defaults so that most rows can stop at
// the expected value, but initialisation is by position: a row that gives a token must also give a
// uuid and a password, if only as "".
struct Call {
  const char* name;
  uid_t caller;
  ClientAuthRequestType type;
  std::string sid;  // "owner": the owner's SID
  // Compared with the child's exit code, so it is the value the service answered with.
  int expected;
  std::string uuid = "owner-uuid";
  std::string password = "owner-password";
  std::string token = "";
};

class QuessaRightsTest : public QuessaTest {
 protected:
  void SetUp() override {
    QuessaTest::SetUp();
    // Appending keeps what the base SetUp left in the file. The temporary stream closes at the end
    // of the statement, so both settings are on disk before the SID below is worked out and before
    // a test starts the services.
    std::ofstream(root() / "machine/accounts", std::ios::app)
        << "admin_group=daemon\nnetwork_service_uid=" << kNetworkService << "\n";
    // The machine's domain SID belongs to the test's machine root.
    owner_ = NorvString::WideToUtf8(win32::identity::SidStringForUid(kOwner));
  }
  int Run(const Call& call) {
    // The table writes "owner" because the real SID is known only at run time. Other texts pass
    // through unchanged, including the empty one and the deliberately malformed one.
    std::string sid = call.sid == "owner" ? owner_ : call.sid;
    std::vector<std::string> args = {std::to_string(static_cast<int>(call.type)),
                                     sid,
                                     call.uuid,
                                     call.password,
                                     call.token,
                                     "name"};
    win32::testing::ChildOptions options;
    // The group is switched together with the user, so that the child does not carry the test
    // process's group into the call.
    if (call.caller != kRoot) options.uid = options.gid = call.caller;
    return win32::testing::WaitChild(win32::testing::SpawnChild("AuthCall", args, options));
  }
  std::string owner_;
};

TEST_F(QuessaRightsTest, EveryCallerOverEveryRequestType) {
  // These two checks show that the lines added in SetUp took effect. Without them the rows for the
  // other administrator and Network Service would be judging plain accounts.
  ASSERT_TRUE(win32::identity::IsAdministratorUid(kOtherAdmin));
  ASSERT_EQ(win32::identity::SidStringForUid(kNetworkService), u"S-1-5-20");
  RegisterStore();
  RegisterQuessa();
  AddAccount("owner-uuid", "owner-password");
  pid_t pid = StartServices();
  using T = ClientAuthRequestType;
  const int kDenied = clientauth::TolmClientAuthAccessDenied;
  // The rows run in order against one running service, and later ones depend on what earlier ones
  // stored. For example, a stranger asking for the owner's uuid gets 6 at first and 0 once the
  // owner has logged in, so moving or removing a row can change what the following rows should
  // expect.
  const std::vector<Call> calls = {
      // Nothing stored for the owner yet.
      {"stranger asks for the owner's uuid", kStranger, T::GetUserInfo, "owner", 6},
      {"stranger logs the owner in", kStranger, T::Login, "owner", kDenied},
      {"network service logs the owner in", kNetworkService, T::Login, "owner", kDenied},
      {"owner logs in as itself (empty sid)", kOwner, T::Login, "", 0},
      {"owner names its profile", kOwner, T::SetUserProfileName, "owner", 0},
      {"stranger names the owner's profile", kStranger, T::SetUserProfileName, "owner", kDenied},
      {"network service names the owner's profile", kNetworkService, T::SetUserProfileName, "owner",
       kDenied},
      {"other admin names the owner's profile", kOtherAdmin, T::SetUserProfileName, "owner", 0},
      {"stranger asks for the owner's token", kStranger, T::GetToken, "owner", kDenied},
      {"stranger reads the owner's profile", kStranger, T::GetUserProfileName, "owner", kDenied},
      {"stranger asks for the owner's uuid now", kStranger, T::GetUserInfo, "owner", 0},
      {"stranger refreshes the owner", kStranger, T::RefreshNow, "owner", kDenied},
      {"stranger plants a permanent token", kStranger, T::SetPermanentToken, "owner", kDenied, "",
       "", "planted"},
      {"network service plants a permanent token", kNetworkService, T::SetPermanentToken, "owner",
       kDenied, "", "", "planted"},
      {"network service plants one for the machine", kNetworkService, T::SetPermanentToken,
       "S-1-5-18", kDenied, "", "", "planted"},
      {"network service reads the owner's profile", kNetworkService, T::GetUserProfileName, "owner",
       0},
      {"network service asks for the owner's uuid", kNetworkService, T::GetUserInfo, "owner", 0},
      {"network service refreshes the owner", kNetworkService, T::RefreshNow, "owner", 5},
      {"owner refreshes itself", kOwner, T::RefreshNow, "", 5},
      {"root reads the owner's profile", kRoot, T::GetUserProfileName, "owner", 0},
      {"other admin refreshes the owner", kOtherAdmin, T::RefreshNow, "owner", 5},
      {"other admin sets a permanent token", kOtherAdmin, T::SetPermanentToken, "owner", 0, "", "",
       "permanent"},
      {"network service reads the permanent token", kNetworkService, T::GetToken, "owner", 0},
      {"owner reads its permanent token", kOwner, T::GetToken, "", 0},
      {"stranger still may not", kStranger, T::GetToken, "owner", kDenied},
      {"root removes the permanent token", kRoot, T::SetPermanentToken, "owner", 0, "", "", ""},
      {"owner sets a permanent token of its own", kOwner, T::SetPermanentToken, "", 0, "", "",
       "mine"},
      {"root logs the owner in", kRoot, T::Login, "owner", 0},
      {"other admin logs the owner in", kOtherAdmin, T::Login, "owner", 0},
      {"a login without a password", kRoot, T::Login, "owner", 2, "owner-uuid", ""},
      {"a login for a text that is no SID", kRoot, T::Login, "not-a-sid", 2},
      {"stranger asks for its own token: none", kStranger, T::GetToken, "", 6},
      {"stranger's own profile: none", kStranger, T::GetUserProfileName, "", 6},
  };
  // A failed row does not end the loop, so one run reports each mismatch together with its row's
  // name.
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(Run(call), call.expected);
  }
  // The services are stopped before the credentials file is read, so the checks below see its
  // final state.
  EXPECT_EQ(StopServices(pid), 0);
  // What stayed: the owner's credentials (named by the administrator) and its own permanent
  // token; nothing planted.
  std::string file = ReadFile(QuessaFile("auth.dumra"));
  // The three refused attempts to set a permanent token all carry this text, so one search covers
  // the owner's entry and the machine's.
  EXPECT_EQ(file.find("planted"), std::string::npos) << file;
  EXPECT_NE(file.find("\"mine\""), std::string::npos) << file;
  EXPECT_NE(file.find(owner_), std::string::npos) << file;
}

// The machine's entry is what must survive here: it shares the file with the owner's, so an owner
// able to swell that file could cost the machine its login at the next start.
TEST_F(QuessaRightsTest, AnAccountCannotGrowTheCredentialsPastWhatTheServiceLoads) {
  RegisterStore();
  RegisterQuessa();
  AddAccount("owner-uuid", "owner-password");
  AddAccount("machine-uuid", "machine-password");
  pid_t pid = StartServices();
  ASSERT_EQ(Login("S-1-5-18", "machine-uuid", "machine-password"), 0);
  using T = ClientAuthRequestType;
  // Sends one request as the owner from a child process and returns its exit code. Only the length
  // and the byte go on the command line, and the child builds the text.
  auto asOwner = [&](T type, const char* field, size_t length, char byte) {
    win32::testing::ChildOptions options;
    options.uid = options.gid = kOwner;
    return win32::testing::WaitChild(
        win32::testing::SpawnChild("AuthCallOfSize",
                                   {std::to_string(static_cast<int>(type)), field,
                                    std::to_string(length), std::to_string(static_cast<int>(byte))},
                                   options));
  };
  const int kRefused = clientauth::TolmClientAuthInvalidParameters;
  constexpr size_t kHuge = 11u * 1024 * 1024;
  // Tried before the owner has an entry, so a first login is covered as well as the later change
  // of an existing one. The ordinary login that follows must still work.
  EXPECT_EQ(asOwner(T::Login, "password", kHuge, 'p'), kRefused);
  ASSERT_EQ(asOwner(T::Login, "none", 0, 'p'), 0);
  // Both accounts logged in at the token endpoint: nothing changes the file on its own now.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    // Parsing without exceptions turns a missing or unreadable file into a value that is not an
    // object, and the wait simply tries again. If "credentials" is absent, indexing yields null
    // with size 0, which also means another try.
    nlohmann::json document =
        nlohmann::json::parse(ReadFile(QuessaFile("auth.dumra")), nullptr, false);
    if (!document.is_object() || document["credentials"].size() != 2) return false;
    for (const nlohmann::json& entry : document["credentials"])
      if (!entry.contains("token")) return false;
    return true;
  })) << QuessaLog();
  // The reference for the loop below, taken only after both tokens are stored; a token arriving
  // later would change the file and look like a refused request that was saved.
  const std::string file = ReadFile(QuessaFile("auth.dumra"));
  struct Case {
    const char* name;
    T type;
    const char* field;
    size_t length;
    char byte;
  };
  const Case cases[] = {
      {"an 11 MiB password", T::Login, "password", kHuge, 'p'},
      {"an 11 MiB profile name", T::SetUserProfileName, "name", kHuge, 'n'},
      {"an 11 MiB permanent token", T::SetPermanentToken, "token", kHuge, 't'},
      {"a password just over its bound", T::Login, "password", 4097, 'p'},
      {"a permanent token that its escapes take past the account's room", T::SetPermanentToken,
       "token", 16384, '\x01'},
      {"a password that is not UTF-8", T::Login, "password", 8, '\xff'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asOwner(c.type, c.field, c.length, c.byte), kRefused);
    // The answer alone is not enough: a request could be refused and still leave something behind,
    // so the file must match byte for byte after each case.
    EXPECT_EQ(ReadFile(QuessaFile("auth.dumra")), file);
  }
  EXPECT_EQ(StopServices(pid), 0);
  // After a restart the machine's entry is still there.
  pid = StartServices();
  // Sent from the test process itself. The service has just restarted, so the uuid in the answer
  // can only come from what it loaded from the file.
  ClientAuthMessage request = MakeAuthRequest(T::GetUserInfo, "S-1-5-18");
  AuthAnswer answer = AuthRequest(request);
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.value(), 0);
  EXPECT_EQ(answer.response->uuid, "machine-uuid");
  EXPECT_EQ(StopServices(pid), 0);
}

}  // namespace
}  // namespace quessa_test
