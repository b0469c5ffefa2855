// The engine's network events through sessions of this process: every session that collects
// gets every reported event, in the order reported, with each field as it was given; a session
// that does not collect gets none.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "win32/sid.h"
#include "winfw/fwpm.h"
#include "winfw_fixture.h"

namespace {

using nlohmann::json;
using winfw_test::WinfwTest;

// What a subscription's callback saw of each event.
struct Seen {
  unsigned type = 0;
  UINT32 flags = 0;
  unsigned protocol = 0;
  unsigned localPort = 0, remotePort = 0;
  // An address stays empty unless the header's flag for its side is set and the IP version is 4 or
  // 6.
  std::string localAddress, remoteAddress;
  std::u16string application;
  std::u16string user;
  // Filled only for classify drops and allows; for other types it stays 0 and `failure` is filled
  // instead.
  UINT64 filterId = 0;
  unsigned layerId = 0, direction = 0, failure = 0;
  bool loopback = false;
};

// Callbacks append to the list while the test's own thread waits for it or reads it, so the list
// is touched only under the mutex.
class Collector {
 public:
  // The subscription takes a plain function and a context pointer, so this is static and gets its
  // object back from the context, which must be the `Collector*` handed to Subscribe.
  static void Callback(void* context, const FWPM_NET_EVENT1* event) {
    static_cast<Collector*>(context)->Add(*event);
  }
  // Waits (at most 30 s) until `count` events arrived.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first wait, so events that arrived earlier count too. On
    // a timeout its last value is returned: false means that fewer than `count` came. More than
    // `count` also ends the wait, so an exact number needs a check of its own.
    return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= count; });
  }
  // Returns a copy, which the caller can walk without the lock even if more events arrive
  // meanwhile.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  static std::string Text(int family, const void* address) {
    // The buffer has the IPv6 length, which is enough for IPv4 as well. A failed conversion gives
    // the same empty text as an address that was not set.
    char text[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(family, address, text, sizeof text) != nullptr ? text : "";
  }
  // Turns one event into values that own their data, so nothing in the list points into the event
  // after the callback returns.
  void Add(const FWPM_NET_EVENT1& event) {
    const FWPM_NET_EVENT_HEADER1& header = event.header;
    Seen seen;
    seen.type = static_cast<unsigned>(event.type);
    seen.flags = header.flags;
    seen.protocol = header.ipProtocol;
    seen.localPort = header.localPort;
    seen.remotePort = header.remotePort;
    if (header.ipVersion == FWP_IP_VERSION_V4) {
      const uint32_t local = htonl(header.localAddrV4), remote = htonl(header.remoteAddrV4);
      if (header.flags & FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET)
        seen.localAddress = Text(AF_INET, &local);
      if (header.flags & FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET)
        seen.remoteAddress = Text(AF_INET, &remote);
    } else if (header.ipVersion == FWP_IP_VERSION_V6) {
      // IPv6 addresses are already bytes in network order and need no conversion.
      if (header.flags & FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET)
        seen.localAddress = Text(AF_INET6, header.localAddrV6.byteArray16);
      if (header.flags & FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET)
        seen.remoteAddress = Text(AF_INET6, header.remoteAddrV6.byteArray16);
    }
    // The blob's size is in bytes and includes the terminating zero. The test's path of 27 UTF-16
    // units takes 56 bytes, and 56 / 2 - 1 gives 27 again. A size below 2 must be kept out, as the
    // unsigned subtraction would wrap to a huge length.
    if ((header.flags & FWPM_NET_EVENT_FLAG_APP_ID_SET) && header.appId.size >= 2)
      seen.application.assign(reinterpret_cast<const char16_t*>(header.appId.data),
                              header.appId.size / 2 - 1);
    if (header.flags & FWPM_NET_EVENT_FLAG_USER_ID_SET) {
      LPWSTR sid = nullptr;
      // The text is allocated by the call and must be released with LocalFree once it is copied.
      // If the conversion fails, `user` stays empty.
      if (ConvertSidToStringSidW(header.userId, &sid)) {
        seen.user = sid;
        LocalFree(sid);
      }
    }
    // The type decides which detail pointer may be followed. Allows are read through
    // `classifyDrop` just as drops are.
    if (event.type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP ||
        event.type == FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW) {
      seen.filterId = event.classifyDrop->filterId;
      seen.layerId = event.classifyDrop->layerId;
      seen.direction = event.classifyDrop->msFwpDirection;
      seen.loopback = event.classifyDrop->isLoopback != FALSE;
    } else {
      seen.failure = event.other->failureErrorCode;
    }
    // The lock is taken only after the conversions, so that it is held just for the append and the
    // wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(seen));
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Seen> seen_;  // guarded by mutex_
};

class NetEventsTest : public WinfwTest {
 protected:
  // A session that collects network events or not, subscribed with `collector`.
  void Subscribe(bool collect, Collector* collector) {
    Session session;
    FWPM_SESSION0 record{};
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &record, &session.engine), 0u);
    FWP_VALUE0 value{};
    value.type = FWP_UINT32;
    value.uint32 = collect ? 1 : 0;
    // Set before subscribing, so that the session's choice already holds when its subscription
    // starts.
    ASSERT_EQ(FwpmEngineSetOption0(session.engine, FWPM_ENGINE_COLLECT_NET_EVENTS, &value), 0u);
    // A template without conditions narrows nothing, so the subscription asks for events of all
    // types.
    FWPM_NET_EVENT_ENUM_TEMPLATE0 all{};
    FWPM_NET_EVENT_SUBSCRIPTION0 subscription{};
    subscription.enumTemplate = &all;
    subscription.sessionKey = record.sessionKey;
    // A failed assertion here leaves only this helper, not the test. The test's check of the
    // subscriber count is what stops it then.
    ASSERT_EQ(FwpmNetEventSubscribe0(session.engine, &subscription, &Collector::Callback, collector,
                                     &session.events),
              0u);
    sessions_.push_back(session);
  }
  void TearDown() override {
    for (const Session& session : sessions_) {
      // Unsubscribing needs the engine handle, so it comes before the close.
      EXPECT_EQ(FwpmNetEventUnsubscribe0(session.engine, session.events), 0u);
      FwpmEngineClose0(session.engine);
    }
    WinfwTest::TearDown();
  }
  // Gives -1, which no real count equals, if the answer is no object or its engine part lacks the
  // number.
  static int Subscribers() {
    const json state = Ask({{"op", "state"}});
    return state.is_object() ? state["value"]["engine"].value("netEventSubscribers", -1) : -1;
  }

  struct Session {
    HANDLE engine = nullptr;
    HANDLE events = nullptr;
  };
  std::vector<Session> sessions_;
};

// All three sessions subscribe before the first event is injected. The events are then compared by
// position: index 0 has the full set of fields, 1 is the failure, and 2 to 301 are the drops.
TEST_F(NetEventsTest, EveryCollectingSessionGetsEveryEventInOrderWithItsFields) {
  Collector first, second, idle;
  Subscribe(true, &first);
  Subscribe(true, &second);
  Subscribe(false, &idle);
  // A subscription holds once its call returns, as the caller's next change counts on.
  ASSERT_EQ(Subscribers(), 3);

  // Events with every field, a failure, and a run of drops that differ by their port: many
  // reach a subscriber in one wait's batch.
  const std::vector<json> fields = {
      {{"type", 6},
       {"protocol", 17},
       {"ipVersion", "6"},
       {"localAddress", "fe80::2"},
       {"remoteAddress", "2001:db8::1"},
       {"localPort", 1},
       {"remotePort", 2},
       {"filterId", 12345678901234ull},
       {"layerId", 50},
       {"direction", 0x3901},
       {"loopback", true},
       {"application", "C:\\Program Files\\Näme\\x.exe"},
       {"user", "S-1-5-18"}},
      {{"type", 0}, {"protocol", 59}, {"failure", 13801}, {"ipVersion", "9"}},
  };
  constexpr int kDrops = 300;
  std::vector<json> events = fields;
  for (int i = 0; i < kDrops; ++i)
    events.push_back({{"type", 3},
                      {"protocol", 6},
                      {"localAddress", "198.18.0.2"},
                      {"remoteAddress", "198.18.0.1"},
                      {"localPort", 40000},
                      {"remotePort", i},
                      {"filterId", 70001},
                      {"layerId", 48}});
  // Each injection is answered before the next is sent, which makes the vector's order the order
  // of reporting.
  for (const json& event : events)
    ASSERT_EQ(winfw_test::Hr(Ask({{"op", "event.inject"}, {"rule", event}})), 0) << event.dump();

  ASSERT_TRUE(first.WaitFor(events.size()));
  ASSERT_TRUE(second.WaitFor(events.size()));
  for (Collector* collector : {&first, &second}) {
    const std::vector<Seen> seen = collector->seen();
    // WaitFor accepts a surplus, so the exact size is checked here. It also guards the indexing
    // below.
    ASSERT_EQ(seen.size(), events.size());
    const Seen& all = seen[0];
    EXPECT_EQ(all.type, 6u);
    EXPECT_EQ(all.protocol, 17u);
    EXPECT_EQ(all.localAddress, "fe80::2");
    EXPECT_EQ(all.remoteAddress, "2001:db8::1");
    EXPECT_EQ(all.localPort, 1u);
    EXPECT_EQ(all.remotePort, 2u);
    // This id does not fit in 32 bits, so a cut on the way would show.
    EXPECT_EQ(all.filterId, 12345678901234ull);
    EXPECT_EQ(all.layerId, 50u);
    EXPECT_EQ(all.direction, 0x3901u);
    EXPECT_TRUE(all.loopback);
    EXPECT_EQ(all.application, u"C:\\Program Files\\Näme\\x.exe");
    EXPECT_EQ(all.user, u"S-1-5-18");
    const Seen& failure = seen[1];
    EXPECT_EQ(failure.type, 0u);
    EXPECT_EQ(failure.failure, 13801u);
    EXPECT_EQ(failure.protocol, 59u);
    // An unknown IP version gives no version, no addresses, and no ports were given.
    EXPECT_EQ(
        failure.flags & (FWPM_NET_EVENT_FLAG_IP_VERSION_SET | FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET |
                         FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET | FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET |
                         FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET | FWPM_NET_EVENT_FLAG_APP_ID_SET |
                         FWPM_NET_EVENT_FLAG_USER_ID_SET),
        0u);
    for (int i = 0; i < kDrops; ++i) {
      // The remote port serves as a sequence number: drop 5 is at index 2 + 5 = 7 and must have
      // port 5. A lost, doubled or swapped event breaks the match.
      const Seen& drop = seen[fields.size() + static_cast<size_t>(i)];
      EXPECT_EQ(drop.type, 3u);
      EXPECT_EQ(drop.remotePort, static_cast<unsigned>(i));
      EXPECT_EQ(drop.localAddress, "198.18.0.2");
      EXPECT_EQ(drop.remoteAddress, "198.18.0.1");
      EXPECT_EQ(drop.filterId, 70001u);
      EXPECT_FALSE(drop.loopback);
    }
  }
  // Nothing was queued for the session that does not collect: it was passed over as each event
  // was reported.
  EXPECT_TRUE(idle.seen().empty());
}

}  // namespace
