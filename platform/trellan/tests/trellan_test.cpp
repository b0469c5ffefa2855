// The device-credential library in real processes on a fresh machine: provisioning once, the
// size queries of both conventions, the cached items, the file's rights and the tool.
#include "trellan/trellan.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "store.h"
#include "win32/machine.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using win32::testing::SpawnChild;
using win32::testing::WaitChild;

constexpr uint32_t kOperator = 123;

// Asks twice, first with a null buffer for the size and then with a buffer of that size. The size
// counts the terminator, so 37 becomes a string of 36 characters. The zero check keeps `size - 1`
// from wrapping round. An empty result means that either call failed.
std::string Uuid(trellan_credentials* credentials) {
  size_t size = 0;
  if (!trellan_client_credentials_get_uuid(credentials, nullptr, &size) || size == 0) return {};
  std::string text(size, '\0');
  if (!trellan_client_credentials_get_uuid(credentials, text.data(), &size)) return {};
  text.resize(size - 1);
  return text;
}

// Takes one operator through the whole life of its handles: open, provision, read, delete. An
// empty result stands for a refusal at some step, which is what the tests of refusals look for.
// Both deletes run on every path, with a null pointer when an earlier step gave no handle, and the
// credentials go before the operator they came from.
std::string Provisioned(uint32_t id, std::string* password = nullptr) {
  trellan_operator* handle = trellan_get_operator_handle(id);
  trellan_credentials* credentials = nullptr;
  std::string uuid;
  if (handle != nullptr && trellan_client_credentials_provision(handle, &credentials) != 0) {
    uuid = Uuid(credentials);
    if (password != nullptr) {
      // The same two-step query as for the client id: a password of 32 characters reports 33, and
      // the last byte is cut off again.
      size_t size = 0;
      trellan_client_credentials_get_password(credentials, nullptr, &size);
      password->assign(size, '\0');
      trellan_client_credentials_get_password(credentials, password->data(), &size);
      password->resize(size - 1);
    }
  }
  trellan_client_credentials_delete_handle(credentials);
  trellan_delete_operator_handle(handle);
  return uuid;
}

// Runs in a process of its own, so what it finds can only come from the disk. The exit code is 0
// when a client id came back.
TOLM_TEST_CHILD(ProvisionAndPrint) {
  std::string uuid = Provisioned(kOperator);
  std::printf("%s\n", uuid.c_str());
  return uuid.empty() ? 1 : 0;
}

// Another account: provisioning and reading fail.
TOLM_TEST_CHILD(OtherAccount) {
  // Each check has its own exit code, so a failing run shows whether provisioning (10) or reading
  // (11) was wrongly allowed.
  if (!Provisioned(kOperator).empty()) return 10;
  size_t size = 0;
  // The cache call returns 0 for success, the reverse of the credentials calls, so 0 is the wrong
  // outcome here.
  if (trellan_get_cache_data(kOperator, 0, nullptr, &size) == 0) return 11;
  return 0;
}

// Saves the operator's credentials again and again, each save replacing the file by a rename.
TOLM_TEST_CHILD(SaveAgainAndAgain) {
  // Starts from the stored record because Save writes the record whole: a fresh one would drop the
  // client id and the password.
  trellan::Credentials credentials;
  if (trellan::Load(kOperator, credentials) != trellan::Result::Ok) return 20;
  for (int i = 0; i < 300; ++i) {
    // The item runs from "0" to "299", so no two saves in a row write the same record.
    credentials.cache[0] = std::to_string(i);
    if (trellan::Save(kOperator, credentials) != trellan::Result::Ok) return 21;
  }
  return 0;
}

// The place on the host of the operator's folder on drive C, for looking at modes and files
// without going through the library. Operator 123 gives ProgramData/Norvane/TRELLAN/123 below the
// drive's folder.
fs::path OperatorFolder(uint32_t id) {
  return win32::machine::DriveFolder('C') / "ProgramData/Norvane/TRELLAN" / std::to_string(id);
}

class TrellanTest : public win32::testing::MachineTest {};

// Provisions the same operator from two processes and compares the results, then checks owner,
// modes and the refusal to another account.
TEST_F(TrellanTest, ProvisioningMakesTheCredentialsOnceInAnAdministratorOnlyFile) {
  std::string password;
  std::string uuid = Provisioned(kOperator, &password);
  // The pattern fixes the marks of a random UUID: the third group starts with 4 (the version) and
  // the fourth with 8, 9, a or b (the variant). Upper-case digits do not match.
  EXPECT_TRUE(std::regex_match(
      uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{32}")));
  // Another process finds the same; another operator gets its own.
  EXPECT_EQ(WaitChild(SpawnChild("ProvisionAndPrint")), 0);
  std::string again;
  // The password is compared as well as the client id, since a second provisioning that kept only
  // one of them would still break the pair.
  EXPECT_EQ(Provisioned(kOperator, &again), uuid);
  EXPECT_EQ(again, password);
  EXPECT_NE(Provisioned(kOperator + 1), uuid);
  struct stat st {};
  ASSERT_EQ(::stat((OperatorFolder(kOperator) / "credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask drops the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(OperatorFolder(kOperator).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Uid 65534 is not the owner, so mode 0600 gives it nothing. The child exits with 0 only when
  // both of its attempts were refused.
  EXPECT_EQ(WaitChild(SpawnChild("OtherAccount", {}, {.uid = 65534, .gid = 65534})), 0);
}

TEST_F(TrellanTest, AReadWhileTheCredentialsAreSavedAgainNeverFails) {
  // The record must exist before the child starts, or its first Load fails and it exits with 20.
  ASSERT_FALSE(Provisioned(kOperator).empty());
  // A reader that opened the file a save has just replaced finds it without a name and looks
  // again, instead of taking it for a planted file.
  pid_t saver = SpawnChild("SaveAgainAndAgain", {});
  int reads = 0, failures = 0, status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. The loop therefore reads for as
  // long as saves go on, and the call that ends it also collects the exit status used below.
  while (::waitpid(saver, &status, WNOHANG) == 0) {
    trellan::Credentials credentials;
    if (trellan::Load(kOperator, credentials) != trellan::Result::Ok) ++failures;
    ++reads;
  }
  // An exit code has a meaning only for a child that exited by itself, so this comes before
  // WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures, 0) << "of " << reads << " reads";
}

// Covers the credentials calls, where nonzero is success, and then the cache calls, where 0 is. In
// both the size includes the terminator and a buffer one byte short is refused.
TEST_F(TrellanTest, SizeQueriesCountTheTerminatorInBothConventions) {
  trellan_operator* handle = trellan_get_operator_handle(kOperator);
  trellan_credentials* credentials = nullptr;
  ASSERT_NE(trellan_client_credentials_provision(handle, &credentials), 0);
  size_t size = 0;
  EXPECT_NE(trellan_client_credentials_get_uuid(credentials, nullptr, &size), 0);
  EXPECT_EQ(size, 37u);
  char buffer[64] = {};
  // One byte short for 36 characters and the terminator. The refused call puts the needed size,
  // 37, into the variable, so the next call succeeds with it unchanged.
  size = 36;
  EXPECT_EQ(trellan_client_credentials_get_uuid(credentials, buffer, &size), 0);
  EXPECT_EQ(size, 37u);
  EXPECT_NE(trellan_client_credentials_get_uuid(credentials, buffer, &size), 0);
  EXPECT_EQ(std::string(buffer).size(), 36u);
  trellan_client_credentials_delete_handle(credentials);
  trellan_delete_operator_handle(handle);

  // The cached items: 0 is success there.
  size = 0;
  // Provisioning makes a client id and a password but no cached items, so there is nothing to
  // report yet.
  EXPECT_NE(trellan_get_cache_data(kOperator, 0, nullptr, &size), 0);
  trellan::Credentials stored;
  ASSERT_EQ(trellan::Load(kOperator, stored), trellan::Result::Ok);
  // The item is put in through the store. Its 7 characters and the terminator make the 8 expected
  // below.
  stored.cache[0] = "agent-7";
  ASSERT_EQ(trellan::Save(kOperator, stored), trellan::Result::Ok);
  EXPECT_EQ(trellan_get_cache_data(kOperator, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8u);
  // Room for the characters but not for the terminator, which must count as too small.
  size = 7;
  EXPECT_NE(trellan_get_cache_data(kOperator, 0, buffer, &size), 0);
  size = 8;
  EXPECT_EQ(trellan_get_cache_data(kOperator, 0, buffer, &size), 0);
  EXPECT_STREQ(buffer, "agent-7");
  // Three ways to have no item: slot 1 was never set, slot 2 lies beyond the two slots, and
  // operator 128 was never provisioned.
  EXPECT_NE(trellan_get_cache_data(kOperator, 1, nullptr, &size), 0);
  EXPECT_NE(trellan_get_cache_data(kOperator, 2, nullptr, &size), 0);
  EXPECT_NE(trellan_get_cache_data(kOperator + 5, 0, nullptr, &size), 0);
}

// Bad arguments must come back as the failure value of each call, and the deletes must return
// quietly.
TEST_F(TrellanTest, BadHandlesAndOperatorZeroAreRefused) {
  EXPECT_EQ(trellan_get_operator_handle(0), nullptr);
  trellan_credentials* credentials = nullptr;
  EXPECT_EQ(trellan_client_credentials_provision(nullptr, &credentials), 0);
  // An address that the library never handed out. Provisioning has to answer 0 and leave the
  // output pointer null.
  auto* madeUp = reinterpret_cast<trellan_operator*>(0x1000);
  EXPECT_EQ(trellan_client_credentials_provision(madeUp, &credentials), 0);
  EXPECT_EQ(credentials, nullptr);
  size_t size = 0;
  EXPECT_EQ(trellan_client_credentials_get_uuid(nullptr, nullptr, &size), 0);
  // These calls return nothing to check; the test passes here by getting past them.
  trellan_delete_operator_handle(madeUp);
  trellan_client_credentials_delete_handle(nullptr);
}

TEST_F(TrellanTest, AFolderOtherAccountsCanChangeIsRefused) {
  ASSERT_FALSE(Provisioned(kOperator).empty());
  // Opens the folder above the operator's own to everyone, while the operator's folder and file
  // keep their modes. The refusal must therefore take the parent folder into account.
  fs::permissions(OperatorFolder(kOperator).parent_path(), fs::perms::all);
  // The credentials are still there and were readable a moment ago, so an empty result comes from
  // the folder's mode.
  EXPECT_TRUE(Provisioned(kOperator).empty());
  size_t size = 0;
  EXPECT_NE(trellan_get_cache_data(kOperator, 0, nullptr, &size), 0);
}

// Runs the tool; returns what it wrote, standard output then standard error.
std::string RunTool(const std::vector<std::string>& arguments, int* status,
                    const std::string& input = {}) {
  // The exit code goes out through `status`. Both streams are joined in the result, so a search
  // for a secret covers error messages too.
  win32::testing::ProgramRun run =
      win32::testing::RunProgram(TRELLAN_TOOL_PATH, arguments, {}, input);
  *status = run.exitCode;
  return run.out + run.err;
}

// Takes operator 5 through the tool alone, then compares what it shows with what the store and the
// library return.
TEST_F(TrellanTest, TheToolSetsShowsAndClearsWithoutShowingPasswords) {
  int status = -1;
  RunTool({"set", "5", "client-id", "11111111-2222-4333-8444-555555555555"}, &status);
  EXPECT_EQ(status, 0);
  RunTool({"set", "5", "password", "secret-pw"}, &status);
  EXPECT_EQ(status, 0);
  RunTool({"set", "5", "cache0", "agent-5"}, &status);
  EXPECT_EQ(status, 0);
  // The value "-" makes the tool take the line from standard input, which keeps it off the command
  // line.
  RunTool({"set", "5", "cache1", "-"}, &status, "cached-pw\n");
  std::string shown = RunTool({"show", "5"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("client id: 11111111-2222-4333-8444-555555555555"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("cache 0: agent-5"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("secret-pw"), std::string::npos) << shown;
  trellan::Credentials stored;
  // The password is checked through the store, since the tool tells only whether one is set.
  ASSERT_EQ(trellan::Load(5, stored), trellan::Result::Ok);
  EXPECT_EQ(stored.password, "secret-pw");
  // Provisioning keeps a client id and a password that are already stored, so the id set by the
  // tool comes back instead of a random one.
  EXPECT_EQ(Provisioned(5), "11111111-2222-4333-8444-555555555555");
  RunTool({"clear", "5", "cache0"}, &status);
  EXPECT_EQ(status, 0);
  size_t size = 0;
  EXPECT_NE(trellan_get_cache_data(5, 0, nullptr, &size), 0);
  // With no item named the whole record is emptied, and saving an empty record removes the file.
  RunTool({"clear", "5"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(OperatorFolder(5) / "credentials"));
  EXPECT_NE(RunTool({"--help"}, &status).find("usage: trellan show"), std::string::npos);
  // The unknown item "frob" has the right number of arguments and is refused only when the item is
  // looked up; the others fail while the command line is parsed. All must end with 2, the code for
  // bad usage, not 1.
  const std::vector<std::vector<std::string>> bads{{},
                                                   {"show"},
                                                   {"show", "0"},
                                                   {"show", "x"},
                                                   {"set", "5", "frob", "1"},
                                                   {"set", "5", "password"},
                                                   {"clear", "5", "a", "b"},
                                                   {"frob", "5"}};
  for (const auto& bad : bads) {
    std::string output = RunTool(bad, &status);
    EXPECT_EQ(status, 2) << ::testing::PrintToString(bad) << ": " << output;
  }
}

}  // namespace
