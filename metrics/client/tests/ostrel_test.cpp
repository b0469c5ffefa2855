// The data-pipeline client library, both flavours, against a recording server on the metrics
// channel: every export's message type and body as the service receives them, the refusals that
// send nothing, the results without a service and without the messaging library, and the log
// lines the Part's callers look for.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "ostrel/dp_api.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

// Both sides meet on this name: a RecordingServer listens on it, and a test that creates none sees
// the result for a missing service.
constexpr char kChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";

// The exports of one flavour, loaded at run time so that one process calls both.
struct OstrelApi {
  // RTLD_LOCAL keeps the two flavours apart although they export the same names, and RTLD_NOW
  // makes an unresolved symbol fail here, not in the middle of a test. On failure ok stays false,
  // so check ok before calling through a pointer.
  explicit OstrelApi(const char* path) {
    module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    // The chain stops at the first name that is not found, which leaves ok false and the later
    // pointers null. A new export needs both a pointer below and a link in this chain.
    ok = Bind("TolmDpApi_DelayLoadInitialize", DelayLoadInitialize) &&
         Bind("TolmDpApi_MetricsRecordEvent", MetricsRecordEvent) &&
         Bind("TolmDpApi_MetricsRecordMajorEvent", MetricsRecordMajorEvent) &&
         Bind("TolmDpApi_Telemetry", Telemetry) &&
         Bind("TolmDpApi_TelemetrySendWithAgentID", TelemetrySendWithAgentID) &&
         Bind("TolmDpApi_TelemetrySendWithAgentIDAndToken", TelemetrySendWithAgentIDAndToken) &&
         Bind("TolmDpApi_ApplicationAction", ApplicationAction) &&
         Bind("TolmDpApi_ApplicationActionAsUser", ApplicationActionAsUser) &&
         Bind("TolmDpApi_UserInteractionView", UserInteractionView) &&
         Bind("TolmDpApi_UserInteractionClick", UserInteractionClick) &&
         Bind("TolmDpApi_Uninstall", Uninstall) &&
         Bind("TolmDpApi_TrackApplicationAction", TrackApplicationAction) &&
         Bind("TolmDpApi_TrackUserInteractionView", TrackUserInteractionView) &&
         Bind("TolmDpApi_TrackUserInteractionClick", TrackUserInteractionClick);
  }
  // The library stays loaded: a message it posted may still be on its way.
  template <typename F>
  bool Bind(const char* name, F& out) {
    // dlsym carries no type, so nothing checks the signature at run time; the match rests on the
    // declaration in dp_api.h from which the pointer's type is taken.
    out = reinterpret_cast<F>(::dlsym(module, name));
    return out != nullptr;
  }

  void* module = nullptr;
  bool ok = false;
  // decltype does not evaluate its operand, so these types follow the header without the test
  // having to link against either library.
  decltype(&TolmDpApi_DelayLoadInitialize) DelayLoadInitialize = nullptr;
  decltype(&TolmDpApi_MetricsRecordEvent) MetricsRecordEvent = nullptr;
  decltype(&TolmDpApi_MetricsRecordMajorEvent) MetricsRecordMajorEvent = nullptr;
  decltype(&TolmDpApi_Telemetry) Telemetry = nullptr;
  decltype(&TolmDpApi_TelemetrySendWithAgentID) TelemetrySendWithAgentID = nullptr;
  decltype(&TolmDpApi_TelemetrySendWithAgentIDAndToken) TelemetrySendWithAgentIDAndToken = nullptr;
  decltype(&TolmDpApi_ApplicationAction) ApplicationAction = nullptr;
  decltype(&TolmDpApi_ApplicationActionAsUser) ApplicationActionAsUser = nullptr;
  decltype(&TolmDpApi_UserInteractionView) UserInteractionView = nullptr;
  decltype(&TolmDpApi_UserInteractionClick) UserInteractionClick = nullptr;
  decltype(&TolmDpApi_Uninstall) Uninstall = nullptr;
  decltype(&TolmDpApi_TrackApplicationAction) TrackApplicationAction = nullptr;
  decltype(&TolmDpApi_TrackUserInteractionView) TrackUserInteractionView = nullptr;
  decltype(&TolmDpApi_TrackUserInteractionClick) TrackUserInteractionClick = nullptr;
};

// Loaded on the first call and then kept for the life of the process. Initialization of a local
// static is thread-safe, so concurrent callers share one instance.
OstrelApi& Ostrel32() {
  static OstrelApi api(OSTREL_32_PATH);
  return api;
}
OstrelApi& Ostrel64() {
  static OstrelApi api(OSTREL_64_PATH);
  return api;
}

struct Received {
  unsigned type;
  std::string body;
  // Lets whole vectors of messages be compared, so one check covers the count, order, type and
  // exact bytes.
  bool operator==(const Received& other) const { return type == other.type && body == other.body; }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Received; without it a failed comparison would not show readable bodies.
std::ostream& operator<<(std::ostream& out, const Received& message) {
  return out << "type " << message.type << " body " << message.body;
}

// The metrics service's channel, recording what arrives.
class RecordingServer {
 public:
  // ASSERT macros cannot be used in a constructor, so a failed start is only recorded and the test
  // runs on. The server is given this as its context, so the object has to stay where it is; the
  // mutex member already rules out copying.
  RecordingServer() {
    EXPECT_EQ(
        BexloRunServer(&server_, kChannel, BEXLO_SERVER_HOST, &RecordingServer::OnMessage, this, 0),
        0);
  }
  // The server is stopped in the destructor's body, before lock_ and messages_, which OnMessage
  // uses, are destroyed.
  ~RecordingServer() {
    if (server_ != nullptr) BexloStopServer(server_);
  }
  // Returns a copy, so the caller can compare it without holding the lock while further messages
  // arrive.
  std::vector<Received> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.clear();
  }
  // Waits for at least count messages, so surplus ones do not fail here. Callers that need an
  // exact number compare Messages() afterwards.
  bool WaitForCount(size_t count) {
    return win32::testing::WaitFor([&] { return Count() >= count; });
  }

 private:
  // Static so that it can serve as a plain callback; context brings back the object passed to
  // BexloRunServer. The body is built from pointer and length, so it needs no terminator and keeps
  // embedded zero bytes.
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE, void* context) {
    auto* self = static_cast<RecordingServer*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->messages_.push_back({type, std::string(static_cast<const char*>(data), length)});
    return 0;
  }

  HANDLE server_ = nullptr;
  std::mutex lock_;  // guards messages_
  std::vector<Received> messages_;
};

struct Flavour {
  const char* name;
  // A function and not a reference, so that listing the parameters does not load a library; the
  // load waits until a test calls it.
  OstrelApi& (*api)();
  // Both flavours are handed the same DpApiError type by this process; only the value in its size
  // member differs.
  size_t errorSize;       // the record size this flavour accepts
  size_t otherErrorSize;  // the other flavour's, which it ignores
};

std::ostream& operator<<(std::ostream& out, const Flavour& flavour) { return out << flavour.name; }

// The names do more than label: they become test name suffixes, where only letters, digits and
// underscores are allowed, and they are passed to the child processes, where LibraryPath compares
// them with "Ostrel_64".
const Flavour kFlavours[] = {{"Ostrel_32", &Ostrel32, 20, 40}, {"Ostrel_64", &Ostrel64, 40, 20}};

class OstrelTest : public win32::testing::MachineTest,
                   public ::testing::WithParamInterface<Flavour> {
 public:
  // Both library names are mapped whichever flavour runs, since the 32 flavour asks for Bexlo.dll
  // and the 64 one for Bexlo64.dll. The mapping comes before any send, because a send without it
  // gives 1.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
    ASSERT_TRUE(api().ok) << GetParam().name << ": " << ::dlerror();
  }
  OstrelApi& api() { return GetParam().api(); }
  // Fills in the size this flavour accepts, so a case about the other size overwrites it
  // afterwards. The record holds bare pointers, so the texts must outlive the call, as literals
  // do. The defaults give a record from which only the reason is sent.
  DpApiError Error(const char16_t* reason, int32_t category = 0, const char16_t* code = nullptr,
                   const char16_t* message = nullptr) {
    return DpApiError{GetParam().errorSize, reason, category, code, message};
  }
};

// The call gets the fixture as well as the exports, because an error record depends on the
// flavour. The body is compared byte for byte: expected members have to be written in sorted order
// and without spaces between them.
struct SendCase {
  const char* what;
  std::function<int(OstrelTest&, OstrelApi&)> call;
  unsigned type;
  std::string body;
};

// One server serves the whole table. Each case clears it, calls one export, waits for the message
// and compares it exactly.
TEST_P(OstrelTest, EveryExportSendsItsTypeAndBody) {
  std::vector<SendCase> cases = {
      {"minor event", [](OstrelTest&, OstrelApi& a) { return a.MetricsRecordEvent(-7, u"scan"); },
       0, R"({"familyId":-7,"name":"scan"})"},
      {"major event is an application action",
       [](OstrelTest&, OstrelApi& a) {
         // The number 12 does not appear in the body. The data travels as a string holding the
         // caller's own text, so the space in {"v": 2} survives.
         return a.MetricsRecordMajorEvent(12, u"updated", u"{\"v\": 2}");
       },
       2, R"({"action_id":"updated","data":"{\"v\": 2}"})"},
      {"telemetry without details",
       [](OstrelTest&, OstrelApi& a) { return a.Telemetry(u"status", u"1.2", nullptr); }, 1,
       R"({"name":"status","version":"1.2"})"},
      {"telemetry with empty details",
       [](OstrelTest&, OstrelApi& a) { return a.Telemetry(u"status", u"1.2", u""); }, 1,
       R"({"name":"status","version":"1.2"})"},
      {"telemetry details travel as one bracketed string",
       [](OstrelTest&, OstrelApi& a) {
         // The brackets are put around the text: {"a":1} becomes [{"a":1}], and the result is one
         // JSON string, not a nested array.
         return a.Telemetry(u"alert", u"obrik-alert-message-v1", u"{\"a\":1}");
       },
       1, R"({"details":"[{\"a\":1}]","name":"alert","version":"obrik-alert-message-v1"})"},
      {"telemetry with agent id takes the default version",
       [](OstrelTest&, OstrelApi& a) {
         // The second argument, the agent, is dropped; the third is the details, so 1 becomes
         // "[1]".
         return a.TelemetrySendWithAgentID(u"status", u"agent", u"1");
       },
       1, R"({"details":"[1]","name":"status","version":"default_version"})"},
      {"telemetry with agent id and token ignores both",
       [](OstrelTest&, OstrelApi& a) {
         // Here the details are the fourth argument, between agent and token. The result [x] is
         // not JSON, which shows that details, unlike the data of an action, are not checked.
         return a.TelemetrySendWithAgentIDAndToken(u"status", u"3", u"agent", u"x", u"token");
       },
       1, R"({"details":"[x]","name":"status","version":"3"})"},
      {"non-ASCII text is UTF-8",
       [](OstrelTest&, OstrelApi& a) { return a.Telemetry(u"st\u00e4tus", u"\u4e00", nullptr); }, 1,
       "{\"name\":\"st\xc3\xa4tus\",\"version\":\"\xe4\xb8\x80\"}"},
      {"an unpaired surrogate becomes the replacement character",
       [](OstrelTest&, OstrelApi& a) {
         const char16_t name[] = {u'a', 0xD800, 0};
         return a.Telemetry(name, u"1", nullptr);
       },
       1, "{\"name\":\"a\xef\xbf\xbd\",\"version\":\"1\"}"},
      {"application action, no data, no error",
       [](OstrelTest&, OstrelApi& a) {
         return a.ApplicationAction(u"update", nullptr, nullptr, 0);
       },
       2, R"({"action_id":"update"})"},
      {"application action with every error member and consent flag",
       [](OstrelTest& t, OstrelApi& a) {
         // The category is sent one lower than given: 4 becomes 3, 1 becomes 0, and 0 leaves the
         // member out. A sent 0 is therefore different from no category.
         DpApiError error = t.Error(u"timeout", 4, u"E42", u"no answer");
         // Of the flags tried here, those with the lowest bit set, 1 and 3, add ignore_consent; 2
         // and 6 do not, and then the flags object is missing altogether.
         return a.ApplicationAction(u"update", u"{}", &error, 1);
       },
       2,
       R"({"action_id":"update","data":"{}","error":{"category":3,"code":"E42","message":"no answer","reason":"timeout"},"flags":{"ignore_consent":true}})"},
      {"category 0 gives none",
       [](OstrelTest& t, OstrelApi& a) {
         DpApiError error = t.Error(u"r", 0);
         return a.ApplicationAction(u"a", nullptr, &error, 0);
       },
       2, R"({"action_id":"a","error":{"reason":"r"}})"},
      {"category 1 gives 0",
       [](OstrelTest& t, OstrelApi& a) {
         DpApiError error = t.Error(u"r", 1);
         return a.ApplicationAction(u"a", nullptr, &error, 0);
       },
       2, R"({"action_id":"a","error":{"category":0,"reason":"r"}})"},
      {"category 3 gives 2",
       [](OstrelTest& t, OstrelApi& a) {
         DpApiError error = t.Error(u"r", 3);
         return a.ApplicationAction(u"a", nullptr, &error, 0);
       },
       2, R"({"action_id":"a","error":{"category":2,"reason":"r"}})"},
      {"an empty reason is sent empty",
       [](OstrelTest& t, OstrelApi& a) {
         // Empty and null differ: an empty reason is sent as it is, while a null one makes the
         // whole call a refusal.
         DpApiError error = t.Error(u"");
         return a.ApplicationAction(u"a", nullptr, &error, 0);
       },
       2, R"({"action_id":"a","error":{"reason":""}})"},
      {"a record of the other size is left out",
       [](OstrelTest& t, OstrelApi& a) {
         DpApiError error = t.Error(u"r", 2);
         // Overwrites the size Error() filled in. Such a record is ignored, not refused: the call
         // still gives 0 and the action goes out without an error member.
         error.size = GetParam().otherErrorSize;
         return a.ApplicationAction(u"a", nullptr, &error, 0);
       },
       2, R"({"action_id":"a"})"},
      {"flags 2 add nothing",
       [](OstrelTest&, OstrelApi& a) { return a.ApplicationAction(u"a", nullptr, nullptr, 2); }, 2,
       R"({"action_id":"a"})"},
      {"flags 6 add nothing",
       [](OstrelTest&, OstrelApi& a) { return a.ApplicationAction(u"a", nullptr, nullptr, 6); }, 2,
       R"({"action_id":"a"})"},
      {"flags 3 add the consent object",
       [](OstrelTest&, OstrelApi& a) { return a.ApplicationAction(u"a", nullptr, nullptr, 3); }, 2,
       R"({"action_id":"a","flags":{"ignore_consent":true}})"},
      {"as user adds the SID and is type 5",
       [](OstrelTest&, OstrelApi& a) {
         // The SID is the last argument and, unlike the data and the error, must be given; a null
         // one is refused.
         return a.ApplicationActionAsUser(u"restore", u"{\"f\":1}", nullptr, 1,
                                          u"S-1-5-21-1-2-3-1001");
       },
       5,
       R"({"action_id":"restore","data":"{\"f\":1}","flags":{"ignore_consent":true},"sid":"S-1-5-21-1-2-3-1001"})"},
      {"track application action takes the error before the data",
       [](OstrelTest& t, OstrelApi& a) {
         // Compared with ApplicationAction the two middle arguments change places, and there are
         // no flags. Category 2 arrives as 1.
         DpApiError error = t.Error(u"r", 2);
         return a.TrackApplicationAction(u"a", &error, u"{\"d\":0}");
       },
       2, R"({"action_id":"a","data":"{\"d\":0}","error":{"category":1,"reason":"r"}})"},
      {"view",
       [](OstrelTest&, OstrelApi& a) {
         // Views and clicks share message type 3; interaction_type tells them apart, 0 for a view
         // and 1 for a click.
         return a.UserInteractionView(u"main", u"{\"s\":\"x\"}", nullptr, 1);
       },
       3,
       R"({"data":"{\"s\":\"x\"}","flags":{"ignore_consent":true},"interaction_type":0,"view_id":"main"})"},
      {"click with an element",
       [](OstrelTest&, OstrelApi& a) {
         return a.UserInteractionClick(u"main", u"ok", nullptr, nullptr, 0);
       },
       3, R"({"element_id":"ok","interaction_type":1,"view_id":"main"})"},
      {"click with an empty element keeps it",
       [](OstrelTest&, OstrelApi& a) {
         // An empty element id is kept as an empty string and only null leaves the member out,
         // whereas an empty view id is refused.
         return a.UserInteractionClick(u"main", u"", nullptr, nullptr, 0);
       },
       3, R"({"element_id":"","interaction_type":1,"view_id":"main"})"},
      {"click without an element",
       [](OstrelTest&, OstrelApi& a) {
         return a.UserInteractionClick(u"main", nullptr, nullptr, nullptr, 0);
       },
       3, R"({"interaction_type":1,"view_id":"main"})"},
      {"track view",
       [](OstrelTest& t, OstrelApi& a) {
         // Category 8 arrives as 7, and the null code leaves out its member while the message is
         // kept.
         DpApiError error = t.Error(u"r", 8, nullptr, u"m");
         return a.TrackUserInteractionView(u"v", nullptr, &error);
       },
       3,
       R"({"error":{"category":7,"message":"m","reason":"r"},"interaction_type":0,"view_id":"v"})"},
      {"track click",
       [](OstrelTest&, OstrelApi& a) {
         return a.TrackUserInteractionClick(u"v", u"e", u"{}", nullptr);
       },
       3, R"({"data":"{}","element_id":"e","interaction_type":1,"view_id":"v"})"},
      {"uninstall without error and flags is null",
       [](OstrelTest&, OstrelApi& a) { return a.Uninstall(nullptr, 0); }, 4, "null"},
      {"uninstall with flags", [](OstrelTest&, OstrelApi& a) { return a.Uninstall(nullptr, 1); }, 4,
       R"({"flags":{"ignore_consent":true}})"},
      {"uninstall with an error",
       [](OstrelTest& t, OstrelApi& a) {
         DpApiError error = t.Error(u"cancelled", 8, u"1602");
         return a.Uninstall(&error, 0);
       },
       4, R"({"error":{"category":7,"code":"1602","reason":"cancelled"}})"},
      {"uninstall with a record of the other size is null",
       [](OstrelTest& t, OstrelApi& a) {
         // The ignored record counts as no error, and with flags 0 nothing remains to send, so the
         // body is null and not an empty object.
         DpApiError error = t.Error(u"r");
         error.size = GetParam().otherErrorSize;
         return a.Uninstall(&error, 0);
       },
       4, "null"},
  };
  RecordingServer server;
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before the call, so that the wait below is met by this case's message and not by the
    // previous one.
    server.Clear();
    EXPECT_EQ(c.call(*this, api()), 0);
    // Stops the test at the first message that does not arrive, so the later cases then do not
    // run.
    ASSERT_TRUE(server.WaitForCount(1));
    EXPECT_EQ(server.Messages(), (std::vector<Received>{{c.type, c.body}}));
  }
}

// Has no type or body, since a refused call must not produce a message.
struct RefusedCase {
  const char* what;
  std::function<int(OstrelTest&, OstrelApi&)> call;
};

TEST_P(OstrelTest, RefusedArgumentsGiveTwoAndSendNothing) {
  std::vector<RefusedCase> cases = {
      {"minor event without a name",
       [](OstrelTest&, OstrelApi& a) { return a.MetricsRecordEvent(1, nullptr); }},
      {"minor event with an empty name",
       [](OstrelTest&, OstrelApi& a) { return a.MetricsRecordEvent(1, u""); }},
      {"telemetry without a name",
       [](OstrelTest&, OstrelApi& a) { return a.Telemetry(nullptr, u"1", nullptr); }},
      {"telemetry with an empty version",
       [](OstrelTest&, OstrelApi& a) { return a.Telemetry(u"n", u"", nullptr); }},
      {"telemetry with agent id and an empty name",
       [](OstrelTest&, OstrelApi& a) { return a.TelemetrySendWithAgentID(u"", u"a", u"d"); }},
      {"action without an id",
       [](OstrelTest&, OstrelApi& a) { return a.ApplicationAction(nullptr, nullptr, nullptr, 0); }},
      {"action with an empty id",
       [](OstrelTest&, OstrelApi& a) { return a.ApplicationAction(u"", nullptr, nullptr, 0); }},
      {"action with empty data",
       [](OstrelTest&, OstrelApi& a) { return a.ApplicationAction(u"a", u"", nullptr, 0); }},
      {"action with an array as data",
       [](OstrelTest&, OstrelApi& a) { return a.ApplicationAction(u"a", u"[1]", nullptr, 0); }},
      {"action with unterminated data",
       [](OstrelTest&, OstrelApi& a) { return a.ApplicationAction(u"a", u"{\"k\":", nullptr, 0); }},
      {"action with a string as data",
       [](OstrelTest&, OstrelApi& a) { return a.ApplicationAction(u"a", u"\"s\"", nullptr, 0); }},
      {"action with an error without reason",
       [](OstrelTest& t, OstrelApi& a) {
         // The size is the accepted one, so the record is looked at and the missing reason refuses
         // the whole action. A record of the other size would only have been left out.
         DpApiError error = t.Error(nullptr, 2, u"c");
         return a.ApplicationAction(u"a", nullptr, &error, 0);
       }},
      {"as user without a SID",
       [](OstrelTest&, OstrelApi& a) {
         return a.ApplicationActionAsUser(u"a", nullptr, nullptr, 0, nullptr);
       }},
      {"as user without a SID before an empty id",
       [](OstrelTest&, OstrelApi& a) {
         // Several arguments are unusable at once: no id, data that is not JSON and no SID. The
         // result is 2 whichever is checked first.
         return a.ApplicationActionAsUser(nullptr, u"[", nullptr, 0, nullptr);
       }},
      {"view with an empty id",
       [](OstrelTest&, OstrelApi& a) { return a.UserInteractionView(u"", nullptr, nullptr, 0); }},
      {"click without a view id",
       [](OstrelTest&, OstrelApi& a) {
         return a.UserInteractionClick(nullptr, u"e", nullptr, nullptr, 0);
       }},
      {"click with data that is no JSON",
       [](OstrelTest&, OstrelApi& a) {
         return a.UserInteractionClick(u"v", u"e", u"nope", nullptr, 0);
       }},
      {"uninstall with an error without reason",
       [](OstrelTest& t, OstrelApi& a) {
         DpApiError error = t.Error(nullptr);
         return a.Uninstall(&error, 1);
       }},
  };
  // Not cleared between the cases, so a message sent by any of the refused calls would still be
  // there for the comparison at the end.
  RecordingServer server;
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(*this, api()), 2);
  }
  // A message that is sent after them is the only one that arrives.
  EXPECT_EQ(api().MetricsRecordEvent(0, u"last"), 0);
  ASSERT_TRUE(server.WaitForCount(1));
  EXPECT_EQ(server.Messages(), (std::vector<Received>{{0, R"({"familyId":0,"name":"last"})"}}));
}

// No RecordingServer exists here, while the messaging library is mapped by SetUp. The arguments
// are acceptable, so each of these calls gets as far as sending and gives 3, not 2.
TEST_P(OstrelTest, WithoutTheServiceEverySendGivesThree) {
  DpApiError error = Error(u"r");
  EXPECT_EQ(api().MetricsRecordEvent(1, u"n"), 3);
  EXPECT_EQ(api().MetricsRecordMajorEvent(1, u"a", nullptr), 3);
  EXPECT_EQ(api().Telemetry(u"n", u"v", u"d"), 3);
  // Null agent and details are acceptable, as are a null agent, details and token in the next
  // call; otherwise the result would be 2.
  EXPECT_EQ(api().TelemetrySendWithAgentID(u"n", nullptr, nullptr), 3);
  EXPECT_EQ(api().TelemetrySendWithAgentIDAndToken(u"n", u"v", nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(api().ApplicationAction(u"a", u"{}", &error, 1), 3);
  EXPECT_EQ(api().ApplicationActionAsUser(u"a", nullptr, nullptr, 0, u"S-1-5-18"), 3);
  EXPECT_EQ(api().UserInteractionView(u"v", nullptr, nullptr, 0), 3);
  EXPECT_EQ(api().UserInteractionClick(u"v", u"e", nullptr, nullptr, 0), 3);
  EXPECT_EQ(api().Uninstall(nullptr, 0), 3);
  EXPECT_EQ(api().TrackApplicationAction(u"a", nullptr, nullptr), 3);
  EXPECT_EQ(api().TrackUserInteractionView(u"v", nullptr, nullptr), 3);
  EXPECT_EQ(api().TrackUserInteractionClick(u"v", u"e", nullptr, nullptr), 3);
  // A refusal is still a refusal.
  EXPECT_EQ(api().ApplicationAction(u"", nullptr, nullptr, 0), 2);
}

// Eight threads send 40 messages each through one loaded library, 320 in all. The order of arrival
// is not checked, only that each thread's messages arrive in full.
TEST_P(OstrelTest, ConcurrentCallersAllArrive) {
  RecordingServer server;
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. It picks the
    // thread's own name: 0 gives "na" and 7 gives "nh".
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::u16string name = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + t));
        if (api().MetricsRecordEvent(i, name.c_str()) != 0) ++failures;
      }
    });
  }
  // Joining comes first, so that failures is final and each call has returned before the messages
  // are counted.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(server.WaitForCount(kThreads * kEach));
  std::vector<Received> messages = server.Messages();
  EXPECT_EQ(messages.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    // The closing quote is part of the search text, so only the complete name matches.
    std::string name = std::string("\"name\":\"n") + static_cast<char>('a' + t) + "\"";
    size_t count = 0;
    // The comparison adds 1 for a body with this thread's name and 0 otherwise.
    for (const Received& m : messages) count += m.body.find(name) != std::string::npos;
    EXPECT_EQ(count, static_cast<size_t>(kEach)) << name;
  }
}

// The generator returns the flavour's name, so the tests end in Ostrel_32 and Ostrel_64 and not in
// an index.
INSTANTIATE_TEST_SUITE_P(Flavours, OstrelTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- In a child process of its own: the first load of the messaging library, and the log. ----

std::string ReadLog() {
  // Without a path or a file the text is empty. A check that a line is present then fails, but a
  // check that a line is absent passes.
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\TOLM\\Ostrel.log");
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;  // the UTF-16 file's ASCII, enough for the lines looked for
  // Starts behind the two bytes of the byte order mark and reads low byte first: 53 00 gives S. A
  // unit whose high byte is not zero is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    if (bytes[i + 1] == 0 && bytes[i] != 0) text.push_back(bytes[i]);
  }
  return text;
}

// Only the exact name "Ostrel_64" selects that library; any other text gives the 32 one.
const char* LibraryPath(const std::string& flavour) {
  return flavour == "Ostrel_64" ? OSTREL_64_PATH : OSTREL_32_PATH;
}

// Needs a fresh process because OstrelTest maps the messaging library, and a library once loaded
// would hide the failure. Each step has its own exit code from 10 to 14, so the parent's failure
// message tells which one went wrong.
TOLM_TEST_CHILD(OstrelWithoutMessaging) {
  OstrelApi api(LibraryPath(args.at(0)));
  if (!api.ok) return 10;
  // The arguments are valid, so the 1 comes from the messaging library that cannot be loaded yet.
  // The second call shows that another export gives the same.
  if (api.Telemetry(u"n", u"v", nullptr) != 1) return 11;
  if (api.MetricsRecordEvent(1, u"n") != 1) return 12;
  // The next call tries again.
  if (!win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH) ||
      !win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH))
    return 13;
  // Now 3 and not 1: the library has been loaded and only the service is missing, so the earlier
  // failure was not remembered.
  if (api.Telemetry(u"n", u"v", nullptr) != 3) return 14;
  return 0;
}

// Makes one call for each kind of refusal and ignores the results; the parent judges by the log.
TOLM_TEST_CHILD(OstrelLogLines) {
  OstrelApi api(LibraryPath(args.at(0)));
  if (!api.ok) return 10;
  // The size the loaded flavour does not accept: 20 for the 64 flavour, 40 for the 32 one.
  size_t otherSize = args.at(0) == "Ostrel_64" ? 20 : 40;
  DpApiError wrongSize{otherSize, u"r", 0, nullptr, nullptr};
  // Turns the choice round to get the accepted size. With otherSize 20 it is 40, so the record
  // passes the size check and the missing reason is what gets logged.
  DpApiError noReason{otherSize == 20 ? 40u : 20u, nullptr, 0, nullptr, nullptr};
  // This data is valid JSON but no object, while the next call's does not parse; the two give
  // different log lines.
  api.ApplicationAction(u"a", u"[1,2]", nullptr, 0);
  api.ApplicationAction(u"a", u"{\"k\":", nullptr, 0);
  // Not a refusal: the record is dropped with a log line and the call goes on to send.
  api.ApplicationAction(u"a", nullptr, &wrongSize, 0);
  api.ApplicationAction(u"a", nullptr, &noReason, 0);
  api.ApplicationAction(u"", nullptr, nullptr, 0);
  api.UserInteractionView(nullptr, nullptr, nullptr, 0);
  api.Telemetry(u"", u"v", nullptr);
  api.MetricsRecordEvent(0, nullptr);
  api.ApplicationActionAsUser(u"a", nullptr, nullptr, 0, nullptr);
  return 0;
}

// Adds no SetUp of its own, so unlike OstrelTest it maps no messaging library and loads no flavour
// in the parent.
class OstrelProcessTest : public win32::testing::MachineTest,
                          public ::testing::WithParamInterface<Flavour> {};

TEST_P(OstrelProcessTest, WithoutTheMessagingLibraryTheCallGivesOneAndTheNextTriesAgain) {
  // The first argument is the name given to TOLM_TEST_CHILD, and the flavour's name reaches the
  // child as args.at(0).
  pid_t child = win32::testing::SpawnChild("OstrelWithoutMessaging", {GetParam().name});
  EXPECT_EQ(win32::testing::WaitChild(child), 0);
  std::string library = std::string(GetParam().name) == "Ostrel_64" ? "Bexlo64.dll" : "Bexlo.dll";
  // The line stems from the child's first calls and must be there even though its last call did
  // load the library.
  EXPECT_NE(ReadLog().find("EventSender::SendIpc: Failed to load " + library + ": 1"),
            std::string::npos)
      << ReadLog();
  // No server is the ordinary state and is not logged.
  EXPECT_EQ(ReadLog().find("Failed to send"), std::string::npos) << ReadLog();
}

TEST_P(OstrelProcessTest, RefusalsAreLoggedWithTheirFunctionNames) {
  pid_t child = win32::testing::SpawnChild("OstrelLogLines", {GetParam().name});
  // Ends the test if the child failed, since its log would then say little about the refusals.
  ASSERT_EQ(win32::testing::WaitChild(child), 0);
  std::string log = ReadLog();
  // These are parts of lines, so whatever the log puts around them does not matter. The parse
  // failure stops after the colon because more detail follows it.
  for (const char* line : {
           "AddUserDataToJson: User data is not object: [1,2]",
           "AddUserDataToJson: Failed to parse user data: ",
           "AddErrorToJson: Incompatible error struct size",
           "AddErrorToJson: 'reason' missing",
           "EventSender::SendApplicationAction: Empty action id",
           "EventSender::SendUserInteraction: Empty viewId",
           "EventSender::SendTelemetry: Invalid event information.",
           "EventSender::SendMinorEvent: Invalid event name",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The rejected text itself must also be logged, in single quotes after the parser's message.
  EXPECT_NE(log.find("- '{\"k\":'"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Flavours, OstrelProcessTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
