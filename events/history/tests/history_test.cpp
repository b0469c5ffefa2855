// The event-history plug-in in a real framework (in-process, offscreen) beside the events store
// hosted by a real Garrow with the settings store, its events added with the client library: the
// descriptor files, start-up failures, the list and its notifications, the rendering of items
// and the clear command.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "application.h"
#include "brevick.h"
#include "framework.h"
#include "framework_process.h"
#include "hollin_api.h"
#include "keltra/zendra_api.h"
#include "log.h"
#include "plugin_store_fixture.h"
#include "wendlo/data_peer.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/registry.h"

namespace {

using nlohmann::json;

// Goes into the registry as the InstallationFolder value, and its "events" subfolder holds the
// descriptor files. WithoutTheEventsFolderItStartsAndLeavesEveryEventOut spells the same path out
// in its expected message, so the two must change together.
constexpr char16_t kInstallation[] = u"C:\\Program Files\\Norvane\\TOLM";
constexpr char kIid[] = "com.norvane.halvrin.norvevents";

// Runs this thread's Qt event loop until done() holds, because the framework lives in this process
// and a plain sleep would hold up its events. A condition that already holds returns at once;
// after 60 seconds the answer is false and the caller decides how to report it.
template <typename Done>
bool ProcessUntil(Done done) {
  // WaitForMoreEvents blocks until some event arrives. The 20 ms timer supplies one, so that
  // conditions which change outside the event loop, such as a line in a log or a new file, and the
  // deadline itself are still looked at again.
  QTimer wake;
  wake.start(20);
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Every value the plug-in published in "@EventHistory:Content", in order.
class ContentRecorder : public QObject {
  Q_OBJECT

 public:
  // Grows for the whole test and is not reset between steps, so a search from its start can also
  // find a list that was published earlier.
  std::vector<QVariantList> values;

 public slots:
  // StartFramework connects this slot by its signature as text, so a changed name or parameter
  // type still compiles and fails only at run time. A value that is no list is recorded as an
  // empty one.
  void OnValue(const VariableIdentifier&, const QVariant& value) {
    values.push_back(value.toList());
  }
};

// One event to add: type, importance, parameters, rows, action, for all users or the own one.
struct NewEvent {
  // The tests fill this struct by position, so a field added anywhere but at the end shifts the
  // values of the existing calls.
  std::u16string type;
  // ItemsShowTitlesIconsSidsTablesAndLinks fixes the icon for each value: 0 error, 1 warning, 2
  // ok, 3 info, while -1 and 4 give no icon.
  int importance = 2;
  std::map<std::u16string, std::u16string> parameters;
  std::vector<std::map<std::u16string, std::u16string>> rows;
  unsigned actionKind = 0;
  std::string actionContext;
  bool allUsers = true;
  // Seconds since 1970. Add uses it as both timestamps of the event, and the fixed default lets a
  // test compare the shown date exactly.
  int64_t begin = 1700000000;
};

// A published item is a list: the date at 0, a hash of fields at 1 and, only when there is a link,
// a hash with "infolink" at 2. value(1) gives an empty hash for an item that is too short, so a
// malformed item fails a comparison instead of reading out of range.
QVariantHash Fields(const QVariantList& item) { return item.value(1).toHash(); }
QString Value(const QVariantList& item) { return Fields(item).value("value").toString(); }

// Writes to the 32-bit view of the registry. A failed assertion leaves only this helper, and the
// calling test goes on.
void SetMachineString(const char16_t* key, const char16_t* name, const std::u16string& value) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY,
                            nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and counts the terminating zero: the 21 characters of
  // C:\tools\clearhistory give (21 + 1) * 2 = 44.
  ASSERT_EQ(RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(opened);
}

// Each test gets its own running store and client library, but no framework yet. The usual order
// is to write the descriptor files, call StartFramework, set the "@T:" variables that titles and
// headers refer to, add events and call Show. Whatever the plug-in reads at its start has to be in
// place before StartFramework.
class HistoryTest : public store_test::StoreTest {
 protected:
  // The order matters: library mappings, registry value and events folder come first, then
  // BeforeStart, then the registration of the events store and its host. The client library is
  // opened last, once the server's channel is there, so that a test can add events straight away.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Hollin_32.dll", HOLLIN_32_PATH));
    RegisterStore();
    SetMachineString(u"SOFTWARE\\Norvane\\TOLM", u"InstallationFolder", kInstallation);
    descriptors_ = *win32::ToPosixPath(std::u16string(kInstallation) + u"\\events");
    std::filesystem::create_directories(descriptors_);
    // Before the events store is registered: a host started here runs the settings store alone.
    BeforeStart();
    host_test::Registration events;
    events.key = u"Vendrel";
    events.name = u"Vendrel";
    events.dllName = WindowsPath(VENDREL_PATH);
    events.strings[u"DataPath"] = u"C:\\ProgramData\\Norvane\\Events";
    events.dependOnModules = {u"100\\Zendra"};
    Register(100, events);

    // Qt reads this variable when the application object is constructed, so it has to be set
    // before MakeApplication.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = wendlo::MakeApplication(argc_, argv_);
    ASSERT_TRUE(wendlo::OpenLog(QString::fromStdString((root() / "wendlo.log").string())));
    garrow_ = StartGarrow({"-app"});
    ASSERT_TRUE(WaitForChannel("EVENTSHISTORY_SERVER")) << ReadLog(u"Vendrel");
    api_ = std::make_unique<events_test::HollinApi>(HOLLIN_32_PATH);
    ASSERT_TRUE(api_->ok);
  }
  // Runs after a failed SetUp too, so each part may be missing. The peer goes back while its
  // framework still exists, and the framework goes before the application object its Qt parts
  // depend on. The host is stopped only if it was started, and its exit code is part of the test's
  // result.
  void TearDown() override {
    recorder_.reset();
    if (peer_ != nullptr) framework_->ReleaseDataPeer(peer_);
    framework_.reset();
    wendlo::CloseLog();
    app_.reset();
    api_.reset();
    if (garrow_ > 0) {
      EXPECT_EQ(StopStore(garrow_), 0) << ReadLog(u"Vendrel");
    }
    StoreTest::TearDown();
  }

  // Runs before the events store is registered, with the settings store's registration made.
  virtual void BeforeStart() {}

  // The temporary stream closes at the end of the statement, so the text is complete on disk
  // before a following StartFramework. An existing file of the same name is overwritten.
  void Descriptors(const std::string& file, const std::string& text) {
    std::ofstream(descriptors_ + "/" + file) << text;
  }

  // Starts the framework with the plug-in; how many plug-ins started.
  int StartFramework() {
    // The result is 1 when the plug-in started and 0 when it refused. The recorder and the peer
    // are made in both cases, so TearDown needs no distinction. The recorder is connected after
    // loading, and ShowingTwiceReadsAndPublishesTwiceWithOneListOpen counts on it holding nothing
    // but the lists that followed.
    framework_ = std::make_unique<wendlo::Framework>();
    int started = framework_->LoadPlugins(
        {{QString::fromUtf8(BREVICK_PATH), QString::fromLatin1(kIid)}}, QString());
    recorder_ = std::make_unique<ContentRecorder>();
    peer_ = framework_->AcquireDataPeer();
    peer_->ConnectVariable(VariableIdentifier("@EventHistory:Content"), recorder_.get(),
                           SLOT(OnValue(VariableIdentifier, QVariant)));
    return started;
  }

  void Set(const char* identifier, const QVariant& value) {
    framework_->store().Set(VariableIdentifier(identifier), value);
  }

  // Sets the visibility and waits for the list it publishes.
  QVariantList Show() {
    // The count is taken before the variable is set, so a list published during Set itself is not
    // missed. On a timeout the failure is recorded and the test goes on with the last list there
    // is, or an empty one.
    size_t before = recorder_->values.size();
    Set("@EventHistory:visible", true);
    EXPECT_TRUE(ProcessUntil([&] { return recorder_->values.size() > before; }))
        << ReadLog(u"Brevick");
    return recorder_->values.empty() ? QVariantList() : recorder_->values.back();
  }

  // Waits for a published list that satisfies `done`.
  template <typename Done>
  QVariantList WaitForContent(Done done) {
    // The search starts at the oldest recorded list and returns the first match, so the condition
    // must be one that no earlier list meets. After lists of sizes 1, 1 and 2, waiting for size 2
    // gives the third.
    QVariantList found;
    EXPECT_TRUE(ProcessUntil([&] {
      for (const QVariantList& value : recorder_->values) {
        if (done(value)) {
          found = value;
          return true;
        }
      }
      return false;
    })) << ReadLog(u"Brevick");
    return found;
  }

  // Builds the event, hands it to the store and frees each handle it made, so a caller keeps
  // nothing but the id. That id is -1 unless the store call filled it in; a failed call is
  // reported without ending the test.
  int64_t Add(const NewEvent& spec) {
    int error = 0;
    NorvEventHandle event = api_->Create(spec.type.c_str(), spec.importance, 1, &error);
    EXPECT_NE(event, nullptr) << error;
    for (const auto& [name, value] : spec.parameters)
      api_->SetProperty(event, name.c_str(), value.c_str());
    for (const auto& row : spec.rows) {
      NorvEventRecordHandle record = api_->CreateRecord();
      for (const auto& [name, value] : row)
        api_->RecordSetProperty(record, name.c_str(), value.c_str());
      api_->AddRecord(event, record);
      api_->FreeRecord(record);
    }
    // A kind with an empty context still sets an action, which is how the tests make a link
    // without a target. Only kind 0 together with an empty context leaves the event without the
    // call.
    if (spec.actionKind != 0 || !spec.actionContext.empty())
      api_->SetAction(event, spec.actionKind, 0, spec.actionContext.c_str(), nullptr);
    api_->SetTimestamps(event, spec.begin, spec.begin);
    int64_t id = -1;
    EXPECT_EQ(spec.allUsers ? api_->AddEventAll(event, &id) : api_->AddEvent(event, nullptr, &id),
              0);
    api_->Free(event);
    return id;
  }

  // The plug-in object the framework loaded (the library's one instance).
  Brevick* Plugin() {
    // RTLD_NOLOAD finds the library only if it is already loaded, so this is for use after
    // StartFramework. The dlclose gives back just the reference taken here; the loaded plug-in
    // keeps the library mapped, and the object stays valid until the framework goes.
    void* module = dlopen(BREVICK_PATH, RTLD_NOW | RTLD_NOLOAD);
    auto instance = reinterpret_cast<QObject* (*)()>(dlsym(module, "qt_plugin_instance"));
    dlclose(module);
    return instance == nullptr ? nullptr : static_cast<Brevick*>(instance());
  }

  std::string descriptors_;
  // Stays at -1 until SetUp has started the host; TearDown stops only a positive process id.
  pid_t garrow_ = -1;
  // QApplication keeps references to argc and argv for its whole life, so these are members and
  // not locals of SetUp. The 14 bytes of name_ are the 13 characters of "history_tests" and the
  // terminating zero, and argv_ ends with a null pointer.
  int argc_ = 1;
  char name_[14] = "history_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<events_test::HollinApi> api_;
  std::unique_ptr<wendlo::Framework> framework_;
  std::unique_ptr<ContentRecorder> recorder_;
  // Borrowed from the framework: StartFramework acquires it and TearDown gives it back. It is null
  // in a test that did not start the framework.
  IDataPeer* peer_ = nullptr;
};

// Three events are added and two items expected. b.json replaces the entry of a.json for
// product_updated, but "kept" survives, so files are merged by event type. product_installed
// appears only in the rejected c.json and the cut-off e.json, so it has no descriptor and its
// event is left out.
TEST_F(HistoryTest, TheFileReadLastDecidesAndFilesThatAreNoObjectContributeNothing) {
  Descriptors("a.json", R"({"product_updated": {"title": "@T:first"},
                            "kept": {"title": "@T:kept"}})");
  Descriptors("b.json", R"({"product_updated": {"title": "@T:second"}})");
  // Rejected with a message: a non-empty array, a number, text that is no JSON.
  Descriptors("c.json", R"([{"product_installed": {"title": "@T:first"}}])");
  Descriptors("d.json", "42");
  Descriptors("e.json", "{\"product_installed\": ");
  // Nothing and no message: an empty array, null.
  Descriptors("f.json", "[]");
  Descriptors("g.json", "null");
  ASSERT_EQ(StartFramework(), 1) << ReadLog(u"Brevick");
  EXPECT_EQ(CountInLog(u"Brevick", "Brevick::LoadEventDescriptors: Failed to parse json:"), 3u)
      << ReadLog(u"Brevick");
  Set("@T:first", "first");
  Set("@T:second", "second");
  Set("@T:kept", "kept");
  Add({u"product_updated"});
  Add({u"kept"});
  Add({u"product_installed"});
  QVariantList items = Show();
  ASSERT_EQ(items.size(), 2) << ReadLog(u"Brevick");
  EXPECT_EQ(Value(items[0].toList()), "second");
  EXPECT_EQ(Value(items[1].toList()), "kept");
  EXPECT_TRUE(LogContains(u"Brevick", "Could not find descriptor for event product_installed"));
}

// Removes the folder that SetUp made. A missing folder costs only the descriptors, and the plug-in
// still counts as started, in contrast to the missing registry value in the next test.
TEST_F(HistoryTest, WithoutTheEventsFolderItStartsAndLeavesEveryEventOut) {
  std::filesystem::remove_all(descriptors_);
  ASSERT_EQ(StartFramework(), 1) << ReadLog(u"Brevick");
  EXPECT_TRUE(LogContains(u"Brevick",
                          "Brevick::GetEventDescriptorFiles: Could not find event "
                          "descriptors from C:\\Program Files\\Norvane\\TOLM\\events"))
      << ReadLog(u"Brevick");
  Add({u"product_updated"});
  EXPECT_TRUE(Show().isEmpty());
  EXPECT_TRUE(LogContains(u"Brevick",
                          "Brevick::ProcessEvent: Could not find descriptor for event "
                          "product_updated"));
}

// SetUp has already written the value, so it is deleted here through the same 32-bit view before
// the framework starts.
TEST_F(HistoryTest, StartFailsWithoutTheInstallationFolder) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM", 0,
                          KEY_WRITE | KEY_WOW64_32KEY, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, u"InstallationFolder"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(StartFramework(), 0);
  EXPECT_TRUE(
      LogContains(u"Brevick", "Brevick::LoadEventDescriptors: Failed to find installation folder:"))
      << ReadLog(u"Brevick");
}

TEST_F(HistoryTest, StartFailsWithoutTheClientLibraryInTheMap) {
  // Replaces the mapping SetUp made, which works because the plug-in has not been loaded yet. The
  // test's own client library was opened by its path and is not affected.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Hollin_32.dll", "/nonexistent/Hollin.so"));
  EXPECT_EQ(StartFramework(), 0);
  EXPECT_TRUE(
      LogContains(u"Brevick", "Brevick::Initialize: Failed to delayload 'Hollin_32.dll' : "))
      << ReadLog(u"Brevick");
}

// The second Show sets a variable that is already true and still expects a fresh list, so setting
// it again counts as a new request even though the value is the same.
TEST_F(HistoryTest, ShowingTwiceReadsAndPublishesTwiceWithOneListOpen) {
  Descriptors("p.json", R"({"e": {"title": "%N%"}})");
  ASSERT_EQ(StartFramework(), 1) << ReadLog(u"Brevick");
  Add({u"e", 2, {{u"N", u"one"}}});
  ASSERT_EQ(Show().size(), 1);
  ASSERT_EQ(Show().size(), 1);
  EXPECT_EQ(recorder_->values.size(), 2u);
  EXPECT_TRUE(Plugin()->IsListOpen());
  // One open list: each added event is published once, in order.
  Add({u"e", 2, {{u"N", u"two"}}});
  WaitForContent([](const QVariantList& v) { return v.size() == 2; });
  // The third event is a barrier: once its list has arrived, a duplicate of the two-item list from
  // a second open list would have been recorded before it. Only then does counting the lists of
  // size 2 prove that there was one.
  Add({u"e", 2, {{u"N", u"three"}}});
  WaitForContent([](const QVariantList& v) { return v.size() == 3; });
  size_t withTwo = 0;
  for (const QVariantList& value : recorder_->values) withTwo += value.size() == 2 ? 1 : 0;
  EXPECT_EQ(withTwo, 1u);
  Set("@EventHistory:visible", false);
  EXPECT_TRUE(ProcessUntil([&] { return !Plugin()->IsListOpen(); }));
}

TEST_F(HistoryTest, NotificationsEmptyOrReplaceThePublishedList) {
  Descriptors("p.json", R"({"e": {"title": "%N%"}})");
  ASSERT_EQ(StartFramework(), 1) << ReadLog(u"Brevick");
  int64_t first = Add({u"e", 2, {{u"N", u"one"}}});
  Add({u"e", 2, {{u"N", u"two"}}});
  ASSERT_EQ(Show().size(), 2);

  // An update of a shown event replaces its item in place.
  int error = 0;
  // An update is a complete new event stored under the old id, so it carries its own type and
  // properties. The item has to change at position 0 while "two" stays at position 1.
  NorvEventHandle event = api_->Create(u"e", 2, 1, &error);
  api_->SetProperty(event, u"N", u"changed");
  ASSERT_EQ(api_->UpdateEvent(event, first), 0);
  api_->Free(event);
  QVariantList updated = WaitForContent(
      [](const QVariantList& v) { return v.size() == 2 && Value(v[0].toList()) == "changed"; });
  EXPECT_EQ(Value(updated.value(1).toList()), "two");

  // Deleting all events empties the list at once.
  ASSERT_EQ(api_->DeleteAllEvents(), 0);
  WaitForContent([](const QVariantList& v) { return v.isEmpty(); });
  EXPECT_EQ(Plugin()->CachedCount(), 0u);
}

// Calls the parser directly, with no events in play. The message count of 4 covers an object
// without "list", an array, broken text and no bytes at all; the well-formed page logs nothing.
TEST_F(HistoryTest, PageTextsGiveTheirListOrAnEmptyOne) {
  ASSERT_EQ(StartFramework(), 1) << ReadLog(u"Brevick");
  Brevick* plugin = Plugin();
  ASSERT_NE(plugin, nullptr);
  const std::vector<std::pair<std::string, json>> cases = {
      {R"({"total":1,"list":[{"type":"a"}]})", json::array({{{"type", "a"}}})},
      {R"({"total":0})", json::array()},
      {R"([1,2])", json::array()},
      {"not json", json::array()},
      {"", json::array()},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(plugin->GetEventList(text.data(), text.size()), expected) << text;
  EXPECT_EQ(CountInLog(u"Brevick", "Brevick::GetEventList: Failed to get event list:"), 4u);
}

// One descriptor per rule of rendering, and one event for each, except that "linked" gets two. The
// items are checked by index, so the order of the Add calls below has to match the indexes used in
// the assertions.
TEST_F(HistoryTest, ItemsShowTitlesIconsSidsTablesAndLinks) {
  Descriptors("r.json", R"({
    "named": {"title": "%PRODUCT_NAME%"},
    "texted": {"title": "@T:texted"},
    "own": {"title": "@T:own"},
    "nested": {"title": "@T:nested"},
    "vertical": {"title": "@T:plain", "table": {"type": "vertical", "fields": [
        {"header": "@T:h1", "field": "a"}, {"header": "@T:h2", "field": "b"}]}},
    "horizontal": {"title": "@T:plain", "table": {"type": "HoRiZonTal", "fields": [
        {"header": "@T:h1", "field": "a"}, {"header": "@T:h2", "field": "b"}]}},
    "grid": {"title": "@T:plain", "table": {"type": "grid", "fields": [
        {"header": "@T:h1", "field": "a"}]}},
    "translated": {"title": "@T:plain", "table": {"type": "vertical", "fields": [
        {"header": "@T:h1", "field": "a", "translate": "@T:map"},
        {"header": "@T:h2", "field": "b", "translate": "@T:same"}]}},
    "linked": {"title": "@T:plain", "action_text": "@T:link"}
  })");
  ASSERT_EQ(StartFramework(), 1) << ReadLog(u"Brevick");
  // Placeholders are matched by case: the upper-case one becomes 4.1, and the lower-case one stays
  // in the title as it is.
  Set("@T:texted", "v %PRODUCT_VERSION% / %product_version%");
  // The event's property is itself named "%Odd%", with its percent signs and in mixed case, and
  // still fills %ODD%, giving "[odd]".
  Set("@T:own", "[%ODD%]");
  // A is "%B%" and B is "%A%", so the result "%B%-%A%" shows that inserted values are not searched
  // again. Replacing one name after the other over the whole text would give "%A%-%A%" instead.
  Set("@T:nested", "%A%-%B%");
  Set("@T:plain", "plain");
  Set("@T:h1", "  First ");
  Set("@T:h2", "Second");
  // A map translates by key: "1" becomes "one", while "2" and "3" have no entry and leave the
  // value empty. The plain text in "@T:same" stands in for every value, even in the third row,
  // which has no "b".
  Set("@T:map", QVariantMap{{"1", "one"}});
  Set("@T:same", "same");
  Set("@T:link", "Open %PRODUCT_NAME%");

  const std::vector<std::map<std::u16string, std::u16string>> rows = {
      {{u"a", u"1"}, {u"b", u"x"}}, {{u"a", u"2"}, {u"b", u"y"}}, {{u"a", u"3"}}};
  std::vector<int64_t> ids;
  ids.push_back(Add({u"named", 0, {{u"PRODUCT_NAME", u"Norvane Vessa"}}}));
  ids.push_back(Add({u"texted", 1, {{u"PRODUCT_VERSION", u"4.1"}}}));
  ids.push_back(Add({u"own", 3, {{u"%Odd%", u"odd"}}}));
  ids.push_back(Add({u"nested", 4, {{u"A", u"%B%"}, {u"B", u"%A%"}}}));
  // The last argument adds the event for the own user instead of everyone, which the SID checks
  // below rely on.
  ids.push_back(Add({u"vertical", -1, {}, rows, 0, "", false}));
  ids.push_back(Add({u"horizontal", 2, {}, rows}));
  ids.push_back(Add({u"grid", 2, {}, rows}));
  ids.push_back(Add({u"translated", 2, {}, rows}));
  ids.push_back(Add({u"linked", 2, {{u"PRODUCT_NAME", u"N"}}, {}, 1, "https://example.test/"}));
  // The same descriptor with an empty link target: the item must come without its third element,
  // although action_text is set.
  ids.push_back(Add({u"linked", 2, {}, {}, 1, ""}));
  QVariantList items = Show();
  ASSERT_EQ(items.size(), static_cast<int>(ids.size())) << ReadLog(u"Brevick");
  std::vector<QVariantList> item;
  for (const QVariant& value : items) item.push_back(value.toList());

  EXPECT_EQ(item[0].value(0).toDateTime(), QDateTime::fromSecsSinceEpoch(1700000000));
  const std::vector<std::pair<QString, QString>> titles = {
      {"Norvane Vessa", ":/status/status-error-16.png"},
      {"v 4.1 / %product_version%", ":/status/status-warning-16.png"},
      {"[odd]", ":/status/status-info-16.png"},
      {"%B%-%A%", ""},
      {"plain", ""},
      {"plain", ":/status/status-ok-16.png"},
  };
  for (size_t i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(Value(item[i]), titles[i].first) << i;
    EXPECT_EQ(Fields(item[i]).value("icon").toString(), titles[i].second) << i;
  }
  // S-1-1-0 is the well-known SID of Everyone, expected for an event added for all users. The
  // fifth event was added for one user, so its id must be some other SID and not empty.
  EXPECT_EQ(Fields(item[0]).value("id").toString(), "S-1-1-0");
  EXPECT_NE(Fields(item[4]).value("id").toString(), "S-1-1-0");
  EXPECT_FALSE(Fields(item[4]).value("id").toString().isEmpty());

  auto columns = [](const QVariantList& entry) {
    QStringList texts;
    for (const QVariant& sub : Fields(entry).value("subitems").toList())
      texts << sub.toHash().value("column2").toString();
    return texts;
  };
  // A vertical table gives one sub-item per row and field, 3 * 2 = 6; a horizontal one joins the
  // fields of a row with a comma and gives 3. The blanks around "  First " are trimmed. The third
  // row lacks "b", so its header stands alone with the separating blank.
  EXPECT_EQ(columns(item[4]),
            QStringList({"First 1", "Second x", "First 2", "Second y", "First 3", "Second "}));
  EXPECT_EQ(columns(item[5]),
            QStringList({"First 1, Second x", "First 2, Second y", "First 3, Second "}));
  // "grid" is neither of the two known table types, so the item has no sub-items at all, though
  // its event has rows.
  EXPECT_FALSE(Fields(item[6]).contains("subitems"));
  EXPECT_EQ(columns(item[7]), QStringList({"First one", "Second same", "First ", "Second same",
                                           "First ", "Second same"}));
  EXPECT_TRUE(LogContains(u"Brevick", "UiEvent::AddRecordData: Record is missing field 'b'"));

  ASSERT_EQ(item[8].size(), 3);
  QVariantHash link = item[8][2].toHash().value("infolink").toHash();
  // The variable's name ends in the event's id, so each link has a trigger of its own. Unlike a
  // title, the link text keeps its placeholder although the event has a PRODUCT_NAME.
  EXPECT_EQ(link.value("sharedVariable").toString(),
            QStringLiteral("@EventHistory:ActionTrigger_%1").arg(ids[8]));
  EXPECT_EQ(link.value("localizedInfoLinkText").toString(), "Open %PRODUCT_NAME%");
  EXPECT_EQ(item[9].size(), 2);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(item[i].size(), 2) << i;
}

// The registry value is written only after the plug-in has started and failed once, so the command
// must be looked up at each clear and not kept from the start. Setting the variable to an empty
// value and firing it both have to reach the plug-in.
TEST_F(HistoryTest, ClearStartsTheConfiguredCommandElevatedOrSaysItHasNone) {
  ASSERT_EQ(StartFramework(), 1) << ReadLog(u"Brevick");
  Set("@EventHistory:clear", QVariant());
  EXPECT_TRUE(ProcessUntil([&] {
    return LogContains(u"Brevick", "Brevick::OnEventHistoryClear: Failed to get tool path");
  })) << ReadLog(u"Brevick");

  std::string tools = *win32::ToPosixPath(u"C:\\tools");
  std::filesystem::create_directories(tools);
  std::string mark = tools + "/cleared";
  std::ofstream(tools + "/clearhistory") << "#!/bin/sh\necho ran > '" << mark << "'\n";
  ::chmod((tools + "/clearhistory").c_str(), 0755);
  SetMachineString(u"SOFTWARE\\Norvane\\Events", u"ClearCommand", u"C:\\tools\\clearhistory");
  framework_->store().Fire(VariableIdentifier("@EventHistory:clear"));
  EXPECT_TRUE(ProcessUntil([&] { return std::filesystem::exists(mark); })) << ReadLog(u"Brevick");
}

// The product's own descriptors and texts, the installation event and an update with its link, as
// the framework's page shows them to the session's user.
class HistoryPageTest : public HistoryTest {
 protected:
  static constexpr uid_t kUser = 65534;

  // Root's own callback list makes the machine's callback namespace, as the services do before
  // any user's process runs.
  NorvEventListHandle OpenRootList() {
    // The callback does nothing, since only the open list matters. The caller keeps the handle
    // open while the user's framework runs and closes it with CloseList after that has stopped.
    NorvEventListHandle list = api_->OpenList(
        nullptr, [](int64_t, const char*, size_t, unsigned, void*) {}, nullptr, nullptr);
    char* text = nullptr;
    size_t length = 0;
    EXPECT_EQ(api_->GetEvents(list, 0, 0, &text, &length), 0);
    if (text != nullptr) api_->FreeString(text);
    return list;
  }

  // Runs the settings store alone to save the timestamp, then stops it before SetUp starts the
  // host with both stores. The timestamp is therefore in place when the events store first runs,
  // and the installation event has a fixed date that the reference picture can show.
  void BeforeStart() override {
    // The installation time the store records its first event with.
    pid_t store = StartStore();
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
    ASSERT_NE(handle, nullptr) << error;
    ASSERT_EQ(
        TolmZendra_SetInt64(handle, u"windows.trellan.client.installation_timestamp", 1700000000),
        0);
    TolmZendra_CloseHandle(handle);
    ASSERT_EQ(StopStore(store), 0);
    std::filesystem::copy_file(BREVICK_DESCRIPTORS, descriptors_ + "/product_events.json");
    // An installation: administrators' files that every account reads.
    for (std::filesystem::path folder = descriptors_; folder != root();
         folder = folder.parent_path())
      ::chmod(folder.c_str(), 0755);
    ::chmod((descriptors_ + "/product_events.json").c_str(), 0644);
    const auto folder = root() / "drive_c" / "Program Files" / "Norvane" / "Customization";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(BREVICK_CUSTOMIZATION, folder / "100.txt");
    std::filesystem::permissions(folder / "100.txt", std::filesystem::perms(0644));
    std::ofstream(win32::machine::Root() / "machine" / "system", std::ios::trunc)
        << "ui_control=1\n";
  }

  // The page must show two events: the installation event the store records itself and the update
  // added here, dated 100000 seconds later. Fixed dates and texts keep the picture the same on
  // each run. The root list is opened before the user's process starts.
  void ExpectPageMatches(bool onDisplay) {
    Add({u"product_updated",
         3,
         {{u"PRODUCT_NAME", u"Norvane Vessa"}, {u"PRODUCT_VERSION", u"4.1.0"}},
         {},
         1,
         "https://example.test/whats-new",
         true,
         1700100000});
    NorvEventListHandle rootList = OpenRootList();
    wendlo_test::FrameworkOptions options;
    options.uid = kUser;
    options.onDisplay = onDisplay;
    options.plugins = {{BREVICK_PATH, kIid}};
    wendlo_test::FrameworkProcess framework("wendlo", options);
    std::string why;
    ASSERT_TRUE(framework.Start(&why)) << why;
    auto send = [&](wendlo::ControlCommand command, const char* id) {
      wendlo::ControlRequest request;
      request.command = command;
      request.identifier = VariableIdentifier(id);
      return framework.Send(request);
    };
    ASSERT_EQ(send(wendlo::ControlCommand::kTrigger, "@EventHistory\\Triggers:show_ui").code, 0);
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] {
          // A reply that cannot be read, or has no number, turns into 0 here. That is not 2, so
          // the wait simply goes on, and the picture is compared only after both events are there.
          return QJsonDocument::fromJson(
                     send(wendlo::ControlCommand::kGet, "@EventHistory:shown").response)
                     .object()
                     .value("value")
                     .toInt() == 2;
        },
        30000))
        << framework.Log()
        << send(wendlo::ControlCommand::kGet, "@EventHistory:Content").response.toStdString()
        << send(wendlo::ControlCommand::kGet, "@EventHistory:shown").response.toStdString()
        << ReadLog(u"Brevick");
    EXPECT_TRUE(QJsonDocument::fromJson(
                    send(wendlo::ControlCommand::kGet, "@EventHistory:visible").response)
                    .object()
                    .value("value")
                    .toBool());
    EXPECT_TRUE(framework.MatchesReference(QStringLiteral("EventHistoryPage"),
                                           "events/history/tests/screenshots/history_page.png",
                                           &why))
        << why;
    EXPECT_EQ(framework.Stop(), 0) << framework.Log();
    api_->CloseList(rootList);
  }
};

TEST_F(HistoryPageTest, ClearInAnOrdinaryUsersSessionStartsNothing) {
  // A command that any account could leave its mark with, were it started.
  std::string tools = *win32::ToPosixPath(u"C:\\tools");
  std::filesystem::create_directories(tools);
  ::chmod(tools.c_str(), 0777);
  std::string mark = tools + "/cleared";
  std::ofstream(tools + "/clearhistory") << "#!/bin/sh\necho ran > '" << mark << "'\n";
  ::chmod((tools + "/clearhistory").c_str(), 0755);
  SetMachineString(u"SOFTWARE\\Norvane\\Events", u"ClearCommand", u"C:\\tools\\clearhistory");
  NorvEventListHandle rootList = OpenRootList();

  wendlo_test::FrameworkOptions options;
  options.uid = kUser;
  options.plugins = {{BREVICK_PATH, kIid}};
  wendlo_test::FrameworkProcess framework("wendlo", options);
  std::string why;
  ASSERT_TRUE(framework.Start(&why)) << why;
  auto shown = [&] {
    wendlo::ControlRequest request;
    request.command = wendlo::ControlCommand::kGet;
    request.identifier = VariableIdentifier("@EventHistory:shown");
    return QJsonDocument::fromJson(framework.Send(request).response).object().value("value");
  };
  wendlo::ControlRequest show;
  show.command = wendlo::ControlCommand::kTrigger;
  show.identifier = VariableIdentifier("@EventHistory\\Triggers:show_ui");
  ASSERT_EQ(framework.Send(show).code, 0);
  // Only the installation event exists in this test, so one shown item means that the page is
  // filled and the click has something to clear.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return shown().toInt() == 1; }, 30000))
      << framework.Log();

  wendlo::ControlRequest click;
  click.command = wendlo::ControlCommand::kClick;
  click.object = QStringLiteral("EventHistoryClear");
  ASSERT_EQ(framework.Send(click).code, 0) << framework.Log();
  // The store's deletion reaches the plug-in after the click it queued: once the page is empty,
  // the click has been handled.
  ASSERT_EQ(api_->DeleteAllEvents(), 0);
  ASSERT_TRUE(
      win32::testing::WaitFor([&] { return shown().isDouble() && shown().toInt() == 0; }, 30000))
      << framework.Log();
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(framework.Stop(), 0) << framework.Log();
  api_->CloseList(rootList);
}

TEST_F(HistoryPageTest, TheHistoryPageOffscreenMatchesItsReference) { ExpectPageMatches(false); }

TEST_F(HistoryPageTest, TheHistoryPageOnADisplayMatchesItsReference) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the X11 platform's ICU buffer shows as a leak under the address sanitizer";
#endif
  // Without a display the test is skipped, not failed; the offscreen test before it compares the
  // same page with the same reference picture.
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display (run under xvfb-run for the grab on a real window)";
  }
  ExpectPageMatches(true);
}

}  // namespace

#include "history_test.moc"
