// What the plug-in reads of an update service answer's numbers and nesting: ids given in any JSON
// number form, and values that no 32-bit id holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "update_handler.h"

namespace {

using corlith::SpiUpdate;

TEST(UpdateAnswer, IdsReadAsThirtyTwoBitNumbersOrAbsent) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"1001", 1001},      {"4294967295", 4294967295u},
      {"7.9", 7},          {"0.5", 0},
      {"-0.5", 0},         {"true", 1},
      {"false", 0},        {"4294967295.5", 4294967295u},
      {"4294967296.0", 0}, {"1e20", 0},
      {"-1.0", 0},         {"-1e300", 0},
      {"\"7\"", 0},        {"null", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    SpiUpdate answer(u"en");
    answer.impl().Parse("{\"config\":{\"operator\":" + text + "}}");
    ASSERT_TRUE(answer.impl().valid);
    EXPECT_EQ(answer.impl().GetUInt("/config/operator"), expected);
  }
}

TEST(UpdateAnswer, AnAnswerNestedBeyondTheBoundIsNotValid) {
  SpiUpdate deep(u"en");
  deep.impl().Parse(std::string(200, '[') + std::string(200, ']'));
  EXPECT_FALSE(deep.impl().valid);
  EXPECT_EQ(deep.impl().GetUInt("/config/operator"), 0u);
  SpiUpdate shallow(u"en");
  shallow.impl().Parse("{\"config\":{\"operator\":3,\"x\":[[[[]]]]}}");
  EXPECT_TRUE(shallow.impl().valid);
  EXPECT_EQ(shallow.impl().GetUInt("/config/operator"), 3u);
}

}  // namespace
