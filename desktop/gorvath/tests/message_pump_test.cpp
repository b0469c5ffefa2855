#include "message_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gorvath_fixture.h"
#include "imports.h"
#include "json.h"
#include "win32/sync.h"

namespace {

using gorvath::MessagePump;
using gorvath::testing::GorvathTest;
using gorvath::testing::RecordingHandler;

class MessagePumpTest : public GorvathTest {};

// A pump whose server is never started: OnMessage is fed directly, with the handler set.
class UnservedPump : public MessagePump {
 public:
  int serverStarts = 0;
  // Returning 0 lets Start succeed without opening a channel. The callback is dropped, so messages
  // arrive only when a test calls OnMessage itself.
  int RunServer(HANDLE*, const char*, unsigned,
                int (*)(unsigned, const void*, size_t, HANDLE, void*), void*, int) override {
    ++serverStarts;
    return 0;
  }
  int StopServer(HANDLE) override { return 0; }
};

TEST_F(MessagePumpTest, MalformedMessagesAreIgnoredWithoutALogLine) {
  RecordingHandler handler;
  UnservedPump pump;
  ASSERT_TRUE(pump.Start(&handler, "NORVQuarantine", 0));
  std::string before = LogText();
  // The text is "{}", then 999,998 spaces and a zero: valid JSON, correctly ended, and one byte
  // over the limit. Only its size can cause the rejection.
  std::string big(1'000'001, ' ');
  big.replace(0, 2, "{}");
  big.back() = '\0';
  std::string noZero = R"({"command":"list"})";
  struct Case {
    const char* name;
    unsigned kind;
    std::string bytes;
  };
  // The length 12 in the fourth case takes in the literal's own zero after 11 characters, so that
  // message passes the zero check and fails in the parse.
  for (const Case& c :
       {Case{"size 0", 2, std::string()}, Case{"1,000,001 bytes", 2, big},
        Case{"no zero byte", 2, noZero}, Case{"not JSON", 2, std::string("{\"command\":", 12)},
        Case{"kind 1, not JSON", 1, std::string("[1,")}}) {
    pump.OnMessage(c.kind, c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(handler.Requests().empty()) << c.name;
  }
  EXPECT_EQ(LogText(), before);
  // A message of exactly 1,000,000 bytes with its zero passes.
  std::string largest = big.substr(0, 1'000'000);
  // The cut at 1,000,000 removed the final zero, so the last space is overwritten with a new one.
  largest.back() = '\0';
  pump.OnMessage(2, largest.data(), largest.size());
  EXPECT_EQ(handler.Requests().size(), 1u);
  pump.Stop();
}

TEST_F(MessagePumpTest, AKindOneMessageIsTheJsonTextWithoutAZeroAndIsNotLogged) {
  RecordingHandler handler;
  UnservedPump pump;
  ASSERT_TRUE(pump.Start(&handler, "NORVQuarantine", 1));
  EXPECT_EQ(handler.starts(), 1);
  std::string before = LogText();
  std::string text = R"({"command":"list","key":"k1"})";
  pump.OnMessage(1, text.data(), text.size());
  ASSERT_EQ(handler.Requests().size(), 1u);
  EXPECT_NE(handler.Requests()[0].find("\"k1\""), std::string::npos);
  EXPECT_EQ(LogText(), before);
  pump.Stop();
}

TEST_F(MessagePumpTest, AnotherKindIsLoggedWithoutItsKey) {
  RecordingHandler handler;
  UnservedPump pump;
  ASSERT_TRUE(pump.Start(&handler, "NORVQuarantine", 0));
  std::string text = R"({"command":"delete","key":"secret-key-7","items":[3]})";
  // For this kind the terminating zero is part of the message, hence the extra byte; without it
  // the request would be ignored.
  pump.OnMessage(2, text.c_str(), text.size() + 1);
  ASSERT_EQ(handler.Requests().size(), 1u);
  std::string log = LogText();
  EXPECT_NE(log.find("MessagePump::OnMessage: "), std::string::npos) << log;
  EXPECT_NE(log.find("delete"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-key-7"), std::string::npos) << log;
  pump.Stop();
}

TEST_F(MessagePumpTest, AModeOtherThanZeroOrOneFailsWithoutALogLineOrAServer) {
  RecordingHandler handler;
  UnservedPump pump;
  std::string before = LogText();
  EXPECT_FALSE(pump.Start(&handler, "NORVQuarantine", 2));
  // The mode is refused before the server is run and before the handler is told of a start.
  EXPECT_EQ(pump.serverStarts, 0);
  EXPECT_EQ(handler.starts(), 0);
  EXPECT_EQ(LogText(), before);
}

TEST_F(MessagePumpTest, QuitBeforeWaitLetsTheWaitReturnAtOnce) {
  // The event is auto-reset and starts unsignalled. A signal set before anyone waits stays until
  // one wait consumes it, so Quit may come first.
  MessagePump pump(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  pump.Quit();
  pump.Wait();
  EXPECT_EQ(LogText().find("VERIFY"), std::string::npos);
}

TEST_F(MessagePumpTest, ARequestSentToTheServerReachesTheHandler) {
  RecordingHandler handler;
  MessagePump pump(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(pump.Start(&handler, "NORVQuarantine", 0));
  // A second server of the same name cannot start.
  MessagePump second(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  EXPECT_FALSE(second.Start(&handler, "NORVQuarantine", 0));
  EXPECT_NE(LogText().find("MessagePump::StartTolmIpcMessagePump: Error "), std::string::npos);
  EXPECT_TRUE(handler.SendMessage("NORVQuarantine", R"({"command":"list","key":"k"})"));
  // A successful send does not prove that the handler has already run, so the test polls for up to
  // ten seconds.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return handler.Requests().size() == 1; }, 10000));
  EXPECT_FALSE(handler.SendMessage("NoSuchChannel", "{}"));
  EXPECT_NE(LogText().find("MessageHandler::TOLMIPCSendMessage: Failed to send TOLM message as 0x"),
            std::string::npos);
  pump.Stop();
}

TEST_F(MessagePumpTest, JsonAccessorsReadOnlyTheirOwnTypes) {
  json_object* request =
      gorvath::ParseJson(R"({"command":7,"key":"k","items":"one","list":[1,2]})");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(gorvath::GetStringMember(request, "command"), "");
  EXPECT_EQ(gorvath::GetStringMember(request, "key"), "k");
  EXPECT_EQ(gorvath::GetStringMember(request, "missing"), "");
  EXPECT_EQ(gorvath::GetStringMember(nullptr, "key"), "");
  size_t count = 0;
  // A member of the wrong type is still returned, here the string "one", but with a count of 0. A
  // caller must go by the count, not by a non-null result.
  json_object* items = gorvath::GetItemsArray(request, &count);
  ASSERT_NE(items, nullptr);
  EXPECT_STREQ(gorvath_imports::json_object_get_string(items), "one");
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(gorvath::GetItemsArray(nullptr, &count), nullptr);
  gorvath::ReleaseJson(request);
  json_object* list = gorvath::ParseJson(R"({"items":[1,"a",{}]})");
  EXPECT_NE(gorvath::GetItemsArray(list, nullptr), nullptr);
  EXPECT_NE(gorvath::GetItemsArray(list, &count), nullptr);
  EXPECT_EQ(count, 3u);
  gorvath::ReleaseJson(list);
}

}  // namespace
