// Fuzz target of the events message loaders: any bytes either load or give nothing, every reader
// of a loaded object returns without throwing, and an accepted event dumps to a text that parses
// back to the same value. Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds
// through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norv/events/json_messages.h"

namespace {

using namespace norv::events;

template <typename T>
std::unique_ptr<T> Load(const uint8_t* data, size_t size, int mode = 0) {
  return JsonLoader::LoadFromString<T>(reinterpret_cast<const char*>(data), size, mode);
}

void CheckDumpRoundTrip(const JsonObject& object) {
  std::string text = object.Dump();
  std::optional<nlohmann::json> again = ParseJson(text.data(), text.size());
  if (!again || *again != object.GetJson()) std::abort();
}

int FuzzOne(const uint8_t* data, size_t size) {
  // Every loader parses the text first: what does not parse is refused by one of them alike, and
  // is not parsed seven more times.
  if (!ParseJson(reinterpret_cast<const char*>(data), size)) {
    if (Load<JsonEvent>(data, size)) std::abort();
    return 0;
  }
  for (int mode = kValidateNewEvent; mode <= kValidateAny; ++mode) {
    if (auto event = Load<JsonEvent>(data, size, mode)) {
      CheckDumpRoundTrip(*event);
      (void)event->GetRefId();
      (void)event->GetSid();
      (void)event->GetType();
      event->SetProperty(u"NAME", u"value");
      event->AddRecord({{"column", "text"}});
      event->RemoveProperty(u"NAME");
      event->SetSid("");
      (void)event->Dump();
    }
  }
  if (auto request = Load<JsonListRequest>(data, size)) {
    (void)request->GetOffset();
    (void)request->GetCount();
    (void)request->GetListId();
    (void)request->GetFilter();
    CheckDumpRoundTrip(*request);
  }
  if (auto close = Load<JsonCloseList>(data, size)) (void)close->GetListId();
  if (auto notification = Load<JsonNotification>(data, size)) {
    (void)notification->GetHint();
    if (!notification->GetEvent()) std::abort();
  }
  if (auto response = Load<JsonResponse>(data, size)) {
    (void)response->GetStatusCode();
    (void)response->GetData();
    (void)response->GetRefId();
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

TEST(JsonLoaderFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::string> seeds = {
      "",
      "{",
      "null",
      "[1,2]",
      "{\"type\":\"x\",\"importance\":1,\"category\":0,\"begin_time\":5}",
      "{\"type\":\"x\",\"importance\":1,\"category\":0,\"begin_time\":5,\"ref_id\":1e300,"
      "\"parameters\":[],\"table\":\"t\",\"sid\":7}",
      "{\"offset\":-1,\"count\":4294967296,\"list_id\":true,\"filter\":null}",
      "{\"event\":{\"ref_id\":1},\"hint\":-4}",
      "{\"event\":[],\"hint\":4}",
      "{\"status\":\"0\",\"data\":{\"ref_id\":\"1\"}}",
      "{\"status\":1.5e10,\"data\":[]}",
      "{\"type\":\"caf\xc3\xa9\",\"importance\":1,\"category\":0,\"begin_time\":-0.0}",
      "{\"type\":\"\xff\",\"importance\":1}",
      std::string(100000, '['),
      "[\"[[[[[\\\"\"]",
  };
  for (const auto& seed : seeds) {
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
  }
}
#endif
