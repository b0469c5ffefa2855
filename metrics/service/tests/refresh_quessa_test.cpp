// The metrics plug-in Dulvane beside the store and the real client-authentication service Quessa
// in one Garrow, the simulator taking only tokens its token endpoint issued: an ingestion 401 for
// a payload sent with the machine's bearer token makes Quessa log in again at once, and the
// payload goes out afterwards with the new token; a 401 for a payload sent with a topic's
// anonymous key (no account logged on) leaves Quessa alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "quessa_fixture.h"

namespace {

using nlohmann::json;

constexpr char kChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";
constexpr char kMachine[] = "S-1-5-18";
constexpr char kBearerTopic[] = "bearer-topic";
constexpr char kKeyedTopic[] = "keyed-topic";
constexpr char kTopicKey[] = "keyed-topic-key";

int SendTelemetry(const std::string& topic, const std::string& details) {
  std::string body = json{{"name", topic}, {"version", "1"}, {"details", details}}.dump();
  BexloSendOptions options{40, 3000, nullptr, nullptr, nullptr, 1};
  return BexloSend(kChannel, BEXLO_SCOPE_SERVICES, 1, body.data(), body.size(), nullptr, &options);
}

struct RefreshCase {
  const char* name;
  const char* topic;
  bool refreshes;  // the machine is logged on, so the payload goes with its bearer token
};
void PrintTo(const RefreshCase& value, std::ostream* out) { *out << value.name; }

class RefreshTest : public quessa_test::QuessaTest,
                    public ::testing::WithParamInterface<RefreshCase> {
 protected:
  std::vector<std::string> BackendArguments() const override {
    return {"--install", "--issued-tokens"};
  }

  void SetUp() override {
    QuessaTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    RegisterStore();
    AddAccount("machine-uuid", "machine-password");
    ASSERT_EQ(Backend()
                  .Control("PUT", std::string("/_sim/pelmo/apikeys/") + kKeyedTopic, kTopicKey)
                  .status,
              204);
    // The machine's settings, written with the store alone.
    pid_t store = StartStore();
    PointDataPipelineAtBackend();
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
    ASSERT_NE(handle, nullptr) << error;
    EXPECT_EQ(TolmZendra_SetString(handle, u"windows.pelmo.anonymous_token.keyed-topic",
                                   u"keyed-topic-key"),
              0);
    TolmZendra_CloseHandle(handle);
    ASSERT_EQ(StopStore(store), 0);
    RegisterQuessa();
    RegisterDulvane(DULVANE_PATH);
  }

  // The successful logins at the token endpoint so far.
  size_t Logins() {
    size_t count = 0;
    for (const json& entry : Backend().Requests())
      count += entry.value("endpoint", "") == "dumra.token" && entry.value("status", 0) == 200;
    return count;
  }
  // The ingestion requests whose body is `details`, in order.
  std::vector<json> Ingests(const std::string& details) {
    std::vector<json> found;
    for (const json& entry : Backend().Requests())
      if (entry.value("endpoint", "") == "pelmo.ingest" && entry.value("body", "") == details)
        found.push_back(entry);
    return found;
  }
  bool WaitForDelivered(const std::string& details) {
    return win32::testing::WaitFor(
        [&] {
          for (const json& entry : Ingests(details))
            if (entry.value("status", 0) == 200) return true;
          return false;
        },
        60000);
  }
  std::string Logs() { return ReadLog(u"MetricsPlugin") + QuessaLog(); }
};

TEST_P(RefreshTest, AnUnauthorizedAnswerAsksQuessaForANewTokenOnlyForABearerToken) {
  pid_t host = StartServices();
  ASSERT_TRUE(WaitForChannel(kChannel)) << Logs();
  // With the machine logged on every payload goes with its token; without, a topic's key is the
  // only one.
  if (GetParam().refreshes) {
    ASSERT_EQ(Login(kMachine, "machine-uuid", "machine-password"), 0) << QuessaLog();
  }
  // A first payload: Dulvane and Quessa have settled.
  ASSERT_EQ(SendTelemetry(GetParam().topic, "[\"settled\"]"), 0);
  ASSERT_TRUE(WaitForDelivered("[\"settled\"]")) << Logs();
  size_t logins = Logins();
  // Logged on, the machine has one login at least (Quessa may log in once more on its own while
  // the store starts); with a topic's key, none.
  if (GetParam().refreshes)
    EXPECT_GE(logins, 1u);
  else
    EXPECT_EQ(logins, 0u);

  Backend().Fault("pelmo.ingest times=1 status=401");
  ASSERT_EQ(SendTelemetry(GetParam().topic, "[\"after-401\"]"), 0);
  ASSERT_TRUE(WaitForDelivered("[\"after-401\"]")) << Logs();
  std::vector<json> tries = Ingests("[\"after-401\"]");
  ASSERT_GE(tries.size(), 2u);
  EXPECT_EQ(tries.front().value("status", 0), 401);
  EXPECT_EQ(tries.back().value("status", 0), 200);
  EXPECT_EQ(tries.back().value("auth", ""), GetParam().refreshes ? "ok" : "none");
  if (GetParam().refreshes) {
    // Quessa logged in again between the refusal and the delivery.
    uint64_t refused = tries.front().value("seq", uint64_t{0});
    uint64_t delivered = tries.back().value("seq", uint64_t{0});
    bool between = false;
    for (const json& entry : Backend().Requests()) {
      uint64_t seq = entry.value("seq", uint64_t{0});
      between |= entry.value("endpoint", "") == "dumra.token" && entry.value("status", 0) == 200 &&
                 seq > refused && seq < delivered;
    }
    EXPECT_TRUE(between) << Logs();
    EXPECT_GT(Logins(), logins);
  } else {
    EXPECT_EQ(Logins(), logins) << Logs();
    EXPECT_EQ(ReadLog(u"MetricsPlugin").find("Refresh ZOZ token"), std::string::npos) << Logs();
  }
  EXPECT_EQ(StopServices(host), 0);
}

INSTANTIATE_TEST_SUITE_P(Tokens, RefreshTest,
                         ::testing::Values(RefreshCase{"BearerToken", kBearerTopic, true},
                                           RefreshCase{"AnonymousKey", kKeyedTopic, false}),
                         [](const ::testing::TestParamInfo<RefreshCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
