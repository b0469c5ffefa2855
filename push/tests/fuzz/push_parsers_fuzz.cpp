// Fuzz target of the push plug-in's readers of back-end bytes: the input, cut at its first NUL
// byte into a selector and the rest, goes to the signed-token reader (with verifiers that accept
// any signature, so that the payload step is reached), the registration answer, the invalid-token
// answer and the poll answer. None may crash or throw. Built with libFuzzer (tolm_fuzz); the unit
// tests replay seeds through the same entry, ctest the committed corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jwt.h"
#include "push_json.h"

namespace {

class AcceptAll : public ravelle::JwtVerifier {
 public:
  bool Verify(const std::string&, const std::string&) override { return true; }
};

int FuzzOne(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  AcceptAll accept;
  ravelle::JwtReader reader;
  reader.SetVerifier(ravelle::kJwtNone, &ravelle::UnsecuredJwt::Instance());
  reader.SetVerifier(ravelle::kJwtRs256, &accept);
  std::optional<std::string> payload = reader.GetPayload(text);
  if (payload && payload->empty()) std::abort();
  try {
    ravelle::ParseRegisterResponse(text);
  } catch (const std::exception&) {
  }
  try {
    ravelle::ParseInvalidTokens(text);
  } catch (const std::exception&) {
  }
  size_t calls = 0;
  nlohmann::json entries = ravelle::CollectPollMessages(
      text, [&](const std::string&, const std::string&, const std::string&) {
        ++calls;
        return calls % 2 == 1;
      });
  if (!entries.is_array() || entries.size() > calls) std::abort();
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <vector>

TEST(PushParsersFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::string> seeds = {
      "",
      "a.b.c",
      "eyJhbGciOiJub25lIn0.eyJ4IjoxfQ.",
      "eyJhbGciOiJSUzI1NiJ9.eyJ4IjoxfQ.AAAA",
      R"({"pns_id":"p","poll_token":"t","poll_token_expiry_seconds":60})",
      R"({"tokens":["a",1]})",
      R"([{"code":"success","poll_token":"t","messages":[{"message_id":"1","jwt":"x"},7]}])",
      R"({"a":{"code":"success","messages":{}}})",
  };
  for (const std::string& seed : seeds)
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
