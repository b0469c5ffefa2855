// The events channel messages: what each loader accepts, what "present" means, the compact text
// the writers produce and the defaults the readers fall back to.
#include "norv/events/json_messages.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace norv::events {
namespace {

using nlohmann::json;

// The mode picks which keys must be present. A null result is the only sign of refusal, so the
// tests compare against nullptr.
std::unique_ptr<JsonEvent> LoadEvent(const std::string& text, int mode) {
  return JsonLoader::LoadFromString<JsonEvent>(text.data(), text.size(), mode);
}

// Loads without a mode, so the acceptance rule comes from the message type itself: a list request
// needs offset and count, a close list needs list_id.
template <typename T>
std::unique_ptr<T> Load(const std::string& text) {
  return JsonLoader::LoadFromString<T>(text.data(), text.size());
}

// A row passes when "the loader returned an object" equals accepted; the content of the loaded
// event is not looked at.
struct ValidationCase {
  const char* text;
  int mode;
  bool accepted;
};

// The rows pin down that keys are checked for presence, not for type or usefulness: an empty type,
// importance false and begin_time 0 all pass, while category null fails like a missing key. The
// stored mode wants the new-event keys plus ref_id, so the same text passes one mode and fails the
// other. Mode 7 is refused even though the text holds a ref_id.
TEST(JsonEventLoader, AcceptsExactlyTheEventsThatCarryTheModesKeys) {
  const ValidationCase cases[] = {
      {R"({"type":"x","importance":1,"category":0,"begin_time":5})", kValidateNewEvent, true},
      {R"({"type":"x","importance":1,"category":null,"begin_time":5})", kValidateNewEvent, false},
      {R"({"type":"x","importance":1,"category":0})", kValidateNewEvent, false},
      {R"({"type":"","importance":1,"category":0,"begin_time":5})", kValidateNewEvent, true},
      {R"({"type":"x","importance":false,"category":"c","begin_time":0})", kValidateNewEvent, true},
      {R"({"type":"x","importance":1,"category":0,"begin_time":5})", kValidateStoredEvent, false},
      {R"({"type":"x","importance":1,"category":0,"begin_time":5,"ref_id":3})",
       kValidateStoredEvent, true},
      {R"({"ref_id":3})", kValidateRefId, true},
      {R"({"ref_id":null})", kValidateRefId, false},
      {R"({})", kValidateRefId, false},
      {R"({})", kValidateAny, true},
      {R"({"anything":[1]})", kValidateAny, true},
      // A message is one JSON object; other values are refused in every mode.
      {R"([])", kValidateAny, false},
      {R"("text")", kValidateAny, false},
      {R"({"ref_id":3})", 7, false},
      {R"({"ref_id":3)", kValidateRefId, false},
      {R"({"ref_id":3} trailing)", kValidateRefId, false},
      {"", kValidateAny, false},
  };
  // All rows share one assertion, so the text and mode are printed to tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(LoadEvent(c.text, c.mode) != nullptr, c.accepted) << c.text << " in mode " << c.mode;
  }
}

// Presence is neither truth nor mere existence of the key: 0, false and "" count as present. Only
// the member's own emptiness matters, not that of its contents, so [{}] is present because it has
// one element, and {"a":""} because it has one key.
TEST(JsonObjectHas, NullEmptyObjectsAndEmptyArraysAreNotPresentEmptyStringsAre) {
  JsonObject object(kFromJson, json::parse(R"({"parameters":{},"table":[],"sid":null,
      "type":"","zero":0,"no":false,"row":[{}],"map":{"a":""}})"));
  EXPECT_FALSE(object.Has("parameters"));
  EXPECT_FALSE(object.Has("table"));
  EXPECT_FALSE(object.Has("sid"));
  EXPECT_FALSE(object.Has("missing"));
  EXPECT_TRUE(object.Has("type"));
  EXPECT_TRUE(object.Has("zero"));
  EXPECT_TRUE(object.Has("no"));
  EXPECT_TRUE(object.Has("row"));
  EXPECT_TRUE(object.Has("map"));
  // An array has no named members, so Has answers false here instead of treating "0" as an index
  // or throwing.
  EXPECT_FALSE(JsonObject(kFromJson, json::array({1})).Has("0"));
}

// Hint 68 is 64 + 4, so the row with 68 shows that the deletion bit is tested with a mask and
// other bits may be set beside it. With hint 1 the bare event fails for want of begin_time and
// ref_id.
TEST(JsonNotificationLoader, ADeletionNeedsNoRefIdOtherHintsNeedAStoredEvent) {
  const std::string bare = R"({"type":"delete_notification","importance":3,"category":6})";
  const std::string stored =
      R"({"type":"x","importance":1,"category":0,"begin_time":5,"ref_id":9})";
  EXPECT_NE(Load<JsonNotification>(R"({"event":)" + bare + R"(,"hint":4})"), nullptr);
  EXPECT_NE(Load<JsonNotification>(R"({"event":)" + bare + R"(,"hint":68})"), nullptr);
  EXPECT_EQ(Load<JsonNotification>(R"({"event":)" + bare + R"(,"hint":1})"), nullptr);
  EXPECT_NE(Load<JsonNotification>(R"({"event":)" + stored + R"(,"hint":1})"), nullptr);
  // The deletion hint relaxes the check on the event's keys but does not excuse an empty event,
  // which counts as not present just as it does in Has.
  EXPECT_EQ(Load<JsonNotification>(R"({"event":{},"hint":4})"), nullptr);
  // Here the event is complete and only the hint is missing, so the refusal can come from nothing
  // else.
  EXPECT_EQ(Load<JsonNotification>(R"({"event":)" + stored + "}"), nullptr);
}

// Zero is a valid offset, count and status, so these checks must look for the key and not for a
// non-zero value. A null count is refused like a missing one.
TEST(JsonLoader, RequestsResponsesAndCloseListsNeedTheirKeys) {
  EXPECT_NE(Load<JsonListRequest>(R"({"offset":0,"count":0})"), nullptr);
  EXPECT_EQ(Load<JsonListRequest>(R"({"offset":0})"), nullptr);
  EXPECT_EQ(Load<JsonListRequest>(R"({"offset":0,"count":null})"), nullptr);
  EXPECT_NE(Load<JsonCloseList>(R"({"list_id":7})"), nullptr);
  EXPECT_EQ(Load<JsonCloseList>(R"({"list":7})"), nullptr);
  EXPECT_NE(Load<JsonResponse>(R"({"status":0})"), nullptr);
  EXPECT_EQ(Load<JsonResponse>(R"({"data":{"ref_id":1}})"), nullptr);
  // A null pointer with length 0 must give a null result like any other unusable text.
  EXPECT_EQ(JsonLoader::LoadFromString<JsonResponse>(nullptr, 0), nullptr);
}

// The depth has to be refused before a deeply nested value exists, because code that walks such a
// value recursively could use up the stack. 200000 levels is far more than any real message needs.
TEST(JsonLoader, RefusesNestingDeeperThanTheLimitWithoutRunningOutOfStack) {
  std::string deep =
      R"({"ref_id":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(LoadEvent(deep, kValidateRefId), nullptr);
  // The outer object takes one level itself, so kMaxJsonDepth - 1 arrays bring the total to
  // exactly kMaxJsonDepth, the deepest text that must still load.
  std::string fine = R"({"ref_id":1,"x":)" + std::string(kMaxJsonDepth - 1, '[') +
                     std::string(kMaxJsonDepth - 1, ']') + "}";
  EXPECT_NE(LoadEvent(fine, kValidateRefId), nullptr);
  // Brackets inside strings do not count.
  std::string quoted = R"({"ref_id":1,"x":")" + std::string(1000, '[') + R"(\""})";
  // The string value ends with an escaped quote followed by the real closing quote. A depth count
  // that ignored the backslash would lose track of where the string ends.
  EXPECT_NE(LoadEvent(quoted, kValidateRefId), nullptr);
}

// The expected text fixes three things: no spaces, keys in sorted order whatever the order of
// writing ("type" is set first and comes last), and UTF-8 output, where the single unit U+00E9
// becomes the two bytes c3 a9. The object starts empty, so SetProperty and AddRecord must also
// create "parameters" and "table" themselves.
TEST(JsonObjectDump, IsCompactSortedAndWritesNonAsciiAsUtf8) {
  JsonEvent event(kFromJson, json::object());
  event.GetJson()["type"] = "x";
  event.GetJson()["begin_time"] = 5;
  event.SetProperty(u"NAME", u"caf\u00e9");
  event.AddRecord({{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(event.Dump(),
            "{\"begin_time\":5,\"parameters\":{\"NAME\":\"caf\xc3\xa9\"},"
            "\"table\":[{\"a\":\"1\",\"b\":\"2\"}],\"type\":\"x\"}");
  EXPECT_EQ(event.Dump().find("\\u"), std::string::npos);
}

// The byte ff can never occur in UTF-8. With the library's default strict handling dump() would
// throw on it; here it must come out as U+FFFD, the bytes ef bf bd.
TEST(JsonObjectDump, TextThatIsNotUtf8IsReplacedNotThrown) {
  JsonObject object(kFromJson, json{{"k", std::string("a\xff")}});
  EXPECT_EQ(object.Dump(), "{\"k\":\"a\xef\xbf\xbd\"}");
}

// Null counts as not present in Has, so clearing the sid leaves the key in the text but makes it
// read like a missing one: GetSid gives "" for both.
TEST(JsonEventWriters, AnEmptySidIsWrittenAsNull) {
  JsonEvent event(u"x", 1, 0);
  event.SetSid("S-1-5-21-1-2-3-1001");
  EXPECT_EQ(event.GetSid(), "S-1-5-21-1-2-3-1001");
  event.SetSid("");
  EXPECT_NE(event.Dump().find("\"sid\":null"), std::string::npos) << event.Dump();
  EXPECT_EQ(event.GetSid(), "");
}

// The clock is read before and after the constructor, so the begin time can be checked against a
// range without a fake clock, even when a second passes in between.
TEST(JsonEventWriters, ANewEventHasItsKeysAndBothTimesNow) {
  int64_t before = std::time(nullptr);
  JsonEvent event(u"product_installed", 2, 0);
  int64_t after = std::time(nullptr);
  const json& value = event.GetJson();
  EXPECT_EQ(value["type"], "product_installed");
  EXPECT_EQ(value["importance"], 2);
  EXPECT_EQ(value["category"], 0);
  EXPECT_GE(value["begin_time"].get<int64_t>(), before);
  EXPECT_LE(value["begin_time"].get<int64_t>(), after);
  EXPECT_EQ(value["begin_time"], value["end_time"]);
  EXPECT_TRUE(event.Validate(kValidateNewEvent));
  // The explicit int64_t selects the constructor that takes a reference id. Such an event carries
  // no other key, so it suits kValidateRefId but not the new-event mode.
  EXPECT_EQ(JsonEvent(int64_t{42}).Dump(), R"({"ref_id":42})");
}

TEST(JsonEventWriters, PropertiesRecordsActionsAndTimes) {
  // The table starts as null, so the first AddRecord has to turn null into an array and the second
  // has to append to it.
  JsonEvent event(kFromJson, json{{"table", nullptr}});
  event.AddRecord({{"col", "1"}});
  event.AddRecord({{"col", "2"}});
  EXPECT_EQ(event.GetJson()["table"], json::parse(R"([{"col":"1"},{"col":"2"}])"));
  event.RemoveProperty(u"NAME");  // no parameters yet: nothing happens
  EXPECT_FALSE(event.GetJson().contains("parameters"));
  event.SetProperty(u"NAME", u"first");
  event.SetProperty(u"NAME", u"second");  // the event's writer replaces
  EXPECT_EQ(event.GetJson()["parameters"]["NAME"], "second");
  event.RemoveProperty(u"NAME");
  // Removing the last property leaves an empty "parameters" object behind, which Has then reports
  // as not present.
  EXPECT_TRUE(event.GetJson()["parameters"].empty());
  event.SetAction(4, 1, ";LA;", nullptr);
  EXPECT_EQ(event.GetJson()["action"],
            json::parse(R"({"type":4,"flags":1,"context":";LA;","parameters":null})"));
  event.RemoveAction();
  EXPECT_FALSE(event.GetJson().contains("action"));
  event.SetTimestamps(10, 20);
  // SetTimestamps writes both times and SetBeginTime only one: begin goes from 10 to 11 while end
  // stays 20.
  event.SetBeginTime(11);
  event.SetExpiration(30);
  event.SetRefId(5);
  EXPECT_EQ(event.GetJson()["begin_time"], 11);
  EXPECT_EQ(event.GetJson()["end_time"], 20);
  EXPECT_EQ(event.GetJson()["expiration_time"], 30);
  EXPECT_EQ(event.GetRefId(), 5);
}

// The writers must neither throw nor convert: a "parameters" that is text and a "table" that is a
// number keep their values, and the new data is dropped. The same holds when the whole value is an
// array instead of an object.
TEST(JsonEventWriters, AMemberOfAnotherTypeMakesTheWriteFailWithoutThrowing) {
  JsonEvent event(kFromJson, json{{"parameters", "text"}, {"table", 3}});
  EXPECT_NO_THROW(event.SetProperty(u"NAME", u"v"));
  EXPECT_NO_THROW(event.AddRecord({{"c", "v"}}));
  EXPECT_NO_THROW(event.RemoveProperty(u"NAME"));
  EXPECT_EQ(event.GetJson()["parameters"], "text");
  EXPECT_EQ(event.GetJson()["table"], 3);
  JsonEvent notAnObject(kFromJson, json::array());
  EXPECT_NO_THROW(notAnObject.SetSid("S-1-5-18"));
  EXPECT_NO_THROW(notAnObject.RemoveAction());
  EXPECT_EQ(notAnObject.GetRefId(), -1);
}

// A null filter or data is left out of the text instead of being written as null, unlike the sid
// of an event. The hint is written in decimal, so 0x21 appears as 33.
TEST(JsonMessageWriters, WriteTheirKeysAndOmitNullMembers) {
  EXPECT_EQ(JsonListRequest(nullptr, 5, 20).Dump(), R"({"count":20,"offset":5})");
  JsonListRequest request(json{{"k", 1}}, 0, 0);
  request.SetListId(7);
  EXPECT_EQ(request.Dump(), R"({"count":0,"filter":{"k":1},"list_id":7,"offset":0})");
  EXPECT_EQ(JsonCloseList(9).Dump(), R"({"list_id":9})");
  EXPECT_EQ(JsonResponse(0, nullptr).Dump(), R"({"status":0})");
  EXPECT_EQ(JsonResponse(0, json{{"ref_id", 3}}).Dump(), R"({"data":{"ref_id":3},"status":0})");
  EXPECT_EQ(JsonNotification(json{{"ref_id", 3}}, 0x21).Dump(),
            R"({"event":{"ref_id":3},"hint":33})");
}

// One text is given to several message types, and each field is what one getter must return. The
// defaults are -1 for the numbers, "" for the sid and 0 for the hint.
struct ReaderCase {
  const char* text;
  int64_t refId;
  const char* sid;
  int32_t offset;
  int32_t count;
  int32_t listId;
  uint32_t hint;
};

// Fractions are cut, so 7.9 reads as 7 and 2.5 as 2, and true reads as hint 1, but digits in a
// string are not parsed. A number outside the target type gives the default instead of wrapping:
// 2147483648 is one above the int32 maximum and gives -1, while -2147483648 just fits. For the
// hint, 4294967295 fits and -1 gives 0.
TEST(JsonReaders, AMissingKeyOrAValueOfAnotherTypeGivesTheDefault) {
  const ReaderCase cases[] = {
      {R"({})", -1, "", -1, -1, -1, 0},
      {R"({"ref_id":7,"sid":"S-1","offset":3,"count":20,"list_id":9,"hint":33})", 7, "S-1", 3, 20,
       9, 33},
      {R"({"ref_id":7.9,"sid":null,"offset":"3","count":2.5,"list_id":-4,"hint":true})", 7, "", -1,
       2, -4, 1},
      {R"({"ref_id":"7","sid":5,"offset":null,"count":[],"list_id":4294967296,"hint":"1"})", -1, "",
       -1, -1, -1, 0},
      {R"({"ref_id":1e300,"sid":{},"offset":-2147483648,"count":2147483648,"hint":-1})", -1, "",
       -2147483648, -1, -1, 0},
      {R"({"ref_id":18446744073709551615,"hint":4294967295})", -1, "", -1, -1, -1, 4294967295u},
      {R"([1,2,3])", -1, "", -1, -1, -1, 0},
  };
  for (const auto& c : cases) {
    json value = json::parse(c.text);
    SCOPED_TRACE(c.text);
    // kFromJson wraps the value without the loaders' key checks, so even {} and [1,2,3] reach the
    // getters.
    EXPECT_EQ(JsonEvent(kFromJson, value).GetRefId(), c.refId);
    EXPECT_EQ(JsonEvent(kFromJson, value).GetSid(), c.sid);
    JsonListRequest request(kFromJson, value);
    EXPECT_EQ(request.GetOffset(), c.offset);
    EXPECT_EQ(request.GetCount(), c.count);
    EXPECT_EQ(request.GetListId(), c.listId);
    EXPECT_EQ(JsonCloseList(kFromJson, value).GetListId(), c.listId);
    EXPECT_EQ(JsonNotification(kFromJson, value).GetHint(), c.hint);
  }
}

TEST(JsonReaders, MembersAreReturnedAsTheyAreOrNotAtAll) {
  JsonListRequest withNull(kFromJson, json::parse(R"({"offset":0,"count":0,"filter":null})"));
  // ASSERT ends the test here, because the next line dereferences the optional.
  ASSERT_TRUE(withNull.GetFilter().has_value());
  EXPECT_TRUE(withNull.GetFilter()->is_null());
  EXPECT_FALSE(JsonListRequest(nullptr, 0, 0).GetFilter().has_value());

  JsonResponse full(kFromJson, json::parse(R"({"status":5,"data":{"ref_id":12}})"));
  EXPECT_EQ(full.GetStatusCode(), 5);
  EXPECT_EQ(full.GetData(), json::parse(R"({"ref_id":12})"));
  EXPECT_EQ(full.GetRefId(), 12);
  // A status of another type gives an empty optional and not a number, so a malformed reply cannot
  // be mistaken for status 0. The reference id inside data follows the same rule and falls back to
  // -1.
  JsonResponse bare(kFromJson, json::parse(R"({"status":"0","data":{"ref_id":"12"}})"));
  EXPECT_FALSE(bare.GetStatusCode().has_value());
  EXPECT_EQ(bare.GetRefId(), -1);
  JsonResponse noData(kFromJson, json::parse(R"({"status":0})"));
  EXPECT_FALSE(noData.GetData().has_value());
  EXPECT_EQ(noData.GetRefId(), -1);
  EXPECT_EQ(JsonResponse(kFromJson, json::array()).GetRefId(), -1);

  JsonNotification notification(kFromJson, json::parse(R"({"event":{"ref_id":1},"hint":1})"));
  EXPECT_EQ(notification.GetEvent(), json::parse(R"({"ref_id":1})"));
  EXPECT_FALSE(JsonNotification(kFromJson, json::object()).GetEvent().has_value());
}

// The text must split into exactly three fields: "a;LA" has two, and "a;LA;b;" already has four
// because of its last semicolon. The outer fields may be empty. The middle one is compared without
// trimming or case folding, so " LA" and "la" fail.
TEST(IpcActionContext, ThreeFieldsWithAnExactMiddleField) {
  const std::pair<const char*, bool> cases[] = {
      {";LA;", true},    {"app;NS;arg", true}, {"x;US;", true},     {";;", false},
      {"a;la;b", false}, {"a;LA", false},      {"a;LA;b;c", false}, {"", false},
      {"LA", false},     {"a; LA;b", false},   {"a;LA;b;", false},
  };
  for (const auto& [context, accepted] : cases) {
    EXPECT_EQ(IsIpcActionContext(context), accepted) << context;
  }
}

// 7 is the first value past the named codes, and 0xFFFFFFFF is the largest a uint32_t can hold;
// both must give "Unknown".
TEST(ResultCodes, HaveTheirNamesAndUnknownBeyond) {
  const std::pair<uint32_t, std::u16string> cases[] = {
      {0, u"Success"},          {1, u"GenericError"},
      {2, u"InvalidParameter"}, {3, u"ServiceUnavailable"},
      {4, u"AccessDenied"},     {5, u"InvalidId"},
      {6, u"TooManyColumns"},   {7, u"Unknown"},
      {0xFFFFFFFF, u"Unknown"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(ResultCodeName(code), name) << code;
}

}  // namespace
}  // namespace norv::events
