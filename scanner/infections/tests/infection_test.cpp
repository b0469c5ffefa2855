// The infection records: defaults, the reset that keeps session and reason, the type and action
// tables, allowed actions, copies, and the remediation list read from the engine's text.
#include "scanner/infections/infection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(InfectionTest, ADefaultRecordIsInvalidWithEveryActionAllowed) {
  Infection record;
  EXPECT_FALSE(record.IsValid());
  EXPECT_EQ(record.GetActionName(), "none");
  EXPECT_EQ(record.GetTypeName(), "Undefined");
  EXPECT_EQ(record.GetAlertTypeName(), "VIRUS");
  // The list starts with 0 for no action and then names each allowed bit. The seven bits from 1 to
  // 64 add up to the default mask of 127.
  EXPECT_EQ(record.GetAllowedActionList(), (QList<int>{0, 1, 2, 4, 8, 16, 32, 64}));
  EXPECT_EQ(record.GetTerminalSession(), -1);
  EXPECT_EQ(record.GetAllowedActions(), 127);
  EXPECT_EQ(record.GetObject().GetType(), 0);
  EXPECT_EQ(record.removalError, 0);
}

TEST(InfectionTest, ResetKeepsTheTerminalSessionAndTheReason) {
  Infection record;
  // Every field gets a value other than its default before the reset, so a field that Reset missed
  // would show below.
  record.SetTerminalSession(5);
  record.SetReason("UNWANTED");
  record.SetType(Infection::kTypeSpyware);
  record.SetName("Spy.X");
  record.SetAction(Infection::kActionDelete);
  record.SetAllowedActions(2);
  record.SetScanningTaskKey(9);
  record.SetEngineJson("{}");
  record.SetObject(InfectedObject(InfectedObject::kFile, "C:\\a.exe", "hash"));
  record.removalError = 3;
  record.Reset();
  EXPECT_EQ(record.GetTerminalSession(), 5);
  EXPECT_EQ(record.GetReason(), "UNWANTED");
  EXPECT_FALSE(record.IsValid());
  EXPECT_TRUE(record.GetName().isEmpty());
  EXPECT_EQ(record.GetAction(), 0);
  // The reset allows every action again; it does not clear the mask to 0.
  EXPECT_EQ(record.GetAllowedActions(), 127);
  EXPECT_EQ(record.GetScanningTaskKey(), 0u);
  EXPECT_TRUE(record.GetEngineJson().isEmpty());
  EXPECT_EQ(record.GetObject().type, 0);
  EXPECT_TRUE(record.GetObject().path.isEmpty());
  EXPECT_TRUE(record.GetObject().detail.isEmpty());
  EXPECT_EQ(record.removalError, 0);
}

struct TypeCase {
  // Plain numbers instead of the named constants, so that values outside the known types can be
  // tested too.
  int type;
  const char* reason;
  const char* display;
  const char* upper;
  bool malware;  // with a name
};

TEST(InfectionTest, TypesGiveTheirDisplayAndUpperCaseNames) {
  // For type 5 the reason picks the upper-case name, and it is compared exactly: "riskware" falls
  // back to the plain name, just as an empty reason does. Types 9 and -1 lie outside the table and
  // give the defaults "Undefined" and "VIRUS". Types 6 to 8 are not malware detections even with a
  // name.
  const std::vector<TypeCase> cases = {
      {0, "", "Undefined", "VIRUS", true},
      {1, "", "Virus", "VIRUS", true},
      {2, "", "Spyware", "SPYWARE", true},
      {3, "", "Riskware", "RISKWARE", true},
      {4, "", "TrackingCookie", "TRACKING_COOKIE", true},
      {5, "RISKWARE", "Undefined", "SENTREL_PUA", true},
      {5, "riskware", "Undefined", "SENTREL", true},
      {5, "UNWANTED", "Undefined", "SENTREL_UA", true},
      {5, "", "Undefined", "SENTREL", true},
      {6, "", "Undefined", "SENTREL_EXPLOIT", false},
      {7, "", "Undefined", "RANSOMWARE_AC", false},
      {8, "", "Undefined", "RANSOMWARE_SR", false},
      {9, "", "Undefined", "VIRUS", true},
      {-1, "", "Undefined", "VIRUS", true},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.reason);
    Infection record;
    record.SetType(c.type);
    record.SetReason(c.reason);
    // Set for every case, because type 5 counts as a malware detection just when it has a name.
    record.SetName("Name");
    EXPECT_EQ(record.GetTypeName(), c.display);
    EXPECT_EQ(record.GetAlertTypeName(), c.upper);
    EXPECT_EQ(record.IsMalwareDetection(), c.malware);
  }
  // A behavioural block without a name is no malware detection.
  Infection block;
  block.SetType(Infection::kTypeBehaviourBlock);
  EXPECT_FALSE(block.IsMalwareDetection());
}

TEST(InfectionTest, ActionNamesAndTheirCaseSensitiveReading) {
  // The codes 3 and 128 are a combination of two actions and a bit without an action. Both read as
  // "none", since a name stands for exactly one known code.
  const std::vector<std::pair<int, const char*>> names = {
      {0, "none"},        {1, "clean"},    {2, "delete"},     {4, "rename"}, {8, "disinfect"},
      {16, "quarantine"}, {32, "exclude"}, {64, "automatic"}, {3, "none"},   {128, "none"}};
  for (const auto& [code, name] : names) {
    Infection record;
    record.SetAction(code);
    EXPECT_EQ(record.GetActionName(), name) << code;
    // Codes that give "none" are left out of the way back: the name does not tell 3 or 128 apart
    // from 0.
    if (code != 0 && std::string(name) != "none") {
      Infection read;
      read.SetActionFromName(name);
      EXPECT_EQ(read.GetAction(), code) << name;
    }
  }
  // The spelling must match exactly, so other letter case and a trailing space are both unknown.
  const std::vector<const char*> unknown = {"Quarantine", "none", "", "DELETE", "delete "};
  for (const char* text : unknown) {
    Infection record;
    // Starts from a real action, to show that an unknown name resets it to 0 and does not leave
    // the old one in place.
    record.SetAction(Infection::kActionDelete);
    record.SetActionFromName(text);
    EXPECT_EQ(record.GetAction(), 0) << text;
  }
}

TEST(InfectionTest, AllowedActions) {
  struct Case {
    int allowed;
    int action;
    bool expected;
  };
  // One shared bit is enough: 2 allows the combination 3 because 2 & 3 is 2, while 4 does not
  // because 4 & 3 is 0. Action 0 is allowed with any mask, even an empty one.
  const std::vector<Case> cases = {
      {0, 0, true},   {2, 3, true},    {2, 1, false}, {0, 2, false},
      {16, 16, true}, {127, 64, true}, {1, 0, true},  {4, 3, false},
  };
  for (const Case& c : cases) {
    Infection record;
    record.SetAllowedActions(c.allowed);
    EXPECT_EQ(record.IsActionAllowed(c.action), c.expected) << c.allowed << " " << c.action;
  }
  Infection record;
  // Takes the bits 1 and 16 out of 127, which leaves 110, the sum of 2, 4, 8, 32 and 64 in the
  // list below.
  record.RemoveAllowedActions(Infection::kActionClean | Infection::kActionQuarantine);
  EXPECT_FALSE(record.CanClean());
  EXPECT_TRUE(record.CanDelete());
  EXPECT_FALSE(record.CanQuarantine());
  EXPECT_EQ(record.GetAllowedActionList(), (QList<int>{0, 2, 4, 8, 32, 64}));
  record.SetAllowedActions(0);
  // No action remains available even when nothing is allowed, so the list is not empty.
  EXPECT_EQ(record.GetAllowedActionList(), (QList<int>{0}));
}

TEST(InfectionTest, ObjectKindsDecideTheSystemWideAndSingleObjectQuestions) {
  Infection record;
  record.SetType(Infection::kTypeVirus);
  record.SetObject(InfectedObject(InfectedObject::kFile, "C:\\v.exe"));
  EXPECT_TRUE(record.IsSingleObjectVirus());
  EXPECT_FALSE(record.IsSystemWideObject());
  record.SetObject(InfectedObject(InfectedObject::kSystemWide, ""));
  EXPECT_TRUE(record.IsSystemWideObject());
  EXPECT_FALSE(record.IsSingleObjectVirus());
  // The object is still the system-wide one, so the type question is answered with yes and the
  // single-object question with no, until a file is set below.
  record.SetType(Infection::kTypeRiskware);
  EXPECT_TRUE(record.IsSpywareOrRiskware());
  EXPECT_FALSE(record.IsSingleObjectSpywareOrRiskware());
  record.SetObject(InfectedObject(InfectedObject::kFile, "C:\\r.exe"));
  EXPECT_TRUE(record.IsSingleObjectSpywareOrRiskware());
}

TEST(InfectionTest, ACopyIsIndependentOfItsSource) {
  Infection source;
  source.SetType(Infection::kTypeVirus);
  source.SetName("Virus.X");
  source.SetAction(Infection::kActionDelete);
  source.SetEngineJson(R"({"id":1})");
  source.SetObject(InfectedObject(InfectedObject::kFile, "C:\\v.exe"));
  source.SetSecondaryObject(InfectedObject(InfectedObject::kFile, "C:\\w.exe", "h"));
  source.removalError = 1;
  Infection copy(source);
  EXPECT_EQ(copy.GetName(), "Virus.X");
  EXPECT_EQ(copy.GetEngineJson(), source.GetEngineJson());
  EXPECT_EQ(copy.GetSecondaryObject().detail, "h");
  EXPECT_EQ(copy.removalError, 1);
  // Every setter is used on the copy after the copying, so data still shared between the two
  // records would show as a change in the source.
  copy.SetAction(Infection::kActionQuarantine);
  copy.SetName("Other");
  copy.SetEngineJson("{}");
  copy.SetObject(InfectedObject(InfectedObject::kRegistry, "HKLM"));
  copy.removalError = 2;
  EXPECT_EQ(source.GetAction(), Infection::kActionDelete);
  EXPECT_EQ(source.GetName(), "Virus.X");
  EXPECT_EQ(source.GetEngineJson(), QByteArray(R"({"id":1})"));
  EXPECT_EQ(source.GetObject().path, "C:\\v.exe");
  EXPECT_EQ(source.removalError, 1);
  Infection assigned;
  // Assignment is checked apart from the copy constructor, since the two can be implemented
  // separately.
  assigned = source;
  EXPECT_EQ(assigned.GetName(), "Virus.X");
}

TEST(InfectionTest, TheEngineTextIsKeptAsUtf8) {
  Infection record;
  // The two bytes c3 a4 are the UTF-8 form of one letter. The escape ends before the r because r
  // is no hexadecimal digit. The text passes through QString and has to come back as the same
  // bytes.
  record.SetEngineJson(QString::fromUtf8("{\"iname\":\"W\xc3\xa4rm\"}"));
  EXPECT_EQ(record.GetEngineJson(), QByteArray("{\"iname\":\"W\xc3\xa4rm\"}"));
}

// ---- Remediation lists -----------------------------------------------------------------------

struct RemediationCase {
  const char* name;
  int objectKind;
  // Not owned: the text must outlive the table, which holds for the literals and for the string
  // many declared before it.
  const char* json;
  // Pairs of object type and path, in the order of the list. A registry path carries its values
  // after a bar, separated by commas.
  std::vector<std::pair<int, QString>> expected;
};

// Reduces the objects to comparable pairs. The detail is not part of the pair, so it is checked
// here to be empty for every object.
std::vector<std::pair<int, QString>> Flatten(const QList<InfectedObject>& objects) {
  std::vector<std::pair<int, QString>> flat;
  for (const InfectedObject& object : objects) {
    EXPECT_TRUE(object.detail.isEmpty());
    flat.emplace_back(object.type, object.path);
  }
  return flat;
}

TEST(InfectionTest, RemediationLists) {
  const QString big = [] {
    QString values;
    // The values repeat v0, v1 and v2 and each ends with a comma. The closing "v0" added below
    // makes the array valid JSON, and all 20001 entries must shrink to three.
    for (int i = 0; i < 20000; ++i) values += QStringLiteral("\"v%1\",").arg(i % 3);
    return values;
  }();
  const std::string many =
      "{\"iname\":\"N\",\"rmt\":{\"N\":[{\"type\":\"registry\",\"path\":\"P\",\"val\":[" +
      big.toStdString() + "\"v0\"]}]}}";
  // Repeated values are dropped in order of first appearance, so a, b, a gives "P|a,b". The word
  // registry is matched in any case, and an object of another or no type becomes a file entry,
  // with an empty path if the path is no text. Elements that are not objects and values that are
  // not texts are skipped, and a val that is no array counts as absent. A member named twice makes
  // the whole text unusable, so the list is empty.
  const std::vector<RemediationCase> cases = {
      {"registry in capitals, repeated value",
       1,
       R"({"iname":"T","rmt":{"T":[{"type":"REGISTRY","path":"P","val":["a","b","a"]}]}})",
       {{4, "P|a,b"}}},
      {"empty val",
       1,
       R"({"iname":"T","rmt":{"T":[{"type":"registry","path":"P","val":[]}]}})",
       {{4, "P"}}},
      {"no val", 1, R"({"iname":"T","rmt":{"T":[{"type":"Registry","path":"P"}]}})", {{4, "P"}}},
      {"file and other kinds",
       1,
       R"({"iname":"T","rmt":{"T":[{"type":"file","path":"C:\\x"},{"path":"C:\\y"},{"type":"registry","path":"K","val":["v"]}]}})",
       {{2, "C:\\x"}, {2, "C:\\y"}, {4, "K|v"}}},
      {"no rmt", 1, R"({"iname":"T"})", {}},
      {"no iname", 1, R"({"rmt":{"T":[{"type":"file","path":"x"}]}})", {}},
      {"name not in rmt", 1, R"({"iname":"T","rmt":{"U":[{"type":"file","path":"x"}]}})", {}},
      {"a file object", 2, R"({"iname":"T","rmt":{"T":[{"type":"file","path":"x"}]}})", {}},
      {"empty engine text", 1, "", {}},
      {"not JSON", 1, "{\"iname\":", {}},
      {"not an object", 1, R"([{"iname":"T"}])", {}},
      {"rmt not an object", 1, R"({"iname":"T","rmt":[1]})", {}},
      {"list not an array", 1, R"({"iname":"T","rmt":{"T":{"type":"file"}}})", {}},
      {"iname not a text", 1, R"({"iname":5,"rmt":{"5":[{"type":"file","path":"x"}]}})", {}},
      {"elements of other types",
       1,
       R"({"iname":"T","rmt":{"T":[1,"x",null,{"type":7,"path":8},{"type":"registry","path":"K","val":"a"}]}})",
       {{2, ""}, {4, "K"}}},
      {"values of other types",
       1,
       R"({"iname":"T","rmt":{"T":[{"type":"registry","path":"K","val":[1,"a",null,["b"],"a","c"]}]}})",
       {{4, "K|a,c"}}},
      {"a member named twice",
       1,
       R"({"iname":"T","rmt":{"T":[{"type":"registry","path":"K","val":["a"],"val":["b"]}]}})",
       {}},
      {"a huge list of repeats", 1, many.c_str(), {{4, "P|v0,v1,v2"}}},
  };
  for (const RemediationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so no engine text is carried over from the case before.
    Infection record;
    record.SetType(Infection::kTypeVirus);
    record.SetObject(InfectedObject(c.objectKind, ""));
    record.SetEngineJson(QString::fromUtf8(c.json));
    // The comparison covers the order as well as the content, so objects must come out in the
    // order of the engine's array.
    EXPECT_EQ(Flatten(record.GetRemediationObjects()), c.expected);
  }
}

}  // namespace
