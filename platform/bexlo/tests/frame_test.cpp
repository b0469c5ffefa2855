/*
 * Encodes one request, decodes the bytes and expects equal fields.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include "bexlo/bexlo.h"

namespace bexlo {
namespace {

TEST(BexloFrame, RequestRoundTrips) {
  Request r;
  r.messageType = 42;
  r.post = true;
  r.name = "ZENDRA_SERVICE";
  r.sender = "bexlo-1-2-3";
  // A payload cut short at the 0 would lose the 255 and fail the comparison.
  r.payload = {1, 2, 3, 0, 255};
  auto bytes = EncodeRequest(r);
  auto back = DecodeRequest(bytes.data(), bytes.size());
  // Stops the test on a rejected frame, since the checks below dereference the result.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messageType, 42u);
  EXPECT_TRUE(back->post);
  EXPECT_EQ(back->name, r.name);
  EXPECT_EQ(back->sender, r.sender);
  EXPECT_EQ(back->payload, r.payload);
}

}  // namespace
}  // namespace bexlo
