/*
 * Sends records to a settings store running in a separate host process and turns the replies into
 * `Answer` values. The free `Request` serializes a record and goes through `RequestBytes`, while
 * `CallbackChannel` sends with its own server attached and gathers what arrives on that server,
 * sharing the list between callback and readers under a lock. A test runs `SetUp`, then
 * `RegisterStore`, then `StartStore`, and hands the returned pid to `StopStore`.
 */
#include "plugin_store_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "bexlo/bexlo.h"
#include "win32/path.h"

namespace store_test {

zendra::IpcMessage MakeRequest(zendra::IpcMessageType type, const std::u16string& product,
                               const std::u16string& hive, const std::string& path,
                               zendra::IpcValueType valueType, std::vector<uint8_t> payload) {
  zendra::IpcMessage request;
  request.messageType = static_cast<uint8_t>(type);
  request.valueType = static_cast<uint8_t>(valueType);
  request.product = product;
  request.hive = hive;
  request.client = u"store-test";
  request.path = path;
  request.payload = std::move(payload);
  return request;
}

Answer RequestBytes(const std::vector<uint8_t>& bytes, unsigned messagingType) {
  Answer answer;
  std::vector<uint8_t> response;
  answer.returnCode =
      host_test::HostTest::Send(zendra::kZendraServiceChannel, messagingType, bytes, &response);
  // A reply that is empty or does not deserialize leaves `response` unset, so `result()` gives -1
  // while `returnCode` still shows that the send worked.
  if (answer.returnCode > -1000 && !response.empty()) {
    zendra::IpcMessage record;
    if (record.Deserialize(response.data(), response.size())) answer.response = record;
  }
  return answer;
}

Answer Request(const zendra::IpcMessage& request, unsigned messagingType) {
  zendra::IpcMessage copy = request;
  size_t length = 0;
  const uint8_t* bytes = copy.Serialize(&length);
  // The bytes are copied into a vector while `copy` is alive, so the pointer from `Serialize` need
  // not outlast this call.
  return RequestBytes(std::vector<uint8_t>(bytes, bytes + length), messagingType);
}

CallbackChannel::CallbackChannel(const char* name) {
  // The server gets `this` as its context, so the object must stay where it is. It starts in the
  // body, once `lock_` and `received_` exist, because the callback uses both.
  if (BexloRunServer(&server_, name, BEXLO_SERVER_CLIENT_CALLBACK, &CallbackChannel::OnMessage,
                     this, 0) != 0)
    server_ = nullptr;
}

CallbackChannel::~CallbackChannel() {
  if (server_ != nullptr) BexloStopServer(server_);
}

int CallbackChannel::OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                               void* context) {
  auto* self = static_cast<CallbackChannel*>(context);
  zendra::IpcMessage record;
  // Records of another type, or unreadable ones, are answered with 1 and not stored.
  if (type != 1 || !record.Deserialize(data, length)) return 1;
  std::lock_guard<std::mutex> guard(self->lock_);
  self->received_.push_back(record);
  return 0;
}

Answer CallbackChannel::Request(const zendra::IpcMessage& request) {
  zendra::IpcMessage copy = request;
  size_t length = 0;
  const uint8_t* bytes = copy.Serialize(&length);
  Answer answer;
  HANDLE reply = nullptr;
  // On failure here the answer keeps its defaults: `returnCode` -1 and no response.
  if (BexloCreateMessage(&reply) != 0) return answer;
  BexloSendOptions options{40, 5000, nullptr, server_, nullptr, 0};
  int result = BexloSend(zendra::kZendraServiceChannel, BEXLO_SCOPE_MACHINE, 1, bytes, length,
                         reply, &options);
  // Send failures are shifted below -1000 to keep them apart from callback codes: a send result of
  // 3 becomes -1003.
  answer.returnCode = result == 0 ? BexloMessageGetReturnCode(reply) : -1000 - result;
  size_t size = 0;
  const void* response = result == 0 ? BexloMessageGetResponse(reply, &size) : nullptr;
  zendra::IpcMessage record;
  if (response != nullptr && record.Deserialize(response, size)) answer.response = record;
  BexloDeleteMessage(reply);
  return answer;
}

std::vector<zendra::IpcMessage> CallbackChannel::Received() {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

bool CallbackChannel::WaitForRecords(size_t count, int timeoutMs) {
  // `received_` is never cleared, so `count` is a total since construction: after one record has
  // been seen, waiting for the next takes 2.
  return win32::testing::WaitFor([&] { return Received().size() >= count; }, timeoutMs);
}

void StoreTest::SetUp() {
  HostTest::SetUp();
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Skarn.dll", SKARN_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_32.dll", QUILLET_32_PATH));
  // The data folder belongs to the service (root) and is closed to other accounts.
  auto folder = win32::ToPosixPath(kDataPath);
  ASSERT_TRUE(folder);
  std::filesystem::create_directories(*folder);
  ::chmod(folder->c_str(), 0700);
}

void StoreTest::RegisterStore(const std::u16string& products,
                              const std::map<std::u16string, std::u16string>& extra,
                              const std::u16string& dataPath,
                              const std::map<std::u16string, uint32_t>& dwords) {
  host_test::Registration store;
  store.key = u"Zendra";
  store.name = u"Zendra";
  store.dllName = WindowsPath(ZORVEL_PATH);
  if (!dataPath.empty()) store.strings[u"DataPath"] = dataPath;
  if (!products.empty()) store.strings[u"Products"] = products;
  // Applied last, so an entry in `extra` named DataPath or Products replaces the value set above.
  for (const auto& [name, value] : extra) store.strings[name] = value;
  store.dwords = dwords;
  Register(100, store);
}

pid_t StoreTest::StartStore() {
  pid_t pid = StartGarrow({"-app"});
  // A failed wait is recorded but the pid is still returned, so the caller can end the process.
  EXPECT_TRUE(WaitForChannel(zendra::kZendraServiceChannel))
      << ReadLog(u"Hoster") << ReadLog(u"ZendraPlugin");
  return pid;
}

int StoreTest::StopStore(pid_t pid) {
  EXPECT_EQ(Send(kHostChannel, 5, {}), 0);
  return WaitGarrow(pid, 30000);
}

std::string StoreTest::DataFile(const std::string& name) {
  // An empty name yields the folder itself, with a trailing separator.
  return (*win32::ToPosixPath(kDataPath) / name).string();
}

std::string StoreTest::ReadFile(const std::string& posixPath) {
  // A missing file reads as an empty string, the same as an empty file.
  std::ifstream in(posixPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void StoreTest::WriteFile(const std::string& posixPath, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(posixPath).parent_path());
  std::ofstream out(posixPath, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace store_test
