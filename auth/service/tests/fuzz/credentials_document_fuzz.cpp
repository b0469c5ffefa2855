// Fuzz target of the credentials document: any bytes as the content of the credentials file are
// parsed as the storage does, and every operation of the document runs on the result without a
// crash (a document that is no object, entries of every shape). No file is written: the
// document has no storage. Built with libFuzzer (TOLM_FUZZ); in the normal build the test
// executable replays the seeds below through the same entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "credentials.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  clientauth::Credentials credentials(std::move(document), nullptr);
  for (const char* sid : {"S-1-5-18", ""}) {
    std::string uuid, password, token, name;
    int64_t validUntil = 0;
    credentials.GetCredentials(sid, uuid, password, token, validUntil);
    credentials.GetPermanentToken(sid, token);
    credentials.GetName(sid, name);
    credentials.IsChild(sid);
    credentials.RestoreBackupCredentials(sid);
    credentials.SetToken(sid, "token", 1);
    credentials.SetName(sid, "name");
    credentials.SetCredentials(sid, "uuid", "password", true);
    credentials.SetPermanentToken(sid, "permanent");
    credentials.RemoveEntry(clientauth::kPermanentTokensSection, sid);
    credentials.RemoveEntry(clientauth::kCredentialsSection, sid);
  }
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

TEST(CredentialsDocumentFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::string> seeds = {
      "",
      "null",
      "[]",
      "[1,2]",
      "\"text\"",
      "{}",
      R"({"credentials":5,"permanentTokens":{}})",
      R"({"credentials":[1,"x",null,{"usersid":5},{"usersid":"S-1-5-18"}]})",
      R"({"credentials":[{"usersid":"S-1-5-18","uuid":1,"password":[],"child":"no",)"
      R"("token":{},"valid_until":"x","backup":7}]})",
      R"({"credentials":[{"usersid":"S-1-5-18","backup":{"uuid":"u","password":"p"}}]})",
      R"({"credentials":[{"usersid":"","backup":{"uuid":"u","password":"p","child":false,)"
      R"("name":3}}],"permanentTokens":[{"usersid":"","token":9}]})"};
  for (const auto& seed : seeds)
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
