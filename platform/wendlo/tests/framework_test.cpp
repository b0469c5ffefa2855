// The framework in-process: loading plug-ins of both metadata forms and the faulty ones, the
// variables' queued delivery from many threads, connections and peers, the customization texts
// and their reload.
#include "framework.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "application.h"
#include "date_watch.h"
#include "log.h"
#include "wendlo/data_peer.h"
#include "wendlo/widgets.h"
#include "win32/registry.h"
#include "win32/window.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

// Needs a living application object, since instance() is null without one. The receiver's slots
// call it while the fixture's application exists.
bool OnUiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Runs the event loop until `done` holds; fails the test after a generous bound instead of
// hanging when it never does.
template <typename Done>
bool ProcessUntil(Done done) {
  // WaitForMoreEvents sleeps until some event comes. The 20 ms timer supplies one, so `done` and
  // the clock are looked at again even when nothing else happens; without it a missing event would
  // hang the test.
  QTimer wake;
  wake.start(20);
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    // The bound is 60000 ms. `done` is asked before the clock, so a condition that already holds
    // returns true without processing an event.
    if (clock.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Records what the connected slots get, for the tests to compare. It has no lock, so it relies on
// delivery on the UI thread, which `onUiThread` lets a test check.
class Receiver : public QObject {
  Q_OBJECT

 public:
  // `value` is an invalid QVariant when the call came through OnIdentifier, which gets no value.
  struct Call {
    QString identifier;
    QVariant value;
    bool onUiThread;
  };
  std::vector<Call> calls;
  int plain = 0;

 public slots:
  // Qt normalises const references in signatures, so both SLOT(OnValue(VariableIdentifier,
  // QVariant)) and the spelling with const and & find this slot.
  void OnValue(const VariableIdentifier& identifier, const QVariant& value) {
    calls.push_back({identifier.toString(), value, OnUiThread()});
  }
  void OnIdentifier(VariableIdentifier identifier) {
    calls.push_back({identifier.toString(), QVariant(), OnUiThread()});
  }
  void OnPlain() { ++plain; }
};

class WendloFrameworkTest : public win32::testing::MachineTest {
 protected:
  // The platform name must be in the environment before MakeApplication, as QApplication chooses
  // its platform when it is constructed. The machine root must exist before the log is opened in
  // it.
  void SetUp() override {
    MachineTest::SetUp();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = wendlo::MakeApplication(argc_, argv_);
    logPath_ = QString::fromStdString((root() / "wendlo.log").string());
    ASSERT_TRUE(wendlo::OpenLog(logPath_));
  }
  // Undoes SetUp in reverse. A test's Framework is a local of its body and is gone by now, so it
  // does not outlive the application.
  void TearDown() override {
    wendlo::CloseLog();
    app_.reset();
    MachineTest::TearDown();
  }
  // Reads the file anew at each call, so lines written since the last call are seen. A file that
  // cannot be opened gives an empty text, on which the contains() checks fail.
  QString Log() const {
    QFile file(logPath_);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  QString logPath_;
  // QApplication keeps referring to argc and argv for its whole life, so they are members,
  // declared ahead of app_ in order to be destroyed after it.
  int argc_ = 1;
  // Twelve characters and the terminating zero.
  char name_[13] = "wendlo_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

TEST_F(WendloFrameworkTest, FaultyPluginsAreLoggedAndTheOthersOfBothFormsRun) {
  wendlo::Framework framework;
  // The entries fail at different stages: no entry functions, another IID than the configured one,
  // Initialize returning false, and a file that cannot be loaded. The good one is fourth, with a
  // faulty one after it, so a failure must not end the loading; the count returned is of plug-ins
  // started, hence 1.
  const QVector<wendlo::PluginEntry> entries = {
      {QString::fromUtf8(WENDLO_TEST_NO_ENTRY), QStringLiteral("com.norvane.test.noentry")},
      {QString::fromUtf8(WENDLO_TEST_BINARY_JSON), QStringLiteral("com.norvane.test.other")},
      {QString::fromUtf8(WENDLO_TEST_INIT_FALSE), QStringLiteral("com.norvane.test.initfalse")},
      {QString::fromUtf8(WENDLO_TEST_MOC), QStringLiteral("com.norvane.test.moc")},
      {QStringLiteral("/nonexistent/library.so"), QStringLiteral("com.norvane.test.none")},
  };
  EXPECT_EQ(framework.LoadPlugins(entries, QString()), 1);
  const QString log = Log();
  EXPECT_TRUE(log.contains(QStringLiteral("no qt_plugin_query_metadata or qt_plugin_instance")))
      << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral(
      "IID \"com.norvane.test.binaryjson\" is not the configured \"com.norvane.test.other\"")))
      << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("(InitFalse): Initialize failed"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("(MocPlugin) started"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("/nonexistent/library.so: cannot load")));
  EXPECT_EQ(framework.store().Get(VariableIdentifier("@MocPlugin:started"), false), true);
  // The default is an invalid QVariant, so isValid() would be true if the variable had been set to
  // anything, even to false.
  EXPECT_FALSE(
      framework.store().Get(VariableIdentifier("@InitFalse:started"), QVariant()).isValid());

  // The binary-JSON plug-in under its own IID runs beside the other one.
  wendlo::Framework second;
  EXPECT_EQ(second.LoadPlugins({{QString::fromUtf8(WENDLO_TEST_BINARY_JSON),
                                 QStringLiteral("com.norvane.test.binaryjson")}},
                               QString()),
            1);
  EXPECT_EQ(second.store().Get(VariableIdentifier("@BinaryJsonPlugin:started"), false), true);
}

TEST_F(WendloFrameworkTest, TheConfigurationNamesPlugInsAndWidgetPlugIns) {
  const QString path = QString::fromStdString((root() / "wendlo.conf").string());
  {
    // The inner block ends the file's life, which flushes and closes it before ReadConfiguration
    // opens the same path.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Of the seven lines two are good and one is a comment. The other four each give one error: no
    // library, no IID, the unknown key "widget", and a third word. A bad line is passed over and
    // does not void the good ones.
    file.write(
        "# comment\n"
        "plugin=A.so com.example.a\n"
        "widgets=W.so com.example.w\n"
        "widgets= com.example.none\n"
        "widgets=W.so\n"
        "widget=W.so com.example.w\n"
        "widgets=W.so com.example.w extra\n");
  }
  QStringList errors;
  const QVector<wendlo::PluginEntry> entries = wendlo::ReadConfiguration(path, &errors);
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].library, "A.so");
  EXPECT_FALSE(entries[0].widgets);
  EXPECT_EQ(entries[1].library, "W.so");
  EXPECT_EQ(entries[1].iid, "com.example.w");
  EXPECT_TRUE(entries[1].widgets);
  EXPECT_EQ(errors.size(), 4) << errors.join('\n').toStdString();
}

TEST_F(WendloFrameworkTest, AWidgetPlugInMustAnswerIWidgets) {
  // The third member of the entry, true here, is what asks for a widget plug-in; the same library
  // loads in other tests without it.
  wendlo::Framework framework;
  // An interface plug-in named as a widget plug-in is not one, and is not initialised either.
  EXPECT_EQ(framework.LoadPlugins({{QString::fromUtf8(WENDLO_TEST_MOC),
                                    QStringLiteral("com.norvane.test.moc"), true}},
                                  QString()),
            0);
  EXPECT_TRUE(Log().contains(
      QStringLiteral("(MocPlugin): the object does not answer " WENDLO_IWIDGETS_IID)))
      << Log().toStdString();
  EXPECT_FALSE(
      framework.store().Get(VariableIdentifier("@MocPlugin:started"), QVariant()).isValid());
}

TEST_F(WendloFrameworkTest, PluginSlotsRunOnTriggersValuesAndReloads) {
  wendlo::Framework framework;
  ASSERT_EQ(framework.LoadPlugins(
                {{QString::fromUtf8(WENDLO_TEST_MOC), QStringLiteral("com.norvane.test.moc")}},
                QString()),
            1);
  auto& store = framework.store();
  // Two fires in a row must count as two pings; they may not be merged while they wait in the
  // event queue.
  store.Fire(VariableIdentifier("@MocPlugin\\Triggers:ping"));
  store.Fire(VariableIdentifier("@MocPlugin\\Triggers:ping"));
  store.Set(VariableIdentifier("@MocPlugin:echo"), QStringLiteral("hello"));
  ASSERT_TRUE(ProcessUntil([&] {
    return store.Get(VariableIdentifier("@MocPlugin:pings"), 0).toInt() == 2 &&
           store.Get(VariableIdentifier("@MocPlugin:echoed"), QVariant()).toString() == "hello";
  }));
  // Reloading also goes through the event loop, so its effect is awaited and not read straight
  // after the call.
  framework.Reload();
  ASSERT_TRUE(ProcessUntil(
      [&] { return store.Get(VariableIdentifier("@MocPlugin:reloads"), 0).toInt() == 1; }));
}

// Sixteen threads share one peer, and each writes its own variable and trigger. Order is therefore
// checked within a thread's variable, not between threads, whose calls may mix freely.
TEST_F(WendloFrameworkTest, SixteenThreadsSetAndTriggerAndSlotsRunOnTheUiThreadInOrder) {
  wendlo::Framework framework;
  IDataPeer* peer = framework.AcquireDataPeer();
  Receiver receiver;
  constexpr int kThreads = 16;
  constexpr int kRounds = 500;
  // The connections are made before a thread starts, so no notification can be missed and the
  // total below is exact.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(peer->ConnectVariable(VariableIdentifier(QStringLiteral("@Threads:v%1").arg(t)),
                                      &receiver, SLOT(OnValue(VariableIdentifier, QVariant))));
    ASSERT_TRUE(
        peer->ConnectVariable(VariableIdentifier(QStringLiteral("@Threads\\Triggers:t%1").arg(t)),
                              &receiver, SLOT(OnIdentifier(VariableIdentifier))));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([peer, t] {
      const VariableIdentifier value(QStringLiteral("@Threads:v%1").arg(t));
      const VariableIdentifier trigger(QStringLiteral("@Threads\\Triggers:t%1").arg(t));
      for (int n = 0; n < kRounds; ++n) {
        // An equal value notifies too: every value comes twice.
        peer->SetValue(value, n, 0);
        peer->SetValue(value, n, 0);
        peer->FireTrigger(trigger, true);
      }
    });
  }
  // Two sets and one trigger a round: 16 * 500 * 3 = 24000 calls.
  const size_t expected = size_t{kThreads} * kRounds * 3;
  // The loop delivers while the threads are still sending. They are joined before the result is
  // asserted, because a failed ASSERT returns at once, and destroying a joinable std::thread ends
  // the process.
  const bool arrived = ProcessUntil([&] { return receiver.calls.size() >= expected; });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(receiver.calls.size(), expected);
  std::vector<int> next(kThreads, 0);
  std::vector<int> seen(kThreads, 0);
  std::vector<int> triggers(kThreads, 0);
  for (const auto& call : receiver.calls) {
    ASSERT_TRUE(call.onUiThread);
    if (call.identifier.startsWith(QStringLiteral("@Threads:v"))) {
      // "@Threads:v" has ten characters, so "@Threads:v12" gives 12.
      const int t = call.identifier.mid(10).toInt();
      ASSERT_EQ(call.value.toInt(), next[t]) << call.identifier.toStdString();
      // next[t] is the value due. The values come as 0, 0, 1, 1 and so on: after the first 0
      // `seen` is 1 and next stays 0, after the second it is 2 and next becomes 1. A lost, swapped
      // or merged call breaks the comparison at once, and 1000 calls leave next at 500.
      if (++seen[t] % 2 == 0) ++next[t];
    } else {
      ++triggers[call.identifier.mid(QStringLiteral("@Threads\\Triggers:t").size()).toInt()];
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], kRounds);
    EXPECT_EQ(triggers[t], kRounds);
  }
  // The rounds count from 0, so the last value stored is 499.
  EXPECT_EQ(framework.store().Get(VariableIdentifier("@Threads:v3"), -1), kRounds - 1);
  framework.ReleaseDataPeer(peer);
}

TEST_F(WendloFrameworkTest, ConnectionsRefuseUnknownSlotsAndASecondReleaseIsIgnored) {
  wendlo::Framework framework;
  Receiver receiver;
  IDataPeer* peer = framework.AcquireDataPeer();
  const VariableIdentifier id("@Test:value");
  // The slots are written out as strings because SLOT() would hide what varies: the macro puts a
  // "1" before the signature. The rows refuse an unknown slot, a missing "1", argument types that
  // do not match, a null receiver and a null slot; the last two connect.
  const struct {
    QObject* receiver;
    const char* slot;
    bool connects;
  } cases[] = {
      {&receiver, "1OnNoSuchSlot()", false},
      {&receiver, "OnPlain()", false},  // not Qt's SLOT form
      {&receiver, "1OnValue(int)", false},
      {nullptr, "1OnPlain()", false},
      {&receiver, nullptr, false},
      {&receiver, "1OnPlain()", true},
      {&receiver, "1OnValue(const VariableIdentifier&, const QVariant&)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer->ConnectVariable(id, c.receiver, c.slot), c.connects)
        << (c.slot != nullptr ? c.slot : "(null)");
  }
  // SubscribeVariable takes the signature without the "1". It names the slot connected in the
  // table above, and the count of one plain call below shows that this made no second connection.
  EXPECT_TRUE(peer->SubscribeVariable(id, &receiver, "OnPlain()"));  // the same connection again
  // The slot exists but is not connected to this variable, so there is nothing to remove and the
  // answer is false.
  EXPECT_FALSE(peer->DisconnectVariable(id, &receiver, "1OnIdentifier(VariableIdentifier)"));
  peer->SetValue(id, 1, 0);
  // One SetValue reaches both slots connected above, once each.
  ASSERT_TRUE(ProcessUntil([&] { return receiver.plain == 1 && receiver.calls.size() == 1; }));

  // OnPlain is removed alone first, which leaves the OnValue connection for DisconnectAll to find.
  EXPECT_TRUE(peer->DisconnectVariable(id, &receiver, "1OnPlain()"));
  EXPECT_TRUE(peer->DisconnectAll(&receiver));
  EXPECT_TRUE(peer->DeclareVariable(id));
  EXPECT_TRUE(peer->UndeclareVariable(id));
  // The first call took the declaration away, so a second one has nothing to undo and says so.
  EXPECT_FALSE(peer->UndeclareVariable(id));

  // A second peer keeps its connection when the first is released, twice.
  IDataPeer* other = framework.AcquireDataPeer();
  // The two peers connect different slots of one receiver, so `plain` and `calls` tell whose
  // connection a delivery came through.
  ASSERT_TRUE(peer->ConnectVariable(id, &receiver, SLOT(OnPlain())));
  ASSERT_TRUE(other->ConnectVariable(id, &receiver, SLOT(OnIdentifier(VariableIdentifier))));
  framework.ReleaseDataPeer(peer);
  // After the first release the pointer no longer stands for a peer. Neither releasing it again
  // nor releasing null may touch the other peer.
  framework.ReleaseDataPeer(peer);
  framework.ReleaseDataPeer(nullptr);
  other->SetValue(id, 2, 0);
  // `calls` goes from 1 to 2 through the second peer, while `plain` stays at 1 because the
  // released peer's connection went with it.
  ASSERT_TRUE(ProcessUntil([&] { return receiver.calls.size() == 2; }));
  EXPECT_EQ(receiver.plain, 1);
  framework.ReleaseDataPeer(other);
}

// Replaces the whole file, so texts missing from `text` are gone after the next load. Call it
// before the Framework is constructed, or follow it with Reload(). The mode is set explicitly so
// that it does not depend on the umask.
void WriteCustomization(const std::filesystem::path& root, const std::string& text) {
  const auto folder = root / "drive_c" / "Program Files" / "Norvane" / "Customization";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "100.txt", std::ios::trunc) << text;
  std::filesystem::permissions(folder / "100.txt", std::filesystem::perms(0644));
}

TEST_F(WendloFrameworkTest, CustomizationTextsAndReloadFireBothTriggersThenTheReloadSlots) {
  WriteCustomization(root(), "[Product\\Information]\nname=First\n[Localization\\Main]\nok=OK\n");
  // The texts are there as soon as the framework is constructed, with no Reload() needed.
  wendlo::Framework framework;
  auto& store = framework.store();
  EXPECT_EQ(store.Get(VariableIdentifier("@Product\\Information:name"), QString()), "First");
  EXPECT_EQ(store.Get(VariableIdentifier("@Localization\\Main:ok"), QString()), "OK");
  // The key "name" exists under another section, so the whole section path has to match and not
  // just its last part.
  EXPECT_EQ(store.Get(VariableIdentifier("@Other\\Information:name"), QString()), QString());

  Receiver receiver;
  IDataPeer* peer = framework.AcquireDataPeer();
  ASSERT_TRUE(
      peer->ConnectVariable(VariableIdentifier("@Localization\\MetaData\\Localization:updated"),
                            &receiver, SLOT(OnIdentifier(VariableIdentifier))));
  ASSERT_TRUE(
      peer->ConnectVariable(VariableIdentifier("@Localization\\MetaData\\Customization:updated"),
                            &receiver, SLOT(OnIdentifier(VariableIdentifier))));
  ASSERT_TRUE(framework.ConnectConfigurationUpdated(&receiver, SLOT(OnPlain())));
  // As with variables, a slot the receiver does not have is refused when connecting, not at the
  // first reload.
  EXPECT_FALSE(framework.ConnectConfigurationUpdated(&receiver, SLOT(OnMissing())));

  // Leaves out the [Localization\Main] section, so the reload has to drop the old "ok" as well as
  // change the name; below, Get falls back to "gone" in place of the earlier "OK".
  WriteCustomization(root(), "[Product\\Information]\nname=Second\n");
  framework.Reload();
  // Waits for the reload slot alone, which comes last. Both triggers must have been delivered by
  // then, so their count is asserted without a further wait.
  ASSERT_TRUE(ProcessUntil([&] { return receiver.plain == 1; }));
  ASSERT_EQ(receiver.calls.size(), 2u);
  EXPECT_EQ(receiver.calls[0].identifier, "@Localization\\MetaData\\Localization:updated");
  EXPECT_EQ(receiver.calls[1].identifier, "@Localization\\MetaData\\Customization:updated");
  EXPECT_EQ(store.Get(VariableIdentifier("@Product\\Information:name"), QString()), "Second");
  EXPECT_EQ(store.Get(VariableIdentifier("@Localization\\Main:ok"), QString("gone")), "gone");
  framework.ReleaseDataPeer(peer);
}

// The installation writes its facts in the 32-bit view of the registry, as its 32-bit deliverables
// read them; the framework finds the operator there, and a value of the 64-bit view alone is none
// of the installation's.
TEST_F(WendloFrameworkTest, TheOperatorIdComesFromTheInstallationsRegistryView) {
  // `view` is added to the access rights and picks the 32-bit or the 64-bit view of the same key
  // path. An ASSERT in the lambda leaves the lambda, not the test.
  const auto write = [](REGSAM view, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin", 0, nullptr, 0,
                              KEY_SET_VALUE | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, u"OperatorId", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  const VariableIdentifier operatorId("@WENDLO\\MetaData:operatorId");
  write(KEY_WOW64_64KEY, 7);
  {
    // The block ends this framework before the other value is written, so the one below starts
    // afresh and reads the registry for itself. An unset variable also converts to 0.
    wendlo::Framework framework;
    EXPECT_EQ(framework.store().Get(operatorId, QVariant()).toUInt(), 0u);
  }
  // The 7 stays in the 64-bit view, so reading 1 shows which of the two views is used.
  write(KEY_WOW64_32KEY, 1);
  wendlo::Framework framework;
  EXPECT_EQ(framework.store().Get(operatorId, QVariant()).toUInt(), 1u);
}

TEST_F(WendloFrameworkTest, HelpPagesAreRecordedAndTheMainWindowOpensOnItsTrigger) {
  wendlo::Framework framework;
  auto& store = framework.store();
  // Set ahead of the window's trigger from the same thread, so the page has been handled by the
  // time the window is visible and needs no wait of its own.
  store.Set(VariableIdentifier("@Help:showPage"), QStringLiteral("settings.general"));
  store.Fire(VariableIdentifier("@Triggers\\Windows:show_main_window"));
  // mainWindow() is null until the window has been made, so that is asked first.
  ASSERT_TRUE(ProcessUntil(
      [&] { return framework.mainWindow() != nullptr && framework.mainWindow()->isVisible(); }));
  EXPECT_EQ(framework.helpPagesShown(), QStringList{QStringLiteral("settings.general")});
  EXPECT_TRUE(Log().contains(QStringLiteral("help page \"settings.general\" asked for")));
}

// The main window names the product and opens each page whose plug-in answers in this session;
// a page without one says so instead of doing nothing.
TEST_F(WendloFrameworkTest, TheMainWindowOpensThePagesThatRunHereAndNamesTheOthers) {
  WriteCustomization(root(), "[Product\\Information]\nname=Norvane Vessa\n");
  wendlo::Framework framework;
  Receiver receiver;
  IDataPeer* peer = framework.AcquireDataPeer();
  // No plug-in is loaded here. This connection plays the event history's plug-in, and its button
  // is enabled below, while nothing answers for the action center and its button is not.
  ASSERT_TRUE(peer->ConnectVariable(VariableIdentifier("@EventHistory\\Triggers:show_ui"),
                                    &receiver, SLOT(OnIdentifier(VariableIdentifier))));
  framework.store().Fire(VariableIdentifier("@Triggers\\Windows:show_main_window"));
  ASSERT_TRUE(ProcessUntil(
      [&] { return framework.mainWindow() != nullptr && framework.mainWindow()->isVisible(); }));
  QWidget* window = framework.mainWindow();
  EXPECT_EQ(window->windowTitle(), "Norvane Vessa");
  auto* history = window->findChild<QPushButton*>(QStringLiteral("WendloMainEventHistory"));
  auto* center = window->findChild<QPushButton*>(QStringLiteral("WendloMainActionCenter"));
  auto* settings = window->findChild<QPushButton*>(QStringLiteral("WendloMainSettings"));
  // Stops here if a button was renamed, before one of the pointers is used.
  ASSERT_TRUE(history != nullptr && center != nullptr && settings != nullptr);
  EXPECT_TRUE(history->isEnabled());
  EXPECT_FALSE(center->isEnabled());
  EXPECT_TRUE(window->findChild<QLabel*>(QStringLiteral("WendloMainActionCenterNote"))
                  ->text()
                  .startsWith(QStringLiteral("Not available")));
  // The click fires the page's trigger like any other, so it reaches the receiver through the
  // event loop.
  history->click();
  ASSERT_TRUE(ProcessUntil([&] { return receiver.calls.size() == 1; }));
  EXPECT_EQ(receiver.calls[0].identifier, "@EventHistory\\Triggers:show_ui");
  // The settings page belongs to the framework itself: it opens its own window, with no plug-in
  // connected.
  settings->click();
  ASSERT_TRUE(ProcessUntil([&] {
    return framework.commonSettings() != nullptr && framework.commonSettings()->isVisible();
  }));
  framework.ReleaseDataPeer(peer);
}

// A web link in a message's body (the terms offer's license terms and privacy policy) opens
// through the shell when clicked; a link of another kind opens nothing.
TEST_F(WendloFrameworkTest, AWebLinkOfAMessageOpensThroughTheShellAndNoOtherLinkDoes) {
  const std::filesystem::path record = root() / "drive_c" / "record";
  const std::filesystem::path opened = root() / "opened";
  std::filesystem::create_directories(record.parent_path());
  // The script writes its first argument on a line of its own. It appends, so a second link opened
  // would show as a second line and not replace the first.
  std::ofstream(record) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  std::filesystem::permissions(record, std::filesystem::perms(0755));
  // The shell puts the link where %1 stands; the quotes keep it one argument.
  const std::u16string command = u"\"C:\\record\" \"%1\"";
  // "file" gets a working handler too. If such a link then opens nothing, the framework held it
  // back; it is not for want of a program.
  for (const char16_t* scheme : {u"https", u"http", u"file"}) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT,
                              (std::u16string(scheme) + u"\\shell\\open\\command").c_str(), 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminating zero: the command has 16 characters, so (16
    // + 1) * 2 = 34.
    RegSetValueExW(key, u"", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * 2));
    RegCloseKey(key);
  }
  wendlo::Framework framework;
  framework.store().Set(
      VariableIdentifier("@ActionCenter\\Message:htmlContent"),
      QStringLiteral("<html><a href=\"https://example.test/terms\">Terms</a></html>"));
  framework.store().Fire(VariableIdentifier("@ActionCenter\\Message:triggerShow"));
  // The action center's window does not exist until a message is shown, so the body can be looked
  // up only after this wait.
  ASSERT_TRUE(ProcessUntil([&] { return framework.actionCenter() != nullptr; }));
  QObject* body = framework.actionCenter()->findChild<QObject*>(QStringLiteral("ActionCenterBody"));
  ASSERT_NE(body, nullptr);
  // The signal is emitted by name, as a click on the link would do, and the direct connection runs
  // its handlers before the call returns. The file link goes first, so it has been dealt with by
  // the time the web link's line appears.
  for (const char* link : {"file:///C:/Windows/notepad", "https://example.test/terms"})
    QMetaObject::invokeMethod(body, "anchorClicked", Qt::DirectConnection,
                              Q_ARG(QUrl, QUrl(QString::fromLatin1(link))));
  // The script is a separate process that may finish later than the click, so its file is polled
  // until the line is complete.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    std::ifstream in(opened);
    std::string line;
    return std::getline(in, line) && line == "https://example.test/terms";
  }));
  // Reads the whole file again: one line and nothing else means that the web link opened once and
  // the file link did not.
  std::ifstream in(opened);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "https://example.test/terms\n");
  EXPECT_TRUE(
      Log().contains(QStringLiteral("message link not opened: file:///C:/Windows/notepad")));
}

TEST_F(WendloFrameworkTest, APowerResumeFiresUnsuspendOnce) {
  wendlo::Framework framework;
  // The broadcasts below reach windows that listen, so without a listening one the test would wait
  // in vain.
  ASSERT_TRUE(framework.osEvents().listening());
  Receiver receiver;
  IDataPeer* peer = framework.AcquireDataPeer();
  ASSERT_TRUE(peer->ConnectVariable(VariableIdentifier("@WENDLO\\OS\\Triggers:unsuspend"),
                                    &receiver, SLOT(OnPlain())));
  // The user's resume comes as both events; the second one arrives last.
  ASSERT_GE(win32::window::BroadcastPowerEvent(PBT_APMRESUMESUSPEND), 1);
  ASSERT_GE(win32::window::BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC), 1);
  // Waiting for at least one ends the wait even when too many calls came; the exact count is
  // checked after it.
  ASSERT_TRUE(ProcessUntil([&] { return receiver.plain >= 1; }));
  EXPECT_EQ(receiver.plain, 1);
  framework.ReleaseDataPeer(peer);
}

TEST_F(WendloFrameworkTest, EachUnlockOfItsOwnSessionFiresUnlockOnce) {
  ::setenv("TOLM_SESSION_ID", "1", 1);
  DWORD assigned = 0;
  // Two sessions with different accounts, so that there is an unlock that must not count. The
  // session number in the environment makes session 1 the framework's own.
  ASSERT_EQ(win32::wts::Logon(65534, 1, &assigned), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::Logon(65533, 2, &assigned), ERROR_SUCCESS);
  wendlo::Framework framework;
  Receiver receiver;
  IDataPeer* peer = framework.AcquireDataPeer();
  ASSERT_TRUE(peer->ConnectVariable(VariableIdentifier("@WENDLO\\Desktop\\Triggers:unlock"),
                                    &receiver, SLOT(OnPlain())));
  // Locking must not fire the trigger. Of these calls just the unlock of session 1 does, which
  // makes one.
  EXPECT_EQ(win32::wts::SetLocked(1, true), ERROR_SUCCESS);
  EXPECT_EQ(win32::wts::SetLocked(2, false), ERROR_SUCCESS);  // another session's
  EXPECT_EQ(win32::wts::SetLocked(1, false), ERROR_SUCCESS);
  // Nobody is logged on to session 7, so the call fails and leaves no event to read.
  EXPECT_EQ(win32::wts::SetLocked(7, false), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(ProcessUntil([&] { return receiver.plain >= 1; }));
  // Later changes of the folder read no event twice: the next unlock counts once more.
  EXPECT_EQ(win32::wts::SetLocked(1, true), ERROR_SUCCESS);
  // The second unlock brings the count to 2. A framework that read the first event again after
  // this change would count higher.
  EXPECT_EQ(win32::wts::SetLocked(1, false), ERROR_SUCCESS);
  ASSERT_TRUE(ProcessUntil([&] { return receiver.plain >= 2; }));
  EXPECT_EQ(receiver.plain, 2);
  framework.ReleaseDataPeer(peer);
  ::unsetenv("TOLM_SESSION_ID");
}

TEST_F(WendloFrameworkTest, ADateChangeAndAnOffsetChangeFireTheirTriggersOnce) {
  // A bare store without a Framework, so no other source fires these triggers. Two receivers keep
  // the date's count apart from the offset's.
  wendlo::VariableStore store;
  Receiver dates;
  Receiver zones;
  ASSERT_TRUE(store.Connect(1, VariableIdentifier("@WENDLO\\OS\\Triggers:date_changed"), &dates,
                            "OnPlain()"));
  ASSERT_TRUE(store.Connect(1, VariableIdentifier("@WENDLO\\OS\\Triggers:time_zone_changed"),
                            &zones, "OnPlain()"));
  QDateTime now(QDate(2026, 3, 28), QTime(23, 59, 59), Qt::OffsetFromUTC, 3600);
  // The watch asks the lambda for the time and the lambda holds `now` by reference, so assigning
  // to `now` moves the watch's clock. `now` is declared first and so outlives the watch.
  wendlo::DateWatch watch(&store, [&] { return now; });
  watch.Check();         // nothing changed
  // 23:59:59 on 28 March and two seconds is 00:00:01 on 29 March. The first Check after it fires
  // the date trigger, and the second must not fire it again.
  now = now.addSecs(2);  // past midnight
  watch.Check();
  watch.Check();
  // The same date and time of day are kept while the offset goes from 3600 to 7200 seconds, so the
  // offset's trigger is the one due.
  now = QDateTime(now.date(), now.time(), Qt::OffsetFromUTC, 7200);  // same day, new offset
  watch.Check();
  ASSERT_TRUE(ProcessUntil([&] { return dates.plain >= 1 && zones.plain >= 1; }));
  // Serves as a marker: calls queued before it are delivered first, so a surplus one from the
  // watch would have arrived by the time it is seen. Hence the date's count of 2, one from
  // midnight and one from this line.
  store.Fire(VariableIdentifier("@WENDLO\\OS\\Triggers:date_changed"));  // queued after the rest
  ASSERT_TRUE(ProcessUntil([&] { return dates.plain >= 2; }));
  EXPECT_EQ(dates.plain, 2);
  EXPECT_EQ(zones.plain, 1);
}

}  // namespace

#include "framework_test.moc"
