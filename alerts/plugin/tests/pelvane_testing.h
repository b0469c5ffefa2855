// Test support of the alert plug-in's tests: a machine with the store (Zorvel) in a real Garrow
// and the libraries the plug-in binds in the delay-load map, the plug-in's registration, a
// recording server on the metrics channel, and the pending queue read and written through the
// plug-in's own settings wrapper. Not thread-safe, except the recording server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "norv/win32_registry.h"
#include "norv/zendra_ptr.h"
#include "plugin_store_fixture.h"
#include "win32/path.h"
#include "zendra/ipc_message.h"

namespace pelvane_test {

using nlohmann::json;

struct Received {
  unsigned type;
  json body;
};

// The metrics service's channel, recording every message it receives; the status documents that
// the plug-in's status monitor sends on its own are kept apart (Statuses).
class RecordingServer {
 public:
  RecordingServer() {
    EXPECT_EQ(BexloRunServer(&server_, "NORV_GALW_METRICS_PLUGIN_SERVER", BEXLO_SERVER_HOST,
                             &RecordingServer::OnMessage, this, 0),
              0);
  }
  ~RecordingServer() {
    Release();
    if (server_ != nullptr) BexloStopServer(server_);
  }
  // From the count-th message on, each callback waits for Release once it has recorded its
  // message: the sender's next message on the same connection is read only after it, so a
  // sender that posts one message after another stops there.
  void HoldFrom(size_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    holdFrom_ = count;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    holdFrom_ = SIZE_MAX;
    released_.notify_all();
  }
  std::vector<Received> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_.size();
  }
  std::vector<Received> Statuses() {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_;
  }
  bool WaitForCount(size_t count, int timeoutMs = 30000) {
    return win32::testing::WaitFor([&] { return Count() >= count; }, timeoutMs);
  }
  // The alert records that arrived as "alert" telemetry, in arrival order.
  std::vector<json> Alerts() {
    std::vector<json> alerts;
    for (const Received& message : Messages()) {
      if (message.type != 1 || message.body.value("name", "") != "alert") continue;
      json details = json::parse(message.body.value("details", "[]"), nullptr, false);
      if (details.is_array() && details.size() == 1) alerts.push_back(details[0]);
    }
    return alerts;
  }

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE, void* context) {
    auto* self = static_cast<RecordingServer*>(context);
    const char* text = static_cast<const char*>(data);
    json body = json::parse(text, text + length, nullptr, false);
    std::unique_lock<std::mutex> guard(self->lock_);
    if (type == 1 && body.is_object() && body.value("name", "") == "status")
      self->statuses_.push_back({type, std::move(body)});
    else
      self->messages_.push_back({type, std::move(body)});
    self->released_.wait(guard, [&] { return self->messages_.size() < self->holdFrom_; });
    return 0;
  }

  HANDLE server_ = nullptr;
  std::mutex lock_;  // guards messages_, statuses_ and holdFrom_
  std::condition_variable released_;
  size_t holdFrom_ = SIZE_MAX;
  std::vector<Received> messages_;
  std::vector<Received> statuses_;
};

// On the store's fixture, or on one built on it (client authentication's).
template <class Base>
class PelvaneTestOn : public Base {
 protected:
  using PelvaneTest = PelvaneTestOn;

  void SetUp() override {
    Base::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_64.dll", KELTRA_64_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    // The plug-in writes a few debug lines per alert, so a pass over a long queue would rotate the
    // lines the tests wait for out of the one file PelvaneLog reads: the whole test stays in it.
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging\\OBRIK\\AlertSenderPlugin";
    ASSERT_TRUE(registry.CreateKey(logging));
    ASSERT_TRUE(registry.WriteDword(logging, u"LogMaxSizeKB", 64 * 1024));
    this->RegisterStore();
  }

  void RegisterPelvane() {
    host_test::Registration pelvane;
    pelvane.key = u"Pelvane";
    pelvane.name = u"Pelvane";
    pelvane.dllName = Base::WindowsPath(PELVANE_PATH);
    pelvane.dependOnModules = {u"100\\Zendra"};
    this->Register(100, pelvane);
  }

  // The plug-in's log (its own product folder) as UTF-8: every line of the test (see SetUp).
  static std::string PelvaneLog() {
    auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\OBRIK\\AlertSenderPlugin.log");
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           static_cast<uint8_t>(bytes[i + 1]) << 8));
    std::string utf8;
    for (char16_t c : text) utf8.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return utf8;
  }
  static size_t CountInPelvaneLog(const std::string& text) {
    std::string log = PelvaneLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  static bool WaitForPelvaneLog(const std::string& text, size_t count = 1, int timeoutMs = 30000) {
    return win32::testing::WaitFor([&] { return CountInPelvaneLog(text) >= count; }, timeoutMs);
  }

  // The machine's pending alerts ({} when none).
  static json Pending() {
    try {
      norv::ZendraPtr zendra;
      zendra.open(u"test");
      return zendra.getObject(u"windows.alerts.pending");
    } catch (const norv::zendra_error& error) {
      return error.code() == 10 ? json::object() : json();
    }
  }
  static void Store(const std::u16string& path, const json& value) {
    norv::ZendraPtr zendra;
    zendra.open(u"test");
    zendra.storeObject(path, value);
  }
  // Nothing stored at the path is fine.
  static void Delete(const std::u16string& path) {
    norv::ZendraPtr zendra;
    zendra.open(u"test");
    try {
      zendra.deleteValue(path);
    } catch (const norv::zendra_error& error) {
      if (error.code() != 10) throw;
    }
  }
  // A record as the alert send writes it, under a given id.
  static void Queue(const std::string& id, const std::string& type, int64_t clientDate,
                    const json& data = json::object()) {
    std::u16string path = u"windows.alerts.pending.";
    for (char c : id) path.push_back(static_cast<char16_t>(c));
    Store(path, json{{"alertType", type}, {"clientDate", clientDate}, {"alertData", data}});
  }
  // A value of any JSON type at the path, written as a raw record.
  static void StoreRaw(const std::string& path, const json& value) {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(zendra::EncodeValuePayload(value, type, payload));
    zendra::IpcMessage request =
        store_test::MakeRequest(zendra::IpcMessageType::SetValue, u"vessa", u"S-1-5-18", path,
                                static_cast<zendra::IpcValueType>(type), payload);
    request.client = u"test";
    ASSERT_EQ(store_test::Request(request).result(), 0);
  }
};

using PelvaneTest = PelvaneTestOn<store_test::StoreTest>;

}  // namespace pelvane_test
