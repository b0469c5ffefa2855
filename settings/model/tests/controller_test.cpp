// Scoped settings and the controller against the real store: handle states, elevation counting,
// the repair of a failed open, saving through the elevated handle, subscribing groups by type and
// by equivalence.
#include "zendra_settings/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "model_test_support.h"
#include "test_models.h"
#include "win32_testing.h"

namespace {

using model_test::GroupA;
using model_test::GroupB;
using model_test::LeafGroup;
using model_test::ModelStoreTest;
using model_test::TestRoot;
using ZendraSettings::Controller;
using ZendraSettings::ScopedSettings;

// The client of this system starts no admin relay; in its place the elevated handle opens the
// account below, so that the tests can tell which handle a value went through.
constexpr char16_t kElevatedAccount[] = u"S-1-5-21-1-2-3-1001";
std::atomic<int> g_elevatedOpens{0};

// The requested account is ignored on purpose. What comes back is an ordinary handle to another
// account, and the call is counted even when the open fails.
TolmZendraHandle OpenElevatedStandIn(const char16_t* product, const char16_t*,
                                     const char16_t* client, int* error) {
  ++g_elevatedOpens;
  return TolmZendra_OpenHandle(product, kElevatedAccount, client, error);
}

class ScopeTest : public ModelStoreTest {
 protected:
  void SetUp() override {
    ModelStoreTest::SetUp();
    g_elevatedOpens = 0;
  }
  void TearDown() override {
    // Runs after a failed ASSERT as well, which a reset at the end of a test body would not.
    ZendraSettings::SetElevatedOpenForTesting(nullptr);
    ModelStoreTest::TearDown();
  }
  // The value at the path in the stand-in's account.
  std::string ElevatedJson(const std::u16string& path) {
    int error = -1;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", kElevatedAccount, u"probe", &error);
    std::string result = GetJsonOf(handle, path);
    TolmZendra_CloseHandle(handle);
    return result;
  }
  // The log prefix names the model class, so it matches only scopes over TestRoot.
  const std::string kScope = "ZendraSettings::ScopedSettings<class TestRoot>::";
};

// Follows one controller from an unreachable store to a working one: construction fails with 3,
// saving is refused, a first Load tries to reopen and fails, and after Start the same Load
// succeeds without a new controller.
TEST_F(ScopeTest, AFailedOpenIsRepairedByTheControllersLoad) {
  // The store is not running yet.
  Controller<TestRoot> controller(u"vessa", u"S-1-5-18", u"ModelTest", false);
  EXPECT_FALSE(controller.IsValid());
  EXPECT_FALSE(controller.IsElevated());
  EXPECT_EQ(controller.GetScope().lastError(), 3);
  EXPECT_EQ(
      CountInModelLog(kScope + "ScopedSettings: Failed with error 3, zendra handle not available"),
      1u)
      << ModelLog();
  EXPECT_FALSE(controller.Save());
  EXPECT_EQ(CountInModelLog(kScope + "Save: Cannot save null handle. SID='S-1-5-18'"), 1u);
  // Still unreachable: the reopen fails, nothing is loaded.
  EXPECT_FALSE(controller.Load());
  EXPECT_EQ(
      CountInModelLog("ZendraSettings::Controller<class TestRoot>::Load: Zendra handle was not "
                      "valid, resetting."),
      1u);
  EXPECT_EQ(CountInModelLog(kScope + "ResetHandle: Failed with error 3"), 1u);
  Start();
  // Written only after the failed attempts, so the 42 read below must come from the Load that
  // reopened the handle.
  ASSERT_EQ(SetJson(u"model.tree.b.count", "42"), 0);
  EXPECT_TRUE(controller.Load()) << ModelLog();
  EXPECT_TRUE(controller.IsValid());
  EXPECT_EQ(controller.Get().b.count.Get(), 42);
  // The root keeps its own copy of the handle, which has to follow the reopened one.
  EXPECT_EQ(controller.Get().handle, controller.GetScope().handle());
  // A valid controller loads without resetting.
  ClearModelLog();
  EXPECT_TRUE(controller.Load());
  EXPECT_EQ(CountInModelLog("resetting"), 0u);
}

TEST_F(ScopeTest, ARejectedOpenLeavesTheScopeWithoutAHandle) {
  Start();
  // The store is running and the product name is empty, so the error is 2 for a refused argument,
  // not the 3 of an unreachable store.
  ScopedSettings<TestRoot> scope(u"", u"S-1-5-18", u"ModelTest", false);
  EXPECT_EQ(scope.handle(), nullptr);
  EXPECT_EQ(scope.lastError(), 2);
  EXPECT_FALSE(scope.Load());
  EXPECT_EQ(CountInModelLog(kScope + "Load: Cannot load null handle. SID='S-1-5-18'"), 1u)
      << ModelLog();
  // Subscriptions are refused with the client's code for the null handle.
  EXPECT_FALSE(scope.listener().Subscribe(scope.model().CollectObservers()));
  EXPECT_EQ(CountInModelLog("Failed to add listener 'model.tree.a.flag', Type: 5, error 2u"), 1u)
      << ModelLog();
}

// ResetHandle returns false here yet has an effect: the elevation is dropped, the count goes back
// to 0 and the root returns to the normal handle, which itself stays open.
TEST_F(ScopeTest, ResetOfAConnectedScopeIsRefusedButDropsAnElevation) {
  Start();
  ZendraSettings::SetElevatedOpenForTesting(&OpenElevatedStandIn);
  ScopedSettings<TestRoot> scope(u"vessa", u"S-1-5-18", u"ModelTest", false);
  ASSERT_NE(scope.handle(), nullptr);
  ASSERT_TRUE(scope.ElevateHandle());
  EXPECT_FALSE(scope.ResetHandle());
  EXPECT_EQ(CountInModelLog(kScope + "ResetHandle: Reseting non-null handle not allowed!"), 1u);
  EXPECT_EQ(scope.elevationCount(), 0);
  EXPECT_EQ(scope.elevatedHandle(), nullptr);
  EXPECT_EQ(scope.model().handle, scope.handle());
}

// Two elevations share one open. The count goes 1, 2, then 1 on the first release, where the
// elevated handle stays, and 0 on the second, which closes it; a third release has nothing to give
// back and returns false.
TEST_F(ScopeTest, ElevationsAreCountedAndTheLastReleaseClosesTheElevatedHandle) {
  Start();
  ZendraSettings::SetElevatedOpenForTesting(&OpenElevatedStandIn);
  Controller<TestRoot> controller(u"vessa", u"S-1-5-18", u"ModelTest", false);
  ScopedSettings<TestRoot>& scope = controller.GetScope();
  TolmZendraHandle normal = scope.handle();
  ASSERT_NE(normal, nullptr);
  EXPECT_FALSE(controller.IsElevated());
  ASSERT_TRUE(scope.ElevateHandle());
  ASSERT_TRUE(scope.ElevateHandle());
  EXPECT_EQ(g_elevatedOpens.load(), 1);
  EXPECT_EQ(scope.elevationCount(), 2);
  EXPECT_TRUE(controller.IsElevated());
  EXPECT_EQ(controller.Get().handle, scope.elevatedHandle());

  // Saving goes through the elevated handle; loading still reads through the normal one and then
  // tells the root with the elevated handle.
  ASSERT_EQ(SetJson(u"model.tree.b.count", "5"), 0);
  ASSERT_TRUE(controller.Load());
  EXPECT_EQ(controller.Get().b.count.Get(), 5);
  EXPECT_EQ(controller.Get().elevatedLoads, 1);
  EXPECT_EQ(controller.Get().elevatedLoadHandle, scope.elevatedHandle());
  controller.Get().b.count.Set(6);
  ASSERT_TRUE(controller.Save());
  EXPECT_EQ(ElevatedJson(u"model.tree.b.count"), "6");
  EXPECT_EQ(GetJson(u"model.tree.b.count"), "5");

  // Kept aside because the scope forgets the handle on the last release, and the closed handle is
  // probed at the end.
  TolmZendraHandle elevated = scope.elevatedHandle();
  EXPECT_TRUE(scope.ReleaseElevatedHandle());
  EXPECT_EQ(scope.elevatedHandle(), elevated);
  EXPECT_TRUE(scope.ReleaseElevatedHandle());
  EXPECT_EQ(scope.elevatedHandle(), nullptr);
  EXPECT_EQ(controller.Get().handle, normal);
  EXPECT_FALSE(controller.IsElevated());
  EXPECT_FALSE(scope.ReleaseElevatedHandle());
  // The closed elevated handle is no handle any more.
  int error = -1;
  // A closed handle is answered with 2, the same code as a null one.
  TolmZendra_GetInt64(elevated, u"model.tree.b.count", 0, &error);
  EXPECT_EQ(error, 2);
}

TEST_F(ScopeTest, DestroyingAnElevatedScopeClosesBothHandles) {
  Start();
  ZendraSettings::SetElevatedOpenForTesting(&OpenElevatedStandIn);
  TolmZendraHandle normal = nullptr, elevated = nullptr;
  {
    // The inner block makes the destructor run while the elevation is still held, with no release
    // before it.
    ScopedSettings<TestRoot> scope(u"vessa", u"S-1-5-18", u"ModelTest", false);
    ASSERT_TRUE(scope.ElevateHandle());
    normal = scope.handle();
    elevated = scope.elevatedHandle();
    ASSERT_NE(elevated, nullptr);
  }
  for (TolmZendraHandle handle : {normal, elevated}) {
    int error = -1;
    TolmZendra_GetInt64(handle, u"model.x", 0, &error);
    EXPECT_EQ(error, 2);
  }
}

// When the scope is opened elevated, its normal handle already comes from the elevated opener.
// ElevateHandle then only raises the count: the number of opens stays at 1 and there is no
// separate elevated handle.
TEST_F(ScopeTest, AScopeOpenedElevatedOnlyCounts) {
  Start();
  ZendraSettings::SetElevatedOpenForTesting(&OpenElevatedStandIn);
  Controller<TestRoot> controller(u"vessa", u"S-1-5-18", u"ModelTest", true);
  ScopedSettings<TestRoot>& scope = controller.GetScope();
  EXPECT_EQ(g_elevatedOpens.load(), 1);  // the normal handle itself
  EXPECT_TRUE(controller.IsElevated());
  ASSERT_TRUE(scope.ElevateHandle());
  EXPECT_EQ(g_elevatedOpens.load(), 1);
  EXPECT_EQ(scope.elevatedHandle(), nullptr);
  ASSERT_TRUE(controller.Load());
  // With no second handle, the root is told of the elevated load with the normal one.
  EXPECT_EQ(controller.Get().elevatedLoadHandle, scope.handle());
  EXPECT_TRUE(scope.ReleaseElevatedHandle());
  // The count was 1, so the second release finds it at 0.
  EXPECT_FALSE(scope.ReleaseElevatedHandle());
}

TEST_F(ScopeTest, TheRealClientsElevationFailsWithoutChangingTheCount) {
  Start();
  ScopedSettings<TestRoot> scope(u"vessa", u"S-1-5-18", u"ModelTest", false);
  EXPECT_FALSE(scope.ElevateHandle());
  EXPECT_EQ(scope.elevationCount(), 0);
  EXPECT_EQ(scope.model().handle, scope.handle());
  EXPECT_EQ(
      CountInModelLog(kScope + "ElevateHandle: Failed with error 1, zendra handle not available"),
      1u)
      << ModelLog();
}

// Pairs a valid path with one the store refuses: the doubled dot leaves an empty segment, and the
// write ends with result 2.
class BadRoot : public ZendraSettings::Model {
 public:
  static constexpr char16_t kClassName[] = u"BadRoot";
  BadRoot() { Register(&good, &bad); }
  ZendraSettings::Property<bool> good{u"model.bad.good", false};
  ZendraSettings::Property<bool> bad{u"model.bad..path", false};
};

TEST_F(ScopeTest, SaveReportsAFailedPropertyWrite) {
  Start();
  Controller<BadRoot> controller(u"vessa", u"S-1-5-18", u"ModelTest", false);
  controller.Get().good.Set(true);
  controller.Get().bad.Set(true);
  EXPECT_FALSE(controller.Save());
  // Save returned false for the group as a whole, although this property did reach the store.
  EXPECT_EQ(GetJson(u"model.bad.good"), "true");  // the others are still written
  EXPECT_EQ(CountInModelLog("'model.bad..path' saving failed, result 2"), 1u) << ModelLog();
  controller.Get().bad.Set(false);
}

// ---- Subscribing groups ---------------------------------------------------------------------

TEST_F(ScopeTest, SubscribeByTypeTakesTheFirstTopLevelGroupOfThatType) {
  Start();
  Controller<TestRoot> controller(u"vessa", u"S-1-5-18", u"ModelTest", false);
  auto& listener = controller.GetListener();
  // A grandchild's type matches nothing: an empty set, true.
  EXPECT_TRUE(controller.Subscribe(typeid(LeafGroup)));
  EXPECT_EQ(listener.ObserverCount(), 0u);
  EXPECT_TRUE(controller.Subscribe(typeid(TestRoot)));
  EXPECT_EQ(listener.ObserverCount(), 0u);
  EXPECT_TRUE(controller.Subscribe(typeid(GroupA)));
  EXPECT_EQ(listener.ObserverCount(), 3u);  // its own two and its child's one
  EXPECT_TRUE(listener.IsSubscribed(controller.Get().a.leaf.depth));
  // This property belongs to the root itself, so subscribing one child group must leave it out.
  EXPECT_FALSE(listener.IsSubscribed(controller.Get().own));
}

TEST_F(ScopeTest, SubscribeWithADetachedGroupSubscribesItsCounterpart) {
  Start();
  Controller<TestRoot> controller(u"vessa", u"S-1-5-18", u"ModelTest", false);
  auto& listener = controller.GetListener();
  // A copy outside the tree, matched by its keys rather than by its address.
  GroupA detached;
  EXPECT_TRUE(controller.Subscribe(detached));
  EXPECT_EQ(listener.ObserverCount(), 3u);
  LeafGroup stranger;  // its keys match no top-level group
  // No match gives an empty set and true, so the count stays at 3.
  EXPECT_TRUE(controller.Subscribe(stranger));
  EXPECT_EQ(listener.ObserverCount(), 3u);
  // The change reaches the tree's group, not the detached copy.
  ASSERT_EQ(SetJson(u"model.tree.a.leaf.depth", "9"), 0);
  // The notification arrives asynchronously, so the value is polled; reading it at once would race
  // with the delivery.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return controller.Get().a.leaf.depth.Get() == 9; }));
  EXPECT_EQ(detached.leaf.depth.Get(), 0);
  // The root matches itself, so the whole tree is subscribed. The total becomes 6, with the three
  // observers already present not counted twice.
  EXPECT_TRUE(controller.Subscribe(controller.Get()));
  EXPECT_EQ(listener.ObserverCount(), 6u);
}

TEST_F(ScopeTest, AControllerInASharedPointerTakesLiteralArguments) {
  Start();
  const bool elevated = false;
  // make_shared forwards the literals as references to arrays of different lengths and the flag as
  // a const lvalue, so this also checks that the constructor accepts such arguments and that the
  // result converts to a pointer to the base.
  std::shared_ptr<ZendraSettings::ControllerBase<TestRoot>> controller =
      std::make_shared<Controller<TestRoot>>(u"vessa", u"S-1-5-18", u"ModelTest", elevated);
  EXPECT_TRUE(controller->IsValid());
  EXPECT_TRUE(controller->Load());
  // Reading through a const reference needs const overloads along the whole chain.
  const auto& constController = *controller;
  EXPECT_TRUE(constController.Get().own.Get());
}

}  // namespace
