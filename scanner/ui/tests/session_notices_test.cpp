// The scanner's session notices, its message channel and the gaming-mode detector on a fresh
// machine root: notices reach Bexlo servers run as the sessions' users (and one session without
// a receiver is logged), the channel's checks of a message's bytes and of its sender, and the
// detector over the gaming-mode library Tressick.
#include "scanner/ui/session_notices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QString>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "norv/logging/log.h"
#include "norv/win32_registry.h"
#include "scanner/ui/gaming_mode_detector.h"
#include "tavrel_test_support.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using win32::testing::WaitFor;

// Runs the notifier, the message pump and the gaming-mode detector against child processes that
// act as the sessions' users. The fixture sets up sessions 0, 3 and 5. Receivers started as
// children append what they get to files that the test polls, while texts sent to the pump land in
// a RecordingHandler in the test's own process. Drops and failed sends show mainly in the log,
// whose lines the tests count. A receiver has to be ready before the first notice, and a pump
// started before anything is sent to it.
constexpr uid_t kUser = 65534;
// Logged on to session 5, where no test starts a receiver, so that sends to that session fail.
constexpr uid_t kOther = 65533;
constexpr uid_t kStranger = 65532;  // logged on to no session
constexpr char kPumpChannel[] = "TAVREL_IPC_MESSAGE_PUMP";

// A receiver of a session's channel: every message's id and text, a line each, appended to the
// file. Runs until it is killed.
std::mutex g_receivedMutex;
// A global, because Receive is a plain function and the server is started with a null context; it
// has to be set before the server runs.
std::string g_receivedFile;
int Receive(unsigned id, const void* data, size_t length, HANDLE, void*) {
  std::lock_guard lock(g_receivedMutex);
  std::ofstream out(g_receivedFile, std::ios::app);
  // One message is one line, so this holds only for texts without a line break. The stream closes
  // at each return, which puts the line in the file for the polling test.
  out << id << "\t" << std::string(static_cast<const char*>(data), length) << "\n";
  return 0;
}
TOLM_TEST_CHILD(SessionReceiver) {
  g_receivedFile = args.at(1);
  HANDLE server = nullptr;
  if (BexloRunServer(&server, args.at(0).c_str(), 0, &Receive, nullptr, 0) != 0) return 3;
  // Written only once the server runs: a parent that sees this file can send without losing the
  // first message.
  std::ofstream(args.at(1) + ".ready") << "ready";
  // pause() returns after a handled signal, hence the loop; TearDown ends the process.
  for (;;) ::pause();
}

// Sends one text to the scanner's channel in session 0 and exits with the send's result.
TOLM_TEST_CHILD(CancelSender) {
  const std::string text = args.at(0);
  return BexloSend(kPumpChannel, BEXLO_SCOPE_SERVICES, 1, text.data(), text.size(), nullptr,
                   nullptr);
}

// Keeps the texts that a pump hands on, in order of arrival. The mutex lets OnMessage run on a
// thread of the server while the test reads, and Texts returns a copy so that the caller needs no
// lock.
class RecordingHandler : public MessageHandler {
 public:
  RecordingHandler() : MessageHandler(QString::fromLatin1(kPumpChannel)) {}
  void OnMessage(MessagePump*, const QString& text) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(text.toStdString());
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class SessionNoticesTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    Win32Registry registry;
    // The logging level goes into the 32-bit view of the registry, and before the log is opened
    // below.
    registry.SetViewFlags(KEY_WOW64_32KEY);
    ASSERT_TRUE(registry.CreateKey(std::string("SOFTWARE\\Norvane\\TOLM\\Logging")));
    ASSERT_TRUE(registry.WriteDword(std::string("SOFTWARE\\Norvane\\TOLM\\Logging"),
                                    std::string("LogLevel"), NORV_TOLM_LOG_VERBOSE));
    NorvTolmLog_OpenA("Varnek\\NORVGUI", "Tavrel", NORV_TOLM_LOG_VERBOSE,
                      NORV_TOLM_LOG_FLAG_USER_SID);
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    // The table starts with the services' session alone; the two logons then add sessions 3 and 5,
    // which makes the three sessions that the notifier logs.
    ASSERT_EQ(win32::wts::WriteSessions({{0, WTSDisconnected, std::nullopt, u"Services"}}),
              ERROR_SUCCESS);
    DWORD assigned = 0;
    ASSERT_EQ(win32::wts::Logon(kUser, 3, &assigned), ERROR_SUCCESS);
    ASSERT_EQ(win32::wts::Logon(kOther, 5, &assigned), ERROR_SUCCESS);
    received_ = root() / "received";
    fs::create_directories(received_);
    // The receivers run as other accounts and create their files here.
    fs::permissions(received_, fs::perms::all);
  }
  void TearDown() override {
    // The children go first, so that none still writes below the root while it is taken down.
    for (pid_t pid : children_) win32::testing::EndChild(pid);
    NorvTolmLog_Close();
    MachineTest::TearDown();
  }
  static std::string Log() { return tavrel_test::ReadLogs("Tavrel"); }

  // A receiver of the channel in the session, as the account; its file of messages.
  fs::path StartReceiver(uint32_t session, uid_t uid) {
    // The name carries the session's number, for example "AntivirusMsgPump_3", which is the
    // channel the notifier sends to for that session.
    const std::string channel = "AntivirusMsgPump_" + std::to_string(session);
    const fs::path file = received_ / channel;
    win32::testing::ChildOptions options;
    // This assigns the whole structure, so the environment has to be set after it or it would be
    // lost. For uid 0 the child keeps the test's own account.
    if (uid != 0) options = {.uid = uid, .gid = uid};
    options.extraEnv = {"TOLM_SESSION_ID=" + std::to_string(session)};
    children_.push_back(
        win32::testing::SpawnChild("SessionReceiver", {channel, file.string()}, options));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(file.string() + ".ready"); }, 30000)) << channel;
    return file;
  }
  // A file that does not exist yet gives an empty list, so a test can poll before the first
  // message has come.
  static std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path received_;
  std::vector<pid_t> children_;
};

TEST_F(SessionNoticesTest, EveryNoticeReachesEverySessionWithAReceiverInOrder) {
  const fs::path zero = StartReceiver(0, 0);
  const fs::path three = StartReceiver(3, kUser);
  GUINotifier notifier;
  notifier.NotifyScheduledScanning(true, false, false);
  notifier.NotifyScheduledScanning(false, true, true);
  notifier.NotifyScheduledScanning(false, true, false);
  notifier.NotifySkippedInGame();
  notifier.NotifyReportCreated(QStringLiteral("C:\\Reports\\r\u00e9port.html"), true, false);
  // "skipingame" is left out when false, not written as false: the second notice has it and the
  // third, otherwise the same, does not. A skip because of a game carries neither "start" nor
  // "flyervisible".
  const std::vector<json> expected = {
      {{"msgvarid", "scheduledscanning"}, {"start", true}, {"flyervisible", false}},
      {{"msgvarid", "scheduledscanning"},
       {"start", false},
       {"flyervisible", true},
       {"skipingame", true}},
      {{"msgvarid", "scheduledscanning"}, {"start", false}, {"flyervisible", true}},
      {{"msgvarid", "scheduledscanning"}, {"skipingame", true}},
      {{"msgvarid", "schedreport"},
       {"path", "C:\\Reports\\r\u00e9port.html"},
       {"malwarefound", true},
       {"malwareallcleaned", false}},
  };
  for (const fs::path& file : {zero, three}) {
    // Waits for at least the expected number of lines; the exact comparison below then fails on a
    // surplus one.
    ASSERT_TRUE(WaitFor([&] { return Lines(file).size() >= expected.size(); })) << file;
    const std::vector<std::string> lines = Lines(file);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].substr(0, 2), "1\t") << lines[i];
      // Position 2 is just past the id and the tab. Parsing without exceptions turns bad JSON into
      // a value that equals no expected one, so the line is reported instead of ending the test.
      EXPECT_EQ(json::parse(lines[i].substr(2), nullptr, false), expected[i]) << lines[i];
    }
  }
  const std::string log = Log();
  // The sessions are listed anew for each of the five notices.
  EXPECT_EQ(tavrel_test::Count(log,
                               "GUINotifier::GetActiveWindowsSessions: There are 3 sessions "
                               "running"),
            5u)
      << log;
  const std::string sent =
      "GUINotifier::SendMessageToSessionChannel: Send notification message to ";
  EXPECT_EQ(tavrel_test::Count(log, sent + "AntivirusMsgPump_0 as 1"), 5u) << log;
  EXPECT_EQ(tavrel_test::Count(log, sent + "AntivirusMsgPump_3 as 1"), 5u);
  // Session 5 has no receiver: its sends are logged with 0, and the other sessions still get
  // theirs.
  EXPECT_EQ(tavrel_test::Count(log, sent + "AntivirusMsgPump_5 as 0"), 5u);
  // Session 0 first, then 3, then 5.
  const size_t first = log.find(sent + "AntivirusMsgPump_0");
  const size_t second = log.find(sent + "AntivirusMsgPump_3");
  const size_t third = log.find(sent + "AntivirusMsgPump_5");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(tavrel_test::Count(log, "GUINotifier::CreateReportCreatedMessage: {"), 1u);
}

TEST_F(SessionNoticesTest, TheChannelChecksTheBytesOfEveryMessage) {
  RecordingHandler handler;
  MessagePump pump;
  // Stopping before a start only says so.
  pump.Stop();
  EXPECT_EQ(tavrel_test::Count(
                Log(), "MessagePump::Stop: Message handler missing, message pump not started"),
            1u);
  // Without a handler nothing is handed on.
  pump.OnMessage(1, "abc", 3);
  pump.OnMessage(5, "abc", 4);

  // A pump whose start failed still has its handler, which the checks below use.
  struct Refusing : MessagePump {
    int RunServer(HANDLE*, const char*, unsigned,
                  int (*)(unsigned, const void*, size_t, HANDLE, void*), void*, int) override {
      // The start's log line, checked below, repeats this number.
      return 183;
    }
  } refusing;
  EXPECT_FALSE(refusing.Start(&handler, QString::fromLatin1(kPumpChannel), 0));
  EXPECT_EQ(refusing.handler(), &handler);
  // The limit counts the closing zero byte: atCap has kMaxMessageBytes - 1 letters and the zero,
  // exactly the limit, and passes, while tooLong is one byte over. Being all zeros, tooLong would
  // add a second "contents are empty" line if it got as far as that check.
  const std::string tooLong(MessagePump::kMaxMessageBytes + 1, '\0');
  const std::string atCap = std::string(MessagePump::kMaxMessageBytes - 1, 'x') + '\0';
  struct Case {
    unsigned id;
    std::string bytes;
    std::vector<std::string> handedOn;
  };
  // Id 1 takes the bytes by their length, so a zero inside is kept and an empty message is handed
  // on as an empty text. The other ids need a closing zero and end at the first one: "hi\0rest"
  // gives "hi", "abc" without a zero gives nothing. Each byte that is not UTF-8 becomes U+FFFD, so
  // 0xff 0xfe gives two of them.
  const Case cases[] = {
      {1, "abc", {"abc"}},
      {1, std::string("a\0b", 3), {std::string("a\0b", 3)}},
      {1, "", {""}},
      {1, std::string(MessagePump::kMaxMessageBytes + 1, 'x'), {}},
      {5, "abc", {}},
      {5, tooLong, {}},
      {5, std::string("\0", 1), {}},
      {5, std::string("hi\0rest", 7), {"hi"}},
      {7, atCap, {std::string(MessagePump::kMaxMessageBytes - 1, 'x')}},
      {2, std::string("\xff\xfe\0", 3), {"\xef\xbf\xbd\xef\xbf\xbd"}},
  };
  // The handler keeps the texts of all cases, so each case compares only those after the first
  // `seen`.
  size_t seen = 0;
  for (const Case& c : cases) {
    refusing.OnMessage(c.id, c.bytes.data(), c.bytes.size());
    const std::vector<std::string> texts = handler.Texts();
    ASSERT_EQ(texts.size(), seen + c.handedOn.size()) << c.id << " " << c.bytes.size();
    for (size_t i = 0; i < c.handedOn.size(); ++i) EXPECT_EQ(texts[seen + i], c.handedOn[i]);
    seen = texts.size();
  }
  const std::string log = Log();
  EXPECT_EQ(tavrel_test::Count(log,
                               "MessagePump::StartTolmIpcMessagePump: Error 183 starting "
                               "message pump"),
            1u);
  EXPECT_EQ(tavrel_test::Count(log, "MessagePump::ValidateInputData: bad string data received 3"),
            1u);
  // The same single line, searched for without its length: no other message, the overlong ones
  // included, was reported this way.
  EXPECT_EQ(tavrel_test::Count(log, "bad string data received"), 1u);
  EXPECT_EQ(tavrel_test::Count(log,
                               "MessagePump::ValidateInputData: Full message string created "
                               "but contents are empty"),
            1u);
  EXPECT_EQ(tavrel_test::Count(log, "MessagePump::ValidateInputData: got message hi"), 1u);
  // Five messages with id 5 were passed in, counting the one to the pump without a handler; four
  // of them get this line.
  EXPECT_EQ(tavrel_test::Count(log,
                               "MessagePump::OnMessage: Unknown message type 5, likely "
                               "calling faulty version of SendStringMessage"),
            4u);
}

TEST_F(SessionNoticesTest, TheChannelTakesTextsFromRootAndTheSessionsUsersOnly) {
  RecordingHandler handler;
  MessagePump pump;
  ASSERT_TRUE(pump.Start(&handler, QString::fromLatin1(kPumpChannel), 0)) << Log();
  const std::string cancel = R"({"msgvarid":"cancelschedtask"})";
  ASSERT_TRUE(MessageHandler::SendStringMessage(1, QString::fromLatin1(kPumpChannel),
                                                QString::fromStdString(cancel)));
  win32::testing::ChildOptions user{.uid = kUser, .gid = kUser};
  // kUser is the account logged on to session 3, so the pump accepts its text.
  user.extraEnv = {"TOLM_SESSION_ID=3"};
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("CancelSender", {cancel + " from 3"}, user)),
            0);
  const win32::testing::ChildOptions stranger{.uid = kStranger, .gid = kStranger};
  // The sender sees success although its text is dropped: the account is checked on the receiving
  // side, and the drop shows only in the log and in the missing text.
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("CancelSender", {cancel + " from nowhere"}, stranger)),
            0);
  // Compared without waiting, so the test relies on a send returning only after the handler has
  // run.
  EXPECT_EQ(handler.Texts(), (std::vector<std::string>{cancel, cancel + " from 3"}));
  EXPECT_EQ(tavrel_test::Count(Log(),
                               "MessagePump::OnMessage: Message 1 from an account outside "
                               "the user sessions dropped"),
            1u);
  pump.Stop();
  // Unlike a failed start, which keeps the handler, a stop lets go of it.
  EXPECT_EQ(pump.handler(), nullptr);
  EXPECT_EQ(tavrel_test::Count(Log(), "MessagePump::Stop: Stopped successfully"), 1u);
  // With the server gone the send itself fails, and its result is logged.
  EXPECT_FALSE(MessageHandler::SendStringMessage(1, QString::fromLatin1(kPumpChannel),
                                                 QString::fromStdString(cancel)));
  EXPECT_EQ(tavrel_test::Count(Log(), "MessageHandler::SendStringMessage: result: 3"), 1u);
}

TEST_F(SessionNoticesTest, TheGamingModeDetectorFollowsTheActiveSessionsState) {
  {
    // Made before the library is mapped: a detector without its library answers "off" and does not
    // fail.
    GamingModeDetector unmapped;
    EXPECT_FALSE(unmapped.IsAvailable());
    EXPECT_FALSE(unmapped.IsGamingModeOn());
  }
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Tressick.dll", TRESSICK_PATH));
  // A new detector, made after the mapping, finds the library.
  GamingModeDetector detector;
  ASSERT_TRUE(detector.IsAvailable());
  EXPECT_FALSE(detector.IsGamingModeOn());
  // The session's own user turns the mode on, and the detector, which belongs to the test's
  // process, sees it without being made again.
  const auto run = win32::testing::RunProgram(TRESSICK_TOOL, {"on", "--session", "3"},
                                              {.uid = kUser, .gid = kUser});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(detector.IsGamingModeOn());
  std::atomic<int> on{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (detector.IsGamingModeOn()) ++on;
    });
  for (std::thread& thread : threads) thread.join();
  // 8 threads * 25 calls = 200: a single call that answered "off" under concurrent use would lower
  // the sum.
  EXPECT_EQ(on.load(), 200);
}

}  // namespace
