// The action-center client library Ambrel against the settings store in a real Garrow: building
// messages, posting from handles and from records of every size, the stored form, updates and
// resolution, a list another writer changed between posts, queries, clean-up, popup blockers, popup
// requests to sessions' action centers (run as the sessions' users), callers of another account,
// the store stopped, and posts of two processes into the machine-wide list at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ambrel/action_center_api.h"
#include "ambrel_fixture.h"
#include "norv/string.h"
#include "win32/sync.h"
#include "win32/wts.h"

namespace {

using ambrel_test::json;
using ambrel_test::kMachine;
using ambrel_test::kOtherUser;
using ambrel_test::kUser;
using ambrel_test::Received;
using ambrel_test::Utf16Bytes;

constexpr char16_t kMessagesLock[] = u"Global\\NorvTolmActionCenterMessagesLock";

std::u16string Wide(const std::string& text) { return NorvString::Utf8ToWide(text); }

// A message handle released at the end of the scope.
struct Message {
  explicit Message(const char16_t* id, int family = 100)
      : handle(NorvTolmActionCenterApi_CreateStandardMessage(id, family)) {}
  ~Message() { NorvTolmActionCenterApi_DeleteMessage(handle); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  NorvActionCenterMessage handle;
};

// A complete message of the id.
void Fill(const Message& message, int importance = 3, int flags = 0) {
  EXPECT_EQ(NorvTolmActionCenterApi_MessageSetImportance(message.handle, importance), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_MessageSetTitle(message.handle, u"Protection is off"), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_MessageSetHtmlContent(message.handle, u"<b>Turn it on</b>"), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_MessageSetFlags(message.handle, flags), 0);
}

// Posts a complete message from records: 0 or Ambrel's result.
int PostRecord(const char16_t* account, const std::u16string& id) {
  ActionCenterDescription description{sizeof(ActionCenterDescription), 1, 0, {0, 0}, nullptr};
  ActionCenterStandardContent content{
      sizeof(ActionCenterStandardContent), u"Title", u"<p>Body</p>", nullptr, nullptr, nullptr};
  return NorvTolmActionCenterApi_ShowMessageSID(account, id.c_str(), 3, 100, &description,
                                                &content);
}

const json* FindStored(const json& list, const std::string& id) {
  for (const json& element : list)
    if (element.value("id", "") == id) return &element;
  return nullptr;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// One export called in a child process (args: the call, its argument), exiting with its result.
TOLM_TEST_CHILD(AmbrelCall) {
  const std::string& call = args.at(0);
  std::u16string argument = Wide(args.size() > 1 ? args[1] : "");
  if (call == "post-all") return PostRecord(kMachine, argument);
  if (call == "post-own") return PostRecord(u"", argument);
  if (call == "post-null-account") return PostRecord(nullptr, argument);
  if (call == "cleanup") return NorvTolmActionCenterApi_Cleanup(nullptr);
  if (call == "popup-all")
    return NorvTolmActionCenterApi_RequestPopupAll(argument.c_str(), nullptr);
  if (call == "popup") return NorvTolmActionCenterApi_RequestPopup(argument.c_str(), nullptr);
  if (call == "close") return NorvTolmActionCenterApi_RequestClose(nullptr, nullptr);
  if (call == "disable") return NorvTolmActionCenterApi_DisablePopup(argument.c_str(), nullptr);
  if (call == "show-user-null") {
    Message message(argument.c_str());
    Fill(message);
    return NorvTolmActionCenterApi_ShowUser(nullptr, message.handle);
  }
  return 100;
}

// Posts `count` messages "<prefix><i>" into the machine-wide list (args: prefix, count); exits with
// the number of failed posts.
TOLM_TEST_CHILD(AmbrelPostMany) {
  int count = std::stoi(args.at(1));
  int failed = 0;
  for (int i = 0; i < count; ++i)
    if (PostRecord(kMachine, Wide(args.at(0) + std::to_string(i))) != 0) ++failed;
  return std::min(failed, 100);
}

// Blocks popups for `count` requesters "<prefix><i>" (args: prefix, count); exits with the number
// of failed calls.
TOLM_TEST_CHILD(AmbrelBlockMany) {
  int count = std::stoi(args.at(1));
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    std::u16string requester = Wide(args.at(0) + std::to_string(i));
    if (NorvTolmActionCenterApi_DisablePopup(requester.c_str(), nullptr) != 0) ++failed;
  }
  return std::min(failed, 100);
}

// Posts into the machine-wide list (keeping the list's mutex open, as the library does for the
// process), then marks the file (args: path) and stays until it is ended.
TOLM_TEST_CHILD(AmbrelPostAndStay) {
  if (PostRecord(kMachine, u"stay") != 0) return 1;
  int fd = ::open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  ::close(fd);
  for (;;) ::pause();
}

// Opens the machine-wide list's mutex: 0 when it could, 5 when access was denied, else 1.
TOLM_TEST_CHILD(AmbrelOpenLock) {
  HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kMessagesLock);
  if (mutex != nullptr) return 0;
  return GetLastError() == ERROR_ACCESS_DENIED ? 5 : 1;
}

// Takes the machine-wide list's mutex and ends without letting it go (an abandoned owner).
TOLM_TEST_CHILD(AmbrelAbandonLock) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMessagesLock);
  if (mutex == nullptr || WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return 2;
  ::_exit(0);
}

namespace {

class AmbrelTest : public ambrel_test::AmbrelTest {};

TEST(AmbrelBuilding, NullsAndBadValuesGiveInvalidArgument) {
  EXPECT_EQ(NorvTolmActionCenterApi_CreateStandardMessage(nullptr, 100), nullptr);
  EXPECT_EQ(NorvTolmActionCenterApi_CreateStandardMessage(u"", 100), nullptr);
  EXPECT_EQ(NorvTolmActionCenterApi_CreateStandardMessage(u"id", 0), nullptr);
  NorvTolmActionCenterApi_DeleteMessage(nullptr);
  Message message(u"id");
  ASSERT_NE(message.handle, nullptr);
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"title on null", NorvTolmActionCenterApi_MessageSetTitle(nullptr, u"t"), 4},
      {"null title", NorvTolmActionCenterApi_MessageSetTitle(message.handle, nullptr), 4},
      {"null html", NorvTolmActionCenterApi_MessageSetHtmlContent(message.handle, nullptr), 4},
      {"null help id", NorvTolmActionCenterApi_MessageSetHelpId(message.handle, nullptr), 4},
      {"importance 0", NorvTolmActionCenterApi_MessageSetImportance(message.handle, 0), 4},
      {"importance on null", NorvTolmActionCenterApi_MessageSetImportance(nullptr, 3), 4},
      {"flags on null", NorvTolmActionCenterApi_MessageSetFlags(nullptr, 3), 4},
      {"icon on null", NorvTolmActionCenterApi_MessageSetCustomIcon(nullptr, u"C:\\i.ico"), 4},
      {"remove buttons on null", NorvTolmActionCenterApi_MessageRemoveButtons(nullptr), 4},
      {"button on null",
       NorvTolmActionCenterApi_MessageAddButton(nullptr, u"L", 0, 5, u"C;US;1", nullptr), 4},
      {"button, type 5, Chan;US;7",
       NorvTolmActionCenterApi_MessageAddButton(message.handle, u"Open", 0, 5, u"Chan;US;7",
                                                nullptr),
       0},
      {"button, type 5, Chan;XY;7",
       NorvTolmActionCenterApi_MessageAddButton(message.handle, u"Open", 0, 5, u"Chan;XY;7",
                                                nullptr),
       4},
      {"button, type 0",
       NorvTolmActionCenterApi_MessageAddButton(message.handle, u"Open", 0, 0, u"Chan;US;7",
                                                nullptr),
       4},
      {"button, null label",
       NorvTolmActionCenterApi_MessageAddButton(message.handle, nullptr, 0, 3, u"x", nullptr), 4},
      {"button, empty label",
       NorvTolmActionCenterApi_MessageAddButton(message.handle, u"", 0, 3, u"x", u"p"), 4},
      {"button, null context",
       NorvTolmActionCenterApi_MessageAddButton(message.handle, u"L", 0, 3, nullptr, nullptr), 4},
      {"button, empty context",
       NorvTolmActionCenterApi_MessageAddButton(message.handle, u"L", 0, 3, u"", nullptr), 4},
      {"button, type 3",
       NorvTolmActionCenterApi_MessageAddButton(message.handle, u"L", 0, 3, u"x", u"p"), 0},
      {"show null handle", NorvTolmActionCenterApi_ShowUser(nullptr, nullptr), 4},
      {"show all null handle", NorvTolmActionCenterApi_ShowAll(nullptr), 4},
      {"exists, null id",
       NorvTolmActionCenterApi_DoesMessageExist(nullptr, nullptr, nullptr, nullptr), 4},
      {"exists all, null out", NorvTolmActionCenterApi_DoesMessageExistAll(u"id", nullptr, nullptr),
       4},
      {"disable null", NorvTolmActionCenterApi_DisablePopup(nullptr, nullptr), 4},
      {"enable null", NorvTolmActionCenterApi_EnablePopup(nullptr, nullptr), 4},
      {"show records, null id",
       NorvTolmActionCenterApi_ShowMessageSID(u"", nullptr, 3, 100, nullptr, nullptr), 4},
      {"show records, null records",
       NorvTolmActionCenterApi_ShowMessageUser(u"id", 3, 100, nullptr, nullptr), 4},
      {"remove family", NorvTolmActionCenterApi_RemoveAllMessagesFromFamily(100), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.expected);
  }
  NorvTolmActionCenterApi_InitializeDelayLoading();
}

TEST_F(AmbrelTest, IncompleteMessagesAreRefusedAndNothingIsWritten) {
  Message message(u"no.html");
  EXPECT_EQ(NorvTolmActionCenterApi_MessageSetImportance(message.handle, 3), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_MessageSetTitle(message.handle, u"Title"), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_ShowUser(nullptr, message.handle), 8);
  EXPECT_EQ(NorvTolmActionCenterApi_ShowAll(message.handle), 8);

  ActionCenterDescription description{24, 1, 0, {0, 0}, nullptr};
  ActionCenterStandardContent noTitle{24, nullptr, u"<p>Body</p>", nullptr, nullptr, nullptr};
  EXPECT_EQ(
      NorvTolmActionCenterApi_ShowMessageSID(u"", u"no.title", 3, 100, &description, &noTitle), 4);
  ActionCenterDescription wrongType{24, 2, 0, {0, 0}, nullptr};
  ActionCenterStandardContent content{24, u"Title", u"<p>Body</p>", nullptr, nullptr, nullptr};
  EXPECT_EQ(NorvTolmActionCenterApi_ShowMessageAll(u"type.2", 3, 100, &wrongType, &content), 4);
  ActionCenterButton unlabelled{24, nullptr, 3, u"x", 0, nullptr};
  ActionCenterStandardContent badButton{24,      u"Title", u"<p>Body</p>",
                                        nullptr, nullptr,  &unlabelled};
  EXPECT_EQ(NorvTolmActionCenterApi_ShowMessageAll(u"bad.button", 3, 100, &description, &badButton),
            4);
  ActionCenterIcon iconWithoutPath{1, nullptr};
  ActionCenterStandardContent badIcon{24,      u"Title", u"<p>Body</p>", &iconWithoutPath,
                                      nullptr, nullptr};
  EXPECT_EQ(NorvTolmActionCenterApi_ShowMessageAll(u"bad.icon", 3, 100, &description, &badIcon), 4);
  EXPECT_EQ(ReadValue(kMachine, ambrel_test::kMessagesPath), std::nullopt);
}

TEST_F(AmbrelTest, RecordSizesTellWhichFieldsAreRead) {
  ActionCenterButton first{24, u"First", 5, u"Chan;LA;1", 2, u"one"};
  ActionCenterButton second{24, u"Second", 0, nullptr, 1, nullptr};
  ActionCenterIcon icon{1, u"C:\\icon.ico"};
  // Content sizes 0 to 64: below 12 the title or the html is left out (4); 12 gives title and
  // html only, 16 adds the icon, 20 the button at offset 16, 24 and beyond the one at offset 20
  // too (added first).
  for (uint32_t size = 0; size <= 64; ++size) {
    SCOPED_TRACE(size);
    ActionCenterDescription description{24, 1, 0, {0, 0}, nullptr};
    ActionCenterStandardContent content{size, u"Title", u"<p>Body</p>", &icon, &second, &first};
    std::u16string id = u"content." + Wide(std::to_string(size));
    int result =
        NorvTolmActionCenterApi_ShowMessageSID(u"", id.c_str(), 3, 100, &description, &content);
    EXPECT_EQ(result, size < 12 ? 4 : 0);
  }
  json list = StoredMessages(kMachine);
  EXPECT_EQ(list.size(), 53u);
  for (uint32_t size = 12; size <= 64; ++size) {
    SCOPED_TRACE(size);
    const json* stored = FindStored(list, "content." + std::to_string(size));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->contains("icon_data"), size >= 16);
    std::vector<std::string> labels;
    for (const json& button : stored->value("button_data", json::array()))
      labels.push_back(button["label"]);
    std::vector<std::string> expected;
    if (size >= 24) expected.push_back("First");
    if (size >= 20) expected.push_back("Second");
    EXPECT_EQ(labels, expected);
  }
  // A button record is read as far as its size goes: 12 gives the label and type but no context,
  // which leaves a type-5 button (and so the message) invalid.
  ActionCenterButton shortButton{12, u"Short", 5, u"Chan;LA;1", 2, u"one"};
  ActionCenterStandardContent withShort{24,      u"Title", u"<p>Body</p>",
                                        nullptr, nullptr,  &shortButton};
  ActionCenterDescription description{24, 1, 0, {0, 0}, nullptr};
  EXPECT_EQ(
      NorvTolmActionCenterApi_ShowMessageAll(u"short.button", 3, 100, &description, &withShort), 4);
  // Description sizes: the type is read whatever the size; flags from 12, the help id from 24.
  ActionCenterStandardContent content{24, u"Title", u"<p>Body</p>", nullptr, nullptr, nullptr};
  for (uint32_t size : {0u, 8u, 12u, 20u, 23u, 24u, 64u}) {
    SCOPED_TRACE(size);
    ActionCenterDescription described{size, 1, 16, {7, 7}, u"help.page"};
    std::u16string id = u"description." + Wide(std::to_string(size));
    ASSERT_EQ(NorvTolmActionCenterApi_ShowMessageAll(id.c_str(), 3, 100, &described, &content), 0);
    json messages = StoredMessages(kMachine);
    const json* stored = FindStored(messages, "description." + std::to_string(size));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ((*stored)["flags"], size >= 12 ? 16 : 0);
    EXPECT_EQ((*stored)["help_id"], size >= 24 ? "help.page" : "");
  }
}

TEST_F(AmbrelTest, PostedMessageIsStoredKeyForKey) {
  Message message(u"scanner.outdated", 1400);
  Fill(message, 2, 17);
  EXPECT_EQ(NorvTolmActionCenterApi_MessageSetHelpId(message.handle, u"help-12"), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_MessageSetCustomIcon(message.handle, u"C:\\Norvane\\w.ico"), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_MessageAddButton(message.handle, u"Update", 1, 5,
                                                     u"UPDATER;NS;4", u"{\"now\":1}"),
            0);
  EXPECT_EQ(
      NorvTolmActionCenterApi_MessageAddButton(message.handle, u"Later", 2, 2, u"later", nullptr),
      0);
  int64_t before = Now();
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(message.handle), 0);
  int64_t after = Now();
  json list = StoredMessages(kMachine);
  ASSERT_EQ(list.size(), 1u);
  json stored = list[0];
  int64_t stamp = stored["display_timestamp"];
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  stored.erase("display_timestamp");
  EXPECT_EQ(stored, json::parse(R"({"id":"scanner.outdated","importance":2,"type":1,"flags":17,
      "title":"Protection is off","html_content":"<b>Turn it on</b>","help_id":"help-12",
      "family_id":1400,
      "button_data":[{"label":"Update","flags":1,"action_type":5,"action_context":"UPDATER;NS;4",
                      "action_params":"{\"now\":1}"},
                     {"label":"Later","flags":2,"action_type":2,"action_context":"later",
                      "action_params":""}],
      "icon_data":{"path_type":1,"path":"C:\\Norvane\\w.ico"}})"));
  // The handle stays usable: without the icon and buttons it is posted again in place.
  EXPECT_EQ(NorvTolmActionCenterApi_MessageSetCustomIcon(message.handle, nullptr), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_MessageRemoveButtons(message.handle), 0);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(message.handle), 0);
  list = StoredMessages(kMachine);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("icon_data"));
  EXPECT_FALSE(list[0].contains("button_data"));
  EXPECT_EQ(list[0]["display_timestamp"], stamp);
}

TEST_F(AmbrelTest, UpdatesKeepOrRenewTheTimeAndResolvedPostsNeedAStoredId) {
  // A stored list as another writer left it: times far in the past.
  json seeded = json::array();
  for (const char* id : {"live.keep", "live.renew", "resolved.old", "other"}) {
    seeded.push_back({{"id", id},
                      {"importance", std::string(id) == "resolved.old" ? 6 : 3},
                      {"type", 1},
                      {"flags", 0},
                      {"title", "t"},
                      {"html_content", "h"},
                      {"help_id", ""},
                      {"display_timestamp", 1000},
                      {"family_id", 7}});
  }
  ASSERT_EQ(WriteValue(kMachine, ambrel_test::kMessagesPath, seeded), 0);
  struct Case {
    const char16_t* id;
    int importance;
    int flags;
    bool renewed;
  } cases[] = {
      {u"live.keep", 2, 0, false},
      {u"live.renew", 2, 4, true},
      {u"resolved.old", 3, 0, true},
      {u"other", 6, 0, false},  // resolving keeps the old time
  };
  int64_t before = Now();
  for (const Case& c : cases) {
    Message message(c.id);
    Fill(message, c.importance, c.flags);
    EXPECT_EQ(NorvTolmActionCenterApi_ShowAll(message.handle), 0);
  }
  json list = StoredMessages(kMachine);
  ASSERT_EQ(list.size(), 4u);
  for (const Case& c : cases) {
    std::string id = NorvString::WideToUtf8(c.id);
    SCOPED_TRACE(id);
    const json* stored = FindStored(list, id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ((*stored)["importance"], c.importance);
    EXPECT_EQ((*stored)["title"], "Protection is off");
    if (c.renewed)
      EXPECT_GE((*stored)["display_timestamp"].get<int64_t>(), before);
    else
      EXPECT_EQ((*stored)["display_timestamp"], 1000);
  }
  // The list keeps its order: ids sorted as loaded, replaced in place.
  EXPECT_EQ(list[0]["id"], "live.keep");
  EXPECT_EQ(list[3]["id"], "resolved.old");

  // A resolved message whose id is not stored: 0 and nothing written.
  Message unknown(u"never.posted");
  Fill(unknown, 6);
  EXPECT_EQ(NorvTolmActionCenterApi_ShowAll(unknown.handle), 0);
  EXPECT_EQ(StoredMessages(kMachine), list);
  EXPECT_EQ(NorvTolmActionCenterApi_ShowUser(ambrel_test::AmbrelTest::UserSid(kUser).c_str(),
                                             unknown.handle),
            0);
  EXPECT_EQ(ReadValue(UserSid(kUser), ambrel_test::kMessagesPath), std::nullopt);
}

TEST_F(AmbrelTest, ExistenceCountsOnlyLiveMessages) {
  int exists = 7;
  EXPECT_EQ(NorvTolmActionCenterApi_DoesMessageExistAll(u"a", &exists, nullptr), 0);
  EXPECT_EQ(exists, 0);
  Message live(u"live");
  Fill(live);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(live.handle), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_DoesMessageExistAll(u"live", &exists, nullptr), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(NorvTolmActionCenterApi_DoesMessageExist(nullptr, u"live", &exists, nullptr), 0);
  EXPECT_EQ(exists, 1);  // root's own account is the machine's
  Fill(live, 5);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(live.handle), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_DoesMessageExistAll(u"live", &exists, nullptr), 0);
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(StoredMessages(kMachine).size(), 1u);
}

TEST_F(AmbrelTest, AListAnotherWriterChangedIsReadAgainAndAPostMatchesItsStoredForm) {
  Message mine(u"mine");
  Fill(mine);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(mine.handle), 0);
  // Another writer replaces the list this process wrote last.
  ASSERT_EQ(WriteValue(kMachine, ambrel_test::kMessagesPath,
                       json::array({{{"id", "other"},
                                     {"importance", 3},
                                     {"type", 1},
                                     {"title", "t"},
                                     {"html_content", "h"},
                                     {"display_timestamp", 1000},
                                     {"family_id", 7}}})),
            0);
  int exists = 7;
  EXPECT_EQ(NorvTolmActionCenterApi_DoesMessageExistAll(u"mine", &exists, nullptr), 0);
  EXPECT_EQ(exists, 0);
  // An id with an unpaired surrogate is stored with U+FFFD in its place; a later post of the id
  // as stored finds it (keeping its time) as it would when the list is read from the store.
  std::u16string odd = std::u16string(u"odd") + char16_t(0xD800);
  Message first(odd.c_str());
  Fill(first);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(first.handle), 0);
  json list = StoredMessages(kMachine);
  ASSERT_EQ(list.size(), 2u);
  const json* stored = FindStored(list, "odd\xEF\xBF\xBD");
  ASSERT_NE(stored, nullptr) << list.dump();
  int64_t stamp = (*stored)["display_timestamp"];
  Message again(u"odd\uFFFD");
  Fill(again, 2);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(again.handle), 0);
  list = StoredMessages(kMachine);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], "odd\xEF\xBF\xBD");
  EXPECT_EQ(list[0]["importance"], 2);
  EXPECT_EQ(list[0]["display_timestamp"], stamp);
  EXPECT_EQ(list[1]["id"], "other");
  EXPECT_EQ(FindStored(list, "mine"), nullptr);
}

TEST_F(AmbrelTest, CleanupRemovesResolvedMessagesAndFailsWithoutAList) {
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("AmbrelCall", {"cleanup"})), 1);
  Message keep(u"keep");
  Fill(keep);
  Message done(u"done");
  Fill(done);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(keep.handle), 0);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(done.handle), 0);
  Fill(done, 6);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(done.handle), 0);
  ASSERT_EQ(StoredMessages(kMachine).size(), 2u);
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("AmbrelCall", {"cleanup"})), 0);
  json list = StoredMessages(kMachine);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "keep");
  EXPECT_NE(AmbrelLog().find("NorvTolmActionCenterApi_Cleanup: Success"), std::string::npos)
      << AmbrelLog();
  // Another account may not clean the machine's list.
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"cleanup"}, AsUser(kUser))),
            2);
}

TEST_F(AmbrelTest, BlockersAreAddedRenewedAndRemovedAndFamiliesAreLeftAlone) {
  json seeded = json::array({{{"id", "other"}, {"timestamp", 1234}}});
  ASSERT_EQ(WriteValue(kMachine, ambrel_test::kBlockedPath, seeded), 0);
  // Enabling for a requester that never blocked rewrites the list as it was.
  EXPECT_EQ(NorvTolmActionCenterApi_EnablePopup(u"never", nullptr), 0);
  EXPECT_EQ(ReadValue(kMachine, ambrel_test::kBlockedPath), seeded);
  int64_t before = Now();
  EXPECT_EQ(NorvTolmActionCenterApi_DisablePopup(u"scanner", nullptr), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_DisablePopup(u"other", nullptr), 0);
  json blocked = *ReadValue(kMachine, ambrel_test::kBlockedPath);
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0]["id"], "other");
  EXPECT_GE(blocked[0]["timestamp"].get<int64_t>(), before);
  EXPECT_EQ(blocked[1]["id"], "scanner");
  EXPECT_EQ(NorvTolmActionCenterApi_EnablePopup(u"other", nullptr), 0);
  blocked = *ReadValue(kMachine, ambrel_test::kBlockedPath);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]["id"], "scanner");

  Message message(u"family.member", 42);
  Fill(message);
  ASSERT_EQ(NorvTolmActionCenterApi_ShowAll(message.handle), 0);
  json messages = StoredMessages(kMachine);
  EXPECT_EQ(NorvTolmActionCenterApi_RemoveAllMessagesFromFamily(42), 0);
  EXPECT_EQ(StoredMessages(kMachine), messages);
  EXPECT_EQ(ReadValue(kMachine, ambrel_test::kBlockedPath), blocked);
  // Another account may not block the machine's popups.
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"disable", "user"}, AsUser(kUser))),
            2);
  EXPECT_EQ(ReadValue(kMachine, ambrel_test::kBlockedPath), blocked);
}

TEST_F(AmbrelTest, AnotherAccountPostsToItsOwnListButNotTheMachines) {
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "AmbrelCall", {"post-all", "user.to.machine"}, AsUser(kUser))),
            2);
  EXPECT_EQ(ReadValue(kMachine, ambrel_test::kMessagesPath), std::nullopt);
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"post-own", "user.own"}, AsUser(kUser))),
            0);
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "AmbrelCall", {"show-user-null", "user.handle"}, AsUser(kUser))),
            0);
  json list = StoredMessages(UserSid(kUser));
  ASSERT_EQ(list.size(), 2u);
  // Loaded in id order, the new one appended.
  EXPECT_EQ(list[0]["id"], "user.own");
  EXPECT_EQ(list[1]["id"], "user.handle");
  // An administrator posts into a user's list by its SID.
  Message message(u"admin.to.user");
  Fill(message);
  EXPECT_EQ(NorvTolmActionCenterApi_ShowUser(UserSid(kUser).c_str(), message.handle), 0);
  EXPECT_EQ(StoredMessages(UserSid(kUser)).size(), 3u);
  EXPECT_EQ(StoredMessages(kMachine), json::array());
}

TEST_F(AmbrelTest, StoreStoppedFailsWithTheOpenLogLine) {
  ASSERT_EQ(StopStore(store_), 0);
  store_ = -1;
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"post-all", "store.down"})),
            1);
  std::string log = AmbrelLog();
  EXPECT_NE(log.find("`anonymous-namespace'::OpenHandle: Failed for 'S-1-5-18': "),
            std::string::npos)
      << log;
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"post-null-account", "x"})),
            1);
}

TEST_F(AmbrelTest, ShowLogLinesNameTheExportOutcomeAndAccount) {
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"show-user-null", "logged"})),
            0);
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"post-all", "logged.all"})),
            0);
  std::string log = AmbrelLog();
  EXPECT_NE(log.find("NorvTolmActionCenterApi_ShowUser: Updated: logged [CURRENT_USER]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("NorvTolmActionCenterApi_ShowMessageSID: Updated: logged.all [S-1-5-18]"),
            std::string::npos)
      << log;
}

TEST_F(AmbrelTest, PopupRequestsReachEveryUserSessionOnlyFromAnAdministrator) {
  // No user session (the console has nobody logged on): nothing to send, success.
  EXPECT_EQ(NorvTolmActionCenterApi_RequestPopupAll(u"x", nullptr), 0);
  StartSessionReceiver(kUser, 5);
  StartSessionReceiver(kOtherUser, 6);
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "AmbrelCall", {"popup-all", "from.user"}, AsUser(kUser, 5))),
            2);
  EXPECT_EQ(NorvTolmActionCenterApi_RequestPopupAll(u"msg-1", nullptr), 0);
  EXPECT_EQ(NorvTolmActionCenterApi_RequestCloseAll(nullptr, nullptr), 0);
  for (DWORD session : {5u, 6u}) {
    SCOPED_TRACE(session);
    ASSERT_TRUE(WaitForReceived(session, 2));
    // The refused request never arrived: the first one is the administrator's.
    EXPECT_EQ(ReceivedBy(session),
              (std::vector<Received>{{3501, Utf16Bytes(u"msg-1")}, {3502, ""}}));
  }
  // A session's own requests go to its own action center only.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "AmbrelCall", {"popup", "own.\xc3\xa9"}, AsUser(kUser, 5))),
            0);
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"close"}, AsUser(kOtherUser, 6))),
            0);
  ASSERT_TRUE(WaitForReceived(5, 3));
  ASSERT_TRUE(WaitForReceived(6, 3));
  EXPECT_EQ(ReceivedBy(5).back(), (Received{3501, Utf16Bytes(u"own.\u00e9")}));
  EXPECT_EQ(ReceivedBy(6).back(), (Received{3502, ""}));
  EXPECT_EQ(ReceivedBy(5).size(), 3u);
  EXPECT_EQ(ReceivedBy(6).size(), 3u);
  // An administrator's process in a user session reaches the other sessions as well.
  win32::testing::ChildOptions inSession;
  inSession.extraEnv = {"TOLM_SESSION_ID=5"};
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"popup-all", "from.5"}, inSession)),
            0);
  ASSERT_TRUE(WaitForReceived(5, 4));
  ASSERT_TRUE(WaitForReceived(6, 4));
  for (DWORD session : {5u, 6u})
    EXPECT_EQ(ReceivedBy(session).back(), (Received{3501, Utf16Bytes(u"from.5")})) << session;
}

// Another account serves, in its own session 1, the channels of session 2's and session 0's
// action centers as well as its own: root's requests reach each session's own action center,
// never the squatted names.
TEST_F(AmbrelTest, PopupRequestsNeverReachAChannelOfAnotherSessionServedByAnotherAccount) {
  // Each waits for its channel in scope 2 from session 0, which looks in session 1 first: the
  // squatter's servers come last.
  StartSessionReceiver(kUser, 2);
  StartSessionReceiver(kOtherUser, 1);
  StartChannelReceiver(kOtherUser, 1, "ActionCenter.2");
  StartChannelReceiver(kOtherUser, 1, "ActionCenter.0");

  EXPECT_EQ(NorvTolmActionCenterApi_RequestPopupAll(u"for-all", nullptr), 0);
  ASSERT_TRUE(WaitForReceived(2, 1));
  ASSERT_TRUE(WaitForReceived(1, 1));
  EXPECT_EQ(ReceivedBy(2), (std::vector<Received>{{3501, Utf16Bytes(u"for-all")}}));
  EXPECT_EQ(ReceivedBy(1), (std::vector<Received>{{3501, Utf16Bytes(u"for-all")}}));
  // Session 0 has no action center of its own: root's own request is not delivered at all.
  EXPECT_EQ(NorvTolmActionCenterApi_RequestPopup(u"for-0", nullptr), 1);
  EXPECT_TRUE(ReceivedOn("ActionCenter.2").empty());
  EXPECT_TRUE(ReceivedOn("ActionCenter.0").empty());
}

TEST_F(AmbrelTest, ASessionWithoutActionCenterFailsTheRequestButTheOthersAreTried) {
  StartSessionReceiver(kOtherUser, 6);
  DWORD assigned = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, DWORD{4}, &assigned), ERROR_SUCCESS);
  EXPECT_EQ(NorvTolmActionCenterApi_RequestPopupAll(u"m", nullptr), 1);
  ASSERT_TRUE(WaitForReceived(6, 1));
  EXPECT_EQ(ReceivedBy(6), (std::vector<Received>{{3501, Utf16Bytes(u"m")}}));
  // A process whose own session has no action center: its request fails.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("AmbrelCall", {"close"})), 1);
}

TEST_F(AmbrelTest, TwoProcessesPostingIntoTheMachineListAtOnceLoseNothing) {
  pid_t first = win32::testing::SpawnChild("AmbrelPostMany", {"first.", "50"});
  pid_t second = win32::testing::SpawnChild("AmbrelPostMany", {"second.", "50"});
  EXPECT_EQ(win32::testing::WaitChild(first, 120000), 0);
  EXPECT_EQ(win32::testing::WaitChild(second, 120000), 0);
  json list = StoredMessages(kMachine);
  EXPECT_EQ(list.size(), 100u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(FindStored(list, "first." + std::to_string(i)), nullptr) << i;
    EXPECT_NE(FindStored(list, "second." + std::to_string(i)), nullptr) << i;
  }
}

TEST_F(AmbrelTest, TwoProcessesBlockingAtOnceLoseNoBlocker) {
  pid_t first = win32::testing::SpawnChild("AmbrelBlockMany", {"first.", "30"});
  pid_t second = win32::testing::SpawnChild("AmbrelBlockMany", {"second.", "30"});
  EXPECT_EQ(win32::testing::WaitChild(first, 120000), 0);
  EXPECT_EQ(win32::testing::WaitChild(second, 120000), 0);
  std::optional<json> blocked = ReadValue(kMachine, ambrel_test::kBlockedPath);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->size(), 60u);
}

TEST_F(AmbrelTest, OnlyAdministratorsMayOpenTheListLock) {
  std::string marker = (root() / "posted").string();
  pid_t poster = win32::testing::SpawnChild("AmbrelPostAndStay", {marker});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ::access(marker.c_str(), F_OK) == 0; }, 30000));
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("AmbrelOpenLock")), 0);
  EXPECT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild("AmbrelOpenLock", {}, AsUser(kUser))),
      5);
  // The ordinary account's post to its own list takes no lock and is stored.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "AmbrelCall", {"post-own", "beside.lock"}, AsUser(kUser))),
            0);
  EXPECT_EQ(StoredMessages(UserSid(kUser)).size(), 1u);
  win32::testing::EndChild(poster);
}

TEST_F(AmbrelTest, AnAbandonedListLockIsTakenOver) {
  // A handle held here keeps the object while its owner ends without letting it go.
  HANDLE kept = CreateMutexW(nullptr, FALSE, kMessagesLock);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("AmbrelAbandonLock")), 0);
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AmbrelCall", {"post-all", "after.abandon"})),
            0);
  EXPECT_NE(FindStored(StoredMessages(kMachine), "after.abandon"), nullptr);
  EXPECT_EQ(AmbrelLog().find("Going on without"), std::string::npos) << AmbrelLog();
  CloseHandle(kept);
}

}  // namespace
