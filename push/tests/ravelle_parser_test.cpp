// The push plug-in's readers of back-end bytes on their own: the signed-token reader's steps and
// their failures, and the registration, invalid-token and poll answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jwt.h"
#include "push_json.h"

namespace {

using nlohmann::json;
using ravelle::JwtReader;

// Encodes without padding, as tokens carry it: the two bytes of "{}" become the three digits
// "e30".
std::string Base64Url(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for an empty string.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes above 127 from being sign-extended into the other bits of
    // the group.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kDigits[(n >> shift) & 63];
  }
  // One left-over byte needs two digits and two bytes need three; the unused low bits are zero.
  if (bytes.size() - i == 1) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out += kDigits[(n >> shift) & 63];
  }
  return out;
}

// Accepts the signature "good-signature" over any input and records what it was asked.
class ScriptedVerifier : public ravelle::JwtVerifier {
 public:
  bool Verify(const std::string& input, const std::string& signature) override {
    signingInput = input;
    return signature == "good-signature";
  }
  std::string signingInput;
};

// The signature is encoded as well, so the verifier sees "good-signature" only if the reader
// decodes the third part.
std::string Token(const std::string& header, const std::string& payload,
                  const std::string& signature) {
  return Base64Url(header) + "." + Base64Url(payload) + "." + Base64Url(signature);
}

// Each case has its own reader and verifier, so no state passes from one to the next. An expected
// nullopt means that the reader refused the token.
TEST(JwtReaderTest, TokenEdgeCases) {
  const std::string payload = R"({"data":{"pns_message_type_id":"x"}})";
  const std::string rs = R"({"alg":"RS256","typ":"JWT"})";
  const std::string none = R"({"alg":"none"})";
  struct Case {
    const char* name;
    std::string token;
    // Whether a verifier for "none" is registered. The HS256 case sets it too, to show that it
    // doesn't stand in for another algorithm.
    bool withNone;
    // The payload is returned as decoded text and needn't be JSON: "plain text" comes back
    // unchanged, whereas an empty payload is refused although its signature fits. The signature
    // "AAAAA" fails in decoding, since a fifth digit leaves six bits, less than a byte.
    std::optional<std::string> expected;
  } cases[] = {
      {"RS256 that verifies", Token(rs, payload, "good-signature"), false, payload},
      {"RS256 with another signature", Token(rs, payload, "bad-signature"), false, std::nullopt},
      {"two parts", Base64Url(rs) + "." + Base64Url(payload), false, std::nullopt},
      {"four parts", Token(rs, payload, "good-signature") + ".x", false, std::nullopt},
      {"header not Base64url", "!!!." + Base64Url(payload) + ".", true, std::nullopt},
      {"header not JSON", Token("alg", payload, "good-signature"), false, std::nullopt},
      {"header an array", Token(R"(["RS256"])", payload, "good-signature"), false, std::nullopt},
      {"alg not a string", Token(R"({"alg":2})", payload, "good-signature"), false, std::nullopt},
      {"alg in lower case", Token(R"({"alg":"rs256"})", payload, "good-signature"), false,
       std::nullopt},
      {"no alg", Token(R"({"typ":"JWT"})", payload, "good-signature"), false, std::nullopt},
      {"HS256 has no verifier", Token(R"({"alg":"HS256"})", payload, "good-signature"), true,
       std::nullopt},
      {"none with the unsecured verifier", Base64Url(none) + "." + Base64Url(payload) + ".", true,
       payload},
      {"none without it", Base64Url(none) + "." + Base64Url(payload) + ".", false, std::nullopt},
      {"none with a signature", Token(none, payload, "good-signature"), true, std::nullopt},
      {"signature of length 1 mod 4", Base64Url(rs) + "." + Base64Url(payload) + ".AAAAA", false,
       std::nullopt},
      {"empty payload that verifies", Base64Url(rs) + ".." + Base64Url("good-signature"), false,
       std::nullopt},
      {"payload that is not JSON", Token(rs, "plain text", "good-signature"), false,
       std::string("plain text")},
  };
  for (const Case& c : cases) {
    ScriptedVerifier verifier;
    JwtReader reader;
    if (c.withNone) reader.SetVerifier(ravelle::kJwtNone, &ravelle::UnsecuredJwt::Instance());
    reader.SetVerifier(ravelle::kJwtRs256, &verifier);
    EXPECT_EQ(reader.GetPayload(c.token), c.expected) << c.name;
  }
}

// The signature covers the encoded text up to the last dot, not the decoded JSON. A reader that
// encoded the parts anew could produce other text and fail on valid tokens.
TEST(JwtReaderTest, SignsTheHeaderAndPayloadPartsAsReceived) {
  ScriptedVerifier verifier;
  JwtReader reader;
  reader.SetVerifier(ravelle::kJwtRs256, &verifier);
  std::string token = Token(R"({"alg":"RS256"})", "{}", "good-signature");
  ASSERT_TRUE(reader.GetPayload(token));
  EXPECT_EQ(verifier.signingInput, token.substr(0, token.rfind('.')));
  EXPECT_STREQ(JwtReader::AlgorithmName(0), "none");
  EXPECT_STREQ(JwtReader::AlgorithmName(1), "HS256");
  EXPECT_STREQ(JwtReader::AlgorithmName(2), "RS256");
  // -1 and 3 lie just outside the known range on either side, and must give a name rather than
  // read beyond a table.
  EXPECT_STREQ(JwtReader::AlgorithmName(-1), "Unknown");
  EXPECT_STREQ(JwtReader::AlgorithmName(3), "Unknown");
}

TEST(PushJsonTest, RegistrationAnswers) {
  ravelle::RegisterResponse full = ravelle::ParseRegisterResponse(
      R"({"pns_id":"p","poll_token":"t","poll_token_expiry_seconds":90,"other":1})");
  EXPECT_EQ(full.pnsId, "p");
  EXPECT_EQ(full.pollToken, "t");
  EXPECT_EQ(full.lifetimeSeconds, 90);
  // Absent fields are no error: they leave an empty string and a lifetime of 0.
  ravelle::RegisterResponse empty = ravelle::ParseRegisterResponse("{}");
  EXPECT_EQ(empty.pnsId, "");
  EXPECT_EQ(empty.lifetimeSeconds, 0);
  // A negative lifetime is passed on as it is, so the caller has to deal with it; a fraction is
  // cut off, not rounded, so 90.9 gives 90.
  EXPECT_EQ(ravelle::ParseRegisterResponse(R"({"poll_token_expiry_seconds":-5})").lifetimeSeconds,
            -5);
  EXPECT_EQ(ravelle::ParseRegisterResponse(R"({"poll_token_expiry_seconds":90.9})").lifetimeSeconds,
            90);
  EXPECT_EQ(
      ravelle::ParseRegisterResponse(R"({"poll_token_expiry_seconds":2147483647})").lifetimeSeconds,
      2147483647);
  // Wrong types and numbers outside the range of int must throw. 2147483648 is one more than the
  // largest accepted value, and 18446744073709551615 would turn into -1 if it were simply
  // narrowed.
  for (const char* bad :
       {R"({"poll_token_expiry_seconds":"60"})", R"({"pns_id":7})", "[]", "not json", "",
        R"({"poll_token_expiry_seconds":1e300})", R"({"poll_token_expiry_seconds":-1e10})",
        R"({"poll_token_expiry_seconds":2147483648})",
        R"({"poll_token_expiry_seconds":18446744073709551615})"})
    EXPECT_ANY_THROW(ravelle::ParseRegisterResponse(bad)) << bad;
}

TEST(PushJsonTest, InvalidTokenAnswers) {
  EXPECT_EQ(ravelle::ParseInvalidTokens(R"({"tokens":["a","b"]})"),
            (std::vector<std::string>{"a", "b"}));
  // A single element that isn't a string makes the whole list fail, so "a" is not returned from
  // ["a",1].
  for (const char* bad : {R"({})", R"({"tokens":"a"})", R"({"tokens":["a",1]})", "x"})
    EXPECT_ANY_THROW(ravelle::ParseInvalidTokens(bad)) << bad;
}

TEST(PushJsonTest, PollAnswersAcknowledgeWhatWasTaken) {
  std::vector<std::string> seen;
  // Stands in for the delivery of one message; its result decides whether the message id is
  // acknowledged.
  auto process = [&](const std::string& token, const std::string& id, const std::string& jwt) {
    seen.push_back(token + "/" + id + "/" + jwt);
    return jwt != "refuse";
  };
  json entries = ravelle::CollectPollMessages(
      R"([{"code":"failed","poll_token":"a","messages":[{"message_id":"0","jwt":"j"}]},
          {"code":"success","poll_token":"b","messages":[{"message_id":"1","jwt":"j1"},
           {"message_id":"2","jwt":"refuse"},{"message_id":"3","jwt":"j3"}]}])",
      process);
  // The entry with the code "failed" is skipped before its message reaches the callback. A refused
  // message doesn't stop the ones after it, so 1 and 3 are acknowledged and 2 is not.
  EXPECT_EQ(seen, (std::vector<std::string>{"b/1/j1", "b/2/refuse", "b/3/j3"}));
  EXPECT_EQ(entries.dump(), R"([{"message_ids":["1","3"],"poll_token":"b"}])");

  seen.clear();
  entries = ravelle::CollectPollMessages(
      R"([{"code":"success","poll_token":"a","messages":[{"message_id":"1","jwt":"j"}]},
          {"code":"success","poll_token":"b","messages":[{"message_id":"2","jwt":"j"},"x"]},
          {"code":"success","poll_token":"c","messages":[{"message_id":"3","jwt":"j"}]}])",
      process);
  // The malformed "x" ends the reading, but what was taken before it still counts: a and message 2
  // of b are acknowledged, and the entry for c is left out. Losing them would mean that messages
  // already processed came again.
  EXPECT_EQ(entries.dump(),
            R"([{"message_ids":["1"],"poll_token":"a"},{"message_ids":["2"],"poll_token":"b"}])");

  // An object in place of the array is accepted too; its values are read as the entries and the
  // name "r" doesn't matter.
  EXPECT_EQ(ravelle::CollectPollMessages(R"({"r":{"code":"success","poll_token":"o",
              "messages":[{"message_id":"9","jwt":"j"}]}})",
                                         process)
                .dump(),
            R"([{"message_ids":["9"],"poll_token":"o"}])");
  // Unlike the two parsers above, this one doesn't throw on unusable input but returns no entries,
  // so there is nothing to acknowledge.
  for (const char* bad : {"", "x", R"([{"code":"success"}])", "[1]", "7"})
    EXPECT_TRUE(ravelle::CollectPollMessages(bad, process).empty()) << bad;
}

}  // namespace
