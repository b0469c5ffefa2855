// Bound settings values on the plug-in's settings holder against the real store: reads with and
// without a fallback, the store's errors as exceptions, writes, and subscriptions that report
// changes and removals alike.
#include "norv/quarantine/zendra_var.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "norv/legacy/exception.h"
#include "quarantine_test_support.h"

namespace {

using norv::fennick::ZendraVar;
using quarantine_test::CallCounter;
using quarantine_test::Narrow;
using quarantine_test::QuarantineStoreTest;

// The reason and function of what call throws, as a norv::BaseException.
template <class Call>
std::pair<std::string, std::string> Thrown(Call call) {
  try {
    call();
  } catch (const norv::BaseException& error) {
    return {Narrow(error.reason()), Narrow(error.function())};
  }
  ADD_FAILURE() << "no norv::BaseException";
  return {};
}

class ZendraVarTest : public QuarantineStoreTest {};

TEST_F(ZendraVarTest, AMissingValueGivesTheFallbackOrThrowsNotFound) {
  ZendraVar<int64_t> number(settings, u"windows.quarantine.test.missing_number");
  const int64_t fallback = -1;
  EXPECT_EQ(number.value(&fallback), -1);
  EXPECT_EQ(settings->LastError(), 10);
  EXPECT_EQ(Thrown([&] { number.value(nullptr); }),
            std::make_pair(std::string("Failed reading zendra var: TolmZendraError_NotFound"),
                           std::string("norv::fennick::ZendraVar<__int64>::valueImpl")));

  ZendraVar<bool> flag(settings, u"windows.quarantine.test.missing_flag");
  const bool on = true;
  EXPECT_TRUE(flag.value(&on));
  EXPECT_EQ(settings->LastError(), 10);
  EXPECT_EQ(Thrown([&] { flag.value(); }),
            std::make_pair(std::string("Failed reading zendra var: TolmZendraError_NotFound"),
                           std::string("norv::fennick::ZendraVar<bool>::valueImpl")));
}

TEST_F(ZendraVarTest, StoredValuesReadBackAndOtherErrorsThrowTheirText) {
  ZendraVar<int64_t> number(settings, u"windows.quarantine.refresh_interval");
  number.setValue(int64_t{1} << 40);
  EXPECT_EQ(number.value(), int64_t{1} << 40);
  EXPECT_EQ(settings->LastError(), 0);

  ZendraVar<bool> flag(settings, u"windows.quarantine.enabled");
  flag.setValue(true);
  EXPECT_TRUE(flag.value());

  ZendraVar<std::u16string> text(settings, u"windows.quarantine.test.text");
  text.setValue(u"Finished");
  EXPECT_EQ(ReadString(u"windows.quarantine.test.text"), u"Finished");

  // The text is not a number and the number not a flag: the store's own error text.
  ZendraVar<int64_t> textAsNumber(settings, u"windows.quarantine.test.text");
  const int64_t fallback = 3;
  auto [reason, function] = Thrown([&] { textAsNumber.value(&fallback); });
  EXPECT_EQ(settings->LastError(), 11);
  EXPECT_EQ(reason, Narrow(settings->LastErrorAsString()));
  EXPECT_EQ(function, "norv::fennick::ZendraVar<__int64>::getValueImpl");
  ZendraVar<bool> numberAsFlag(settings, u"windows.quarantine.refresh_interval");
  EXPECT_EQ(Thrown([&] { numberAsFlag.value(); }).second,
            "norv::fennick::ZendraVar<bool>::getValueImpl");
}

TEST_F(ZendraVarTest, WithoutAHolderEveryCallThrows) {
  ZendraVar<int64_t> number(nullptr, u"windows.quarantine.refresh_interval");
  EXPECT_EQ(Thrown([&] { number.value(); }).first, "Zendra ptr is invalid");
  EXPECT_EQ(Thrown([&] { number.setValue(2); }).first, "Zendra ptr is invalid");
  EXPECT_EQ(Thrown([&] { number.subscribeOnChangedEx([] {}); }).first, "Zendra ptr is invalid");
}

TEST_F(ZendraVarTest, SubscribersHearChangesAndRemovalsAlike) {
  const std::u16string path = u"windows.quarantine.remove_old_items_automatically.max_age";
  CallCounter calls;
  auto value = std::make_unique<ZendraVar<int64_t>>(settings, path);
  value->subscribeOnChangedEx([&calls] { calls.Add(); });
  WriteInt(path, 30);
  ASSERT_TRUE(calls.WaitFor(1));
  ASSERT_EQ(Delete(path), 0);
  ASSERT_TRUE(calls.WaitFor(2));
  WriteInt(path, 31);
  ASSERT_TRUE(calls.WaitFor(3));

  // Unsubscribed, a change reaches only the other value on the path.
  value->unsubscribeOnChanged();
  CallCounter other;
  ZendraVar<int64_t> second(settings, path);
  second.subscribeOnChangedEx([&other] { other.Add(); });
  WriteInt(path, 32);
  ASSERT_TRUE(other.WaitFor(1));
  // Destroying a subscribed value ends its subscription first.
  value.reset();
  WriteInt(path, 33);
  ASSERT_TRUE(other.WaitFor(2));
  EXPECT_EQ(calls.Count(), 3);
}

}  // namespace
