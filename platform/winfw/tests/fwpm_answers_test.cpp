// The filtering engine's session calls against a stand-in service of the test's own that answers
// a filter subscriber's waits with what the real service never sends: a result that is no
// number, numbers out of their fields' range, and no list of changes. The subscription drops or
// reads around each and delivers the changes that follow.
#include "fwpm_answers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "win32_testing.h"
#include "winfw/fwpm.h"
#include "wire.h"

namespace {

using nlohmann::json;

struct Changes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FWPM_FILTER_CHANGE0> seen;
};

void OnChange(void* context, const FWPM_FILTER_CHANGE0* change) {
  auto* changes = static_cast<Changes*>(context);
  std::lock_guard lock(changes->mutex);
  changes->seen.push_back(*change);
  changes->changed.notify_all();
}

class FwpmAnswersTest : public win32::testing::MachineTest {};

TEST_F(FwpmAnswersTest, WaitAnswersOfTheWrongShapeAreDroppedAndLaterChangesStillArrive) {
  std::filesystem::create_directories(winfw::wire::SocketPath().parent_path());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = winfw::wire::SocketPath().string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  // The stand-in service: on each connection the subscription's first answer, then the next of
  // these to each wait (a refused one ends the connection, and the subscriber comes again).
  const std::vector<std::string> waits = {
      R"({"hr":"0"})",
      R"({"hr":0,"value":{"records":"none"}})",
      R"({"hr":0,"value":{"records":[{"change":1e300,"id":-5,"key":7},3]}})",
      R"({"hr":0,"value":{"records":[{"change":1,"id":7}]}})",
  };
  std::thread service([&] {
    size_t next = 0;
    int peer;
    while ((peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      std::string request;
      if (winfw::wire::ReadFrame(peer, 1 << 20, &request) == winfw::wire::ReadResult::kFrame &&
          winfw::wire::WriteFrame(peer, R"({"hr":0})")) {
        // Past the last, a wait stays unanswered until the subscription ends.
        while (winfw::wire::ReadFrame(peer, 1 << 20, &request) == winfw::wire::ReadResult::kFrame &&
               next < waits.size() && winfw::wire::WriteFrame(peer, waits[next++])) {
        }
      }
      ::close(peer);
    }
  });

  HANDLE engine = nullptr;
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, nullptr, &engine),
            ERROR_SUCCESS);
  Changes changes;
  FWPM_FILTER_SUBSCRIPTION0 subscription{};
  subscription.flags = FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD;
  HANDLE handle = nullptr;
  ASSERT_EQ(FwpmFilterSubscribeChanges0(engine, &subscription, OnChange, &changes, &handle),
            ERROR_SUCCESS);
  {
    std::unique_lock lock(changes.mutex);
    EXPECT_TRUE(changes.changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return changes.seen.size() >= 2; }));
    ASSERT_EQ(changes.seen.size(), 2u);
    // Out of range reads as absent.
    EXPECT_EQ(changes.seen[0].changeType, 0);
    EXPECT_EQ(changes.seen[0].filterId, 0u);
    EXPECT_EQ(changes.seen[1].changeType, 1);
    EXPECT_EQ(changes.seen[1].filterId, 7u);
  }
  EXPECT_EQ(FwpmFilterUnsubscribeChanges0(engine, handle), ERROR_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), ERROR_SUCCESS);
  ::shutdown(listener, SHUT_RDWR);
  service.join();
  ::close(listener);
}

TEST(FwpmAnswers, NumbersReadOnlyWithinTheirFieldsRange) {
  struct Case {
    const char* value;
    uint64_t max;
    uint64_t expected;
  } cases[] = {
      {"5", UINT32_MAX, 5},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, 0},
      {"-1", UINT64_MAX, 0},
      {"5.0", UINT32_MAX, 5},
      {"5.5", UINT32_MAX, 0},
      {"1e300", UINT64_MAX, 0},
      {"\"5\"", UINT32_MAX, 0},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    json record = json::parse(std::string(R"({"n":)") + c.value + "}");
    EXPECT_EQ(winfw::answers::Number(record, "n", c.max), c.expected) << c.value;
  }
  EXPECT_EQ(winfw::answers::Number(json::array({1}), "n", UINT64_MAX), 0u);
  EXPECT_TRUE(winfw::answers::Succeeded(json::parse(R"({"hr":0})")));
  EXPECT_FALSE(winfw::answers::Succeeded(json::parse(R"({"hr":"0"})")));
  EXPECT_FALSE(winfw::answers::Succeeded(json::parse(R"({"hr":0.0})")));
  EXPECT_FALSE(winfw::answers::Succeeded(json::parse("[0]")));
}

}  // namespace
