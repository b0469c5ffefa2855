// Test support of the direct submissions (legacy alerts and status documents): a machine whose
// Garrow hosts the store, the client-authentication plug-in Quessa, the metrics plug-in Dulvane
// and (when asked) Pelvane, beside the back-end simulator; the machine account logged in, so that
// Dulvane posts with its bearer token. The test process binds the settings and data-pipeline
// clients as the plug-in does, so that parts built in it submit through the same road.
// Not thread-safe, except RecordingSender.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alert_sender_plugin.h"
#include "ostrel_imports.h"
#include "pelvane_testing.h"
#include "quessa_fixture.h"

namespace status_test {

using nlohmann::json;

// Sending is always allowed.
class AllowSending : public IAlertSenderSettings {
 public:
  bool isSendingAllowed() override { return true; }
};

// The plug-in's sender, recording every status document (with the time it was handed over)
// before it submits it. Thread-safe.
class RecordingSender : public AlertSenderTelemetry {
 public:
  struct Document {
    json value;
    std::chrono::steady_clock::time_point at;
  };
  RecordingSender() : AlertSenderTelemetry(allow_) {}
  bool sendSettingsUpstream(const json& value) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      documents_.push_back({value, std::chrono::steady_clock::now()});
    }
    // As when the metrics service is not up yet.
    if (refuseNext.load() > 0 && refuseNext.fetch_sub(1) > 0) return false;
    return AlertSenderTelemetry::sendSettingsUpstream(value);
  }
  std::atomic<int> refuseNext{0};  // that many documents are answered as not handed over
  std::vector<Document> Documents() {
    std::lock_guard<std::mutex> guard(lock_);
    return documents_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return documents_.size();
  }
  bool WaitForCount(size_t count, int timeoutMs = 30000) {
    return win32::testing::WaitFor([&] { return Count() >= count; }, timeoutMs);
  }

 private:
  AllowSending allow_;
  std::mutex lock_;  // guards documents_
  std::vector<Document> documents_;
};

class UpstreamTest : public pelvane_test::PelvaneTestOn<quessa_test::QuessaTest> {
 protected:
  static constexpr char kMachineUuid[] = "4f1c2a9e-0b7d-4c55-9a51-6d0c1e2f3a4b";

  std::vector<std::string> BackendArguments() const override {
    return {"--install", "--open-accounts"};
  }

  void SetUp() override {
    PelvaneTestOn::SetUp();
    if (HasFatalFailure()) return;
    // The machine's data-pipeline settings, written with the store alone.
    pid_t store = StartStore();
    PointDataPipelineAtBackend();
    ASSERT_EQ(StopStore(store), 0);
    RegisterQuessa();
    RegisterDulvane(DULVANE_PATH);
  }

  // Garrow with the services registered (Pelvane too after RegisterPelvane), the machine account
  // logged in; the host's pid.
  pid_t StartAll() {
    pid_t pid = StartServices();
    EXPECT_TRUE(WaitForChannel("NORV_GALW_METRICS_PLUGIN_SERVER"))
        << ReadLog(u"Hoster") << ReadLog(u"MetricsPlugin");
    EXPECT_EQ(Login("S-1-5-18", kMachineUuid, "machine-password"), 0) << QuessaLog();
    return pid;
  }

  // Binds the data-pipeline client in this process, as the plug-in's initialise does.
  static void BindDataPipeline() {
    DelayLoadErrorInfo error{};
    ASSERT_EQ(DelayLoadLibrary(100, norv::alerts::ostrel::TolmDpApi_DelayLoadInitialize, &error), 0)
        << error.library;
  }

  // The JSON records the simulator's ingestion service took under a topic, in arrival order.
  std::vector<json> Ingested(const std::string& topic, const std::string& contentFormat) {
    return Backend().Ingested(topic, contentFormat);
  }
  std::vector<json> IngestedStatuses() { return Ingested("status", "obrik-status-message-v1"); }
  std::vector<json> IngestedAlerts() { return Ingested("alert", "obrik-alert-message-v1"); }
  bool WaitForIngested(const std::string& topic, const std::string& contentFormat, size_t count,
                       int timeoutMs = 60000) {
    return win32::testing::WaitFor([&] { return Ingested(topic, contentFormat).size() >= count; },
                                   timeoutMs);
  }
};

}  // namespace status_test
