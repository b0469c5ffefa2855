// The store's access rules and request values: which account a request addresses and what the
// caller may do there, and which SetValue payloads give a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request_context.h"
#include "zendra/ipc_message.h"

namespace zendra {
namespace {

// The two accounts differ only in the last number, so a rule that compared less than the whole SID
// would take one for the other and fail the "another account refused" row.
constexpr char16_t kUser[] = u"S-1-5-21-100-200-300-1001";
constexpr char16_t kOther[] = u"S-1-5-21-100-200-300-1002";

// One request and the context expected from it. The result is 0 when the request is accepted, 2
// when the product or hive cannot be used, and 5 when the caller has no right to the hive.
struct AccessCase {
  const char* name;
  std::u16string product;
  std::u16string hive;
  std::u16string caller;
  // Passed in apart from the caller's SID, and it alone lifts the limits: a caller with an empty
  // SID and this flag set still gets full rights on a hive it names.
  bool admin;
  int32_t result;
  // Compared only when the result is 0; in refused rows this and the three flags after it are
  // fillers.
  std::u16string resolvedHive;
  bool read, write, isAdmin;
};

// An empty hive falls back to the caller's SID. With no SID to fall back on, an administrator gets
// 2 because no hive results, while an ordinary caller gets 5 even if it names the machine hive.
// The rows of 64 and 65 letters pin the longest product name from both sides.
TEST(RequestAccessRules, ResolveAccountAndRights) {
  const std::vector<AccessCase> cases = {
      {"own hive named", u"vessa", kUser, kUser, false, 0, kUser, true, true, false},
      {"empty hive is the caller's", u"vessa", u"", kUser, false, 0, kUser, true, true, false},
      {"lower-case SID upper-cased", u"vessa", u"s-1-5-21-100-200-300-1001", kUser, false, 0, kUser,
       true, true, false},
      {"machine hive read only", u"vessa", u"S-1-5-18", kUser, false, 0, u"S-1-5-18", true, false,
       false},
      {"another account refused", u"vessa", kOther, kUser, false, 5, u"", false, false, false},
      {"administrator everywhere", u"vessa", kOther, u"S-1-5-18", true, 0, kOther, true, true,
       true},
      {"administrator own hive", u"vessa", u"", u"S-1-5-18", true, 0, u"S-1-5-18", true, true,
       true},
      {"hive not a SID", u"vessa", u"SYSTEM", kUser, false, 2, u"", false, false, false},
      {"hive garbage", u"vessa", u"S-1-5-18\\..\\x", kUser, true, 2, u"", false, false, false},
      {"product upper case lowered", u"VESSA", u"", kUser, false, 0, kUser, true, true, false},
      {"product with a dot", u"ves.sa", u"", kUser, false, 2, u"", false, false, false},
      {"product with a separator", u"..\\vessa", u"", kUser, true, 2, u"", false, false, false},
      {"product with a slash", u"a/b", u"", kUser, true, 2, u"", false, false, false},
      {"product digits, _ and -", u"v_2-x", u"", kUser, false, 0, kUser, true, true, false},
      {"product too long", std::u16string(65, u'a'), u"", kUser, false, 2, u"", false, false,
       false},
      {"product at the limit", std::u16string(64, u'a'), u"", kUser, false, 0, kUser, true, true,
       false},
      {"no caller SID refused", u"vessa", u"S-1-5-18", u"", false, 5, u"", false, false, false},
      {"no caller SID, no hive", u"vessa", u"", u"", false, 5, u"", false, false, false},
      {"administrator without SID names a hive", u"vessa", kUser, u"", true, 0, kUser, true, true,
       true},
      {"administrator without SID, no hive", u"vessa", u"", u"", true, 2, u"", false, false, false},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so rights granted in an earlier row cannot satisfy a later one.
    RequestContext context;
    EXPECT_EQ(ResolveRequestContext(c.product, c.hive, c.caller, c.admin, context), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(context.hive, c.resolvedHive);
    EXPECT_EQ(context.mayRead, c.read);
    EXPECT_EQ(context.mayWrite, c.write);
    EXPECT_EQ(context.isAdmin, c.isAdmin);
    // The caller comes back exactly as given, including the empty SID of an administrator.
    EXPECT_EQ(context.caller, c.caller);
  }
}

// Copies the characters without a terminating zero, so "on" becomes two bytes.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The expected value is compared only in accepted rows; refused rows carry a null as filler.
struct PayloadCase {
  const char* name;
  IpcValueType type;
  std::vector<uint8_t> payload;
  bool accepted;
  nlohmann::json value;
};

// Bool and Int64 payloads of the wrong length are accepted and give a default: {1, 1} is false and
// {1, 0, 0, 0} is 0. JSON is strict instead: a bad key or a null at any depth tested refuses the
// whole value.
TEST(RequestAccessRules, SetValuePayloads) {
  // The two arrays are one element apart, 100000 refused and 99999 accepted, so a limit moved by
  // one fails a row.
  std::string bigArray = "[";
  for (int i = 0; i < 100000; ++i) bigArray += i == 0 ? "1" : ",1";
  bigArray += "]";
  std::string fullArray = "[";
  for (int i = 0; i < 99999; ++i) fullArray += i == 0 ? "1" : ",1";
  fullArray += "]";
  const std::vector<PayloadCase> cases = {
      {"bool one byte", IpcValueType::Bool, {1}, true, true},
      {"bool any non-zero", IpcValueType::Bool, {7}, true, true},
      {"bool two bytes is false", IpcValueType::Bool, {1, 1}, true, false},
      {"integer eight bytes", IpcValueType::Int64, EncodeInt64(-5), true, -5},
      {"integer four bytes is 0", IpcValueType::Int64, {1, 0, 0, 0}, true, 0},
      {"string", IpcValueType::String, Bytes("on"), true, "on"},
      {"empty string", IpcValueType::String, {}, true, ""},
      {"object", IpcValueType::Json, Bytes(R"({"a":{"b-c_1":[1,"x",true]}})"), true,
       nlohmann::json::parse(R"({"a":{"b-c_1":[1,"x",true]}})")},
      {"key starting with a digit", IpcValueType::Json, Bytes(R"({"1a":1})"), false, nullptr},
      {"key with a dot", IpcValueType::Json, Bytes(R"({"a.b":1})"), false, nullptr},
      {"empty key", IpcValueType::Json, Bytes(R"({"":1})"), false, nullptr},
      {"null inside", IpcValueType::Json, Bytes(R"({"a":[1,null]})"), false, nullptr},
      {"null alone", IpcValueType::Json, Bytes("null"), false, nullptr},
      {"array of 100000", IpcValueType::Json, Bytes(bigArray), false, nullptr},
      {"array of 99999", IpcValueType::Json, Bytes(fullArray), true,
       nlohmann::json::parse(fullArray)},
      {"not JSON", IpcValueType::Json, Bytes("{"), false, nullptr},
      {"trailing text", IpcValueType::Json, Bytes("1 2"), false, nullptr},
      {"scalar JSON", IpcValueType::Json, Bytes("12"), true, 12},
      {"none", IpcValueType::None, {}, false, nullptr},
      {"metadata", IpcValueType::MetaData, EncodeMetaData(1, 1), false, nullptr},
      {"list", IpcValueType::List, {}, false, nullptr},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json value;
    EXPECT_EQ(DecodeSetValuePayload(static_cast<uint8_t>(c.type), c.payload, value), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(value, c.value);
    }
  }
  nlohmann::json value;
  // The one byte would do for a Bool, so the refusal comes from the type number alone.
  EXPECT_FALSE(DecodeSetValuePayload(99, {1}, value));
}

struct EncodeCase {
  const char* name;
  nlohmann::json value;
  bool encoded;
  IpcValueType type;
  std::vector<uint8_t> payload;
};

// Numbers travel as Int64, so some detail is lost: 2.9 becomes 2 and -2.9 becomes -2, cut towards
// zero, and 18446744073709551615 has the same eight bytes as -1. A float too large for 64 bits is
// refused rather than clamped.
TEST(RequestAccessRules, GetValueEncodings) {
  const std::vector<EncodeCase> cases = {
      {"null", nullptr, true, IpcValueType::None, {}},
      {"string", "abc", true, IpcValueType::String, Bytes("abc")},
      {"bool", true, true, IpcValueType::Bool, {1}},
      {"integer", -2, true, IpcValueType::Int64, EncodeInt64(-2)},
      {"unsigned", 18446744073709551615u, true, IpcValueType::Int64, EncodeInt64(-1)},
      {"fraction truncated", 2.9, true, IpcValueType::Int64, EncodeInt64(2)},
      {"negative fraction truncated", -2.9, true, IpcValueType::Int64, EncodeInt64(-2)},
      {"float beyond 64 bits", 1e300, false, IpcValueType::None, {}},
      {"object compact", nlohmann::json::parse(R"({"a": [1, 2]})"), true, IpcValueType::Json,
       Bytes(R"({"a":[1,2]})")},
      {"array", nlohmann::json::array(), true, IpcValueType::Json, Bytes("[]")},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t type = 0xFF;
    std::vector<uint8_t> payload;
    EXPECT_EQ(EncodeValuePayload(c.value, type, payload), c.encoded);
    // The combined answer: the same type, the flags in front of the same payload.
    uint8_t bothType = 0xFF;
    // The stale 9 must be gone afterwards, whether the call succeeds or fails.
    std::vector<uint8_t> both = {9};
    // 0x102 has two different non-zero bytes, so flags cut to one byte would read back as 2 and
    // fail.
    EXPECT_EQ(EncodeValueAndConstraintsPayload(c.value, 0x102, bothType, both), c.encoded);
    if (!c.encoded) {
      EXPECT_TRUE(both.empty());
      continue;
    }
    EXPECT_EQ(type, static_cast<uint8_t>(c.type));
    EXPECT_EQ(payload, c.payload);
    EXPECT_EQ(bothType, type);
    int32_t flags = 0;
    std::vector<uint8_t> own = {9};
    // In the null row the combined answer holds the flags alone, so reading it must also empty the
    // 9 out of own.
    ASSERT_TRUE(ReadValueAndConstraints(both, &flags, &own));
    EXPECT_EQ(flags, 0x102);
    EXPECT_EQ(own, c.payload);
  }
  // Too short for the flags: nothing is read.
  int32_t flags = 7;
  // Start values that the short input could not produce, to show that a failed read leaves both
  // outputs as they were.
  std::vector<uint8_t> own = {1};
  EXPECT_FALSE(ReadValueAndConstraints({1, 2, 3}, &flags, &own));
  EXPECT_EQ(flags, 7);
  EXPECT_EQ(own, std::vector<uint8_t>{1});
  // Four bytes are the shortest valid answer: all bits set read as the signed value -1, and no
  // payload remains.
  EXPECT_TRUE(ReadValueAndConstraints({0xFF, 0xFF, 0xFF, 0xFF}, &flags, &own));
  EXPECT_EQ(flags, -1);
  EXPECT_TRUE(own.empty());
}

}  // namespace
}  // namespace zendra
