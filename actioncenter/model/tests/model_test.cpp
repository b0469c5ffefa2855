// The action-center message model: limits, validity, the stored JSON key for key, loading with
// its drops, posting into a list, the list operations the interface plug-in uses, popup blockers
// and button contexts.
#include "actioncenter/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using AC::Json;

// Builds a message that is valid as long as the id is not empty and the importance is not 0, so a
// test can break one part at a time. It sets no display time: tests that care about the time pass
// it to AddOrUpdate.
std::shared_ptr<AC::MessageStandard> MakeMessage(const std::u16string& id, int32_t importance = 3,
                                                 int32_t flags = 0) {
  auto message = std::make_shared<AC::MessageStandard>();
  message->SetId(id);
  message->SetImportance(importance);
  message->SetFamilyId(100);
  message->SetTitle(u"Title of " + id);
  message->SetHtmlContent(u"<p>body</p>");
  message->SetFlags(flags);
  return message;
}

// The nine keys that are saved for a message without buttons or icon. Tests erase or overwrite a
// single key, so a dropped element has one cause.
Json StoredMessage(const std::string& id) {
  return Json{{"id", id},      {"importance", 3},
              {"type", 1},     {"flags", 0},
              {"title", "t"},  {"html_content", "<b>h</b>"},
              {"help_id", ""}, {"display_timestamp", 77},
              {"family_id", 9}};
}

// Keeps the list's own order, so comparing the result checks the order of the messages as well as
// which ones are there.
std::vector<std::u16string> Ids(const AC::MessageList& list) {
  std::vector<std::u16string> ids;
  for (const AC::MessagePtr& message : list.Messages()) ids.push_back(message->GetId());
  return ids;
}

// An id over the limit is not cut as the texts in the next test are. It is lost as a whole, and
// the empty id then makes the message invalid: 128 units are kept, 129 leave nothing.
TEST(MessageModel, IdLongerThan128UnitsBecomesEmptyAndInvalid) {
  auto message = MakeMessage(u"x");
  message->SetId(std::u16string(128, u'a'));
  EXPECT_EQ(message->GetId(), std::u16string(128, u'a'));
  EXPECT_TRUE(message->IsValid());
  message->SetId(std::u16string(129, u'a'));
  EXPECT_EQ(message->GetId(), u"");
  EXPECT_FALSE(message->IsValid());
}

TEST(MessageModel, SettersCutTextsToTheirLimitsInCodeUnits) {
  // A surrogate pair counts as two units; the cut may split it, as a unit count does.
  std::u16string pairs;
  // 40000 pairs are 80000 units, more than the largest slice taken below (51200 + 44), so substr
  // never comes up short.
  for (int i = 0; i < 40000; ++i) pairs += u"\U0001F600";
  AC::MessageStandard message;
  AC::Button button;
  struct Case {
    const char* what;
    size_t limit;
    std::function<void(const std::u16string&)> set;
    std::function<std::u16string()> get;
  } cases[] = {
      {"title", 256, [&](auto& t) { message.SetTitle(t); }, [&] { return message.GetTitle(); }},
      {"html", 51200, [&](auto& t) { message.SetHtmlContent(t); },
       [&] { return message.GetHtmlContent(); }},
      {"help id", 128, [&](auto& t) { message.SetHelpId(t); }, [&] { return message.GetHelpId(); }},
      {"label", 256, [&](auto& t) { button.SetLabel(t); }, [&] { return button.GetLabel(); }},
      {"context", 512, [&](auto& t) { button.SetActionContext(t); },
       [&] { return button.GetActionContext(); }},
      {"params", 512, [&](auto& t) { button.SetActionParams(t); },
       [&] { return button.GetActionParams(); }},
      {"icon path", 256, [&](auto& t) { message.SetIconPath(t); },
       [&] { return message.GetIconPath(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A text of exactly the limit has to survive whole; this catches a limit that is off by one.
    c.set(std::u16string(c.limit, u'k'));
    EXPECT_EQ(c.get(), std::u16string(c.limit, u'k'));
    // Shows that units are counted, not characters. For the limit 256 the input is 300 units,
    // which is 150 emoji; a count of characters would let it through uncut, while the unit count
    // leaves 256 units, or 128 emoji.
    c.set(pairs.substr(0, c.limit + 44));
    EXPECT_EQ(c.get(), pairs.substr(0, c.limit));
  }
}

TEST(MessageModel, ValidityNeedsEveryPartAndValidButtons) {
  // Every case starts from a fresh valid message and applies its change to that, so no case can
  // lean on the one before it.
  struct Case {
    const char* what;
    std::function<void(AC::MessageStandard&)> change;
    bool valid;
  } cases[] = {
      {"complete", [](auto&) {}, true},
      {"importance 0", [](auto& m) { m.SetImportance(0); }, false},
      {"family 0", [](auto& m) { m.SetFamilyId(0); }, false},
      {"empty title", [](auto& m) { m.SetTitle(u""); }, false},
      {"empty html", [](auto& m) { m.SetHtmlContent(u""); }, false},
      {"icon type without path", [](auto& m) { m.SetIconPathType(1); }, false},
      {"icon with path",
       [](auto& m) {
         m.SetIconPathType(1);
         m.SetIconPath(u"C:\\icon.ico");
       },
       true},
      {"button without label",
       [](auto& m) {
         // A button without a label makes the whole message invalid when it is added in code.
         // Loading is milder: it drops such a button and keeps the message, as the loading test
         // below shows.
         AC::Button b;
         m.AddButton(b);
       },
       false},
      {"button of type 0 without context",
       [](auto& m) {
         AC::Button b;
         b.SetLabel(u"Close");
         m.AddButton(b);
       },
       true},
      {"button of type 5 without context",
       [](auto& m) {
         AC::Button b;
         b.SetLabel(u"Go");
         // Type 5 needs an action context, so a label alone is not enough here, while the case
         // above passes with only a label.
         b.SetActionType(5);
         m.AddButton(b);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = MakeMessage(u"m");
    c.change(*message);
    EXPECT_EQ(message->IsValid(), c.valid);
  }
  // Importance 6 means resolved, and a resolved message is neither active nor dismissable, even
  // with no flag set. For importance 3 it is the flag value 1 that rules out dismissal.
  auto resolved = MakeMessage(u"r", 6);
  EXPECT_TRUE(resolved->IsResolved());
  EXPECT_FALSE(resolved->IsActive());
  EXPECT_FALSE(resolved->CanBeDismissed());
  EXPECT_FALSE(MakeMessage(u"n", 3, 1)->CanBeDismissed());
  EXPECT_TRUE(MakeMessage(u"d", 3, 0)->CanBeDismissed());
}

TEST(MessageModel, SavedFormHasEveryKeyAndOptionalPartsOnlyWhenSet) {
  auto message = MakeMessage(u"update.available", 2, 20);
  message->SetHelpId(u"help-7");
  message->SetDisplayTimestamp(1700000000123);
  // Compares the whole object, so a stray key fails too: without buttons and icon there must be no
  // button_data or icon_data, not even an empty one.
  EXPECT_EQ(message->Save(), Json::parse(R"({"id":"update.available","importance":2,"type":1,
      "flags":20,"title":"Title of update.available","html_content":"<p>body</p>",
      "help_id":"help-7","display_timestamp":1700000000123,"family_id":100})"));
  AC::Button button;
  button.SetLabel(u"Scan now");
  button.SetFlags(3);
  button.SetActionType(5);
  button.SetActionContext(u"SCANNER;US;12");
  // The parameters are text that happens to hold JSON. They must be saved as an escaped string and
  // not as a nested object.
  button.SetActionParams(u"{\"full\":true}");
  message->AddButton(button);
  message->SetIconPathType(1);
  message->SetIconPath(u"C:\\Program Files\\Norvane\\i.ico");
  Json saved = message->Save();
  EXPECT_EQ(saved["button_data"], Json::parse(R"([{"label":"Scan now","flags":3,"action_type":5,
      "action_context":"SCANNER;US;12","action_params":"{\"full\":true}"}])"));
  EXPECT_EQ(saved["icon_data"],
            Json::parse(R"({"path_type":1,"path":"C:\\Program Files\\Norvane\\i.ico"})"));
  // Nine fixed keys plus button_data and icon_data.
  EXPECT_EQ(saved.size(), 11u);

  AC::MessageStandard loaded;
  EXPECT_TRUE(loaded.Load(saved));
  EXPECT_EQ(loaded.Save(), saved);
}

// Each bad element has one fault, and good ones stand after them, so the test also shows that
// loading goes on past a dropped element.
TEST(MessageModel, LoadingDropsInvalidElementsAndInvalidButtonsOnly) {
  Json typeMissing = StoredMessage("a");
  typeMissing.erase("type");
  Json typeTwo = StoredMessage("b");
  typeTwo["type"] = 2;
  Json importanceZero = StoredMessage("c");
  importanceZero["importance"] = 0;
  Json familyZero = StoredMessage("d");
  familyZero["family_id"] = 0;
  Json emptyTitle = StoredMessage("e");
  emptyTitle["title"] = "";
  Json titleNotText = StoredMessage("f");
  titleNotText["title"] = 5;
  Json withButtons = StoredMessage("g");
  // The first button has no label and is dropped. The other two move up, so "Keep" is at index 0
  // and "Send" at index 1.
  withButtons["button_data"] = Json::parse(R"([{"flags":1,"action_type":0},
      {"label":"Keep","action_type":0},{"label":"Send","action_type":5,"action_context":"C;LA;1"}])");
  Json kept = StoredMessage("h");
  // The bare number 42 stands for an element that is not an object at all; it is skipped like the
  // invalid messages.
  Json stored = Json::array({typeMissing, typeTwo, importanceZero, familyZero, emptyTitle,
                             titleNotText, 42, withButtons, kept});
  AC::MessageList list;
  ASSERT_TRUE(list.Load(stored));
  EXPECT_EQ(Ids(list), (std::vector<std::u16string>{u"g", u"h"}));
  AC::MessagePtr message = list.FindById(u"g");
  ASSERT_EQ(message->GetButtonCount(), 2);
  EXPECT_EQ(message->GetButton(0)->GetLabel(), u"Keep");
  EXPECT_EQ(message->GetButton(1)->GetLabel(), u"Send");
  // An index outside the range gives null on both sides. ActionCenterDialog::UpdateButtons relies
  // on this to find out which buttons to hide.
  EXPECT_EQ(message->GetButton(2), nullptr);
  EXPECT_EQ(message->GetButton(-1), nullptr);
  EXPECT_EQ(message->GetDisplayTimestamp(), 77);

  // A load that fails still empties the list, so the messages of the earlier load do not linger
  // behind a false result.
  EXPECT_FALSE(list.Load(Json::object()));
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(MessageModel, LoadingSortsByIdCodeUnitsAndLaterAddsStandAtTheEnd) {
  Json stored = Json::array({StoredMessage("beta"), StoredMessage("Zed"), StoredMessage("alpha2"),
                             StoredMessage("alpha")});
  AC::MessageList list;
  ASSERT_TRUE(list.Load(stored));
  // Order by code unit puts capitals before small letters ('Z' is 0x5A, 'a' is 0x61), and a prefix
  // comes before the longer id, so "alpha" precedes "alpha2".
  EXPECT_EQ(Ids(list), (std::vector<std::u16string>{u"Zed", u"alpha", u"alpha2", u"beta"}));
  // By id "aaa" would belong right after "Zed". It stands last because adding does not sort the
  // list again; only loading does.
  list.AddOrUpdate(MakeMessage(u"aaa"));
  EXPECT_EQ(Ids(list), (std::vector<std::u16string>{u"Zed", u"alpha", u"alpha2", u"beta", u"aaa"}));
  EXPECT_EQ(list.Save().size(), 5u);
}

// A post with a known id replaces the content in place. The old time stays only if the stored
// message was unresolved and the new one lacks flag 4: stored importance 3 with flags 0 keeps
// 1000, while flag 4 or stored importance 6 gives 5000.
TEST(MessageModel, PostingKeepsOrRenewsTheTimeAsTheFlagAndResolutionSay) {
  constexpr int64_t kOld = 1000;
  constexpr int64_t kNow = 5000;
  struct Case {
    const char* what;
    int32_t storedImportance;
    int32_t newFlags;
    int64_t expectedTime;
  } cases[] = {
      {"live, flag 4 clear", 3, 0, kOld},
      {"live, flag 4 set", 3, 4, kNow},
      {"resolved, flag 4 clear", 6, 0, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AC::MessageList list;
    // The neighbours on both sides show that the update stays in its place instead of moving to
    // the end.
    list.AddOrUpdate(MakeMessage(u"first"), kOld);
    list.AddOrUpdate(MakeMessage(u"target", c.storedImportance), kOld);
    list.AddOrUpdate(MakeMessage(u"last"), kOld);
    auto update = MakeMessage(u"target", 2, c.newFlags);
    update->SetTitle(u"new title");
    list.AddOrUpdate(update, kNow);
    EXPECT_EQ(Ids(list), (std::vector<std::u16string>{u"first", u"target", u"last"}));
    EXPECT_EQ(list.FindById(u"target")->GetTitle(), u"new title");
    EXPECT_EQ(list.FindById(u"target")->GetDisplayTimestamp(), c.expectedTime);
  }
  AC::MessageList list;
  auto invalid = MakeMessage(u"bad");
  invalid->SetTitle(u"");
  // An invalid message is ignored without an error, so a caller learns of it only by looking at
  // the list.
  list.AddOrUpdate(invalid, kNow);
  EXPECT_EQ(list.GetCount(), 0);
  // Without a time argument AddOrUpdate takes the current one. Reading the clock before and after
  // gives bounds that hold however long the call takes.
  int64_t before = AC::CurrentTime();
  list.AddOrUpdate(MakeMessage(u"clock"));
  EXPECT_GE(list.FindById(u"clock")->GetDisplayTimestamp(), before);
  EXPECT_LE(list.FindById(u"clock")->GetDisplayTimestamp(), AC::CurrentTime());
}

// Replaces the lookup with a fixed rule, so the test of ApplyDismissList needs no recorded
// entries: whatever has the display time 10 counts as dismissed, except the id "kept".
class Dismissed : public AC::DismissList {
 public:
  bool IsDismissed(const std::u16string& id, int64_t timestamp) const override {
    return id != u"kept" && timestamp == 10;
  }
};

// A dismissal covers display times up to the recorded one. With "a" recorded at 100, the times 99
// and 100 are dismissed and 101 is not, so a message whose time was renewed shows again. Ids are
// compared with case: "B" does not match "b".
TEST(MessageModel, DismissListRecordsLooksUpAndStoresTheUsersDismissals) {
  AC::DismissList dismissed;
  dismissed.Set(u"a", 100);
  dismissed.Set(u"zero", 0);  // records nothing
  dismissed.Set(u"b", 50);
  struct Case {
    std::u16string id;
    int64_t displayTimestamp;
    bool dismissed;
  } cases[] = {
      {u"a", 100, true}, {u"a", 99, true},  {u"a", 101, false},  {u"zero", 0, false},
      {u"b", 50, true},  {u"B", 50, false}, {u"none", 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dismissed.IsDismissed(c.id, c.displayTimestamp), c.dismissed)
        << AC::ToUtf8(c.id) << " " << c.displayTimestamp;
  // With the entry gone even the time 1 is no longer covered.
  dismissed.Set(u"a", 0);  // un-dismiss removes the entry
  EXPECT_FALSE(dismissed.IsDismissed(u"a", 1));
  EXPECT_EQ(AC::DumpJson(dismissed.ToObject()), "[{\"id\":\"b\",\"timestamp\":50}]");

  // Loading drops entries without an id or a time; the first of duplicate ids decides.
  dismissed.LoadFromObject(AC::Json::parse(
      R"([{"id":"x","timestamp":0},{"id":"","timestamp":9},{"id":"d","timestamp":5},)"
      R"({"id":"d","timestamp":99},"junk",{"timestamp":3}])"));
  // Only the two "d" entries have both an id and a time. Both stay in the list, but the lookup
  // stops at the first: 6 is later than 5 and so not dismissed, although the second entry's 99
  // would cover it.
  ASSERT_EQ(dismissed.Entries().size(), 2u);
  EXPECT_TRUE(dismissed.IsDismissed(u"d", 5));
  EXPECT_FALSE(dismissed.IsDismissed(u"d", 6));
  // A stored value that is not an array clears what was loaded before.
  dismissed.LoadFromObject(AC::Json::object());
  EXPECT_TRUE(dismissed.Entries().empty());
}

TEST(MessageModel, ListOperationsOfTheInterfaceSide) {
  AC::MessageList list;
  list.AddOrUpdate(MakeMessage(u"b", 2), 10);
  list.AddOrUpdate(MakeMessage(u"a", 2, AC::kFlagNoAutoPopup), 10);
  list.AddOrUpdate(MakeMessage(u"sticky", 1, AC::kFlagNotDismissable), 10);
  list.AddOrUpdate(MakeMessage(u"kept", 4), 10);
  list.AddOrUpdate(MakeMessage(u"done", 5), 10);
  // Five messages are listed, but importance 5 counts as resolved, as 6 does, so "done" is not
  // active.
  EXPECT_EQ(list.GetActiveCount(), 4);
  EXPECT_TRUE(list.HasAutoPopupMessage());

  // All five have the time 10, yet "sticky" stays undismissed because of its flag and "kept"
  // because of the rule in Dismissed. With "done" resolved, these two are the active ones left.
  list.ApplyDismissList(Dismissed());
  EXPECT_TRUE(list.FindById(u"b")->IsDismissed());
  EXPECT_TRUE(list.FindById(u"a")->IsDismissed());
  EXPECT_FALSE(list.FindById(u"sticky")->IsDismissed());
  EXPECT_FALSE(list.FindById(u"kept")->IsDismissed());
  EXPECT_EQ(list.GetActiveCount(), 2);

  // Pruning keeps only ids of active messages: "b" is dismissed by now, "gone" is not in the list
  // and "done" is resolved.
  AC::IdSet shown{u"sticky", u"b", u"gone", u"done"};
  list.PruneIds(shown);
  EXPECT_EQ(shown, (AC::IdSet{u"sticky"}));
  // The search follows the list order: "b" and "a" are dismissed, "sticky" is in the set, so
  // "kept" is the first hit.
  EXPECT_EQ(list.FindFirstActiveNotIn(shown)->GetId(), u"kept");

  list.SortByImportance();
  // The lowest importance value comes first. "a" and "b" both have 2 and come out in id order,
  // although "b" was added first.
  EXPECT_EQ(Ids(list), (std::vector<std::u16string>{u"sticky", u"a", u"b", u"kept", u"done"}));

  AC::MessageList other;
  other.AddOrUpdate(MakeMessage(u"new", 3), 20);
  other.AddOrUpdate(MakeMessage(u"a", 3), 20);
  other.AddOrUpdate(MakeMessage(u"new2", 3), 20);
  // Merging adds only ids the list lacks, at the end and in the order of the other list. "a" is
  // known already and keeps its place, so the sorted part is not disturbed.
  list.Merge(other);
  EXPECT_EQ(Ids(list), (std::vector<std::u16string>{u"sticky", u"a", u"b", u"kept", u"done", u"new",
                                                    u"new2"}));
  list.RemoveResolved();
  EXPECT_EQ(list.FindById(u"done"), nullptr);
  // Seven messages less the resolved one. The dismissed "a" and "b" stay, since being dismissed is
  // not being resolved.
  EXPECT_EQ(list.GetCount(), 6);

  AC::MessageList quiet;
  quiet.AddOrUpdate(MakeMessage(u"q", 3, AC::kFlagNoAutoPopup), 10);
  EXPECT_FALSE(quiet.HasAutoPopupMessage());
}

// A blocker holds for less than 28800 seconds, which is eight hours: at 28799 it blocks, at 28800
// it no longer does. A stamp ahead of the given time does not block, so after the clock is set
// back an entry cannot hold for longer than its eight hours.
TEST(BlockListModel, BlocksForLessThanEightHoursAndNeverFromTheFuture) {
  constexpr int64_t kNow = 1700000000;
  struct Case {
    const char* what;
    int64_t stamp;
    bool blocks;
  } cases[] = {
      {"28799 s old", kNow - 28799, true},
      {"28800 s old", kNow - 28800, false},
      {"a minute ahead", kNow + 60, false},
      {"just now", kNow, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AC::BlockList blockers;
    ASSERT_TRUE(blockers.Load(Json::array({{{"id", "scanner"}, {"timestamp", c.stamp}}})));
    EXPECT_EQ(blockers.IsBlocked(kNow), c.blocks);
    // Asking changes nothing: an expired entry stays in the list and just stops counting.
    EXPECT_EQ(blockers.Entries().size(), 1u);
  }
  AC::BlockList blockers;
  // Without a time, both Add and IsBlocked go by the current clock, so a blocker just added must
  // hold.
  blockers.Add(u"fresh");
  EXPECT_TRUE(blockers.IsBlocked());
}

TEST(BlockListModel, AddRenewsRemoveTakesTheFirstAndTheStoredFormSkipsIncompleteEntries) {
  AC::BlockList blockers;
  ASSERT_TRUE(blockers.Load(Json::parse(R"([{"id":"a","timestamp":5},{"id":"","timestamp":6},
      {"id":"b"},{"id":"c","timestamp":7},{"id":"a","timestamp":8}])")));
  // The entry with an empty id and the one without a time are gone. The repeated "a" stays, and
  // the stored order is kept without sorting.
  EXPECT_EQ(blockers.Save(), Json::parse(R"([{"id":"a","timestamp":5},{"id":"c","timestamp":7},
      {"id":"a","timestamp":8}])"));
  // "c" is known, so its time is renewed where it stands; "d" is new and goes to the end.
  blockers.Add(u"c", 100);
  blockers.Add(u"d", 101);
  EXPECT_TRUE(blockers.Remove(u"a"));
  EXPECT_FALSE(blockers.Remove(u"never"));
  // Remove took only the first "a", the one with the time 5; the second, with 8, is still there
  // and would still block in its time.
  EXPECT_EQ(blockers.Save(), Json::parse(R"([{"id":"c","timestamp":100},{"id":"a","timestamp":8},
      {"id":"d","timestamp":101}])"));
  EXPECT_FALSE(blockers.Load(Json("text")));
  EXPECT_TRUE(blockers.Entries().empty());
}

// A context is a channel, a scope and a number, split by semicolons. LA, NS and US give the scopes
// 0, 1 and 2, in capitals only. The number may have a space before it and other characters after
// it (" 42abc" reads as 42), but a missing part, a fourth part or a value above 2147483647 makes
// the context invalid.
TEST(ButtonContext, FormsOfTheContext) {
  struct Case {
    std::u16string context;
    bool valid;
    int scope;
    int32_t id;
  } cases[] = {
      {u"Chan;LA;1", true, 0, 1},   {u"Chan;US; 42abc", true, 2, 42},
      {u"Chan;NS;-7", true, 1, -7}, {u"Chan;NS;2147483647", true, 1, 2147483647},
      {u"Chan;us;42", false, 0, 0}, {u"Chan;XX;1", false, 0, 0},
      {u"Chan;LA", false, 0, 0},    {u";LA;1", false, 0, 0},
      {u"Chan;LA;x", false, 0, 0},  {u"Chan;LA;", false, 0, 0},
      {u"Chan;LA;1;", false, 0, 0}, {u"Chan;LA;2147483648", false, 0, 0},
  };
  for (const Case& c : cases) {
    // The test contexts are plain ASCII, so copying them unit by unit into a narrow string loses
    // nothing.
    SCOPED_TRACE(std::string(c.context.begin(), c.context.end()));
    std::u16string channel;
    // No case expects -1, so an output that the parser left untouched shows up as a failure.
    int scope = -1;
    int32_t id = -1;
    ASSERT_EQ(AC::ParseButtonContext(c.context, &channel, &scope, &id), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(channel, u"Chan");
    EXPECT_EQ(scope, c.scope);
    EXPECT_EQ(id, c.id);
  }
}

}  // namespace

namespace {

// LoadText and SaveText work on the text directly, while Load and Save go through a parsed JSON
// document. Both ways have to give the same result, so the document path serves as the reference,
// and a rule changed in one has to be changed in the other.
TEST(StoredText, DirectReaderAndWriterAgreeWithTheDocumentPath) {
  // The first text hides an "id" inside an unknown member and a labelled button inside a nested
  // array; neither may be taken for the real thing. The second uses numbers at the edges of 32 and
  // 64 bits, with flags one above the 32-bit maximum, which both paths must convert alike.
  const char* texts[] = {
      R"([{"type":1,"id":"b","importance":3,"family_id":7,"title":"T\n\"q\"\\","html_content":"h",
          "help_id":"x","display_timestamp":-5,"flags":-1,"unknown":{"id":"no"},
          "button_data":[{"label":"L","action_type":5,"action_context":"C;LA;1","action_params":
          "\u0001\u00e9\ud83d\ude00"},{"label":""},3,[{"label":"deep"}]],
          "icon_data":{"path_type":2,"path":"C:\\x.ico","extra":[1,2]}},
         {"type":1,"id":"a","importance":5,"family_id":1,"title":"t","html_content":"h"},
         {"type":2,"id":"c","importance":3,"family_id":1,"title":"t","html_content":"h"},
         {"type":1,"id":"d","importance":3,"family_id":1,"title":{},"html_content":"h"}])",
      R"([{"type":1,"id":"e","importance":2147483647,"family_id":-2147483648,"title":"t",
          "html_content":"h","display_timestamp":9223372036854775807,"flags":2147483648}])",
      // Plain runs before, between and after escapes and non-ASCII text, in every text member.
      R"([{"type":1,"id":"mixed \u00e9 id","importance":3,"family_id":1,"title":"plain \"q\" \u007f",
          "html_content":"<p>abc</p>\n\u001f\u00e9 tail","help_id":"\\lead",
          "button_data":[{"label":"\ud83d\ude00 smile","action_type":0,"action_params":"p\tq"}],
          "icon_data":{"path_type":1,"path":"C:\\icons\\\u00e9.ico"}}])",
      R"({"type":1})",
      R"([])",
      R"(["not a message", null, true, 1.5])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    AC::MessageList document;
    bool documentIsList = document.Load(Json::parse(text));
    AC::MessageList direct;
    EXPECT_EQ(direct.LoadText(text), documentIsList);
    EXPECT_EQ(Ids(direct), Ids(document));
    EXPECT_EQ(direct.Save(), document.Save());
    EXPECT_EQ(direct.SaveText(), AC::DumpJson(document.Save()));
  }
  AC::MessageList mixed;
  // Agreement alone would also hold if both paths dropped the message with the escapes, so this
  // makes sure that it and its button are really loaded.
  ASSERT_TRUE(mixed.LoadText(texts[2]));
  ASSERT_EQ(mixed.GetCount(), 1);
  EXPECT_EQ(mixed.Messages()[0]->GetButtonCount(), 1);
  AC::MessageList list;
  // Text that breaks off is refused, and so is nesting deeper than 128 levels. At exactly 128 the
  // text still loads as a list.
  EXPECT_FALSE(list.LoadText("[{\"type\":1"));
  EXPECT_FALSE(list.LoadText(std::string(129, '[') + std::string(129, ']')));
  EXPECT_TRUE(list.LoadText(std::string(128, '[') + std::string(128, ']')));
}

TEST(StoredText, UnpairedSurrogatesAreStoredAsReplacementCharacters) {
  auto message = MakeMessage(u"s");
  message->SetTitle(std::u16string(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00));
  AC::MessageList list;
  list.AddOrUpdate(message, 1);
  std::string text = list.SaveText();
  // Each lone surrogate is written as the three bytes of U+FFFD. The literal is split before the
  // "b" because a hex escape takes in every hex digit that follows, and "\xBDb" would read as one
  // escape.
  EXPECT_NE(text.find("\"title\":\"a\xEF\xBF\xBD"
                      "b\xEF\xBF\xBD\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text, AC::DumpJson(list.Save()));
  AC::MessageList again;
  ASSERT_TRUE(again.LoadText(text));
  // The loaded title differs from the one posted. This is the gap that SettleAsStored closes in
  // the next test.
  EXPECT_EQ(again.FindById(u"s")->GetTitle(), u"a\uFFFDb\uFFFD");
}

TEST(StoredText, ASettledPostIsTheListItsStoredTextLoadsTo) {
  // Stored lists with an unordered, a repeated and a dropped id, and posts whose stored form is
  // not what was posted (unpaired surrogates, an icon path without a type) or that replace.
  const char* stored[] = {
      R"([])",
      R"([{"type":1,"id":"z","importance":3,"family_id":1,"title":"t","html_content":"h"},
          {"type":1,"id":"b","importance":3,"family_id":1,"title":"t","html_content":"h",
           "display_timestamp":5,"icon_data":{"path_type":0,"path":"unwritten"}},
          {"type":1,"id":"b","importance":4,"family_id":1,"title":"u","html_content":"h"},
          {"type":2,"id":"c","importance":3,"family_id":1,"title":"t","html_content":"h"}])",
  };
  auto surrogate = MakeMessage(std::u16string(u"s") + char16_t(0xD800));
  surrogate->SetTitle(std::u16string(u"t") + char16_t(0xDC00));
  auto iconWithoutType = MakeMessage(u"i");
  iconWithoutType->SetIconPath(u"C:\\unused.ico");
  AC::Button button;
  button.SetLabel(std::u16string(u"L") + char16_t(0xDBFF));
  iconWithoutType->AddButton(button);
  const std::shared_ptr<AC::MessageStandard> posts[] = {
      MakeMessage(u"new"),  MakeMessage(u"b"), MakeMessage(u"b", 3, AC::kFlagRenewTimestamp),
      MakeMessage(u"z", 6), surrogate,         iconWithoutType};
  for (const char* text : stored) {
    for (const auto& post : posts) {
      SCOPED_TRACE(std::string(text) + " + " + AC::ToUtf8(post->GetId()));
      AC::MessageList list;
      ASSERT_TRUE(list.LoadText(text));
      // Each round works on its own copy, because the posts are shared by both stored texts and a
      // change made to the message in one round must not reach the next.
      AC::MessagePtr added = std::make_shared<AC::MessageStandard>(*post);
      list.AddOrUpdate(added, 50);
      // The text is taken before settling, as it is when a list is written first and settled
      // afterwards. The settled list is then measured against what this text loads to.
      std::string saved = list.SaveText();
      list.SettleAsStored(added);
      AC::MessageList reloaded;
      ASSERT_TRUE(reloaded.LoadText(saved));
      EXPECT_EQ(Ids(list), Ids(reloaded));
      EXPECT_EQ(list.SaveText(), reloaded.SaveText());
      // The next post, of the id as it reads back from the store, lands alike in both.
      for (AC::MessageList* next : {&list, &reloaded})
        next->AddOrUpdate(MakeMessage(u"s\uFFFD", 6), 60);
      // "s" with U+FFFD is the id that the surrogate post reads back as. In that round the new
      // post must replace the settled message in both lists; had the list kept the unsettled id,
      // it would gain a second entry that the reloaded one lacks.
      EXPECT_EQ(list.SaveText(), reloaded.SaveText());
    }
  }
  // A message made invalid after it was listed goes, as the saved text leaves it out.
  AC::MessageList list;
  ASSERT_TRUE(list.LoadText(stored[1]));
  // Loading sorted the list, so the first message is one with the id "b". Its empty title makes it
  // invalid while it is still listed.
  list.Messages()[0]->SetTitle(u"");
  std::string saved = list.SaveText();
  // Null means that there is no new post; settling still has to remove the message that became
  // invalid.
  list.SettleAsStored(nullptr);
  AC::MessageList reloaded;
  ASSERT_TRUE(reloaded.LoadText(saved));
  EXPECT_EQ(Ids(list), Ids(reloaded));
}

// One bad sequence empties the whole result; the good start is not kept and no replacement
// character is put in. The cases cover an overlong form, an encoded surrogate, a sequence cut
// short and a stray continuation byte.
TEST(StoredText, Utf8ThatIsNoUtf8ReadsAsEmptyAfterAnAsciiStartToo) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  };
  // "cd" is a literal of its own because the hex escape before it would otherwise take in both
  // letters as digits.
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xC0\x80", u""},
      {"\xED\xA0\x80", u""},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"ab\xF0\x9F\x98\x80"
       "cd",
       u"ab\U0001F600cd"},
      {"ab\xC3\xA9", u"ab\u00e9"},
      {"ab\xC0\x80", u""},
      {"ab\xC3", u""},
      {"ab\xC3\xA9\xFF", u""},
      {"ab\x80", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(AC::ToUtf16(c.utf8), c.utf16);
  }
}

}  // namespace
