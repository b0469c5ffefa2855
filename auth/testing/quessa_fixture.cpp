/*
 * Drives the client-auth service in a test: hosted beside the settings store, talking to a
 * back-end simulator, and asked over its message channel. SetUp maps the libraries and starts the
 * simulator before any service runs. A test then registers the modules it wants and calls
 * StartServices. Requests are built as messages, serialized and sent, and the reply is parsed back
 * into an AuthAnswer. The helpers that set up accounts and pipeline settings talk to the running
 * simulator and store, so they depend on that order.
 */
#include "quessa_fixture.h"

#include <sys/stat.h>

#include <filesystem>

#include "win32/path.h"
#include "win32/registry.h"
#include "win32/service.h"

namespace quessa_test {

using clientauth::ClientAuthMessage;
using clientauth::ClientAuthRequestType;

// Takes raw bytes so that a test can also send a request no message would serialize to. The
// response is filled in only when the return code is above -1000, the reply has bytes and those
// bytes parse; otherwise it keeps its default and the return code is all the caller has.
AuthAnswer AuthRequestBytes(const std::vector<uint8_t>& bytes, unsigned messagingType) {
  AuthAnswer answer;
  std::vector<uint8_t> response;
  answer.returnCode =
      host_test::HostTest::Send(clientauth::kClientAuthChannel, messagingType, bytes, &response);
  if (answer.returnCode > -1000 && !response.empty()) {
    ClientAuthMessage record;
    if (record.Deserialize(response.data(), response.size())) answer.response = record;
  }
  return answer;
}

AuthAnswer AuthRequest(ClientAuthMessage request, unsigned messagingType) {
  return AuthRequestBytes(request.Serialize(), messagingType);
}

ClientAuthMessage MakeAuthRequest(ClientAuthRequestType type, const std::string& sid) {
  ClientAuthMessage request;
  request.type = static_cast<uint8_t>(type);
  request.sid = sid;
  return request;
}

void QuessaTest::SetUp() {
  StoreTest::SetUp();
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_64.dll", QUILLET_64_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
  // The simulator first: its --install writes the late-bound base document that the store copies
  // at its first start, which points the token endpoint client at the simulator too.
  backend_ =
      std::make_unique<backend::testing::BackendProcess>(root() / "backend", BackendArguments());
  // The data folder belongs to the service (root) and is closed to other accounts.
  auto folder = win32::ToPosixPath(kQuessaDataPath);
  ASSERT_TRUE(folder);
  // Creation applies default permissions narrowed by the umask, so the mode is set explicitly
  // afterwards. Only the last folder gets 0700; parents created here keep theirs.
  std::filesystem::create_directories(*folder);
  ::chmod(folder->c_str(), 0700);
}

// The base teardown runs while the simulator is still up, so the simulator outlasts whatever the
// base class stops.
void QuessaTest::TearDown() {
  StoreTest::TearDown();
  backend_.reset();
}

void QuessaTest::RegisterQuessa(const std::map<std::u16string, std::u16string>& extra,
                                const std::u16string& dataPath) {
  host_test::Registration quessa;
  quessa.key = u"ClientAuth";
  quessa.name = u"ClientAuth";
  quessa.dllName = WindowsPath(QUESSA_PATH);
  // Its settings handle needs the store running.
  quessa.dependOnModules = {u"100\\Zendra"};
  // An empty path leaves the value out of the registration altogether. The extra strings are
  // applied afterwards, so an entry named DataPath there wins over the argument.
  if (!dataPath.empty()) quessa.strings[u"DataPath"] = dataPath;
  for (const auto& [name, value] : extra) quessa.strings[name] = value;
  Register(100, quessa);
}

pid_t QuessaTest::StartServices() {
  pid_t pid = StartStore();
  // A non-fatal check, because the caller needs the process id to stop the host even when the
  // channel never appears.
  EXPECT_TRUE(WaitForChannel(clientauth::kClientAuthChannel)) << ReadLog(u"Hoster") << QuessaLog();
  return pid;
}

void QuessaTest::RegisterDulvane(const std::string& path) {
  host_test::Registration metrics;
  metrics.key = u"Dulvane";
  metrics.name = u"Dulvane";
  metrics.dllName = WindowsPath(path);
  metrics.dependOnModules = {u"100\\Zendra"};
  Register(100, metrics);
}

void QuessaTest::RegisterHosterService(const std::string& garrowPath) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\hosterservice", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  // The quotes keep a path with spaces in one piece. The size below is in bytes and includes the
  // terminator: 12 characters with quotes give (12 + 1) * 2 = 26.
  std::u16string image = u"\"" + WindowsPath(garrowPath) + u"\"";
  RegSetValueExW(key, u"ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                 static_cast<DWORD>((image.size() + 1) * 2));
  for (auto [name, value] : {std::pair<const char16_t*, DWORD>{u"Type", SERVICE_WIN32_OWN_PROCESS},
                             {u"Start", SERVICE_AUTO_START}})
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
}

void QuessaTest::PointDataPipelineAtBackend() {
  const std::pair<const char*, nlohmann::json> settings[] = {
      {"windows.datapipeline.enabled", true},
      {"windows.datapipeline.telemetry.enabled", true},
      {"windows.pelmo.server", "127.0.0.1:" + std::to_string(Backend().Port())},
      {"windows.pelmo.maximum_backoff", 2}};
  // Goes through the store's own channel, so the store must be running. The encoder derives the
  // type from the JSON value, and the first refused setting ends the loop with the earlier ones
  // already stored.
  for (const auto& [path, value] : settings) {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(zendra::EncodeValuePayload(value, type, payload)) << path;
    zendra::IpcMessage request =
        store_test::MakeRequest(zendra::IpcMessageType::SetValue, u"vessa", u"S-1-5-18", path,
                                static_cast<zendra::IpcValueType>(type), std::move(payload));
    request.client = u"test";
    ASSERT_EQ(store_test::Request(request).result(), 0) << path;
  }
}

// The uuid goes into the request path unescaped, so it must hold only characters valid there.
void QuessaTest::AddAccount(const std::string& uuid, const std::string& password, bool revoked) {
  nlohmann::json body = {{"password", password}, {"revoked", revoked}};
  ASSERT_EQ(Backend().Control("PUT", "/_sim/client-auth/accounts/" + uuid, body.dump()).status,
            204);
}

int32_t QuessaTest::Login(const std::string& sid, const std::string& uuid,
                          const std::string& password, bool child) {
  ClientAuthMessage request = MakeAuthRequest(ClientAuthRequestType::Login, sid);
  request.uuid = uuid;
  request.password = password;
  request.child = child;
  return AuthRequest(request).value();
}

// Resolves against the default data folder, even if RegisterQuessa was given another one.
std::string QuessaTest::QuessaFile(const std::string& name) {
  return (*win32::ToPosixPath(kQuessaDataPath) / name).string();
}

}  // namespace quessa_test
