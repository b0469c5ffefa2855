// The null data peer: values stored and read back, triggers that store nothing, and sixteen
// threads at once.
#include "scanner/ui/data_peer.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Exercises the null data peer through its public calls: what SetValue stores, a later GetValue
// reads back under the same identifier, while a fired trigger shows only as a NotifyValueChanged
// signal. The first two tests run on one thread. The last shares one peer between sixteen threads
// and gives each a variable of its own, so that a lost write can be told from ordinary
// overwriting.
TEST(NullDataPeerTest, AnUnsetVariableGivesTheDefaultAndASetOneItsLatestValue) {
  NullDataPeer peer;
  VariableIdentifier engines("@DatabaseVersion\\Statistics:engines");
  // Asking with a default does not store it: after 7 came back here, the next line still gets its
  // own invalid default.
  EXPECT_EQ(peer.GetValue(engines, QVariant(7)), QVariant(7));
  EXPECT_FALSE(peer.GetValue(engines, QVariant()).isValid());
  EXPECT_TRUE(peer.SetValue(engines, QStringList{QStringLiteral("engine 1")}, 0));
  EXPECT_EQ(peer.GetValue(engines, QVariant()).toStringList(),
            QStringList{QStringLiteral("engine 1")});
  // Name first and section second, without the "@", gives the same variable as the one-string
  // form, so this write replaces the list, and with a value of another type.
  EXPECT_TRUE(peer.SetValue(
      VariableIdentifier(QStringLiteral("engines"), QStringLiteral("DatabaseVersion\\Statistics")),
      true, 1));
  EXPECT_EQ(peer.GetValue(engines, QVariant()), QVariant(true));
  EXPECT_TRUE(peer.DeclareVariable(engines));
  EXPECT_TRUE(peer.ConnectVariable(engines, &peer, "1OnNotify()"));
}

TEST(NullDataPeerTest, ATriggerEmitsItsIdentifierAndStoresNothing) {
  NullDataPeer peer;
  QStringList fired;
  QObject::connect(&peer, &NullDataPeer::NotifyValueChanged,
                   [&](const QString& identifier) { fired.append(identifier); });
  VariableIdentifier done("@Triggers:done_clean");
  EXPECT_TRUE(peer.FireTrigger(done, true));
  EXPECT_EQ(fired, QStringList{QStringLiteral("@Triggers:done_clean")});
  EXPECT_FALSE(peer.GetValue(done, QVariant()).isValid());
}

TEST(NullDataPeerTest, SixteenThreadsAtOnceKeepTheStoreConsistent) {
  NullDataPeer peer;
  std::atomic<int> triggers{0};
  // The direct connection runs the lambda in the firing thread. An automatic one would queue the
  // calls for the test's thread, which runs no event loop, and the count would stay 0.
  QObject::connect(
      &peer, &NullDataPeer::NotifyValueChanged, &peer, [&](const QString&) { ++triggers; },
      Qt::DirectConnection);
  constexpr int kThreads = 16;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      VariableIdentifier own(QStringLiteral("value%1").arg(t), QStringLiteral("Test\\Threads"));
      VariableIdentifier shared("@Test\\Threads:shared");
      for (int i = 0; i < kRounds; ++i) {
        peer.SetValue(own, i, 0);
        if (peer.GetValue(own, -1).toInt() != i) ++mismatches;
        peer.SetValue(shared, t, 0);
        int seen = peer.GetValue(shared, -1).toInt();
        // Another thread may write between these two calls, so any thread number from 0 to 15 is
        // right; -1 would mean that the stored value was missing.
        if (seen < 0 || seen >= kThreads) ++mismatches;
        peer.FireTrigger(shared, true);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 16 * 500 = 8000 exactly: a SetValue that also emitted the signal would push the count above
  // it.
  EXPECT_EQ(triggers.load(), kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(peer.GetValue(VariableIdentifier(QStringLiteral("value%1").arg(t),
                                               QStringLiteral("Test\\Threads")),
                            -1)
                  .toInt(),
              kRounds - 1);
}

}  // namespace
