// The back-end simulator as a program: its settings and node resources, the bearer check, the
// scripted faults, the request log, the state that survives a restart, and its command line.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "backend_process.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using nlohmann::json;

// In fault scripts a GET of this path is settings.get, and a PATCH of the next one is node.patch.
const char kSettings[] = "/zendra/client-api/v3/clients/me/products/vessa/settings";
const char kNode[] = "/zendra/client-api/v3/clients/me/products/vessa/node";

// Gives each test its own simulator, in a folder below root() and expecting the token "secret".
// Send acts as the client under test, with certificate check and bearer token, while sim_ gives
// the control side, so a test can cause something through one and look at it through the other.
class BackendTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    // The base goes first, since root() is used right after it.
    MachineTest::SetUp();
    sim_ = std::make_unique<BackendProcess>(root() / "backend",
                                            std::vector<std::string>{"--token", "secret"});
    // The simulator's own certificate serves as the only CA of Send. It can be read here because
    // the constructor returns only once the simulator has started.
    caFile_ = (root() / "ca.pem").string();
    std::ofstream(caFile_) << sim_->CertificatePem();
  }
  void TearDown() override {
    // Stops the simulator before the base tears down the machine that its data folder lies in.
    sim_.reset();
    MachineTest::TearDown();
  }

  // Sends one request, as GET or otherwise as PATCH; an empty token leaves the Authorization
  // header out. Unlike Control it never tries again, so one call uses up one count of a fault and
  // adds at most one log entry. Without an answer the result is false, which the tests of broken
  // connections check.
  httplib::Result Send(const std::string& method, const std::string& path,
                       httplib::Headers headers = {}, const std::string& body = "",
                       const std::string& token = "secret") {
    httplib::SSLClient client("127.0.0.1", sim_->Port());
    client.set_ca_cert_path(caFile_.c_str());
    // The wrong-cert test depends on this: without verification the handshake would go through.
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(30);
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    if (method == "GET") return client.Get(path.c_str(), headers);
    return client.Patch(path.c_str(), headers, body, "application/json");
  }

  std::unique_ptr<BackendProcess> sim_;
  std::string caFile_;
};

// The control calls as the docs type them, with curl's defaults: a body given with -d goes as a
// form (application/x-www-form-urlencoded) of any size the calls take, and one over the bound of
// bodies held in memory is refused with a JSON error and a line in the request log.
TEST_F(BackendTest, ControlCallsTakeBodiesAsCurlSendsThemAndRefuseOversizedOnesInWords) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  std::ifstream keyFile(sim_->Folder() / "control-key");
  // The key goes into a header line below, so a line end after it has to be taken off.
  std::string key((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  ASSERT_FALSE(key.empty());
  const std::string base = "https://127.0.0.1:" + std::to_string(sim_->Port());
  auto curl = [&](std::vector<std::string> args) {
    // The -w format puts a newline and the status after the body, so "{}" answered with 200 comes
    // out as "{}\n200". Everything after the last newline is the status and everything before it
    // the body. The -k option skips the certificate check.
    args.insert(args.begin(), {"-sk", "-H", "X-Sim-Control: " + key, "-w", "\n%{http_code}"});
    return win32::testing::RunProgram("/usr/bin/curl", args);
  };
  const auto got = curl({base + "/_sim/products/vessa/settings"});
  ASSERT_EQ(got.exitCode, 0) << got.err;
  const std::string record = got.out.substr(0, got.out.rfind('\n'));
  const json document = json::parse(record).at("document");
  const std::string text = document.dump();
  // A smaller document would pass even if larger form bodies were refused, so the test stops here
  // rather than prove nothing.
  ASSERT_GT(text.size(), 8192u) << "the default document no longer tests a body over 8 KiB";
  const std::string file = (root() / "document.json").string();
  std::ofstream(file) << text;
  // When -d reads a file, curl drops its line ends. dump() without indentation writes a single
  // line, so the document arrives whole.
  const auto put = curl({"-X", "PUT", "-d", "@" + file, base + "/_sim/products/vessa/settings"});
  ASSERT_EQ(put.exitCode, 0) << put.err;
  EXPECT_EQ(put.out.substr(put.out.rfind('\n') + 1), "200") << put.out;

  const std::string big = (root() / "big.json").string();
  {
    // The block closes the stream, so the file is complete on disk before curl reads it.
    std::ofstream out(big);
    // 9 << 20 is 9,437,184 letters, and the JSON around them adds 8 bytes.
    out << "{\"x\":\"" << std::string(9 << 20, 'a') << "\"}";
  }
  const auto refused =
      curl({"-X", "PUT", "--data-binary", "@" + big, base + "/_sim/products/vessa/settings"});
  // Without -f, curl exits with 0 for an HTTP error too; this checks only that the transfer itself
  // worked, and the 413 is checked next.
  ASSERT_EQ(refused.exitCode, 0) << refused.err;
  EXPECT_EQ(refused.out.substr(refused.out.rfind('\n') + 1), "413") << refused.out;
  const json error = json::parse(refused.out.substr(0, refused.out.rfind('\n')), nullptr, false);
  ASSERT_TRUE(error.is_object()) << refused.out;
  EXPECT_NE(error.value("error", "").find("larger than"), std::string::npos) << refused.out;
  bool logged = false;
  for (const json& entry : sim_->Requests())
    logged |= entry.value("status", 0) == 413 &&
              entry.value("path", "") == "/_sim/products/vessa/settings";
  EXPECT_TRUE(logged);
}

// The tag of the first answer is sent back in If-None-Match, and the unchanged document must then
// cost no body.
TEST_F(BackendTest, ServesTheDefaultDocumentWithAnEntityTagAndAnswers304ToIt) {
  auto first = Send("GET", kSettings);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  std::string etag = first->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  json document = json::parse(first->body);
  EXPECT_EQ(document["data"]["values"]["windows"]["zendra"]["server"], "127.0.0.1");
  // The document names the simulator's own port, so a client that takes its server from these
  // settings comes back to this process.
  EXPECT_EQ(document["data"]["values"]["windows"]["zendra"]["port"], sim_->Port());
  EXPECT_TRUE(document["data"]["eff_schema"]["windows"]["properties"].contains("hoster"));
  auto second = Send("GET", kSettings, {{"If-None-Match", etag}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 304);
  EXPECT_TRUE(second->body.empty());
}

TEST_F(BackendTest, PatchesMergeWithTheCurrentTagOnlyAndAreChecked) {
  std::string etag = Send("GET", kSettings)->get_header_value("ETag");
  // StaleTag has a good body and fails on the tag alone. The others carry the current tag, so that
  // their bodies are what gets them refused: 400 for a malformed request, 422 for values that the
  // schema does not allow.
  struct Case {
    const char* name;
    std::string ifMatch;
    std::string body;
    int status;
  } cases[] = {
      {"StaleTag", "\"999\"", R"({"values":{"windows":{"firewall":{"enabled":false}}}})", 412},
      {"NotJson", etag, "{values", 400},
      {"NoValues", etag, R"({"value":{}})", 400},
      {"NotInTheSchema", etag, R"({"values":{"windows":{"nothing":1}}})", 422},
      {"WrongKind", etag, R"({"values":{"windows":{"zendra":{"port":"x"}}}})", 422},
  };
  for (const auto& c : cases) {
    auto reply = Send("PATCH", std::string(kSettings) + "?return-data=true",
                      {{"If-Match", c.ifMatch}}, c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
  }
  // Still uses the tag read before the loop: a 200 here also shows that none of the refused
  // patches changed the document.
  auto applied = Send("PATCH", std::string(kSettings) + "?return-data=true", {{"If-Match", etag}},
                      R"({"values":{"windows":{"firewall":{"enabled":false}}}})");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, 200);
  EXPECT_NE(applied->get_header_value("ETag"), etag);
  EXPECT_EQ(json::parse(applied->body)["data"]["values"]["windows"]["firewall"]["enabled"], false);
  // The control side must report the same tag as the client was given.
  EXPECT_EQ(sim_->Record("vessa")["etag"], applied->get_header_value("ETag"));
}

TEST_F(BackendTest, ABearerTokenOtherThanTheExpectedOneGets401) {
  // The first call sends a wrong token, the second no Authorization header at all; the log tells
  // them apart as "refused" and "none".
  EXPECT_EQ(Send("GET", kSettings, {}, "", "other")->status, 401);
  EXPECT_EQ(Send("GET", kSettings, {}, "", "")->status, 401);
  auto log = sim_->Requests();
  // Exactly two: neither SetUp nor reading the log adds an entry.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["auth"], "refused");
  EXPECT_EQ(log[1]["auth"], "none");
  // The header that carried the token must not be in the log. Only the first entry can show this,
  // as the second request had none.
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
}

TEST_F(BackendTest, NodeRecordsThePushIdAndADeletedNodeIs404) {
  EXPECT_EQ(Send("PATCH", kNode, {}, R"({"pns_id":"p-1"})")->status, 200);
  // The id has to be a string. The record is read after this refusal, so it also shows that "p-1"
  // was kept.
  EXPECT_EQ(Send("PATCH", kNode, {}, R"({"pns_id":1})")->status, 400);
  EXPECT_EQ(sim_->Record("vessa")["pns_id"], "p-1");
  // With the node gone, the settings answer 404 as well, just as they do for a product that the
  // simulator does not have.
  EXPECT_EQ(sim_->Control("DELETE", "/_sim/products/vessa/node").status, 204);
  EXPECT_EQ(Send("GET", kSettings)->status, 404);
  EXPECT_EQ(Send("PATCH", kNode, {}, R"({"pns_id":"p-2"})")->status, 404);
  EXPECT_EQ(Send("GET", "/zendra/client-api/v3/clients/me/products/other/settings")->status, 404);
}

TEST_F(BackendTest, ScriptedFaultsApplyToTheirEndpointForTheirCount) {
  // One rule a line, and the body text may contain spaces. With times=2 the first two GETs get 429
  // and the third the normal answer; the rule for node.patch must not touch them.
  sim_->Fault("settings.get times=2 status=429 body=slow down\nnode.patch status=500");
  EXPECT_EQ(Send("GET", kSettings)->status, 429);
  EXPECT_EQ(Send("GET", kSettings)->body, "slow down");
  EXPECT_EQ(Send("GET", kSettings)->status, 200);
  // A rule without a status leaves the normal 200 and changes only the headers.
  sim_->Fault("settings.get no-etag header=X-Test:1 times=1");
  auto reply = Send("GET", kSettings);
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->has_header("ETag"));
  EXPECT_EQ(reply->get_header_value("X-Test"), "1");
  // The connection ends without a response, so the result itself is false and has no status to
  // read.
  sim_->Fault("settings.get close times=1");
  EXPECT_FALSE(Send("GET", kSettings));
  sim_->Fault("settings.get body-size=6000000 times=1");
  EXPECT_EQ(Send("GET", kSettings)->body.size(), 6000000u);
  // Sent through Control because Fault would fail the test on a refusal, which is what is wanted
  // here.
  EXPECT_EQ(sim_->Control("POST", "/_sim/faults", "settings.get status=99").status, 400);
  EXPECT_EQ(sim_->Control("POST", "/_sim/faults", "settings.get status=500").status, 204);
  // The rule just accepted is removed before a request meets it, so the next GET must succeed.
  sim_->ClearFaults();
  EXPECT_EQ(Send("GET", kSettings)->status, 200);
}

TEST_F(BackendTest, AWrongCertificateFaultFailsTheHandshake) {
  // The rule is set over Control, which does not verify certificates; Send does, and fails. After
  // one use the right certificate is back.
  sim_->Fault("settings.get wrong-cert times=1");
  auto reply = Send("GET", kSettings);
  EXPECT_FALSE(reply);
  EXPECT_EQ(Send("GET", kSettings)->status, 200);
}

TEST_F(BackendTest, ControlNeedsTheKey) {
  // A client of its own, as Control adds the key to every request.
  httplib::SSLClient client("127.0.0.1", sim_->Port());
  client.enable_server_certificate_verification(false);
  auto reply = client.Post("/_sim/faults", "settings.get status=500", "text/plain");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  // The script sent without the key must not have taken effect either.
  EXPECT_EQ(Send("GET", kSettings)->status, 200);
}

TEST_F(BackendTest, DocumentsTagsTokenAndLogSurviveARestart) {
  // The first of the four client requests that are counted at the end.
  std::string etag = Send("GET", kSettings)->get_header_value("ETag");
  std::string pem = sim_->CertificatePem();
  ASSERT_EQ(Send("PATCH", std::string(kSettings) + "?return-data=true", {{"If-Match", etag}},
                 R"({"values":{"windows":{"zendra":{"poll_interval":60}}}})")
                ->status,
            200);
  std::string newTag = sim_->Record("vessa")["etag"];
  // Comes back on the same port, so Send reaches it without any change. The CA file from SetUp
  // also stays good only if the certificate is the same.
  sim_->Restart();
  EXPECT_EQ(sim_->CertificatePem(), pem);
  // A 304 needs the patched document's tag to have been kept; a fresh default document would be
  // sent in full.
  EXPECT_EQ(Send("GET", kSettings, {{"If-None-Match", newTag}})->status, 304);
  EXPECT_EQ(Send("GET", kSettings, {}, "", "other")->status, 401);
  std::ifstream log(sim_->Folder() / "requests.jsonl");
  int lines = 0;
  // Each line has to be a JSON value by itself.
  for (std::string line; std::getline(log, line);) {
    EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
    ++lines;
  }
  // One GET and one PATCH before the restart, two GETs after it. The count shows that the
  // restarted simulator adds to the log instead of beginning a new one, and that control calls
  // such as Record are left out.
  EXPECT_EQ(lines, 4);
}

TEST_F(BackendTest, InstallEntersTheCertificateAndTheLateboundDocument) {
  // A second simulator beside the fixture's. Its constructor returns when the port file is
  // written, and the installed files are read right after, so installing has to be finished by
  // then.
  BackendProcess other(root() / "backend2", {"--install"});
  std::ifstream roots(root() / "machine/trusted-roots.pem");
  std::string text((std::istreambuf_iterator<char>(roots)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(other.CertificatePem()), std::string::npos);
  std::ifstream latebound(root() /
                          "drive_c/ProgramData/Norvane/Latebound/100/settings/vessa.zendra");
  json document = json::parse(latebound, nullptr, false);
  ASSERT_TRUE(document.is_object());
  // The port must be the installing simulator's, not that of sim_, which runs at the same time.
  EXPECT_EQ(document["data"]["values"]["windows"]["zendra"]["port"], other.Port());
}

// The installed base document becomes the machine's settings: it is never written into a folder
// that another account made (nor through the links such an account leaves there).
TEST_F(BackendTest, InstallRefusesALateboundFolderOfAnotherAccountAndFollowsNoLink) {
  namespace fs = std::filesystem;
  // Giving folders to another account takes root's rights; without them the chown assertions below
  // fail.
  constexpr uid_t kOther = 65534;
  const fs::path latebound = root() / "drive_c/ProgramData/Norvane/Latebound";
  const fs::path settings = latebound / "100/settings";
  fs::create_directories(settings);
  ::chmod(latebound.parent_path().c_str(), 0755);
  const fs::path elsewhere = root() / "elsewhere";
  std::ofstream(elsewhere) << "mine";
  for (const fs::path& folder : {latebound, latebound / "100", settings})
    ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
  // Both the temporary name and the final one lead to the same outside file, so a write through
  // either link would replace "mine".
  fs::create_symlink(elsewhere, settings / "vessa.zendra.tmp");
  fs::create_symlink(elsewhere, settings / "vessa.zendra");
  // The simulator ends instead of listening, which Launch reports as an exception.
  EXPECT_THROW(BackendProcess(root() / "backend2", {"--install"}), std::runtime_error);
  std::ifstream in(elsewhere);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "mine");
  EXPECT_TRUE(fs::is_symlink(settings / "vessa.zendra"));

  // Once the folders are root's again, the document replaces the link instead of following it.
  for (const fs::path& folder : {latebound, latebound / "100", settings})
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  // Uses a data folder of its own, so nothing of the refused start is carried over.
  BackendProcess installed(root() / "backend3", {"--install"});
  EXPECT_FALSE(fs::is_symlink(settings / "vessa.zendra"));
  std::ifstream document(settings / "vessa.zendra");
  EXPECT_TRUE(json::parse(document, nullptr, false).is_object());
  // The link was replaced and not followed, so the file it pointed to still has its old text.
  std::ifstream again(elsewhere);
  text.assign(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "mine");
}

// Runs the simulator through the shell, which splits the arguments at spaces, so paths in them
// must contain none. Error output is joined to the normal output, so one search covers both. It
// reads until the program closes its output, so use it only for command lines that end by
// themselves; a simulator that starts serving would block the test.
std::string RunProgram(const std::string& arguments, int* status) {
  std::string output;
  FILE* pipe = ::popen((BackendProcess::Program() + " " + arguments + " 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  *status = WEXITSTATUS(::pclose(pipe));
  return output;
}

TEST_F(BackendTest, HelpAndBadArguments) {
  int status = -1;
  EXPECT_NE(RunProgram("--help", &status).find("usage: backend"), std::string::npos);
  EXPECT_EQ(status, 0);
  // 70000 is above 65535, the highest port number; the message has to name the option at fault.
  EXPECT_NE(RunProgram("--port 70000 --data x", &status).find("--port"), std::string::npos);
  EXPECT_EQ(status, 2);
  EXPECT_NE(RunProgram("", &status).find("--data"), std::string::npos);
  EXPECT_EQ(status, 2);
  std::string script = (root() / "bad.faults").string();
  // The first line is a valid rule and the second has an unknown word, so the error has to count
  // lines to name the right one.
  std::ofstream(script) << "settings.get\nsettings.get frobnicate\n";
  EXPECT_NE(RunProgram("--data " + (root() / "d3").string() + " --faults " + script, &status)
                .find("line 2"),
            std::string::npos);
  EXPECT_EQ(status, 2);
}

// A person finds every control request in the usage text, with its path as it is typed.
TEST_F(BackendTest, HelpNamesEveryControlRequest) {
  int status = -1;
  std::string help = RunProgram("--help", &status);
  EXPECT_EQ(status, 0);
  // The capitals are placeholders, searched for just as the help prints them. The space that ends
  // some entries matters: "GET /_sim/push " is not found in a line for /_sim/push/key, so the
  // short request needs a line of its own.
  for (const char* path : {"/_sim/faults",
                           "/_sim/requests",
                           "/_sim/token",
                           "/_sim/state",
                           "/_sim/health",
                           "/_sim/products/P/settings",
                           "/_sim/products/P/node",
                           "/_sim/downloads/faults/PATH",
                           "/_sim/client-auth/accounts/UUID",
                           "/_sim/client-auth/expires-in",
                           "GET /_sim/client-auth ",
                           "/_sim/push/messages/PNSID",
                           "/_sim/push/key",
                           "/_sim/push/lifetime",
                           "/_sim/push/hold-ms",
                           "/_sim/push/tokens/TOKEN",
                           "GET /_sim/push ",
                           "/_sim/pelmo/apikeys/TOPIC",
                           "/_sim/update/documents/OP/PROD[/GROUP]",
                           "GET /_sim/update",
                           "/_sim/packs/TYPE[/LANG]",
                           "GET /_sim/packs "})
    EXPECT_NE(help.find(path), std::string::npos) << path;
}

}  // namespace
