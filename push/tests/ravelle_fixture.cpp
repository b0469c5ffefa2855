/*
 * Builds the machine the push tests run on and drives the processes around it: the simulator, the
 * settings store, the plug-in's host and the clients holding sessions. Clients run as separate
 * processes, so they report through a marks file that the fixture polls, and they end when a
 * ".stop" file appears beside it. StartBackend has to come before WriteSettings, which takes the
 * simulator's port from it, and RegisterRavelle before StartPush.
 */
#include "ravelle_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "norv/sha1.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "push/push_channel.h"
#include "skarn/push_api.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32_testing.h"

using nlohmann::json;

namespace {

// What OnPush needs to know of its session. It is handed over as a raw pointer, so it must keep
// its address until the session is unregistered.
struct SessionContext {
  std::string marks;
  int index = 0;
  std::string mode;
};

// Writes the mark before it waits or refuses, so a refused text is in the marks file too. In the
// mode "slow:250" it sleeps 250 ms and then accepts; "refuse" returns 0, other modes 1.
int OnPush(unsigned kind, const char16_t* text, void* context) {
  auto* session = static_cast<SessionContext*>(context);
  push_test::AppendMark(session->marks, session->index, kind == 0 ? "message" : "pns",
                        NorvString::WideToUtf8(text != nullptr ? text : u""));
  if (session->mode.rfind("slow:", 0) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(session->mode.substr(5))));
  return session->mode == "refuse" ? 0 : 1;
}

}  // namespace

// A client process: args[0] the marks file, args[1] the number of sessions, args[2] the SID ("-":
// its own account), args[3] the mode. Registers, marks "ready", and unregisters once the file
// "<marks>.stop" exists.
TOLM_TEST_CHILD(PushSessions) {
  // A test that fails half-way must not leave its clients behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string& marks = args.at(0);
  int count = std::stoi(args.at(1));
  std::u16string sid = args.at(2) == "-" ? u"" : NorvString::Utf8ToWide(args.at(2));
  // Held by pointer: growth of the vector moves the pointers, while the contexts given to earlier
  // sessions stay where they are.
  std::vector<std::unique_ptr<SessionContext>> contexts;
  std::vector<void*> sessions;
  for (int i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<SessionContext>(SessionContext{marks, i, args.at(3)}));
    void* session = nullptr;
    int result = TolmPushApi_RegisterCallbackUser(&session, u"push-test",
                                                  sid.empty() ? nullptr : sid.c_str(), &OnPush,
                                                  contexts.back().get());
    push_test::AppendMark(marks, i, "registered", std::to_string(result));
    if (result != 0) {
      // Index -1 stands for the process as a whole. This mark lets StartSessions stop waiting at
      // once instead of running into its time limit.
      push_test::AppendMark(marks, -1, "failed", std::to_string(result));
      return 10 + result;
    }
    sessions.push_back(session);
  }
  push_test::AppendMark(marks, -1, "ready", "");
  std::string stop = marks + ".stop";
  // Keeps the sessions open until StopSessions creates the file, looking every 20 ms.
  while (::access(stop.c_str(), F_OK) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (size_t i = 0; i < sessions.size(); ++i)
    push_test::AppendMark(marks, static_cast<int>(i), "unregistered",
                          std::to_string(TolmPushApi_UnregisterCallback(sessions[i])));
  return 0;
}

namespace push_test {

RawClient::RawClient() {
  BexloRunServer(&server_, nullptr, push::kPushClientServerFlags, &RawClient::Answer, nullptr, 0);
}

RawClient::~RawClient() {
  if (server_ != nullptr) BexloStopServer(server_);
}

// With `nameServer` false the request carries no server handle, so a test can see how the service
// answers a client that names none.
int RawClient::Send(unsigned type, const std::u16string& text, bool nameServer) {
  std::vector<uint8_t> payload = push::EncodePushText(text);
  HANDLE message = nullptr;
  BexloCreateMessage(&message);
  BexloSendOptions options{40, 5000, nullptr, nameServer ? server_ : nullptr, nullptr, 0};
  int sent =
      BexloSend(kPushChannel, BEXLO_SCOPE_SERVICES, type,
                payload.empty() ? nullptr : payload.data(), payload.size(), message, &options);
  // Sets a failed send apart from the service's own codes: a send result of 2 comes back as -1002.
  int code = sent == 0 ? BexloMessageGetReturnCode(message) : -1000 - sent;
  BexloDeleteMessage(message);
  return code;
}

void RavelleTest::SetUp() {
  StoreTest::SetUp();
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Doskel.dll", DOSKEL_PATH));
  marks_ = *win32::ToPosixPath(u"C:\\marks");
  // The clients run under other accounts and create their marks files here. The mode is set
  // separately because the umask limits what create_directories grants.
  std::filesystem::create_directories(marks_);
  ::chmod(marks_.c_str(), 0777);
  keys_ = MakeKeyPair();
  SetDeviceIdentity(true, true);
  RegisterStore();
}

void RavelleTest::TearDown() {
  // The simulator goes first, as its directory lies under the machine root that the base fixture
  // manages.
  backend_.reset();
  StoreTest::TearDown();
}

void RavelleTest::StartBackend(std::vector<std::string> arguments, bool pin) {
  backend_ = std::make_unique<backend::testing::BackendProcess>(root() / "backend", arguments);
  // The simulator signs with the private half; WriteKeyFile(keys_.publicPem) gives the plug-in the
  // matching public half.
  ASSERT_EQ(backend_->Control("PUT", "/_sim/push/key", keys_.privatePem).status, 204);
  InstallCertificate(*backend_, pin);
}

void RavelleTest::WriteSettings(const std::map<std::u16string, json>& changes) {
  // Defaults come first, so an entry in `changes` replaces the one of the same path. Without a
  // simulator the port is 443.
  std::map<std::u16string, json> values = {
      {u"windows.push.server_poll", "127.0.0.1"},
      {u"windows.push.server_poll_port", backend_ ? backend_->Port() : 443},
      {u"windows.push.server_register", "127.0.0.1"},
      {u"windows.push.server_register_port", backend_ ? backend_->Port() : 443},
      {u"windows.push.tenant", kTenant},
      {u"windows.push.application", kApplication},
  };
  for (const auto& [path, value] : changes) values[path] = value;
  pid_t store = StartStore();
  int error = 0;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
  ASSERT_NE(handle, nullptr) << error;
  // A null is neither string nor number and falls through both branches, so nothing is written for
  // it. That doesn't remove a value stored by an earlier call.
  for (const auto& [path, value] : values) {
    if (value.is_string()) {
      ASSERT_EQ(TolmZendra_SetString(handle, path.c_str(),
                                     NorvString::Utf8ToWide(value.get<std::string>()).c_str()),
                0);
    } else if (value.is_number()) {
      ASSERT_EQ(TolmZendra_SetInt64(handle, path.c_str(), value.get<int64_t>()), 0);
    }
  }
  TolmZendra_CloseHandle(handle);
  ASSERT_EQ(StopStore(store), 0);
}

void RavelleTest::WriteKeyFile(const std::string& bytes) {
  std::filesystem::path path = *win32::ToPosixPath(kKeyPath);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The defaults are set before `dwords` is applied, so a caller can override the 20 ms back-off
// base as well as add values.
void RavelleTest::RegisterRavelle(const std::map<std::u16string, uint32_t>& dwords,
                                  bool dependsOnStore) {
  host_test::Registration push;
  push.key = u"Ravelle";
  push.name = u"Ravelle";
  push.dllName = WindowsPath(RAVELLE_PATH);
  push.strings[u"KeyFilePath"] = kKeyPath;
  push.dwords[u"BackoffBaseMsForTesting"] = 20;
  for (const auto& [name, value] : dwords) push.dwords[name] = value;
  if (dependsOnStore) push.dependOnModules = {u"100\\Zendra"};
  Register(100, push);
}

// The two values live in different registry views, 64-bit for MachineGuid and 32-bit for
// InstallationId. A false flag deletes the value, so a test can take away what SetUp wrote.
void RavelleTest::SetDeviceIdentity(bool machineGuid, bool installationId) {
  Win32Registry machine;
  machine.SetViewFlags(KEY_WOW64_64KEY);
  machine.CreateKey(u"SOFTWARE\\Microsoft\\Cryptography");
  if (machineGuid)
    ASSERT_TRUE(machine.WriteString(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid",
                                    std::u16string(kMachineGuid)));
  else
    machine.DeleteValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  Win32Registry product;
  product.SetViewFlags(KEY_WOW64_32KEY);
  product.CreateKey(u"SOFTWARE\\Norvane\\Halvrin");
  if (installationId)
    ASSERT_TRUE(product.WriteString(u"SOFTWARE\\Norvane\\Halvrin", u"InstallationId",
                                    std::u16string(u"install-7")));
  else
    product.DeleteValue("SOFTWARE\\Norvane\\Halvrin", "InstallationId");
}

void RavelleTest::Prepare(std::vector<std::string> backendArguments) {
  // Must come first, since WriteSettings reads the port of the running simulator.
  StartBackend(std::move(backendArguments));
  WriteSettings();
  WriteKeyFile(keys_.publicPem);
  RegisterRavelle();
}

pid_t RavelleTest::StartPush() {
  pid_t pid = StartGarrow({"-app"});
  // Returns once the channel is there, so that clients started next find the service. EXPECT is
  // used because ASSERT can't return from a function with a result.
  EXPECT_TRUE(WaitForChannel(kPushChannel)) << Logs();
  return pid;
}

void RavelleTest::StopPush(pid_t pid) { EXPECT_EQ(StopStore(pid), 0) << Logs(); }

std::string RavelleTest::Logs() const {
  return "--- host\n" + ReadLog(u"Hoster") + "--- push\n" + PushLog();
}

// `name` should be new within a test: marks are appended and the stop file stays, so a reused name
// would find an old "ready" mark and end at once.
pid_t RavelleTest::StartSessions(const std::string& name, int count, uid_t uid,
                                 const std::string& sid, const std::string& mode, bool wait) {
  win32::testing::ChildOptions options;
  options.uid = uid;
  if (uid != 0) options.gid = uid;
  std::string file = marks_ + "/" + name;
  pid_t pid =
      win32::testing::SpawnChild("PushSessions", {file, std::to_string(count), sid, mode}, options);
  if (wait) {
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          for (const Mark& mark : ReadMarks(file))
            if (mark.what == "ready" || mark.what == "failed") return true;
          return false;
        },
        30000))
        << name;
  }
  return pid;
}

std::vector<Mark> RavelleTest::Marks(const std::string& name) const {
  return ReadMarks(marks_ + "/" + name);
}

// The texts come in the order in which they were appended to the file.
std::vector<std::string> RavelleTest::Received(const std::string& name, const std::string& what,
                                               int session) const {
  std::vector<std::string> texts;
  for (const Mark& mark : Marks(name))
    if (mark.what == what && (session < 0 || mark.session == session)) texts.push_back(mark.text);
  return texts;
}

// `count` is the total since the file began, not the number of new marks: after two earlier marks,
// waiting for two more takes a count of 4.
bool RavelleTest::WaitReceived(const std::string& name, const std::string& what, size_t count,
                               int session, int timeoutMs) const {
  return win32::testing::WaitFor([&] { return Received(name, what, session).size() >= count; },
                                 timeoutMs);
}

int RavelleTest::StopSessions(const std::string& name, pid_t pid) {
  std::ofstream(marks_ + "/" + name + ".stop") << "stop";
  return win32::testing::WaitChild(pid);
}

std::vector<json> RavelleTest::Requests(const std::string& endpoint) const {
  std::vector<json> selected;
  for (const json& entry : backend_->Requests())
    if (entry.value("endpoint", std::string()) == endpoint) selected.push_back(entry);
  return selected;
}

json RavelleTest::PushState() const {
  // Parsing without exceptions gives a discarded value for an unreadable body, so callers test
  // is_object() first.
  return json::parse(backend_->Control("GET", "/_sim/push").body, nullptr, false);
}

std::string RavelleTest::PnsIdOf(const std::string& key) const {
  json state = PushState();
  return state.is_object() ? state["devices"].value(key, std::string()) : std::string();
}

std::string RavelleTest::QueueMessage(const std::string& pnsId, const json& payload,
                                      const std::string& alg, const std::string& id) const {
  json body = {{"payload", payload}, {"alg", alg}};
  // Without an id the field is left out, and the id is taken from the simulator's answer.
  if (!id.empty()) body["message_id"] = id;
  backend::testing::ControlReply reply =
      backend_->Control("POST", "/_sim/push/messages/" + pnsId, body.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  json answer = json::parse(reply.body, nullptr, false);
  return answer.is_object() ? answer.value("message_id", std::string()) : std::string();
}

std::string RavelleTest::KeyFor(const std::u16string& deviceId, const std::u16string& sid) {
  // The digest covers the device id directly followed by the SID, with no separator.
  return Sha1HexDigest(deviceId + sid);
}

// Joins the parts SetDeviceIdentity writes and the application: without a machine GUID the result
// is "UNKNOWN-DEVICEinstall-7vessa-app". The literal "install-7" must match the one written there.
std::u16string RavelleTest::DeviceId(bool machineGuid, bool installationId) {
  std::u16string id = machineGuid ? kMachineGuid : u"UNKNOWN-DEVICE";
  if (installationId) id += u"install-7";
  return id + NorvString::Utf8ToWide(kApplication);
}

}  // namespace push_test
