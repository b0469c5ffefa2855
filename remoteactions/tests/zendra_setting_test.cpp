// The settings value wrapper against the real store: defaults and results of every operation,
// and its log lines.
#include "remoteactions/zendra_setting.h"

#include <gtest/gtest.h>

#include "remoteactions/client_imports.h"
#include "remoteactions_test_support.h"

namespace {

using remoteactions::ZendraSetting;
using remoteactions_test::json;
using remoteactions_test::RemoteActionsTest;

class ZendraSettingTest : public RemoteActionsTest {
 protected:
  void SetUp() override {
    RemoteActionsTest::SetUp();
    StartPlugin();  // the plug-in's log
  }
};

TEST_F(ZendraSettingTest, AbsentDeleteSucceedsAndNullWriteRemovesTheValue) {
  ZendraSetting absent(writer(), u"windows.test.absent");
  EXPECT_EQ(absent.deleteValue(), 0);
  ZendraSetting value(writer(), u"windows.test.value");
  ASSERT_EQ(value.setJSON(json{{"a", 1}}), 0);
  EXPECT_EQ(Read(u"windows.test.value"), (json{{"a", 1}}));
  ASSERT_EQ(value.setJSON(nullptr), 0);
  EXPECT_EQ(Read(u"windows.test.value"), json());
  EXPECT_EQ(CountInLog("Failed deleting zendra var"), 0u);
}

TEST_F(ZendraSettingTest, ReadsGiveTheirDefaultsWithADebugLine) {
  ZendraSetting missing(writer(), u"windows.test.missing");
  int error = 0;
  EXPECT_EQ(missing.getInt64(7, &error), 7);
  EXPECT_EQ(error, 10);
  EXPECT_EQ(missing.getString(u"fallback"), u"fallback");
  EXPECT_TRUE(missing.getJSONObject().is_null());
  EXPECT_EQ(CountInLog("Cannot read windows.test.missing: NotFound"), 3u);
  WriteJson(u"windows.test.number", json{{"n", 5}});
  ZendraSetting number(writer(), u"windows.test.number.n");
  EXPECT_EQ(number.getInt64(0), 5);
  EXPECT_EQ(number.getString(u"fallback", &error), u"fallback");
  EXPECT_EQ(error, 11);
  // The store keeps a value's type: the refused write is a warning, the value stays.
  EXPECT_EQ(number.setString(u"text"), 11);
  EXPECT_EQ(CountInLog("Cannot write windows.test.number.n: InvalidType"), 1u);
  EXPECT_EQ(number.getInt64(-1, &error), 5);
  EXPECT_EQ(error, 0);
}

TEST_F(ZendraSettingTest, TextThatIsNotJsonReadsAsNullWithOneWarning) {
  // The store gives back only JSON text (it replaces what UTF-8 cannot hold and refuses deep
  // nesting), so the text's parse is fed directly.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  struct Case {
    const char16_t* path;
    std::string text;
  } cases[] = {
      {u"windows.test.a", "not json"}, {u"windows.test.b", "{\"a\":"}, {u"windows.test.c", deep}};
  for (const Case& c : cases) {
    EXPECT_TRUE(ZendraSetting::ParseStoredText(c.path, c.text.c_str()).is_null());
    EXPECT_EQ(CountInLog("Parsing " + remoteactions_test::Narrow(c.path) + " failed: "), 1u);
  }
  EXPECT_EQ(ZendraSetting::ParseStoredText(u"windows.test.d", "{\"a\":1}"), (json{{"a", 1}}));
}

TEST_F(ZendraSettingTest, SubscriptionDeliversChangesUntilItEnds) {
  int error = -1;
  TolmZendraHandle handle = remoteactions::keltra::TolmZendra_OpenHandle(
      u"vessa", u"S-1-5-18", u"remote_action_handler", &error);
  ASSERT_NE(handle, nullptr) << error;
  std::atomic<int> calls{0};
  {
    ZendraSetting watched(handle, u"windows.test.watched");
    watched.subscribeOnChangedEx([&](const std::u16string&, int, const void*) { ++calls; });
    WriteInt(u"windows.test.watched", 1);
    ASSERT_TRUE(remoteactions_test::WaitUntil([&] { return calls >= 1; }));
  }
  // The destructor unsubscribed: a later change calls nothing (a marker subscription sees it).
  const int before = calls;
  std::atomic<int> marker{0};
  {
    ZendraSetting probe(handle, u"windows.test.watched");
    probe.subscribeOnChangedEx([&](const std::u16string&, int, const void*) { ++marker; });
    WriteInt(u"windows.test.watched", 2);
    ASSERT_TRUE(remoteactions_test::WaitUntil([&] { return marker >= 1; }));
  }
  EXPECT_EQ(calls, before);
  remoteactions::keltra::TolmZendra_CloseHandle(handle);
}

}  // namespace
