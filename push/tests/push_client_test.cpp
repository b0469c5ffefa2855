// The push client library against a scripted push service on the real channel: registration and
// its answers, delivery to the caller's callback, registering again after the service ended the
// sessions or was replaced, and unregistering while the service ends the session.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "push/push_channel.h"
#include "skarn/push_api.h"
#include "win32_testing.h"

extern "C" int CallEveryPushExportWithoutService(void);

namespace {

using win32::testing::WaitFor;

struct Received {
  unsigned type;
  std::u16string sid;
  std::string channel;
};

// A stand-in for the push service: keeps the channels registered per account, as the service
// does (a second register of the same channel is refused with 1), and can be scripted to answer
// every register or unregister with a fixed code.
class ScriptedPushService {
 public:
  ScriptedPushService() { Start(); }
  ~ScriptedPushService() { Stop(); }

  void Start() {
    ASSERT_EQ(BexloRunServer(&server_, push::kPushServiceChannel, push::kPushServiceServerFlags,
                             &ScriptedPushService::OnMessage, this, 0),
              0);
  }
  // Goes away without ending any session, forgetting every registration.
  void Stop() {
    if (server_ != nullptr) BexloStopServer(server_);
    server_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.clear();
  }
  static constexpr int kNotForced = -1000000;
  void ForceCode(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    forced_ = code;
  }
  std::vector<Received> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t RegistersTaken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }
  std::set<std::string> Channels(const std::u16string& sid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_[sid];
  }

  // Sends one service message to a client channel, as the service does; the client's return code,
  // or -1000 - the send result.
  static int SendToClient(const std::string& channel, push::PushMessageType type,
                          const std::u16string& text) {
    std::vector<uint8_t> payload = push::EncodePushText(text);
    HANDLE message = nullptr;
    BexloCreateMessage(&message);
    uint32_t options[6] = {24, 5000, 0, 0, 0, 0};
    int result = BexloSend(channel.c_str(), BEXLO_SCOPE_CALLBACK, static_cast<unsigned>(type),
                           payload.data(), payload.size(), message, options);
    int code = result == 0 ? BexloMessageGetReturnCode(message) : -1000 - result;
    BexloDeleteMessage(message);
    return code;
  }

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                       void* context) {
    auto* self = static_cast<ScriptedPushService*>(context);
    std::u16string sid = push::DecodePushText(data, length);
    std::string channel = BexloMessageGetSenderChannel(message);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->received_.push_back({type, sid, channel});
    if (self->forced_ != kNotForced) return self->forced_;
    if (channel.empty()) return 2;
    if (type == 1) {
      if (!self->channels_[sid].insert(channel).second) return 1;
      ++self->taken_;
      return 0;
    }
    if (type == 2) return self->channels_[sid].erase(channel) == 1 ? 0 : 3;
    return 1;
  }

  HANDLE server_ = nullptr;
  std::mutex mutex_;
  int forced_ = kNotForced;
  size_t taken_ = 0;
  std::vector<Received> received_;
  std::map<std::u16string, std::set<std::string>> channels_;
};

// What a session's callback saw.
struct Inbox {
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::u16string>> texts;
  int answer = 1;
  std::atomic<bool> ended{false};
  std::atomic<int> late{0};

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts.size();
  }
};

int Collect(unsigned kind, const char16_t* text, void* context) {
  auto* inbox = static_cast<Inbox*>(context);
  if (inbox->ended) ++inbox->late;
  std::lock_guard<std::mutex> lock(inbox->mutex);
  inbox->texts.emplace_back(kind, text);
  return inbox->answer;
}

size_t ThreadCount() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

class PushClientTest : public win32::testing::MachineTest {
 protected:
  // Registers a session for the machine account; its channel as the service holds it.
  static void* Register(ScriptedPushService& service, Inbox& inbox, std::string* channel) {
    void* session = nullptr;
    EXPECT_EQ(TolmPushApi_RegisterCallbackUser(&session, u"app", u"S-1-5-18", Collect, &inbox), 0);
    std::set<std::string> channels = service.Channels(u"S-1-5-18");
    EXPECT_EQ(channels.size(), 1u);
    if (!channels.empty()) *channel = *channels.begin();
    return session;
  }

  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
  }
};

TEST_F(PushClientTest, WithoutTheServiceRegisteringFailsAtOnceAndArgumentsAreChecked) {
  EXPECT_EQ(CallEveryPushExportWithoutService(), 0);
  Inbox inbox;
  void* session = nullptr;
  EXPECT_EQ(TolmPushApi_RegisterCallbackUser(&session, u"app", u"S-1-5-18", Collect, &inbox), 2);
  EXPECT_EQ(TolmPushApi_RegisterCallbackUser(&session, u"", u"S-1-5-18", Collect, &inbox), 4);
  EXPECT_EQ(TolmPushApi_RegisterCallbackUser(&session, nullptr, nullptr, Collect, &inbox), 4);
  EXPECT_EQ(TolmPushApi_RegisterCallbackUser(&session, u"app", nullptr, nullptr, &inbox), 4);
  EXPECT_EQ(TolmPushApi_RegisterCallbackUser(nullptr, u"app", nullptr, Collect, &inbox), 4);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(TolmPushApi_UnregisterCallback(nullptr), 4);
  int notASession = 0;
  EXPECT_EQ(TolmPushApi_UnregisterCallback(&notASession), 4);
}

TEST_F(PushClientTest, ErrorTextsNameEveryCode) {
  const char16_t* expected[] = {u"Success",       u"Generic",          u"ServiceUnavailable",
                                u"NotRegistered", u"InvalidParameter", u"AccessDenied"};
  for (unsigned code = 0; code < 6; ++code)
    EXPECT_EQ(std::u16string(TolmPushApi_ErrorAsString(code)), expected[code]);
  EXPECT_EQ(std::u16string(TolmPushApi_ErrorAsString(6)), u"<Unknown>");
}

TEST_F(PushClientTest, RegistersTheUpperCasedSidAndDeliversToTheCallback) {
  ScriptedPushService service;
  Inbox inbox;
  void* session = nullptr;
  ASSERT_EQ(TolmPushApi_RegisterCallbackUser(&session, u"vessa", u"s-1-5-18", Collect, &inbox), 0);
  ASSERT_NE(session, nullptr);
  auto messages = service.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 1u);
  EXPECT_EQ(messages[0].sid, u"S-1-5-18");
  ASSERT_FALSE(messages[0].channel.empty());
  const std::string channel = messages[0].channel;

  // Non-zero from the callback means taken (0 to the service), zero means not taken (1).
  EXPECT_EQ(
      ScriptedPushService::SendToClient(channel, push::PushMessageType::Message, u"{\"a\":1}"), 0);
  EXPECT_EQ(ScriptedPushService::SendToClient(channel, push::PushMessageType::PnsId, u"pns-7"), 0);
  inbox.answer = 0;
  EXPECT_EQ(ScriptedPushService::SendToClient(channel, push::PushMessageType::Message, u"no"), 1);
  EXPECT_EQ(ScriptedPushService::SendToClient(channel, static_cast<push::PushMessageType>(9), u""),
            1);
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    ASSERT_EQ(inbox.texts.size(), 3u);
    EXPECT_EQ(inbox.texts[0], std::make_pair(0u, std::u16string(u"{\"a\":1}")));
    EXPECT_EQ(inbox.texts[1], std::make_pair(1u, std::u16string(u"pns-7")));
  }

  EXPECT_EQ(TolmPushApi_UnregisterCallback(session), 0);
  messages = service.Messages();
  EXPECT_EQ(messages.back().type, 2u);
  EXPECT_EQ(messages.back().channel, channel);
  EXPECT_TRUE(service.Channels(u"S-1-5-18").empty());
  // The session's own server is gone with it.
  EXPECT_LT(ScriptedPushService::SendToClient(channel, push::PushMessageType::Message, u"x"),
            -1000);
}

// Another account's forgery: a push message to the client channel args[0]. Exit code: the
// client's return code (0 taken, 1 not taken), or 200 when the send failed.
TOLM_TEST_CHILD(PushForger) {
  int code = ScriptedPushService::SendToClient(args.at(0), push::PushMessageType::Message,
                                               u"{\"forged\":1}");
  return code >= 0 && code < 200 ? code : 200;
}

TEST_F(PushClientTest, AMessageFromAnotherAccountNeverReachesTheCallback) {
  ::chmod(root().c_str(), 0755);  // the other account reaches the machine, as on a real one
  ScriptedPushService service;
  Inbox inbox;
  std::string channel;
  void* session = Register(service, inbox, &channel);
  ASSERT_NE(session, nullptr);
  ASSERT_FALSE(channel.empty());
  pid_t forger = win32::testing::SpawnChild("PushForger", {channel}, {.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(forger, 30000), 1);
  EXPECT_EQ(inbox.Count(), 0u);
  // The service's own message still arrives.
  EXPECT_EQ(ScriptedPushService::SendToClient(channel, push::PushMessageType::Message, u"{}"), 0);
  EXPECT_EQ(inbox.Count(), 1u);
  EXPECT_EQ(TolmPushApi_UnregisterCallback(session), 0);
}

TEST_F(PushClientTest, NoSidMeansTheCallingProcessesAccountAndTwoSessionsAreTwoChannels) {
  ScriptedPushService service;
  Inbox first, second;
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(TolmPushApi_RegisterCallback(&a, u"one", Collect, &first), 0);
  ASSERT_EQ(TolmPushApi_RegisterCallbackUser(&b, u"two", nullptr, Collect, &second), 0);
  // The tests run as root, which is the machine account.
  EXPECT_EQ(service.Channels(u"S-1-5-18").size(), 2u);
  for (const std::string& channel : service.Channels(u"S-1-5-18"))
    EXPECT_EQ(ScriptedPushService::SendToClient(channel, push::PushMessageType::Message, u"m"), 0);
  EXPECT_EQ(first.Count(), 1u);
  EXPECT_EQ(second.Count(), 1u);
  EXPECT_EQ(TolmPushApi_UnregisterCallback(a), 0);
  EXPECT_EQ(TolmPushApi_UnregisterCallback(b), 0);
}

struct CodeCase {
  int service;
  int registerResult;
};

TEST_F(PushClientTest, ServiceAnswersMapToResultCodes) {
  ScriptedPushService service;
  for (CodeCase c : {CodeCase{1, 1}, CodeCase{2, 4}, CodeCase{3, 3}, CodeCase{4, 5}, CodeCase{7, 1},
                     CodeCase{-5, 1}}) {
    SCOPED_TRACE(c.service);
    service.ForceCode(c.service);
    Inbox inbox;
    void* session = nullptr;
    EXPECT_EQ(TolmPushApi_RegisterCallbackUser(&session, u"app", u"S-1-5-18", Collect, &inbox),
              c.registerResult);
    EXPECT_EQ(session, nullptr);
  }
  // Unregister gives the service's answer and frees the session whatever it is.
  service.ForceCode(ScriptedPushService::kNotForced);
  Inbox inbox;
  void* session = nullptr;
  ASSERT_EQ(TolmPushApi_RegisterCallbackUser(&session, u"app", u"S-1-5-18", Collect, &inbox), 0);
  service.ForceCode(3);
  EXPECT_EQ(TolmPushApi_UnregisterCallback(session), 3);
  EXPECT_EQ(TolmPushApi_UnregisterCallback(session), 4);
}

TEST_F(PushClientTest, RegistersAgainByItselfAfterTheServiceEndedTheSession) {
  ScriptedPushService service;
  Inbox inbox;
  std::string channel;
  void* session = Register(service, inbox, &channel);
  ASSERT_NE(session, nullptr);
  // The service stops: it ends every session and forgets them; a new instance starts.
  EXPECT_EQ(ScriptedPushService::SendToClient(channel, push::PushMessageType::EndSession, u""), 0);
  service.Stop();
  service.Start();
  ASSERT_TRUE(WaitFor([&] { return service.Channels(u"S-1-5-18").count(channel) == 1; }, 60000));
  EXPECT_EQ(ScriptedPushService::SendToClient(channel, push::PushMessageType::Message, u"again"),
            0);
  EXPECT_EQ(inbox.Count(), 1u);
  EXPECT_EQ(TolmPushApi_UnregisterCallback(session), 0);
}

TEST_F(PushClientTest, AServiceReplacedWithoutEndingTheSessionGetsTheRegistrationBackOnce) {
  ScriptedPushService service;
  Inbox inbox;
  std::string channel;
  void* session = Register(service, inbox, &channel);
  ASSERT_NE(session, nullptr);
  size_t before = service.RegistersTaken();
  // The service dies without a word and a new instance takes the channel.
  service.Stop();
  service.Start();
  ASSERT_TRUE(WaitFor([&] { return service.Channels(u"S-1-5-18").count(channel) == 1; }, 60000));
  EXPECT_EQ(service.RegistersTaken(), before + 1);
  // The instance that holds the registration is asked again at the same pace and answers
  // "already registered": nothing is taken twice, and a message arrives once.
  size_t asked = service.Messages().size();
  ASSERT_TRUE(WaitFor([&] { return service.Messages().size() > asked; }, 60000));
  EXPECT_EQ(service.RegistersTaken(), before + 1);
  EXPECT_EQ(ScriptedPushService::SendToClient(channel, push::PushMessageType::Message, u"once"), 0);
  EXPECT_EQ(inbox.Count(), 1u);
  EXPECT_EQ(TolmPushApi_UnregisterCallback(session), 0);
}

TEST_F(PushClientTest, UnregisteringWhileTheServiceEndsTheSessionLeavesNoThreadAndNoLateCallback) {
  ScriptedPushService service;
  // Warm up: the messaging library's own threads are there from the first session on.
  {
    Inbox warm;
    void* session = nullptr;
    ASSERT_EQ(TolmPushApi_RegisterCallbackUser(&session, u"app", u"S-1-5-18", Collect, &warm), 0);
    ASSERT_EQ(TolmPushApi_UnregisterCallback(session), 0);
  }
  const size_t threadsBefore = ThreadCount();
  constexpr int kRounds = 1000;
  std::vector<std::unique_ptr<Inbox>> inboxes;
  int late = 0;
  for (int round = 0; round < kRounds; ++round) {
    inboxes.push_back(std::make_unique<Inbox>());
    Inbox* inbox = inboxes.back().get();
    std::string channel;
    void* session = Register(service, *inbox, &channel);
    ASSERT_NE(session, nullptr);
    std::thread ender([channel] {
      ScriptedPushService::SendToClient(channel, push::PushMessageType::EndSession, u"");
      ScriptedPushService::SendToClient(channel, push::PushMessageType::Message, u"late?");
    });
    TolmPushApi_UnregisterCallback(session);
    inbox->ended = true;
    ender.join();
    late += inbox->late;
  }
  EXPECT_EQ(late, 0);
  // Every session's thread is gone: at most the messaging library's pool differs.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore + 4; }, 30000))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

}  // namespace
