// The alert client library Amberlin against the settings store in a real Garrow: the record and
// id it stores, the edge cases of its arguments, the store stopped, an ordinary account, the
// settings client missing, many threads in two processes, and the mapping of the store's refusals
// (through a scripted store answering with each code).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "amberlin/alert_api.h"
#include "bexlo/bexlo.h"
#include "norv/zendra_ptr.h"
#include "plugin_store_fixture.h"
#include "win32/path.h"
#include "zendra/ipc_message.h"

namespace {

using nlohmann::json;

// Runs the alert library as a client would, loading it with dlopen and calling its exported
// functions, then checks what arrived in the settings store by reading the pending alerts back
// through ZendraPtr. Sends that need another account, a fresh process or parallel processes run in
// child programs, which report through their exit codes. The last tests replace the real store
// with a scripted server on the same channel, so that chosen refusal codes can be followed to the
// alert codes the caller gets.
constexpr uid_t kUser = 65534;

// Callers check ok before using the pointers: when the library or one of the three names is
// missing it stays false. Taking the pointer types from the header's declarations keeps the
// signatures in step with it.
struct AmberlinApi {
  explicit AmberlinApi(const char* path) {
    module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    SendAlert = reinterpret_cast<decltype(SendAlert)>(::dlsym(module, "NorvAlertApi_SendAlert"));
    ErrorAsString =
        reinterpret_cast<decltype(ErrorAsString)>(::dlsym(module, "NorvAlertApi_ErrorAsString"));
    DelayLoadInitialize = reinterpret_cast<decltype(DelayLoadInitialize)>(
        ::dlsym(module, "NorvAlertApi_DelayLoadInitialize"));
    ok = SendAlert != nullptr && ErrorAsString != nullptr && DelayLoadInitialize != nullptr;
  }
  void* module = nullptr;
  bool ok = false;
  decltype(&NorvAlertApi_SendAlert) SendAlert = nullptr;
  decltype(&NorvAlertApi_ErrorAsString) ErrorAsString = nullptr;
  decltype(&NorvAlertApi_DelayLoadInitialize) DelayLoadInitialize = nullptr;
};

// Loaded once per process; it stays loaded.
AmberlinApi& Amberlin() {
  static AmberlinApi api(AMBERLIN_PATH);
  return api;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The machine's pending alerts, read through the plug-in's build of the settings wrapper.
json Pending() {
  try {
    norv::ZendraPtr zendra;
    zendra.open(u"test");
    return zendra.getObject(u"windows.alerts.pending");
  } catch (const norv::zendra_error& error) {
    // Code 10 means that nothing exists at the path yet, which counts as no pending alerts; other
    // codes give a null value instead of an object.
    return error.code() == 10 ? json::object() : json();
  }
}

bool IsAlertId(const std::string& id) {
  // The sign is optional because the middle part is printed from a signed 64-bit count. The tail
  // is a UUID without its dashes, hence exactly 32 lower-case hexadecimal digits.
  static const std::regex form("alert_-?[0-9]+_[0-9a-f]{32}");
  return std::regex_match(id, form);
}

}  // namespace

// A client process: sends `count` alerts from each of `threads` threads (args), exits with the
// number of failed sends (at most 100).
TOLM_TEST_CHILD(AmberlinSender) {
  AmberlinApi api(AMBERLIN_PATH);
  // 101 lies above the cap of 100 on the failure count, so a library that did not load cannot be
  // mistaken for failed sends.
  if (!api.ok) return 101;
  int threads = std::stoi(args.at(0));
  int count = std::stoi(args.at(1));
  // Atomic because all workers add to it.
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        // Thread 3 on its eighth round sends {"thread":3,"i":7}.
        std::string data = "{\"thread\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        if (api.SendAlert("test.concurrent", data.c_str()) != 0) ++failed;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // An exit status keeps just eight bits, so without the cap 256 failures would read as 0.
  return std::min(failed.load(), 100);
}

// One send (args: type), exiting with its result.
TOLM_TEST_CHILD(AmberlinSendOne) {
  AmberlinApi api(AMBERLIN_PATH);
  if (!api.ok) return 101;
  // Null data is accepted and stored as an empty object, so the result depends on the type, the
  // account and the store.
  return api.SendAlert(args.at(0).c_str(), nullptr);
}

namespace {

class AmberlinTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Both builds of the settings client are mapped: Pending reads through Keltra_32, while the
    // library under test loads Keltra_64.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_64.dll", KELTRA_64_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
    ASSERT_TRUE(Amberlin().ok) << ::dlerror();
    RegisterStore();
  }
};

TEST_F(AmberlinTest, StoresOneRecordUnderAnIdOfTheAlertForm) {
  pid_t store = StartStore();
  // The two readings bracket the send. Both clocks cut to whole milliseconds, so a send within one
  // millisecond gives three equal values, which is why the comparisons allow equality.
  int64_t before = NowMs();
  ASSERT_EQ(Amberlin().SendAlert("on_access_scanner.engine.updates.outdated",
                                 R"({"days": 9, "list": [1, "a"]})"),
            0);
  int64_t after = NowMs();
  json pending = Pending();
  // Has to stop the test on failure, since the next line dereferences the first entry.
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  const std::string id = pending.begin().key();
  EXPECT_TRUE(IsAlertId(id)) << id;
  const json& record = pending.begin().value();
  EXPECT_EQ(record["alertType"], "on_access_scanner.engine.updates.outdated");
  EXPECT_EQ(record["alertData"], json::parse(R"({"days": 9, "list": [1, "a"]})"));
  ASSERT_TRUE(record["clientDate"].is_number_integer());
  EXPECT_GE(record["clientDate"].get<int64_t>(), before);
  EXPECT_LE(record["clientDate"].get<int64_t>(), after);
  // Together with the checks above, this rules out fields beyond alertType, clientDate and
  // alertData.
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(StopStore(store), 0);
}

struct ArgumentCase {
  const char* what;
  std::string type;  // "<null>" for a null pointer
  const char* data;
  int expected;
  json storedData;  // when expected is 0
};

TEST_F(AmberlinTest, ArgumentEdgeCases) {
  pid_t store = StartStore();
  // A type of 512 bytes is the longest accepted, and 513 gives 2. Malformed text raises a parse
  // error, which also maps to 2. "[1,2]" and "\"text\"" parse, but converting them to an object
  // raises a different JSON exception, which ends in the general handler and gives 1.
  std::vector<ArgumentCase> cases = {
      {"512-byte type", std::string(512, 't'), nullptr, 0, json::object()},
      {"513-byte type", std::string(513, 't'), nullptr, 2, {}},
      {"null type", "<null>", nullptr, 2, {}},
      {"empty type", "", nullptr, 2, {}},
      {"null data", "null.data", nullptr, 0, json::object()},
      {"empty data", "empty.data", "", 0, json::object()},
      {"empty object", "object.data", "{}", 0, json::object()},
      {"array data", "array.data", "[1,2]", 1, {}},
      {"string data", "string.data", "\"text\"", 1, {}},
      {"unterminated data", "bad.data", "{\"a\":", 2, {}},
      {"data that is no JSON", "bad.data", "alert", 2, {}},
  };
  // One store serves all cases, so records pile up; the final count shows that the rejected calls
  // left nothing behind.
  size_t stored = 0;
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.what);
    const char* type = c.type == "<null>" ? nullptr : c.type.c_str();
    EXPECT_EQ(Amberlin().SendAlert(type, c.data), c.expected);
    if (c.expected != 0) continue;
    ++stored;
    json pending = Pending();
    bool found = false;
    for (const auto& [id, record] : pending.items()) {
      // The id is not known to the caller, so the record is found by its type, which is different
      // in each accepted case.
      if (record["alertType"] == c.type) {
        found = true;
        EXPECT_EQ(record["alertData"], c.storedData);
      }
    }
    EXPECT_TRUE(found) << pending.dump();
  }
  EXPECT_EQ(Pending().size(), stored);
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(AmberlinTest, StoreStoppedGivesServerUnreachable) {
  // No store was started, so opening the handle fails with settings code 3, which maps to alert
  // code 3.
  EXPECT_EQ(Amberlin().SendAlert("store.down", "{}"), 3);
}

TEST_F(AmberlinTest, OrdinaryAccountIsRefusedWithAccessDenied) {
  pid_t store = StartStore();
  win32::testing::ChildOptions options;
  // The account belongs to a whole process, so the send runs in a child while this process keeps
  // the rights to read the store.
  options.uid = kUser;
  options.gid = kUser;
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmberlinSendOne", {"user.alert"}, options)),
            4);
  // Read from the parent's account, to show that the refused send left no record.
  EXPECT_EQ(Pending().size(), 0u);
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(AmberlinTest, EightThreadsInEachOfTwoProcessesStoreDistinctRecords) {
  pid_t store = StartStore();
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  pid_t first = win32::testing::SpawnChild("AmberlinSender",
                                           {std::to_string(kThreads), std::to_string(kEach)});
  pid_t second = win32::testing::SpawnChild("AmberlinSender",
                                            {std::to_string(kThreads), std::to_string(kEach)});
  EXPECT_EQ(win32::testing::WaitChild(first, 120000), 0);
  EXPECT_EQ(win32::testing::WaitChild(second, 120000), 0);
  json pending = Pending();
  // Two processes with 8 threads of 12 sends make 192 records. Records are keyed by id, so two
  // equal ids would overwrite each other and lower the count.
  EXPECT_EQ(pending.size(), static_cast<size_t>(2 * kThreads * kEach));
  std::set<std::string> uuids;
  for (const auto& [id, record] : pending.items()) {
    EXPECT_TRUE(IsAlertId(id)) << id;
    // The UUID follows the last underscore. Comparing UUIDs alone shows that they differ without
    // help from the time part of the id.
    uuids.insert(id.substr(id.rfind('_') + 1));
  }
  EXPECT_EQ(uuids.size(), pending.size());
  EXPECT_EQ(StopStore(store), 0);
}

TEST(AmberlinNames, ErrorAsStringNamesEveryCode) {
  // This test has no fixture to check the library, and a failed load would leave ErrorAsString
  // null.
  ASSERT_TRUE(Amberlin().ok);
  // Ordered by numeric value, so the index is the code; 6 and -1 lie just outside the range.
  const char16_t* names[] = {u"Success",           u"Failed",       u"InvalidParameter",
                             u"ServerUnreachable", u"AccessDenied", u"TooMuchData"};
  for (int code = 0; code < 6; ++code)
    EXPECT_EQ(std::u16string(Amberlin().ErrorAsString(code)), names[code]);
  EXPECT_EQ(std::u16string(Amberlin().ErrorAsString(6)), u"Unknown");
  EXPECT_EQ(std::u16string(Amberlin().ErrorAsString(-1)), u"Unknown");
}

// ---- Without the settings client ---------------------------------------------------------------

class AmberlinWithoutKeltraTest : public store_test::StoreTest {};

TEST_F(AmberlinWithoutKeltraTest, MissingSettingsClientGivesFailedWithALogLine) {
  // Only the messaging libraries are in the map: Keltra_64 cannot be found.
  pid_t child = win32::testing::SpawnChild("AmberlinSendOne", {"no.client"});
  // A new process starts with no client loaded, whatever earlier tests did here. The result 1 is
  // the general failure, distinct from the 101 of a library that did not load.
  EXPECT_EQ(win32::testing::WaitChild(child), 1);
  // The closing 1 is the loader's code, not the alert result.
  EXPECT_NE(ReadLog(u"AlertAPI").find("NorvAlertApi_SendAlert: Failed to load Keltra_64.dll: 1"),
            std::string::npos)
      << ReadLog(u"AlertAPI");
}

// ---- A store that answers every write with a chosen code ----------------------------------------

class ScriptedStore {
 public:
  // The server gets this object as its context, so the object must stay in place until the
  // destructor stops the server. EXPECT is used because ASSERT returns from the function, which a
  // constructor does not allow.
  explicit ScriptedStore(int32_t setResult) : setResult_(setResult) {
    EXPECT_EQ(BexloRunServer(&server_, zendra::kZendraServiceChannel, BEXLO_SERVER_SETTINGS_STORE,
                             &ScriptedStore::OnMessage, this, 0),
              0);
  }
  ~ScriptedStore() {
    if (server_ != nullptr) BexloStopServer(server_);
  }

 private:
  static int OnMessage(unsigned, const void* data, size_t length, HANDLE message, void* context) {
    auto* self = static_cast<ScriptedStore*>(context);
    zendra::IpcMessage request;
    if (!request.Deserialize(data, length)) return 1;
    zendra::IpcMessage response;
    response.messageType = static_cast<uint8_t>(zendra::IpcMessageType::Response);
    // Requests other than SetValue succeed, so the handle opens normally and the scripted code
    // first shows up in storeObject.
    response.result = request.messageType == static_cast<uint8_t>(zendra::IpcMessageType::SetValue)
                          ? self->setResult_
                          : 0;
    size_t size = 0;
    const uint8_t* bytes = response.Serialize(&size);
    BexloMessageSetResponse(message, bytes, size);
    return 0;
  }

  int32_t setResult_;
  HANDLE server_ = nullptr;
};

// Builds on MachineTest and registers no store, because ScriptedStore answers on the settings
// channel itself.
class AmberlinRefusalTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_64.dll", KELTRA_64_PATH));
    ASSERT_TRUE(Amberlin().ok);
  }
};

TEST_F(AmberlinRefusalTest, StoreRefusalsMapToAlertCodes) {
  struct Case {
    int32_t settings;
    // Codes 2 and 11 share one alert code, as do 5 and 12; 1, 10 and 14 have no entry of their own
    // in the mapping and become the general failure 1.
    int alert;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 4}, {10, 1}, {11, 2}, {12, 4}, {13, 5}, {14, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Lives for one round, so its server is stopped before the next one claims the same channel.
    ScriptedStore store(c.settings);
    EXPECT_EQ(Amberlin().SendAlert("scripted.store", "{}"), c.alert);
  }
}

}  // namespace
