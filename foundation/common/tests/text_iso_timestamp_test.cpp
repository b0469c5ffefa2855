#include <gtest/gtest.h>

#include <string>

#include "norv/iso_timestamp.h"

namespace {

constexpr int64_t kSecond = 10000000;

TEST(NorvIsoTimestamp, ParseTable) {
  struct Case {
    std::string text;
    int64_t seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-17T08:30:15Z", 1715934615},
      {"2024-05-17", 1715904000},            // a date alone is midnight UTC
      {"2024-05-17T08:30:15", 0},            // no final 'Z'
      {"2024-05-17 08:30:15Z", 0},           // no 'T'
      {"2024-05-1", 0},                      // fewer than ten characters
      {"2024-05-17T08Z", 1715932800},        // hour only
      {"2024-05-17T08:30Z", 1715934600},     // hour and minute
      {"2024/05/17T08-30-15Z", 1715934615},  // separators are not checked
      {"2024-05-1xT00:00:00Z", 1715299200},  // a non-digit counts as 0: day 10
      {"2024-02-30T00:00:00Z", 1709251200},  // carries over into March
      {"1969-12-31T23:59:59Z", 0},           // before the range of the conversion
      {"3001-01-01T00:00:00Z", 0},           // after it
      {"3000-12-31T23:59:59Z", 32535215999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIsoTimestamp(c.text), c.seconds * kSecond) << c.text;
  }
}

TEST(NorvIsoTimestamp, FormatTable) {
  EXPECT_EQ(FormatIsoTimestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatIsoTimestamp(1715934615 * kSecond + kSecond - 1), "2024-05-17T08:30:15Z");
  EXPECT_EQ(FormatIsoTimestamp(-1), "1970-01-01T00:00:00Z");  // truncated toward zero
  EXPECT_EQ(FormatIsoTimestamp(-kSecond), "");
  EXPECT_EQ(FormatIsoTimestamp(32535216000 * kSecond), "");
}

TEST(NorvIsoTimestamp, RoundTrips) {
  const std::string texts[] = {"1970-01-01T00:00:00Z", "2000-02-29T23:59:59Z",
                               "2038-01-19T03:14:08Z", "2999-12-31T12:00:00Z"};
  for (const auto& text : texts) {
    EXPECT_EQ(FormatIsoTimestamp(ParseIsoTimestamp(text)), text);
  }
  for (int64_t seconds : {int64_t{1}, int64_t{86399}, int64_t{951868800}, int64_t{4102444800}}) {
    EXPECT_EQ(ParseIsoTimestamp(FormatIsoTimestamp(seconds * kSecond)), seconds * kSecond);
  }
}

}  // namespace
