// The change notifier over real messaging channels: subscriber processes run callback servers
// with library-chosen names, make them known the way a Subscribe request does (as the checked
// sender channel of a message), and write down every record they receive. Covers the matching
// rules, the record encodings, dropping of dead channels, time-outs, and that a stalled or dead
// subscriber never delays the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "change_notifier.h"
#include "win32/sync.h"
#include "win32_testing.h"
#include "zendra/ipc_message.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zendra::ChangeNotifier;
using zendra::ZendraPath;
using Result = ChangeNotifier::SubscribeResult;

constexpr char kRegistrar[] = "zorvel_notifier_test_registrar";
constexpr char16_t kOwner[] = u"S-1-5-18";

ZendraPath P(const std::string& text) { return ZendraPath::FromText(text); }

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// ---- The subscriber process ----------------------------------------------------------------

struct SubscriberState {
  std::string output;
};

int OnNotification(unsigned type, const void* data, size_t length, HANDLE message, void* context) {
  auto* state = static_cast<SubscriberState*>(context);
  zendra::IpcMessage record;
  std::string line;
  if (type != 1 || !record.Deserialize(data, length)) {
    line = "invalid\n";
  } else {
    line = std::to_string(record.messageType) + " " + std::to_string(record.valueType) + " " +
           (record.path.empty() ? "-" : record.path) + " " +
           (record.payload.empty() ? "-" : Hex(record.payload)) + "\n";
  }
  int fd = open(state->output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
  }
  return 0;
}

// args: output file, id. Runs a callback server and tells the test its name by sending to the
// registrar with that server as the sender channel, then waits to be killed.
TOLM_TEST_CHILD(Subscriber) {
  static SubscriberState state;
  state.output = args.at(0);
  HANDLE server = nullptr;
  if (BexloRunServer(&server, nullptr, BEXLO_SERVER_CLIENT_CALLBACK, OnNotification, &state, 0) !=
      0)
    return 2;
  BexloSendOptions options{40, 5000, nullptr, server, nullptr, 0};
  const std::string& id = args.at(1);
  if (BexloSend(kRegistrar, BEXLO_SCOPE_MACHINE, 1, id.data(), id.size(), nullptr, &options) != 0)
    return 3;
  while (true) pause();
}

// ---- The test side ---------------------------------------------------------------------------

// What a test's own send function records, under one lock, and a gate that holds a channel's
// send until the test releases it (at the latest when the test ends, so that no send is left
// waiting behind it).
struct GatedSends {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  void Release() {
    std::lock_guard<std::mutex> guard(mutex);
    released = true;
    changed.notify_all();
  }
  void WaitForRelease(std::unique_lock<std::mutex>& guard) {
    changed.wait(guard, [&] { return released; });
  }
  struct ReleaseAtEnd {
    std::shared_ptr<GatedSends> sends;
    ~ReleaseAtEnd() { sends->Release(); }
  };
};

class NotifierTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_EQ(BexloRunServer(&registrar_, kRegistrar, 0, &NotifierTest::OnRegister, this, 0), 0);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    folder_ = root() / "subscribers";
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::all);  // subscribers of other accounts write here too
  }
  void TearDown() override {
    if (notifier_) {
      SetEvent(stop_);
      notifier_->Join();
      notifier_.reset();
    }
    for (pid_t pid : children_) win32::testing::EndChild(pid);
    BexloStopServer(registrar_);
    CloseHandle(stop_);
    MachineTest::TearDown();
  }

  static int OnRegister(unsigned, const void* data, size_t length, HANDLE message, void* context) {
    auto* self = static_cast<NotifierTest*>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->channels_[std::string(static_cast<const char*>(data), length)] =
        BexloMessageGetSenderChannel(message);
    return 0;
  }

  // Starts the notifier; with counting, sends go through a wrapper that records every result.
  // `timeoutMs` is the wrapper's send time-out (the store's own sends use 2000 ms).
  void StartNotifier(bool counting, size_t maxQueued = 1024, uint32_t timeoutMs = 2000) {
    ChangeNotifier::Options options;
    options.maxQueuedPerChannel = maxQueued;
    if (counting) {
      options.send = [this, timeoutMs](const std::string& channel, const uint8_t* data,
                                       size_t length) {
        {
          std::lock_guard<std::mutex> guard(mutex_);
          inFlight_.insert(channel);
        }
        BexloSendOptions32 o{24, timeoutMs, 0, 0, 0, BEXLO_POST_UNCONFIRMED};
        int result = BexloSend(channel.c_str(), BEXLO_SCOPE_CALLBACK, 1, data, length, nullptr, &o);
        std::lock_guard<std::mutex> guard(mutex_);
        inFlight_.erase(channel);
        results_[channel].push_back(result);
        zendra::IpcMessage record;
        if (record.Deserialize(data, length)) sent_[channel].push_back(Hex(record.payload));
        return result;
      };
    }
    notifier_ = std::make_unique<ChangeNotifier>(stop_, options);
    ASSERT_TRUE(notifier_->Start());
  }

  // Starts a subscriber process and returns its channel.
  std::string StartSubscriber(const std::string& id, win32::testing::ChildOptions options = {}) {
    fs::path output = folder_ / (id + ".out");
    // A group of its own: a subscriber a test stopped stays stopped when whatever started the
    // test ends first (the kernel continues the stopped members of an orphaned group).
    if (!options.beforeExec) options.beforeExec = [] { return ::setpgid(0, 0) == 0; };
    pid_t pid = win32::testing::SpawnChild("Subscriber", {output.string(), id}, options);
    children_.push_back(pid);
    pids_[id] = pid;
    std::string channel;
    EXPECT_TRUE(win32::testing::WaitFor([&] {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = channels_.find(id);
      if (it == channels_.end()) return false;
      channel = it->second;
      return true;
    }));
    EXPECT_FALSE(channel.empty());
    return channel;
  }

  std::vector<std::string> Received(const std::string& id) {
    std::ifstream in(folder_ / (id + ".out"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool WaitForCount(const std::string& id, size_t count) {
    return win32::testing::WaitFor([&] { return Received(id).size() >= count; });
  }
  std::vector<int> Results(const std::string& channel) {
    std::lock_guard<std::mutex> guard(mutex_);
    return results_[channel];
  }
  std::vector<std::string> Sent(const std::string& channel) {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_[channel];
  }
  // What a subscriber received, sorted: its callback server may run two callbacks at once, so
  // the order of the lines is the receiver's, not the order of the sends.
  std::vector<std::string> ReceivedSorted(const std::string& id) {
    std::vector<std::string> lines = Received(id);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  bool SendInFlight(const std::string& channel) {
    std::lock_guard<std::mutex> guard(mutex_);
    return inFlight_.count(channel) != 0;
  }
  void Subscribe(const std::string& channel, const std::string& path,
                 const std::u16string& hive = u"S-1-5-18") {
    ASSERT_EQ(notifier_->Subscribe(u"vessa", hive, P(path), kOwner, channel), Result::kAdded);
  }
  void Change(const std::string& path, const json& value, const std::string& originator = "") {
    notifier_->NotifyChanged(u"vessa", u"S-1-5-18", P(path), &value, originator);
  }
  bool WaitIdle() {
    return win32::testing::WaitFor([&] { return notifier_->IdleForTesting(); });
  }

  HANDLE registrar_ = nullptr;
  HANDLE stop_ = nullptr;
  fs::path folder_;
  std::unique_ptr<ChangeNotifier> notifier_;
  std::vector<pid_t> children_;
  std::map<std::string, pid_t> pids_;
  std::mutex mutex_;  // guards channels_, results_, inFlight_
  std::map<std::string, std::string> channels_;
  std::map<std::string, std::vector<int>> results_;
  std::set<std::string> inFlight_;
  std::map<std::string, std::vector<std::string>> sent_;  // payloads, in the order sent
};

// What only administrators read of the machine's documents (the uninstallation password's stored
// form) reaches the channels of administrators alone; the others get the rest of an object that
// holds it.
TEST_F(NotifierTest, OnlyAdministratorsAreNotifiedOfTheStoredPassword) {
  StartNotifier(false);
  const std::string admin = StartSubscriber("admin");
  const std::string other = StartSubscriber("other");
  ASSERT_EQ(notifier_->Subscribe(u"vessa", u"S-1-5-18", P("windows"), u"S-1-5-18", admin, true),
            Result::kAdded);
  ASSERT_EQ(notifier_->Subscribe(u"vessa", u"S-1-5-18", P("windows"), kOwner, other, false),
            Result::kAdded);
  Change("windows.general_settings.uninstallation_password", "pbkdf2-sha256$1000$s$00");
  Change("windows.general_settings", json{{"uninstallation_password", "x"}, {"kept", 1}});
  Change("windows.general_settings.kept", 2);
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(WaitForCount("admin", 3));
  ASSERT_TRUE(WaitForCount("other", 2));
  EXPECT_EQ(Received("other"), (std::vector<std::string>{
                                   "15 4 windows.general_settings 7b226b657074223a317d",
                                   "15 2 windows.general_settings.kept 0200000000000000",
                               }));
}

TEST_F(NotifierTest, NotificationsFollowThePrefixRuleAndSkipTheOriginator) {
  StartNotifier(false);
  const std::string a = StartSubscriber("a");
  const std::string b = StartSubscriber("b");
  const std::string c = StartSubscriber("c");
  Subscribe(a, "windows");
  Subscribe(b, "windows.firewall.enabled");
  Subscribe(c, "");
  Subscribe(c, "windows");  // two matching subscriptions of one channel: one record
  Subscribe(b, "windows", u"S-1-5-21-1-2-3-1001");
  ASSERT_EQ(notifier_->Subscribe(u"other", u"S-1-5-18", P("windows"), kOwner, b), Result::kAdded);

  // A change made through A reaches B and C, not A.
  Change("windows.firewall.enabled", true, a);
  // A change at "windows" does not reach a subscription below it.
  Change("windows", json{{"x", 1}});
  // Removed values and constraints.
  notifier_->NotifyChanged(u"vessa", u"S-1-5-18", P("windows.gone"), nullptr, "");
  notifier_->NotifyConstraints(u"vessa", u"S-1-5-18", P("windows.firewall.enabled"), 2, "");
  Change("windows.name", "fw");
  Change("windows.level", 7.9);
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(WaitForCount("c", 6));
  ASSERT_TRUE(WaitForCount("a", 5));
  ASSERT_TRUE(WaitForCount("b", 2));

  EXPECT_EQ(ReceivedSorted("a"), Sorted({
                                     "15 4 windows 7b2278223a317d",
                                     "15 0 windows.gone -",
                                     "16 2 windows.firewall.enabled 0200000000000000",
                                     "15 3 windows.name 6677",
                                     "15 2 windows.level 0700000000000000",
                                 }));
  EXPECT_EQ(ReceivedSorted("b"), Sorted({
                                     "15 1 windows.firewall.enabled 01",
                                     "16 2 windows.firewall.enabled 0200000000000000",
                                 }));
  std::vector<std::string> fromC = ReceivedSorted("c");
  ASSERT_EQ(fromC.size(), 6u);
  EXPECT_EQ(std::count(fromC.begin(), fromC.end(), "15 1 windows.firewall.enabled 01"), 1);
  EXPECT_EQ(std::count(fromC.begin(), fromC.end(), "15 4 windows 7b2278223a317d"), 1);
}

TEST_F(NotifierTest, SubscriptionsBelongToTheirOwnerAndChannel) {
  StartNotifier(true);
  const ZendraPath path = P("windows");
  EXPECT_EQ(notifier_->Subscribe(u"vessa", u"S-1-5-18", path, kOwner, "ch1"), Result::kAdded);
  EXPECT_EQ(notifier_->Subscribe(u"vessa", u"S-1-5-18", path, kOwner, "ch1"), Result::kExists);
  EXPECT_EQ(notifier_->Subscribe(u"vessa", u"S-1-5-18", path, u"S-1-5-21-9", "ch1"),
            Result::kAdded);
  EXPECT_TRUE(notifier_->HasSubscriptions(u"vessa", u"S-1-5-18"));
  EXPECT_FALSE(notifier_->HasSubscriptions(u"vessa", u"S-1-5-21-9"));
  // One account cannot end another's subscriptions.
  EXPECT_TRUE(notifier_->UnsubscribeAll(u"S-1-5-21-9", "ch1"));
  EXPECT_FALSE(notifier_->UnsubscribeAll(u"S-1-5-21-9", "ch1"));
  EXPECT_EQ(notifier_->SubscriptionCountForTesting(), 1u);
  EXPECT_FALSE(notifier_->Unsubscribe(u"vessa", u"S-1-5-18", P("windows.x"), kOwner, "ch1"));
  EXPECT_TRUE(notifier_->Unsubscribe(u"vessa", u"S-1-5-18", path, kOwner, "ch1"));
  EXPECT_FALSE(notifier_->Unsubscribe(u"vessa", u"S-1-5-18", path, kOwner, "ch1"));
  EXPECT_FALSE(notifier_->UnsubscribeAll(kOwner, "ch1"));
  // Without subscriptions nothing is queued or sent.
  Change("windows.a", 1);
  EXPECT_TRUE(notifier_->IdleForTesting());
  EXPECT_TRUE(Results("ch1").empty());
}

TEST_F(NotifierTest, AnAccountsSubscriptionsAreBounded) {
  ChangeNotifier::Options options;
  options.maxSubscriptionsPerOwner = 3;
  notifier_ = std::make_unique<ChangeNotifier>(stop_, options);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(
        notifier_->Subscribe(u"vessa", u"S-1-5-18", P("p" + std::to_string(i)), u"S-1-5-21-7", "c"),
        Result::kAdded);
  EXPECT_EQ(notifier_->Subscribe(u"vessa", u"S-1-5-18", P("p9"), u"S-1-5-21-7", "c"),
            Result::kLimitReached);
  EXPECT_EQ(notifier_->Subscribe(u"vessa", u"S-1-5-18", P("p9"), kOwner, "c"), Result::kAdded);
}

TEST_F(NotifierTest, AKilledSubscriberIsDroppedAfterOneFailedSend) {
  StartNotifier(true);
  const std::string live = StartSubscriber("live");
  const std::string dead = StartSubscriber("dead");
  Subscribe(live, "windows");
  Subscribe(dead, "windows");
  Subscribe(dead, "status");
  kill(pids_["dead"], SIGKILL);
  win32::testing::WaitChild(pids_["dead"]);
  for (int i = 0; i < 5; ++i) Change("windows.n", i);
  ASSERT_TRUE(WaitForCount("live", 5));
  ASSERT_TRUE(WaitIdle());
  std::vector<int> results = Results(dead);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0], 0);
  EXPECT_NE(results[0], BEXLO_TIMEOUT);
  EXPECT_EQ(notifier_->SubscriptionCountForTesting(), 1u);
  // A channel that subscribes again after its failure is delivered to again.
  const std::string again = StartSubscriber("again");
  Subscribe(again, "windows");
  Change("windows.n", 9);
  EXPECT_TRUE(WaitForCount("again", 1));
}

TEST_F(NotifierTest, ATimedOutSubscriberKeepsItsSubscription) {
  StartNotifier(true);
  const std::string slow = StartSubscriber("slow");
  Subscribe(slow, "windows");
  ASSERT_TRUE(win32::testing::StopProcess(pids_["slow"]));
  Change("windows.n", 1);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Results(slow).size() == 1; }, 20000));
  EXPECT_EQ(Results(slow)[0], BEXLO_TIMEOUT);
  EXPECT_EQ(notifier_->SubscriptionCountForTesting(), 1u);
  kill(pids_["slow"], SIGCONT);
  Change("windows.n", 2);
  ASSERT_TRUE(WaitForCount("slow", 2));
  std::vector<std::string> lines = Received("slow");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "15 2 windows.n 0200000000000000"), lines.end());
}

TEST_F(NotifierTest, AStalledOrDeadSubscriberDoesNotDelayTheOthers) {
  // The stalled subscriber's sends wait far longer than it takes to serve everyone else.
  StartNotifier(true, 10, 60000);
  const std::string stalled = StartSubscriber("stalled");
  const std::string dead = StartSubscriber("dead");
  std::vector<std::string> live;
  for (int i = 0; i < 5; ++i) live.push_back(StartSubscriber("live" + std::to_string(i)));
  // One subscriber under another account, as the store's clients are.
  win32::testing::ChildOptions nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  live.push_back(StartSubscriber("live-other", nobody));
  Subscribe(stalled, "windows");
  Subscribe(dead, "windows");
  for (const std::string& channel : live) Subscribe(channel, "windows");
  ASSERT_TRUE(win32::testing::StopProcess(pids_["stalled"]));
  kill(pids_["dead"], SIGKILL);
  win32::testing::WaitChild(pids_["dead"]);

  // Two bursts, each as large as a subscriber's queue: the live subscribers take both, the
  // stalled one's queue is full after the first.
  constexpr int kBurst = 10;
  std::vector<std::string> ids = {"live0", "live1", "live2", "live3", "live4", "live-other"};
  for (int burst = 0; burst < 2; ++burst) {
    for (int i = 0; i < kBurst; ++i) Change("windows.n", burst * kBurst + i);
    for (const std::string& id : ids)
      ASSERT_TRUE(WaitForCount(id, (burst + 1) * kBurst)) << id << ": " << Received(id).size();
  }
  // Everyone else has everything while the first send to the stalled one still waits.
  EXPECT_TRUE(SendInFlight(stalled));
  std::vector<std::string> everything;
  for (int i = 0; i < 2 * kBurst; ++i) everything.push_back(Hex(zendra::EncodeInt64(i)));
  for (size_t k = 0; k < ids.size(); ++k) {
    // Sent in the order queued, and all of it arrived. A subscriber writes a record down before
    // its answer reaches the sender, so the last send may still be returning.
    EXPECT_TRUE(win32::testing::WaitFor([&] { return Sent(live[k]).size() >= everything.size(); }))
        << ids[k];
    EXPECT_EQ(Sent(live[k]), everything) << ids[k];
    std::vector<std::string> expected;
    for (const std::string& payload : everything) expected.push_back("15 2 windows.n " + payload);
    EXPECT_EQ(ReceivedSorted(ids[k]), Sorted(expected)) << ids[k];
  }
  EXPECT_TRUE(win32::testing::WaitFor([&] { return !Results(dead).empty(); }));
  EXPECT_EQ(Results(dead).size(), 1u);

  // The stalled one kept no more than its bounded queue holds, in order, and each change beyond
  // it took the place of the oldest queued one of the same path: the last it was sent is the
  // newest value, not one it would keep until the next change.
  kill(pids_["stalled"], SIGCONT);
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(WaitForCount("stalled", 2));
  std::vector<std::string> toStalled = Sent(stalled);
  EXPECT_GE(toStalled.size(), 2u);
  EXPECT_LE(toStalled.size(), kBurst + 1u);
  std::vector<size_t> order;
  for (const std::string& payload : toStalled)
    order.push_back(static_cast<size_t>(std::find(everything.begin(), everything.end(), payload) -
                                        everything.begin()));
  EXPECT_EQ(order.front(), 0u);  // in flight when it stopped
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
              std::adjacent_find(order.begin(), order.end()) == order.end());
  EXPECT_EQ(toStalled.back(), everything.back());
  ASSERT_TRUE(WaitForCount("stalled", toStalled.size() - 1));
  EXPECT_EQ(notifier_->SubscriptionCountForTesting(), live.size() + 1);
}

// Each subscriber's callback runs its notifications one after another in the order they were made,
// a burst of them as well: a channel's records leave from one worker on one connection, and the
// subscriber's server reads a connection's next message only once the callback before it ended.
TEST_F(NotifierTest, ASubscriberIsToldOfChangesInTheOrderTheyWereMade) {
  StartNotifier(false);
  std::vector<std::string> ids = {"first", "second", "third"};
  for (const std::string& id : ids) Subscribe(StartSubscriber(id), "windows");
  constexpr int kChanges = 200;
  std::vector<std::string> expected;
  for (int i = 0; i < kChanges; ++i) {
    Change("windows.n", i);
    expected.push_back("15 2 windows.n " + Hex(zendra::EncodeInt64(i)));
  }
  for (const std::string& id : ids) {
    ASSERT_TRUE(WaitForCount(id, kChanges)) << id << ": " << Received(id).size();
    EXPECT_EQ(Received(id), expected) << id;
  }
}

// A few workers send to all the channels while none of their sends waits; a send that waits (a
// subscriber that takes nothing) stops counting among them after a moment, so with a single
// active sender the channels after a stalled one are still served, change after change.
TEST_F(NotifierTest, ASendThatWaitsLetsAnotherWorkerServeTheOtherChannels) {
  struct Sends : GatedSends {
    std::map<std::string, int> counts;
    int Count(const std::string& channel) {
      std::lock_guard<std::mutex> guard(mutex);
      return counts[channel];
    }
  };
  auto sends = std::make_shared<Sends>();
  GatedSends::ReleaseAtEnd releaseAtEnd{sends};
  ChangeNotifier::Options options;
  options.activeSenders = 1;
  // The channel sorted first takes nothing until released.
  options.send = [sends](const std::string& channel, const uint8_t*, size_t) {
    std::unique_lock<std::mutex> guard(sends->mutex);
    ++sends->counts[channel];
    if (channel == "a-stalled") sends->WaitForRelease(guard);
    return 0;
  };
  notifier_ = std::make_unique<ChangeNotifier>(stop_, options);
  ASSERT_TRUE(notifier_->Start());
  const std::vector<std::string> others = {"b", "c", "d", "e"};
  Subscribe("a-stalled", "windows");
  for (const std::string& channel : others) Subscribe(channel, "windows");
  for (int change = 1; change <= 2; ++change) {
    Change("windows.n", change);
    for (const std::string& channel : others)
      ASSERT_TRUE(win32::testing::WaitFor([&] { return sends->Count(channel) == change; }))
          << channel << " " << change;
  }
  EXPECT_EQ(sends->Count("a-stalled"), 1);
  EXPECT_FALSE(notifier_->IdleForTesting());
  sends->Release();
  EXPECT_TRUE(win32::testing::WaitFor([&] { return sends->Count("a-stalled") == 2; }));
  EXPECT_TRUE(WaitIdle());
  for (const std::string& channel : others) EXPECT_EQ(sends->Count(channel), 2) << channel;
}

// A channel keeps its queue while it is subscribed, and loses it once no subscription names it and
// what it had queued is sent: a channel unsubscribed while its send waits still gets what was
// queued for it before, and nothing after.
TEST_F(NotifierTest, AChannelKeepsItsQueueAsLongAsItIsSubscribed) {
  struct Sends : GatedSends {
    std::map<std::string, std::vector<int>> got;  // the changes' numbers, by channel
    std::vector<int> Got(const std::string& channel) {
      std::lock_guard<std::mutex> guard(mutex);
      return got[channel];
    }
  };
  auto sends = std::make_shared<Sends>();
  GatedSends::ReleaseAtEnd releaseAtEnd{sends};
  ChangeNotifier::Options options;
  // The channel "s" takes nothing until released.
  options.send = [sends](const std::string& channel, const uint8_t* data, size_t length) {
    zendra::IpcMessage record;
    std::unique_lock<std::mutex> guard(sends->mutex);
    if (record.Deserialize(data, length))
      sends->got[channel].push_back(static_cast<int>(zendra::ReadInt64(record.payload)));
    if (channel == "s") sends->WaitForRelease(guard);
    return 0;
  };
  notifier_ = std::make_unique<ChangeNotifier>(stop_, options);
  ASSERT_TRUE(notifier_->Start());
  const std::u16string other = u"S-1-5-21-1-2-3-1001";
  Subscribe("a", "windows");
  Subscribe("b", "windows");
  Subscribe("b", "windows.n");
  ASSERT_EQ(notifier_->Subscribe(u"vessa", u"S-1-5-18", P("windows"), other, "c"), Result::kAdded);
  struct Step {
    std::function<void()> before;
    std::map<std::string, std::vector<int>> got;  // after the step's change
    size_t queues;                                // once idle
  };
  const Step steps[] = {
      {[] {}, {{"a", {1}}, {"b", {1}}, {"c", {1}}}, 3},
      // One of b's two subscriptions goes: b keeps its queue.
      {[&] { notifier_->Unsubscribe(u"vessa", u"S-1-5-18", P("windows"), kOwner, "b"); },
       {{"a", {1, 2}}, {"b", {1, 2}}, {"c", {1, 2}}},
       3},
      {[&] {
         notifier_->Unsubscribe(u"vessa", u"S-1-5-18", P("windows"), kOwner, "a");
         notifier_->UnsubscribeAll(kOwner, "b");
       },
       {{"a", {1, 2}}, {"b", {1, 2}}, {"c", {1, 2, 3}}},
       1},
      {[&] { Subscribe("a", "windows"); },
       {{"a", {1, 2, 4}}, {"b", {1, 2}}, {"c", {1, 2, 3, 4}}},
       2},
  };
  int change = 0;
  for (const Step& step : steps) {
    step.before();
    Change("windows.n", ++change);
    ASSERT_TRUE(WaitIdle()) << change;
    for (const auto& [channel, got] : step.got) EXPECT_EQ(sends->Got(channel), got) << change;
    EXPECT_EQ(notifier_->ChannelCountForTesting(), step.queues) << change;
  }
  // "s" is unsubscribed while its send of 5 waits and 6 is queued for it.
  Subscribe("s", "windows");
  Change("windows.n", 5);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sends->Got("s").size() == 1; }));
  Change("windows.n", 6);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sends->Got("c").size() == 6; }));
  notifier_->UnsubscribeAll(kOwner, "s");
  Change("windows.n", 7);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sends->Got("c").size() == 7; }));
  EXPECT_EQ(notifier_->ChannelCountForTesting(), 3u);
  sends->Release();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(sends->Got("s"), (std::vector<int>{5, 6}));
  EXPECT_EQ(sends->Got("a"), (std::vector<int>{1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(notifier_->ChannelCountForTesting(), 2u);
}

TEST_F(NotifierTest, QueuedNotificationsStayUnsentOnceTheStoreStops) {
  StartNotifier(true);
  const std::string channel = StartSubscriber("s");
  Subscribe(channel, "windows");
  SetEvent(stop_);
  notifier_->Join();
  Change("windows.n", 1);
  EXPECT_TRUE(Results(channel).empty());
  EXPECT_TRUE(Received("s").empty());
}

TEST(NotifierRecordTest, ValuesAreEncodedAsGetValueAnswers) {
  struct Case {
    json value;
    uint8_t type;
    std::string payload;
  } cases[] = {
      {nullptr, 0, ""},
      {"abc", 3, "616263"},
      {"", 3, ""},
      {false, 1, "00"},
      {-2, 2, "feffffffffffffff"},
      {18446744073709551615u, 2, "ffffffffffffffff"},
      {-2.9, 2, "feffffffffffffff"},
      {json::array({1}), 4, "5b315d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    uint8_t type = 99;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(ChangeNotifier::EncodeValue(c.value, type, payload));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(Hex(payload), c.payload);
  }
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  EXPECT_FALSE(ChangeNotifier::EncodeValue(1e300, type, payload));
  EXPECT_FALSE(ChangeNotifier::EncodeValue(json::array({std::string("\xff")}), type, payload));
  ChangeNotifier::Notification bad;
  bad.value = 1e300;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(ChangeNotifier::BuildRecord(bad, bytes));
}

}  // namespace
