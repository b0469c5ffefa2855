// Fuzz target of the token endpoint's answers: any bytes as a success answer and as the body of
// a rejection are read as the endpoint client reads them; a success must give a token and a
// positive lifetime, a failure neither. Built with libFuzzer (TOLM_FUZZ); in the normal
// build the test executable replays the seeds below through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server_comm.h"

namespace {

int FuzzTokenResponse(const uint8_t* data, size_t size) {
  static clientauth::ServerComm comm(nullptr, nullptr, nullptr);
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string token;
  int64_t lifetime = -1;
  int result = comm.ParseResponse(text, token, lifetime);
  if (result == 0 && (token.empty() || lifetime <= 0)) std::abort();
  if (result != 0 && (!token.empty() || lifetime != 0)) std::abort();
  int mapped = comm.MapHttpError(2, 403, text);
  if (mapped != 1 && mapped != 2) std::abort();
  clientauth::ServerComm::IsBadCredentials(text);
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzTokenResponse(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <vector>

TEST(TokenResponseFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::string> seeds = {
      "",
      "{",
      "[]",
      "null",
      R"({"code":"BadCredentials"})",
      R"({"token_type":"Bearer","access_token":"t","expires_in":1})",
      R"({"token_type":"Bearer","access_token":"t","expires_in":-1e309})",
      R"({"token_type":"Bearer","access_token":"t","expires_in":18446744073709551615})",
      R"({"token_type":"Bearer","access_token":"t","expires_in":0.5})",
      R"({"token_type":1,"access_token":"t","expires_in":1})",
      R"({"token_type":"Bearer","access_token":"t","expires_in":true})",
      std::string("{\"code\":\"\xff\xfe\"}")};
  for (const auto& seed : seeds)
    EXPECT_EQ(FuzzTokenResponse(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
