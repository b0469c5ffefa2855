// The model tree and the settings listener: walk order, root handle resolution, observer sets,
// equivalent groups, and notifications from the real store routed to properties and handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model_test_support.h"
#include "test_models.h"
#include "win32_testing.h"
#include "zendra_settings/controller.h"

namespace {

using model_test::GroupA;
using model_test::GroupB;
using model_test::LeafGroup;
using model_test::ModelStoreTest;
using model_test::TestRoot;
using win32::testing::WaitFor;
using ZendraSettings::Model;
using ZendraSettings::Observer;
using ZendraSettings::Property;
using ZendraSettings::PropertyBase;
using ZendraSettings::PropertyState;

// Collects the paths in the order ForEachProperty visits them, so one comparison with a list
// checks the order as well as that nothing is left out or visited twice.
std::vector<std::u16string> WalkPaths(const Model& model) {
  std::vector<std::u16string> paths;
  model.ForEachProperty([&](PropertyBase* p) { paths.push_back(p->path); });
  return paths;
}

// Never calls Register, so it has neither properties nor children.
class EmptyGroup : public Model {};

// Two members with the same key, in two groups.
class Twin : public Model {
 public:
  Twin() { Register(&value); }
  Property<int64_t> value{u"model.twin.value", 0};
};
class TwinRoot : public Model {
 public:
  static constexpr char16_t kClassName[] = u"TwinRoot";
  // The order of registration matters here: first comes before second, and the test of equal keys
  // expects first to be the one that keeps the observer.
  TwinRoot() { Register(&first, &second); }
  Twin first;
  Twin second;
};

// Three subscriptions of which the store refuses the second (a path it cannot parse).
class RefusingGroup : public Model {
 public:
  RefusingGroup() { Register(&a, &b, &c); }
  Property<bool> a{u"model.sub.a", false};
  // The two dots in a row leave an empty part in the path. The type is an ordinary bool, so the
  // path alone is what sets this property apart from a and c.
  Property<bool> b{u"model.sub.b..bad", false};
  Property<bool> c{u"model.sub.c", false};
};
class RefusingRoot : public Model {
 public:
  // The refusal test looks for this name inside the listener's log line, so the two texts must
  // change together.
  static constexpr char16_t kClassName[] = u"RefusingRoot";
  RefusingRoot() { Register(&group); }
  RefusingGroup group;
};

// ---- The tree without a store ---------------------------------------------------------------

TEST(ModelTree, AnEmptyGroupDoesNothing) {
  EmptyGroup group;
  group.Load(nullptr);
  // With nothing to write, Save reports success even though the handle is null.
  EXPECT_TRUE(group.Save(nullptr));
  EXPECT_TRUE(group.CollectObservers().empty());
  EXPECT_TRUE(WalkPaths(group).empty());
}

TEST(ModelTree, WalksOwnPropertiesBeforeChildrenDepthFirst) {
  TestRoot root;
  // Own properties come first at each level: own, then group a with flag and name before its leaf,
  // then group b. Registering a group earlier or later in a constructor changes this list.
  EXPECT_EQ(WalkPaths(root),
            (std::vector<std::u16string>{u"model.tree.own", u"model.tree.a.flag",
                                         u"model.tree.a.name", u"model.tree.a.leaf.depth",
                                         u"model.tree.b.count", u"model.tree.b.items"}));
  root.ForEachProperty({});  // an empty function visits nothing and raises nothing
  // Register sets the parent links while the constructors run, so they hold before any store is
  // involved. Loading without a handle climbs these links to the root.
  EXPECT_EQ(root.a.parent, &root);
  EXPECT_EQ(root.a.leaf.parent, &root.a);
  EXPECT_EQ(root.a.leaf.depth.parent, &root.a.leaf);
  EXPECT_EQ(root.parent, nullptr);
  // These two lists hold direct members only: the walk above visits six properties, but just one
  // of them belongs to the root itself.
  EXPECT_EQ(root.properties().size(), 1u);
  EXPECT_EQ(root.children().size(), 2u);
}

TEST(ModelTree, KeysOrderByPathThenType) {
  using ZendraSettings::Key;
  // The path is compared first and a prefix sorts before the longer path; the type counts only
  // between equal paths, as the next check shows.
  EXPECT_TRUE(Key(u"a", TolmZendraType_Bool) < Key(u"a.b", TolmZendraType_None));
  EXPECT_TRUE(Key(u"a", TolmZendraType_String) < Key(u"a", TolmZendraType_Bool));
  // Paths compare by character code, so case matters: 'B' is 0x42 and 'a' is 0x61, which puts the
  // capital first.
  EXPECT_TRUE(Key(u"B", TolmZendraType_Bool) < Key(u"a", TolmZendraType_Bool));
  // A key must not be less than itself: std::set needs a strict order and treats two elements as
  // equal when neither is less than the other.
  EXPECT_FALSE(Key(u"a", TolmZendraType_Bool) < Key(u"a", TolmZendraType_Bool));
  EXPECT_TRUE(Key(u"a", TolmZendraType_Bool) == Key(u"a", TolmZendraType_Bool));
}

TEST(ModelTree, CollectObserversKeepsTheFirstOfTwoEqualKeys) {
  TwinRoot root;
  std::set<Observer> observers = root.CollectObservers();
  // Both twins have the same path and type, so the set drops the second insertion and one observer
  // remains, bound to the twin that was registered first.
  ASSERT_EQ(observers.size(), 1u);
  const int64_t value = 5;
  // The callback takes an untyped pointer, so the variable behind it must have the property's own
  // type, here int64_t.
  observers.begin()->onChanged(&value);
  observers.begin()->onChanged(nullptr);  // null values never reach the property
  EXPECT_EQ(root.first.value.Get(), 5);
  EXPECT_EQ(root.second.value.Get(), 0);
  const uint32_t flags = 2;
  observers.begin()->onConstraintsChanged(&flags);
  // As with values, a null pointer leaves the flags alone: they stay at the 2 set just before.
  observers.begin()->onConstraintsChanged(nullptr);
  EXPECT_EQ(root.first.value.GetConstraints(), 2u);
}

TEST(ModelTree, FindEquivalentGroupMatchesByTheKeysOfOwnProperties) {
  TestRoot root;
  GroupA detachedA;
  GroupB detachedB;
  EXPECT_EQ(root.FindEquivalentGroup(root), &root);
  // detachedA is a separate object, so the match rests on its keys: flag as a bool and name as a
  // string, the same pair that root.a holds.
  EXPECT_EQ(root.FindEquivalentGroup(detachedA), &root.a);
  EXPECT_EQ(root.FindEquivalentGroup(detachedB), &root.b);
  EXPECT_EQ(root.FindEquivalentGroup(root.b), &root.b);
  // A deeper group finds the top-level group above it.
  EXPECT_EQ(root.FindEquivalentGroup(root.a.leaf), &root.a);
  // A detached group whose keys differ and whose parents are not in the tree.
  LeafGroup detachedLeaf;
  // Its only key equals that of root.a.leaf, yet the answer is null: the search does not offer
  // nested groups as a result, and this group has no parent through which it could reach root.a.
  EXPECT_EQ(root.FindEquivalentGroup(detachedLeaf), nullptr);
  class OtherType : public Model {
   public:
    // One of the two keys still matches root.a. The differing type of flag is enough to reject the
    // group, so all own keys have to agree.
    OtherType() { Register(&flag, &name); }
    Property<int64_t> flag{u"model.tree.a.flag", 0};  // same path, other type
    Property<std::u16string> name{u"model.tree.a.name", u""};
  } otherType;
  EXPECT_EQ(root.FindEquivalentGroup(otherType), nullptr);
  EmptyGroup empty;
  // A group without own properties has no keys to compare, and that must not count as a match with
  // whatever group comes first.
  EXPECT_EQ(root.FindEquivalentGroup(empty), nullptr);
}

TEST(ModelTree, ANullStoreObjectGivesDefaults) {
  ZendraSettings::ZendraObject object(nullptr);
  EXPECT_EQ(object.GetInt64(u"x"), 0);
  EXPECT_EQ(object.GetString(u"x"), u"");
}

TEST(ModelTree, ARemovalReachesOnSettingRemovedOnly) {
  struct Recorder : ZendraSettings::TolmZendraSettingsListener {
    void OnSettingChanged(const std::u16string& path, TolmZendraType_enum type,
                          const void*) override {
      changed.push_back(path);
    }
    void OnSettingRemoved(const std::u16string& path) override { removed.push_back(path); }
    std::vector<std::u16string> changed, removed;
  } recorder;
  const int64_t value = 1;
  // The value pointer alone decides the route: non-null goes to OnSettingChanged, null to
  // OnSettingRemoved. The path and type have the same form in both calls, and the listener travels
  // as the context pointer.
  ZendraSettings::ListenerCallback(u"a.b", 4, &value, &recorder);
  ZendraSettings::ListenerCallback(u"a.c", 4, nullptr, &recorder);
  EXPECT_EQ(recorder.changed, (std::vector<std::u16string>{u"a.b"}));
  EXPECT_EQ(recorder.removed, (std::vector<std::u16string>{u"a.c"}));
}

TEST(ModelTree, NothingUnwindsIntoTheClientsNotificationThread) {
  struct Throwing : ZendraSettings::TolmZendraSettingsListener {
    void OnSettingChanged(const std::u16string&, TolmZendraType_enum, const void*) override {
      throw std::runtime_error("handler failed");
    }
    // Throws an int on purpose: a catch clause for std::exception would stop the runtime_error
    // above but let this one through, so ListenerCallback has to catch everything.
    void OnSettingRemoved(const std::u16string&) override { throw 5; }
  } throwing;
  const uint8_t value = 1;
  EXPECT_NO_THROW(ZendraSettings::ListenerCallback(u"a", 5, &value, &throwing));
  EXPECT_NO_THROW(ZendraSettings::ListenerCallback(u"a", 5, nullptr, &throwing));
  // The context may be null too; the notification is then dropped without a call.
  EXPECT_NO_THROW(ZendraSettings::ListenerCallback(u"a", 5, &value, nullptr));
}

// ---- Against the store ------------------------------------------------------------------------

class TreeStoreTest : public ModelStoreTest {
 protected:
  void SetUp() override {
    ModelStoreTest::SetUp();
    Start();
  }
};

TEST_F(TreeStoreTest, LoadWithoutArgumentsUsesTheRootsHandle) {
  ASSERT_EQ(SetJson(u"model.tree.a.leaf.depth", "12"), 0);
  ASSERT_EQ(SetJson(u"model.tree.a.name", "\"set\""), 0);
  TestRoot root;
  root.handle = raw_;
  // A handle on an intermediate group is never used: this one is not a handle at all.
  int notAHandle = 0;
  // If a load or save took the nearest handle instead of the root's, it would pass this pointer to
  // the store. The values read below and the count of "reading failed" lines would show it.
  root.a.handle = &notAHandle;
  root.a.leaf.handle = &notAHandle;
  root.a.leaf.depth.Load();
  EXPECT_EQ(root.a.leaf.depth.Get(), 12);
  root.a.leaf.Load();
  root.a.Load();
  EXPECT_EQ(root.a.name.Get(), u"set");
  // Changes the property in memory only; the store gets 13 when the leaf alone is saved on the
  // next line, again through the root's handle.
  root.a.leaf.depth.Set(13);
  EXPECT_TRUE(root.a.leaf.Save());
  EXPECT_EQ(GetJson(u"model.tree.a.leaf.depth"), "13");
  EXPECT_EQ(CountInModelLog("reading failed"), 0u) << ModelLog();
  // A property without a parent uses its own handle.
  Property<int64_t> alone(u"model.tree.a.leaf.depth", 0);
  alone.handle = raw_;
  alone.Load();
  EXPECT_EQ(alone.Get(), 13);
}

TEST_F(TreeStoreTest, EqualKeysAreBothLoadedAndSaved) {
  ASSERT_EQ(SetJson(u"model.twin.value", "3"), 0);
  TwinRoot root;
  root.Load(raw_);
  EXPECT_EQ(root.first.value.Get(), 3);
  // Load has to walk the properties rather than the collected observers, because the observer set
  // holds just one of the two twins.
  EXPECT_EQ(root.second.value.Get(), 3);
  // Changes the twin that has no place in the observer set. A save driven by that set would pass
  // it over and leave 3 in the store.
  root.second.value.Set(4);
  EXPECT_TRUE(root.Save(raw_));
  EXPECT_EQ(GetJson(u"model.twin.value"), "4");
}

// Notifications from the store reach the subscribed properties, then the path's handlers.
class ListenerStoreTest : public TreeStoreTest {
 protected:
  void SetUp() override {
    TreeStoreTest::SetUp();
    // Built after the base fixture has started the store, since the controller's subscriptions and
    // loads go there.
    controller_ = std::make_unique<ZendraSettings::Controller<TestRoot>>(u"vessa", u"S-1-5-18",
                                                                         u"ModelTest", false);
  }
  void TearDown() override {
    // The reverse of SetUp: the controller goes first, while the store fixture it works against is
    // still up.
    controller_.reset();
    TreeStoreTest::TearDown();
  }
  std::unique_ptr<ZendraSettings::Controller<TestRoot>> controller_;
  // Prefix of the listener's log lines. The tests match it literally, including the word "class"
  // before each type name.
  const std::string kListener =
      "ZendraSettings::Listener<class ZendraSettings::ScopedSettings<class TestRoot> >::";
};

TEST_F(ListenerStoreTest, AChangeUpdatesThePropertyThenRunsThePathsHandlersInOrder) {
  TestRoot& root = controller_->Get();
  ASSERT_TRUE(controller_->Subscribe(root));
  // One observer for each property the tree walk visits: own, flag, name, depth, count and items.
  EXPECT_EQ(controller_->GetListener().ObserverCount(), 6u);
  std::mutex mutex;
  std::vector<std::string> calls;
  // Handlers run on the notification thread while the test reads the list, so both sides take the
  // mutex.
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    calls.push_back(what);
  };
  using Scope = ZendraSettings::ScopedSettings<TestRoot>;
  controller_->AddHandler(u"model.tree.a.name", [&](Scope& scope) {
    // Handlers run after the property took the new value.
    record("first " + NorvString::WideToUtf8(scope.model().a.name.Get()));
  });
  controller_->AddHandler(u"model.tree.a.name", [&](Scope&) { record("second"); });
  // Registered on the group's path and never expected to run: a change of model.tree.a.name calls
  // handlers of exactly that path, not those of a path above it.
  controller_->AddHandler(u"model.tree.a", [&](Scope&) { record("parent"); });
  ASSERT_EQ(SetJson(u"model.tree.a.name", "\"changed\""), 0);
  ASSERT_TRUE(WaitFor([&] { return root.a.name.Get() == u"changed"; })) << ModelLog() << StoreLog();
  // A wait of its own, because the property takes its value before the handlers run: seeing
  // "changed" does not yet mean that both calls were recorded.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return calls.size() >= 2;
  }));
  // A second change on another path gives a stray call, such as "parent", time to show up before
  // the list is compared.
  ASSERT_EQ(SetJson(u"model.tree.b.items", R"(["p","q"])"), 0);
  ASSERT_TRUE(WaitFor([&] { return root.b.items.Get().size() == 2; })) << ModelLog() << StoreLog();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, (std::vector<std::string>{"first changed", "second"}));
  }
  // A value that came from the store is not a local change, so there is nothing to save.
  EXPECT_EQ(root.a.name.GetState(), PropertyState::Synced);
  // A constraints change reaches the bool observer whatever its type.
  ASSERT_EQ(SetJson(u"model.tree.own", "false"), 0);
  ASSERT_TRUE(WaitFor([&] { return !root.own.Get(); }));
  // The property is read-only for now: a change is ignored.
  const uint32_t readOnly = 1;
  // Sets the flags on the property object only, the store knows nothing of them. Bit 0 makes the
  // property refuse Set, so own stays false.
  root.own.SetConstraints(&readOnly);
  root.own.Set(true);
  EXPECT_FALSE(root.own.Get());
  ASSERT_EQ(TolmZendra_SetConstraints(raw_, u"model.tree.own", 2), 0);
  // The flags are replaced, not merged: 1 followed by a notified 2 gives 2, where merging would
  // give 3 and keep the property read-only.
  ASSERT_TRUE(WaitFor([&] { return root.own.GetConstraints() == 2u; })) << ModelLog();
  // The notified flags replaced bit 0: the property takes changes and saves them again.
  root.own.Set(true);
  EXPECT_EQ(root.own.GetState(), PropertyState::Modified);
  ASSERT_TRUE(controller_->Save());
  EXPECT_EQ(GetJson(u"model.tree.own"), "true");
}

TEST_F(ListenerStoreTest, NotificationsWithoutAnObserverAreLoggedAndChangeNothing) {
  TestRoot& root = controller_->Get();
  ASSERT_TRUE(controller_->Subscribe(root));
  // Another type at a subscribed path: the count subscribed as an integer, a string arrives.
  ASSERT_EQ(SetJson(u"model.tree.b.count", "\"text\""), 0);
  // An observer is found by path and type together, so the string, type 3, does not find the
  // integer observer of the same path and count keeps its default of 1.
  ASSERT_TRUE(WaitFor([&] {
    return CountInModelLog(kListener +
                           "OnSettingChanged: Could not find 'model.tree.b.count', type 3") == 1;
  })) << ModelLog();
  EXPECT_EQ(root.b.count.Get(), 1);
  // A removal drops the observer; later changes of the path are not found.
  ASSERT_EQ(SetJson(u"model.tree.a.flag", "true"), 0);
  // Moves flag away from its default of false first; otherwise the later check could not tell a
  // kept value from a reset one.
  ASSERT_TRUE(WaitFor([&] { return root.a.flag.Get(); }));
  ASSERT_EQ(TolmZendra_DeleteValue(raw_, u"model.tree.a.flag"), 0);
  ASSERT_TRUE(WaitFor([&] { return !controller_->GetListener().IsSubscribed(root.a.flag); }))
      << ModelLog();
  EXPECT_TRUE(root.a.flag.Get());  // the property keeps its value
  // The store still notifies, but the listener has no observer for the path any more: it logs the
  // miss and flag stays true.
  ASSERT_EQ(SetJson(u"model.tree.a.flag", "false"), 0);
  ASSERT_TRUE(WaitFor([&] {
    return CountInModelLog(kListener +
                           "OnSettingChanged: Could not find 'model.tree.a.flag', type 5") == 1;
  })) << ModelLog();
  EXPECT_TRUE(root.a.flag.Get());
  // A removal of a path without observer.
  controller_->GetListener().OnSettingRemoved(u"model.nowhere");
  EXPECT_EQ(CountInModelLog(kListener + "OnSettingRemoved: Could not erase model.nowhere"), 1u);
  // Subscribing again restores it.
  ASSERT_TRUE(controller_->Subscribe(root.a));
  ASSERT_EQ(SetJson(u"model.tree.a.flag", "true"), 0);
  ASSERT_TRUE(WaitFor([&] { return root.a.flag.Get(); }));
}

TEST_F(ListenerStoreTest, SubscribingTwiceSendsOnceAndARefusalStopsTheSet) {
  TestRoot& root = controller_->Get();
  ASSERT_TRUE(controller_->Subscribe(root.b));
  ASSERT_TRUE(controller_->Subscribe(root.b));
  // The group has two properties, count and items. The second Subscribe succeeds without adding
  // them again.
  EXPECT_EQ(controller_->GetListener().ObserverCount(), 2u);

  ZendraSettings::Controller<RefusingRoot> refusing(u"vessa", u"S-1-5-18", u"ModelTest", false);
  RefusingRoot& r = refusing.Get();
  EXPECT_FALSE(refusing.Subscribe(r.group));
  auto& listener = refusing.GetListener();
  // Observers are sent in key order: a is accepted, b is refused and ends the run, so c is never
  // sent. What was accepted before the refusal stays subscribed although Subscribe returns false.
  EXPECT_TRUE(listener.IsSubscribed(r.group.a));
  EXPECT_FALSE(listener.IsSubscribed(r.group.b));
  EXPECT_FALSE(listener.IsSubscribed(r.group.c));
  EXPECT_EQ(
      CountInModelLog("ZendraSettings::Listener<class ZendraSettings::ScopedSettings<class "
                      "RefusingRoot> >::Subscribe: Failed to add listener 'model.sub.b..bad', "
                      "Type: 5, error 2u"),
      1u)
      << ModelLog();
}

TEST_F(ListenerStoreTest, HandlersMaySubscribeFromTheNotificationThread) {
  TestRoot& root = controller_->Get();
  ASSERT_TRUE(controller_->Subscribe(typeid(GroupA)));
  std::atomic<bool> subscribed{false};
  controller_->AddHandler(u"model.tree.a.flag", [&](ZendraSettings::ScopedSettings<TestRoot>&) {
    // Calls back into the store from inside a notification. A lock held across the handlers and
    // also needed by Subscribe would hang here, and the wait below would fail.
    subscribed = controller_->Subscribe(typeid(GroupB));
  });
  ASSERT_EQ(SetJson(u"model.tree.a.flag", "true"), 0);
  ASSERT_TRUE(WaitFor([&] { return subscribed.load(); })) << ModelLog();
  // Shows that the subscription made in the handler works: nothing loads count here, so the 8 can
  // arrive only by notification.
  ASSERT_EQ(SetJson(u"model.tree.b.count", "8"), 0);
  ASSERT_TRUE(WaitFor([&] { return root.b.count.Get() == 8; })) << ModelLog();
}

}  // namespace

namespace {

TEST_F(ListenerStoreTest, HandlersMayLoadAndSaveFromTheNotificationThread) {
  TestRoot& root = controller_->Get();
  ASSERT_TRUE(controller_->Subscribe(root));
  std::atomic<int> reloads{0};
  controller_->AddHandler(u"model.tree.a.flag", [&](ZendraSettings::ScopedSettings<TestRoot>&) {
    // A round trip to the store from inside the notification.
    if (controller_->Load()) ++reloads;
    // One change of flag takes reloads from 0 to 1, so count is set to 1 and then saved from the
    // same handler.
    root.b.count.Set(reloads.load());
    controller_->Save();
  });
  ASSERT_EQ(SetJson(u"model.tree.a.flag", "true"), 0);
  ASSERT_TRUE(WaitFor([&] { return reloads.load() == 1; })) << ModelLog();
  ASSERT_TRUE(WaitFor([&] { return GetJson(u"model.tree.b.count") == "1"; })) << ModelLog();
}

// Program threads read, change, save and subscribe while the store's notifications update the
// same properties: every lock is taken in one order, and the last change wins everywhere.
TEST_F(ListenerStoreTest, ProgramThreadsAndNotificationsShareTheTree) {
  TestRoot& root = controller_->Get();
  ASSERT_TRUE(controller_->Subscribe(root));
  // The expected list at the end spells this number out as "40", so the two must change together.
  constexpr int kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> handled{0};
  controller_->AddHandler(u"model.tree.b.count",
                          [&](ZendraSettings::ScopedSettings<TestRoot>&) { ++handled; });
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The last letter runs from a to z and starts over: i = 25 gives "localz", i = 26 gives
      // "locala". Each round thus differs from the one before and has something to save.
      root.a.name.Set(u"local" + std::u16string(1, u'a' + i % 26));
      root.own.Set(i % 2 == 0);
      controller_->Save();
      controller_->Load();
    }
  });
  threads.emplace_back([&] {
    for (int added = 0; !stop; ++added) {
      (void)root.a.name.Get();
      (void)root.b.items.Get();
      controller_->Subscribe(typeid(GroupB));
      // The loop spins until stop is set, so the number of added handlers is capped at 20; reading
      // and subscribing go on without a limit.
      if (added < 20)
        controller_->AddHandler(u"model.tree.b.count",
                                [&](ZendraSettings::ScopedSettings<TestRoot>&) { ++handled; });
    }
  });
  int error = -1;
  // A second handle plays another program. It writes count and items while the first thread
  // changes name and own, so the two never compete for a path and the final values are known.
  TolmZendraHandle writer = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"writer", &error);
  ASSERT_NE(writer, nullptr);
  for (int i = 1; i <= kRounds; ++i) {
    TolmZendra_SetInt64(writer, u"model.tree.b.count", i);
    TolmZendra_SetObjectFromStringUtf8(writer, u"model.tree.b.items",
                                       ("[\"" + std::to_string(i) + "\"]").c_str());
  }
  threads[0].join();
  // Set only after the first thread has ended, so the reading and subscribing thread overlaps all
  // of its rounds. Joining that thread before this line would wait forever.
  stop = true;
  threads[1].join();
  ASSERT_TRUE(WaitFor([&] { return root.b.count.Get() == kRounds; })) << ModelLog();
  EXPECT_EQ(root.b.items.Get(), (ZendraSettings::StringList{std::u16string(u"40")}));
  EXPECT_GT(handled.load(), 0);
  TolmZendra_CloseHandle(writer);
}

}  // namespace
