// The per-account rate of events leaving the machine, on a clock the test moves: the burst, the
// refill, accounts apart from one another, and the bound on accounts tracked at once.
#include "sender_rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dulvane::SenderRate;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How many of `count` events sent at once are taken.
int Burst(SenderRate& rate, const std::string& sid, int count, SenderRate::Clock::time_point now) {
  int taken = 0;
  for (int i = 0; i < count; ++i) taken += rate.Take(sid, now) ? 1 : 0;
  return taken;
}

TEST(SenderRateTest, AnAccountGetsItsBurstAndThenItsRate) {
  const auto start = SenderRate::Clock::now();
  struct Step {
    milliseconds after;  // since the start
    int sent;
    int taken;
  };
  const std::vector<Step> steps = {
      {milliseconds(0), 100, 60},     // the burst, nothing beyond
      {milliseconds(999), 5, 0},      // less than a second: nothing back
      {milliseconds(1000), 5, 1},     // one a second
      {milliseconds(11000), 20, 10},  // ten seconds later: ten
      {milliseconds(11500), 1, 0},
      {milliseconds(3'600'000), 100, 60},  // an hour later: never more than the burst
  };
  SenderRate rate;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.after.count());
    EXPECT_EQ(Burst(rate, "S-1-5-21-1-2-3-1001", step.sent, start + step.after), step.taken);
  }
}

TEST(SenderRateTest, AccountsAreHeldApartAndAPlaceGivenBackCountsAgain) {
  const auto now = SenderRate::Clock::now();
  SenderRate rate;
  EXPECT_EQ(Burst(rate, "S-1-5-21-1-2-3-1001", 80, now), 60);
  EXPECT_EQ(Burst(rate, "S-1-5-21-1-2-3-1002", 80, now), 60);
  rate.GiveBack("S-1-5-21-1-2-3-1001");
  EXPECT_EQ(Burst(rate, "S-1-5-21-1-2-3-1001", 5, now), 1);
  EXPECT_EQ(Burst(rate, "S-1-5-21-1-2-3-1002", 5, now), 0);
}

TEST(SenderRateTest, TheAccountsTrackedAreBoundedAndQuietOnesMakeRoom) {
  const auto now = SenderRate::Clock::now();
  SenderRate rate;
  auto sid = [](size_t i) { return "S-1-5-21-1-2-3-" + std::to_string(2000 + i); };
  for (size_t i = 0; i < SenderRate::kMaxAccounts; ++i) ASSERT_TRUE(rate.Take(sid(i), now));
  // Every tracked account has just sent: another one waits.
  EXPECT_FALSE(rate.Take("S-1-5-21-1-2-3-9999", now));
  EXPECT_EQ(rate.TrackedForTesting(), SenderRate::kMaxAccounts);
  // A second later their buckets are full again and make room.
  EXPECT_TRUE(rate.Take("S-1-5-21-1-2-3-9999", now + seconds(1)));
  EXPECT_EQ(rate.TrackedForTesting(), 1u);
}

}  // namespace
