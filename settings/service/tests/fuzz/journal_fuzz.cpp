// Fuzz target of the settings journal reader: the input is the bytes of a journal file as a
// damaged disk or a kill could leave them. Reading them and applying every whole record to a local
// document must end without a crash or an escaped error; and the operations that describe the
// change a record made must, applied to the document before it, give the document after it.
// Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "journal.h"

namespace {

using nlohmann::json;

int FuzzJournal(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zendra::JournalContents contents = zendra::ReadJournalBytes(bytes);
  if (contents.validEnd > size) std::abort();
  json document = {{"local", {{"windows", {{"a", 1}}}}}, {"patch", json::object()}};
  for (const std::string& payload : contents.payloads) {
    json before = document;
    if (!zendra::ApplyJournalRecord(document, payload)) {
      if (document != before) std::abort();  // a refused record changes nothing
      continue;
    }
    std::vector<std::string> location;
    json operations = json::array();
    zendra::DiffForJournal(&before, &document, location, operations);
    json replayed = before;
    if (!zendra::ApplyJournalRecord(replayed, operations.dump()) || replayed != document)
      std::abort();
  }
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzJournal(data, size);
}
#else
#include <gtest/gtest.h>

TEST(JournalFuzz, SeedsReplayThroughTheFuzzEntry) {
  using namespace std::string_literals;
  const std::string header = "ZJNL\x01\0\0\0"s;
  const std::string seeds[] = {
      header,
      header + zendra::EncodeJournalRecord(R"([{"p":["local","windows","a"],"v":{"b":[1]}}])") +
          zendra::EncodeJournalRecord(R"([{"p":["patch","x"]},{"p":[],"v":5}])"),
      header + zendra::EncodeJournalRecord(R"([{"p":["local"],"v":null}])").substr(0, 9),
      header + zendra::EncodeJournalRecord("[[[[[[[[1]]]]]]]]") + "\xff\xff\xff\xff"s,
      "ZJNL\x01"s,
      "not a journal at all"s,
  };
  for (const std::string& seed : seeds)
    EXPECT_EQ(FuzzJournal(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
