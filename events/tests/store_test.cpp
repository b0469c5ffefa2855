// The events store plug-in Vendrel hosted by a real Garrow beside the settings store on a test
// machine, reached through the client library of both flavours and through raw requests, as root
// and as an ordinary account: the installation event, the access rules, open lists and their
// notifications, a store that is down, and adds that survive a SIGKILL of the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "hollin_api.h"
#include "keltra/zendra_api.h"
#include "norv/events/json_messages.h"
#include "plugin_store_fixture.h"
#include "win32/machine.h"
#include "win32/path.h"

namespace {

using nlohmann::json;

constexpr uid_t kUser = 65534;
constexpr char kChannel[] = "EVENTSHISTORY_SERVER";
constexpr char16_t kEventsDataPath[] = u"C:\\ProgramData\\Norvane\\Events";
constexpr int64_t kInstallTime = 1700000000;

std::string FlavourPath(const std::string& flavour) {
  return flavour == "64" ? HOLLIN_64_PATH : HOLLIN_32_PATH;
}

// One raw request to the store: the reply object, or nothing when no reply came.
std::optional<json> Raw(unsigned type, const std::string& payload, HANDLE server = nullptr) {
  HANDLE message = nullptr;
  if (BexloCreateMessage(&message) != 0) return std::nullopt;
  BexloSendOptions options{40, 5000, nullptr, server, nullptr, 0};
  int sent =
      BexloSend(kChannel, BEXLO_SCOPE_SERVICES, type, payload.empty() ? nullptr : payload.data(),
                payload.size(), message, &options);
  std::optional<json> reply;
  size_t length = 0;
  const void* bytes = sent == 0 ? BexloMessageGetResponse(message, &length) : nullptr;
  if (bytes != nullptr && length != 0)
    reply = json::parse(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + length,
                        nullptr, false);
  BexloDeleteMessage(message);
  return reply;
}

int RawStatus(unsigned type, const std::string& payload, HANDLE server = nullptr) {
  std::optional<json> reply = Raw(type, payload, server);
  return reply && reply->contains("status") ? (*reply)["status"].get<int>() : -1;
}

std::string NewEvent(const json& sid) {
  json event = {
      {"type", "test"}, {"importance", 1}, {"category", 2}, {"begin_time", 100}, {"end_time", 100}};
  if (!sid.is_discarded()) event["sid"] = sid;
  return event.dump();
}

// A page of a list through the library: the page object, or nothing.
std::optional<json> Page(events_test::HollinApi& api, NorvEventListHandle list, size_t offset = 0,
                         size_t count = 0, int* result = nullptr) {
  char* text = nullptr;
  size_t length = 0;
  int code = api.GetEvents(list, offset, count, &text, &length);
  if (result != nullptr) *result = code;
  if (code != 0 || text == nullptr) return std::nullopt;
  EXPECT_EQ(length, std::strlen(text) + 1);
  json page = json::parse(text);
  api.FreeString(text);
  return page;
}

// What a callback list received.
struct Received {
  std::mutex lock;  // guards hints and refIds
  std::vector<unsigned> hints;
  std::vector<int64_t> refIds;
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return hints.size();
  }
  static void Callback(int64_t refId, const char* text, size_t length, unsigned hint,
                       void* context) {
    auto* self = static_cast<Received*>(context);
    EXPECT_EQ(std::strlen(text), length);
    std::lock_guard<std::mutex> guard(self->lock);
    self->hints.push_back(hint);
    self->refIds.push_back(refId);
  }
};

// A folder every account may write, for the ordinary account's children to leave marks in.
std::string MarkFolder() {
  std::string folder = *win32::ToPosixPath(u"C:\\marks");
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  return folder;
}

}  // namespace

// A client process: loads one flavour (args[0]) and runs one call (args[1], with args[2] as its
// argument); exits with the call's result, or 100 + the result for a load that found no event.
TOLM_TEST_CHILD(HollinCall) {
  events_test::HollinApi api(FlavourPath(args.at(0)));
  if (!api.ok) return 99;
  const std::string& call = args.at(1);
  if (call == "add-own" || call == "add-all" || call == "add-machine") {
    NorvEventHandle event = api.Create(u"child_event", 1, 2, nullptr);
    int64_t id = 0;
    int result = call == "add-own"   ? api.AddEvent(event, nullptr, &id)
                 : call == "add-all" ? api.AddEventAll(event, &id)
                                     : api.AddEvent(event, u"S-1-5-18", &id);
    api.Free(event);
    return result;
  }
  if (call == "update") {
    NorvEventHandle event = api.Create(u"child_update", 1, 2, nullptr);
    int result = api.UpdateEvent(event, std::stoll(args.at(2)));
    api.Free(event);
    return result;
  }
  if (call == "load") {
    NorvEventHandle event = nullptr;
    int result = api.LoadEvent(std::stoll(args.at(2)), &event);
    if (result == 0 && event == nullptr) return 100;
    if (event != nullptr) api.Free(event);
    return result;
  }
  if (call == "delete-all") return api.DeleteAllEvents();
  if (call == "add-many") {
    for (int i = std::stoi(args.at(2)); i > 0; --i) {
      NorvEventHandle event = api.Create(u"child_many", 1, 2, nullptr);
      int result = api.AddEvent(event, nullptr, nullptr);
      api.Free(event);
      if (result != 0) return result;
    }
    return 0;
  }
  if (call == "count") {
    NorvEventListHandle list = api.OpenList(nullptr, nullptr, nullptr, nullptr);
    std::optional<json> page = Page(api, list);
    api.CloseList(list);
    return page ? (*page)["total"].get<int>() : 200;
  }
  if (call == "raw-add-null-sid") return RawStatus(100, NewEvent(nullptr));
  if (call == "raw-add-big") {
    json event = json::parse(NewEvent("S-1-5-21-0-0-0-0"));
    event["parameters"]["BIG"] = std::string(std::stoul(args.at(2)), 'x');
    return RawStatus(100, event.dump());
  }
  if (call == "raw-pages") {
    // Lists from the first number of args[2] on, as many as its second: 200 when one but the last
    // is refused, else the last one's status.
    int first = 0, count = 0;
    std::istringstream(args.at(2)) >> first >> count;
    for (int i = first; i < first + count - 1; ++i)
      if (RawStatus(104, json{{"offset", 0}, {"count", 1}, {"list_id", i}}.dump()) != 0) return 200;
    return RawStatus(104, json{{"offset", 0}, {"count", 1}, {"list_id", first + count - 1}}.dump());
  }
  if (call == "raw-page") return RawStatus(104, args.at(2));
  if (call == "raw-close") return RawStatus(105, args.at(2));
  if (call == "list-and-wait") {
    // Registers a callback list, leaves a mark and waits to be killed.
    Received received;
    NorvEventListHandle list = api.OpenList(nullptr, &Received::Callback, &received, nullptr);
    int result = 0;
    Page(api, list, 0, 0, &result);
    if (result != 0) return result;
    std::ofstream(args.at(2)) << "ready";
    for (;;) ::pause();
  }
  return 98;
}

class EventsStoreTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
    RegisterStore();
  }

  // Writes the installation time into the machine's settings with the store alone, then
  // registers the events store beside it.
  void PrepareMachine(bool withTimestamp = true, const std::u16string& dataPath = kEventsDataPath) {
    if (withTimestamp) {
      pid_t store = StoreTest::StartStore();
      int error = 0;
      TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
      ASSERT_NE(handle, nullptr) << error;
      ASSERT_EQ(TolmZendra_SetInt64(handle, u"windows.trellan.client.installation_timestamp",
                                    kInstallTime),
                0);
      TolmZendra_CloseHandle(handle);
      ASSERT_EQ(StopStore(store), 0);
    }
    host_test::Registration events;
    events.key = u"Vendrel";
    events.name = u"Vendrel";
    events.dllName = WindowsPath(VENDREL_PATH);
    events.strings[u"DataPath"] = dataPath;
    events.dependOnModules = {u"100\\Zendra"};
    Register(100, events);
  }

  pid_t StartEvents() {
    pid_t pid = StartGarrow({"-app"});
    EXPECT_TRUE(WaitForChannel(kChannel)) << ReadLog(u"Hoster") << ReadLog(u"Vendrel");
    return pid;
  }

  // Stops the host; its exit code must be 0.
  void StopEvents(pid_t pid) {
    EXPECT_EQ(StopStore(pid), 0) << ReadLog(u"Hoster") << ReadLog(u"Vendrel");
  }

  int RunChild(const std::string& flavour, const std::string& call, const std::string& arg = "",
               uid_t uid = kUser) {
    win32::testing::ChildOptions options;
    options.uid = uid;
    if (uid != 0) options.gid = uid;
    std::vector<std::string> args = {flavour, call};
    if (!arg.empty()) args.push_back(arg);
    return win32::testing::WaitChild(win32::testing::SpawnChild("HollinCall", args, options));
  }

  // Every event that root's list shows.
  json AllEvents(events_test::HollinApi& api) {
    NorvEventListHandle list = api.OpenList(nullptr, nullptr, nullptr, nullptr);
    std::optional<json> page = Page(api, list);
    api.CloseList(list);
    return page ? (*page)["list"] : json::array();
  }
};

TEST_F(EventsStoreTest, FirstStartRecordsTheInstallationOnceAndARestartAddsNone) {
  PrepareMachine();
  pid_t pid = StartEvents();
  events_test::HollinApi api(HOLLIN_32_PATH);
  ASSERT_TRUE(api.ok);
  json events = AllEvents(api);
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["type"], "product_installed");
  EXPECT_EQ(events[0]["begin_time"], kInstallTime);
  EXPECT_EQ(events[0]["importance"], 2);
  EXPECT_EQ(events[0]["category"], 0);
  EXPECT_TRUE(events[0].value("sid", json()).is_null());
  EXPECT_TRUE(std::filesystem::is_regular_file(*win32::ToPosixPath(kEventsDataPath) / "event"));
  StopEvents(pid);

  pid = StartEvents();
  EXPECT_EQ(AllEvents(api).size(), 1u);
  StopEvents(pid);
}

TEST_F(EventsStoreTest, WithoutAnInstallationTimeNoEventIsAdded) {
  PrepareMachine(false);
  pid_t pid = StartEvents();
  events_test::HollinApi api(HOLLIN_64_PATH);
  EXPECT_EQ(AllEvents(api).size(), 0u);
  EXPECT_TRUE(WaitForLog(u"Vendrel", "Cannot add installed event"));
  StopEvents(pid);
}

TEST_F(EventsStoreTest, AccessRulesForAnOrdinaryAccountAndRootInBothFlavours) {
  PrepareMachine();
  pid_t pid = StartEvents();
  events_test::HollinApi api(HOLLIN_32_PATH);
  for (const std::string flavour : {"32", "64"}) {
    SCOPED_TRACE(flavour);
    // Own SID: added; null SID or another account's: refused for the user, done for root.
    EXPECT_EQ(RunChild(flavour, "add-own"), 0);
    EXPECT_EQ(RunChild(flavour, "add-all"), 4);
    EXPECT_EQ(RunChild(flavour, "add-machine"), 4);
    EXPECT_EQ(RunChild(flavour, "raw-add-null-sid"), 4);
    EXPECT_EQ(RunChild(flavour, "add-all", "", 0), 0);
    EXPECT_EQ(RunChild(flavour, "raw-add-null-sid", "", 0), 0);
    EXPECT_EQ(RunChild(flavour, "delete-all"), 4);
  }
  // An ordinary account's event text is bounded (refused before its SID is looked at).
  EXPECT_EQ(RunChild("32", "raw-add-big", "300000"), 1);
  EXPECT_TRUE(LogContains(u"Vendrel", "bytes from S-1-5-21-"));
  EXPECT_EQ(RunChild("32", "raw-add-big", "300000", 0), 0);
  EXPECT_TRUE(LogContains(u"Vendrel", "Caller is not admin"));

  // An all-users event: the user may load it but not change it; an unknown id loads nothing.
  NorvEventHandle event = api.Create(u"for_everyone", 3, 6, nullptr);
  int64_t id = -1;
  ASSERT_EQ(api.AddEventAll(event, &id), 0);
  ASSERT_GT(id, 0);
  api.Free(event);
  for (const std::string flavour : {"32", "64"}) {
    EXPECT_EQ(RunChild(flavour, "update", std::to_string(id)), 4);
    EXPECT_EQ(RunChild(flavour, "load", std::to_string(id)), 0);
    EXPECT_EQ(RunChild(flavour, "load", "999999"), 100);
  }
  // The user's own event: root sees it in no list of its own (lists show the caller's own and
  // all-users events), but may load it.
  for (const json& stored : AllEvents(api))
    EXPECT_TRUE(stored.value("sid", json()).is_null() || stored["sid"] == "S-1-5-18")
        << stored.dump();
  StopEvents(pid);
}

TEST_F(EventsStoreTest, RawRequestEdgeCases) {
  PrepareMachine();
  pid_t pid = StartEvents();
  // A numbered list without a channel needs a list id that is not negative.
  EXPECT_EQ(RawStatus(104, R"({"offset":0,"count":0,"list_id":-1})"), 2);
  EXPECT_EQ(RawStatus(104, R"({"offset":0,"count":0})"), 2);
  EXPECT_EQ(RawStatus(104, R"({"offset":0})"), 2);
  EXPECT_EQ(RawStatus(104, R"({"offset":0,"count":0,"list_id":7})"), 0);
  // Root's list 7 is not the user's, to read or to close.
  EXPECT_EQ(RunChild("32", "raw-page", R"({"offset":0,"count":0,"list_id":7})"), 4);
  EXPECT_EQ(RunChild("32", "raw-close", R"({"list_id":7})"), 4);
  EXPECT_EQ(RunChild("32", "raw-page", R"({"offset":0,"count":0,"list_id":8})"), 0);
  EXPECT_EQ(RunChild("32", "raw-close", R"({"list_id":8})"), 0);
  EXPECT_EQ(RawStatus(105, R"({"list_id":7})"), 0);
  EXPECT_EQ(RawStatus(105, R"({"list_id":12345})"), 0);  // not registered: no error
  // Close without channel or payload, malformed requests, an unknown id.
  EXPECT_EQ(RawStatus(105, ""), 2);
  EXPECT_EQ(RawStatus(105, "[1]"), 2);
  EXPECT_EQ(RawStatus(100, "{"), 1);
  EXPECT_EQ(RawStatus(100, R"({"type":"x"})"), 1);
  EXPECT_EQ(RawStatus(100, R"({"type":"x","importance":true,"category":1,"begin_time":1})"), 1);
  EXPECT_EQ(RawStatus(102, NewEvent(nullptr)), 1);  // no ref_id
  EXPECT_EQ(RawStatus(103, R"({"ref_id":424242})"), 5);
  EXPECT_EQ(RawStatus(102, R"({"ref_id":424242,"type":"x","importance":1,"category":1,)"
                           R"("begin_time":1})"),
            5);
  // An empty payload of any type but 105, and unknown types, get no answer at all.
  EXPECT_FALSE(Raw(103, "").has_value());
  EXPECT_FALSE(Raw(100, "").has_value());
  EXPECT_FALSE(Raw(107, R"({"ref_id":1})").has_value());
  EXPECT_TRUE(LogContains(u"Vendrel", "Invalid message parameters for type: 103"));
  // Update keeps the stored owner and answers 0; the store is still serving.
  std::optional<json> added = Raw(100, NewEvent(nullptr));
  ASSERT_TRUE(added);
  int64_t id = (*added)["data"]["ref_id"];
  json update = json::parse(NewEvent("S-1-5-21-1-2-3-4"));
  update["ref_id"] = id;
  update["end_time"] = 500;
  EXPECT_EQ(RawStatus(102, update.dump()), 0);
  std::optional<json> loaded = Raw(103, json{{"ref_id", id}}.dump());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["data"]["end_time"], 500);
  EXPECT_TRUE((*loaded)["data"]["sid"].is_null());
  EXPECT_EQ((*loaded)["data"]["ref_id"], id);
  StopEvents(pid);
}

TEST_F(EventsStoreTest, OpenListsAreBoundedPerAccountAndInAll) {
  PrepareMachine();
  pid_t pid = StartEvents();
  // An ordinary account: 64 lists, the 65th refused.
  EXPECT_EQ(RunChild("32", "raw-pages", "1000 64"), 0);
  EXPECT_EQ(RunChild("32", "raw-pages", "1064 1"), 1);
  EXPECT_TRUE(LogContains(u"Vendrel", "Too many open lists"));
  // A list already open is still served; closing one makes room again.
  EXPECT_EQ(RunChild("32", "raw-page", R"({"offset":0,"count":0,"list_id":1003})"), 0);
  EXPECT_EQ(RunChild("32", "raw-close", R"({"list_id":1003})"), 0);
  EXPECT_EQ(RunChild("32", "raw-pages", "1064 1"), 0);
  // Administrators have no bound of their own; the last 64 of the 1,024 lists are theirs alone.
  for (int i = 0; i < 1024 - 64 - 64; ++i)
    ASSERT_EQ(RawStatus(104, json{{"offset", 0}, {"count", 1}, {"list_id", i}}.dump()), 0) << i;
  EXPECT_EQ(RunChild("32", "raw-page", R"({"offset":0,"count":0,"list_id":1003})"), 1);
  for (int i = 1024 - 64 - 64; i < 1024 - 64; ++i)
    ASSERT_EQ(RawStatus(104, json{{"offset", 0}, {"count", 1}, {"list_id", i}}.dump()), 0) << i;
  EXPECT_EQ(RawStatus(104, R"({"offset":0,"count":0,"list_id":5000})"), 1);
  EXPECT_EQ(RawStatus(104, R"({"offset":0,"count":0,"list_id":3})"), 0);
  StopEvents(pid);
}

TEST_F(EventsStoreTest, CallbackListsReceiveHintsWithTheirWindowBits) {
  PrepareMachine();
  pid_t pid = StartEvents();
  events_test::HollinApi api32(HOLLIN_32_PATH);
  events_test::HollinApi api64(HOLLIN_64_PATH);
  ASSERT_TRUE(api32.ok && api64.ok);
  Received first, second;
  NorvEventListHandle list32 = api32.OpenList(nullptr, &Received::Callback, &first, nullptr);
  NorvEventListHandle list64 = api64.OpenList(nullptr, &Received::Callback, &second, nullptr);
  // A numbered list is open too; it never gets a notification.
  NorvEventListHandle numbered = api32.OpenList(nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(list32 && list64 && numbered);
  ASSERT_TRUE(Page(api32, list32));  // window: the installation event (begin_time kInstallTime)
  ASSERT_TRUE(Page(api64, list64));
  ASSERT_TRUE(Page(api32, numbered));

  // Newer than the window's first event: 0x40; older than its first (and last): 0x20.
  NorvEventHandle event = api32.Create(u"newer", 1, 1, nullptr);
  ASSERT_EQ(api32.SetTimestamps(event, kInstallTime + 10, kInstallTime + 10), 0);
  int64_t newer = 0;
  ASSERT_EQ(api32.AddEventAll(event, &newer), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return first.Count() == 1 && second.Count() == 1; }));
  EXPECT_EQ(first.hints[0], 0x41u);
  EXPECT_EQ(first.refIds[0], newer);
  ASSERT_EQ(api32.UpdateEvent(event, newer), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return first.Count() == 2 && second.Count() == 2; }));
  EXPECT_EQ(first.hints[1], 0x42u);
  api32.Free(event);

  event = api64.Create(u"older", 1, 1, nullptr);
  ASSERT_EQ(api64.SetTimestamps(event, 10, 10), 0);
  ASSERT_EQ(api64.AddEventAll(event, nullptr), 0);
  api64.Free(event);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return first.Count() == 3 && second.Count() == 3; }));
  EXPECT_EQ(second.hints[2], 0x21u);

  // A delete-all reaches every callback list, without a ref id.
  ASSERT_EQ(api32.DeleteAllEvents(), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return first.Count() == 4 && second.Count() == 4; }));
  EXPECT_EQ(first.hints[3] & 0x0Fu, 4u);
  EXPECT_EQ(second.hints[3] & 0x0Fu, 4u);
  EXPECT_EQ(first.refIds[3], -1);
  EXPECT_EQ(second.refIds[3], -1);
  EXPECT_EQ(Page(api32, numbered).value()["total"], 0);
  EXPECT_FALSE(LogContains(u"Vendrel", "'FC_"));

  // A closed list hears nothing more.
  EXPECT_EQ(api32.CloseList(list32), 0);
  event = api64.Create(u"after_close", 1, 1, nullptr);
  ASSERT_EQ(api64.AddEventAll(event, nullptr), 0);
  api64.Free(event);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return second.Count() == 5; }));
  EXPECT_EQ(first.Count(), 4u);
  EXPECT_EQ(api64.CloseList(list64), 0);
  EXPECT_EQ(api32.CloseList(numbered), 0);
  StopEvents(pid);
}

TEST_F(EventsStoreTest, AListOfAKilledProcessIsDroppedAfterOneFailedNotification) {
  PrepareMachine();
  pid_t pid = StartEvents();
  events_test::HollinApi api(HOLLIN_32_PATH);
  // Root's own list, whose channel (the first of the machine's callback channels) makes the
  // callback namespace, as the machine's services do before any user's process runs.
  Received received;
  NorvEventListHandle list = api.OpenList(nullptr, &Received::Callback, &received, nullptr);
  ASSERT_TRUE(Page(api, list));
  std::string mark = MarkFolder() + "/ready";
  win32::testing::ChildOptions options;
  options.uid = kUser;
  options.gid = kUser;
  pid_t child = win32::testing::SpawnChild("HollinCall", {"32", "list-and-wait", mark}, options);
  int status = 0;
  pid_t ended = 0;
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        if (ended == 0) ended = ::waitpid(child, &status, WNOHANG);
        return std::filesystem::exists(mark) || ended != 0;
      },
      30000));
  ASSERT_EQ(ended, 0) << "the list's process ended with " << WEXITSTATUS(status);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);

  // Root's list goes on receiving while the dead one is dropped after its first failure.
  for (int i = 0; i < 3; ++i) {
    NorvEventHandle event = api.Create(u"after_kill", 1, 1, nullptr);
    ASSERT_EQ(api.AddEventAll(event, nullptr), 0);
    api.Free(event);
  }
  ASSERT_TRUE(win32::testing::WaitFor([&] { return received.Count() == 3; }));
  EXPECT_EQ(CountInLog(u"Vendrel", "Sending notification to"), 1u) << ReadLog(u"Vendrel");
  // Its next page request registers a list again.
  ASSERT_TRUE(Page(api, list));
  EXPECT_EQ(api.CloseList(list), 0);
  StopEvents(pid);
}

// Another account's forgery: a list notification of a new event (ref id 777) to every callback
// server of the process args[0]; 0 when one took the message.
TOLM_TEST_CHILD(ForgeListNotification) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "bexlo-%x-", static_cast<unsigned>(std::stoi(args.at(0))));
  const std::string text =
      R"({"event":{"category":1,"type":"forged","importance":1,"begin_time":1,"ref_id":777},)"
      R"("hint":65})";
  int delivered = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(win32::machine::Root() / "bexlo" / "callback")) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.find('.') != std::string::npos) continue;
    BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
    if (BexloSend(name.c_str(), BEXLO_SCOPE_CALLBACK, norv::events::kMessageListNotification,
                  text.data(), text.size(), nullptr, &options) == 0)
      ++delivered;
  }
  return delivered > 0 ? 0 : 1;
}

TEST_F(EventsStoreTest, AListNotificationFromAnotherAccountNeverReachesTheCallback) {
  PrepareMachine();
  pid_t pid = StartEvents();
  events_test::HollinApi api(HOLLIN_32_PATH);
  ASSERT_TRUE(api.ok);
  Received received;
  NorvEventListHandle list = api.OpenList(nullptr, &Received::Callback, &received, nullptr);
  ASSERT_TRUE(Page(api, list));
  win32::testing::ChildOptions options;
  options.uid = kUser;
  options.gid = kUser;
  pid_t forger =
      win32::testing::SpawnChild("ForgeListNotification", {std::to_string(::getpid())}, options);
  EXPECT_EQ(win32::testing::WaitChild(forger, 30000), 0);
  // The store's own notification of a real event is the first and only one the list hears.
  NorvEventHandle event = api.Create(u"real", 1, 1, nullptr);
  ASSERT_EQ(api.AddEventAll(event, nullptr), 0);
  api.Free(event);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return received.Count() >= 1; }));
  ASSERT_EQ(received.Count(), 1u);
  {
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_NE(received.refIds[0], 777);
  }
  EXPECT_EQ(api.CloseList(list), 0);
  StopEvents(pid);
}

// Another account's folder in C:\Windows\Temp (which every account may write to), open to all.
TOLM_TEST_CHILD(TempFolderOfAnotherAccount) {
  std::filesystem::path folder = *win32::ToPosixPath(u"C:\\Windows\\Temp\\svc");
  return ::mkdir(folder.c_str(), 0777) == 0 && ::chmod(folder.c_str(), 0777) == 0 ? 0 : 1;
}

// The data folder itself is root's and closed, but a folder on its way is another account's, which
// could swap the data folder for one of its own at any time.
TEST_F(EventsStoreTest, ADataFolderBelowAnotherAccountsFolderIsRefused) {
  ::chmod(root().c_str(), 0755);
  pid_t child =
      win32::testing::SpawnChild("TempFolderOfAnotherAccount", {}, {.uid = kUser, .gid = kUser});
  ASSERT_EQ(win32::testing::WaitChild(child, 20000), 0);
  std::filesystem::path data = *win32::ToPosixPath(u"C:\\Windows\\Temp\\svc\\Events");
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  PrepareMachine(true, u"C:\\Windows\\Temp\\svc\\Events");
  pid_t pid = StartGarrow({"-app"});
  ASSERT_TRUE(WaitForLog(u"Hoster", "[100\\Vendrel] PluginMain << return failed"))
      << ReadLog(u"Hoster");
  EXPECT_TRUE(LogContains(u"Vendrel", "Brevick::OpenDatabase: Refusing data folder"))
      << ReadLog(u"Vendrel");
  EXPECT_TRUE(LogContains(u"Vendrel", "it belongs to another account")) << ReadLog(u"Vendrel");
  EXPECT_FALSE(std::filesystem::exists(data / "event"));
  StopEvents(pid);
}

TEST_F(EventsStoreTest, StoreDownGivesServiceUnavailable) {
  for (const char* path : {HOLLIN_32_PATH, HOLLIN_64_PATH}) {
    events_test::HollinApi api(path);
    ASSERT_TRUE(api.ok);
    NorvEventHandle event = api.Create(u"nobody_listens", 1, 1, nullptr);
    int64_t id = 0;
    EXPECT_EQ(api.AddEventAll(event, &id), 3);
    EXPECT_EQ(api.AddEvent(event, nullptr, &id), 3);
    EXPECT_EQ(api.UpdateEvent(event, 1), 3);
    NorvEventHandle loaded = reinterpret_cast<NorvEventHandle>(1);
    EXPECT_EQ(api.LoadEvent(1, &loaded), 3);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(api.DeleteAllEvents(), 3);
    NorvEventListHandle list = api.OpenList(nullptr, nullptr, nullptr, nullptr);
    int result = 0;
    EXPECT_FALSE(Page(api, list, 0, 0, &result));
    EXPECT_EQ(result, 3);
    EXPECT_EQ(api.CloseList(list), 0);
    api.Free(event);
  }
}

TEST_F(EventsStoreTest, ClientLibraryEdgeCases) {
  PrepareMachine();
  pid_t pid = StartEvents();
  for (const char* path : {HOLLIN_32_PATH, HOLLIN_64_PATH}) {
    SCOPED_TRACE(path);
    events_test::HollinApi api(path);
    ASSERT_TRUE(api.ok);
    int error = -1;
    EXPECT_EQ(api.Create(nullptr, 1, 1, &error), nullptr);
    EXPECT_EQ(error, 2);
    EXPECT_EQ(api.Create(u"", 1, 1, &error), nullptr);
    EXPECT_EQ(error, 2);
    EXPECT_EQ(api.Free(nullptr), 2);
    EXPECT_EQ(std::u16string(api.ErrorAsString(5)), u"InvalidId");
    EXPECT_EQ(std::u16string(api.ErrorAsString(77)), u"Unknown");

    NorvEventHandle event = api.Create(u"edge", 3, 6, &error);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(api.SetTimestamps(event, 50, 50), 0);
    EXPECT_EQ(api.SetTimestamps(event, 50, 49), 2);
    EXPECT_EQ(api.SetProperty(event, u"MISSING", nullptr), 0);
    EXPECT_EQ(api.SetProperty(event, u"NAME", u"first"), 0);
    EXPECT_EQ(api.SetProperty(event, u"NAME", u"second"), 0);
    EXPECT_EQ(api.SetProperty(event, u"", u"x"), 2);
    EXPECT_EQ(api.SetAction(event, 4, 0, "a;LA;b", "[1,2"), 2);
    EXPECT_EQ(api.SetAction(event, 3, 0, "a;la;b", nullptr), 2);
    EXPECT_EQ(api.SetAction(event, 1, 0, "", nullptr), 2);
    EXPECT_EQ(api.SetAction(event, 4, 7, "a;NS;b", nullptr), 0);
    NorvEventRecordHandle record = api.CreateRecord();
    EXPECT_EQ(api.RecordSetProperty(record, u"col", u"one"), 0);
    EXPECT_EQ(api.RecordSetProperty(record, u"col", u"two"), 0);
    EXPECT_EQ(api.RecordSetProperty(record, u"col", nullptr), 2);
    EXPECT_EQ(api.AddRecord(event, record), 0);
    EXPECT_EQ(api.AddRecord(nullptr, record), 2);
    EXPECT_EQ(api.FreeRecord(record), 0);
    EXPECT_EQ(api.AddEvent(nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(api.UpdateEvent(event, -1), 2);
    EXPECT_EQ(api.LoadEvent(-1, nullptr), 2);
    int64_t id = 0;
    ASSERT_EQ(api.AddEventAll(event, &id), 0);
    api.Free(event);

    NorvEventHandle loaded = nullptr;
    EXPECT_EQ(api.LoadEvent(id, &loaded), 0);
    EXPECT_NE(loaded, nullptr);
    api.Free(loaded);
    EXPECT_EQ(api.LoadEvent(987654, &loaded), 0);
    EXPECT_EQ(loaded, nullptr);

    // Count 0 reads every event from the first whatever the offset; the stored event keeps the
    // first values.
    NorvEventListHandle list = api.OpenList(nullptr, nullptr, nullptr, &error);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(api.GetEvents(list, 0, 0, nullptr, nullptr), 2);
    std::optional<json> page = Page(api, list, 5, 0);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->contains("offset"));
    EXPECT_EQ((*page)["count"], (*page)["total"]);
    json stored;
    for (const json& item : (*page)["list"])
      if (item["ref_id"] == id) stored = item;
    ASSERT_TRUE(stored.is_object()) << page->dump();
    EXPECT_EQ(stored["parameters"], json({{"NAME", "first"}}));
    EXPECT_EQ(stored["table"], json::parse(R"([{"col":"one"}])"));
    EXPECT_EQ(stored["action"], json::parse(R"({"context":"a;NS;b","flags":7,"parameters":null,)"
                                            R"("type":4})"));
    EXPECT_EQ(stored["begin_time"], 50);
    std::optional<json> one = Page(api, list, 0, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["offset"], 0);
    EXPECT_EQ((*one)["count"], 1);
    EXPECT_EQ(api.CloseList(list), 0);
    EXPECT_EQ(api.CloseList(nullptr), 2);
  }
  StopEvents(pid);
}

TEST_F(EventsStoreTest, AnsweredAddsSurviveASigkillOfTheHost) {
  PrepareMachine();
  pid_t pid = StartEvents();
  events_test::HollinApi api(HOLLIN_64_PATH);
  std::vector<int64_t> ids;
  for (int i = 0; i < 50; ++i) {
    NorvEventHandle event = api.Create(u"durable", 1, 1, nullptr);
    int64_t id = 0;
    ASSERT_EQ(api.AddEventAll(event, &id), 0);
    api.Free(event);
    ids.push_back(id);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(WaitGarrow(pid, 10000), 128 + SIGKILL);

  pid = StartEvents();
  for (int64_t id : ids) {
    NorvEventHandle loaded = nullptr;
    ASSERT_EQ(api.LoadEvent(id, &loaded), 0);
    EXPECT_NE(loaded, nullptr) << id;
    if (loaded != nullptr) api.Free(loaded);
  }
  EXPECT_EQ(AllEvents(api).size(), ids.size() + 1);  // and the installation event, once
  StopEvents(pid);
}

TEST_F(EventsStoreTest, AnOrdinaryAccountKeepsItsNewestEventsWithinItsBound) {
  PrepareMachine();
  SetPluginDword(100, u"Vendrel", u"MaxEventsPerAccount", 5);
  pid_t pid = StartEvents();
  // Trimmed at the account's first add and at every 64th after it: 70 adds keep the 5 newest of
  // the first 65 and the 5 that followed.
  EXPECT_EQ(RunChild("32", "add-many", "70"), 0);
  EXPECT_EQ(RunChild("64", "count"), 5 + 5 + 1);  // and the installation event
  EXPECT_TRUE(LogContains(u"Vendrel", "removed its 60 oldest")) << ReadLog(u"Vendrel");
  // Root's events are not bounded by it.
  events_test::HollinApi api(HOLLIN_32_PATH);
  for (int i = 0; i < 8; ++i) {
    NorvEventHandle event = api.Create(u"root_many", 1, 1, nullptr);
    ASSERT_EQ(api.AddEventAll(event, nullptr), 0);
    api.Free(event);
  }
  EXPECT_EQ(AllEvents(api).size(), 9u);
  StopEvents(pid);
}
